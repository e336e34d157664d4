// File objects over the platform's descriptors. Every module that touches a file goes through
// here, so the mode bits, share rules, retries and the refusal of over-long paths hold for all
// of them. An object has no lock: its owner serialises (the dated logs use their mutex).
#include "runtime/file.h"

#include "platform/clock.h"
#include "platform/file.h"

// Keeps a file as an object holding a descriptor, a path, a mode and a position of its own, and
// turns calls on it into platform operations at explicit offsets. A caller creates the object,
// opens it, reads, writes or prints, then closes and destroys it; data calls on a closed object
// fail. Seeking changes only the stored position, which reads and writes pass to the platform and
// then advance by the bytes used on disk. Path lookups through the object leave their result in
// its Info field, from which size and time are answered later without asking the disk. The path
// helpers at the end work on plain text and need no object.
static const char kFileTag[] = "file.c";

constexpr int32_t kFileDefaultAttempts = 20;
// With the default 20 attempts, an existing file that stays busy holds File_Open for about 20 x
// 100 ms = 2 seconds before it gives up.
constexpr uint32_t kFileRetryWaitMs = 100;
constexpr int32_t kFilePrintBufferSize = 4096;
// The folder part of a path created by File_Open is taken from at most this many bytes.
constexpr int kFileFolderCut = 309;
// Reported by File_Truncate when no file is open, because the platform is not called then and sets
// no error of its own.
constexpr int kFileBadDescriptor = 9;  // EBADF
constexpr int kFileTextChunk = 4096;

// The runtime library's opening-flag numbers, printed by the open failure line.
constexpr uint32_t kOpenWriteOnly = 0x1;
constexpr uint32_t kOpenReadWrite = 0x2;
constexpr uint32_t kOpenCreate = 0x100;
constexpr uint32_t kOpenText = 0x4000;
constexpr uint32_t kOpenBinary = 0x8000;

// The limit counts the terminator: 319 bytes still fit a path field of 320, while 320 bytes are
// refused. The message shows at most the first 64 bytes.
static int PathTooLong(const char *path) {
  int length = String_Length(path);
  if (length < kFilePathSize) return 0;
  Core_Print("Path too long (%d bytes) [%.64s...]\n", length, path);
  return 1;
}

static void CopyInfo(const PlatformFileInfo &from, FileInfo *to) {
  to->Size = from.Size;
  to->AccessTime = from.AccessTime;
  to->ModifyTime = from.ModifyTime;
  to->ChangeTime = from.ChangeTime;
  to->Mode = from.Mode;
  to->IsFolder = from.IsFolder;
}

int File_Create(FileStruct **file) {
  CORE_CHECK_POINTER(file);
  FileStruct *made = MEMORY_NEW(FileStruct);
  made->ClassCheck = kFileTag;
  made->OpenAttempts = kFileDefaultAttempts;
  made->CreateFolders = 1;
  // Zero is a valid descriptor, so closed has to be a negative number; the open tests in these
  // functions all compare with zero.
  made->Descriptor = -1;
  *file = made;
  return 1;
}

int File_Destroy(FileStruct **file) {
  CORE_CHECK_POINTER(file);
  FileStruct *object = *file;
  CORE_CHECK_HANDLE(object, kFileTag);
  // Closing comes before the tag is cleared because File_Close checks the tag itself. The print
  // buffer is released with the size it was allocated with, which is why that size is kept in the
  // object.
  if (object->Descriptor >= 0) {
    Core_Print("File not properly closed on delete [%s]\n", object->Path);
    File_Close(object);
  }
  if (object->PrintBuffer) Memory_Free(object->PrintBuffer, object->PrintBufferSize, 1, CORE_SITE);
  object->ClassCheck = nullptr;
  MEMORY_DELETE(object);
  *file = nullptr;
  return 1;
}

// The count is the total number of attempts, not the extra ones after the first. With 1, File_Open
// tries once and does not sleep; with 0 or less its loop never runs and each open fails.
int File_SetRetries(FileStruct *file, int count) {
  CORE_CHECK_HANDLE(file, kFileTag);
  file->OpenAttempts = count;
  return 1;
}

int File_SetCreateDirectories(FileStruct *file, int on) {
  CORE_CHECK_HANDLE(file, kFileTag);
  // Only the value 1 switches this on; any other number, 2 for example, switches it off.
  file->CreateFolders = on == 1 ? 1 : 0;
  return 1;
}

