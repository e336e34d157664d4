// Plain POSIX descriptors; O_CLOEXEC so a started program never inherits the log.
#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

// Writes whole buffers to raw descriptors and looks after the log's descriptor, which the open
// call hands out as a positive number for the write, commit and close calls that follow. Console
// and log output share one loop that goes on after short or interrupted writes and drops the
// remaining text on another error.
static void WriteAll(int descriptor, const char *text, int length) {
  while (length > 0) {
    ssize_t done = write(descriptor, text, static_cast<size_t>(length));
    if (done < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += done;
    length -= static_cast<int>(done);
  }
}

void Platform_ConsoleWrite(const char *text, int length) { WriteAll(1, text, length); }

int Platform_LogOpen(const char *path, int append, int *error) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int descriptor = open(path, flags, 0600);
  if (descriptor < 0) {
    if (error) *error = errno;
    return 0;
  }
  if (descriptor == 0) {
    // 0 means "no file" to the caller: move the log off descriptor 0.
    int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    close(descriptor);
    if (moved < 0) {
      if (error) *error = errno;
      return 0;
    }
    descriptor = moved;
  }
  if (error) *error = 0;
  return descriptor;
}

int Platform_LogWrite(int descriptor, const char *text, int length) {
  WriteAll(descriptor, text, length);
  return 1;
}

void Platform_LogCommit(int descriptor) { fdatasync(descriptor); }

void Platform_LogClose(int descriptor) {
  // 0 is what a failed open returns, so passing that result here leaves standard input open.
  if (descriptor > 0) close(descriptor);
}
