// Atomic replacement of a file: rename(2) replaces the target in one step, so a reader sees
// either the old or the new file. The folder is synced afterwards so the new entry survives
// a crash.
#include "platform/replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>

namespace {
constexpr int kFolderPathSize = 4096;

void SyncFolderOf(const char *path) {
  char folder[kFolderPathSize];
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    folder[0] = '.';
    folder[1] = 0;
  } else {
    size_t length = static_cast<size_t>(slash - path);
    if (length == 0) length = 1;  // the root folder
    if (length >= sizeof(folder)) return;
    memcpy(folder, path, length);
    folder[length] = 0;
  }
  int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  fsync(descriptor);
  close(descriptor);
}
}  // namespace

int Platform_ReplaceFile(const char *from, const char *to, int *error) {
  *error = 0;
  if (rename(from, to) != 0) {
    *error = errno;
    return 0;
  }
  SyncFolderOf(to);
  return 1;
}
