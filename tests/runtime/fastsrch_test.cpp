// Fast search against a plain reference scan, plus the pattern limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/fastsrch.h"
#include "tests/support/support.h"

namespace {

// The result points into the string and is valid only while that string lives unchanged.
const uint8_t *Bytes(const std::string &text) { return reinterpret_cast<const uint8_t *>(text.data()); }

// Position of the first match or -1.
long Find(const std::string &pattern, const std::string &text, uint32_t caseSensitive) {
  FastSearchStruct search;
  // A refused pattern gives -2, which Reference cannot return, so it fails the comparison and does
  // not pass for "not found".
  if (!FastSearch_Init(&search, pattern.c_str(), caseSensitive)) return -2;
  const uint8_t *at = nullptr;
  if (!FastSearch_Find(&search, Bytes(text), Bytes(text) + text.size(), &at)) {
    EXPECT_EQ(at, nullptr);
    return -1;
  }
  return at - Bytes(text);
}

// The bound is written as a sum because the sizes are unsigned. For a 16-byte pattern in a 5-byte
// text, 5 - 16 would wrap to a huge number and the scan would run past the end.
long Reference(const std::string &pattern, const std::string &text, bool exact) {
  for (size_t i = 0; i + pattern.size() <= text.size(); i++) {
    bool same = true;
    for (size_t k = 0; k < pattern.size() && same; k++) {
      char a = text[i + k], b = pattern[k];
      if (!exact) {
        // toupper is undefined for negative values other than EOF, so bytes above 127 must become
        // unsigned first.
        a = static_cast<char>(toupper(static_cast<unsigned char>(a)));
        b = static_cast<char>(toupper(static_cast<unsigned char>(b)));
      }
      same = a == b;
    }
    if (same) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace

TEST(FastSearch, FindsWhatAPlainScanFinds) {
  // No positions are listed, as the plain scan supplies them. "aab" in "aaaab" must be found at 2,
  // after two partial matches that fail on their third letter.
  struct Case {
    const char *Pattern, *Text;
    uint32_t Exact;
  };
  const Case cases[] = {
      {"Content-Length", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n", 0},
      {"Content-Length", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n", 0},
      {"Content-Length", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n", 1},
      {"abc", "xxabc", 1},           // ends exactly at the end
      {"abc", "xxab", 1},            // would cross the end
      {"longer than text", "short", 1},
      {"a", "bbbA", 0},
      {"a", "bbbA", 1},
      {"aab", "aaaab", 1},
      {"M-", "xxm-", 0},
      {"\r\n\r\n", "abc\r\n\r\ndef\r\n\r\n", 1},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(Find(k.Pattern, k.Text, k.Exact), Reference(k.Pattern, k.Text, k.Exact == 1))
        << k.Pattern << " in " << k.Text;
  }
  // A wide sweep of generated texts over a small alphabet, both modes.
  std::string alphabet = "aAbB-m";
  // The fixed seed gives the same texts and patterns in each run, so a failing round can be
  // repeated.
  unsigned seed = 7;
  for (int round = 0; round < 2000; round++) {
    std::string text, pattern;
    // Two bits from the upper half of the seed pick one of a, A, b and B. So few letters make
    // partial and repeated matches frequent.
    for (int i = 0; i < 20; i++) text += alphabet[(seed = seed * 1103515245 + 12345) >> 16 & 3];
    int length = 1 + ((seed >> 16) % 4);
    for (int i = 0; i < length; i++) pattern += alphabet[(seed = seed * 1103515245 + 12345) >> 16 & 3];
    // Even rounds ignore case and odd rounds compare exactly.
    uint32_t exact = round & 1;
    ASSERT_EQ(Find(pattern, text, exact), Reference(pattern, text, exact == 1)) << pattern << " in " << text;
  }
}

TEST(FastSearch, PatternLimits) {
  FastSearchStruct search;
  EXPECT_EQ(FastSearch_Init(&search, "", 1), 0);
  EXPECT_EQ(search.Length, 0);
  std::string longest(254, 'x');
  EXPECT_EQ(FastSearch_Init(&search, longest.c_str(), 1), 1);
  std::string text = "yy" + longest;
  const uint8_t *at = nullptr;
  EXPECT_EQ(FastSearch_Find(&search, Bytes(text), Bytes(text) + text.size(), &at), 1);
  EXPECT_EQ(at, Bytes(text) + 2);
  std::string tooLong(255, 'x');
  EXPECT_EQ(FastSearch_Init(&search, tooLong.c_str(), 1), 0);
  // Length was 254 from the accepted pattern before, so a refused one must clear it and not leave
  // the old pattern in use.
  EXPECT_EQ(search.Length, 0);
}

TEST(FastSearch, Comparisons) {
  // The third byte differs, so length 2 matches and length 3 does not. Length 0 below matches
  // whatever the bytes are.
  EXPECT_EQ(FastSearch_CompareExact(Bytes("abc"), Bytes("abd"), 2), 1);
  EXPECT_EQ(FastSearch_CompareExact(Bytes("abc"), Bytes("abd"), 3), 0);
  EXPECT_EQ(FastSearch_CompareNoCase(Bytes("HeLLo"), Bytes("hello"), 5), 1);
  EXPECT_EQ(FastSearch_CompareNoCase(Bytes("a"), Bytes("b"), 0), 1);
}

TEST(FastSearchDeath, NullPointersAreFatal) {
  EXPECT_FATAL_REPORT(FastSearch_Init(nullptr, "x", 1), "Pointer is NULL");
}
