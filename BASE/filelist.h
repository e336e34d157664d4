// File list: the table of a torrent's files in metainfo order, laid end to end in one byte
// space. Range I/O given as torrent offsets is split at file boundaries and handed to the shared
// block cache under each file's full path (root + name); the disk side creates and sizes the
// files, gives each its final name once all its pieces are verified, and erases them. No lock:
// one download's list is used by one thread at a time; the cache and storage lock themselves.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct BitFieldStruct;
struct CacheStruct;
struct FileStruct;
struct MetaFileMemberStruct;
struct MetaFileStruct;
struct PoolStruct;
struct StorageStruct;

constexpr int kFileListNameSize = 320;
constexpr int kFileListZeroFillLimit = 5242880;
constexpr int kFileListDefaultPieceLength = 65536;

struct FileListMemberStruct {
  char OriginalName[kFileListNameSize];
  char Name[kFileListNameSize];
  int64_t Size;
  uint32_t Include;
  uint32_t Complete;
  int64_t Offset;
  int32_t FirstPiece;
  int32_t LastPiece;
  FileListMemberStruct *Next;
};

struct FileListStruct {
  const char *ClassCheck;
  BaseStruct *Base;
  CacheStruct *Cache;
  StorageStruct *Storage;
  FileStruct *File;
  int32_t ZeroFillLimit;
  int32_t PieceLength;
  uint32_t MultiFile;
  uint32_t Locked;
  FileListMemberStruct *First;
  FileListMemberStruct *Last;
  int32_t Count;
  char Root[kFileListNameSize];
  uint64_t TotalSize;
  PoolStruct *EntryPool;
};

int FileList_Create(FileListStruct **list);
int FileList_Destroy(FileListStruct **list);
// Binds the download once ("Base handle already set\n") and takes the manager's storage and cache.
int FileList_SetBase(FileListStruct *list, BaseStruct *base);
// Writes out and closes every file, then empties the list.
int FileList_Clear(FileListStruct *list);
int FileList_SetPieceLength(FileListStruct *list, int32_t bytes);
// 0 (nothing changed) for a root of 319 characters or more.
int FileList_SetRootPath(FileListStruct *list, const char *path);
int FileList_GetRootPath(FileListStruct *list, char *buffer, int size);

// Adds the files of a metainfo document. 0 with an error line for a malformed table, a path
// element that could leave the root ("..", ".", empty, separators, NUL), an over-long path or a
// negative or overflowing length; the list may then hold part of the table.
int FileList_LoadMetaFile(FileListStruct *list, MetaFileStruct *metafile);
// One key of a metainfo dictionary and its value, both read as texts (a list or dictionary
// reads as the empty text).
struct FileListPair {
  MetaFileMemberStruct *Value;
  const char *Key;
  int KeyLength;
  int KeyType;
  const char *Data;
  int Length;
  int ValueType;
};
// Reads the pair that starts at key; 0 when the key has no value (the walk ends there).
int FileList_ReadPair(MetaFileStruct *metafile, MetaFileMemberStruct *key, FileListPair *pair);
// The first key of a metainfo's root dictionary; 0 with the error line when there is none
// ("Unable to get first member from buffer", "Unexpected first member type [%d]", "Unable to
// get child").
int FileList_FirstRootKey(MetaFileStruct *metafile, MetaFileMemberStruct **key);

// 1 when the text can name one file inside a folder: not empty, not "." or "..", no separator,
// shorter than 320 bytes; else an error line and 0.
int FileList_CheckName(const char *name);
int FileList_AddMember(FileListStruct *list, FileListMemberStruct **entry);
int FileList_UpdateOffsets(FileListStruct *list);

