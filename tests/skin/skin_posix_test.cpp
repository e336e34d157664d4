// Linux only: disk mode on a case-sensitive file system, with symbolic links out of the skin's
// folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/skin/skins_fixture.h"

namespace {

// Disk mode on a case-sensitive file system: list files are lower-cased, the files on disk need
// not be. Names are resolved inside the current folder, which the test moves into its own.
struct InsideFolder {
  explicit InsideFolder(const std::string &path) {
    EXPECT_NE(getcwd(Previous, sizeof(Previous)), nullptr);
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~InsideFolder() { EXPECT_EQ(chdir(Previous), 0); }
  char Previous[4096] = {};
};

TEST_F(Skins, DiskFilesAreFoundWhateverTheCaseOfTheirNames) {
  for (const char *folder : {"root", "root/Skin", "root/Skin/Parts", "root/lib", "root/Lib", "outside"}) {
    ASSERT_EQ(mkdir(Folder.File(folder).c_str(), 0700), 0);
  }
  WriteFile("root/Skin/Main.LST", "Parts/Main.xml\r\nBASE.xml\n");
  WriteFile("root/Skin/Parts/Main.xml", App(Dialog(Main(Child("a")))));
  WriteFile("root/Skin/Base.XML", App(Dialog(Main(Child("b")))));
  InsideFolder inside(Folder.File("root"));
  ASSERT_EQ(Skin_Load(Skin, nullptr, "skin\\main.lst"), 1) << Log.Text;
  EXPECT_EQ(Describe("Main"), "0,0,100,100[a,b]");

  WriteFile("root/lib/Exact.xml", "12345");
  WriteFile("root/Lib/exact.xml", "1");
  WriteFile("root/Dup.xml", "1");
  WriteFile("root/DUP.xml", "1");
  WriteFile("outside/Secret.xml", "1");
  WriteFile("root/Inner.xml", "1");
  ASSERT_EQ(symlink(Folder.File("outside").c_str(), Folder.File("root/Escape").c_str()), 0);
  ASSERT_EQ(symlink(Folder.File("outside/Secret.xml").c_str(), Folder.File("root/Link.xml").c_str()), 0);
  FFSStruct *disk = nullptr;
  FFS_Create(&disk);
  struct Case {
    std::string name;
    uint32_t size;  // 0: refused with the log line
    std::string log;
  };
  const std::vector<Case> cases = {
      {"./lib\\EXACT.XML", 5, ""},  // the exact folder wins over "Lib"
      {"LIB/exact.xml", 0, "'Lib' and 'lib' differ only in case"},
      {"lib/../inner.xml", 1, ""},  // normalised to "inner.xml" first
      {"dup.xml", 0, "'DUP.xml' and 'Dup.xml' differ only in case"},
      {"nothing.xml", 0, "no file 'nothing.xml' in any case"},
      {"../outside/secret.xml", 0, "\"..\" leaves the disk folder"},
      {Folder.Path + "/ROOT/inner.xml", 0, "Unable to open file [" + Folder.Path + "/ROOT/inner.xml]"},
      {"escape/secret.xml", 0, "it lies outside the disk folder"},
      {"link.xml", 0, "it lies outside the disk folder"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Log.Clear();
    uint32_t size = 0;
    char buffer[8] = {};
    EXPECT_EQ(FFS_GetFileSize(disk, c.name.c_str(), &size), c.size != 0 ? 1 : 0) << Log.Text;
    EXPECT_EQ(FFS_LoadFile(disk, c.name.c_str(), buffer, c.size), c.size != 0 ? 1 : 0) << Log.Text;
    if (c.size != 0) {
      EXPECT_EQ(size, c.size);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(Log.Contains(c.log)) << Log.Text;
    }
  }
  FFS_Destroy(&disk);
}

}  // namespace
