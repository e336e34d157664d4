// Loss list: a singly linked list of ranges in ascending sequence order (by SeqNo_Compare),
// with a free list so that nodes are allocated only when none can be reused.
#include "udt/losslist.h"

#include "runtime/core.h"
#include "udt/packet.h"
#include "udt/seqno.h"

// Edits ranges of missing numbers in place: inserting widens, merges or adds a range, removing
// trims, splits or drops one. Dropped nodes go through Unlink to the free list, where NewNode
// picks them up again; only LossList_Destroy releases them. Tail lets an insert at the end skip
// the search, so each change there must keep it right. Nothing here locks, so callers have to
// serialise their calls on one list.
static const char kLossListTag[] = "losslist.c";

static LossRange *NewNode(LossListStruct *l, int32_t first, int32_t last) {
  LossRange *n = l->FreeNodes;
  if (n != nullptr) {
    l->FreeNodes = n->Next;
  } else {
    n = MEMORY_NEW(LossRange);
  }
  n->First = first;
  n->Last = last;
  n->Next = nullptr;
  return n;
}

// Overwrites n->Next, so the caller must have relinked the list around n first.
static void FreeNode(LossListStruct *l, LossRange *n) {
  n->Next = l->FreeNodes;
  l->FreeNodes = n;
}

// Unlinks the node after prev (prev null: the head).
static void Unlink(LossListStruct *l, LossRange *prev, LossRange *n) {
  if (prev != nullptr) {
    prev->Next = n->Next;
  } else {
    l->Ranges = n->Next;
  }
  // For the only range prev is null, which leaves the tail null together with the head.
  if (l->Tail == n) l->Tail = prev;
  FreeNode(l, n);
}

// The whole list: every range in order (first at most last, each above the range before it),
// every number a sequence number, and the tail the last range.
static bool IsOrdered(const LossListStruct *l) {
  const LossRange *previous = nullptr;
  for (const LossRange *r = l->Ranges; r != nullptr; previous = r, r = r->Next) {
    if (r->First < 0 || r->First > kSeqNoLast || r->Last < 0 || r->Last > kSeqNoLast) return false;
    if (SeqNo_Compare(r->First, r->Last) > 0) return false;
    if (previous != nullptr && SeqNo_Compare(r->First, previous->Last) <= 0) return false;
  }
  return l->Tail == previous;
}

// Passes result through so that a function that changed the list can check it in its return
// statement.
static int Checked(const LossListStruct *l, int result) {
  CORE_INVARIANT(IsOrdered(l), "Loss list out of order\n");
  return result;
}

int LossList_Create(LossListStruct **list) {
  CORE_CHECK_POINTER(list);
  LossListStruct *l = MEMORY_NEW(LossListStruct);
  l->ClassCheck = kLossListTag;
  *list = l;
  return 1;
}

static void FreeChain(LossRange *n) {
  while (n != nullptr) {
    LossRange *next = n->Next;
    MEMORY_DELETE(n);
    n = next;
  }
}

int LossList_Destroy(LossListStruct **list) {
  CORE_CHECK_POINTER(list);
  LossListStruct *l = *list;
  CORE_CHECK_HANDLE(l, kLossListTag);
  FreeChain(l->Ranges);
  FreeChain(l->FreeNodes);
  l->ClassCheck = nullptr;
  MEMORY_DELETE(l);
  *list = nullptr;
  return 1;
}

// first must not come after last. With 5-7 and 10-12 listed, inserting 6-11 widens the first range
// to 11 (count 4), takes off the overlap 10-11 (2) and absorbs the second node: the list becomes
// 5-12 and added is 2, for 8 and 9.
int LossList_Insert(LossListStruct *l, int32_t first, int32_t last, int32_t *added) {
  CORE_CHECK_HANDLE(l, kLossListTag);
  int32_t count = 0;
  // Handling ranges above the tail here also guarantees that the search below ends, since first is
  // then at most Tail->Last.
  if (l->Ranges == nullptr || SeqNo_Compare(first, l->Tail->Last) > 0) {
    LossRange *n = NewNode(l, first, last);
    if (l->Tail != nullptr) {
      l->Tail->Next = n;
    } else {
      l->Ranges = n;
    }
    l->Tail = n;
    count = SeqNo_Length(first, last);
  } else {
    LossRange *prev = nullptr, *r = l->Ranges;
    while (SeqNo_Compare(first, r->Last) > 0) {
      prev = r;
      r = r->Next;
    }
    if (SeqNo_Compare(last, r->First) < 0) {
      LossRange *n = NewNode(l, first, last);
      n->Next = r;
      if (prev != nullptr) {
        prev->Next = n;
      } else {
        l->Ranges = n;
      }
      count = SeqNo_Length(first, last);
    } else {
      if (SeqNo_Compare(first, r->First) < 0) {
        count += SeqNo_Offset(first, r->First);
        r->First = first;
      }
      if (SeqNo_Compare(last, r->Last) > 0) {
        count += SeqNo_Offset(r->Last, last);
        r->Last = last;
        while (r->Next != nullptr) {
          LossRange *n = r->Next;
          if (SeqNo_Compare(n->First, r->Last) > 0) break;
          // A node that ends inside the widened range was listed before, so its whole length comes
          // off; the next node may overlap too, so the loop goes on.
          if (SeqNo_Compare(n->Last, r->Last) < 0) {
            count -= SeqNo_Length(n->First, n->Last);
            Unlink(l, r, n);
            continue;
          }
          // Only the part up to the current r->Last was counted twice, so this has to run before
          // r->Last moves. Later ranges lie above n->Last, which ends the merge.
          count -= SeqNo_Length(n->First, r->Last);
          r->Last = n->Last;
          Unlink(l, r, n);
          break;
        }
      }
    }
  }
  if (added != nullptr) *added = count;
  return Checked(l, 1);
}

