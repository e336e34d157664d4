// File objects: the one way modules read and write files (by path, with mode bits, 64-bit
// positions, retries on a busy file), and the path helpers that need no object.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "runtime/core.h"

// FileMode bits of File_Open.
using FileMode = uint32_t;
constexpr uint32_t kFileRead = 1;
constexpr uint32_t kFileWrite = 2;
constexpr uint32_t kFileText = 16;
constexpr uint32_t kFileAppend = 32;
constexpr uint32_t kFileShareRead = 64;
constexpr uint32_t kFileShareWrite = 128;

// Size of every path field; a path of this many bytes or more is refused, never cut.
constexpr int kFilePathSize = 320;

struct FileInfo {
  int64_t Size;
  int64_t AccessTime;  // seconds since 1970 UTC
  int64_t ModifyTime;
  int64_t ChangeTime;
  uint32_t Mode;
  int IsFolder;
};

struct FileStruct {
  const char *ClassCheck;
  int Debug;
  int32_t OpenAttempts;
  int CreateFolders;
  char *PrintBuffer;
  int32_t PrintBufferSize;
  char Path[kFilePathSize];
  FileMode Mode;
  int Descriptor;  // -1 when closed
  FileInfo Info;
  int64_t Position;  // on disk, in bytes
};

int File_Create(FileStruct **file);
int File_Destroy(FileStruct **file);
int File_SetRetries(FileStruct *file, int count);
int File_SetCreateDirectories(FileStruct *file, int on);
int File_SetDebug(FileStruct *file, int on);
int File_IsOpen(FileStruct *file);

int File_Open(FileStruct *file, const char *path, FileMode mode);
// The descriptor is forgotten even when closing reports an error (result 0 then).
int File_Close(FileStruct *file);
int File_Reset(FileStruct *file);

// origin: 0 start, 1 current position, 2 end.
int File_Seek(FileStruct *file, int64_t offset, int origin);
int File_SeekFromStart(FileStruct *file, int64_t offset);
int File_SeekFromEnd(FileStruct *file, int64_t offset);
int File_Tell(FileStruct *file, int64_t *position);
int File_Truncate(FileStruct *file);
int File_Flush(FileStruct *file);
// 1 when at least one byte was read; 0 at the end of the file without a message.
int File_Read(FileStruct *file, void *buffer, int length, int *read);
// 1 only when every byte was written; a short write gives written 0 and no message.
int File_Write(FileStruct *file, const void *buffer, int length, int *written);
// 1 when the text could be formatted, whether or not it reached the file.
int File_PrintV(FileStruct *file, const char *format, va_list arguments);
int File_PrintUnchecked(FileStruct *file, const char *format, ...);
template <typename... Args>
inline int File_Print(FileStruct *file, FormatOf<Args...> format, Args... args) {
  return File_PrintUnchecked(file, format.Text, orvo_format::Pass(args)...);
}
int File_SetSparse(FileStruct *file);

// Records the path and its information without opening; 1 when it exists.
int File_SetPath(FileStruct *file, const char *path);
int File_Exists(FileStruct *file, const char *path);
// Size and time as taken when the path was last checked; always 1.
int File_GetSize(FileStruct *file, int64_t *size);
int File_GetTime(FileStruct *file, uint32_t *minutes);
int File_Erase(FileStruct *file, const char *path);
// Never replaces an existing file.
int File_Rename(FileStruct *file, const char *oldPath, const char *newPath);

int File_GetInfo(const char *path, FileInfo *info);
// In place on the caller's text, which is handed back unchanged; 1 when the folder exists after.
int File_CreateDirectory(char *path, int stripFileName, int verbose);
// In place: '/' separators, "./" dropped, "x/../" removed without climbing above the start;
// trailing 1 adds a '/' (the buffer needs room for one more byte), 0 removes one.
int File_NormalizePath(char *path, int trailing);
// 1 when the two paths name one file as the file system compares names: without regard to
// ASCII case on Windows, exactly on Linux.
int File_SameName(const char *a, const char *b);
int File_GetFileName(const char *path, char *buffer, int size, int withoutExtension);
// Bytes free for this user on the file system that holds the path.
int File_GetFreeSpace(const char *path, int64_t *bytes);
