// Block cache: recently read and written file data of every download, in fixed-size blocks
// carved from one buffer, between the file lists and the storage. Reads miss into whole blocks
// and read ahead a piece; writes land in fresh blocks that, with write-back on, stay dirty until
// they are written out in runs of contiguous blocks. One per process (the manager's), guarded by
// one mutex taken before the storage's. With a buffer size of 0 the cache is off and reads and
// writes go straight to the storage.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"
#include "runtime/pool.h"

struct ManagerStruct;
struct StorageStruct;

constexpr int kCacheNameSize = 320;
constexpr int kCacheIndexBuckets = 32;
constexpr uint32_t kCacheDefaultBlockSize = 16384;
constexpr int kCacheDefaultReclaimCount = 20;
constexpr uint32_t kCacheDefaultReadMultiplier = 4;
constexpr double kCacheDefaultAgeFactor = 10.0;
constexpr uint32_t kCacheMinimumBlocks = 10;
constexpr uint32_t kCacheMaximumBytes = 1u << 30;

// The eight counters, kept once for the cache and once per file.
struct CacheCountersStruct {
  uint64_t Hits;           // reads served from a cached block
  uint64_t Loads;          // blocks filled (read misses and writes)
  uint64_t MaxHits;        // most hits any freed block had
  uint64_t FreedUnused;    // blocks freed without a hit
  uint64_t BlocksWritten;  // blocks written back
  uint64_t WriteRuns;      // runs written
  uint64_t DirtyNow;       // dirty blocks at present
  uint64_t BlocksRead;     // blocks filled from the storage
};

struct CacheMemberStruct {
  int32_t Dirty;
  double Created;
  double LastUse;  // 0 while free
  uint64_t Hits;
  uint64_t Offset;
  uint8_t *Data;     // fixed by the rebuild that carved the block
  uint32_t Capacity;
  int32_t Length;    // valid bytes; 0 while free
  int32_t WriteFailures;  // failed writes of the data it holds now
  struct CacheFileStruct *File;  // the file whose list holds it; null while free
  CacheMemberStruct *Previous;
  CacheMemberStruct *Next;
};

struct CacheFileStruct {
  uint32_t NameKey;  // CRC-32 of the upper-cased name: a first filter, names compare exactly
  char Name[kCacheNameSize];
  int64_t Size;      // -1 unknown
  uint32_t Time;
  uint32_t PieceLength;  // 0 when not given
  CacheCountersStruct Counters;
  int32_t WriteFailures;
  CacheMemberStruct *First;  // blocks ordered by offset
  CacheMemberStruct *Last;
  int32_t BlockCount;
  double LastUse;
  CacheMemberStruct *Index[kCacheIndexBuckets];
  uint64_t BucketWidth;  // 0 = no index
  CacheFileStruct *Next;
};

struct CacheReclaimSlotStruct {
  double Age;  // 0 = empty
  CacheMemberStruct *Block;
  CacheFileStruct *File;
};

// A byte range of a file whose dirty data could not be written and was dropped.
struct CacheLostRangeStruct {
  uint64_t Offset;
  uint64_t Length;
};

struct CacheLostStruct;

struct CacheStruct {
  const char *ClassCheck;
  MutexStruct *Mutex;
  int TraceToAlerts;  // no operation sets these two
  int TraceToFile;
  int WriteBack;
  double AgeFactor;
  ManagerStruct *Manager;
  StorageStruct *Storage;
  double StartTime;
  CacheMemberStruct *FreeBlocks;
  CacheMemberStruct **Carved;  // every block of the last rebuild, in the order it was carved
  int32_t CarvedCount;
  int32_t FreeCount;
  CacheReclaimSlotStruct *ReclaimSlots;
  int32_t ReclaimCount;
  CacheFileStruct *Files;  // in order of first use
  CacheFileStruct *LastFile;
  CacheCountersStruct Counters;
  uint8_t *Buffer;
  uint8_t *Staging;  // two areas of StagingSize: runs of blocks meet the storage here in one call
  uint32_t StagingSize;
  std::atomic<uint32_t> BufferSize;  // 0 = off; read without the mutex by the off path
  uint32_t Used;
  uint32_t BlockSize;
  uint32_t ReadMultiplier;
  PoolStruct *FilePool;
  PoolStruct *BlockPool;
  CacheLostStruct *Lost;            // lost ranges not yet taken, by file
  std::atomic<int32_t> LostCount;   // entries in Lost: lets callers skip the lock when 0
};

