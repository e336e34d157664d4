// Managed strings: block sizes and growth, content changes, the guard checks, and the
// booking of blocks to the caller.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "skin/mstring.h"

namespace {

// Drives the managed string functions through one char pointer per test, which a changing call may
// replace when the block has to move. ManagedString_Create comes first and ManagedString_Free
// last; in between the text is read straight through the pointer and the block size through the
// record that ManagedString_Validate returns. Leaks are found by comparing the live block count
// before and after, and the fatal cases do their damage inside EXPECT_EXIT, so the abort ends a
// child process and not the test run.
int CapacityOf(const char *string) { return ManagedString_Validate(CORE_SITE, string)->Capacity; }

// The count is not tied to one string, so it has a meaning here just as the difference between two
// readings.
int64_t LiveBlocks() {
  int64_t blocks = 0;
  Memory_GetUsage(&blocks, nullptr, nullptr, nullptr);
  return blocks;
}

TEST(ManagedString, BlocksAreWholeGranulesWithTenPercentHeadroom) {
  constexpr int kEmptyCapacity = kManagedStringGranule - kManagedStringOverhead;
  char *s = nullptr;
  ASSERT_EQ(ManagedString_Create(CORE_SITE, &s), 1);
  EXPECT_STREQ(s, "");
  EXPECT_EQ(ManagedString_GetLength(CORE_SITE, s), 0);
  EXPECT_EQ(CapacityOf(s), kEmptyCapacity);

  // A full first block does not move; one character more asks for n + n / 10.
  std::string fits(kEmptyCapacity, 'a');
  char *before = s;
  ManagedString_Set(CORE_SITE, &s, fits.c_str());
  EXPECT_EQ(s, before);
  std::string grows(kEmptyCapacity + 1, 'b');
  ManagedString_Set(CORE_SITE, &s, grows.c_str());
  EXPECT_EQ(std::string(s), grows);
  // The tenth is taken of the text length before the overhead is added, and the division drops the
  // fraction: a length of 25 would ask for 27.
  int wanted = (kEmptyCapacity + 1) + (kEmptyCapacity + 1) / 10 + kManagedStringOverhead;
  // Rounds up to whole granules; were the granule 16, 33 bytes would give 48 while 32 would stay
  // 32.
  int block = (wanted + kManagedStringGranule - 1) / kManagedStringGranule * kManagedStringGranule;
  EXPECT_EQ(CapacityOf(s), block - kManagedStringOverhead);
  EXPECT_EQ((CapacityOf(s) + kManagedStringOverhead) % kManagedStringGranule, 0);

  // Shrinking keeps the block.
  before = s;
  ManagedString_Set(CORE_SITE, &s, "x");
  EXPECT_EQ(s, before);
  ManagedString_Free(CORE_SITE, &s);
  EXPECT_EQ(s, nullptr);
}

TEST(ManagedString, ChangesKeepOrDropTheContent) {
  char *s = nullptr;
  ManagedString_Create(CORE_SITE, &s);
  ManagedString_Set(CORE_SITE, &s, "abc");
  // No zero follows the "f", so the end must come from the count 3 and the terminator must be
  // written by the call.
  ManagedString_AppendBuffer(CORE_SITE, &s, "defXYZ", 3);
  EXPECT_STREQ(s, "abcdef");
  // Appending many times grows through several blocks without losing text.
  std::string expected = "abcdef";
  for (int i = 0; i < 200; i++) {
    ManagedString_Append(CORE_SITE, &s, "0123456789");
    expected += "0123456789";
  }
  EXPECT_EQ(std::string(s), expected);
  EXPECT_EQ(ManagedString_GetLength(CORE_SITE, s), static_cast<int>(expected.size()));

  // Bytes with a zero inside are kept with their length.
  ManagedString_SetBuffer(CORE_SITE, &s, "a\0b", 3);
  EXPECT_EQ(ManagedString_GetLength(CORE_SITE, s), 3);
  // Four bytes take in the terminator after the "b"; a string comparison would stop at the inner
  // zero.
  EXPECT_EQ(memcmp(s, "a\0b", 4), 0);

  EXPECT_EQ(ManagedString_Format(CORE_SITE, &s, "%s-%d", "n", 42), 4);
  EXPECT_STREQ(s, "n-42");
  std::string longText(300, 'q');
  // The result is the length of the text: 300 letters and two brackets.
  EXPECT_EQ(ManagedString_Format(CORE_SITE, &s, "[%s]", longText.c_str()), 302);
  EXPECT_EQ(std::string(s), "[" + longText + "]");
  ManagedString_Free(CORE_SITE, &s);
}

TEST(ManagedString, SetLengthTruncatesOrPadsWithBlanks) {
  struct Case {
    const char *start;
    int length;
    const char *result;
  };
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello", 2, "he"},
      {"hello", 0, ""},
      {"hi", 5, "hi   "},
      {"", 3, "   "},
  };
  for (const Case &c : cases) {
    char *s = nullptr;
    ManagedString_Create(CORE_SITE, &s);
    ManagedString_Set(CORE_SITE, &s, c.start);
    ManagedString_SetLength(CORE_SITE, &s, c.length);
    EXPECT_STREQ(s, c.result) << c.start << " to " << c.length;
    // The guard moved with the terminator: the next check passes.
    EXPECT_EQ(ManagedString_GetLength(CORE_SITE, s), c.length);
    ManagedString_Free(CORE_SITE, &s);
  }
  char *s = nullptr;
  ManagedString_Create(CORE_SITE, &s);
  ManagedString_SetLength(CORE_SITE, &s, 1000);
  EXPECT_EQ(std::string(s), std::string(1000, ' '));
  ManagedString_Free(CORE_SITE, &s);
}

