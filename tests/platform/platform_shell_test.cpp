// Linux only: posix_spawn, xdg-open and the reaping of started children.
// Shell open: a path runs as one argv entry, never through a shell, and the log mode starts
// nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/shell.h"
#include "tests/support/support.h"

namespace {

bool Exists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

TEST(PlatformShell, AnExecutableRunsDirectlyWhateverItsNameHolds) {
  TempFolder folder;
  // A name a shell would split and run twice; as one argv entry it is just a file name.
  std::string program = folder.File("run me; touch injected");
  std::string marker = folder.File("ran");
  {
    std::ofstream out(program);
    out << "#!/bin/sh\ntouch '" << marker << "'\n";
  }
  chmod(program.c_str(), 0700);
  unsetenv("KORVANE_SHELL_EXECUTE");
  int pid = 0;
  ASSERT_EQ(PlatformShell_Open(program.c_str(), &pid), kShellOpenStarted);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Exists(marker));
  EXPECT_FALSE(Exists("injected"));
  EXPECT_FALSE(Exists(folder.File("injected")));
}

// A child nobody waits for must not stay a zombie: the script writes its pid, and the test
// watches that pid leave the process table without waiting for it itself.
TEST(PlatformShell, AChildNotTakenByTheCallerIsReaped) {
  TempFolder folder;
  std::string program = folder.File("quick");
  std::string marker = folder.File("pid");
  {
    std::ofstream out(program);
    out << "#!/bin/sh\necho $$ > '" << marker << ".tmp' && mv '" << marker << ".tmp' '" << marker << "'\n";
  }
  chmod(program.c_str(), 0700);
  unsetenv("KORVANE_SHELL_EXECUTE");
  ASSERT_EQ(PlatformShell_Open(program.c_str(), nullptr), kShellOpenStarted);
  pid_t child = 0;
  bool reaped = false;
  for (int i = 0; i < 1000 && !reaped; i++) {
    if (child == 0) {
      std::ifstream in(marker);
      in >> child;
    }
    if (child > 0) {
      siginfo_t info = {};
      // WNOWAIT leaves a zombie as it is; ECHILD means someone reaped it.
      reaped = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
    }
    if (!reaped) usleep(10000);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(reaped);
}

// The program blocks the stop signals in every thread for its signal watcher; a program it starts
// must still end on them (a terminal's Ctrl-C, the system's shutdown).
TEST(PlatformShell, AStartedProgramEndsOnTheSignalsTheStarterBlocks) {
  unsetenv("KORVANE_SHELL_EXECUTE");
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    int pid = 0;
    std::thread([&] {
      sigset_t stops;
      sigemptyset(&stops);
      for (int blocked : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, blocked);
      pthread_sigmask(SIG_BLOCK, &stops, nullptr);
      const char *arguments[] = {"60"};
      PlatformShell_OpenWithArguments("/bin/sleep", arguments, 1, nullptr, &pid);
    }).join();
    ASSERT_GT(pid, 0);
    kill(pid, signal);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1000 && ended == 0; i++) {
      ended = waitpid(pid, &status, WNOHANG);
      if (ended == 0) usleep(10000);
    }
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_EQ(ended, pid) << "the signal was blocked in the child";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
  }
}

TEST(PlatformShell, RefusalsAndTheLogMode) {
  TempFolder folder;
  EXPECT_EQ(PlatformShell_Open(folder.File("missing").c_str(), nullptr), kShellOpenFailed);
  EXPECT_EQ(PlatformShell_Open("", nullptr), kShellOpenFailed);
  EXPECT_EQ(PlatformShell_Open(nullptr, nullptr), kShellOpenFailed);
  setenv("KORVANE_SHELL_EXECUTE", "log", 1);
  std::string document = folder.File("notes.txt");
  std::ofstream(document) << "x";
  int pid = -1;
  EXPECT_EQ(PlatformShell_IsLogOnly(), 1);
  EXPECT_EQ(PlatformShell_Open(document.c_str(), &pid), kShellOpenStarted);
  EXPECT_EQ(pid, 0);  // nothing started
  unsetenv("KORVANE_SHELL_EXECUTE");
  EXPECT_EQ(PlatformShell_IsLogOnly(), 0);
}

}  // namespace