int File_SetDebug(FileStruct *file, int on) {
  CORE_CHECK_HANDLE(file, kFileTag);
  file->Debug = on == 1 ? 1 : 0;
  return 1;
}

int File_IsOpen(FileStruct *file) {
  CORE_CHECK_HANDLE(file, kFileTag);
  return file->Descriptor >= 0 ? 1 : 0;
}

// ---- opening and closing --------------------------------------------------------------------

static int FinishOpen(FileStruct *file, int descriptor, FileMode mode, int existed) {
  // Reached only with a fresh descriptor. Append merely chooses the starting position: a file of
  // 500 bytes starts at 500, and later writes continue from the stored position rather than
  // looking up the end again.
  file->Descriptor = descriptor;
  file->Position = 0;
  if (existed && (mode & kFileAppend)) {
    int error = 0;
    int64_t size = 0;
    // The size checked just before opening stands in should the descriptor not tell it.
    if (!PlatformFile_GetSize(descriptor, &size, &error)) size = file->Info.Size;
    file->Position = size;
  }
  // Write-only without append empties the file; with append, ending it at its end would change
  // nothing, and is skipped so that no failed size query can ever empty it.
  if (existed && !(mode & kFileRead) && !(mode & kFileAppend)) {
    // Append is excluded here, so the position is still 0 and the truncation leaves an empty file.
    // A file opened for both reading and writing keeps its content.
    int error = 0;
    PlatformFile_Truncate(descriptor, file->Position, &error);
  }
  return 1;
}

// Each attempt first looks the path up, and the answer picks the branch. An existing file is
// opened, with a pause and another try on failure; a missing one fails unless writing was asked
// for, and is otherwise created. An object that is already open is refused and stays as it was.
int File_Open(FileStruct *file, const char *path, FileMode mode) {
  CORE_CHECK_HANDLE(file, kFileTag);
  CORE_CHECK_POINTER(path);
  if (file->Descriptor >= 0) {
    Core_Print("Previous file [%s] must be closed before opening [%s]\n", file->Path, path);
    return 0;
  }
  uint32_t access = 0;
  if (mode & kFileRead) access |= kPlatformFileRead;
  if (mode & kFileWrite) access |= kPlatformFileWrite;
  if (access == 0) {
    Core_Print("Unknown mode [%d]\n", mode);
    return 0;
  }
  if (PathTooLong(path)) return 0;
  uint32_t share = 0;
  if (mode & kFileShareRead) share |= kPlatformShareRead;
  if (mode & kFileShareWrite) share |= kPlatformShareWrite;
  // These flags serve only the failure message and do not influence the open. A binary write-only
  // open prints 0x8000 + 0x100 + 0x1 = 00008101, a text read-write open 00004102.
  uint32_t openFlags = (mode & kFileText) ? kOpenText : kOpenBinary;
  if ((mode & kFileRead) && (mode & kFileWrite)) {
    openFlags |= kOpenReadWrite | kOpenCreate;
  } else if (mode & kFileWrite) {
    openFlags |= kOpenWriteOnly | kOpenCreate;
  }

  // Path and mode are stored before the first attempt, so they name the requested file even after
  // a failed open. File_Read and File_Write later take the text bit from this mode.
  file->Mode = mode;
  String_CopyN(file->Path, path, kFilePathSize);
  int error = kPlatformErrorNotFound;
  for (int attempt = 0; attempt < file->OpenAttempts; attempt++) {
    int descriptor = -1;
    // The lookup also fills Info, whose size FinishOpen falls back on when appending.
    if (File_GetInfo(path, &file->Info)) {
      if (PlatformFile_Open(path, access, share, 0, &descriptor, &error)) {
        return FinishOpen(file, descriptor, mode, 1);
      }
      if (file->OpenAttempts > 1) Platform_Sleep(kFileRetryWaitMs);
      continue;
    }
    if (!(mode & kFileWrite)) {
      error = kPlatformErrorNotFound;
      continue;
    }
    // Missing folders are made once, before the first try at creating the file. For
    // "logs/day/a.txt" the text is cut after the last slash, giving "logs/day/". The result is not
    // checked, since the open that follows fails and reports if the folder is still missing.
    if (attempt == 0 && file->CreateFolders) {
      char folder[kFilePathSize];
      String_CopyN(folder, path, kFileFolderCut + 1);
      const char *slash = nullptr;
      if (String_FindLastChar(folder, '/', &slash)) {
        folder[slash - folder + 1] = 0;
        FileInfo info;
        if (!File_GetInfo(folder, &info)) File_CreateDirectory(folder, 0, 0);
      }
    }
    if (PlatformFile_Open(path, access, share, 1, &descriptor, &error)) {
      // The lookup before found nothing, so Info is taken again now that the file exists. The
      // final 0 tells FinishOpen that the file is new, which skips both the append position and
      // the truncation.
      File_GetInfo(path, &file->Info);
      return FinishOpen(file, descriptor, mode, 0);
    }
    // A failed creation is final; only the opening of an existing file is retried after a wait.
    break;
  }
  file->Descriptor = -1;
  Core_Print("Unable to open file [%s][%.8X](%d : %.8X)\n", path, openFlags, error, error);
  return 0;
}