TEST(ManagedString, SourceInsideTheStringItselfIsCopiedBeforeTheOldBlockGoes) {
  char *s = nullptr;
  ManagedString_Create(CORE_SITE, &s);
  ManagedString_Set(CORE_SITE, &s, "0123456789");
  // The source argument still points into the old block when the append has to move the string, so
  // releasing that block before copying would read freed memory.
  for (int i = 0; i < 6; i++) ManagedString_Append(CORE_SITE, &s, s);  // doubles past several blocks
  // Six doublings of ten characters give 10 * 64 = 640, so the last copy starts at 630.
  EXPECT_EQ(ManagedString_GetLength(CORE_SITE, s), 640);
  EXPECT_EQ(std::string(s, 10), "0123456789");
  EXPECT_EQ(std::string(s + 630), "0123456789");
  ManagedString_Set(CORE_SITE, &s, s + 5);  // overlapping move within the block
  EXPECT_EQ(ManagedString_GetLength(CORE_SITE, s), 635);
  EXPECT_EQ(std::string(s, 5), "56789");
  ManagedString_Free(CORE_SITE, &s);
}

TEST(ManagedString, EveryBlockIsReleased) {
  // Read before the string exists, so that its first block is part of the balance too.
  int64_t before = LiveBlocks();
  char *s = nullptr;
  ManagedString_Create(CORE_SITE, &s);
  // Fifty times 15 characters makes 750; the format then shortens the text to "7" and the padding
  // stretches it to 4000. An old block forgotten at a move would leave the count higher.
  for (int i = 0; i < 50; i++) ManagedString_Append(CORE_SITE, &s, "some more text ");
  ManagedString_Format(CORE_SITE, &s, "%d", 7);
  ManagedString_SetLength(CORE_SITE, &s, 4000);
  ManagedString_Free(CORE_SITE, &s);
  EXPECT_EQ(LiveBlocks(), before);
}

TEST(ManagedStringDeath, CorruptionIsCaughtWithTheCallersSite) {
  // The strings made here are not freed, since the child process ends in the call under test.
  auto make = [](const char *text) {
    char *s = nullptr;
    ManagedString_Create(CORE_SITE, &s);
    ManagedString_Set(CORE_SITE, &s, text);
    return s;
  };
  // Index 3 is the terminator of "abc". The append has to check it before it changes anything, and
  // the site in the message is this file because CORE_SITE is expanded here.
  EXPECT_EXIT(
      {
        char *s = make("abc");
        s[3] = 'x';
        ManagedString_Append(CORE_SITE, &s, "d");
      },
      testing::ExitedWithCode(1), "Terminating zero was corrupted at mstring_test.cpp:[0-9]+");
  // Index 5 lies behind the terminator, which stays intact, so the guard check is the one to fail.
  // The XOR changes the byte whatever it held.
  EXPECT_EXIT(
      {
        char *s = make("abc");
        s[5] ^= 0x55;
        ManagedString_Set(CORE_SITE, &s, "d");
      },
      testing::ExitedWithCode(1), "Managed string guard corrupted at mstring_test.cpp:[0-9]+");
  // The pointer stands in the middle of the array, so a check that looks up to 32 bytes to either
  // side stays within memory the test owns.
  EXPECT_EXIT(
      {
        char text[64] = "not managed";
        char *s = text + 32;
        ManagedString_Free(CORE_SITE, &s);
      },
      testing::ExitedWithCode(1), "Invalid pointer to ManagedString at mstring_test.cpp:[0-9]+");
  EXPECT_EXIT(
      {
        char *s = make("abc");
        ManagedString_SetLength(CORE_SITE, &s, -1);
      },
      testing::ExitedWithCode(1), "ABORT: .*String length should not be negative");
  // A null source ends the process; it does not count as empty text.
  EXPECT_EXIT(
      {
        char *s = make("abc");
        ManagedString_Append(CORE_SITE, &s, nullptr);
      },
      testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
}

}  // namespace
