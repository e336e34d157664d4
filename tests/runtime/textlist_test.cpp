// Text line reader: lower-casing, skipped blanks and blank lines, long lines and rewinding.
#include "runtime/textlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> ReadAll(TextListStruct *reader, int size) {
  std::vector<std::string> lines;
  std::vector<char> buffer(static_cast<size_t>(size));
  while (TextList_ReadLine(reader, buffer.data(), size)) lines.push_back(buffer.data());
  return lines;
}

struct Reader {
  TextListStruct *R = nullptr;
  Reader() { TextList_Create(&R); }
  ~Reader() { TextList_Destroy(&R); }
  void Load(const std::string &text) { TextList_LoadString(R, text.data(), static_cast<int>(text.size())); }
};

}  // namespace

TEST(TextList, LinesAreLowerCasedAndLeadingBlanksSkipped) {
  struct Case {
    std::string Text;
    std::vector<std::string> Lines;
  } cases[] = {
      {"MAIN.XML\r\n\r\n  Skin.Xml  \n", {"main.xml", "skin.xml  "}},
      {"\t\x80\xA0 first\rsecond\n\n\n", {"first", "second"}},  // bytes from 128 count as blanks
      {"only", {"only"}},
      {"", {}},
      {" \r\n \t ", {}},
      {std::string("a\0b\nc", 5), {"a", "c"}},  // a zero byte before a line is skipped too
  };
  for (const Case &c : cases) {
    Reader reader;
    reader.Load(c.Text);
    EXPECT_EQ(ReadAll(reader.R, 256), c.Lines) << c.Text;
  }
}

TEST(TextList, LongLinesKeepSizeMinusTwoBytes) {
  Reader reader;
  reader.Load(std::string(300, 'x') + "\nnext\n");
  std::vector<std::string> lines = ReadAll(reader.R, 100);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(98, 'x'));
  EXPECT_EQ(lines[1], "next");
}

TEST(TextList, RewindAndReloadStartOver) {
  Reader reader;
  char buffer[16];
  EXPECT_EQ(TextList_ReadLine(reader.R, buffer, sizeof(buffer)), 0);  // nothing loaded
  reader.Load("one\ntwo");
  EXPECT_EQ(ReadAll(reader.R, 16).size(), 2u);
  EXPECT_EQ(TextList_ReadLine(reader.R, buffer, sizeof(buffer)), 0);
  TextList_Rewind(reader.R);
  ASSERT_EQ(TextList_ReadLine(reader.R, buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "one");
  // A longer text than the buffer held grows it; the old text is gone.
  std::string big;
  for (int i = 0; i < 500; i++) big += "Line" + std::to_string(i) + "\n";
  reader.Load(big);
  std::vector<std::string> lines = ReadAll(reader.R, 16);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines[499], "line499");
  reader.Load("short");
  EXPECT_EQ(ReadAll(reader.R, 16), (std::vector<std::string>{"short"}));
}
