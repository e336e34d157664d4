// The out-of-line half of the intrusive lists: the reports of the inline checks and the list sort.
// The sort is a bottom-up merge over four queues on the stack; the elements never leave the list,
// they are only moved within it by the caller's link callback, so each queue is one contiguous
// stretch of the list that get-next walks from its head.
#include "runtime/linked.h"

namespace orvo_linked {

void ReportNull(const char *file, int line) {
  CORE_FAIL_AT(file, line, "Pointer is NULL\n");
}

void ReportMismatch(const LinkedListStruct *list, const char *expected, const char *file, int line) {
  CORE_FAIL_AT(file, line, "Struct mismatch pointer (0x%p:%s != %s)\n", static_cast<const void *>(list),
             Core_TagText(list->ClassCheck), Core_TagText(expected));
}

void ReportNotMember(const LinkedListStruct *list, const void *element, const char *file, int line) {
  CORE_FAIL_AT(file, line, "Element is not in the list (0x%p:0x%p)\n", element, static_cast<const void *>(list));
}

}  // namespace orvo_linked

namespace {

struct SortQueue {
  int64_t Count;
  void *Head;
  void *Tail;
};

// Gives element to queue: in front of its head (side 1) or behind its tail (side 0). The first
// element of a queue stays where it is.
void Enqueue(SortQueue &queue, void *element, int side, LinkedListStruct *list, void *user,
             LinkedSortCallbacks::Link link) {
  if (queue.Count == 0) {
    queue.Head = element;
    queue.Tail = element;
  } else if (side == 1) {
    link(list, user, queue.Head, element, 1);
    queue.Head = element;
  } else {
    link(list, user, queue.Tail, element, 0);
    queue.Tail = element;
  }
  queue.Count++;
}

}  // namespace

int Linked_Sort(LinkedListStruct *list, int mode, intptr_t argument, void *user, LinkedSortCallbacks::Compare compare,
                LinkedSortCallbacks::GetNext getNext, LinkedSortCallbacks::Link link) {
  CORE_CHECK_POINTER(list);
  CORE_CHECK_POINTER(compare);
  CORE_CHECK_POINTER(getNext);
  CORE_CHECK_POINTER(link);
  if (list->First == nullptr) return 0;

  SortQueue sort[4] = {};

  // Deal the elements alternately to queues 0 and 1; each new element goes before the queue's
  // head, so a queue reads back in the reverse of the order it received.
  int target = 0;
  for (void *element = list->First; element != nullptr;) {
    void *next = getNext(list, user, element);
    Enqueue(sort[target], element, 1, list, user, link);
    target ^= 1;
    element = next;
  }

  int base = 0;
  int64_t run = 1;
  for (;;) {
    SortQueue &first = sort[base];
    SortQueue &second = sort[base + 1];
    int out = base ^ 2;
    sort[out] = SortQueue{};
    sort[out + 1] = SortQueue{};
    int side = 0;
    while (first.Count > 0 || second.Count > 0) {
      int64_t leftFirst = first.Count < run ? first.Count : run;
      int64_t leftSecond = second.Count < run ? second.Count : run;
      SortQueue &output = sort[out + side];
      while (leftFirst > 0 || leftSecond > 0) {
        bool takeSecond;
        if (leftFirst == 0) {
          takeSecond = true;
        } else if (leftSecond == 0) {
          takeSecond = false;
        } else if (mode == 1) {
          takeSecond = compare(list, user, argument, first.Head, second.Head) > 0;
        } else if (mode == 0) {
          takeSecond = compare(list, user, argument, second.Head, first.Head) > 0;
        } else {
          takeSecond = false;
        }
        SortQueue &input = takeSecond ? second : first;
        (takeSecond ? leftSecond : leftFirst)--;
        void *element = input.Head;
        input.Count--;
        input.Head = input.Count > 0 ? getNext(list, user, element) : nullptr;
        if (input.Count == 0) input.Tail = nullptr;
        Enqueue(output, element, 0, list, user, link);
      }
      side ^= 1;
    }
    run *= 2;
    base = out;
    if (sort[out + 1].Count == 0) break;
  }

  if (sort[base].Count > 1 && getNext(list, user, sort[base].Tail) != nullptr) {
    CORE_FAIL("Assertion failed (GetNext(Linked, UserPtr, Sort[Base].Last) == NULL)\nInternal error\n");
  }
  list->First = sort[base].Head;
  return 1;
}
