// The console and the debug log's descriptors through the runtime library (_wsopen_s, _write,
// _commit, _close). Log descriptors are not inherited by programs the client starts.
#include "platform/console.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

void Platform_ConsoleWrite(const char *text, int length) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (length > 0) {
    DWORD done = 0;
    if (!WriteFile(out, text, static_cast<DWORD>(length), &done, nullptr) || done == 0) return;
    text += done;
    length -= static_cast<int>(done);
  }
}

int Platform_LogOpen(const char *path, int append, int *error) {
  std::wstring wide;
  if (!Win32_WidenPath(path, &wide)) {
    if (error) *error = EINVAL;
    return 0;
  }
  int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (append ? _O_APPEND : _O_TRUNC);
  int descriptor = -1;
  // Others may read a log while it is written, as a tail of the file would.
  errno_t failed = _wsopen_s(&descriptor, wide.c_str(), flags, _SH_DENYWR, _S_IREAD | _S_IWRITE);
  if (failed != 0 || descriptor < 0) {
    if (error) *error = failed != 0 ? failed : EINVAL;
    return 0;
  }
  if (descriptor == 0) {
    // 0 means "no file" to the caller.
    int moved = _dup(descriptor);
    _close(descriptor);
    if (moved <= 0) {
      if (error) *error = EMFILE;
      return 0;
    }
    descriptor = moved;
  }
  if (error) *error = 0;
  return descriptor;
}

int Platform_LogWrite(int descriptor, const char *text, int length) {
  while (length > 0) {
    int done = _write(descriptor, text, static_cast<unsigned>(length));
    if (done <= 0) return 1;
    text += done;
    length -= done;
  }
  return 1;
}

void Platform_LogCommit(int descriptor) { _commit(descriptor); }

void Platform_LogClose(int descriptor) {
  if (descriptor > 0) _close(descriptor);
}
