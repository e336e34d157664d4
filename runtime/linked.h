// Intrusive doubly linked lists. Records carry their own links; the owner embeds a
// LinkedListStruct whose tag is the element type's name followed by "Linked". Every operation is
// an inline expansion for its element type that checks the header, the element and the tag with
// the caller's file and line:
//
//   Linked_Init(TimerStruct, &queue->ActiveTimerList);
//   Linked_AddTail(TimerStruct, &queue->ActiveTimerList, timer);
//
// The links are the element's members Next and Previous. A record kept in a second list through
// another pair of links names that pair: LinkedList_AddTail<Node, &Node::BucketNext,
// &Node::BucketPrevious>(&bucket, node, CORE_SITE). First, Last, Count and the links are read
// directly.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/core.h"

struct LinkedListStruct {
  const char *ClassCheck;
  void *First;
  void *Last;
  int32_t Count;
};

// ---- the tag of an element type -------------------------------------------------------------

namespace orvo_linked {

template <typename T>
consteval std::string_view RawTypeName() {
  return __PRETTY_FUNCTION__;
}

// The compiler's spelling of T, taken from the signature text "... [with T = Name]".
template <typename T>
consteval std::string_view TypeName() {
  std::string_view text = RawTypeName<T>();
  size_t begin = text.find("T = ") + 4;
  size_t end = text.find_first_of(";]", begin);
  return text.substr(begin, end - begin);
}

template <typename T>
consteval auto MakeTag() {
  constexpr std::string_view name = TypeName<T>();
  constexpr std::string_view suffix = "Linked";
  std::array<char, name.size() + suffix.size() + 1> tag{};
  for (size_t i = 0; i < name.size(); i++) tag[i] = name[i];
  for (size_t i = 0; i < suffix.size(); i++) tag[name.size() + i] = suffix[i];
  return tag;
}

// One object per element type in the whole program, so tags compare by address.
template <typename T>
inline constexpr auto kTag = MakeTag<T>();

[[noreturn]] void ReportNull(const char *file, int line);
[[noreturn]] void ReportMismatch(const LinkedListStruct *list, const char *expected, const char *file, int line);
[[noreturn]] void ReportNotMember(const LinkedListStruct *list, const void *element, const char *file, int line);

inline void CheckPointer(const void *pointer, const char *file, int line) {
  if (pointer == nullptr) ReportNull(file, line);
}

template <typename T>
inline void CheckList(const LinkedListStruct *list, const char *file, int line) {
  CheckPointer(list, file, line);
  if (list->ClassCheck != kTag<T>.data()) ReportMismatch(list, kTag<T>.data(), file, line);
}

}  // namespace orvo_linked

// "<Type>Linked", the tag a header of T carries.
template <typename T>
inline const char *Linked_TagOf() {
  return orvo_linked::kTag<T>.data();
}

// ---- the operations -------------------------------------------------------------------------

template <typename T>
inline void LinkedList_Init(LinkedListStruct *list, const char *file, int line) {
  orvo_linked::CheckPointer(list, file, line);
  list->ClassCheck = Linked_TagOf<T>();
  list->First = nullptr;
  list->Last = nullptr;
  list->Count = 0;
}

template <typename T, T *T::*Next = &T::Next, T *T::*Previous = &T::Previous>
inline void LinkedList_AddTail(LinkedListStruct *list, T *element, const char *file, int line) {
  orvo_linked::CheckList<T>(list, file, line);
  orvo_linked::CheckPointer(element, file, line);
  element->*Next = nullptr;
  if (list->Count == 0) {
    element->*Previous = nullptr;
    list->First = element;
  } else {
    T *last = static_cast<T *>(list->Last);
    element->*Previous = last;
    last->*Next = element;
  }
  list->Last = element;
  list->Count++;
}

template <typename T, T *T::*Next = &T::Next, T *T::*Previous = &T::Previous>
inline void LinkedList_InsertAfter(LinkedListStruct *list, T *anchor, T *element, const char *file, int line) {
  orvo_linked::CheckList<T>(list, file, line);
  orvo_linked::CheckPointer(anchor, file, line);
  orvo_linked::CheckPointer(element, file, line);
  T *after = anchor->*Next;
  element->*Previous = anchor;
  element->*Next = after;
  anchor->*Next = element;
  if (after != nullptr) {
    after->*Previous = element;
  } else {
    list->Last = element;
  }
  list->Count++;
}

