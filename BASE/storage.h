// File storage: the engine's one gateway to the files of every download. A few files stay open
// in least-recently-used slots; members are named by their final path, and a member whose final
// file does not exist yet lives on disk under that path plus the temporary extension until the
// file list reports it complete. One per manager, shared by all downloads, guarded by its own
// mutex, which is the innermost engine lock.
#pragma once
#include <cstdint>

#include "runtime/core.h"
#include "runtime/file.h"

constexpr int kStorageDefaultSlots = 10;
constexpr int kStorageExtensionSize = 80;
constexpr int kStoragePathSize = kFilePathSize;  // 320: member paths and disk names

// Access a slot's file was opened with.
constexpr uint32_t kStorageAccessRead = 1;
constexpr uint32_t kStorageAccessWrite = 2;  // read and write

// Rename flag of Storage_Rename.
constexpr int kStorageCloseOnly = 0;
constexpr int kStorageRenameFinal = 1;

struct StorageSlotStruct {
  uint8_t Open;
  uint32_t Access;
  char MemberPath[kStoragePathSize];
  uint32_t MemberKey;       // CRC-32 of the upper-cased path: only a first filter, paths compare exactly
  int64_t CachedPosition;   // -1 when unknown
  int64_t Size;
  uint32_t Time;            // packed minutes
  FileStruct *File;
  double LastUse;           // engine seconds; 0 for a slot never used
  StorageSlotStruct *Next;
};

struct StorageStruct {
  const char *ClassCheck;
  MutexStruct *Mutex;
  FileStruct *FileSystem;  // existence, size and time queries and renames; never holds a file open
  char Extension[kStorageExtensionSize];
  int32_t SlotCount;
  int32_t OpenFiles;
  StorageSlotStruct *Slots;  // newest first
  int32_t SlotsInList;
};

// New storage with its mutex, file-system object and 10 empty slots.
int Storage_Open(StorageStruct **storage);
// Closes every open file and clears the handle.
int Storage_Close(StorageStruct **storage);
// Removes slots from the front (closing their files) or adds empty ones; 0 for a count below 1.
int Storage_SetSlotCount(StorageStruct *storage, int count);
// A text without a leading '.' gets one; "" switches temporary names off. No lock.
int Storage_SetExtension(StorageStruct *storage, const char *extension);
int Storage_GetExtension(StorageStruct *storage, char *buffer, int size);
// The name the member has on disk: the final path when a file exists there or no extension is
// set, else the final path plus the extension. buffer holds kStoragePathSize bytes. No lock.
int Storage_GetDiskName(StorageStruct *storage, const char *path, char *buffer);

// 1 only when exactly length bytes moved; a read of 0 bytes succeeds without touching the file.
// Member paths holding a ".." element are refused (they could leave the download's folder).
int Storage_Read(StorageStruct *storage, const char *path, int64_t position, void *buffer, int64_t length);
int Storage_Write(StorageStruct *storage, const char *path, int64_t position, const void *buffer, int64_t length);
int Storage_Truncate(StorageStruct *storage, const char *path, int64_t length);
// Ends the member at size (creating it) when the size recorded for its slot differs.
int Storage_SetFileSize(StorageStruct *storage, const char *path, int64_t size);
// Opens (creating) the member for writing and marks it sparse; 0 when either fails.
int Storage_SetSparse(StorageStruct *storage, const char *path);
// Closes the member's slot; with kStorageRenameFinal and an extension set, renames the temporary
// file to the final path (one attempt; an existing final file is never replaced; none when closing
// the member's file reported an error). Returns 1 when a slot held the member. Whether the file now has its final name: Storage_IsFinal.
int Storage_Rename(StorageStruct *storage, const char *path, int mode);
// 1 when the member's disk name is its final path (temporary names off, or a file exists
// there), as after a rename that worked; the same test as comparing Storage_GetDiskName. No lock.
int Storage_IsFinal(StorageStruct *storage, const char *path);
// From the member's open slot, else from the file under its disk name; 0 (and 0) when missing.
int Storage_GetMemberSize(StorageStruct *storage, const char *path, int64_t *size);
int Storage_GetMemberTime(StorageStruct *storage, const char *path, uint32_t *time);
// Prints the slots to the log.
int Storage_Dump(StorageStruct *storage);
