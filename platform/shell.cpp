// Shell open over posix_spawn. The child's argv is fixed ({path} or {"xdg-open", path}), so no
// byte of the path can become a switch or a shell word; a path beginning with '-' is refused
// for xdg-open, which would read it as an option.
#include "platform/shell.h"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char **environ;

int PlatformShell_IsLogOnly() {
  const char *mode = getenv("KORVANE_SHELL_EXECUTE");
  return mode != nullptr && strcmp(mode, "log") == 0 ? 1 : 0;
}

int PlatformShell_Open(const char *path, int *pid) {
  if (pid != nullptr) *pid = 0;
  if (path == nullptr || path[0] == 0) return kShellOpenFailed;
  struct stat info;
  bool exists = stat(path, &info) == 0;
  bool executable = exists && S_ISREG(info.st_mode) && access(path, X_OK) == 0;
  // xdg-open also takes addresses, which are not files.
  bool address = strstr(path, "://") != nullptr;
  if (!exists && !address) return kShellOpenFailed;
  if (!executable && path[0] == '-') return kShellOpenFailed;
  if (PlatformShell_IsLogOnly()) return kShellOpenStarted;
  char *argv[3];
  char opener[] = "xdg-open";
  if (executable) {
    argv[0] = const_cast<char *>(path);
    argv[1] = nullptr;
  } else {
    argv[0] = opener;
    argv[1] = const_cast<char *>(path);
    argv[2] = nullptr;
  }
  pid_t child = 0;
  int error = executable ? posix_spawn(&child, path, nullptr, nullptr, argv, environ)
                         : posix_spawnp(&child, opener, nullptr, nullptr, argv, environ);
  if (error != 0) return kShellOpenFailed;
  if (pid != nullptr) *pid = child;
  return kShellOpenStarted;
}
