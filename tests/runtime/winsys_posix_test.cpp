// Linux only: the single-instance lock file across processes (fork), the private temporary
// folder under $TMPDIR, the XDG user folders, headless dialogs, uname and errno texts.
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

// Points environment variables such as TMPDIR, HOME and the XDG ones at folders made for the test,
// calls the system functions and checks the paths they return, the files on disk and the log.
// Private builds the path expected for the user's own temporary folder, which carries the user id
// and also holds the instance lock. The environment has to be set before the call under test. The
// instance test needs a second process, which it forks and later kills.
std::string Private(const TempFolder &root) { return root.Path + "/KorvaneOrvo-" + std::to_string(getuid()); }

}  // namespace

TEST(WinSys, SecondInstanceIsRefusedUntilTheFirstDies) {
  TempFolder root;
  EnvironmentScope env;
  env.Set("TMPDIR", root.Path.c_str());
  env.Set("KORVANE_UI", nullptr);
  // The process id is read before the fork, so parent and child ask for the same name.
  std::string name = "Orvo Test/" + std::to_string(getpid());  // a '/' must not leave the folder
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The holder must be another process, because one that already has the lock is granted it again,
  // as a later check shows.
  pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    char result = WinSys_SingleInstance(name.c_str(), nullptr, nullptr, 0, 0, 0) == 0 ? 'y' : 'n';
    // The child must not return into the test runner it inherited; _exit also skips the parent's
    // exit handlers.
    if (write(ready[1], &result, 1) != 1) _exit(2);
    for (;;) pause();
  }
  char result = 0;
  // The read blocks until the child has reported, so the parent does not try the lock before the
  // child holds it.
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  EXPECT_EQ(result, 'y');
  {
    VirtualClock clock;
    EXPECT_EQ(WinSys_SingleInstance(name.c_str(), "Class", "Title", 0, 1, 1), 1);
    EXPECT_EQ(clock.SleptMs, 0);
    EXPECT_EQ(WinSys_SingleInstance(name.c_str(), nullptr, nullptr, 200, 0, 0), 1);
    EXPECT_EQ(clock.SleptMs, 200);  // waited for the holder up to the timeout
  }
  // SIGKILL gives the child no chance to clean up, so the lock must go with the process itself.
  // waitpid makes sure it is gone before the next try.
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
  // The blank is written as %20 and the slash as %2F, which keeps the name a single path
  // component.
  EXPECT_EQ(stat(lock.c_str(), &info), 0) << lock;

  // Without a safe folder there is no guard: the notice, and the program runs on.
  ASSERT_EQ(chmod(Private(root).c_str(), 0777), 0);
  LogCapture log;
  EXPECT_EQ(WinSys_SingleInstance("Another", nullptr, nullptr, 0, 0, 1), 0);
  EXPECT_TRUE(log.Contains("Unable to lock instance [Another-EXCLUSIVE]"));
}

