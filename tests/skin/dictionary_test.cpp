// Dictionaries: case modes, insertion order with InsertBefore, lookups and removals, clearing
// through the callback, and the fatal misuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skin/dictionary.h"

namespace {

// Exercises a name-to-pointer dictionary through its C-style API. Each fixture test starts with an
// empty dictionary made in SetUp, adds names, and then checks what lookups, removals and clearing
// report. Values are small integers cast to pointers, so a test can tell entries apart without
// allocating anything. The node list is also read directly, because insertion order is part of
// what is checked. The tests at the end create their own dictionaries, since they measure memory
// use or end the process.
struct DictionaryFixture : testing::Test {
  DictionaryStruct *Dict = nullptr;
  void SetUp() override { ASSERT_EQ(Dictionary_Create(&Dict), 1); }
  void TearDown() override {
    // Destroy sets the pointer to null, so this check covers a dictionary that is already gone as
    // well as a failed create.
    if (Dict != nullptr) Dictionary_Destroy(&Dict);
  }
  std::vector<std::string> Order() {
    std::vector<std::string> names;
    // Follows the node list rather than the hash buckets, so the result shows the order that
    // InsertBefore and Add keep.
    for (auto *n = Linked_First(DictionaryNodeStruct, &Dict->Nodes); n != nullptr; n = n->Next) names.push_back(n->Name);
    return names;
  }
};

void *Word(intptr_t value) { return reinterpret_cast<void *>(value); }

TEST_F(DictionaryFixture, CaseModeDecidesWhetherNamesCollide) {
  // Case-sensitive by default: both spellings are stored.
  EXPECT_EQ(Dictionary_Add(Dict, "WIDTH", Word(1), nullptr), 1);
  EXPECT_EQ(Dictionary_Add(Dict, "Width", Word(2), nullptr), 1);
  EXPECT_EQ(Dictionary_Contains(Dict, "width"), 0);
  // The case mode may change only while the dictionary is empty; with both entries still stored,
  // the next call would be fatal.
  Dictionary_Clear(Dict, nullptr);

  Dictionary_SetCaseSensitive(Dict, 0);
  EXPECT_EQ(Dictionary_Add(Dict, "WIDTH", Word(1), nullptr), 1);
  EXPECT_EQ(Dictionary_Add(Dict, "Width", Word(2), nullptr), 0);  // the first entry stays
  void *value = nullptr;
  EXPECT_EQ(Dictionary_Get(Dict, "width", &value), 1);
  // Still 1, not 2: the refused Add left the stored value alone.
  EXPECT_EQ(value, Word(1));
  EXPECT_EQ(Dictionary_GetCount(Dict), 1);
  EXPECT_STREQ(Dictionary_FindNode(Dict, "wIdTh")->Name, "WIDTH");
}

TEST_F(DictionaryFixture, ManyNamesKeepInsertionOrderAndFindEveryValue) {
  Dictionary_SetCaseSensitive(Dict, 0);
  for (int i = 0; i < 500; i++) {
    std::string name = "Name" + std::to_string(i);
    // The string dies at the end of each pass, so the later lookups succeed only if the dictionary
    // keeps its own copy of the name.
    ASSERT_EQ(Dictionary_Add(Dict, name.c_str(), Word(i + 1), nullptr), 1);
  }
  // Looks up in capitals what was stored in mixed case: "NAME7" must find "Name7" and its value 8.
  // Values start at 1, so none equals the null that a failed Get writes.
  for (int i = 0; i < 500; i += 7) {
    std::string name = "NAME" + std::to_string(i);
    void *value = nullptr;
    ASSERT_EQ(Dictionary_Get(Dict, name.c_str(), &value), 1) << name;
    EXPECT_EQ(value, Word(i + 1));
  }
  std::vector<std::string> order = Order();
  ASSERT_EQ(order.size(), 500u);
  EXPECT_EQ(order.front(), "Name0");
  EXPECT_EQ(order.back(), "Name499");
}

TEST_F(DictionaryFixture, InsertBeforePlacesTheNodeAndClearWalksThatOrder) {
  DictionaryNodeStruct *b = nullptr, *first = nullptr;
  Dictionary_Add(Dict, "a", Word(1), &first);
  Dictionary_Add(Dict, "b", Word(2), &b);
  Dictionary_InsertBefore(Dict, b, "x", Word(3), nullptr);
  Dictionary_InsertBefore(Dict, first, "y", Word(4), nullptr);  // becomes the first node
  // A null reference node appends: the order goes from a, b to a, x, b, then y, a, x, b, and
  // finally y, a, x, b, z.
  Dictionary_InsertBefore(Dict, nullptr, "z", Word(5), nullptr);
  // A name already present is refused whatever position is asked for, so b keeps its place and its
  // value 2.
  EXPECT_EQ(Dictionary_InsertBefore(Dict, first, "b", Word(9), nullptr), 0);
  EXPECT_EQ(Order(), (std::vector<std::string>{"y", "a", "x", "b", "z"}));

  // Static, so the lambda can reach it without a capture and still be passed as a plain function
  // pointer.
  static std::vector<intptr_t> seen;
  seen.clear();
  Dictionary_Clear(Dict, [](void **value) {
    seen.push_back(reinterpret_cast<intptr_t>(*value));
    *value = nullptr;
  });
  EXPECT_EQ(seen, (std::vector<intptr_t>{4, 1, 3, 2, 5}));
  EXPECT_EQ(Dictionary_GetCount(Dict), 0);
  EXPECT_EQ(Dictionary_Contains(Dict, "a"), 0);
  EXPECT_EQ(Dictionary_Add(Dict, "a", Word(6), nullptr), 1);  // buckets were emptied too
}

TEST_F(DictionaryFixture, AbsentNamesAndRemoval) {
  // 77 is a marker that shows how a miss treats the output: Get overwrites it with null, while
  // Remove leaves it untouched.
  void *value = Word(77);
  EXPECT_EQ(Dictionary_Get(Dict, "none", &value), 0);
  EXPECT_EQ(value, nullptr);
  value = Word(77);
  EXPECT_EQ(Dictionary_Remove(Dict, "none", &value), 0);
  EXPECT_EQ(value, Word(77));

  Dictionary_Add(Dict, "one", Word(1), nullptr);
  Dictionary_Add(Dict, "two", Word(2), nullptr);
  Dictionary_Add(Dict, "three", Word(3), nullptr);
  EXPECT_EQ(Dictionary_Remove(Dict, "two", &value), 1);
  EXPECT_EQ(value, Word(2));
  // A caller that doesn't want the removed value passes a null output.
  EXPECT_EQ(Dictionary_Remove(Dict, "one", static_cast<void **>(nullptr)), 1);
  EXPECT_EQ(Order(), (std::vector<std::string>{"three"}));
  EXPECT_EQ(Dictionary_Add(Dict, "two", Word(4), nullptr), 1);
  EXPECT_EQ(Dictionary_Get(Dict, "two", &value), 1);
  EXPECT_EQ(value, Word(4));
}

TEST(Dictionary, DestroyReleasesEverythingButTheValues) {
  int64_t before = 0, after = 0;
  Memory_GetUsage(&before, nullptr, nullptr, nullptr);
  DictionaryStruct *dict = nullptr;
  Dictionary_Create(&dict);
  // The value lives on the stack and is shared by all 100 entries, so destroying the dictionary
  // must not try to free it.
  int value = 5;
  for (int i = 0; i < 100; i++) Dictionary_Add(dict, std::to_string(i).c_str(), &value, nullptr);
  Dictionary_Destroy(&dict);
  EXPECT_EQ(dict, nullptr);
  Memory_GetUsage(&after, nullptr, nullptr, nullptr);
  EXPECT_EQ(after, before);
  EXPECT_EQ(value, 5);
}

// Each EXPECT_EXIT body runs in a child process that must exit with code 1 and print a matching
// message, so nothing created there needs destroying.
TEST(DictionaryDeath, Misuse) {
  EXPECT_EXIT(
      {
        DictionaryStruct *d = nullptr;
        Dictionary_Create(&d);
        Dictionary_Add(d, "a", nullptr, nullptr);
        Dictionary_SetCaseSensitive(d, 0);
      },
      testing::ExitedWithCode(1),
      "Assertion failed \\(Dictionary->Nodes.Count == 0\\)\nYou cann't do this while dictionary is not empty");
  // The node comes from another dictionary; linking next to it would mix two lists, so ownership
  // is checked first.
  EXPECT_EXIT(
      {
        DictionaryStruct *d = nullptr;
        DictionaryStruct *other = nullptr;
        Dictionary_Create(&d);
        Dictionary_Create(&other);
        DictionaryNodeStruct *foreign = nullptr;
        Dictionary_Add(other, "a", nullptr, &foreign);
        Dictionary_InsertBefore(d, foreign, "b", nullptr, nullptr);
      },
      testing::ExitedWithCode(1), "Node \\(.*\\) belongs to Dictionary \\(.*\\), not to Dictionary");
  EXPECT_EXIT(
      {
        DictionaryStruct *d = nullptr;
        Dictionary_Create(&d);
        Dictionary_Add(d, nullptr, nullptr, nullptr);
      },
      testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
  EXPECT_EXIT(
      {
        char fake[64] = {};
        Dictionary_Contains(reinterpret_cast<DictionaryStruct *>(fake), "a");
      },
      testing::ExitedWithCode(1), "Struct mismatch pointer");
}

}  // namespace
