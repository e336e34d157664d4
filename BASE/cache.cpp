// Block cache between the file lists and the storage, shared by every download. One buffer is
// carved into fixed-size blocks; each file's blocks sit in a list ordered by offset, found
// through a 32-bucket index that is only a starting point. Dirty blocks leave in runs of
// contiguous blocks; when memory runs short the oldest blocks go twenty at a time, clean ones
// first. A dirty block whose write keeps failing is not silently dropped: its range is kept as
// lost until the owner of the have bits takes it (Cache_TakeLostRanges).
#include "BASE/cache.h"

#include <cstring>

#include "BASE/alert.h"
#include "BASE/storage.h"
#include "runtime/file.h"
#include "runtime/winsys.h"

// Shared with cache_parent.cpp, which checks handles too.
extern const char kCacheTag[];
const char kCacheTag[] = "cache.c";

constexpr int kCacheFileChunk = 50;
constexpr int kCacheBlockChunk = 250;
constexpr double kCacheMegabyte = 1048576.0;
constexpr int kCacheTraceSize = 1024;

struct CacheLostStruct {
  char Name[kCacheNameSize];
  uint64_t Offset;
  uint64_t Length;
  CacheLostStruct *Next;
};

template <typename... Args>
static void PostInfo(FormatOf<Args...> format, Args... args) {
  Alert_Post(kAlertInformation, kAlertLevelNormal, format, args...);
}
template <typename... Args>
static void PostWarning(FormatOf<Args...> format, Args... args) {
  Alert_Post(kAlertWarning, kAlertLevelNormal, format, args...);
}
template <typename... Args>
static void PostError(FormatOf<Args...> format, Args... args) {
  Alert_Post(kAlertError, kAlertLevelNormal, format, args...);
}

static int Lock(CacheStruct *cache) { return Mutex_Lock(cache->Mutex, -1, CORE_SITE); }
static void Unlock(CacheStruct *cache) { Mutex_Unlock(cache->Mutex, CORE_SITE); }

static uint64_t BlockEnd(const CacheMemberStruct *block) {
  return block->Offset + static_cast<uint64_t>(block->Length);
}

// Both the cache's and the file's counter move together.
#define CACHE_COUNT(cache, file, field, delta) \
  do {                                         \
    (cache)->Counters.field += (delta);        \
    (file)->Counters.field += (delta);         \
  } while (0)

// ---- trace ----------------------------------------------------------------------------------

// Switched on by nothing in the engine; kept so a developer can follow the blocks of a file.
static void Trace(CacheStruct *cache, CacheFileStruct *file, CacheMemberStruct *block, const char *event) {
  if (!cache->TraceToAlerts && !cache->TraceToFile) return;
  char line[kCacheTraceSize];
  String_Format(line, sizeof(line), "%10.3f : [%s] [%.8X:%d] [O:%I64d L:%d] [%I64d:%.3f] %s",
                Time_GetSeconds() - cache->StartTime, file->Name,
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)), block->Dirty,
                static_cast<int64_t>(block->Offset), block->Length, static_cast<int64_t>(block->Hits),
                block->LastUse - block->Created, event);
  if (cache->TraceToAlerts) Alert_Post(kAlertInformation, kAlertLevelVerbose, "%s", line);
  if (cache->TraceToFile) {
    char path[kFilePathSize];
    WinSys_GetProgramFolder(path, sizeof(path));
    String_AppendN(path, "cache.log", sizeof(path));
    FileStruct *log = nullptr;
    File_Create(&log);
    if (File_Open(log, path, kFileWrite | kFileAppend)) {
      File_Print(log, "%s\n", line);
      File_Close(log);
    }
    File_Destroy(&log);
  }
}

// ---- lost ranges ----------------------------------------------------------------------------

static void RecordLost(CacheStruct *cache, CacheFileStruct *file, uint64_t offset, uint64_t length) {
  uint64_t end = offset + length;
  for (CacheLostStruct *lost = cache->Lost; lost != nullptr; lost = lost->Next) {
    if (!String_Equal(lost->Name, file->Name)) continue;
    uint64_t lostEnd = lost->Offset + lost->Length;
    if (offset > lostEnd || end < lost->Offset) continue;
    uint64_t first = offset < lost->Offset ? offset : lost->Offset;
    uint64_t last = end > lostEnd ? end : lostEnd;
    lost->Offset = first;
    lost->Length = last - first;
    return;
  }
  CacheLostStruct *fresh = MEMORY_NEW(CacheLostStruct);
  String_Copy(fresh->Name, file->Name);
  fresh->Offset = offset;
  fresh->Length = length;
  fresh->Next = cache->Lost;
  cache->Lost = fresh;
  cache->LostCount++;
}

// ---- file records and the bucket index ------------------------------------------------------

static uint32_t NameKey(const char *name) {
  uint32_t key = 0;
  String_Crc32(name, 0, &key);
  return key;
}

