// A file copied through a temporary name beside the target, which then replaces it: a reader of
// the target sees the old file or the whole new one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/file.h"
#include "platform/replace.h"

int PlatformFile_Copy(const char *from, const char *to, int *error) {
  *error = 0;
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = errno;
    return 0;
  }
  std::string part = std::string(to) + ".copy";
  int out = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    *error = errno;
    close(in);
    return 0;
  }
  char chunk[65536];
  ssize_t got = 0;
  while ((got = read(in, chunk, sizeof(chunk))) > 0) {
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out, chunk + done, static_cast<size_t>(got - done));
      if (put <= 0) {
        got = -1;
        break;
      }
      done += put;
    }
    if (got < 0) break;
  }
  if (got < 0 && *error == 0) *error = errno != 0 ? errno : EIO;
  close(in);
  if (close(out) != 0 && *error == 0) *error = errno;
  if (*error == 0 && Platform_ReplaceFile(part.c_str(), to, error)) return 1;
  unlink(part.c_str());
  return 0;
}