int LossList_RemoveUpTo(LossListStruct *l, int32_t seq) {
  CORE_CHECK_HANDLE(l, kLossListTag);
  while (l->Ranges != nullptr) {
    LossRange *r = l->Ranges;
    if (SeqNo_Compare(r->Last, seq) <= 0) {
      Unlink(l, nullptr, r);
      continue;
    }
    // Trims a range that straddles seq: 5-9 with seq 6 becomes 7-9.
    if (SeqNo_Compare(r->First, seq) <= 0) r->First = SeqNo_Increment(seq);
    break;
  }
  return Checked(l, 1);
}

int LossList_Remove(LossListStruct *l, int32_t seq) {
  CORE_CHECK_HANDLE(l, kLossListTag);
  LossRange *prev = nullptr;
  for (LossRange *r = l->Ranges; r != nullptr; prev = r, r = r->Next) {
    if (SeqNo_Compare(r->First, seq) > 0) return 0;
    if (SeqNo_Compare(seq, r->Last) > 0) continue;
    if (r->First == r->Last) {
      Unlink(l, prev, r);
    } else if (seq == r->First) {
      r->First = SeqNo_Increment(seq);
    } else if (seq == r->Last) {
      r->Last = SeqNo_Decrement(seq);
    } else {
      // An inner number splits the range: removing 7 from 5-9 leaves 5-6 and 8-9. The new node
      // must take r->Last before that is lowered.
      LossRange *n = NewNode(l, SeqNo_Increment(seq), r->Last);
      r->Last = SeqNo_Decrement(seq);
      n->Next = r->Next;
      r->Next = n;
      if (l->Tail == r) l->Tail = n;
    }
    return Checked(l, 1);
  }
  return 0;
}

int LossList_PopFirst(LossListStruct *l, int32_t *seq) {
  CORE_CHECK_HANDLE(l, kLossListTag);
  LossRange *r = l->Ranges;
  if (r == nullptr) return 0;
  *seq = r->First;
  if (r->First == r->Last) {
    Unlink(l, nullptr, r);
  } else {
    r->First = SeqNo_Increment(r->First);
  }
  return Checked(l, 1);
}

int LossList_GetFirst(LossListStruct *l, int32_t *seq) {
  CORE_CHECK_HANDLE(l, kLossListTag);
  if (l->Ranges == nullptr) return 0;
  *seq = l->Ranges->First;
  return 1;
}

int LossList_IsEmpty(LossListStruct *l) {
  CORE_CHECK_HANDLE(l, kLossListTag);
  return l->Ranges == nullptr ? 1 : 0;
}

// Stops at the first range that does not fit, so the lowest numbers are reported first. The ranges
// 3-3 and 5-8 give the words 3, 0x80000005, 8; with max 2 only the 3 is written and count is 1.
int LossList_GetReport(LossListStruct *l, int32_t *words, int max, int *count) {
  CORE_CHECK_HANDLE(l, kLossListTag);
  CORE_CHECK_POINTER(count);
  int n = 0;
  for (LossRange *r = l->Ranges; r != nullptr; r = r->Next) {
    if (r->First == r->Last) {
      if (n + 1 > max) break;
      words[n++] = r->First;
    } else {
      if (n + 2 > max) break;
      words[n++] = static_cast<int32_t>(static_cast<uint32_t>(r->First) | kLossRangeStart);
      words[n++] = r->Last;
    }
  }
  *count = n;
  return 1;
}
