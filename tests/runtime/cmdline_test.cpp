// Command-line fields: splitting, unquoting, switches, and the round trip from argv through
// the platform's joined command line.
#include "runtime/cmdline.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/process.h"
#include "runtime/core.h"
#include "tests/support/support.h"

namespace {

// Checks how a command line is cut into fields, looked up by index or by switch name, and rebuilt
// from an argument vector. Fields is the common path: it counts the fields, then fetches them one
// by one by index into a fixed buffer, so a table entry tests counting and fetching together. The
// round trip joins arguments with the platform code and expects Fields to return the same list,
// which ties the quoting on one side to the unquoting on the other.
std::vector<std::string> Fields(const std::string &text) {
  int count = 0;
  Core_CountArguments(text.c_str(), &count);
  std::vector<std::string> fields;
  for (int i = 0; i < count; i++) {
    char buffer[256];
    EXPECT_EQ(Core_GetArgument(text.c_str(), i, buffer, sizeof(buffer)), 1) << text << " field " << i;
    fields.push_back(buffer);
  }
  return fields;
}

using List = std::vector<std::string>;

}  // namespace

// Inside quotes a doubled quote stands for one quote, and a backslash is an ordinary character, so
// "C:\My Files\" ends at its last quote. Blank text still counts as one empty field.
TEST(CommandLine, SplitsFields) {
  struct Case {
    std::string Text;
    List Expect;
  } cases[] = {
      {"program.exe -SavePath \"C:\\My Files\\\" -Port 6881", {"program.exe", "-SavePath", "C:\\My Files\\", "-Port", "6881"}},
      {"x \"say \"\"hi\"\"\"", {"x", "say \"hi\""}},
      {"a b  c", {"a", "b", "c"}},
      {"  a\tb\n", {"a", "b"}},
      {"\"ab\"c d", {"ab", "c", "d"}},  // a closing quote always ends a field
      {"a\xE9" "b", {"a", "b"}},         // bytes from 128 up separate
      {"\"a\xE9 b\"", {"a\xE9 b"}},
      {"p \"open ended", {"p", "open ended"}},
      {"p \"", {"p", ""}},
      {"", {""}},
      {"   ", {""}},
  };
  for (const Case &c : cases) EXPECT_EQ(Fields(c.Text), c.Expect) << c.Text;
}

TEST(CommandLine, FindAndCopyBounds) {
  const char *text = "prog \"one two\" three";
  const char *start = nullptr, *end = nullptr;
  int count = 0;
  ASSERT_EQ(Core_FindArgument(text, 1, &count, &start, &end), 1);
  EXPECT_EQ(start, text + 6);
  // The end pointer is inclusive: offset 12 is the last "o" of "two", and the closing quote is at
  // 13.
  EXPECT_EQ(end, text + 12);
  EXPECT_EQ(count, 2);  // the walk stops once field n + 1 begins
  EXPECT_EQ(Core_FindArgument(text, 3, &count, &start, &end), 0);
  EXPECT_EQ(count, 3);
  char small[4];
  ASSERT_EQ(Core_FindArgument(text, 1, nullptr, &start, &end), 1);
  // A field too long for the buffer is cut and still reported as 1: four bytes hold "one" and the
  // terminator.
  EXPECT_EQ(Core_CopyArgument(start, end, small, sizeof(small)), 1);
  EXPECT_STREQ(small, "one");
  char buffer[16] = "junk";
  EXPECT_EQ(Core_GetArgument(text, 5, buffer, sizeof(buffer)), 0);
  // A failed lookup empties the buffer, so old content cannot be mistaken for a field.
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Core_GetArgumentStart(text, 2, &start), 1);
  EXPECT_STREQ(start, "three");
}

