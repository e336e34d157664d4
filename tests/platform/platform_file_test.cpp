// Linux only: the in-process share table and both rename paths of the Linux backend
// (platform_win32_test.cpp tests the system's).
// The descriptor layer under the file objects: both rename paths refuse an existing name, and
// share modes follow the file, not its name.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/support.h"

TEST(PlatformFile, RenamesNeverReplace) {
  TempFolder folder;
  using Rename = int (*)(const char *, const char *, int *);
  for (Rename rename : {PlatformFile_Rename, PlatformFile_RenameByLink}) {
    std::string from = folder.File("from"), to = folder.File("to"), fresh = folder.File("fresh");
    std::ofstream(from) << "A";
    std::ofstream(to) << "B";
    int error = 0;
    EXPECT_EQ(rename(from.c_str(), to.c_str(), &error), 0);
    EXPECT_EQ(error, kPlatformErrorExists);
    EXPECT_EQ(ReadFileText(to), "B");
    EXPECT_EQ(rename(from.c_str(), fresh.c_str(), &error), 1);
    EXPECT_EQ(ReadFileText(fresh), "A");
    EXPECT_NE(access(from.c_str(), F_OK), 0);
    // Folders too.
    std::string a = folder.File("dirA"), b = folder.File("dirB");
    ASSERT_EQ(PlatformFile_MakeFolder(a.c_str(), &error), 1);
    ASSERT_EQ(PlatformFile_MakeFolder(b.c_str(), &error), 1);
    EXPECT_EQ(rename(a.c_str(), b.c_str(), &error), 0);
    EXPECT_EQ(PlatformFile_RemoveFolder(b.c_str(), &error), 1);
    EXPECT_EQ(rename(a.c_str(), b.c_str(), &error), 1);
    EXPECT_EQ(PlatformFile_RemoveFolder(b.c_str(), &error), 1);
    PlatformFile_Delete(fresh.c_str(), &error);
    PlatformFile_Delete(to.c_str(), &error);
  }
}

TEST(PlatformFile, SharingFollowsTheFileAcrossNames) {
  TempFolder folder;
  std::string path = folder.File("one"), other = folder.File("other");
  std::ofstream(path) << "x";
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  int first = -1, second = -1, error = 0;
  ASSERT_EQ(PlatformFile_Open(path.c_str(), kPlatformFileRead | kPlatformFileWrite, 0, 0, &first, &error), 1);
  EXPECT_EQ(PlatformFile_Open(other.c_str(), kPlatformFileRead, kPlatformShareRead | kPlatformShareWrite, 0, &second,
                              &error),
            0);
  EXPECT_EQ(error, kPlatformErrorSharing);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(PlatformFile_Close(first, &error), 1);
  ASSERT_EQ(PlatformFile_Open(other.c_str(), kPlatformFileRead, kPlatformShareRead, 0, &second, &error), 1);
  EXPECT_EQ(PlatformFile_Close(second, &error), 1);
  // A folder is no file to open.
  EXPECT_EQ(PlatformFile_Open(folder.Path.c_str(), kPlatformFileRead, 0, 0, &second, &error), 0);
}