TEST(WinSys, TemporaryFolderIsPrivateAndChecked) {
  TempFolder root;
  EnvironmentScope env;
  env.Set("TMPDIR", root.Path.c_str());
  char folder[kFilePathSize];
  ASSERT_EQ(WinSys_GetTempFolder(folder, sizeof(folder)), 1);
  EXPECT_EQ(std::string(folder), Private(root) + "/");
  struct stat info;
  // lstat does not follow links, so this looks at the folder itself. The mask drops the file type
  // bits and leaves the permissions, which must be for the owner only.
  ASSERT_EQ(lstat(Private(root).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Each entry turns a good folder into one that must be refused. The lambdas capture nothing, so
  // they convert to plain function pointers.
  struct Case {
    const char *What;
    void (*Spoil)(const std::string &path, const std::string &root);
  } cases[] = {
      {"open to others", [](const std::string &p, const std::string &) { chmod(p.c_str(), 0755); }},
      {"a link", [](const std::string &p, const std::string &r) {
         // rmdir works because the folder is still empty. The link leads to a folder with mode
         // 0700, so the link itself is the only reason to refuse.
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
    // The previous round left TMPDIR naming a folder whose object has gone out of scope, so it is
    // set back before the next one is made.
    env.Set("TMPDIR", root.Path.c_str());
    TempFolder other;
    env.Set("TMPDIR", other.Path.c_str());
    // This first call creates the folder that Spoil then changes; the same call is repeated below
    // and must fail.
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
  // Trailing slashes are dropped before the suffix is added, so "/" gives the suffix alone and not
  // a double slash. A relative, empty or unset value falls back to /tmp.
  struct Case {
    const char *Tmpdir;
    std::string Name;
  } cases[] = {
      {"/srv/t", "/srv/t" + suffix}, {"/srv/t//", "/srv/t" + suffix}, {"/", suffix},
      {"relative/t", "/tmp" + suffix}, {"", "/tmp" + suffix},  {nullptr, "/tmp" + suffix},
  };
  for (const Case &c : cases) {
    EnvironmentScope env;
    env.Set("TMPDIR", c.Tmpdir);
    char name[kFilePathSize];
    ASSERT_EQ(Platform_GetTempFolderName(name, sizeof(name)), 1);
    EXPECT_EQ(std::string(name), c.Name) << (c.Tmpdir ? c.Tmpdir : "(unset)");
  }
  // Eight bytes cannot hold the name. The result is an empty string and not a cut path, which
  // would name a different folder.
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
  // readlink writes no terminator, which is why one byte was held back from the size above.
  exe[length] = 0;
  std::string expect(exe);
  EXPECT_EQ(std::string(folder), expect.substr(0, expect.rfind('/') + 1));
  ASSERT_EQ(WinSys_GetCurrentFolder(folder, sizeof(folder)), 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // Folder paths end in a slash; the root already does and must not get a second one.
  EXPECT_EQ(std::string(folder), std::string(cwd) == "/" ? "/" : std::string(cwd) + "/");

  TempFolder home;
  EnvironmentScope env;
  env.Set("HOME", home.Path.c_str());
  env.Set("XDG_CONFIG_HOME", (home.Path + "/conf").c_str());
  // With the cache variable unset, the cache folder is expected at its default, .cache under HOME.
  env.Set("XDG_CACHE_HOME", nullptr);
  mkdir((home.Path + "/conf").c_str(), 0700);
  std::ofstream(home.Path + "/conf/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                      "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n"
                                                      "XDG_MUSIC_DIR=\"relative/music\"\n";
  // Pictures has no entry in the file and falls back to the home folder as well. The documents
  // entry already ends in a slash and gains no other.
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

TEST(WinSys, SaveDialogHeadless) {
  TempFolder root;
  EnvironmentScope env;
  std::string existing = root.File("have.bin");
  std::ofstream(existing) << "x";
  struct Case {
    std::string Answers;
    const char *Proposed;
    int Result;
  } cases[] = {
      {"", "proposed", 1},                        // headless takes the proposal
      {"save-file=/elsewhere/x", "proposed", 1},  // answers count only in script mode
      {"", "have.bin", 0},                        // an existing file: the replace question's default No
  };
  for (const Case &c : cases) {
    env.Set("KORVANE_UI", nullptr);
    env.Set("KORVANE_UI_ANSWERS", c.Answers.c_str());
    char folder[kFilePathSize];
    char name[kFilePathSize];
    // The dialog uses both buffers for input and output, so they are filled anew in each round.
    String_CopyN(folder, (root.Path + "/").c_str(), sizeof(folder));
    String_CopyN(name, c.Proposed, sizeof(name));
    LogCapture log;
    int result = WinSys_SaveFileDialog(0, "Save As", folder, name, 0, 1, "Torrents", "*.torrent");
    EXPECT_EQ(result, c.Result) << c.Proposed;
    if (result) {
      EXPECT_EQ(std::string(folder), root.Path + "/");
      // The extension comes from the pattern *.torrent. The name have.bin brings its own, so it
      // meets the existing file.
      EXPECT_EQ(std::string(name), "proposed.torrent");
    }
  }
}

TEST(WinSys, FolderDialogHeadless) {
  TempFolder root;
  EnvironmentScope env;
  env.Set("KORVANE_UI", nullptr);
  char folder[kFilePathSize];
  ASSERT_EQ(WinSys_BrowseForFolder(0, "Choose", folder, (root.Path + "/").c_str()), 1);
  EXPECT_EQ(std::string(folder), root.Path + "/");
  // The folder from the first call is cleared, leaving nothing to choose when the start folder is
  // empty too.
  folder[0] = 0;
  EXPECT_EQ(WinSys_BrowseForFolder(0, "Choose", folder, ""), 0);
}

TEST(WinSys, SystemNameAndErrorTexts) {
  char text[200];
  ASSERT_EQ(WinSys_GetOSName(0, text, sizeof(text)), 1);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(std::string(text).rfind("Linux ", 0), 0u) << text;
  // errno is set directly before the call, since other library calls in between could change it.
  errno = ENOENT;
  EXPECT_EQ(WinSys_GetLastErrorText(text, sizeof(text)), 1);
  EXPECT_STREQ(text, "No such file or directory");
  errno = 99999;
  EXPECT_EQ(WinSys_GetLastErrorText(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "Unknown");
}
