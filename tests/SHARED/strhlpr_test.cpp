// The client's string helpers: tokens, leading-character edits within their buffers, and the
// pattern match against a plain recursive reference over every short pattern and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "SHARED/strhlpr.h"
#include "tests/support/support.h"

namespace {

std::vector<std::string> Tokens(std::string text, const char *delimiters) {
  std::vector<std::string> out;
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  char *state = nullptr;
  for (char *token = StringHelper_NextToken(buffer.data(), delimiters, &state); token != nullptr;
       token = StringHelper_NextToken(nullptr, delimiters, &state)) {
    out.push_back(token);
    if (out.size() > 10) break;
  }
  return out;
}

TEST(StringHelperTokens, SplitAtRunsOfDelimitersWithoutEmptyTokens) {
  using List = std::vector<std::string>;
  EXPECT_EQ(Tokens(" a, b ,,c", " ,"), (List{"a", "b", "c"}));
  EXPECT_EQ(Tokens("CO-OutboundConnections-20, CO-PeerOutboundRateLimit-8", " ,"),
            (List{"CO-OutboundConnections-20", "CO-PeerOutboundRateLimit-8"}));
  EXPECT_EQ(Tokens("", " ,"), List{});
  EXPECT_EQ(Tokens(" ,, ", " ,"), List{});
  EXPECT_EQ(Tokens("whole", ""), List{"whole"});
}

TEST(StringHelperTokens, AnEndedScanKeepsAnsweringNullAndLeavesTheState) {
  char text[] = "one two";
  char *state = nullptr;
  EXPECT_STREQ(StringHelper_NextToken(text, " ", &state), "one");
  EXPECT_EQ(state, text + 4);
  EXPECT_STREQ(StringHelper_NextToken(nullptr, " ", &state), "two");
  EXPECT_EQ(state, text + 7) << "at the end the state rests on the terminator";
  EXPECT_EQ(StringHelper_NextToken(nullptr, " ", &state), nullptr);
  EXPECT_EQ(StringHelper_NextToken(nullptr, " ", &state), nullptr);
  EXPECT_EQ(state, text + 7);
  char trailing[] = "x  ";
  EXPECT_STREQ(StringHelper_NextToken(trailing, " ", &state), "x");
  EXPECT_EQ(StringHelper_NextToken(nullptr, " ", &state), nullptr);
  EXPECT_EQ(state, trailing + 2) << "skipping delimiters to the end leaves the state where it was";
}

TEST(StringHelperLeading, StripDeleteAndInsertStayInsideTheText) {
  struct Case {
    const char *Name, *Before;
    int (*Edit)(char *);
    int Result;
    const char *After;
  } cases[] = {
      {"strip blanks", "  1h  2m", [](char *t) { return StringHelper_StripLeading(t, ' '); }, 1, "1h  2m"},
      {"strip, not leading", "1h ", [](char *t) { return StringHelper_StripLeading(t, ' '); }, 1, "1h "},
      {"strip empty", "", [](char *t) { return StringHelper_StripLeading(t, ' '); }, 1, ""},
      {"strip all", "xxx", [](char *t) { return StringHelper_StripLeading(t, 'x'); }, 1, ""},
      {"delete 3", "abcdef", [](char *t) { return StringHelper_DeleteLeading(t, 3); }, 1, "def"},
      {"delete all", "abcdef", [](char *t) { return StringHelper_DeleteLeading(t, 10); }, 1, ""},
      {"delete 0", "abcdef", [](char *t) { return StringHelper_DeleteLeading(t, 0); }, 0, "abcdef"},
      {"delete negative", "abc", [](char *t) { return StringHelper_DeleteLeading(t, -1); }, 0, "abc"},
      {"delete from empty", "", [](char *t) { return StringHelper_DeleteLeading(t, 2); }, 0, ""},
      {"insert 2, room", "abc", [](char *t) { return StringHelper_InsertLeading(t, 6, 2); }, 1, "a  bc"},
      {"insert 2, short", "abc", [](char *t) { return StringHelper_InsertLeading(t, 5, 2); }, 0, "abc"},
      {"insert into one", "a", [](char *t) { return StringHelper_InsertLeading(t, 4, 2); }, 1, "a  "},
      {"insert 0", "abc", [](char *t) { return StringHelper_InsertLeading(t, 16, 0); }, 0, "abc"},
      {"insert into empty", "", [](char *t) { return StringHelper_InsertLeading(t, 16, 2); }, 0, ""},
      {"insert huge count", "abc", [](char *t) { return StringHelper_InsertLeading(t, 16, 0x7FFFFFFF); }, 0, "abc"},
  };
  for (const Case &c : cases) {
    // The text sits at the front of a guarded buffer, so a write or a read-dependent result past
    // what the operation may touch shows as a changed guard.
    char buffer[24];
    memset(buffer, '#', sizeof(buffer));
    memcpy(buffer, c.Before, strlen(c.Before) + 1);
    size_t room = std::max(strlen(c.Before), strlen(c.After)) + 1;
    EXPECT_EQ(c.Edit(buffer), c.Result) << c.Name;
    EXPECT_STREQ(buffer, c.After) << c.Name;
    for (size_t i = room; i < sizeof(buffer); i++) ASSERT_EQ(buffer[i], '#') << c.Name << " wrote at " << i;
  }
}

// The match as the recursive rule states it, one pattern character at a time.
int Reference(const char *text, const char *pattern, bool ignoreCase) {
  auto fold = [ignoreCase](char c) { return ignoreCase && c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  while (*text != 0) {
    if (*pattern == '*') {
      for (const char *rest = text + 1;; rest++) {
        if (Reference(rest, pattern + 1, ignoreCase)) return 1;
        if (*rest == 0) return 0;
      }
    }
    if (*pattern != '?' && (*pattern == 0 || fold(*pattern) != fold(*text))) return 0;
    pattern++;
    text++;
  }
  return *pattern == 0 || *pattern == ';' || *pattern == '*';
}

TEST(StringHelperMatch, PatternCases) {
  struct Case {
    const char *Text, *Pattern;
    int IgnoreCase, Result;
  } cases[] = {
      {"http://seed.example/a.torrent", "http://seed.example/*", 0, 1},
      {"http://seed.example/", "http://seed.example/*", 0, 1},
      {"http://seed.exampld/a.torrent", "http://seed.example/*", 0, 0},
      {"http://seed.example", "http://seed.example/*", 0, 0},
      {"ab", "a*b", 0, 0},
      {"axyb", "a*b", 0, 1},
      {"ab", "ab*c", 0, 1},
      {"abc", "abc;def", 0, 1},
      {"abc;", "abc;def", 0, 0},
      {"a;d", "a;d", 0, 1},
      {"ABC", "abc", 0, 0},
      {"ABC", "abc", 1, 1},
      {"\xE9", "\xC9", 1, 0},
      {"a", "?", 0, 1},
      {"", "?", 0, 0},
      {"", "", 0, 1},
      {"x", "", 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(StringHelper_WildcardMatch(c.Text, c.Pattern, c.IgnoreCase), c.Result) << c.Text << " ~ " << c.Pattern;
  }
}

TEST(StringHelperMatch, AgreesWithTheRecursiveRuleOnEveryShortPatternAndText) {
  auto all = [](const std::string &alphabet, size_t longest) {
    std::vector<std::string> out{""};
    for (size_t from = 0; out.back().size() < longest;) {
      size_t to = out.size();
      for (size_t i = from; i < to; i++)
        for (char c : alphabet) out.push_back(out[i] + c);
      from = to;
    }
    return out;
  };
  std::vector<std::string> patterns = all("aB*?;", 5), texts = all("ab;A", 5);
  int checked = 0;
  for (const std::string &pattern : patterns) {
    for (const std::string &text : texts) {
      for (int ignoreCase = 0; ignoreCase < 2; ignoreCase++) {
        ASSERT_EQ(StringHelper_WildcardMatch(text.c_str(), pattern.c_str(), ignoreCase),
                  Reference(text.c_str(), pattern.c_str(), ignoreCase))
            << "'" << text << "' ~ '" << pattern << "' ignoreCase " << ignoreCase;
        checked++;
      }
    }
  }
  EXPECT_GT(checked, 1000000);
}

TEST(StringHelperMatch, ManyStarsAgainstALongTextEndQuickly) {
  // Tried one "*" length at a time, this pair takes longer than the universe has left.
  std::string text = std::string(2000, 'a') + "c", pattern;
  for (int i = 0; i < 40; i++) pattern += "*a";
  EXPECT_EQ(StringHelper_WildcardMatch(text.c_str(), (pattern + "b").c_str(), 0), 0);
  EXPECT_EQ(StringHelper_WildcardMatch(text.c_str(), (pattern + "c").c_str(), 0), 1);
  EXPECT_EQ(StringHelper_WildcardMatch(text.c_str(), (pattern + "*").c_str(), 0), 1);
}

TEST(StringHelperDeath, NullTextsAreFatal) {
  char text[] = "x";
  char *state = nullptr;
  EXPECT_FATAL_REPORT(StringHelper_NextToken(text, nullptr, &state), "Pointer is NULL");
  EXPECT_FATAL_REPORT(StringHelper_NextToken(nullptr, " ", &state), "Pointer is NULL");
  EXPECT_FATAL_REPORT(StringHelper_StripLeading(nullptr, ' '), "Pointer is NULL");
  EXPECT_FATAL_REPORT(StringHelper_DeleteLeading(nullptr, 1), "Pointer is NULL");
  EXPECT_FATAL_REPORT(StringHelper_InsertLeading(nullptr, 8, 1), "Pointer is NULL");
  EXPECT_FATAL_REPORT(StringHelper_WildcardMatch("x", nullptr, 0), "Pointer is NULL");
  EXPECT_FATAL_REPORT(StringHelper_WildcardMatch(nullptr, "x", 0), "Pointer is NULL");
}

}  // namespace
