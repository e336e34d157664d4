// Desktop services that are the same on every system: scripted dialogs, the filter list, window
// placement, the Windows name table and GUIDs.
#include "runtime/winsys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "runtime/file.h"
#include "tests/support/support.h"

// Checks the desktop services through tables of inputs with expected results. The two dialog tests
// answer without a user: they set the environment variables for script mode and its answers before
// each call, and EnvironmentScope holds those settings for the test. The remaining tests pass
// plain structures to the placement and naming functions and compare what comes back. Results of 1
// and 0 tell success from refusal, and the out buffers are compared after success.
TEST(WinSys, FileFilter) {
  char extension[16];
  char filter[128];
  ASSERT_EQ(WinSys_BuildFileFilter(extension, sizeof(extension), filter, sizeof(filter), kSaveAllFiles, 0, nullptr), 1);
  // Embedded NULs are part of the format, so a fixed byte count is compared: 15 characters and a
  // NUL, 3 and a NUL, then the NUL that ends the list, 21 in all.
  EXPECT_EQ(std::string(filter, 21), std::string("All Files (*.*)\0*.*\0\0", 21));
  EXPECT_STREQ(extension, "");
  const char *pairs[] = {"Torrents", "*.torrent", "Archives", "*.tar.gz"};
  ASSERT_EQ(WinSys_BuildFileFilter(extension, sizeof(extension), filter, sizeof(filter), 0, 2, pairs), 1);
  EXPECT_EQ(std::string(filter, 38), std::string("Torrents\0*.torrent\0Archives\0*.tar.gz\0\0", 38));
  // The default extension comes from the first pattern with its leading "*." taken off; the second
  // pair has no say in it.
  EXPECT_STREQ(extension, "torrent");
  ASSERT_EQ(WinSys_BuildFileFilter(extension, sizeof(extension), filter, 0 + 1 + 0, 0, 0, nullptr), 0);
  // The Torrents pair alone takes 9 + 10 = 19 bytes, so 20 cannot hold the rest of the list and
  // the call must refuse.
  EXPECT_EQ(WinSys_BuildFileFilter(extension, sizeof(extension), filter, 20, kSaveAllFiles, 2, pairs), 0);
}

TEST(WinSys, SaveDialogScripted) {
  TempFolder root;
  EnvironmentScope env;
  std::string existing = root.File("have.bin");
  // The temporary stream closes at the end of this statement, so the file exists on disk before
  // any dialog looks for it.
  std::ofstream(existing) << "x";
  // The first row shows the path being normalized and the missing extension added: sub/../out
  // becomes out.torrent in the root. The row with missing/.. must still find have.bin, so the
  // overwrite question is asked about the normalized path. With kSaveNoOverwritePrompt the answer
  // "no" is not consulted.
  struct Case {
    const char *Mode;
    std::string Answers;
    uint32_t Flags;
    int Result;
    std::string Folder, Name;
  } cases[] = {
      {"script", "save-file=" + root.File("sub/../out"), kSaveAllFiles, 1, root.Path + "/", "out.torrent"},
      {"script", "save-file=cancel", 0, 0, "", ""},
      {"script", "save-file=" + existing + ";overwrite=no", 0, 0, "", ""},
      {"script", "save-file=" + existing + ";overwrite=yes", 0, 1, root.Path + "/", "have.bin"},
      {"script", "save-file=" + root.File("missing/../have.bin") + ";overwrite=no", 0, 0, "", ""},
      {"script", "save-file=" + existing + ";overwrite=no", kSaveNoOverwritePrompt, 1, root.Path + "/", "have.bin"},
      {"script", "save-file=" + root.File(std::string(400, 'n')), 0, 0, "", ""},
  };
  int row = 0;
  for (const Case &c : cases) {
    env.Set("KORVANE_UI", c.Mode);
    env.Set("KORVANE_UI_ANSWERS", c.Answers.c_str());
    char folder[kFilePathSize];
    char name[kFilePathSize];
    // Folder and name go in as proposals and come back as the choice, so they are set afresh for
    // each row.
    String_CopyN(folder, (root.Path + "/").c_str(), sizeof(folder));
    String_CopyN(name, "proposed", sizeof(name));
    LogCapture log;
    int result = WinSys_SaveFileDialog(0, "Save As", folder, name, c.Flags, 1, "Torrents", "*.torrent");
    EXPECT_EQ(result, c.Result) << row;
    if (result) {
      EXPECT_EQ(std::string(folder), c.Folder) << row;
      EXPECT_EQ(std::string(name), c.Name) << row;
    }
    row++;
  }
}

