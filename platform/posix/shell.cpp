// Shell open over posix_spawn. The child's argv is fixed ({path} or {"xdg-open", path}), so no
// byte of the path can become a switch or a shell word; a path beginning with '-' is refused
// for xdg-open, which would read it as an option.
//
// A child the caller does not take (no pid asked for) is reaped by a detached thread of its own
// that waits for that one pid, so it never stays a zombie and no SIGCHLD handler is needed. When
// no thread can be made, the pid is kept and reaped without blocking on later calls.
#include "platform/shell.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/posix/spawn.h"

namespace {

std::mutex gUnreapedLock;
std::vector<pid_t> gUnreaped;

void *ReapChild(void *argument) {
  pid_t child = static_cast<pid_t>(reinterpret_cast<intptr_t>(argument));
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// Reaps the kept children that have ended; the others stay kept.
void SweepUnreaped() {
  std::lock_guard<std::mutex> hold(gUnreapedLock);
  for (size_t i = 0; i < gUnreaped.size();) {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    int done = waitid(P_PID, static_cast<id_t>(gUnreaped[i]), &info, WEXITED | WNOHANG);
    if (done < 0 || info.si_pid != 0) {
      gUnreaped[i] = gUnreaped.back();
      gUnreaped.pop_back();
    } else {
      i++;
    }
  }
}

void ReapLater(pid_t child) {
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    void *argument = reinterpret_cast<void *>(static_cast<intptr_t>(child));
    started = pthread_create(&thread, &attributes, ReapChild, argument) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (started) return;
  std::lock_guard<std::mutex> hold(gUnreapedLock);
  gUnreaped.push_back(child);
}

}  // namespace

int PlatformShell_OpenWithArguments(const char *path, const char *const *arguments, int count, const char *folder,
                                    int *pid) {
  SweepUnreaped();
  if (pid != nullptr) *pid = 0;
  if (path == nullptr || path[0] == 0 || count < 0 || (count > 0 && arguments == nullptr)) return kShellOpenFailed;
  struct stat info;
  bool exists = stat(path, &info) == 0;
  bool executable = exists && S_ISREG(info.st_mode) && access(path, X_OK) == 0;
  // xdg-open also takes addresses, which are not files.
  bool address = strstr(path, "://") != nullptr;
  if (!exists && !address) return kShellOpenFailed;
  if (!executable && (path[0] == '-' || count > 0)) return kShellOpenFailed;
  if (PlatformShell_IsLogOnly()) return kShellOpenStarted;
  std::vector<char *> argv;
  char opener[] = "xdg-open";
  if (!executable) argv.push_back(opener);
  argv.push_back(const_cast<char *>(path));
  for (int i = 0; i < count; i++) argv.push_back(const_cast<char *>(arguments[i]));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (folder != nullptr && folder[0] != 0) posix_spawn_file_actions_addchdir_np(&actions, folder);
  pid_t child = 0;
  int error = PlatformPosix_Spawn(&child, executable ? path : opener, executable ? 0 : 1, &actions, argv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return kShellOpenFailed;
  if (pid != nullptr) {
    *pid = child;
  } else {
    ReapLater(child);
  }
  return kShellOpenStarted;
}

int PlatformShell_IsRunning(int pid) {
  if (pid <= 0) return 0;
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  int done = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  return done == 0 && info.si_pid == 0 ? 1 : 0;
}
