// Prompts without a person: with no display every message box takes the default button its
// flags name, and scripted answers hold even where a display is named.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/prompt.h"

namespace {

TEST(PlatformPrompt, HeadlessBoxesTakeTheDefaultButtonOfTheirFlags) {
  unsetenv("DISPLAY");
  unsetenv("KORVANE_UI");
  setenv("KORVANE_WM", "headless", 1);  // where a desktop is always there
  struct Case {
    unsigned Flags;
    int Expected;
  };
  const Case cases[] = {
      {kPromptOk, kPromptResultOk},
      {kPromptOkCancel, kPromptResultOk},
      {kPromptOkCancel | kPromptDefaultSecond, kPromptResultCancel},
      {kPromptYesNoCancel, kPromptResultYes},
      {kPromptYesNoCancel | kPromptDefaultSecond, kPromptResultNo},
      {kPromptYesNoCancel | kPromptDefaultThird, kPromptResultCancel},
      {kPromptYesNo, kPromptResultYes},
      {0x1134, kPromptResultNo},  // the exit and overwrite questions
      {0x1030, kPromptResultOk},  // the notices
      // A default the set lacks falls back to the first button.
      {kPromptYesNo | kPromptDefaultThird, kPromptResultYes},
      {kPromptOk | kPromptDefaultSecond, kPromptResultOk},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Platform_MessageBox("exit", "text", "title", c.Flags), c.Expected) << std::hex << c.Flags;
  }
  unsetenv("KORVANE_WM");
}

TEST(PlatformPrompt, ScriptedAnswersHoldWhereADisplayIsNamed) {
  // The display does not exist: a box would fail to open, an answer never tries.
  setenv("DISPLAY", ":65000", 1);
  setenv("KORVANE_UI", "script", 1);
  setenv("KORVANE_UI_ANSWERS", "exit=yes;overwrite=cancel", 1);
  EXPECT_EQ(Platform_MessageBox("exit", "text", "title", 0x1134), kPromptResultYes);
  EXPECT_EQ(Platform_MessageBox("overwrite", "text", "title", 0x1134), kPromptResultCancel);
  EXPECT_EQ(Platform_MessageBox("unanswered", "text", "title", 0x1134), kPromptResultNo);
  char chosen[64] = {};
  EXPECT_EQ(Platform_FolderDialog("title", "/", chosen, sizeof chosen), 1) << "the unscripted folder prompt";
  EXPECT_STREQ(chosen, "/");
  unsetenv("DISPLAY");
  unsetenv("KORVANE_UI");
  unsetenv("KORVANE_UI_ANSWERS");
}

}  // namespace