// Files may grow past the size the width was computed from: the last bucket takes the rest.
static int Bucket(const CacheFileStruct *file, uint64_t offset) {
  uint64_t bucket = offset / file->BucketWidth;
  return bucket >= kCacheIndexBuckets ? kCacheIndexBuckets - 1 : static_cast<int>(bucket);
}

static void IndexAdd(CacheFileStruct *file, CacheMemberStruct *block) {
  if (file->BucketWidth == 0) return;
  CacheMemberStruct **slot = &file->Index[Bucket(file, block->Offset)];
  if (*slot == nullptr || (*slot)->Offset > block->Offset) *slot = block;
}

static void IndexRemove(CacheFileStruct *file, CacheMemberStruct *block) {
  if (file->BucketWidth == 0) return;
  CacheMemberStruct **slot = &file->Index[Bucket(file, block->Offset)];
  if (*slot == block) *slot = nullptr;
}

static CacheMemberStruct *IndexFind(CacheFileStruct *file, uint64_t offset) {
  if (file->BucketWidth == 0) return nullptr;
  for (int bucket = Bucket(file, offset); bucket >= 0; bucket--) {
    CacheMemberStruct *block = file->Index[bucket];
    if (block != nullptr && block->Offset < offset) return block;
  }
  return nullptr;
}

// A new size gives a new width; the index is then filled again from the ordered list.
static void SetIndexWidth(CacheFileStruct *file, int64_t size) {
  uint64_t width = size > 0 ? (static_cast<uint64_t>(size) + kCacheIndexBuckets - 1) / kCacheIndexBuckets : 0;
  if (width == file->BucketWidth) return;
  file->BucketWidth = width;
  for (CacheMemberStruct *&slot : file->Index) slot = nullptr;
  for (CacheMemberStruct *block = file->First; block != nullptr; block = block->Next) IndexAdd(file, block);
}

// The file's record, made on first use; null for a name that does not fit (a cut name would be
// another file).
static CacheFileStruct *FindFile(CacheStruct *cache, const char *name) {
  uint32_t key = NameKey(name);
  double now = Time_GetSeconds();
  for (CacheFileStruct *file = cache->Files; file != nullptr; file = file->Next) {
    if (file->NameKey == key && String_Equal(file->Name, name)) {
      file->LastUse = now;
      return file;
    }
  }
  if (String_Length(name) >= kCacheNameSize) {
    PostError("Cache file name too long (%.64s...)", name);
    return nullptr;
  }
  auto *file = static_cast<CacheFileStruct *>(Pool_Alloc(cache->FilePool, sizeof(CacheFileStruct), CORE_SITE));
  *file = CacheFileStruct{};
  file->NameKey = key;
  String_Copy(file->Name, name);
  int64_t size = 0;
  if (Storage_GetMemberSize(cache->Storage, name, &size)) {
    file->Size = size;
    Storage_GetMemberTime(cache->Storage, name, &file->Time);
    SetIndexWidth(file, size);
  } else {
    file->Size = -1;
  }
  file->LastUse = now;
  if (cache->LastFile == nullptr) {
    cache->Files = file;
  } else {
    cache->LastFile->Next = file;
  }
  cache->LastFile = file;
  return file;
}

static void UnlinkFile(CacheStruct *cache, CacheFileStruct *file) {
  CacheFileStruct *previous = nullptr;
  for (CacheFileStruct *at = cache->Files; at != nullptr; previous = at, at = at->Next) {
    if (at != file) continue;
    if (previous == nullptr) {
      cache->Files = at->Next;
    } else {
      previous->Next = at->Next;
    }
    if (cache->LastFile == at) cache->LastFile = previous;
    break;
  }
  Pool_Free(cache->FilePool, &file, sizeof(CacheFileStruct), CORE_SITE);
}

// ---- blocks of a file -----------------------------------------------------------------------

static CacheMemberStruct *FindBlock(CacheFileStruct *file, uint64_t offset) {
  CacheMemberStruct *block = IndexFind(file, offset);
  while (block != nullptr && BlockEnd(block) >= offset) block = block->Previous;
  for (block = block != nullptr ? block : file->First; block != nullptr; block = block->Next) {
    if (block->Offset > offset) return nullptr;
    if (offset < BlockEnd(block)) return block;
  }
  return nullptr;
}

static void AttachBlock(CacheFileStruct *file, CacheMemberStruct *block) {
  CacheMemberStruct *after = IndexFind(file, block->Offset);
  CacheMemberStruct *at = after != nullptr ? after->Next : file->First;
  while (at != nullptr && at->Offset <= block->Offset) {
    after = at;
    at = at->Next;
  }
  block->Previous = after;
  block->Next = at;
  if (after == nullptr) {
    file->First = block;
  } else {
    after->Next = block;
  }
  if (at == nullptr) {
    file->Last = block;
  } else {
    at->Previous = block;
  }
  IndexAdd(file, block);
  file->BlockCount++;
}

