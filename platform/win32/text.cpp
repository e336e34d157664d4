// UTF-8 and UTF-16 conversions for the wide-character system calls.

#include "platform/win32/win32.h"
#include <cstring>

// Converts in two passes, the first asking for the length. A source length of -1 counts the
// terminator, so "ab" needs 3 and is cut to 2 at the end. Null fails, empty text succeeds, and
// each failure leaves wide empty.
bool Win32_Widen(const char *text, std::wstring *wide) {
  wide->clear();
  if (text == nullptr) return false;
  if (text[0] == 0) return true;
  int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (needed <= 0) return false;
  wide->resize(static_cast<size_t>(needed));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide->data(), needed) != needed) {
    wide->clear();
    return false;
  }
  wide->resize(static_cast<size_t>(needed - 1));
  return true;
}

bool Win32_WidenPath(const char *path, std::wstring *wide) {
  if (!Win32_Widen(path, wide)) return false;
  for (wchar_t &c : *wide) {
    if (c == L'/') c = L'\\';
  }
  return true;
}

bool Win32_Narrow(const wchar_t *wide, char *buffer, int size) {
  if (buffer == nullptr || size < 1) return false;
  buffer[0] = 0;
  if (wide == nullptr) return false;
  if (wide[0] == 0) return true;
  // size includes the terminator: "abc" needs 4 bytes. A failed call may have written part of the
  // text, so the buffer is emptied again.
  int written = WideCharToMultiByte(CP_UTF8, 0, wide, -1, buffer, size, nullptr, nullptr);
  if (written <= 0) {
    buffer[0] = 0;
    return false;
  }
  return true;
}

bool Win32_NarrowPath(const wchar_t *wide, char *buffer, int size) {
  if (!Win32_Narrow(wide, buffer, size)) return false;
  // The long-path prefixes are kept as the system wrote them: the folder functions above know them.
  char *p = buffer;
  // The longer prefix is tested first, as the shorter one matches it too. "\\?\C:\a" becomes
  // "\\?\C:/a".
  if (strncmp(p, "\\\\?\\UNC\\", 8) == 0) {
    p += 8;
  } else if (strncmp(p, "\\\\?\\", 4) == 0) {
    p += 4;
  }
  for (; *p; p++) {
    if (*p == '\\') *p = '/';
  }
  return true;
}