int File_Close(FileStruct *file) {
  CORE_CHECK_HANDLE(file, kFileTag);
  // Closing a closed object counts as success, so callers may close without asking first.
  if (file->Descriptor < 0) return 1;
  int error = 0;
  int closed = PlatformFile_Close(file->Descriptor, &error);
  // A failed close has still released the descriptor: keeping it would close a stranger later.
  file->Descriptor = -1;
  if (!closed) {
    Core_Print("Unable to close file [%s](%d : %.8X)\n", file->Path, error, error);
    return 0;
  }
  return 1;
}

int File_Reset(FileStruct *file) {
  CORE_CHECK_HANDLE(file, kFileTag);
  // The result of closing is ignored: with a valid object this returns 1 even when File_Close
  // reported an error.
  File_Close(file);
  return 1;
}

// ---- positions and data ---------------------------------------------------------------------

int File_Seek(FileStruct *file, int64_t offset, int origin) {
  // Only arithmetic on the stored position; the descriptor is used just to learn the size for
  // origin 2. In a file of 100 bytes, origin 2 with offset -30 gives 70, while -101 is refused. A
  // position beyond the end is accepted here, and a failed seek leaves the old position in place.
  CORE_CHECK_HANDLE(file, kFileTag);
  if (file->Descriptor < 0) {
    Core_Print("No file handle is open - cannot seek\n");
    return 0;
  }
  int error = kPlatformErrorInvalid;
  int64_t base = 0;
  bool valid = true;
  if (origin == 1) {
    base = file->Position;
  } else if (origin == 2) {
    valid = PlatformFile_GetSize(file->Descriptor, &base, &error) == 1;
  } else if (origin != 0) {
    valid = false;
  }
  int64_t target = 0;
  // The sum is checked for 64-bit overflow before it is used, so a huge offset cannot wrap round
  // into a position that looks valid.
  if (valid && (__builtin_add_overflow(base, offset, &target) || target < 0)) {
    valid = false;
    error = kPlatformErrorInvalid;
  }
  if (!valid) {
    Core_Print("Failed to seek [%s] (%d:%I64d) (%d)\n", file->Path, origin, offset, error);
    return 0;
  }
  file->Position = target;
  return 1;
}

int File_SeekFromStart(FileStruct *file, int64_t offset) { return File_Seek(file, offset, 0); }

int File_SeekFromEnd(FileStruct *file, int64_t offset) { return File_Seek(file, offset, 2); }

int File_Tell(FileStruct *file, int64_t *position) {
  CORE_CHECK_HANDLE(file, kFileTag);
  CORE_CHECK_POINTER(position);
  if (file->Descriptor < 0) {
    Core_Print("No file handle is open - cannot tell\n");
    *position = 0;
    return 0;
  }
  *position = file->Position;
  return 1;
}

// Cuts or sets the file's length at the current position, so callers seek first. The position
// itself does not move.
int File_Truncate(FileStruct *file) {
  CORE_CHECK_HANDLE(file, kFileTag);
  int error = kFileBadDescriptor;
  int64_t position = file->Position;
  if (file->Descriptor >= 0 && PlatformFile_Truncate(file->Descriptor, position, &error)) return 1;
  Core_Print("Unable to truncate file [%s] [%I64d] [%d:%.8X]\n", file->Path, position, error, error);
  return 0;
}

int File_Flush(FileStruct *file) {
  CORE_CHECK_HANDLE(file, kFileTag);
  if (file->Descriptor < 0) {
    Core_Print("No file handle is open - cannot flush\n");
    return 0;
  }
  int error = 0;
  return PlatformFile_Sync(file->Descriptor, &error);
}

