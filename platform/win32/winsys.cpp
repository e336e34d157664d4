// The Windows utilities' system services: the instance guard as a named mutex, the shell's
// folders, the version record, error texts and the system's random generator.
#include "platform/winsys.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <bcrypt.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>

namespace {

// A path from a wide call, without its trailing separator (a drive's root keeps it).
int TakeFolder(const wchar_t *wide, char *buffer, int size) {
  if (!Win32_NarrowPath(wide, buffer, size)) return 0;
  size_t length = strlen(buffer);
  while (length > 1 && buffer[length - 1] == '/' && !(length == 3 && buffer[1] == ':')) buffer[--length] = 0;
  return 1;
}

// The folder a call of the (length, buffer) kind names, as TakeFolder gives it.
int TakeFolderOf(DWORD(WINAPI *get)(DWORD, LPWSTR), char *buffer, int size) {
  if (size > 0) buffer[0] = 0;
  wchar_t path[MAX_PATH + 1];
  DWORD length = get(MAX_PATH + 1, path);
  if (length == 0 || length > MAX_PATH) return 0;
  return TakeFolder(path, buffer, size);
}

}  // namespace

int Platform_TryInstanceGuard(const char *guard, int *busy, int *error) {
  *busy = 0;
  *error = 0;
  std::wstring wide;
  if (!Win32_Widen(guard, &wide)) {
    *error = ERROR_INVALID_NAME;
    return 0;
  }
  // Asked to own at once; the handle stays open for the life of the process, so the system
  // releases the guard only when the process ends.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, wide.c_str());
  if (mutex == nullptr) {
    *error = static_cast<int>(GetLastError());
    return 0;
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) return 1;
  // It existed: it is ours only when no other process owns it (an abandoned one is free again).
  DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return 1;
  CloseHandle(mutex);
  *busy = waited == WAIT_TIMEOUT ? 1 : 0;
  if (!*busy) *error = static_cast<int>(GetLastError());
  return 0;
}

int Platform_GetShellFolder(int folderId, char *buffer, int size, int *error) {
  if (size > 0) buffer[0] = 0;
  wchar_t path[MAX_PATH];
  HRESULT result = SHGetFolderPathW(nullptr, folderId, nullptr, SHGFP_TYPE_CURRENT, path);
  if (result != S_OK) {
    *error = static_cast<int>(result);
    return 0;
  }
  if (!TakeFolder(path, buffer, size)) {
    *error = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  return 1;
}

int Platform_TryLockFile(const char *path, int *busy, int *error) {
  *busy = 0;
  std::wstring wide;
  if (!Win32_WidenPath(path, &wide)) {
    *error = ERROR_INVALID_NAME;
    return 0;
  }
  // Opened without sharing and never closed: the system drops it when the process ends.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = static_cast<int>(GetLastError());
    *busy = *error == ERROR_SHARING_VIOLATION ? 1 : 0;
    return 0;
  }
  *error = 0;
  return 1;
}

uint32_t Platform_GetUserId() { return 0; }

int Platform_GetEnvironment(const char *name, char *buffer, int size) {
  if (size > 0) buffer[0] = 0;
  std::wstring wide;
  if (!Win32_Widen(name, &wide)) return 0;
  DWORD needed = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (needed == 0) return 0;
  std::wstring value(needed, L'\0');
  DWORD length = GetEnvironmentVariableW(wide.c_str(), value.data(), needed);
  if (length == 0 || length >= needed) return 0;
  value.resize(length);
  return Win32_Narrow(value.c_str(), buffer, size) ? 1 : 0;
}

int Platform_GetHomeFolder(char *buffer, int size) {
  int error = 0;
  return Platform_GetShellFolder(kPlatformFolderProfile, buffer, size, &error);
}

int Platform_GetCurrentFolder(char *buffer, int size) { return TakeFolderOf(GetCurrentDirectoryW, buffer, size); }

int Platform_GetTempFolderName(char *buffer, int size) { return TakeFolderOf(GetTempPathW, buffer, size); }

// The user's temporary folder is closed to other users by its access list, which folders made in
// it inherit; what is left to check is that the name is a folder and no link to one elsewhere.
int Platform_PreparePrivateFolder(const char *path, int *error) {
  *error = 0;
  std::wstring wide;
  if (!Win32_WidenPath(path, &wide)) {
    *error = ERROR_INVALID_NAME;
    return 0;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    *error = static_cast<int>(GetLastError());
    return 0;
  }
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = static_cast<int>(GetLastError());
    return 0;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = ERROR_DIRECTORY;
    return 0;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    *error = ERROR_CANT_ACCESS_FILE;
    return 0;
  }
  return 1;
}

int Platform_GetOSVersion(PlatformOSVersion *version) {
  memset(version, 0, sizeof(*version));
  OSVERSIONINFOEXW info;
  memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  // GetVersionEx is what the name table was made for, deprecated or not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  BOOL read = GetVersionExW(reinterpret_cast<OSVERSIONINFOW *>(&info));
#pragma GCC diagnostic pop
  if (!read) return 0;
  version->IsWindows = 1;
  version->Platform = static_cast<int>(info.dwPlatformId);
  version->Major = static_cast<int>(info.dwMajorVersion);
  version->Minor = static_cast<int>(info.dwMinorVersion);
  version->Build = static_cast<int>(info.dwBuildNumber);
  Win32_Narrow(info.szCSDVersion, version->ServicePack, sizeof(version->ServicePack));
  version->ProductType = info.wProductType;
  version->SuiteMask = info.wSuiteMask;
  snprintf(version->System, sizeof(version->System), "Windows");
  snprintf(version->Release, sizeof(version->Release), "%d.%d", version->Major, version->Minor);
  snprintf(version->Version, sizeof(version->Version), "%d", version->Build);
  snprintf(version->Machine, sizeof(version->Machine), "x86_64");
  return 1;
}

int Platform_GetLastError() { return static_cast<int>(GetLastError()); }

int Platform_GetErrorText(int error, char *buffer, int size) {
  if (size < 1) return 0;
  buffer[0] = 0;
  wchar_t *text = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return 0;
  bool narrowed = Win32_Narrow(text, buffer, size);
  LocalFree(text);
  if (!narrowed) return 0;
  // The system ends its texts with a line break.
  size_t end = strlen(buffer);
  while (end > 0 && static_cast<unsigned char>(buffer[end - 1]) <= ' ') buffer[--end] = 0;
  return buffer[0] != 0 ? 1 : 0;
}

int Platform_GetRandomBytes(void *bytes, int length) {
  if (length < 0) return 0;
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes), static_cast<ULONG>(length),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0
             ? 1
             : 0;
}
