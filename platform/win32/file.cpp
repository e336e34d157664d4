// Files over CreateFile with the share modes the program asks for: the system enforces them
// between every handle of every process, and a conflicting open fails with
// ERROR_SHARING_VIOLATION. Renames go through MoveFileEx without replacing, so they fail while
// the new name exists. Opening, closing, reading, writing and the size report the runtime
// library's errno numbers, as its descriptors do (a sharing violation is EACCES); the other
// calls the system's codes (GetLastError).
#include "platform/file.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <winioctl.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int64_t kUnixEpochInFileTime = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
constexpr int64_t kFileTimePerSecond = 10000000;
constexpr DWORD kLargestTransfer = 1u << 30;
constexpr uint32_t kModeFolder = 0040000;
constexpr uint32_t kModeRegular = 0100000;

int Fail(int *error, int code) {
  if (error) *error = code;
  return 0;
}

int FailLast(int *error) { return Fail(error, static_cast<int>(GetLastError())); }

int64_t FromFileTime(const FILETIME &time) {
  int64_t ticks = static_cast<int64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
  return (ticks - kUnixEpochInFileTime) / kFileTimePerSecond;
}

FILETIME ToFileTime(int64_t seconds) {
  uint64_t ticks = static_cast<uint64_t>(seconds * kFileTimePerSecond + kUnixEpochInFileTime);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

HANDLE Handle(int handle) { return Win32_WordHandle(handle); }

// The C runtime's errno for a system code, as its descriptors report it: the file objects print
// these numbers for opening, closing, reading, writing and seeking (a sharing violation is
// EACCES), and the system's own codes for the folder and name calls.
int RuntimeError(DWORD code) {
  struct Row {
    DWORD Code;
    int Errno;
  };
  static const Row kRows[] = {
      {ERROR_FILE_NOT_FOUND, ENOENT},       {ERROR_PATH_NOT_FOUND, ENOENT},     {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
      {ERROR_ACCESS_DENIED, EACCES},        {ERROR_INVALID_HANDLE, EBADF},      {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
      {ERROR_INVALID_DRIVE, ENOENT},        {ERROR_NOT_SAME_DEVICE, EXDEV},     {ERROR_BAD_NETPATH, ENOENT},
      {ERROR_NETWORK_ACCESS_DENIED, EACCES}, {ERROR_BAD_NET_NAME, ENOENT},      {ERROR_FILE_EXISTS, EEXIST},
      {ERROR_CANNOT_MAKE, EACCES},          {ERROR_BROKEN_PIPE, EPIPE},         {ERROR_DISK_FULL, ENOSPC},
      {ERROR_NEGATIVE_SEEK, EINVAL},        {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},   {ERROR_BAD_PATHNAME, ENOENT},
      {ERROR_LOCK_FAILED, EACCES},          {ERROR_ALREADY_EXISTS, EEXIST},     {ERROR_FILENAME_EXCED_RANGE, ENOENT},
      {ERROR_NOT_ENOUGH_QUOTA, ENOMEM},
  };
  for (const Row &row : kRows) {
    if (row.Code == code) return row.Errno;
  }
  // From write protection to the sharing and lock violations: access refused.
  if (code >= ERROR_WRITE_PROTECT && code <= ERROR_SHARING_BUFFER_EXCEEDED) return EACCES;
  return EINVAL;
}

int FailRuntime(int *error) { return Fail(error, RuntimeError(GetLastError())); }

}  // namespace

int PlatformFile_Stat(const char *path, PlatformFileInfo *info, int *error) {
  memset(info, 0, sizeof(*info));
  std::wstring wide;
  if (!Win32_WidenPath(path, &wide)) return Fail(error, ERROR_INVALID_NAME);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return FailLast(error);
  info->IsFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
  info->Size = info->IsFolder ? 0 : static_cast<int64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  info->AccessTime = FromFileTime(data.ftLastAccessTime);
  info->ModifyTime = FromFileTime(data.ftLastWriteTime);
  info->ChangeTime = FromFileTime(data.ftCreationTime);
  uint32_t permissions = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  info->Mode = (info->IsFolder ? kModeFolder | 0111 : kModeRegular) | permissions;
  return 1;
}

// The per-user folders this is asked about are closed to other users by their access lists; what
// is left to check is that the name is a plain file and no link to one elsewhere.
int PlatformFile_IsOwnRegularFile(const char *path, int *exists) {
  *exists = 0;
  std::wstring wide;
  if (!Win32_WidenPath(path, &wide)) return 0;
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  *exists = 1;
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) ? 0 : 1;
}

int PlatformFile_Open(const char *path, uint32_t access, uint32_t share, int create, int *handle, int *error) {
  *handle = -1;
  DWORD desired = 0;
  if (access & kPlatformFileRead) desired |= GENERIC_READ;
  if (access & kPlatformFileWrite) desired |= GENERIC_WRITE;
  if (desired == 0) return Fail(error, kPlatformErrorInvalid);
  DWORD shared = 0;
  if (share & kPlatformShareRead) shared |= FILE_SHARE_READ;
  if (share & kPlatformShareWrite) shared |= FILE_SHARE_WRITE;
  std::wstring wide;
  if (!Win32_WidenPath(path, &wide)) return Fail(error, EINVAL);
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, FALSE};  // not inherited
  HANDLE file = CreateFileW(wide.c_str(), desired, shared, &attributes, create ? OPEN_ALWAYS : OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailRuntime(error);
  if (!Win32_FitsWord(file)) {
    CloseHandle(file);
    return Fail(error, EMFILE);
  }
  *handle = Win32_HandleWord(file);
  return 1;
}

int PlatformFile_Close(int handle, int *error) {
  if (!CloseHandle(Handle(handle))) return FailRuntime(error);
  return 1;
}

int PlatformFile_Read(int handle, int64_t position, void *buffer, int64_t length, int64_t *got, int *error) {
  *got = 0;
  if (length <= 0) return 1;
  DWORD asked = length > kLargestTransfer ? kLargestTransfer : static_cast<DWORD>(length);
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(position);
  at.OffsetHigh = static_cast<DWORD>(position >> 32);
  DWORD done = 0;
  if (!ReadFile(Handle(handle), buffer, asked, &done, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 1;
    return FailRuntime(error);
  }
  *got = done;
  return 1;
}

int PlatformFile_Write(int handle, int64_t position, const void *buffer, int64_t length, int64_t *written,
                       int *error) {
  *written = 0;
  const char *bytes = static_cast<const char *>(buffer);
  while (*written < length) {
    int64_t left = length - *written;
    DWORD asked = left > kLargestTransfer ? kLargestTransfer : static_cast<DWORD>(left);
    int64_t where = position + *written;
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD done = 0;
    if (!WriteFile(Handle(handle), bytes + *written, asked, &done, &at)) return FailRuntime(error);
    if (done == 0) return Fail(error, ENOSPC);
    *written += done;
  }
  return 1;
}

int PlatformFile_GetSize(int handle, int64_t *size, int *error) {
  LARGE_INTEGER value;
  if (!GetFileSizeEx(Handle(handle), &value)) {
    *size = 0;
    return FailRuntime(error);
  }
  *size = value.QuadPart;
  return 1;
}

int PlatformFile_Truncate(int handle, int64_t size, int *error) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(Handle(handle), FileEndOfFileInfo, &end, sizeof(end))) return FailLast(error);
  return 1;
}