static void DetachBlock(CacheFileStruct *file, CacheMemberStruct *block) {
  IndexRemove(file, block);
  if (block->Previous == nullptr) {
    file->First = block->Next;
  } else {
    block->Previous->Next = block->Next;
  }
  if (block->Next == nullptr) {
    file->Last = block->Previous;
  } else {
    block->Next->Previous = block->Previous;
  }
  block->Previous = block->Next = nullptr;
  file->BlockCount--;
}

// ---- writing out ------------------------------------------------------------------------------

static int FlushBlock(CacheStruct *cache, CacheFileStruct *file, CacheMemberStruct *block) {
  if (!block->Dirty || block->Length <= 0) return 1;
  if (!Storage_Write(cache->Storage, file->Name, static_cast<int64_t>(block->Offset), block->Data, block->Length)) {
    file->WriteFailures++;
    block->WriteFailures++;
    PostError("IO Failure, write not successfully performed [%I64d:%d] (%d) (%s)", static_cast<int64_t>(block->Offset),
              block->Length, file->WriteFailures, file->Name);
    return 0;
  }
  Trace(cache, file, block, "Write flush");
  block->Dirty = 0;
  block->WriteFailures = 0;
  CACHE_COUNT(cache, file, DirtyNow, -1);
  CACHE_COUNT(cache, file, BlocksWritten, 1);
  return 1;
}

// Writes the run of contiguous dirty blocks that holds the block; 0 at the first failed write.
static int WriteContiguous(CacheStruct *cache, CacheFileStruct *file, CacheMemberStruct *block) {
  if (!block->Dirty || block->Length <= 0) return 1;
  CacheMemberStruct *start = block;
  int back = 0;
  while (start->Previous != nullptr && start->Previous->Dirty && BlockEnd(start->Previous) == start->Offset) {
    start = start->Previous;
    back++;
  }
  if (cache->TraceToAlerts || cache->TraceToFile) {
    char event[64];
    String_Format(event, sizeof(event), "Start Contiguous (%d)", back);
    Trace(cache, file, start, event);
  }
  for (CacheMemberStruct *at = start;;) {
    if (!FlushBlock(cache, file, at)) return 0;
    CacheMemberStruct *next = at->Next;
    if (next == nullptr || !next->Dirty || next->Offset != BlockEnd(at)) break;
    at = next;
  }
  CACHE_COUNT(cache, file, WriteRuns, 1);
  return 1;
}

constexpr int kCacheBlockKept = 0;
constexpr int kCacheBlockFreed = 1;
constexpr int kCacheBlockLost = 2;  // freed, its dirty data given up

// Frees a block after writing its run. A block whose write failed stays, to be tried again,
// unless force is set: its data is then given up and its range recorded as lost.
static int FreeBlock(CacheStruct *cache, CacheFileStruct *file, CacheMemberStruct *block, int force) {
  WriteContiguous(cache, file, block);
  int result = kCacheBlockFreed;
  if (block->Dirty) {
    if (!force) return kCacheBlockKept;
    RecordLost(cache, file, block->Offset, static_cast<uint64_t>(block->Length));
    block->Dirty = 0;
    CACHE_COUNT(cache, file, DirtyNow, -1);
    result = kCacheBlockLost;
  }
  Trace(cache, file, block, "Free");
  DetachBlock(file, block);
  block->Next = cache->FreeBlocks;
  cache->FreeBlocks = block;
  if (block->Hits == 0) CACHE_COUNT(cache, file, FreedUnused, 1);
  if (block->Hits > cache->Counters.MaxHits) cache->Counters.MaxHits = block->Hits;
  if (block->Hits > file->Counters.MaxHits) file->Counters.MaxHits = block->Hits;
  cache->FreeCount++;
  block->LastUse = 0;
  block->Length = 0;
  block->WriteFailures = 0;
  return result;
}

// Frees up to ReclaimCount of the oldest blocks, a clean block counting AgeFactor times older.
static void Reclaim(CacheStruct *cache) {
  CacheReclaimSlotStruct *slots = cache->ReclaimSlots;
  for (int i = 0; i < cache->ReclaimCount; i++) slots[i] = CacheReclaimSlotStruct{};
  double now = Time_GetSeconds();
  // The slot a newcomer replaces: the first of the youngest (empty slots have age 0).
  int youngest = 0;
  for (CacheFileStruct *file = cache->Files; file != nullptr; file = file->Next) {
    for (CacheMemberStruct *block = file->First; block != nullptr; block = block->Next) {
      double age = now - block->LastUse;
      if (!block->Dirty) age *= cache->AgeFactor;
      if (age <= slots[youngest].Age) continue;
      slots[youngest] = CacheReclaimSlotStruct{age, block, file};
      youngest = 0;
      for (int i = 1; i < cache->ReclaimCount; i++) {
        if (slots[i].Age < slots[youngest].Age) youngest = i;
      }
    }
  }
  // A file whose write failed is not tried again in the same pass.
  CacheFileStruct *failing = nullptr;
  for (int i = 0; i < cache->ReclaimCount; i++) {
    if (slots[i].Block == nullptr || slots[i].File == failing) continue;
    if (FreeBlock(cache, slots[i].File, slots[i].Block, 0) == kCacheBlockKept) failing = slots[i].File;
  }
}