template <typename T, T *T::*Next = &T::Next, T *T::*Previous = &T::Previous>
inline void LinkedList_InsertBefore(LinkedListStruct *list, T *anchor, T *element, const char *file, int line) {
  orvo_linked::CheckList<T>(list, file, line);
  orvo_linked::CheckPointer(anchor, file, line);
  orvo_linked::CheckPointer(element, file, line);
  T *before = anchor->*Previous;
  element->*Next = anchor;
  element->*Previous = before;
  anchor->*Previous = element;
  if (before != nullptr) {
    before->*Next = element;
  } else {
    list->First = element;
  }
  list->Count++;
}

// Fatal for an element that is plainly in no list (null links and not First/Last): unlinking it
// would cut the list.
template <typename T, T *T::*Next = &T::Next, T *T::*Previous = &T::Previous>
inline void LinkedList_Remove(LinkedListStruct *list, T *element, const char *file, int line) {
  orvo_linked::CheckList<T>(list, file, line);
  orvo_linked::CheckPointer(element, file, line);
  T *before = element->*Previous;
  T *after = element->*Next;
  if (list->Count <= 0 || (before == nullptr && list->First != element) ||
      (after == nullptr && list->Last != element)) {
    orvo_linked::ReportNotMember(list, element, file, line);
  }
  if (before != nullptr) {
    before->*Next = after;
  } else {
    list->First = after;
  }
  if (after != nullptr) {
    after->*Previous = before;
  } else {
    list->Last = before;
  }
  element->*Next = nullptr;
  element->*Previous = nullptr;
  list->Count--;
}

template <typename T>
inline int LinkedList_IsEmpty(const LinkedListStruct *list, const char *file, int line) {
  orvo_linked::CheckList<T>(list, file, line);
  return list->Count == 0 ? 1 : 0;
}

#define Linked_Init(Type, list) LinkedList_Init<Type>((list), CORE_SITE)
#define Linked_AddTail(Type, list, element) LinkedList_AddTail<Type>((list), (element), CORE_SITE)
#define Linked_InsertAfter(Type, list, anchor, element) \
  LinkedList_InsertAfter<Type>((list), (anchor), (element), CORE_SITE)
#define Linked_InsertBefore(Type, list, anchor, element) \
  LinkedList_InsertBefore<Type>((list), (anchor), (element), CORE_SITE)
#define Linked_Remove(Type, list, element) LinkedList_Remove<Type>((list), (element), CORE_SITE)
#define Linked_IsEmpty(Type, list) LinkedList_IsEmpty<Type>((list), CORE_SITE)

// Typed reads of the ends (unchecked, like reading First and Last directly).
#define Linked_First(Type, list) static_cast<Type *>((list)->First)
#define Linked_Last(Type, list) static_cast<Type *>((list)->Last)

// ---- sorting --------------------------------------------------------------------------------

struct LinkedSortCallbacks {
  // Negative, 0 or positive as a orders before, with or after b.
  typedef int (*Compare)(LinkedListStruct *list, void *user, intptr_t argument, void *a, void *b);
  // The element after this one in the list, or null.
  typedef void *(*GetNext)(LinkedListStruct *list, void *user, void *element);
  // Moves element out of its place to anchor's side: side 1 before it, side 0 after it, keeping
  // First, Last and Count right.
  typedef void (*Link)(LinkedListStruct *list, void *user, void *anchor, void *element, int side);
};

// Merge sort in place: mode 1 ascending, mode 0 descending by compare; any other mode merges
// without comparing. Equal elements may change places. 0 for an empty list, else 1. Allocates
// nothing.
int Linked_Sort(LinkedListStruct *list, int mode, intptr_t argument, void *user, LinkedSortCallbacks::Compare compare,
                LinkedSortCallbacks::GetNext getNext, LinkedSortCallbacks::Link link);

// Ready-made get-next and link callbacks for an element type and its pair of links.
template <typename T, T *T::*Next = &T::Next>
void *LinkedSort_GetNext(LinkedListStruct *, void *, void *element) {
  return static_cast<T *>(element)->*Next;
}

template <typename T, T *T::*Next = &T::Next, T *T::*Previous = &T::Previous>
void LinkedSort_Link(LinkedListStruct *list, void *, void *anchor, void *element, int side) {
  T *moved = static_cast<T *>(element);
  LinkedList_Remove<T, Next, Previous>(list, moved, CORE_SITE);
  if (side == 1) {
    LinkedList_InsertBefore<T, Next, Previous>(list, static_cast<T *>(anchor), moved, CORE_SITE);
  } else {
    LinkedList_InsertAfter<T, Next, Previous>(list, static_cast<T *>(anchor), moved, CORE_SITE);
  }
}