int File_Read(FileStruct *file, void *buffer, int length, int *read) {
  CORE_CHECK_HANDLE(file, kFileTag);
  CORE_CHECK_POINTER(buffer);
  CORE_CHECK_POINTER(read);
  *read = 0;
  if (file->Descriptor < 0) {
    Core_Print("File not opened for read [%s](%d)\n", file->Path, length);
    return 0;
  }
  if (length <= 0) return 0;
  int error = 0;
  int64_t got = 0;
  if (!PlatformFile_Read(file->Descriptor, file->Position, buffer, length, &got, &error)) {
    Core_Print("Failed on File_Read [%s] %d (%d)\n", file->Path, length, error);
    return 0;
  }
  if (got == 0) return 0;
  // Two counts part ways in text mode: consumed is what the chunk took up on disk and moves the
  // position, count is what the caller receives. Reading the 4 bytes "a CR LF b" returns 3 bytes
  // and advances the position by 4.
  int64_t consumed = got;
  int count = static_cast<int>(got);
  if (file->Mode & kFileText) {
    // CR LF on disk is LF in memory; a CR that ends the chunk looks at the next byte.
    char *bytes = static_cast<char *>(buffer);
    int out = 0;
    // Compacts in place; out never passes at, so no unread byte is overwritten. Only a CR directly
    // followed by LF is dropped, and the last byte of the chunk is always kept, so a read that got
    // data never returns a count of 0.
    for (int at = 0; at < count; at++) {
      if (bytes[at] == '\r' && at + 1 < count && bytes[at + 1] == '\n') continue;
      bytes[out++] = bytes[at];
    }
    // A pair split by the chunk border is joined here. With "a CR LF" on disk and a length of 2,
    // the chunk is "a CR"; the peek finds LF, the caller gets "a LF", and consumed becomes 3 so
    // that the next read does not deliver the LF again.
    if (out > 0 && bytes[out - 1] == '\r' && bytes[count - 1] == '\r') {
      char next = 0;
      int64_t peeked = 0;
      if (PlatformFile_Read(file->Descriptor, file->Position + got, &next, 1, &peeked, &error) && peeked == 1 &&
          next == '\n') {
        bytes[out - 1] = '\n';
        consumed++;
      }
    }
    count = out;
  }
  file->Position += consumed;
  *read = count;
  return 1;
}

// Writes raw bytes at the position; 1 all written, 0 failed (nothing written) or short (some).
static int WriteRaw(FileStruct *file, const char *bytes, int64_t length, int64_t *done, int *error) {
  // The position moves by what was really written, even on failure, so it stays in step with the
  // disk after a short write.
  int64_t written = 0;
  int ok = PlatformFile_Write(file->Descriptor, file->Position, bytes, length, &written, error);
  file->Position += written;
  *done += written;
  return ok;
}

int File_Write(FileStruct *file, const void *buffer, int length, int *written) {
  CORE_CHECK_HANDLE(file, kFileTag);
  CORE_CHECK_POINTER(buffer);
  CORE_CHECK_POINTER(written);
  *written = 0;
  if (file->Descriptor < 0) {
    Core_Print("File not opened for write [%s](%d)\n", file->Path, length);
    return 0;
  }
  // Nothing to write is a success with a written count of 0, though a length of 0 still needs an
  // open file.
  if (length <= 0) return 1;
  const char *bytes = static_cast<const char *>(buffer);
  int error = 0;
  int64_t done = 0;
  int ok = 1;
  if (!(file->Mode & kFileText)) {
    ok = WriteRaw(file, bytes, length, &done, &error);
  } else {
    // One byte larger than the flush limit: a round starts with at most 4095 bytes in the chunk
    // and adds up to two, CR and LF, which makes 4097.
    char chunk[kFileTextChunk + 1];
    int fill = 0;
    // Every LF goes out as CR LF. The 3 bytes "a LF b" take 4 on disk and move the position by 4,
    // yet the caller is told 3, its own length. The loop stops at the first failed chunk.
    for (int at = 0; at < length && ok; at++) {
      if (bytes[at] == '\n') chunk[fill++] = '\r';
      chunk[fill++] = bytes[at];
      if (fill >= kFileTextChunk) {
        ok = WriteRaw(file, chunk, fill, &done, &error);
        fill = 0;
      }
    }
    if (ok && fill > 0) ok = WriteRaw(file, chunk, fill, &done, &error);
  }
  if (ok) {
    *written = length;
    return 1;
  }
  // Part of the data reached the file: a short write, which the caller sees without a message.
  if (done == 0) Core_Print("Failed on File_Write [%s] %d (%d)\n", file->Path, length, error);
  return 0;
}