static CacheMemberStruct *GetFreeBlock(CacheStruct *cache, CacheFileStruct *file) {
  if (cache->FreeBlocks == nullptr) Reclaim(cache);
  if (cache->FreeBlocks == nullptr) {
    PostError("Cache failed into random free");
    // The requesting file's first block, or when it holds none the first block of any file.
    CacheFileStruct *owner = file;
    if (owner->First == nullptr) {
      for (owner = cache->Files; owner != nullptr && owner->First == nullptr;) owner = owner->Next;
    }
    if (owner != nullptr) FreeBlock(cache, owner, owner->First, 0);
  }
  CacheMemberStruct *block = cache->FreeBlocks;
  if (block == nullptr) {
    PostError("Cache holds only data that cannot be written, refusing [%s]", file->Name);
    return nullptr;
  }
  cache->FreeBlocks = block->Next;
  block->Next = nullptr;
  cache->FreeCount--;
  return block;
}

static void FillBlock(CacheMemberStruct *block, int dirty, uint64_t hits, double now, uint64_t offset, int32_t length) {
  block->Dirty = dirty;
  block->Hits = hits;
  block->Created = block->LastUse = now;
  block->Offset = offset;
  block->Length = length;
  block->WriteFailures = 0;
}

// ---- the write and read paths -----------------------------------------------------------------

static int WriteInternal(CacheStruct *cache, CacheFileStruct *file, uint64_t offset, const uint8_t *bytes,
                         int64_t length) {
  double now = Time_GetSeconds();
  uint64_t end = offset + static_cast<uint64_t>(length);
  // No stale copy of the range may survive: every overlapping block goes, its run written first.
  CacheMemberStruct *block = IndexFind(file, offset);
  if (block == nullptr) block = file->First;
  while (block != nullptr && block->Offset < end) {
    CacheMemberStruct *next = block->Next;
    if (BlockEnd(block) > offset) FreeBlock(cache, file, block, 1);
    block = next;
  }
  if (!cache->WriteBack && !Storage_Write(cache->Storage, file->Name, static_cast<int64_t>(offset), bytes, length)) {
    return 0;
  }
  uint64_t position = offset;
  int64_t left = length;
  while (left > 0) {
    CacheMemberStruct *fresh = GetFreeBlock(cache, file);
    if (fresh == nullptr) return 0;
    int32_t take = left < fresh->Capacity ? static_cast<int32_t>(left) : static_cast<int32_t>(fresh->Capacity);
    FillBlock(fresh, cache->WriteBack, 1, now, position, take);
    AttachBlock(file, fresh);
    CACHE_COUNT(cache, file, Loads, 1);
    if (cache->WriteBack) CACHE_COUNT(cache, file, DirtyNow, 1);
    memcpy(fresh->Data, bytes + (position - offset), static_cast<size_t>(take));
    position += static_cast<uint64_t>(take);
    left -= take;
  }
  return 1;
}

static int ReadInternal(CacheStruct *cache, CacheFileStruct *file, uint64_t offset, uint8_t *bytes, int64_t length) {
  double now = Time_GetSeconds();
  if (file->Size < 0) {
    int64_t size = 0;
    if (!Storage_GetMemberSize(cache->Storage, file->Name, &size)) {
      file->Size = -1;
      PostError("Unable to retrieve size on read [%s]", file->Name);
      return 0;
    }
    file->Size = size;
    Storage_GetMemberTime(cache->Storage, file->Name, &file->Time);
    SetIndexWidth(file, size);
  }
  uint64_t window = file->PieceLength > 0
                        ? (static_cast<uint64_t>(length) > file->PieceLength ? static_cast<uint64_t>(length)
                                                                               : file->PieceLength)
                        : static_cast<uint64_t>(length) * cache->ReadMultiplier;
  window = (window + cache->BlockSize - 1) / cache->BlockSize * cache->BlockSize;
  uint64_t size = static_cast<uint64_t>(file->Size);
  uint64_t toEnd = offset < size ? size - offset : 0;
  if (window > toEnd) window = toEnd;

  uint64_t position = offset;
  int64_t copied = 0;
  while (copied < length) {
    CacheMemberStruct *block = FindBlock(file, position);
    if (block != nullptr) {
      CACHE_COUNT(cache, file, Hits, 1);
    } else {
      // Nothing left of the window means the read reaches past the file's end.
      if (window == 0) {
        PostError("Read past the end of [%s] (%I64d / %I64d)", file->Name, static_cast<int64_t>(position), file->Size);
        return 0;
      }
      block = GetFreeBlock(cache, file);
      if (block == nullptr) return 0;
      uint64_t take = window < block->Capacity ? window : block->Capacity;
      FillBlock(block, 0, 0, now, position, static_cast<int32_t>(take));
      AttachBlock(file, block);
      if (block->Next != nullptr && BlockEnd(block) > block->Next->Offset) {
        block->Length = static_cast<int32_t>(block->Next->Offset - block->Offset);
      }
      if (!Storage_Read(cache->Storage, file->Name, static_cast<int64_t>(position), block->Data, block->Length)) {
        // The block holds nothing valid: it must not be found by a later read.
        FreeBlock(cache, file, block, 1);
        return 0;
      }
      CACHE_COUNT(cache, file, Loads, 1);
      CACHE_COUNT(cache, file, BlocksRead, 1);
    }
    uint64_t available = BlockEnd(block) - position;
    uint64_t wanted = static_cast<uint64_t>(length - copied);
    uint64_t n = available < wanted ? available : wanted;
    memcpy(bytes + copied, block->Data + (position - block->Offset), static_cast<size_t>(n));
    if (n > 0) block->Hits++;
    block->LastUse = now;
    position += n;
    copied += static_cast<int64_t>(n);
    window = window > n ? window - n : 0;
  }
  return 1;
}