TEST(WinSys, FolderDialogScripted) {
  TempFolder root;
  EnvironmentScope env;
  char folder[kFilePathSize];
  env.Set("KORVANE_UI", "script");
  // Answers are separated by semicolons and picked by key, so the exit entry in front must not
  // disturb the folder answer. The trailing "/./" is reduced to a single slash.
  env.Set("KORVANE_UI_ANSWERS", ("exit=yes;select-folder=" + root.Path + "/./").c_str());
  folder[0] = 0;
  ASSERT_EQ(WinSys_BrowseForFolder(0, "Choose", folder, "/"), 1);
  EXPECT_EQ(std::string(folder), root.Path + "/");
  env.Set("KORVANE_UI_ANSWERS", ("select-folder=" + root.File("missing")).c_str());
  EXPECT_EQ(WinSys_BrowseForFolder(0, "Choose", folder, "/"), 0);
  env.Set("KORVANE_UI_ANSWERS", "select-folder=cancel");
  EXPECT_EQ(WinSys_BrowseForFolder(0, "Choose", folder, "/"), 0);
}

TEST(WinSys, Placement) {
  WinSysRect screen = {0, 0, 1920, 1080};
  struct Case {
    int X, Y, Width, Height, ExpectX, ExpectY;
  } cases[] = {
      {-50, 10, 300, 200, 0, 10},          // raised to the left edge
      {100, -1, 300, 200, 100, 0},
      {2000, 1100, 300, 200, 1620, 880},   // past the extent: pulled back by its size
      {1920, 1080, 300, 200, 1920, 1080},  // at the extent itself it stays
  };
  // Beyond the extent the size is subtracted from it: 1920 - 300 = 1620 and 1080 - 200 = 880.
  for (const Case &c : cases) {
    int x = c.X, y = c.Y;
    WinSys_PlaceInScreen(&x, &y, c.Width, c.Height, &screen);
    EXPECT_EQ(x, c.ExpectX);
    EXPECT_EQ(y, c.ExpectY);
  }
  // The last two numbers act as width and height here: 100 + (401 - 200) / 2 = 200 and 50 + (301 -
  // 100) / 2 = 150.
  WinSysRect parent = {100, 50, 401, 301};
  int x = 0, y = 0;
  WinSys_CenterOver(&parent, 200, 100, &x, &y);
  EXPECT_EQ(x, 200);  // (401 - 200) / 2 rounds toward zero
  EXPECT_EQ(y, 150);
  // A child larger than its parent gives a negative offset: 100 - 49 = 51. A right shift instead
  // of the division would round to -50 and give 50.
  WinSys_CenterOver(&parent, 500, 400, &x, &y);
  EXPECT_EQ(x, 51);  // -99 / 2 is -49
  EXPECT_EQ(y, 1);
}

