// Replacing a file by another in one step: MoveFileEx with replace, written through, so a reader
// sees either the old or the new file and the new entry is on disk when the call returns.
#include "platform/replace.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

int Platform_ReplaceFile(const char *from, const char *to, int *error) {
  *error = 0;
  std::wstring source, target;
  if (!Win32_WidenPath(from, &source) || !Win32_WidenPath(to, &target)) {
    *error = ERROR_INVALID_NAME;
    return 0;
  }
  if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *error = static_cast<int>(GetLastError());
    return 0;
  }
  return 1;
}