// ---- flushing and dropping ------------------------------------------------------------------

static int FlushFileBlocks(CacheStruct *cache, CacheFileStruct *file) {
  for (CacheMemberStruct *block = file->First; block != nullptr; block = block->Next) {
    if (!WriteContiguous(cache, file, block)) return 0;
  }
  return 1;
}

// Frees every block and the record; 0 when dirty data had to be given up.
static int DropFileBlocks(CacheStruct *cache, CacheFileStruct *file) {
  int clean = 1;
  while (file->First != nullptr) {
    if (FreeBlock(cache, file, file->First, 1) == kCacheBlockLost) clean = 0;
  }
  if (file->BlockCount > 0) PostWarning("Cache used member tracking problem (%d)", file->BlockCount);
  if (file->Counters.DirtyNow > 0) {
    PostWarning("Cache write active tracking problem (%d)", static_cast<int>(file->Counters.DirtyNow));
  }
  UnlinkFile(cache, file);
  return clean;
}

static int DropAllFiles(CacheStruct *cache) {
  int clean = 1;
  while (cache->Files != nullptr) clean &= DropFileBlocks(cache, cache->Files);
  return clean;
}

// ---- sizing ---------------------------------------------------------------------------------

static void ReportAll(CacheStruct *cache);

// With the mutex held: drops every record and block and carves the buffer anew.
static void RebuildLocked(CacheStruct *cache) {
  if (cache->TraceToAlerts && cache->FreeCount > 0) ReportAll(cache);
  DropAllFiles(cache);
  while (cache->FreeBlocks != nullptr) {
    CacheMemberStruct *block = cache->FreeBlocks;
    cache->FreeBlocks = block->Next;
    Pool_Free(cache->BlockPool, &block, sizeof(CacheMemberStruct), CORE_SITE);
    cache->FreeCount--;
  }
  if (cache->FreeCount > 0) PostWarning("Cache free member tracking problem (%d)", cache->FreeCount);
  if (cache->Counters.DirtyNow > 0) {
    PostWarning("Cache write active tracking problem (%d)", static_cast<int>(cache->Counters.DirtyNow));
  }
  cache->FreeCount = 0;
  cache->Used = 0;
  uint32_t size = cache->BufferSize;
  while (cache->Buffer != nullptr && cache->BlockSize > 0 && cache->Used + cache->BlockSize <= size) {
    auto *block = static_cast<CacheMemberStruct *>(Pool_Alloc(cache->BlockPool, sizeof(CacheMemberStruct), CORE_SITE));
    *block = CacheMemberStruct{};
    block->Data = cache->Buffer + cache->Used;
    block->Capacity = cache->BlockSize;
    block->Next = cache->FreeBlocks;
    cache->FreeBlocks = block;
    cache->FreeCount++;
    cache->Used += cache->BlockSize;
  }
  cache->StartTime = Time_GetSeconds();
  cache->Counters = CacheCountersStruct{};
  if (cache->TraceToAlerts) {
    if (cache->FreeCount > 0) {
      Alert_Post(kAlertInformation, kAlertLevelNormal, "Cache initialized %d megs with %d members of %dk (read %dx)",
                 static_cast<int>(size >> 20), cache->FreeCount, static_cast<int>(cache->BlockSize / 1024),
                 static_cast<int>(cache->ReadMultiplier));
    } else {
      Alert_Post(kAlertInformation, kAlertLevelNormal, "Cache disabled");
    }
  }
}

