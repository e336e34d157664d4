// The Windows build's ffspack.exe and the Linux ffspack on the same skin: the containers they pack
// are the same bytes, each lists and extracts the other's, and the container korvane-orvo.exe
// carries holds the default skin as the Linux packer packs it.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/support.h"
#include "tests/windows/windows_fixture.h"

using namespace windows_test;

namespace {

std::string LinuxTool() { return Test_BuildPath("tools/ffspack/ffspack"); }
std::string DefaultSkin() { return Test_SourcePath("skins/default"); }

}  // namespace

TEST(WindowsFfspack, BothPackersMakeTheSameContainer) {
  REQUIRE_WINDOWS_BUILD();
  TempFolder out;
  std::string windows = out.File("windows.ffs"), linux = out.File("linux.ffs");
  int status = -1;
  std::string text = RunCommand(WindowsCommand("tools/ffspack/ffspack.exe", "pack '" + DefaultSkin() + "' '" +
                                                                              windows + "' 2>&1"),
                                &status);
  ASSERT_EQ(status, 0) << text;
  text = RunCommand("'" + LinuxTool() + "' pack '" + DefaultSkin() + "' '" + linux + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << text;
  std::string packed = ReadFileText(windows);
  ASSERT_GT(packed.size(), 1000u);
  EXPECT_TRUE(packed == ReadFileText(linux)) << "the Windows packer's container differs from the Linux one";

  // Each lists the other's container alike, byte for byte.
  std::string names = " --names-from '" + DefaultSkin() + "'";
  std::string listed = RunCommand("'" + LinuxTool() + "' list '" + windows + "'" + names + " 2>&1", &status);
  EXPECT_EQ(status, 0) << listed;
  EXPECT_NE(listed.find("main.lst"), std::string::npos) << listed;
  EXPECT_EQ(RunCommand(WindowsCommand("tools/ffspack/ffspack.exe", "list '" + linux + "'" + names + " 2>&1"), &status),
            listed);
  EXPECT_EQ(status, 0);

  // The Windows packer's files come back out of it as they went in.
  text = RunCommand("'" + LinuxTool() + "' extract '" + windows + "' '" + out.File("back") + "'" + names + " 2>&1",
                    &status);
  ASSERT_EQ(status, 0) << text;
  EXPECT_EQ(RunCommand("diff -r '" + DefaultSkin() + "' '" + out.File("back") + "' && echo same"), "same\n");
}

TEST(WindowsFfspack, TheProgramCarriesTheDefaultSkin) {
  REQUIRE_WINDOWS_BUILD();
  TempFolder out;
  int status = -1;
  std::string text = RunCommand("'" + LinuxTool() + "' pack '" + DefaultSkin() + "' '" + out.File("skin.ffs") + "' 2>&1",
                                &status);
  ASSERT_EQ(status, 0) << text;
  std::string names = " --names-from '" + DefaultSkin() + "'";
  std::string alone = RunCommand("'" + LinuxTool() + "' list '" + out.File("skin.ffs") + "'" + names + " 2>&1");
  std::string carried =
      RunCommand("'" + LinuxTool() + "' list '" + WindowsBuild() + "/korvane-orvo.exe'" + names + " 2>&1", &status);
  EXPECT_EQ(status, 0) << carried;
  EXPECT_NE(carried.find("main.lst"), std::string::npos) << carried;
  EXPECT_EQ(carried, alone) << "the same members in the same chunks";
}