TEST(WinSys, NamesAndGuids) {
  struct Case {
    WinSysVersion Version;
    const char *Short, *Long;
  } cases[] = {
      {{2, 5, 1, 2600, "Service Pack 2", 1, 0}, "Windows XP", "Microsoft Windows XP Professional version 5.1 Service Pack 2 (Build 2600)"},
      {{2, 5, 1, 2600, "", 1, 0x200}, "Windows XP", "Microsoft Windows XP Home Edition version 5.1  (Build 2600)"},
      {{2, 5, 2, 0x10000 + 3790, "", 3, 0x400}, "Windows 2003", "Microsoft Windows 2003 Web Edition version 5.2  (Build 3790)"},
      {{2, 5, 2, 3790, "", 3, 0x402}, "Windows 2003", "Microsoft Windows 2003 Enterprise Edition version 5.2  (Build 3790)"},
      {{2, 5, 0, 2195, "", 2, 0x80}, "Windows 2000", "Microsoft Windows 2000 Datacenter Server version 5.0  (Build 2195)"},
      {{2, 4, 0, 1381, "", 1, 0}, "Windows NT", "Microsoft Windows NT Workstation 4.0 version 4.0  (Build 1381)"},
      {{2, 4, 0, 1381, "", 3, 2}, "Windows NT", "Microsoft Windows NT Server 4.0, Enterprise Edition version 4.0  (Build 1381)"},
      {{2, 6, 0, 6000, "", 1, 0}, "Windows Vista", "Microsoft Windows Vista Professional version 6.0  (Build 6000)"},
      {{2, 6, 1, 7600, "", 1, 0}, "Windows ??", "Microsoft Windows ?? Professional version 6.1  (Build 7600)"},
      {{1, 4, 0, 950, " C", 0, 0}, "Windows 95 OSR2", "Microsoft Windows 95 OSR2 version 4.0  C (Build 950)"},
      {{1, 4, 10, 2222, " A", 0, 0}, "Windows 98 SE", "Microsoft Windows 98 SE version 4.10  A (Build 2222)"},
      {{1, 4, 90, 3000, "", 0, 0}, "Windows Me", "Microsoft Windows Me version 4.90  (Build 3000)"},
      {{0, 3, 10, 0, "", 0, 0}, "Windows 3.1", "Microsoft Windows 3.1 version 3.10  (Build 0)"},
  };
  // The second argument picks the short name (0) or the full line (1). An empty service pack still
  // leaves its blank, hence two spaces before the build. A build of 0x10000 + 3790 prints as 3790,
  // so the high word is dropped, and suite 0x402 reads as Enterprise although the 0x400 of Web
  // Edition is set too.
  for (const Case &c : cases) {
    char text[200];
    ASSERT_EQ(WinSys_FormatWindowsName(&c.Version, 0, text, sizeof(text)), 1);
    EXPECT_STREQ(text, c.Short);
    ASSERT_EQ(WinSys_FormatWindowsName(&c.Version, 1, text, sizeof(text)), 1);
    EXPECT_STREQ(text, c.Long);
  }
  // An unknown platform still returns 1 but writes no name, so a caller must fill the buffer
  // beforehand; the log is where the numbers show up.
  char text[200] = "untouched";
  WinSysVersion unknown = {7, 1, 2, 3, "sp", 1, 0};
  {
    LogCapture log;
    EXPECT_EQ(WinSys_FormatWindowsName(&unknown, 1, text, sizeof(text)), 1);
    EXPECT_STREQ(text, "untouched");
    EXPECT_TRUE(log.Contains("Unknown [7] 1.2.3 sp"));
  }
  WinSysGuid a, b;
  ASSERT_EQ(WinSys_CreateGuid(&a), 1);
  ASSERT_EQ(WinSys_CreateGuid(&b), 1);
  EXPECT_NE(std::string(reinterpret_cast<char *>(&a), sizeof(a)), std::string(reinterpret_cast<char *>(&b), sizeof(b)));
  // The top four bits of Data3 hold the version, 4 for random GUIDs, and the top two bits of
  // Data4[0] hold the variant, binary 10.
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
  EXPECT_EQ(WinSys_InitCOM(), 1);
  EXPECT_EQ(WinSys_InitCommonControls(), 1);
  EXPECT_EQ(WinSys_ExitCOM(), 1);
}