int Cache_Open(CacheStruct **cache) {
  CORE_CHECK_POINTER(cache);
  CacheStruct *made = MEMORY_NEW(CacheStruct);
  made->ClassCheck = kCacheTag;
  Mutex_Create(&made->Mutex);
  Pool_Create(&made->FilePool, CORE_SITE);
  Pool_SetMemberSize(made->FilePool, sizeof(CacheFileStruct));
  Pool_SetChunkMembers(made->FilePool, kCacheFileChunk);
  Pool_Create(&made->BlockPool, CORE_SITE);
  Pool_SetMemberSize(made->BlockPool, sizeof(CacheMemberStruct));
  Pool_SetChunkMembers(made->BlockPool, kCacheBlockChunk);
  made->BufferSize = 0;
  made->LostCount = 0;
  Cache_SetWriteBack(made, 1);
  Cache_SetAgeFactor(made, kCacheDefaultAgeFactor);
  Cache_SetReadMultiplier(made, kCacheDefaultReadMultiplier);
  Cache_SetBlockSize(made, kCacheDefaultBlockSize);
  Cache_SetFreeCount(made, kCacheDefaultReclaimCount);
  *cache = made;
  return 1;
}

int Cache_Close(CacheStruct **cache) {
  CORE_CHECK_POINTER(cache);
  CacheStruct *doomed = *cache;
  CORE_CHECK_HANDLE(doomed, kCacheTag);
  Cache_SetBufferSize(doomed, 0);
  if (!Lock(doomed)) {
    PostError("Unable to lock cache mutex");
  } else {
    DropAllFiles(doomed);
    Unlock(doomed);
  }
  Mutex_Destroy(&doomed->Mutex);
  while (doomed->Lost != nullptr) {
    CacheLostStruct *lost = doomed->Lost;
    doomed->Lost = lost->Next;
    MEMORY_DELETE(lost);
  }
  Memory_Free(doomed->ReclaimSlots, static_cast<int64_t>(sizeof(CacheReclaimSlotStruct)) * doomed->ReclaimCount, 1,
              CORE_SITE);
  Pool_Destroy(&doomed->FilePool);
  Pool_Destroy(&doomed->BlockPool);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *cache = nullptr;
  return 1;
}

int Cache_SetStorage(CacheStruct *cache, StorageStruct *storage) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(storage);
  cache->Storage = storage;
  return 1;
}

int Cache_SetBufferSize(CacheStruct *cache, uint32_t bytes) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  // A configured size arrives unchecked from the skin: refuse it rather than end the process.
  if (bytes != 0 && bytes < cache->BlockSize) {
    PostError("An invalid buffer size for cache was set (%d bytes:%d bytes)", static_cast<int>(bytes),
              static_cast<int>(cache->BlockSize));
    return 0;
  }
  if (bytes != 0 && bytes / cache->BlockSize < kCacheMinimumBlocks) {
    PostError("A minimum of 10 blocks must be specified");
    return 0;
  }
  if (!Lock(cache)) return 0;
  if (bytes != cache->BufferSize) {
    for (CacheFileStruct *file = cache->Files; file != nullptr; file = file->Next) FlushFileBlocks(cache, file);
    DropAllFiles(cache);
    if (cache->Buffer != nullptr) Memory_Free(cache->Buffer, cache->BufferSize, 1, CORE_SITE);
    cache->Buffer = bytes > 0 ? static_cast<uint8_t *>(Memory_Alloc(bytes, 1, CORE_SITE)) : nullptr;
    cache->BufferSize = bytes;
  }
  RebuildLocked(cache);
  Unlock(cache);
  return 1;
}

int Cache_GetBufferSize(CacheStruct *cache, uint32_t *bytes) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(bytes);
  *bytes = cache->BufferSize;
  return 1;
}

int Cache_SetWriteBack(CacheStruct *cache, int on) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  cache->WriteBack = on ? 1 : 0;
  return 1;
}

int Cache_SetBlockSize(CacheStruct *cache, uint32_t bytes) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  if (bytes != 0 && bytes == cache->BlockSize) return 1;
  uint32_t buffer = cache->BufferSize;
  if (bytes == 0 || (buffer > 0 && bytes > buffer)) {
    Core_SetFailSite(CORE_SITE);
    Core_Abort("An invalid block size for cache was set (%d bytes:%d bytes)\n", static_cast<int>(buffer),
               static_cast<int>(bytes));
  }
  if (buffer > 0 && buffer / bytes < kCacheMinimumBlocks) {
    Core_SetFailSite(CORE_SITE);
    Core_Abort("A minimum of 10 blocks must be specified (%d bytes:%d bytes) - %d blocks\n", static_cast<int>(buffer),
               static_cast<int>(bytes), static_cast<int>(buffer / bytes));
  }
  if (!Lock(cache)) return 0;
  cache->BlockSize = bytes;
  RebuildLocked(cache);
  Unlock(cache);
  return 1;
}

