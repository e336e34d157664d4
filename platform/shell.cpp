// The shell calls that are the same on every system; the starts themselves are in posix/ and
// win32/.
#include "platform/shell.h"

#include <cstdlib>
#include <cstring>

int PlatformShell_IsLogOnly() {
  const char *mode = getenv("KORVANE_SHELL_EXECUTE");
  return mode != nullptr && strcmp(mode, "log") == 0 ? 1 : 0;
}

int PlatformShell_Open(const char *path, int *pid) {
  return PlatformShell_OpenWithArguments(path, nullptr, 0, nullptr, pid);
}
