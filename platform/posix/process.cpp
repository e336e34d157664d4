// Process services over /proc, gettid, ptrace state and localtime_r.
#include "platform/process.h"
#include "platform/process_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Answers questions about the running process from /proc and system calls: its path, command line,
// thread, debugger and local time. The functions stand alone and share no state. Those that fill a
// text buffer return 0 on failure. Joining the arguments and converting the time are left to
// shared helpers.
int Platform_GetExecutablePath(char *buffer, int size) {
  if (buffer == nullptr || size < 2) return 0;
  ssize_t length = readlink("/proc/self/exe", buffer, static_cast<size_t>(size - 1));
  if (length <= 0 || length >= size - 1) {
    buffer[0] = 0;
    return 0;
  }
  buffer[length] = 0;
  return 1;
}

int Platform_IsFolderWritable(const char *folder) {
  return folder != nullptr && folder[0] != 0 && access(folder, W_OK | X_OK) == 0;
}

int Platform_GetCommandLine(char *buffer, int size) {
  if (buffer == nullptr || size < 1) return 0;
  buffer[0] = 0;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static char raw[65536];
  static const char *arguments[4096];
  ssize_t total = 0;
  while (total < static_cast<ssize_t>(sizeof(raw)) - 1) {
    ssize_t got = read(fd, raw + total, sizeof(raw) - 1 - static_cast<size_t>(total));
    if (got <= 0) break;
    total += got;
  }
  close(fd);
  if (total <= 0) return 0;
  raw[total] = 0;
  int count = 0;
  // The kernel separates arguments with zero bytes, so each step skips one string and its
  // terminator; "a\0bc\0" yields arguments at 0 and 2.
  for (ssize_t at = 0; at < total && count < 4096; at += static_cast<ssize_t>(strlen(raw + at)) + 1) {
    arguments[count++] = raw + at;
  }
  return Platform_JoinArguments(count, arguments, buffer, size);
}

uint32_t Platform_GetThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

static bool DebuggerAttached() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  ssize_t got = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = 0;
  const char *tracer = strstr(text, "TracerPid:");
  if (tracer == nullptr) return false;
  tracer += 10;
  while (*tracer == ' ' || *tracer == '\t') tracer++;
  // The number after the label is the tracer's process id, and 0 means none.
  return *tracer != '0';
}

void Platform_DebugBreak() {
  // With no debugger to catch it, SIGTRAP would by default end the process.
  if (DebuggerAttached()) raise(SIGTRAP);
}

void Platform_GetLocalTime(PlatformLocalTime *time) {
  time_t now = ::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  PlatformProcess_TakeLocalTime(local, time);
}
