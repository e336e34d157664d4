// Base64: the room rules of both directions, bounds, and encoding against coreutils' base64.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base64.h"
#include "tests/runtime/reference_run.h"

namespace {

// Checks Base64 encoding and decoding by result, by return code and by the memory around the
// output. Encode and Decode wrap the two library calls with a buffer longer than the size they
// pass on, fill it with kGuard and check the tail afterwards, so a test gets the bounds check even
// when it ignores the result. The tables pin the room rules close to their limits, and the last
// test compares whole texts with the base64 tool and decodes them back.
constexpr uint8_t kGuard = 0xEE;

struct Encoded {
  int Result;
  std::string Text;
  // Counts the terminator too, so "abc" gives 5 for four characters. Encode presets it to -1.
  int Written;
};

// Encodes into a buffer of exactly size bytes followed by guard bytes that must stay untouched.
Encoded Encode(const std::string &bytes, int size) {
  std::vector<char> buffer(size + 16, static_cast<char>(kGuard));
  Encoded out{};
  out.Written = -1;
  out.Result = Base64_Encode(bytes.data(), bytes.size(), buffer.data(), size, &out.Written);
  for (int i = size; i < size + 16; i++) EXPECT_EQ(static_cast<uint8_t>(buffer[i]), kGuard) << "wrote past " << size;
  // strnlen keeps the read inside size even if no terminator was written.
  if (size > 0) out.Text.assign(buffer.data(), strnlen(buffer.data(), size));
  return out;
}

struct Decoded {
  int Result;
  std::string Bytes;
  int Count;
  bool Terminated;
};

Decoded Decode(const char *text, int size) {
  std::vector<uint8_t> buffer(size + 16, kGuard);
  Decoded out{};
  out.Count = -1;
  out.Result = Base64_Decode(text, strlen(text), buffer.data(), size, &out.Count);
  for (int i = size; i < size + 16; i++) EXPECT_EQ(buffer[i], kGuard) << "wrote past " << size;
  // The byte after the data can only be read as a terminator if it lies inside size; otherwise
  // Bytes stays empty and Terminated false.
  if (out.Count >= 0 && out.Count < size) {
    out.Bytes.assign(reinterpret_cast<char *>(buffer.data()), out.Count);
    out.Terminated = buffer[out.Count] == 0;
  }
  return out;
}

// For input that is not empty, the text length must stay below size - 4: "abcd" makes 8
// characters, so size 12 fails (8 is not below 8) and 13 passes. A failed call still leaves whole
// groups and a terminator.
TEST(Base64, EncodeKeepsFourBytesOfRoom) {
  struct Case {
    std::string Bytes;
    int Size;
    int Result;
    const char *Text;
    int Written;
  } cases[] = {
      {"abc", 20, 1, "YWJj", 5},
      {"ab", 20, 1, "YWI=", 5},
      {"a", 20, 1, "YQ==", 5},
      {"", 20, 1, "", 1},
      {"abc", 8, 0, "YWJj", 5},            // reached size - 4 just as the input ended
      {"abcd", 9, 0, "YWJjZA==", 9},
      {"abcd", 12, 0, "YWJjZA==", 9},
      {"abcd", 13, 1, "YWJjZA==", 9},
      {"abcdefg", 9, 0, "YWJjZGVm", 9},    // stopped with input left
      {"abc", 4, 0, "", 1},                // no room for one group and its terminator
      {"", 1, 1, "", 1},
      {std::string("\xFF\xFE\x00", 3), 20, 1, "//4A", 5},
  };
  for (const Case &c : cases) {
    Encoded got = Encode(c.Bytes, c.Size);
    EXPECT_EQ(got.Result, c.Result) << c.Bytes << "/" << c.Size;
    EXPECT_EQ(got.Text, c.Text) << c.Bytes << "/" << c.Size;
    EXPECT_EQ(got.Written, c.Written) << c.Bytes << "/" << c.Size;
  }
  // Size 0 has no room even for the terminator, so Written is 0 and not the 1 that an empty text
  // reports.
  Encoded none = Encode("abc", 0);
  EXPECT_EQ(none.Result, 0);
  EXPECT_EQ(none.Written, 0);
}

// The decoded count has the same margin: six bytes fail at size 10 and pass at 11. Groups finished
// before a fault stay in the output, terminated, although the result is 0.
TEST(Base64, DecodeReportsMalformedTextsAndStopsShortOfTheEnd) {
  struct Case {
    const char *Text;
    int Size;
    int Result;
    std::string Bytes;
  } cases[] = {
      {"YWJj", 20, 1, "abc"},
      {"YWI=", 20, 1, "ab"},
      {"YQ==", 20, 1, "a"},
      {"", 20, 1, ""},
      {"YW", 20, 0, ""},          // a terminator inside a group
      {"YW!j", 20, 0, ""},        // outside the alphabet
      {"YWJj YWJj", 20, 0, "abc"},
      {"YWJjZGVm", 20, 1, "abcdef"},
      {"YWJjZGVm", 10, 0, "abcdef"},  // count reached size - 4
      {"YWJjZGVm", 11, 1, "abcdef"},
      {"YWJj", 7, 0, "abc"},
      {"YWJj", 4, 0, ""},         // size - 4 not positive
      {"====", 20, 0, ""},        // a group that carries no byte
  };
  for (const Case &c : cases) {
    Decoded got = Decode(c.Text, c.Size);
    EXPECT_EQ(got.Result, c.Result) << c.Text << "/" << c.Size;
    EXPECT_EQ(got.Bytes, c.Bytes) << c.Text << "/" << c.Size;
    EXPECT_TRUE(got.Terminated) << c.Text << "/" << c.Size;
  }
}

TEST(Base64, NeitherDirectionWritesAtOrPastTheSize) {
  std::string bytes;
  for (int i = 0; i < 40; i++) bytes += static_cast<char>(i * 37);
  char text[128];
  int written = 0;
  ASSERT_EQ(Base64_Encode(bytes.data(), bytes.size(), text, sizeof(text), &written), 1);
  // The 40 bytes encode to 56 characters, which need size 61 to succeed, so these sizes cover
  // refusal, an early stop and success.
  for (int size = 0; size < 70; size++) {
    for (int length : {0, 1, 2, 3, 4, 5, 39, 40}) Encode(bytes.substr(0, length), size);
    Decode(text, size);
  }
}

TEST(Base64, SizesFollowTheFormulas) {
  struct Case {
    int Length, Encoded, Decoded;
  } cases[] = {{0, 4, 0}, {2, 4, 0}, {3, 8, 0}, {4, 8, 3}, {20, 28, 15}, {28, 40, 21}};
  for (const Case &c : cases) {
    int size = -1;
    Base64_EncodedSize(c.Length, &size);
    EXPECT_EQ(size, c.Encoded);
    Base64_DecodedSize(c.Length, &size);
    EXPECT_EQ(size, c.Decoded);
  }
}

TEST(Base64, EncodingMatchesCoreutilsAndDecodesBack) {
  std::vector<int> lengths = ReferenceLengths(300);
  auto buffers = ReferenceBuffers(lengths, 3);
  // -w0 turns off line wrapping and echo ends the text, which makes one output line per buffer.
  std::vector<std::string> expected = ReferenceRun(buffers, "for f in b*; do base64 -w0 \"$f\"; echo; done");
  ASSERT_EQ(expected.size(), buffers.size()) << "base64 is needed (coreutils)";
  for (size_t i = 0; i < buffers.size(); i++) {
    const std::vector<uint8_t> &bytes = buffers[i];
    int length = static_cast<int>(bytes.size());
    int size = 0;
    Base64_EncodedSize(length, &size);
    // The 10 extra bytes provide the margin: three bytes give size 8, at which encoding reports 0.
    std::vector<char> text(size + 10);
    int written = 0;
    ASSERT_EQ(Base64_Encode(bytes.data(), length, text.data(), size + 10, &written), 1) << length;
    ASSERT_EQ(std::string(text.data()), expected[i]) << "length " << length;
    EXPECT_EQ(written, static_cast<int>(expected[i].size()) + 1);

    // The terminator is not part of the text to decode, hence written - 1. With padding, size can
    // exceed length by up to two.
    Base64_DecodedSize(written - 1, &size);
    std::vector<uint8_t> back(size + 10);
    int count = -1;
    ASSERT_EQ(Base64_Decode(text.data(), written - 1, back.data(), size + 10, &count), 1) << length;
    ASSERT_EQ(count, length);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin())) << length;
  }
}

}  // namespace
