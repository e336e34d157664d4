// Intrusive lists: the typed operations with their checks, a second pair of links, and the sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/linked.h"
#include "runtime/random.h"
#include "tests/support/support.h"

// Exercises the intrusive list operations, and the sort built on them, with records that carry
// their own links. Tests keep the records in local arrays or in SortList, join them to a header
// through the typed operations, and read the order back with Walk, which also checks back links,
// ends and count. The header only points at the records, so the storage has to stay in place while
// the list is used. OtherNext and OtherPrevious give a record a second membership, which Walk
// doesn't follow. Misuse such as a wrong tag, a null pointer or a repeated removal is expected to
// end in a fatal report.
struct SortItemStruct {
  int Key;
  SortItemStruct *Next;
  SortItemStruct *Previous;
  SortItemStruct *OtherNext;
  SortItemStruct *OtherPrevious;
};

// A second element type with a tag of its own, so a list initialised for one type can be handed to
// an operation typed for the other.
struct OtherItemStruct {
  OtherItemStruct *Next;
  OtherItemStruct *Previous;
};

namespace {

// Keys from First by Next; checks every back link, the ends and the count on the way.
std::vector<int> Walk(LinkedListStruct *list) {
  std::vector<int> keys;
  SortItemStruct *previous = nullptr;
  for (SortItemStruct *node = Linked_First(SortItemStruct, list); node != nullptr; node = node->Next) {
    EXPECT_EQ(node->Previous, previous);
    keys.push_back(node->Key);
    previous = node;
  }
  // previous is now the last node reached, or null if the loop never ran, so one comparison covers
  // filled and empty lists.
  EXPECT_EQ(list->Last, previous);
  EXPECT_EQ(list->Count, static_cast<int32_t>(keys.size()));
  EXPECT_EQ(list->First == nullptr, list->Count == 0);
  return keys;
}

TEST(Linked, InitTagsTheHeaderWithTheElementTypeName) {
  LinkedListStruct list;
  Linked_Init(SortItemStruct, &list);
  EXPECT_STREQ(list.ClassCheck, "SortItemStructLinked");
  // EXPECT_EQ compares the addresses here, not the text: the header must hold the very pointer
  // that Linked_TagOf returns.
  EXPECT_EQ(list.ClassCheck, Linked_TagOf<SortItemStruct>());
  EXPECT_STREQ(Linked_TagOf<OtherItemStruct>(), "OtherItemStructLinked");
  EXPECT_EQ(Linked_IsEmpty(SortItemStruct, &list), 1);
  EXPECT_EQ(list.First, nullptr);
  EXPECT_EQ(list.Last, nullptr);
}

TEST(Linked, OperationsKeepOrderEndsCountAndLinks) {
  SortItemStruct n[6] = {};
  for (int i = 0; i < 6; i++) n[i].Key = i;
  LinkedListStruct list;
  Linked_Init(SortItemStruct, &list);

  Linked_AddTail(SortItemStruct, &list, &n[1]);
  Linked_Remove(SortItemStruct, &list, &n[1]);  // the only element
  EXPECT_EQ(Walk(&list), std::vector<int>{});
  // Removal clears the element's own links, which leaves it ready to be added again below.
  EXPECT_EQ(n[1].Next, nullptr);
  EXPECT_EQ(n[1].Previous, nullptr);

  Linked_AddTail(SortItemStruct, &list, &n[1]);
  Linked_AddTail(SortItemStruct, &list, &n[2]);
  Linked_InsertAfter(SortItemStruct, &list, &n[2], &n[3]);   // after the last: new Last
  Linked_InsertBefore(SortItemStruct, &list, &n[1], &n[0]);  // before the first: new First
  Linked_InsertAfter(SortItemStruct, &list, &n[1], &n[4]);
  Linked_InsertBefore(SortItemStruct, &list, &n[3], &n[5]);
  // Starting from 1 2, the inserts give 1 2 3, then 0 1 2 3, then 0 1 4 2 3, and last 0 1 4 2 5 3.
  // The final two land between neighbours, so links on both sides have to change.
  EXPECT_EQ(Walk(&list), (std::vector<int>{0, 1, 4, 2, 5, 3}));
  EXPECT_EQ(Linked_IsEmpty(SortItemStruct, &list), 0);

  // The rows run in order on one list, so each Left is the row before it without the removed key.
  // They take a middle element (4), First (0), Last (3), a middle one again (2), First (1), and
  // then the only one left (5).
  struct Case {
    int Remove;
    std::vector<int> Left;
  } cases[] = {{4, {0, 1, 2, 5, 3}}, {0, {1, 2, 5, 3}}, {3, {1, 2, 5}}, {2, {1, 5}}, {1, {5}}, {5, {}}};
  for (const Case &c : cases) {
    Linked_Remove(SortItemStruct, &list, &n[c.Remove]);
    EXPECT_EQ(Walk(&list), c.Left) << "after removing " << c.Remove;
    EXPECT_EQ(n[c.Remove].Next, nullptr);
    EXPECT_EQ(n[c.Remove].Previous, nullptr);
  }
}

TEST(Linked, ARecordCanSitInTwoListsThroughTwoPairsOfLinks) {
  SortItemStruct n[3] = {};
  LinkedListStruct main, second;
  Linked_Init(SortItemStruct, &main);
  Linked_Init(SortItemStruct, &second);
  for (int i = 0; i < 3; i++) {
    n[i].Key = i;
    Linked_AddTail(SortItemStruct, &main, &n[i]);
    // The member pointers choose the pair of links, so this call works on OtherNext and
    // OtherPrevious and leaves the pair that main uses untouched.
    LinkedList_AddTail<SortItemStruct, &SortItemStruct::OtherNext, &SortItemStruct::OtherPrevious>(&second, &n[i], CORE_SITE);
  }
  LinkedList_Remove<SortItemStruct, &SortItemStruct::OtherNext, &SortItemStruct::OtherPrevious>(&second, &n[1], CORE_SITE);
  EXPECT_EQ(Walk(&main), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(second.Count, 2);
  EXPECT_EQ(second.First, &n[0]);
  // With 1 gone from second, 0 and 2 are neighbours there, while in main 1 still stands between
  // them.
  EXPECT_EQ(n[0].OtherNext, &n[2]);
  EXPECT_EQ(n[2].OtherPrevious, &n[0]);
}

TEST(LinkedDeath, ChecksNameTheCallerAndTheTags) {
  // The header is tagged for one type and the call is typed for the other; the report gives the
  // tag it found first, then the one it expected.
  auto wrongType = [] {
    LinkedListStruct list;
    Linked_Init(OtherItemStruct, &list);
    SortItemStruct node{};
    Linked_AddTail(SortItemStruct, &list, &node);
  };
  EXPECT_FATAL_REPORT(wrongType(),
                      "Struct mismatch pointer \\(0x[0-9A-F]+:OtherItemStructLinked != SortItemStructLinked\\)\n"
                      "       \\(linked_test\\.cpp/[0-9]+\\)");
  auto nullElement = [] {
    LinkedListStruct list;
    Linked_Init(SortItemStruct, &list);
    Linked_AddTail(SortItemStruct, &list, static_cast<SortItemStruct *>(nullptr));
  };
  EXPECT_FATAL_REPORT(nullElement(), "Pointer is NULL\n       \\(linked_test\\.cpp/");
  auto nullHeader = [] { Linked_IsEmpty(SortItemStruct, static_cast<LinkedListStruct *>(nullptr)); };
  EXPECT_FATAL_REPORT(nullHeader(), "Pointer is NULL");
  // A second remove would otherwise cut the list behind the element's old place.
  auto removeTwice = [] {
    SortItemStruct n[2] = {};
    LinkedListStruct list;
    Linked_Init(SortItemStruct, &list);
    Linked_AddTail(SortItemStruct, &list, &n[0]);
    Linked_AddTail(SortItemStruct, &list, &n[1]);
    Linked_Remove(SortItemStruct, &list, &n[1]);
    // After the first removal n[1] has null links, just as a lone element would, so its links
    // alone don't show that it is out. The list still holds n[0] as First and Last.
    Linked_Remove(SortItemStruct, &list, &n[1]);
  };
  EXPECT_FATAL_REPORT(removeTwice(), "Element is not in the list");
}

// ---- sorting --------------------------------------------------------------------------------

int CompareKeys(LinkedListStruct *, void *user, intptr_t argument, void *a, void *b) {
  if (user != nullptr) ++*static_cast<int *>(user);
  int sign = argument == 0 ? 1 : -1;
  return sign * (static_cast<SortItemStruct *>(a)->Key - static_cast<SortItemStruct *>(b)->Key);
}

// Owns the nodes and a list that links them in the order of the given keys. Nodes gets its full
// size before the first element is linked and must not grow later, since a reallocation would
// leave the list pointing at freed memory.
struct SortList {
  std::vector<SortItemStruct> Nodes;
  LinkedListStruct List;
  explicit SortList(const std::vector<int> &keys) : Nodes(keys.size()) {
    Linked_Init(SortItemStruct, &List);
    for (size_t i = 0; i < keys.size(); i++) {
      Nodes[i].Key = keys[i];
      Linked_AddTail(SortItemStruct, &List, &Nodes[i]);
    }
  }
  // mode picks the direction, while argument and user go through to CompareKeys, where a non-zero
  // argument reverses the order on its own.
  int Sort(int mode, intptr_t argument = 0, void *user = nullptr) {
    return Linked_Sort(&List, mode, argument, user, CompareKeys, LinkedSort_GetNext<SortItemStruct>,
                       LinkedSort_Link<SortItemStruct>);
  }
};

TEST(LinkedSort, OrdersAscendingInModeOneAndDescendingInModeZero) {
  SortList up({13, 5, 9, 5, 18});
  EXPECT_EQ(up.Sort(1), 1);
  EXPECT_EQ(Walk(&up.List), (std::vector<int>{5, 5, 9, 13, 18}));
  SortList down({13, 5, 9, 5, 18});
  EXPECT_EQ(down.Sort(0), 1);
  EXPECT_EQ(Walk(&down.List), (std::vector<int>{18, 13, 9, 5, 5}));
  // The argument reaches the compare callback untouched.
  SortList flipped({3, 1, 2});
  // Mode 1 asks for ascending order, but argument 1 negates each comparison, so the keys come out
  // descending.
  flipped.Sort(1, 1);
  EXPECT_EQ(Walk(&flipped.List), (std::vector<int>{3, 2, 1}));
}

TEST(LinkedSort, EmptyAndSingleListsAreLeftAlone) {
  SortList empty({});
  EXPECT_EQ(empty.Sort(1), 0);
  EXPECT_EQ(Walk(&empty.List), std::vector<int>{});
  SortList one({7});
  int compares = 0;
  EXPECT_EQ(one.Sort(1, 0, &compares), 1);
  EXPECT_EQ(Walk(&one.List), std::vector<int>{7});
  EXPECT_EQ(compares, 0);
}

TEST(LinkedSort, MatchesAReferenceSortForManyLengths) {
  RandomStruct *random = nullptr;
  Random_Create(&random);
  // The seed is fixed, so a failing length fails again with the same keys.
  Random_Seed(random, 2024);
  for (int length = 0; length <= 130; length++) {
    std::vector<int> keys;
    // Modulo 40 leaves few distinct keys, so the longer lists are bound to hold duplicates.
    for (int i = 0; i < length; i++) keys.push_back(static_cast<int>(Random_Next(random) % 40));
    for (int mode : {0, 1}) {
      SortList list(keys);
      int compares = 0;
      list.Sort(mode, 0, &compares);
      std::vector<int> expected = keys;
      std::sort(expected.begin(), expected.end());
      // Walk returns bare keys, so equal elements look the same and their relative order isn't
      // tested.
      if (mode == 0) std::reverse(expected.begin(), expected.end());
      ASSERT_EQ(Walk(&list.List), expected) << "length " << length << " mode " << mode;
      // n log n, not quadratic.
      EXPECT_LE(compares, length * 8 + 8);
    }
    // Another mode compares nothing and keeps every element.
    SortList other(keys);
    int compares = 0;
    other.Sort(7, 0, &compares);
    std::vector<int> got = Walk(&other.List);
    std::vector<int> expected = keys;
    // No order is promised for such a mode, so both sides are sorted to compare contents alone.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(compares, 0);
  }
  Random_Destroy(&random);
}

// A get-next that claims an element behind the last once merging began.
SortItemStruct gStray;
// Raised by the first compare. Until then LyingNext answers truthfully, so a walk over the list
// still finds its end.
bool gMerging = false;
int CompareAndMark(LinkedListStruct *list, void *user, intptr_t argument, void *a, void *b) {
  gMerging = true;
  return CompareKeys(list, user, argument, a, b);
}
void *LyingNext(LinkedListStruct *, void *, void *element) {
  SortItemStruct *next = static_cast<SortItemStruct *>(element)->Next;
  return next == nullptr && gMerging ? &gStray : next;
}

TEST(LinkedSortDeath, ALastElementWithASuccessorIsAnInternalError) {
  auto run = [] {
    // Two elements are enough: their one compare raises gMerging, and the last element then seems
    // to have a successor.
    SortList list({2, 1});
    Linked_Sort(&list.List, 1, 0, nullptr, CompareAndMark, LyingNext, LinkedSort_Link<SortItemStruct>);
  };
  EXPECT_FATAL_REPORT(run(),
                      "Assertion failed \\(GetNext\\(Linked, UserPtr, Sort\\[Base\\]\\.Last\\) == NULL\\)\nInternal error\n");
}

}  // namespace
