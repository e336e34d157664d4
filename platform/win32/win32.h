// What the Win32 backend's files share (private to platform/win32): the system headers in one
// order, the text conversions and the handle words. The program's texts are UTF-8 and its paths
// use '/': every path goes to the wide-character calls with '\' separators and comes back with
// '/', so the modules above see one form on both systems.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Select sets as large as the poll tables of the socket layer.
#ifndef FD_SETSIZE
#define FD_SETSIZE 512
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <string>

// UTF-8 to UTF-16; false when the text is not valid UTF-8.
bool Win32_Widen(const char *text, std::wstring *wide);
// The same for a path: '/' becomes '\'.
bool Win32_WidenPath(const char *path, std::wstring *wide);
// UTF-16 to UTF-8 into a buffer; false (buffer emptied) when it does not fit.
bool Win32_Narrow(const wchar_t *wide, char *buffer, int size);
// The same for a path: '\' becomes '/'.
bool Win32_NarrowPath(const wchar_t *wide, char *buffer, int size);

// The callers keep kernel handles in int words, as the Linux side keeps descriptors: kernel
// handle values carry 32 significant bits on 64-bit Windows.
inline int Win32_HandleWord(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}
inline HANDLE Win32_WordHandle(int word) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(word));
}
inline bool Win32_FitsWord(HANDLE handle) {
  intptr_t value = reinterpret_cast<intptr_t>(handle);
  return value > 0 && value <= INT32_MAX;
}