// The cache off (buffer size 0), write-back on, blocks of 16384 bytes.
int Cache_Open(CacheStruct **cache);
// Writes out and drops everything, then frees the cache and clears the handle.
int Cache_Close(CacheStruct **cache);
// Binds the manager once (fatal the second time) and takes its storage.
int Cache_SetParent(CacheStruct *cache, ManagerStruct *manager);
// The storage below the cache; Cache_SetParent sets it from the manager.
int Cache_SetStorage(CacheStruct *cache, StorageStruct *storage);
// 0 when a size other than 0 is below one block or ten blocks, or above kCacheMaximumBytes
// (error line; nothing changes); otherwise writes everything out, drops it and carves anew.
int Cache_SetBufferSize(CacheStruct *cache, uint32_t bytes);
int Cache_GetBufferSize(CacheStruct *cache, uint32_t *bytes);
// The settings below take the mutex: another thread may be reading or writing through the cache.
int Cache_SetWriteBack(CacheStruct *cache, int on);
// Fatal for 0, or for a size that leaves fewer than ten blocks in the buffer in place.
int Cache_SetBlockSize(CacheStruct *cache, uint32_t bytes);
// Blocks reclaimed at once; fatal below 1.
int Cache_SetFreeCount(CacheStruct *cache, int count);
int Cache_SetReadMultiplier(CacheStruct *cache, uint32_t multiplier);
int Cache_SetAgeFactor(CacheStruct *cache, double factor);

// Files are named by their full path, compared exactly. A read needs the file's size, from the
// storage or Cache_SetFileInfo, and fails past the end of the file.
int Cache_Read(CacheStruct *cache, const char *path, uint64_t offset, void *buffer, int64_t length);
// With write-back off the data reaches the storage before the call returns (0 when it does not).
// A dirty block whose write fails stays cached and is tried again; when the cache holds nothing
// else it could free, the write is refused (0) rather than give up older data. Only a cached
// block that a new write overlaps is given up when it cannot be written (its range is lost).
int Cache_Write(CacheStruct *cache, const char *path, uint64_t offset, const void *buffer, int64_t length);
// Records size and piece length (creating the file's record); nothing while the cache is off.
int Cache_SetFileInfo(CacheStruct *cache, const char *path, uint64_t size, uint32_t pieceLength);
// The flushes return 0 when a block could not be written (it stays dirty and cached) or the
// mutex could not be taken.
int Cache_FlushFile(CacheStruct *cache, const char *path);
// Writes the dirty runs that touch [start, end], bounds included.
int Cache_FlushRange(CacheStruct *cache, const char *path, uint64_t start, uint64_t end);
int Cache_FlushAll(CacheStruct *cache);
// Writes out and drops the file's blocks and its record; 0 when some dirty data could not be
// written and was given up (its ranges then wait in Cache_TakeLostRanges). Resizing and closing
// the cache give up such data the same way.
int Cache_ReleaseFile(CacheStruct *cache, const char *path);

// Hands out (and forgets) up to capacity ranges of the file whose dirty data could not be
// written and was dropped; count 0 when none. Whoever holds the have bits of those bytes must
// clear them, so the pieces are fetched and verified again. Ranges of one file that touch are
// merged; more than capacity stay for the next call. Returns at once without the lock when no
// range of any file is waiting.
int Cache_TakeLostRanges(CacheStruct *cache, const char *path, CacheLostRangeStruct *ranges, int capacity,
                         int *count);

// Statistics: each finds (or creates) the file's record and refreshes its last use.
// usage = bytes held by the file's blocks; efficiency = 100 x valid bytes / held bytes (100.0
// when it holds none). Both 0 when the mutex cannot be taken.
int Cache_GetFileTotals(CacheStruct *cache, const char *path, double *efficiency, uint64_t *usage);
int Cache_GetFileWriteFailures(CacheStruct *cache, const char *path, int *count);
// Posts the file's statistics lines.
int Cache_ReportFile(CacheStruct *cache, const char *path);
