// Field splitting, pair splitting and URL decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/cgi.h"
#include "tests/support/support.h"

// Checks how the parsers consume input, what they leave in the caller's buffers when they fail,
// and how they cut text that is too long. Each case passes literal text with a small buffer and
// compares the exact result, so the sizes of the arrays are part of the expectations.
TEST(Cgi, NextFieldSkipsRepeatedSeparatorsAndHonoursQuotes) {
  char field[32];
  uint32_t consumed = 0;
  const char *text = "a,,b";
  ASSERT_EQ(Cgi_NextField(field, sizeof(field), ',', text, &consumed), 1);
  EXPECT_STREQ(field, "a");
  // The count covers "a" and both commas, so text + consumed points straight at "b".
  EXPECT_EQ(consumed, 3u);
  ASSERT_EQ(Cgi_NextField(field, sizeof(field), ',', text + consumed, &consumed), 1);
  EXPECT_STREQ(field, "b");
  EXPECT_EQ(Cgi_NextField(field, sizeof(field), ',', "", &consumed), 0);
  EXPECT_EQ(consumed, 0u);

  ASSERT_EQ(Cgi_NextField(field, sizeof(field), ' ', "\"two words\" next", &consumed), 1);
  EXPECT_STREQ(field, "two words");
  // Two quotes, nine characters and the blank after them make 12.
  EXPECT_EQ(consumed, 12u);
  // A field that does not fit fails.
  char small[4];
  EXPECT_EQ(Cgi_NextField(small, sizeof(small), ',', "abcdef,x", &consumed), 0);
}

TEST(Cgi, SplitPairs) {
  char name[32] = "keep", value[8] = "keep";
  EXPECT_EQ(Cgi_SplitPair(name, value, sizeof(value), '=', "novalue"), 0);
  EXPECT_STREQ(name, "keep");
  EXPECT_STREQ(value, "keep");
  EXPECT_EQ(Cgi_SplitPair(name, value, sizeof(value), '=', ""), 0);
  ASSERT_EQ(Cgi_SplitPair(name, value, sizeof(value), '=', "key=a=b and more"), 1);
  EXPECT_STREQ(name, "key");
  // Only the first '=' splits; seven characters and the terminator fill the eight bytes.
  EXPECT_STREQ(value, "a=b and");  // cut to the value size
  // A name longer than the name buffer is cut, never written past it.
  char longName[kCgiNameSize];
  std::string text = std::string(1000, 'n') + "=v";
  ASSERT_EQ(Cgi_SplitPair(longName, value, sizeof(value), '=', text.c_str()), 1);
  EXPECT_EQ(strlen(longName), static_cast<size_t>(kCgiNameSize - 1));
  EXPECT_STREQ(value, "v");
  ASSERT_EQ(Cgi_SplitPairTrim(name, value, sizeof(value), ':', "Size: + +42"), 1);
  EXPECT_STREQ(name, "Size");
  EXPECT_STREQ(value, "42");
}

TEST(Cgi, URLDecode) {
  struct Case {
    const char *Source;
    // Counts extra decoding rounds: with 1, "%2541" becomes "%41" and then "A".
    int Repeat;
    const char *Expected;
  };
  const Case cases[] = {
      {"%41%2b+%zz", 0, "A+ %zz"},
      {"%2541", 0, "%41"},
      {"%2541", 1, "A"},
      {"%252541+", 1, "A "},  // '+' becomes a blank only in the first round
      {"100%", 0, "100%"},
      {"%4", 0, "%4"},
  };
  for (const Case &k : cases) {
    char out[32];
    Cgi_URLDecode(k.Source, out, sizeof(out), k.Repeat);
    EXPECT_STREQ(out, k.Expected) << k.Source;
  }
  char inPlace[] = "a%20b";
  // Source and target may be the same buffer, since decoded text is never longer than its source.
  Cgi_URLDecode(inPlace, inPlace, sizeof(inPlace), 0);
  EXPECT_STREQ(inPlace, "a b");
  char cut[4];
  Cgi_URLDecode("abcdef", cut, sizeof(cut), 0);
  EXPECT_STREQ(cut, "abc");
}

TEST(CgiDeath, NullTextIsFatal) {
  char out[4];
  EXPECT_FATAL_REPORT(Cgi_URLDecode(nullptr, out, 4, 0), "Pointer is NULL");
}