int FileList_GetFirstMember(FileListStruct *list, FileListMemberStruct **entry);
int FileList_GetNextMember(FileListStruct *list, FileListMemberStruct *entry, FileListMemberStruct **next);
int FileList_GetNextDataMember(FileListStruct *list, FileListMemberStruct *entry, FileListMemberStruct **next);
int FileList_MemberHasData(FileListStruct *list, FileListMemberStruct *entry);
int FileList_FindMemberByPiece(FileListStruct *list, int32_t piece, FileListMemberStruct **entry);
// Names compare exactly: "A.txt" and "a.txt" are two files.
int FileList_FindMemberByName(FileListStruct *list, const char *name, FileListMemberStruct **entry);
int FileList_SetMemberName(FileListStruct *list, FileListMemberStruct *entry, const char *name);
int FileList_GetMemberName(FileListStruct *list, FileListMemberStruct *entry, char *buffer, int size);
int FileList_SetMemberOriginalName(FileListStruct *list, FileListMemberStruct *entry, const char *name);
int FileList_GetMemberOriginalName(FileListStruct *list, FileListMemberStruct *entry, char *buffer, int size);
int FileList_SetMemberSize(FileListStruct *list, FileListMemberStruct *entry, int64_t size);
int FileList_GetMemberSize(FileListStruct *list, FileListMemberStruct *entry, int64_t *size);
int FileList_SetMemberOffset(FileListStruct *list, FileListMemberStruct *entry, int64_t offset);
int FileList_GetMemberOffset(FileListStruct *list, FileListMemberStruct *entry, int64_t *offset);
int FileList_SetMemberPieces(FileListStruct *list, FileListMemberStruct *entry, int32_t first, int32_t last);
int FileList_GetMemberPieces(FileListStruct *list, FileListMemberStruct *entry, int32_t *first, int32_t *last);
int FileList_GetMemberInclude(FileListStruct *list, FileListMemberStruct *entry, uint32_t *flag);
int FileList_GetMemberComplete(FileListStruct *list, FileListMemberStruct *entry, uint32_t *flag);
// root + name; 0 when it does not fit in 320 bytes.
int FileList_GetMemberPath(FileListStruct *list, FileListMemberStruct *entry, char *buffer, int size);
int FileList_GetCount(FileListStruct *list, int32_t *count);
int FileList_GetTotalSize(FileListStruct *list, uint64_t *size);
int FileList_IsComplete(FileListStruct *list, uint32_t *flag);

int FileList_Locate(FileListStruct *list, uint64_t offset, uint64_t length, uint64_t *fileOffset,
                    FileListMemberStruct **entry);
int FileList_Write(FileListStruct *list, const void *buffer, uint64_t offset, uint64_t length);
int FileList_Read(FileListStruct *list, void *buffer, uint64_t offset, uint64_t length);
int FileList_ReadMember(FileListStruct *list, FileListMemberStruct *entry, void *buffer, uint64_t fileOffset,
                        uint64_t length);
int FileList_Print(FileListStruct *list);

// ---- files on disk --------------------------------------------------------------------------

// Creates and sizes every file (sparse, else zero-filled, polling the abort event); pieces of
// files made fresh are set in scanned. 0 after an abort or a failed write.
int FileList_CreateFiles(FileListStruct *list, BitFieldStruct *scanned, int32_t *currentPiece, int32_t *existingCount);
// mode 0: every file; mode 1: the files holding piece. A file whose pieces are all in have is
// flushed and renamed to its final name; one whose flush or rename failed stays incomplete.
// 0 when a file's data could not be written out (the other files are still done).
int FileList_MarkCompleted(FileListStruct *list, BitFieldStruct *have, int mode, int32_t piece);
int FileList_CachePiece(FileListStruct *list, int32_t piece);
int FileList_Erase(FileListStruct *list);
int FileList_SetLocked(FileListStruct *list, uint32_t locked);
// Writes out every file's dirty blocks, closes it and makes its data durable (fsync); 0 when
// any of it failed.
int FileList_SyncAll(FileListStruct *list);

int FileList_SumCacheTotals(FileListStruct *list, double *efficiency, uint64_t *usage);
int FileList_SumCacheFailures(FileListStruct *list, int32_t *count);
int FileList_CacheReleaseAll(FileListStruct *list);
int FileList_CacheCloseAll(FileListStruct *list);
int FileList_CacheFinishAll(FileListStruct *list);
