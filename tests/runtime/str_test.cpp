// The print engine against glibc where the two agree, and the engine's own cases where they do
// not; bounded copies, conversions and searches.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core.h"
#include "tests/support/support.h"

namespace {

// Checks the text functions on literal inputs, looking at both the return value and what is left
// in the output buffer or variable. Fmt formats into a 512-byte buffer and returns the text as a
// string. EXPECT_LIKE_LIBC passes the same format and arguments to snprintf and wants equal text,
// so it suits only conversions on which the two agree; the rest stand in a table with their
// expected text written out. Where a log line is part of the behaviour, a LogCapture is opened
// before the call.
template <typename... Args>
std::string Fmt(FormatOf<Args...> format, Args... args) {
  char buffer[512];
  String_Format(buffer, sizeof(buffer), format, args...);
  return buffer;
}

// The arguments are expanded twice, for snprintf and for Fmt, so they must have no side effects.
// The do-while makes the macro a single statement.
#define EXPECT_LIKE_LIBC(format, ...)                                  \
  do {                                                                 \
    char expected[512];                                                \
    snprintf(expected, sizeof(expected), format, __VA_ARGS__);         \
    EXPECT_EQ(Fmt(format, __VA_ARGS__), std::string(expected)) << format; \
  } while (0)

TEST(PrintEngine, AgreesWithLibcOnCommonConversions) {
  EXPECT_LIKE_LIBC("%d|%i|%5d|%-5d|", 42, -42, -42, -42);
  EXPECT_LIKE_LIBC("%u %x %X %o", 4000000000u, 255u, 255u, 8u);
  EXPECT_LIKE_LIBC("%#x %#o", 255u, 8u);
  EXPECT_LIKE_LIBC("%.3d %.0d|%8.3d|", 7, 1, 5);
  EXPECT_LIKE_LIBC("%+d %+d", 5, -5);
  EXPECT_LIKE_LIBC("[%s] [%10s] [%-10s] [%.2s]", "abc", "abc", "abc", "abc");
  EXPECT_LIKE_LIBC("%c%c", 'o', 'k');
  EXPECT_LIKE_LIBC("%f %.2f %.0f %10.3f %-10.1f|", 1.5, 2.999, 3.5, -3.25, 7.0);
  EXPECT_LIKE_LIBC("%f %.1f", 123456.789, 0.05);
  // Each star takes its number from the arguments ahead of the value: width 6 for 12, width 4 for
  // 3, then precision 2 for 3.14159, which gives "    12|3   |3.14".
  EXPECT_LIKE_LIBC("%*d|%-*d|%.*f", 6, 12, 4, 3, 2, 3.14159);
  EXPECT_LIKE_LIBC("%05u %08x", 42u, 0xbeefu);
  // The sign has its own column inside a zero-padded width.
  EXPECT_LIKE_LIBC("%05d|%+05d|%05d|%+06d|%08.2f|%3d", -42, 5, 42, -7, -1.5, -42);
  EXPECT_LIKE_LIBC("100%% %s", "done");
}

TEST(PrintEngine, OwnConversions) {
  const uint8_t address[4] = {192, 168, 0, 1};
  const uint16_t wide[] = {'W', 'i', 'd', 'e', 0};
  // The low byte of each unit is the character: 0x0100 ends the text, 0x017F is DEL.
  const uint16_t highBytes[] = {'a', 0x0100, 'b', 0};
  const uint16_t wideDel[] = {'a', 0x017F, 'b', 0};
  // The number before hex is a count of bytes to print, not a width: %1Hex prints only AB of these
  // three.
  const uint8_t bytes[3] = {0xAB, 0x01, 0xFF};
  // Tabs are expanded to the next multiple of 4 columns: after "x" that takes 3 blanks, after
  // "abcd" a full 4. %l and %ll are complete conversions, so a d behind them is printed as text.
  // %f stops at 9 decimals, whatever the precision asks for.
  struct Case {
    std::string Got, Want;
  } cases[] = {
      {Fmt("%ipv4", address), "192.168.0.1"},
      {Fmt("%ipv4", static_cast<const uint8_t *>(nullptr)), "NULL"},
      {Fmt("%unicode!", wide), "Wide!"},
      {Fmt("[%6unicode|%-6unicode|%.2unicode]", wide, wide, wide), "[  Wide|Wide  |Wi]"},
      {Fmt("%unicode|%#unicode", highBytes, wideDel), "a|NONASCII"},
      {Fmt("%hEx %heX"), "hEx heX"},  // only "ex" and "EX" make the byte conversion
      {Fmt("%1Hex", bytes), "AB"},
      {Fmt("%3hex", bytes), "ab01ff"},
      {Fmt("%3HEX", bytes), "AB01FF"},
      {Fmt("%I64d %I64u", static_cast<long long>(-9000000000LL), 18000000000000000000ull), "-9000000000 18000000000000000000"},
      {Fmt("%I64x", static_cast<long long>(-1)), "-1"},
      {Fmt("%I64x", static_cast<long long>(0xabcdef)), "ABCDEF"},
      {Fmt("%ld", 5), "5d"},
      {Fmt("%l%d", 5), "5%d"},
      {Fmt("%lld.", static_cast<long long>(1) << 40), "1099511627776d."},
      {Fmt("%y%D%P"), "yDP"},
      {Fmt("%b", 10u), "1010"},
      {Fmt("%a", 0x00018000u), "1.500000"},
      {Fmt("%'a|%.0a|%a", 0x03E88000u, 0u, 0xFFFFFFFFu), "1,000.500000||65535.999984"},
      {Fmt("%'d", 1234567), "1,234,567"},
      {Fmt("%S", "MiXed"), "MIXED"},
      {Fmt("%s", static_cast<const char *>(nullptr)), "NULL"},
      {Fmt("%#s", "ab\x7f" "cd"), "NONASCII"},
      {Fmt("%s", "ab\x7f" "cd"), "ab"},
      {Fmt("x\ty"), "x   y"},
      {Fmt("abcd\te"), "abcd    e"},
      {Fmt("%.0d", 0), ""},
      {Fmt("[%5.0d]", 0), "[]"},
      {Fmt("%.12f", 1.0), "1.000000000"},
      {Fmt("%f", 0.0 / 0.0), "1.#QNAN0"},
      {Fmt("%f", -1.0 / 0.0), "-1.#INF00"},
      {Fmt("%.2f", 2.999), "3.00"},
      {Fmt("%.0f", 2.5), "3"},  // rounds half up, where libc rounds to even
      {Fmt("%p", reinterpret_cast<void *>(0x1234)), "00001234"},
      {Fmt("%#p", reinterpret_cast<void *>(0xab)), "0x000000AB"},
      {Fmt("%.12p", reinterpret_cast<void *>(0x1234)), "00001234"},  // the precision is always 8
      {Fmt("%+s", "t"), "t"},
      {Fmt("ends with %"), "ends with "},
  };
  for (const Case &c : cases) EXPECT_EQ(c.Got, c.Want);
}

TEST(PrintEngine, CutsAtTheBufferAndLogsTheOverrun) {
  LogCapture log;
  char buffer[5];
  // Five bytes hold four characters and the terminator. The result is the 4 characters stored, not
  // the 6 wanted, which is what snprintf would return.
  EXPECT_EQ(String_Format(buffer, sizeof(buffer), "sixsix"), 4);
  EXPECT_STREQ(buffer, "sixs");
  EXPECT_TRUE(log.Contains("ERROR: The next string overran the print buffer!\nLINE: sixsix"));
  // The log is emptied so that the check for "overran" sees only the call that fits exactly.
  log.Clear();
  EXPECT_EQ(String_Format(buffer, sizeof(buffer), "four"), 4);
  EXPECT_STREQ(buffer, "four");
  EXPECT_FALSE(log.Contains("overran"));
  EXPECT_EQ(String_Format(buffer, 0, "x"), 0);
  EXPECT_TRUE(log.Contains("too small to contain anything"));
}

TEST(PrintEngine, HugeStarWidthsAndPrecisionsStopAtTheBuffer) {
  char buffer[16];
  // The 0x prefix takes 2 of the 15 places and padding zeros fill the other 13, so the digits ff
  // are never reached.
  EXPECT_EQ(String_Format(buffer, sizeof(buffer), "%#.*x", INT32_MAX, 0xffu), 15);
  EXPECT_STREQ(buffer, ("0x" + std::string(13, '0')).c_str());
  EXPECT_EQ(String_Format(buffer, sizeof(buffer), "%*d|", INT32_MAX, -1), 15);
  EXPECT_STREQ(buffer, std::string(15, ' ').c_str());
}

TEST(PrintEngine, LengthModeCountsWithoutWriting) {
  // String_FormatLengthV takes a va_list, so this variadic lambda is needed to build one from
  // plain arguments.
  auto length = [](const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int n = String_FormatLengthV(format, arguments);
    va_end(arguments);
    return n;
  };
  // abc, the dash and 12345 make 3 + 1 + 5 = 9; the terminator is not counted.
  EXPECT_EQ(length("%s-%d", "abc", 12345), 9);
  EXPECT_EQ(length("%100d", 1), 100);
}

TEST(Strings, BoundedCopyAndAppend) {
  char buffer[5];
  EXPECT_EQ(String_CopyN(buffer, "sixsix", 5), 0);
  EXPECT_STREQ(buffer, "sixs");
  // The result is 0 once the buffer is full, even if nothing was lost: "four" uses all 4 places
  // and gives 0, while "thr" leaves one free and gives 1.
  EXPECT_EQ(String_CopyN(buffer, "four", 5), 0);
  EXPECT_STREQ(buffer, "four");
  EXPECT_EQ(String_CopyN(buffer, "thr", 5), 1);
  char joined[8] = "ab";
  // Unlike the copy, the append returns 1 even when it cuts. The size is that of the whole buffer,
  // so 8 bytes leave room for 5 more characters after "ab".
  EXPECT_EQ(String_AppendN(joined, "cdefghij", sizeof(joined)), 1);
  EXPECT_STREQ(joined, "abcdefg");
  EXPECT_EQ(String_AppendN(joined, "x", sizeof(joined)), 1);
  EXPECT_STREQ(joined, "abcdefg");
}

TEST(Strings, ComparisonsAndSearches) {
  EXPECT_TRUE(String_EqualNoCase("MiXeD", "mixed"));
  EXPECT_FALSE(String_EqualNoCase("mixed", "mixe"));
  EXPECT_TRUE(String_EndsWithNoCase("PICTURE.JPG", ".jpg"));
  EXPECT_FALSE(String_EndsWithNoCase("jpg", ".jpg"));
  EXPECT_TRUE(String_StartsWith("abc", ""));
  // The count of 3 covers a, b and the zero byte, so the differing x and y are not compared. A
  // count of 0 compares nothing and is a match.
  EXPECT_TRUE(String_EqualN("ab\0x", "ab\0y", 3));
  EXPECT_TRUE(String_EqualN("a", "b", 0));
  // A word must fill the whole space between separators or text ends, ignoring case. The dash
  // belongs to the word, so "-Port" is not "port".
  EXPECT_TRUE(String_FindWord("-debug Port 6881", ' ', "port"));
  EXPECT_FALSE(String_FindWord("-debug -Port 6881", ' ', "port"));
  EXPECT_FALSE(String_FindWord("-debugger", ' ', "debug"));
  EXPECT_TRUE(String_FindWord("a,Word,b", ',', "word"));
  const char *at = nullptr;
  const char *text = "abcabc";
  EXPECT_TRUE(String_Find(text, "bc", &at));
  EXPECT_EQ(at, text + 1);
  EXPECT_TRUE(String_FindLast(text, "bc", &at));
  EXPECT_EQ(at, text + 4);
  EXPECT_TRUE(String_FindLast(text, "", &at));
  EXPECT_EQ(at, text + 6);
  EXPECT_TRUE(String_Find(text, "", &at));
  EXPECT_EQ(at, text);
  // An empty pattern is found at the start of a text, or at its end by the search for the last
  // match, but not in an empty text; a failed search sets the position to null.
  EXPECT_FALSE(String_Find("", "", &at));
  EXPECT_EQ(at, nullptr);
  EXPECT_TRUE(String_FindNoCase(text, "CA", &at));
  EXPECT_EQ(at, text + 2);
  // The search for the last character counts the terminator as part of the text and finds it at
  // offset 6; the forward search does not.
  EXPECT_TRUE(String_FindLastChar(text, 0, &at));
  EXPECT_EQ(at, text + 6);
  EXPECT_FALSE(String_FindChar(text, 0, &at));
  const void *found = nullptr;
  const char response[] = "xx\r\n\r\nbody";
  EXPECT_TRUE(Memory_Find(response, 10, "\r\n\r\n", 4, &found));
  EXPECT_EQ(found, static_cast<const void *>(response + 2));
  // The c in the last byte matches, but the pattern would run past the 3 bytes given, so a partial
  // match at the end is no find.
  EXPECT_FALSE(Memory_Find("abc", 3, "cd", 2, &found));
}

TEST(Strings, NumberConversions) {
  // Reading stops at the first character that does not fit, so "12abc" gives 12, while a leading
  // blank stops it at once and gives 0. The 0x prefix works in either case.
  struct Case {
    const char *Text;
    int64_t Value;
  } ints[] = {{"0x1A", 26}, {" 12", 0}, {"12abc", 12}, {"-7", -7}, {"", 0}, {"+5", 5}, {"0X10", 16}};
  for (const Case &c : ints) EXPECT_EQ(String_ToInt(c.Text), c.Value) << c.Text;
  EXPECT_EQ(String_ToInt(nullptr), 0);
  int64_t value = 0;
  EXPECT_TRUE(String_ToInt64("-0x10", &value));
  EXPECT_EQ(value, -16);
  // A stray character makes the call fail, yet the digits read before it are stored. The unsigned
  // version below leaves its output alone when it refuses a minus sign.
  EXPECT_FALSE(String_ToInt64("12z", &value));
  EXPECT_EQ(value, 12);
  uint64_t unsignedValue = 99;
  EXPECT_FALSE(String_ToUInt64("-1", &unsignedValue));
  EXPECT_EQ(unsignedValue, 99u);
  EXPECT_TRUE(String_ToUInt64("+18446744073709551615", &unsignedValue));
  EXPECT_EQ(unsignedValue, UINT64_MAX);
  double d = 0;
  EXPECT_TRUE(String_ParseDouble("-12.5", &d));
  EXPECT_DOUBLE_EQ(d, -12.5);
  EXPECT_TRUE(String_ParseDouble("1.2.25", &d));  // the last point counts
  EXPECT_DOUBLE_EQ(d, 12.25);
  EXPECT_DOUBLE_EQ(String_ToDouble("3.75 kB"), 3.75);
  // Runs of up to 69 characters are read; a longer one gives 0 and one log line.
  LogCapture log;
  // The prefix counts towards the limit: 2 + 66 + 1 = 69 characters, the longest run still read.
  std::string run69 = "0x" + std::string(66, '0') + "f";
  EXPECT_EQ(String_ToInt(run69.c_str()), 15);
  EXPECT_DOUBLE_EQ(String_ToDouble((std::string(68, '0') + "5").c_str()), 5.0);
  EXPECT_FALSE(log.Contains("too large"));
  std::string run70(70, '1');
  EXPECT_EQ(String_ToInt(run70.c_str()), 0);
  EXPECT_TRUE(log.Contains("Input AtoI string too large (" + run70 + ")\n"));
  EXPECT_EQ(String_ToInt(("0x" + std::string(68, 'f')).c_str()), 0);
  // Only the 70 digits before the blank form the run that is too long, but the log line shows the
  // whole text.
  EXPECT_DOUBLE_EQ(String_ToDouble((run70 + " kB").c_str()), 0.0);
  EXPECT_TRUE(log.Contains("Input AtoF string too large (" + run70 + " kB)\n"));
}

TEST(Strings, BoolAndAddressConversions) {
  uint32_t value = 7;
  EXPECT_TRUE(String_ToBool("yEs", &value, 5));
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(String_ToBool("off", &value, 5));
  EXPECT_EQ(value, 0u);
  // The last argument is the default. Empty text stores it and succeeds; an unknown word stores it
  // too but returns 0.
  EXPECT_TRUE(String_ToBool("", &value, 5));
  EXPECT_EQ(value, 5u);
  EXPECT_FALSE(String_ToBool("maybe", &value, 3));
  EXPECT_EQ(value, 3u);
  uint8_t address[4] = {9, 9, 9, 9};
  EXPECT_TRUE(String_ToIPv4("10.0.0.300", address));
  EXPECT_EQ(address[0], 10);
  // A part above 255 is not refused; its low 8 bits are kept, so 300 becomes 300 - 256 = 44.
  EXPECT_EQ(address[3], 44);
  EXPECT_TRUE(String_ToIPv4("1.2.3.", address));
  EXPECT_EQ(address[3], 0);
  // Only the first 19 characters are read: what follows them is never examined.
  EXPECT_TRUE(String_ToIPv4("10.0.0.100000000001x", address));
  // "10.0.0." and the 12 digits make exactly 19 characters. 100000000000 is a multiple of 256, so
  // 100000000001 leaves 1 in the low byte.
  EXPECT_EQ(address[3], 1);
  uint8_t untouched[4] = {9, 9, 9, 9};
  EXPECT_FALSE(String_ToIPv4("1.2.3", untouched));
  EXPECT_FALSE(String_ToIPv4("1.2.3.x", untouched));
  EXPECT_EQ(untouched[0], 9);
}

TEST(Strings, HexConversions) {
  uint8_t bytes[4];
  int count = 0;
  // After the prefix come five digits: A0 and ff make two bytes, and the odd last digit is dropped
  // without an error.
  EXPECT_TRUE(String_HexToBytes("0xA0ff1", 7, bytes, 4, &count));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(bytes[0], 0xA0);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_FALSE(String_HexToBytes("zz", 2, bytes, 4, &count));
  // Ten digits are five bytes. The call fails for want of room but still reports the 4 that fit.
  EXPECT_FALSE(String_HexToBytes("0011223344", 10, bytes, 4, &count));
  EXPECT_EQ(count, 4);
  char text[5];
  const uint8_t in[3] = {0x01, 0xAB, 0xFF};
  // Five bytes hold two pairs of digits and the terminator, so the third byte is left out whole
  // and the call returns 0.
  EXPECT_FALSE(String_BytesToHex(in, 3, text, sizeof(text)));
  EXPECT_STREQ(text, "01AB");
  char wide[16];
  EXPECT_TRUE(String_BytesToHex(in, 3, wide, sizeof(wide)));
  EXPECT_STREQ(wide, "01ABFF");
}

TEST(Strings, FormatNumber) {
  char buffer[320];
  // Strip removes trailing zeros, and the point if nothing follows it: 2.500 becomes 2.5 and 3.000
  // becomes 3. Without it, 1234.5 with two decimals keeps its zero.
  struct Case {
    double Value;
    int Commas, Decimals, Strip;
    const char *Want;
  } cases[] = {
      {2.5, 0, 3, 1, "2.5"},     {3.0, 0, 3, 1, "3"},         {-1234567.0, 1, 0, 0, "-1,234,567"},
      {1234.5, 1, 2, 0, "1,234.50"}, {999.0, 1, 0, 0, "999"},
      {1000.0, 0, 9, 1, "1000"},  // more than 8 decimals print none; stripping leaves the integer whole
  };
  for (const Case &c : cases) {
    String_FormatNumber(c.Value, buffer, sizeof(buffer), c.Commas, c.Decimals, c.Strip);
    EXPECT_STREQ(buffer, c.Want);
  }
}

TEST(Strings, Crc32OfTexts) {
  uint32_t crc = 0;
  String_Crc32("abc", 1, &crc);
  EXPECT_EQ(crc, 0x352441C2u);
  uint32_t upper = 0;
  String_Crc32("ABC", 1, &upper);
  // With 0 as the second argument, lower-case letters are hashed as upper case, so "abc" gives the
  // checksum of "ABC".
  String_Crc32("abc", 0, &crc);
  EXPECT_EQ(crc, upper);
  String_Crc32("MAIN.LST", 1, &crc);
  EXPECT_EQ(crc, 0x3EAFFCC7u);
  EXPECT_EQ(Memory_Crc32("", 0), 0u);
}

TEST(StringsDeath, NullTextIsFatal) {
  EXPECT_FATAL_REPORT(String_Length(nullptr), "Pointer is NULL");
}

}  // namespace