// A handle opened for reading only has nothing of its own to flush, and the system refuses it
// the call; that is no failure of the data.
int PlatformFile_Sync(int handle, int *error) {
  if (!FlushFileBuffers(Handle(handle))) {
    if (GetLastError() == ERROR_ACCESS_DENIED) return 1;
    return FailLast(error);
  }
  return 1;
}

int PlatformFile_SetSparse(int handle, int *error) {
  DWORD returned = 0;
  if (!DeviceIoControl(Handle(handle), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    return FailLast(error);
  }
  return 1;
}

int PlatformFile_GetAllocatedSize(int handle, int64_t *bytes, int *error) {
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(Handle(handle), FileStandardInfo, &standard, sizeof(standard))) {
    *bytes = 0;
    return FailLast(error);
  }
  *bytes = standard.AllocationSize.QuadPart;
  return 1;
}

int PlatformFile_MakeFolder(const char *path, int *error) {
  std::wstring wide;
  if (!Win32_WidenPath(path, &wide)) return Fail(error, ERROR_INVALID_NAME);
  if (!CreateDirectoryW(wide.c_str(), nullptr)) return FailLast(error);
  return 1;
}

int PlatformFile_RemoveFolder(const char *path, int *error) {
  std::wstring wide;
  if (!Win32_WidenPath(path, &wide)) return Fail(error, ERROR_INVALID_NAME);
  if (!RemoveDirectoryW(wide.c_str())) return FailLast(error);
  return 1;
}

