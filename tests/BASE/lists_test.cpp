// The engine's small lists: the alert sink, association lists, unique string lists and URL
// lists.
#include <gtest/gtest.h>

#include <string>

#include "BASE/alert.h"
#include "BASE/assoclst.h"
#include "BASE/strlist.h"
#include "BASE/urllist.h"
#include "tests/support/support.h"

namespace {

// Checks the alert sink and three small list types by their return values, their stored entries
// and the text they log. The sink has to be initialised, once, before a level is set, and posts
// outside its lifetime are ignored. The lists are opened, filled, walked and closed, and adding a
// duplicate still reports success, so the tests rely on counts and log lines to see that it was
// skipped. Misuse that ends the process is tested through exit checks.
TEST(Alert, PrefixesByKindAndDropsWhatLiesAboveTheThreshold) {
  LogCapture log;
  EXPECT_EQ(Alert_Post(kAlertError, kAlertLevelNormal, "before %d", 1), 0);  // no sink: ignored
  Alert_Init();
  // The result is the length of the formatted text without prefix and newline: "w 7" gives 3,
  // although the logged line is longer.
  EXPECT_EQ(Alert_Post(kAlertWarning, kAlertLevelVerbose, "w %d", 7), 3);  // everything passes at first
  Alert_SetLevel(kAlertLevelNormal);
  EXPECT_EQ(Alert_Post(kAlertInformation, kAlertLevelVerbose, "dropped"), 0);
  EXPECT_EQ(Alert_Post(kAlertError, kAlertLevelNormal, "e %s", "x"), 3);
  EXPECT_EQ(Alert_Post(kAlertInformation, kAlertLevelNormal, "i %ipv4", "\x7f\x00\x00\x01"), 11);
  // Comparing the whole log also proves that the post before initialisation and the dropped one
  // left nothing behind.
  EXPECT_EQ(log.Text, "++++ w 7\n**** e x\ni 127.0.0.1\n");
  // A text longer than the buffer is cut, not refused.
  std::string longText(3000, 'a');
  log.Clear();
  int length = Alert_Post(kAlertInformation, kAlertLevelNormal, "%s", longText.c_str());
  EXPECT_GT(length, 1000);
  EXPECT_LT(length, 1024);
  // The returned length is that of the cut text, and the newline still follows it.
  EXPECT_TRUE(log.Contains(std::string(length, 'a') + "\n"));
  Alert_Free();
  EXPECT_EQ(Alert_Post(kAlertError, kAlertLevelNormal, "after"), 0);
}

TEST(AlertDeathTest, SinkMisuseIsFatal) {
  // The statement runs in a child process, so the exit does not end the test run. This case
  // depends on no sink being open when it starts.
  EXPECT_EXIT(Alert_SetLevel(1000), testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
  EXPECT_EXIT(
      {
        Alert_Init();
        Alert_Init();
      },
      testing::ExitedWithCode(1), "ABORT: Assertion failed");
}

TEST(AssocList, SetIgnoresCaseGetDoesNot) {
  AssocListStruct *list = nullptr;
  AssocList_Open(&list);
  AssocListMemberStruct *entry = nullptr;
  EXPECT_EQ(AssocList_First(list, &entry), 0);
  EXPECT_EQ(AssocList_GetCount(list), 0);
  AssocList_Set(list, "A1", "first");
  AssocList_Set(list, "b2", "second");
  // Matches "A1" without regard to case, so it replaces that value and keeps the key's first
  // spelling; no third entry appears.
  AssocList_Set(list, "a1", "changed");
  EXPECT_EQ(AssocList_GetCount(list), 2);
  // Prefilled so that a value left by the list cannot be confused with an untouched buffer. The
  // failed lookup further down must leave it empty.
  char value[16] = "junk";
  EXPECT_EQ(AssocList_Get(list, "A1", value, sizeof(value)), 1);
  EXPECT_STREQ(value, "changed");
  EXPECT_EQ(AssocList_Get(list, "a1", value, sizeof(value)), 0);
  EXPECT_STREQ(value, "");
  // Order of first setting, first spelling of the key, values cut to the buffer.
  char key[16];
  char shortValue[4];
  ASSERT_EQ(AssocList_First(list, &entry), 1);
  AssocList_GetEntry(list, entry, key, sizeof(key), shortValue, sizeof(shortValue));
  EXPECT_STREQ(key, "A1");
  // Four bytes hold three characters and the terminator, so "changed" becomes "cha".
  EXPECT_STREQ(shortValue, "cha");
  // The same variable serves as the current entry and as the result.
  ASSERT_EQ(AssocList_Next(list, entry, &entry), 1);
  EXPECT_STREQ(entry->Key, "b2");
  EXPECT_EQ(AssocList_Next(list, entry, &entry), 0);
  // Texts are kept to 319 characters.
  std::string big(400, 'k');
  AssocList_Set(list, big.c_str(), big.c_str());
  char whole[400];
  // The key was cut as well, so the lookup uses its first 319 characters. The buffer has room for
  // 399, which shows that the cut happened in the list.
  EXPECT_EQ(AssocList_Get(list, big.substr(0, 319).c_str(), whole, sizeof(whole)), 1);
  EXPECT_EQ(std::string(whole), big.substr(0, 319));
  AssocList_Close(&list);
  EXPECT_EQ(list, nullptr);
}

TEST(StringList, KeepsOneOfEachTextWhateverItsCase) {
  LogCapture log;
  StringListStruct *list = nullptr;
  StringList_Open(&list);
  EXPECT_EQ(StringList_Add(list, "UseFast", 7), 1);
  EXPECT_EQ(StringList_Add(list, "USEFAST", 7), 1);
  EXPECT_EQ(StringList_Add(list, "usefastXYZ", 7), 1);  // only length bytes are taken
  // A length beyond the end of the text is accepted.
  EXPECT_EQ(StringList_Add(list, "Other", 100), 1);
  EXPECT_EQ(list->Count, 2);
  EXPECT_EQ(log.Text, "Duplicate string - skipped [USEFAST]\nDuplicate string - skipped [usefast]\n");
  std::string big(400, 'x');
  StringList_Add(list, big.c_str(), static_cast<int>(big.size()));
  // New texts go to the tail, so this one is third, after "UseFast" and "Other".
  EXPECT_EQ(std::string(list->Head->Next->Next->Text), big.substr(0, 319));
  StringList_Clear(list);
  EXPECT_EQ(list->Count, 0);
  // After a clear the text counts as new again; nothing remembers the earlier one.
  StringList_Add(list, "UseFast", 7);
  EXPECT_EQ(list->Count, 1);
  StringList_Close(&list);
  EXPECT_EQ(list, nullptr);
}

class UrlListTest : public testing::Test {
 protected:
  void SetUp() override { UrlList_Open(&List); }
  void TearDown() override { UrlList_Close(&List); }
  // Takes the entry from the end of the list, so the URL must be new. For a duplicate nothing is
  // appended, and the tries and validity would be set on whatever entry is last.
  UrlListMemberStruct *Add(const char *url, int tries, int valid = 1) {
    UrlList_Add(List, url);
    UrlListMemberStruct *entry = nullptr;
    UrlList_Last(List, &entry);
    UrlList_SetTries(List, entry, tries);
    UrlList_SetValid(List, entry, valid);
    return entry;
  }
  UrlListStruct *List = nullptr;
  LogCapture Log;
};

TEST_F(UrlListTest, AddsEachUrlOnceKeepingTheFirstSpelling) {
  UrlListMemberStruct *entry = nullptr;
  EXPECT_EQ(UrlList_First(List, &entry), 0);
  EXPECT_EQ(UrlList_Last(List, &entry), 0);
  EXPECT_EQ(UrlList_Add(List, "http://Tracker/announce"), 1);
  EXPECT_EQ(UrlList_Add(List, "HTTP://tracker/ANNOUNCE"), 1);
  EXPECT_EQ(UrlList_Add(List, "http://second/"), 1);
  int count = 0;
  UrlList_GetCount(List, &count);
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(Log.Contains("New URL [http://Tracker/announce]\n"));
  EXPECT_TRUE(Log.Contains("Duplicate string - skipped [HTTP://tracker/ANNOUNCE]\n"));
  ASSERT_EQ(UrlList_First(List, &entry), 1);
  const char *text = nullptr;
  UrlList_GetUrlPtr(List, entry, &text);
  EXPECT_STREQ(text, "http://Tracker/announce");
  EXPECT_EQ(entry->Tries, 0);
  EXPECT_EQ(entry->Valid, 1);
  UrlList_GetTextPtr(List, entry, &text);
  EXPECT_STREQ(text, "");
  UrlList_SetText(List, entry, "id-7");
  UrlList_GetTextPtr(List, entry, &text);
  EXPECT_STREQ(text, "id-7");
  char cut[8];
  UrlList_GetUrl(List, entry, cut, sizeof(cut));
  // Eight bytes leave seven characters and the terminator.
  EXPECT_STREQ(cut, "http://");
  ASSERT_EQ(UrlList_Next(List, entry, &entry), 1);
  EXPECT_EQ(UrlList_Next(List, entry, &entry), 0);
  // Walking past the end also sets the entry to null.
  EXPECT_EQ(entry, nullptr);
  // Cut to 319 characters; a second URL that is the same once cut is a duplicate.
  std::string big = "http://" + std::string(400, 'u');
  UrlList_Add(List, big.c_str());
  // The two URLs differ only after character 319, so the count rises from two to three, not four.
  UrlList_Add(List, (big + "tail").c_str());
  UrlList_GetCount(List, &count);
  EXPECT_EQ(count, 3);
  UrlList_Last(List, &entry);
  EXPECT_EQ(std::string(entry->Url), big.substr(0, 319));
  Log.Clear();
  UrlList_Dump(List);
  // Entries are numbered from 1 in order of adding, with the tries in parentheses.
  EXPECT_TRUE(Log.Contains("String 1: (0) http://Tracker/announce\nString 2: (0) http://second/\n"));
  UrlList_Clear(List);
  UrlList_GetCount(List, &count);
  EXPECT_EQ(count, 0);
}

TEST_F(UrlListTest, LeastTriedSelection) {
  // The first three rows show that the fewest tries win and that a tie goes to the earliest entry.
  // The same list {0 tries, invalid}, {3 tries, valid} gives position 1 when only valid entries
  // count and position 0 otherwise. The last two rows have no candidate.
  struct Case {
    std::vector<std::pair<int, int>> entries;  // tries, valid
    int validOnly;
    int chosen;  // position, -1 none
  } cases[] = {
      {{{2, 1}, {1, 1}, {1, 1}, {0, 1}}, 1, 3},
      {{{1, 1}, {1, 1}}, 1, 0},
      {{{2, 1}, {1, 1}, {1, 1}}, 0, 1},
      {{{0, 0}, {3, 1}}, 1, 1},
      {{{0, 0}, {3, 1}}, 0, 0},
      {{{0, 0}, {0, 0}}, 1, -1},
      {{}, 0, -1},
  };
  for (const Case &c : cases) {
    UrlList_Clear(List);
    std::vector<UrlListMemberStruct *> added;
    for (size_t i = 0; i < c.entries.size(); i++) {
      // The index makes the URLs distinct, which Add needs to return the right entry.
      added.push_back(Add(("http://h" + std::to_string(i) + "/").c_str(), c.entries[i].first, c.entries[i].second));
    }
    UrlListMemberStruct *entry = nullptr;
    int result = UrlList_SelectLeastTried(List, c.validOnly, &entry);
    if (c.chosen < 0) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(entry, nullptr);
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(entry, added[c.chosen]);
    }
  }
}

TEST(UrlListDeathTest, NullEntryIsFatal) {
  UrlListStruct *list = nullptr;
  UrlList_Open(&list);
  int tries = 0;
  // The exit happens in the child, so the list is still open here and has to be closed.
  EXPECT_EXIT(UrlList_GetTries(list, nullptr, &tries), testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
  UrlList_Close(&list);
}

}  // namespace