int Cache_SetFreeCount(CacheStruct *cache, int count) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  if (count == cache->ReclaimCount && cache->ReclaimSlots != nullptr) return 1;
  if (count < 1) {
    Core_SetFailSite(CORE_SITE);
    Core_Abort("An invalid free count size was specified (%d)\n", count);
  }
  if (!Lock(cache)) return 0;
  if (cache->ReclaimSlots != nullptr) {
    Memory_Free(cache->ReclaimSlots, static_cast<int64_t>(sizeof(CacheReclaimSlotStruct)) * cache->ReclaimCount, 1,
                CORE_SITE);
  }
  cache->ReclaimSlots = static_cast<CacheReclaimSlotStruct *>(
      Memory_Alloc(static_cast<int64_t>(sizeof(CacheReclaimSlotStruct)) * count, 1, CORE_SITE));
  cache->ReclaimCount = count;
  RebuildLocked(cache);
  Unlock(cache);
  return 1;
}

int Cache_SetReadMultiplier(CacheStruct *cache, uint32_t multiplier) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  cache->ReadMultiplier = multiplier;
  return 1;
}

int Cache_SetAgeFactor(CacheStruct *cache, double factor) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  cache->AgeFactor = factor;
  return 1;
}

// ---- reading and writing --------------------------------------------------------------------

int Cache_Read(CacheStruct *cache, const char *path, uint64_t offset, void *buffer, int64_t length) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(buffer);
  CORE_CHECK_POINTER(cache->Storage);
  if (length < 0) {
    PostError("Cache read of a negative length (%I64d) [%s]", length, path);
    return 0;
  }
  if (cache->BufferSize == 0) {
    return Storage_Read(cache->Storage, path, static_cast<int64_t>(offset), buffer, length);
  }
  if (!Lock(cache)) return 0;
  int result = 0;
  // The cache may have been switched off while this call waited for the lock.
  if (cache->BufferSize == 0) {
    result = Storage_Read(cache->Storage, path, static_cast<int64_t>(offset), buffer, length);
  } else if (CacheFileStruct *file = FindFile(cache, path)) {
    result = ReadInternal(cache, file, offset, static_cast<uint8_t *>(buffer), length);
  }
  Unlock(cache);
  return result;
}

int Cache_Write(CacheStruct *cache, const char *path, uint64_t offset, const void *buffer, int64_t length) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(buffer);
  CORE_CHECK_POINTER(cache->Storage);
  if (length < 0) {
    PostError("Cache write of a negative length (%I64d) [%s]", length, path);
    return 0;
  }
  if (cache->BufferSize == 0) {
    return Storage_Write(cache->Storage, path, static_cast<int64_t>(offset), buffer, length);
  }
  if (!Lock(cache)) return 0;
  int result = 0;
  if (cache->BufferSize == 0) {
    result = Storage_Write(cache->Storage, path, static_cast<int64_t>(offset), buffer, length);
  } else if (CacheFileStruct *file = FindFile(cache, path)) {
    result = WriteInternal(cache, file, offset, static_cast<const uint8_t *>(buffer), length);
  }
  Unlock(cache);
  return result;
}

int Cache_SetFileInfo(CacheStruct *cache, const char *path, uint64_t size, uint32_t pieceLength) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  if (cache->BufferSize == 0) return 1;
  if (!Lock(cache)) return 0;
  CacheFileStruct *file = FindFile(cache, path);
  if (file != nullptr) {
    file->Size = static_cast<int64_t>(size);
    file->PieceLength = pieceLength;
    SetIndexWidth(file, file->Size);
  }
  Unlock(cache);
  return file != nullptr;
}

// ---- writing out ----------------------------------------------------------------------------

int Cache_FlushFile(CacheStruct *cache, const char *path) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  if (!Lock(cache)) return 0;
  CacheFileStruct *file = FindFile(cache, path);
  int result = file != nullptr && FlushFileBlocks(cache, file);
  Unlock(cache);
  return result;
}

int Cache_FlushRange(CacheStruct *cache, const char *path, uint64_t start, uint64_t end) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  if (!Lock(cache)) return 0;
  CacheFileStruct *file = FindFile(cache, path);
  int result = file != nullptr;
  for (CacheMemberStruct *block = file != nullptr ? file->First : nullptr; block != nullptr; block = block->Next) {
    uint64_t blockEnd = BlockEnd(block);
    int touches = (start <= block->Offset && block->Offset <= end) || (start <= blockEnd && blockEnd <= end) ||
                  (block->Offset <= start && end <= blockEnd);
    if (touches && !WriteContiguous(cache, file, block)) {
      result = 0;
      break;
    }
  }
  Unlock(cache);
  return result;
}

int Cache_FlushAll(CacheStruct *cache) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  if (!Lock(cache)) return 0;
  int result = 1;
  for (CacheFileStruct *file = cache->Files; file != nullptr; file = file->Next) {
    result &= FlushFileBlocks(cache, file);
  }
  Unlock(cache);
  return result;
}

int Cache_ReleaseFile(CacheStruct *cache, const char *path) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  if (!Lock(cache)) return 0;
  CacheFileStruct *file = FindFile(cache, path);
  int result = file != nullptr && DropFileBlocks(cache, file);
  Unlock(cache);
  return result;
}