// Names match without regard to case, after either "-" or "/", and must match in full. The value
// is the next field; when none is found, the buffer is emptied of "previous".
TEST(CommandLine, SwitchValues) {
  const char *text = "program.exe -SavePath \"C:\\My Files\\\" /ports 1 -Port 6881 -last";
  struct Case {
    const char *Name;
    int Found;
    const char *Value;
  } cases[] = {
      {"savepath", 1, "C:\\My Files\\"},
      {"port", 1, "6881"},  // "/ports" is one character too long
      {"PORTS", 1, "1"},
      {"last", 0, ""},      // nothing follows
      {"missing", 0, ""},
      {"", 0, ""},
  };
  for (const Case &c : cases) {
    char buffer[64] = "previous";
    EXPECT_EQ(Core_GetSwitchValue(text, c.Name, buffer, sizeof(buffer)), c.Found) << c.Name;
    EXPECT_STREQ(buffer, c.Value) << c.Name;
  }
}

TEST(CommandLine, HugeLinesAreWalkedOnce) {
  std::string text;
  for (int i = 0; i < 200000; i++) text += "ab ";
  text += "-Port 6881";
  int count = 0;
  EXPECT_EQ(Core_CountArguments(text.c_str(), &count), 1);
  EXPECT_EQ(count, 10000);  // counting searches field 9999 and stops there
  char value[8];
  // The switch lies behind 200000 fields, so this lookup must not stop at the 10000 where counting
  // ends.
  EXPECT_EQ(Core_GetSwitchValue(text.c_str(), "port", value, sizeof(value)), 1);
  EXPECT_STREQ(value, "6881");
  std::string open = "x \"" + std::string(1 << 20, 'q');  // an endless quoted field
  char field[16];
  // The field is cut to 15 characters and a terminator, and the missing closing quote is no error.
  EXPECT_EQ(Core_GetArgument(open.c_str(), 1, field, sizeof(field)), 1);
  EXPECT_STREQ(field, "qqqqqqqqqqqqqqq");
}

TEST(CommandLine, JoinedArgvSplitsBackExactly) {
  std::vector<List> vectors = {
      {"/usr/bin/korvane-orvo", "-SavePath", "/home/u/My Files/", "-Port", "6881"},
      {"p", "\"", "\"\"", "a\"b", "\" x", "x \"", "\"\" \"\"", "caf\xC3\xA9", "\xFF", "tab\there", "-"},
      {"p", "end", ""},
  };
  // Random vectors over the bytes that matter: blanks, quotes, high bytes, dashes.
  std::mt19937 random(7);
  const std::string alphabet = std::string("a \"\t-/\x80\xE9\xFF", 9);
  for (int round = 0; round < 2000; round++) {
    List argv = {"prog"};
    int count = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < count; i++) {
      std::string argument;
      // At least one character, since an empty argument can only be written in last place.
      int length = 1 + static_cast<int>(random() % 6);
      for (int k = 0; k < length; k++) argument += alphabet[random() % alphabet.size()];
      argv.push_back(argument);
    }
    vectors.push_back(argv);
  }
  for (const List &argv : vectors) {
    std::vector<const char *> pointers;
    // The pointers borrow from the strings in argv, which must stay unchanged until the line is
    // joined.
    for (const std::string &a : argv) pointers.push_back(a.c_str());
    char line[1024];
    ASSERT_EQ(Platform_JoinArguments(static_cast<int>(pointers.size()), pointers.data(), line, sizeof(line)), 1);
    EXPECT_EQ(Fields(line), argv) << line;
  }
  // An empty argument before the last cannot be written as a field.
  const char *inner[] = {"p", "", "x"};
  char line[64];
  EXPECT_EQ(Platform_JoinArguments(3, inner, line, sizeof(line)), 0);
}

// Unlike empty text, which yields one empty field, a null pointer ends in a fatal report.
TEST(CommandLineDeathTest, NullTextIsFatal) {
  int count = 0;
  EXPECT_FATAL_REPORT(Core_CountArguments(nullptr, &count), ".*Pointer is NULL");
}