int File_PrintV(FileStruct *file, const char *format, va_list arguments) {
  CORE_CHECK_HANDLE(file, kFileTag);
  CORE_CHECK_POINTER(format);
  if (file->Descriptor < 0) {
    Core_Print("File not opened for print [%s](%s)\n", file->Path, format);
    return 0;
  }
  // The buffer is made at the first print and kept for later ones until File_Destroy releases it.
  if (file->PrintBufferSize < kFilePrintBufferSize) {
    if (file->PrintBuffer) Memory_Free(file->PrintBuffer, file->PrintBufferSize, 1, CORE_SITE);
    file->PrintBuffer = static_cast<char *>(Memory_Alloc(kFilePrintBufferSize, 1, CORE_SITE));
    file->PrintBufferSize = kFilePrintBufferSize;
  }
  int length = String_FormatV(file->PrintBuffer, file->PrintBufferSize, format, arguments);
  if (length < 0) {
    if (file->Debug) Core_Print("Failed on File_Print [%s](%s)\n", file->Path, format);
    return 0;
  }
  int written = 0;
  // A failed write does not change the result, and this extra message appears only with debug on.
  // The text passes through File_Write, so text mode expands its line ends too.
  if (!File_Write(file, file->PrintBuffer, length, &written) && file->Debug) {
    Core_Print("Failed on write [%s](%d)\n", file->Path, length);
  }
  return 1;
}

int File_PrintUnchecked(FileStruct *file, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = File_PrintV(file, format, arguments);
  va_end(arguments);
  return result;
}

int File_SetSparse(FileStruct *file) {
  CORE_CHECK_HANDLE(file, kFileTag);
  // A closed file gives 0 without a message, and a platform failure is printed only with debug on.
  if (file->Descriptor < 0) return 0;
  int error = 0;
  if (PlatformFile_SetSparse(file->Descriptor, &error)) return 1;
  if (file->Debug) Core_Print("Failed to set file to sparse mode (%d:%.8X)\n", error, error);
  return 0;
}

// ---- information and names ------------------------------------------------------------------

int File_SetPath(FileStruct *file, const char *path) {
  CORE_CHECK_HANDLE(file, kFileTag);
  CORE_CHECK_POINTER(path);
  if (file->Descriptor >= 0) {
    Core_Print("Previous file [%s] must be closed before opening [%s]\n", file->Path, path);
    return 0;
  }
  // A refused path leaves the old path and information untouched. A path that merely does not
  // exist is still recorded, with its information zeroed and 0 returned.
  if (PathTooLong(path)) return 0;
  String_CopyN(file->Path, path, kFilePathSize);
  return File_GetInfo(path, &file->Info);
}

int File_Exists(FileStruct *file, const char *path) {
  CORE_CHECK_HANDLE(file, kFileTag);
  CORE_CHECK_POINTER(path);
  // Replaces Info but not Path, so a following File_GetSize or File_GetTime answers for the path
  // asked about here, and with zeros if it was missing.
  return File_GetInfo(path, &file->Info);
}

