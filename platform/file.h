// The runtime library's file descriptors with share modes and the file-system calls of the file
// objects (folders, delete, move, end of file, sparse, times, free space). On Windows the handles
// are CreateFile's and the system enforces the share modes; on Linux, which has no kernel
// counterpart, they are enforced inside this process by (device, inode), which is where the
// program's own handles meet.
#pragma once
#include <cstdint>

constexpr uint32_t kPlatformFileRead = 0x1;
constexpr uint32_t kPlatformFileWrite = 0x2;
// Share bits: what other handles of this process may do while this one is open.
constexpr uint32_t kPlatformShareRead = 0x1;
constexpr uint32_t kPlatformShareWrite = 0x2;

// The error numbers the callers test, under their own names. On Windows opening, closing,
// reading, writing and the size give the runtime library's errno numbers, as its descriptors
// do, and the folder and name calls the system's codes; on Linux all are errno values.
#ifdef _WIN32
constexpr int kPlatformErrorSharing = 13;      // EACCES, the runtime's number for ERROR_SHARING_VIOLATION
constexpr int kPlatformErrorExists = 183;      // ERROR_ALREADY_EXISTS
constexpr int kPlatformErrorNotFound = 2;      // ENOENT and ERROR_FILE_NOT_FOUND alike
constexpr int kPlatformErrorInvalid = 22;      // EINVAL
#else
constexpr int kPlatformErrorSharing = 13;      // EACCES, the runtime's sharing-violation number
constexpr int kPlatformErrorExists = 17;       // EEXIST
constexpr int kPlatformErrorNotFound = 2;      // ENOENT
constexpr int kPlatformErrorInvalid = 22;      // EINVAL
#endif

struct PlatformFileInfo {
  int64_t Size;
  int64_t AccessTime;  // seconds since 1970 UTC
  int64_t ModifyTime;
  int64_t ChangeTime;
  uint32_t Mode;       // st_mode
  int IsFolder;
};

// The length of the root a path begins with, with '/' separators: "/" on Linux; "C:/", "//host/share/"
// or a lone "/" (the current drive's) on Windows. 0 for a relative path; a root is never climbed.
int PlatformFile_RootLength(const char *path);

// 1 when the file system compares names without regard to ASCII case (Windows), 0 when names
// that differ in case are other files (Linux).
int PlatformFile_NamesIgnoreCase();

// How often a failed rename is worth trying again, a second apart: on Windows another program
// (an indexer, a virus scanner) holds a new file for a moment; on Linux a failure stays.
int PlatformFile_RenameRetries();

// Status of a path (follows links). 1 when it exists; info zeroed otherwise.
int PlatformFile_Stat(const char *path, PlatformFileInfo *info, int *error);
// 1 when the path itself (not a link) is a regular file owned by this process's user; 0 with
// *exists telling whether anything is there at all.
int PlatformFile_IsOwnRegularFile(const char *path, int *exists);

// Opens (create = 1: creating a missing file, new files 0666 less the umask) without ever
// truncating. Fails with kPlatformErrorSharing when another open handle of this process on the
// same file denies the access asked for, or is itself denied by the share bits given. Folders
// are refused (EISDIR). 1 with the handle (>= 0).
int PlatformFile_Open(const char *path, uint32_t access, uint32_t share, int create, int *handle, int *error);
// Always releases the handle, even when the kernel reports an error (the error is returned).
int PlatformFile_Close(int handle, int *error);
// Positional read and write; got/written may be short (0 at the end of the file).
int PlatformFile_Read(int handle, int64_t position, void *buffer, int64_t length, int64_t *got, int *error);
int PlatformFile_Write(int handle, int64_t position, const void *buffer, int64_t length, int64_t *written,
                       int *error);
int PlatformFile_GetSize(int handle, int64_t *size, int *error);
int PlatformFile_Truncate(int handle, int64_t size, int *error);
int PlatformFile_Sync(int handle, int *error);
// Linux files are sparse wherever nothing was written: success for an open regular file.
int PlatformFile_SetSparse(int handle, int *error);
// Bytes the file really occupies on disk (for checking sparseness).
int PlatformFile_GetAllocatedSize(int handle, int64_t *bytes, int *error);

int PlatformFile_MakeFolder(const char *path, int *error);  // 0777 less the umask
int PlatformFile_RemoveFolder(const char *path, int *error);
int PlatformFile_Delete(const char *path, int *error);
// Never replaces: fails with kPlatformErrorExists when the new name exists.
int PlatformFile_Rename(const char *oldPath, const char *newPath, int *error);
// The same through link and unlink, for file systems without renameat2.
int PlatformFile_RenameByLink(const char *oldPath, const char *newPath, int *error);
int PlatformFile_SetTimes(const char *path, int64_t accessTime, int64_t modifyTime, int *error);
// Bytes free for this user on the file system holding the path.
int PlatformFile_GetFreeSpace(const char *path, int64_t *bytes, int *error);
// Copies the file's bytes to a new name, replacing a file there. 0 with the error number, and
// nothing left under the new name on Linux, when it fails.
int PlatformFile_Copy(const char *from, const char *to, int *error);
// The absolute path of an existing file or folder with every link, "." and ".." resolved.
// 0 with the error number when it does not exist or the result does not fit in size.
int PlatformFile_RealPath(const char *path, char *buffer, int size, int *error);
