// Desktop services: the single-instance guard across processes, the private temporary folder,
// user folders, scripted and headless dialogs, and the pure helpers.
#include "platform/winsys.h"
#include "runtime/winsys.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/file.h"
#include "tests/support/support.h"

namespace {

// Sets environment variables for one scope and puts the old values back.
struct Environment {
  struct Saved {
    std::string Name;
    bool Had;
    std::string Value;
  };
  std::vector<Saved> Old;
  void Set(const std::string &name, const char *value) {
    const char *old = getenv(name.c_str());
    Old.push_back({name, old != nullptr, old ? old : ""});
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~Environment() {
    for (auto it = Old.rbegin(); it != Old.rend(); ++it) {
      if (it->Had) {
        setenv(it->Name.c_str(), it->Value.c_str(), 1);
      } else {
        unsetenv(it->Name.c_str());
      }
    }
  }
};

std::string Private(const TempFolder &root) { return root.Path + "/KorvaneOrvo-" + std::to_string(getuid()); }

}  // namespace

TEST(WinSys, SecondInstanceIsRefusedUntilTheFirstDies) {
  TempFolder root;
  Environment env;
  env.Set("TMPDIR", root.Path.c_str());
  env.Set("KORVANE_UI", nullptr);
  std::string name = "Orvo Test/" + std::to_string(getpid());  // a '/' must not leave the folder
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    char result = WinSys_SingleInstance(name.c_str(), nullptr, nullptr, 0, 0, 0) == 0 ? 'y' : 'n';
    if (write(ready[1], &result, 1) != 1) _exit(2);
    for (;;) pause();
  }
  char result = 0;
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  EXPECT_EQ(result, 'y');
  {
    VirtualClock clock;
    EXPECT_EQ(WinSys_SingleInstance(name.c_str(), "Class", "Title", 0, 1, 1), 1);
    EXPECT_EQ(clock.SleptMs, 0);
    EXPECT_EQ(WinSys_SingleInstance(name.c_str(), nullptr, nullptr, 200, 0, 0), 1);
    EXPECT_EQ(clock.SleptMs, 200);  // waited for the holder up to the timeout
  }
  kill(first, SIGKILL);
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_EQ(WinSys_SingleInstance(name.c_str(), nullptr, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(WinSys_SingleInstance(name.c_str(), nullptr, nullptr, 0, 0, 0), 0);  // still ours
  close(ready[0]);
  close(ready[1]);
  // The lock file lies in the private folder, its name escaped.
  std::string lock = Private(root) + "/Orvo%20Test%2F" + std::to_string(getpid()) + "-EXCLUSIVE.lock";
  struct stat info;
  EXPECT_EQ(stat(lock.c_str(), &info), 0) << lock;

  // Without a safe folder there is no guard: the notice, and the program runs on.
  ASSERT_EQ(chmod(Private(root).c_str(), 0777), 0);
  LogCapture log;
  EXPECT_EQ(WinSys_SingleInstance("Another", nullptr, nullptr, 0, 0, 1), 0);
  EXPECT_TRUE(log.Contains("Unable to lock instance [Another-EXCLUSIVE]"));
}

TEST(WinSys, TemporaryFolderIsPrivateAndChecked) {
  TempFolder root;
  Environment env;
  env.Set("TMPDIR", root.Path.c_str());
  char folder[kFilePathSize];
  ASSERT_EQ(WinSys_GetTempFolder(folder, sizeof(folder)), 1);
  EXPECT_EQ(std::string(folder), Private(root) + "/");
  struct stat info;
  ASSERT_EQ(lstat(Private(root).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  struct Case {
    const char *What;
    void (*Spoil)(const std::string &path, const std::string &root);
  } cases[] = {
      {"open to others", [](const std::string &p, const std::string &) { chmod(p.c_str(), 0755); }},
      {"a link", [](const std::string &p, const std::string &r) {
         rmdir(p.c_str());
         mkdir((r + "/elsewhere").c_str(), 0700);
         symlink((r + "/elsewhere").c_str(), p.c_str());
       }},
      {"a file", [](const std::string &p, const std::string &) {
         rmdir(p.c_str());
         std::ofstream(p) << "x";
       }},
  };
  for (const Case &c : cases) {
    env.Set("TMPDIR", root.Path.c_str());
    TempFolder other;
    env.Set("TMPDIR", other.Path.c_str());
    ASSERT_EQ(WinSys_GetTempFolder(folder, sizeof(folder)), 1);
    c.Spoil(Private(other), other.Path);
    LogCapture log;
    EXPECT_EQ(WinSys_GetTempFolder(folder, sizeof(folder)), 0) << c.What;
    EXPECT_STREQ(folder, "");
    EXPECT_TRUE(log.Contains("Unsafe temporary folder")) << c.What;
  }
}

TEST(WinSys, TemporaryFolderNameComesFromAnAbsoluteTmpdir) {
  std::string suffix = "/KorvaneOrvo-" + std::to_string(getuid());
  struct Case {
    const char *Tmpdir;
    std::string Name;
  } cases[] = {
      {"/srv/t", "/srv/t" + suffix}, {"/srv/t//", "/srv/t" + suffix}, {"/", suffix},
      {"relative/t", "/tmp" + suffix}, {"", "/tmp" + suffix},  {nullptr, "/tmp" + suffix},
  };
  for (const Case &c : cases) {
    Environment env;
    env.Set("TMPDIR", c.Tmpdir);
    char name[kFilePathSize];
    ASSERT_EQ(Platform_GetTempFolderName(name, sizeof(name)), 1);
    EXPECT_EQ(std::string(name), c.Name) << (c.Tmpdir ? c.Tmpdir : "(unset)");
  }
  char tiny[8] = "x";
  EXPECT_EQ(Platform_GetTempFolderName(tiny, sizeof(tiny)), 0);
  EXPECT_STREQ(tiny, "");
}

TEST(WinSys, ProgramCurrentAndSpecialFolders) {
  char folder[kFilePathSize];
  ASSERT_EQ(WinSys_GetProgramFolder(folder, sizeof(folder)), 1);
  char exe[4096];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(length, 0);
  exe[length] = 0;
  std::string expect(exe);
  EXPECT_EQ(std::string(folder), expect.substr(0, expect.rfind('/') + 1));
  ASSERT_EQ(WinSys_GetCurrentFolder(folder, sizeof(folder)), 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(std::string(folder), std::string(cwd) == "/" ? "/" : std::string(cwd) + "/");

  TempFolder home;
  Environment env;
  env.Set("HOME", home.Path.c_str());
  env.Set("XDG_CONFIG_HOME", (home.Path + "/conf").c_str());
  env.Set("XDG_CACHE_HOME", nullptr);
  mkdir((home.Path + "/conf").c_str(), 0700);
  std::ofstream(home.Path + "/conf/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                      "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n"
                                                      "XDG_MUSIC_DIR=\"relative/music\"\n";
  struct Case {
    int Id;
    std::string Expect;
  } cases[] = {
      {kFolderDesktop, home.Path + "/Schreibtisch/"},
      {kFolderDocuments, "/srv/docs/"},
      {kFolderMusic, home.Path + "/"},  // not a form the file allows: the home folder
      {kFolderPictures, home.Path + "/"},
      {kFolderAppData, home.Path + "/conf/"},
      {kFolderInternetCache, home.Path + "/.cache/"},
      {kFolderProfile, home.Path + "/"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(WinSys_GetSpecialFolder(c.Id, folder, sizeof(folder)), 1) << c.Id;
    EXPECT_EQ(std::string(folder), c.Expect) << c.Id;
  }
  LogCapture log;
  EXPECT_EQ(WinSys_GetSpecialFolder(0x7777, folder, sizeof(folder)), 0);
  EXPECT_TRUE(log.Contains("Unable to get special folder (2 : 00000002)"));
}

TEST(WinSys, FileFilter) {
  char extension[16];
  char filter[128];
  ASSERT_EQ(WinSys_BuildFileFilter(extension, sizeof(extension), filter, sizeof(filter), kSaveAllFiles, 0, nullptr), 1);
  EXPECT_EQ(std::string(filter, 21), std::string("All Files (*.*)\0*.*\0\0", 21));
  EXPECT_STREQ(extension, "");
  const char *pairs[] = {"Torrents", "*.torrent", "Archives", "*.tar.gz"};
  ASSERT_EQ(WinSys_BuildFileFilter(extension, sizeof(extension), filter, sizeof(filter), 0, 2, pairs), 1);
  EXPECT_EQ(std::string(filter, 38), std::string("Torrents\0*.torrent\0Archives\0*.tar.gz\0\0", 38));
  EXPECT_STREQ(extension, "torrent");
  ASSERT_EQ(WinSys_BuildFileFilter(extension, sizeof(extension), filter, 0 + 1 + 0, 0, 0, nullptr), 0);
  EXPECT_EQ(WinSys_BuildFileFilter(extension, sizeof(extension), filter, 20, kSaveAllFiles, 2, pairs), 0);
}

TEST(WinSys, SaveDialogScriptedAndHeadless) {
  TempFolder root;
  Environment env;
  std::string existing = root.File("have.bin");
  std::ofstream(existing) << "x";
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
      {nullptr, "", 0, 1, root.Path + "/", "proposed.torrent"},      // headless takes the proposal
      {nullptr, "save-file=/elsewhere/x", 0, 1, root.Path + "/", "proposed.torrent"},  // no script mode
      {nullptr, "", 0, 0, "", ""},                                       // headless: existing, default No
  };
  int row = 0;
  for (const Case &c : cases) {
    env.Set("KORVANE_UI", c.Mode);
    env.Set("KORVANE_UI_ANSWERS", c.Answers.c_str());
    char folder[kFilePathSize];
    char name[kFilePathSize];
    String_CopyN(folder, (root.Path + "/").c_str(), sizeof(folder));
    String_CopyN(name, row == 9 ? "have.bin" : "proposed", sizeof(name));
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

TEST(WinSys, FolderDialogScriptedAndHeadless) {
  TempFolder root;
  Environment env;
  char folder[kFilePathSize];
  env.Set("KORVANE_UI", "script");
  env.Set("KORVANE_UI_ANSWERS", ("exit=yes;select-folder=" + root.Path + "/./").c_str());
  folder[0] = 0;
  ASSERT_EQ(WinSys_BrowseForFolder(0, "Choose", folder, "/"), 1);
  EXPECT_EQ(std::string(folder), root.Path + "/");
  env.Set("KORVANE_UI_ANSWERS", ("select-folder=" + root.File("missing")).c_str());
  EXPECT_EQ(WinSys_BrowseForFolder(0, "Choose", folder, "/"), 0);
  env.Set("KORVANE_UI_ANSWERS", "select-folder=cancel");
  EXPECT_EQ(WinSys_BrowseForFolder(0, "Choose", folder, "/"), 0);
  env.Set("KORVANE_UI", nullptr);
  ASSERT_EQ(WinSys_BrowseForFolder(0, "Choose", folder, (root.Path + "/").c_str()), 1);
  EXPECT_EQ(std::string(folder), root.Path + "/");
  folder[0] = 0;
  EXPECT_EQ(WinSys_BrowseForFolder(0, "Choose", folder, ""), 0);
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
  for (const Case &c : cases) {
    int x = c.X, y = c.Y;
    WinSys_PlaceInScreen(&x, &y, c.Width, c.Height, &screen);
    EXPECT_EQ(x, c.ExpectX);
    EXPECT_EQ(y, c.ExpectY);
  }
  WinSysRect parent = {100, 50, 401, 301};
  int x = 0, y = 0;
  WinSys_CenterOver(&parent, 200, 100, &x, &y);
  EXPECT_EQ(x, 200);  // (401 - 200) / 2 rounds toward zero
  EXPECT_EQ(y, 150);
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
  for (const Case &c : cases) {
    char text[200];
    ASSERT_EQ(WinSys_FormatWindowsName(&c.Version, 0, text, sizeof(text)), 1);
    EXPECT_STREQ(text, c.Short);
    ASSERT_EQ(WinSys_FormatWindowsName(&c.Version, 1, text, sizeof(text)), 1);
    EXPECT_STREQ(text, c.Long);
  }
  char text[200] = "untouched";
  WinSysVersion unknown = {7, 1, 2, 3, "sp", 1, 0};
  {
    LogCapture log;
    EXPECT_EQ(WinSys_FormatWindowsName(&unknown, 1, text, sizeof(text)), 1);
    EXPECT_STREQ(text, "untouched");
    EXPECT_TRUE(log.Contains("Unknown [7] 1.2.3 sp"));
  }
  ASSERT_EQ(WinSys_GetOSName(0, text, sizeof(text)), 1);
  EXPECT_EQ(std::string(text).rfind("Linux ", 0), 0u) << text;

  errno = ENOENT;
  EXPECT_EQ(WinSys_GetLastErrorText(text, sizeof(text)), 1);
  EXPECT_STREQ(text, "No such file or directory");
  errno = 99999;
  EXPECT_EQ(WinSys_GetLastErrorText(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "Unknown");

  WinSysGuid a, b;
  ASSERT_EQ(WinSys_CreateGuid(&a), 1);
  ASSERT_EQ(WinSys_CreateGuid(&b), 1);
  EXPECT_NE(std::string(reinterpret_cast<char *>(&a), sizeof(a)), std::string(reinterpret_cast<char *>(&b), sizeof(b)));
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
  EXPECT_EQ(WinSys_InitCOM(), 1);
  EXPECT_EQ(WinSys_InitCommonControls(), 1);
  EXPECT_EQ(WinSys_ExitCOM(), 1);
}