int File_GetSize(FileStruct *file, int64_t *size) {
  CORE_CHECK_HANDLE(file, kFileTag);
  CORE_CHECK_POINTER(size);
  *size = file->Info.Size;
  return 1;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
static void CivilFromDays(int64_t days, int *year, int *month, int *day) {
  // Moves the day count to start at 0000-03-01. With years beginning in March the leap day comes
  // last and does not shift the months before it. Day 0 becomes 719468.
  days += 719468;
  // An era is 400 years, 146097 days; the adjustment makes the division round down for negative
  // days. 719468 gives era 4 and day 135080 within it.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days so that dividing by 365 yields whole years: (135080 - 92 + 3 - 0) /
  // 365 = 369, and the next line leaves day 306 of that year.
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March as 0, and each five of them span 153 days. Day 306 gives mp = 10, so
  // January, day 1; January and February belong to the next calendar year, hence 369 + 1600 + 1 =
  // 1970.
  int64_t mp = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

int File_GetTime(FileStruct *file, uint32_t *minutes) {
  CORE_CHECK_HANDLE(file, kFileTag);
  CORE_CHECK_POINTER(minutes);
  int64_t seconds = file->Info.ModifyTime;
  // Rounds down for times before 1970 as well: -1 second gives day -1 and 86399 seconds into it,
  // which is 23:59, instead of a negative time of day.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t ofDay = seconds - days * 86400;
  int year = 0, month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  // The packer is given the month from 0 and the year from 1900, so 1970-01-01 goes in as month 0,
  // day 1, year 70. Seconds are dropped.
  Time_PackMinutes(minutes, static_cast<uint8_t>(ofDay / 3600), static_cast<uint8_t>(ofDay / 60 % 60),
                   static_cast<uint8_t>(month - 1), static_cast<uint8_t>(day), static_cast<uint8_t>(year - 1900));
  return 1;
}

int File_Erase(FileStruct *file, const char *path) {
  CORE_CHECK_HANDLE(file, kFileTag);
  CORE_CHECK_POINTER(path);
  // A local record is used, so erasing leaves the object's own path and information as they were.
  // The lookup decides between removing a folder and deleting a file.
  FileInfo info;
  if (!File_GetInfo(path, &info)) {
    Core_Print("Unable to get info to erase [%s]\n", path);
    return 0;
  }
  int error = 0;
  if (info.IsFolder) {
    if (PlatformFile_RemoveFolder(path, &error)) return 1;
    Core_Print("Unable to erase directory [%s] [%d:%.8X]\n", path, error, error);
    return 0;
  }
  if (PlatformFile_Delete(path, &error)) return 1;
  Core_Print("Unable to erase file [%s] [%d:%.8X]\n", path, error, error);
  return 0;
}

int File_Rename(FileStruct *file, const char *oldPath, const char *newPath) {
  CORE_CHECK_HANDLE(file, kFileTag);
  CORE_CHECK_POINTER(oldPath);
  CORE_CHECK_POINTER(newPath);
  int error = 0;
  if (PlatformFile_Rename(oldPath, newPath, &error)) return 1;
  Core_Print("Unable to rename file [%s] to [%s] [%d:%.8X]\n", oldPath, newPath, error, error);
  return 0;
}

// ---- path functions -------------------------------------------------------------------------

int File_GetInfo(const char *path, FileInfo *info) {
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(info);
  *info = FileInfo{};
  // The result was zeroed above, so a caller who ignores the return value sees size 0 and no
  // folder rather than old data.
  if (PathTooLong(path)) return 0;
  char copy[kFilePathSize];
  String_CopyN(copy, path, kFilePathSize);
  int length = String_Length(copy);
  // One trailing slash is removed on a copy, so "logs/" is looked up as "logs" and the caller's
  // text stays intact. The length test keeps a lone "/" whole.
  if (length > 1 && copy[length - 1] == '/') copy[length - 1] = 0;
  PlatformFileInfo found;
  int error = 0;
  if (!PlatformFile_Stat(copy, &found, &error)) return 0;
  CopyInfo(found, info);
  return 1;
}

// Works from the full path back to the first folder that exists, then creates downwards as the
// recursion returns: for "a/b/c" with nothing there, "a", then "a/b", then "a/b/c". The text is
// cut with terminators on the way and restored before returning, so it must be writable and not
// shared during the call.
int File_CreateDirectory(char *path, int stripFileName, int verbose) {
  CORE_CHECK_POINTER(path);
  if (PathTooLong(path)) return 0;
  char *cut = nullptr;
  bool bareName = false;
  if (stripFileName == 1) {
    const char *slash = nullptr;
    if (String_FindLastChar(path, '/', &slash)) {
      cut = path + (slash - path);
      *cut = 0;
    } else {
      // A bare file name lies in the current folder: there is no folder to make, and making
      // one under the file's own name would block the file.
      bareName = true;
    }
  }
  int result = 1;
  // A length of 0 means there is nothing to make and counts as success. It also arises from
  // "/a.txt", where stripping the name leaves empty text for the root.
  int length = bareName ? 0 : String_Length(path);
  if (verbose == 1) Core_Print("Check dir [%s]\n", bareName ? "" : path);
  // A drive such as "C:" is no folder to create; the recursion arrives at it from "C:/logs" and
  // has to stop there.
  bool driveAlone = length == 2 && path[1] == ':' &&
                    ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  FileInfo info;
  if (length > 0 && !driveAlone && !File_GetInfo(path, &info)) {
    const char *slash = nullptr;
    // A slash at the very start has no parent before it, so "/logs" is created directly without
    // recursing into empty text.
    if (String_FindLastChar(path, '/', &slash) && slash > path) {
      char *separator = path + (slash - path);
      *separator = 0;
      result = File_CreateDirectory(path, 0, verbose);
      *separator = '/';
    }
    if (result) {
      int error = 0;
      // A folder that already exists counts as made. Another process may have created it since the
      // lookup, and for "logs/" the recursive call has just made "logs".
      if (PlatformFile_MakeFolder(path, &error) || error == kPlatformErrorExists) {
        if (verbose == 1) Core_Print("Create Dir = %s\n", path);
      } else {
        Core_Print("Unable to create [%d:%.8X] Dir = %s\n", error, error, path);
        result = 0;
      }
    }
  }
  if (cut) *cut = '/';
  return result;
}

int File_NormalizePath(char *path, int trailing) {
  CORE_CHECK_POINTER(path);
  if (path[0] == 0) return 1;
  for (char *p = path; *p; p++) {
    if (*p == '\\') *p = '/';
  }
  // The root is left in place and the output never shrinks below it. Reading and writing share the
  // buffer, which works because write never gets ahead of read.
  int floor = PlatformFile_RootLength(path);
  bool absolute = floor > 0;
  int read = floor;
  int write = floor;
  while (path[read] != 0) {
    int end = read;
    while (path[end] != 0 && path[end] != '/') end++;
    int length = end - read;
    bool separator = path[end] == '/';
    int next = separator ? end + 1 : end;
    if (length == 1 && path[read] == '.') {
      read = next;
      continue;
    }
    if (length == 2 && path[read] == '.' && path[read + 1] == '.') {
      // The component before, in the output, ends with the '/' at write - 1.
      int previous = write - 1;
      while (previous > floor && path[previous - 1] != '/') previous--;
      // A ".." removes the component before it, unless there is none or that one is itself a kept
      // "..". So "a/./b/../c" becomes "a/c", while the relative "../../x" stays as it is.
      bool canDrop = write > floor && !(write - 1 - previous == 2 && path[previous] == '.' && path[previous + 1] == '.');
      if (canDrop) {
        write = previous;
        read = next;
        continue;
      }
      if (absolute) {  // nothing above the root
        read = next;
        continue;
      }
    }
    // Copies the component together with its slash. An empty component is copied too, so "a//b"
    // keeps both slashes.
    for (int at = read; at < next; at++) path[write++] = path[at];
    read = next;
  }
  path[write] = 0;
  // Everything cancelled out, as in "a/..": the result is empty text even with trailing 1, and the
  // code below must not look at the byte before the start.
  if (write == 0) return 1;
  if (trailing == 1) {
    if (path[write - 1] != '/') {
      path[write] = '/';
      path[write + 1] = 0;
    }
  } else if (write > 1 && path[write - 1] == '/') {
    path[write - 1] = 0;
  }
  return 1;
}

int File_SameName(const char *a, const char *b) {
  CORE_CHECK_POINTER(a);
  CORE_CHECK_POINTER(b);
  // The texts are compared as given, without resolving them: "a/./b" and "a/b" differ unless both
  // went through File_NormalizePath first.
  return PlatformFile_NamesIgnoreCase() ? String_EqualNoCase(a, b) : String_Equal(a, b);
}

int File_GetFileName(const char *path, char *buffer, int size, int withoutExtension) {
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(buffer);
  if (size < 1) return 1;
  const char *name = path;
  for (const char *p = path; *p; p++) {
    // The name starts after the last separator or colon, so "C:a.txt" gives "a.txt" and a path
    // ending in a slash gives empty text.
    if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
  }
  String_CopyN(buffer, name, size);
  if (withoutExtension == 1) {
    const char *dot = nullptr;
    // Only the last extension goes: "a.tar.gz" becomes "a.tar", and a name whose only dot comes
    // first, such as ".cfg", becomes empty.
    if (String_FindLastChar(buffer, '.', &dot)) buffer[dot - buffer] = 0;
  }
  return 1;
}

int File_GetFreeSpace(const char *path, int64_t *bytes) {
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(bytes);
  int error = 0;
  if (PlatformFile_GetFreeSpace(path, bytes, &error)) return 1;
  Core_Print("Unable to get free space [%s] (%d)\n", path, error);
  return 0;
}