int Cache_TakeLostRanges(CacheStruct *cache, const char *path, CacheLostRangeStruct *ranges, int capacity,
                         int *count) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(ranges);
  CORE_CHECK_POINTER(count);
  *count = 0;
  if (cache->LostCount == 0) return 1;
  if (!Lock(cache)) return 0;
  CacheLostStruct **link = &cache->Lost;
  while (*link != nullptr && *count < capacity) {
    CacheLostStruct *lost = *link;
    if (!String_Equal(lost->Name, path)) {
      link = &lost->Next;
      continue;
    }
    ranges[*count] = CacheLostRangeStruct{lost->Offset, lost->Length};
    (*count)++;
    *link = lost->Next;
    MEMORY_DELETE(lost);
    cache->LostCount--;
  }
  Unlock(cache);
  return 1;
}

// ---- statistics and reports -----------------------------------------------------------------

static void ComputeFileTotals(const CacheFileStruct *file, double *efficiency, uint64_t *usage) {
  uint64_t held = 0;
  uint64_t valid = 0;
  for (const CacheMemberStruct *block = file->First; block != nullptr; block = block->Next) {
    held += block->Capacity;
    valid += static_cast<uint64_t>(block->Length);
  }
  *usage = held;
  *efficiency = held > 0 ? 100.0 * static_cast<double>(valid) / static_cast<double>(held) : 100.0;
}

static void PrintStats(CacheStruct *cache, const CacheFileStruct *file, double efficiency, uint64_t usage) {
  const CacheCountersStruct &c = file->Counters;
  uint64_t touches = c.Hits + c.Loads;
  uint64_t transfers = c.BlocksRead + c.BlocksWritten;
  if (touches > 0 && transfers > 0) {
    PostInfo("Cache ran at %.2f%% efficiency with a %.2f%% hit rate (%I64d hits, %I64d misses, %d avg), last touch %d "
             "seconds ago",
             efficiency, 100.0 * static_cast<double>(c.Hits) / static_cast<double>(touches),
             static_cast<int64_t>(c.Hits), static_cast<int64_t>(c.Loads), static_cast<int>(touches / transfers),
             static_cast<int>(Time_GetSeconds() - file->LastUse));
  }
  if (c.WriteRuns > 0) {
    PostInfo("Cache write averaged combining %.1f pieces, highest single hit was %I64d (%I64d writes, %I64d reads)",
             static_cast<double>(c.BlocksWritten) / static_cast<double>(c.WriteRuns), static_cast<int64_t>(c.MaxHits),
             static_cast<int64_t>(c.BlocksWritten), static_cast<int64_t>(c.BlocksRead));
  }
  if (usage > 0) {
    double share = cache->BufferSize > 0 ? 100.0 * static_cast<double>(usage) / cache->BufferSize : 0.0;
    PostInfo("Cache utilization was %.1f%%, or %.1f megs (block size of %dk)", share,
             static_cast<double>(usage) / kCacheMegabyte, static_cast<int>(file->PieceLength / 1024));
  }
}

int Cache_GetFileTotals(CacheStruct *cache, const char *path, double *efficiency, uint64_t *usage) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(efficiency);
  CORE_CHECK_POINTER(usage);
  *efficiency = 0;
  *usage = 0;
  if (!Lock(cache)) return 0;
  if (CacheFileStruct *file = FindFile(cache, path)) ComputeFileTotals(file, efficiency, usage);
  Unlock(cache);
  return 1;
}

int Cache_GetFileWriteFailures(CacheStruct *cache, const char *path, int *count) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  CORE_CHECK_POINTER(count);
  *count = 0;
  if (!Lock(cache)) return 0;
  if (CacheFileStruct *file = FindFile(cache, path)) *count = file->WriteFailures;
  Unlock(cache);
  return 1;
}

int Cache_ReportFile(CacheStruct *cache, const char *path) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  if (!Lock(cache)) return 0;
  if (CacheFileStruct *file = FindFile(cache, path)) {
    double efficiency = 0;
    uint64_t usage = 0;
    ComputeFileTotals(file, &efficiency, &usage);
    PrintStats(cache, file, efficiency, usage);
  }
  Unlock(cache);
  return 1;
}

// Every record's lines, with the average efficiency over the records and the total usage.
static void ReportAll(CacheStruct *cache) {
  double efficiencySum = 0;
  uint64_t usageSum = 0;
  int records = 0;
  for (CacheFileStruct *file = cache->Files; file != nullptr; file = file->Next) {
    double efficiency = 0;
    uint64_t usage = 0;
    ComputeFileTotals(file, &efficiency, &usage);
    efficiencySum += efficiency;
    usageSum += usage;
    records++;
  }
  if (records == 0) return;
  for (CacheFileStruct *file = cache->Files; file != nullptr; file = file->Next) {
    PrintStats(cache, file, efficiencySum / records, usageSum);
  }
}