int PlatformFile_Delete(const char *path, int *error) {
  std::wstring wide;
  if (!Win32_WidenPath(path, &wide)) return Fail(error, ERROR_INVALID_NAME);
  if (!DeleteFileW(wide.c_str())) return FailLast(error);
  return 1;
}

int PlatformFile_Rename(const char *oldPath, const char *newPath, int *error) {
  std::wstring from, to;
  if (!Win32_WidenPath(oldPath, &from) || !Win32_WidenPath(newPath, &to)) return Fail(error, ERROR_INVALID_NAME);
  // MoveFile's own rule: never over an existing name, across volumes by copying.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED)) {
    DWORD code = GetLastError();
    return Fail(error, code == ERROR_FILE_EXISTS ? kPlatformErrorExists : static_cast<int>(code));
  }
  return 1;
}

// Every Windows file system renames without replacing: the one way is the same.
int PlatformFile_RenameByLink(const char *oldPath, const char *newPath, int *error) {
  return PlatformFile_Rename(oldPath, newPath, error);
}

int PlatformFile_SetTimes(const char *path, int64_t accessTime, int64_t modifyTime, int *error) {
  std::wstring wide;
  if (!Win32_WidenPath(path, &wide)) return Fail(error, ERROR_INVALID_NAME);
  HANDLE file = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailLast(error);
  FILETIME access = ToFileTime(accessTime), modify = ToFileTime(modifyTime);
  BOOL set = SetFileTime(file, nullptr, &access, &modify);
  int code = set ? 0 : static_cast<int>(GetLastError());
  CloseHandle(file);
  return set ? 1 : Fail(error, code);
}

int PlatformFile_GetFreeSpace(const char *path, int64_t *bytes, int *error) {
  *bytes = 0;
  std::wstring wide;
  if (!Win32_WidenPath(path, &wide)) return Fail(error, ERROR_INVALID_NAME);
  ULARGE_INTEGER available, total, free;
  if (!GetDiskFreeSpaceExW(wide.c_str(), &available, &total, &free)) return FailLast(error);
  *bytes = static_cast<int64_t>(available.QuadPart);
  return 1;
}

int PlatformFile_RootLength(const char *path) {
  if (path == nullptr) return 0;
  bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
  if (letter && path[1] == ':') return path[2] == '/' ? 3 : 0;  // "C:x" is relative to C:'s folder
  if (path[0] == '/' && path[1] == '/') {
    // A share's root: "//host/share/".
    int at = 2;
    for (int part = 0; part < 2; part++) {
      while (path[at] != 0 && path[at] != '/') at++;
      if (path[at] == '/') at++;
    }
    return at;
  }
  return path[0] == '/' ? 1 : 0;
}

int PlatformFile_NamesIgnoreCase() { return 1; }

int PlatformFile_RenameRetries() { return 5; }

// The system's final name of the file behind an open handle: links followed, "." and ".."
// gone, a drive letter's form.
int PlatformFile_RealPath(const char *path, char *buffer, int size, int *error) {
  if (size > 0) buffer[0] = 0;
  std::wstring wide;
  if (!Win32_WidenPath(path, &wide)) return Fail(error, ERROR_INVALID_NAME);
  HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailLast(error);
  std::wstring name(32768, L'\0');
  DWORD length = GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
  int code = length == 0 ? static_cast<int>(GetLastError()) : 0;
  CloseHandle(file);
  if (length == 0) return Fail(error, code);
  if (length >= name.size()) return Fail(error, ERROR_INSUFFICIENT_BUFFER);
  name.resize(length);
  // The long-path prefix the call puts before a drive or a share.
  if (name.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    name = L"\\\\" + name.substr(8);
  } else if (name.rfind(L"\\\\?\\", 0) == 0) {
    name = name.substr(4);
  }
  if (!Win32_NarrowPath(name.c_str(), buffer, size)) return Fail(error, ERROR_INSUFFICIENT_BUFFER);
  return 1;
}

int PlatformFile_Copy(const char *from, const char *to, int *error) {
  std::wstring source, target;
  if (!Win32_WidenPath(from, &source) || !Win32_WidenPath(to, &target)) return Fail(error, ERROR_INVALID_NAME);
  if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) return FailLast(error);
  return 1;
}
