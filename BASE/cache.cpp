// Block cache between the file lists and the storage, shared by every download. One buffer is
// carved into fixed-size blocks; each file's blocks sit in a list ordered by offset, found
// through a 32-bucket index that is only a starting point. Dirty blocks leave in runs of
// contiguous blocks; when memory runs short the oldest blocks go twenty at a time, clean ones
// first. A dirty block whose write keeps failing is not silently dropped: its range is kept as
// lost until the owner of the have bits takes it (Cache_TakeLostRanges). Statistics and the
// trace are in cache_stats.cpp.
#include "BASE/cache.h"

#include <cstring>

#include "BASE/alert.h"
#include "BASE/cache_internal.h"
#include "BASE/manager.h"
#include "BASE/storage.h"

const char kCacheTag[] = "cache.c";

constexpr int kCacheFileChunk = 50;
constexpr int kCacheBlockChunk = 250;
// Contiguous blocks go to and come from the storage in one call of up to this many bytes.
constexpr uint32_t kCacheStagingBytes = 1u << 20;

struct CacheLostStruct {
  char Name[kCacheNameSize];
  uint64_t Offset;
  uint64_t Length;
  CacheLostStruct *Next;
};

template <typename... Args>
static void PostWarning(FormatOf<Args...> format, Args... args) {
  Alert_Post(kAlertWarning, kAlertLevelNormal, format, args...);
}
template <typename... Args>
static void PostError(FormatOf<Args...> format, Args... args) {
  Alert_Post(kAlertError, kAlertLevelNormal, format, args...);
}

int Cache_Lock(CacheStruct *cache) { return Mutex_Lock(cache->Mutex, -1, CORE_SITE); }
void Cache_Unlock(CacheStruct *cache) { Mutex_Unlock(cache->Mutex, CORE_SITE); }

static uint64_t BlockEnd(const CacheMemberStruct *block) {
  return block->Offset + static_cast<uint64_t>(block->Length);
}

// Both the cache's and the file's counter move together.
#define CACHE_COUNT(cache, file, field, delta) \
  do {                                         \
    (cache)->Counters.field += (delta);        \
    (file)->Counters.field += (delta);         \
  } while (0)

// ---- lost ranges ----------------------------------------------------------------------------

static void RecordLost(CacheStruct *cache, CacheFileStruct *file, uint64_t offset, uint64_t length) {
  uint64_t end = offset + length;
  for (CacheLostStruct *lost = cache->Lost; lost != nullptr; lost = lost->Next) {
    if (!File_SameName(lost->Name, file->Name)) continue;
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

// The list is ordered, so the block after the lowest one of a bucket is the next lowest: it
// takes the slot when it lies in the same bucket, which keeps later walks short.
static void IndexRemove(CacheFileStruct *file, CacheMemberStruct *block) {
  if (file->BucketWidth == 0) return;
  int bucket = Bucket(file, block->Offset);
  CacheMemberStruct **slot = &file->Index[bucket];
  if (*slot != block) return;
  CacheMemberStruct *next = block->Next;
  *slot = next != nullptr && Bucket(file, next->Offset) == bucket ? next : nullptr;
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
CacheFileStruct *Cache_FindFile(CacheStruct *cache, const char *name) {
  uint32_t key = NameKey(name);
  double now = Time_GetSeconds();
  for (CacheFileStruct *file = cache->Files; file != nullptr; file = file->Next) {
    if (file->NameKey == key && File_SameName(file->Name, name)) {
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
  block->File = file;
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
  block->File = nullptr;
  file->BlockCount--;
}

// ---- writing out ------------------------------------------------------------------------------

static void MarkWritten(CacheStruct *cache, CacheFileStruct *file, CacheMemberStruct *block) {
  Cache_Trace(cache, file, block, "Write flush");
  block->Dirty = 0;
  block->WriteFailures = 0;
  CACHE_COUNT(cache, file, DirtyNow, -1);
  CACHE_COUNT(cache, file, BlocksWritten, 1);
}

static int FlushBlock(CacheStruct *cache, CacheFileStruct *file, CacheMemberStruct *block) {
  if (!block->Dirty || block->Length <= 0) return 1;
  if (!Storage_Write(cache->Storage, file->Name, static_cast<int64_t>(block->Offset), block->Data, block->Length)) {
    file->WriteFailures++;
    block->WriteFailures++;
    PostError("IO Failure, write not successfully performed [%I64d:%d] (%d) (%s)", static_cast<int64_t>(block->Offset),
              block->Length, file->WriteFailures, file->Name);
    return 0;
  }
  MarkWritten(cache, file, block);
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
  if (start->Previous != nullptr) {
    Cache_TraceEvent(cache, file, start, "Break backward (%I64d)", static_cast<int64_t>(start->Previous->Offset));
  }
  Cache_TraceEvent(cache, file, start, "Start Contiguous (%d)", back);
  // The run leaves in groups gathered into the staging area, one storage call per group; a
  // group the storage refuses is tried again block by block, so a failure names its block.
  uint8_t *staging = cache->Staging != nullptr ? cache->Staging + cache->StagingSize : nullptr;
  for (CacheMemberStruct *at = start; at != nullptr;) {
    CacheMemberStruct *last = at;
    uint64_t bytes = static_cast<uint64_t>(at->Length);
    while (staging != nullptr) {
      CacheMemberStruct *next = last->Next;
      if (next == nullptr || !next->Dirty || next->Length <= 0 || next->Offset != BlockEnd(last) ||
          bytes + static_cast<uint64_t>(next->Length) > cache->StagingSize) {
        break;
      }
      bytes += static_cast<uint64_t>(next->Length);
      last = next;
    }
    int grouped = 0;
    if (last != at) {
      uint64_t gathered = 0;
      for (CacheMemberStruct *member = at;; member = member->Next) {
        memcpy(staging + gathered, member->Data, static_cast<size_t>(member->Length));
        gathered += static_cast<uint64_t>(member->Length);
        if (member == last) break;
      }
      grouped = Storage_Write(cache->Storage, file->Name, static_cast<int64_t>(at->Offset), staging,
                              static_cast<int64_t>(gathered));
    }
    CacheMemberStruct *after = last->Next;
    if (after != nullptr && !(after->Dirty && after->Length > 0 && after->Offset == BlockEnd(last))) {
      Cache_TraceEvent(cache, file, last, "Break forward (%I64d)", static_cast<int64_t>(after->Offset));
    }
    for (CacheMemberStruct *member = at;; member = member->Next) {
      if (grouped) {
        MarkWritten(cache, file, member);
      } else if (!FlushBlock(cache, file, member)) {
        return 0;
      }
      if (member == last) break;
    }
    at = after != nullptr && after->Dirty && after->Length > 0 && after->Offset == BlockEnd(last) ? after : nullptr;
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
  Cache_Trace(cache, file, block, "Free");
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
  // The slot a newcomer replaces: the first of the youngest (empty slots have age 0). Blocks
  // are visited in the order they were carved, which is their order in memory: the walk runs
  // on every reclaim and would stall on each link of the files' lists.
  int youngest = 0;
  for (int32_t at = 0; at < cache->CarvedCount; at++) {
    CacheMemberStruct *block = cache->Carved[at];
    if (block->File == nullptr) continue;
    double age = now - block->LastUse;
    if (!block->Dirty) age *= cache->AgeFactor;
    if (age <= slots[youngest].Age) continue;
    slots[youngest] = CacheReclaimSlotStruct{age, block, block->File};
    youngest = 0;
    for (int i = 1; i < cache->ReclaimCount; i++) {
      if (slots[i].Age < slots[youngest].Age) youngest = i;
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
    // Written through, the data is already on disk: only the clean copy of the rest is missing.
    if (fresh == nullptr) return cache->WriteBack ? 0 : 1;
    int32_t take = left < fresh->Capacity ? static_cast<int32_t>(left) : static_cast<int32_t>(fresh->Capacity);
    FillBlock(fresh, cache->WriteBack, 1, now, position, take);
    AttachBlock(file, fresh);
    if (position == offset) {
      Cache_TraceEvent(cache, file, fresh, "Cache write miss [O:%I64d L:%I64d]", static_cast<int64_t>(offset), length);
    }
    Cache_TraceEvent(cache, file, fresh, "Cache write copy [L:%d]", take);
    CACHE_COUNT(cache, file, Loads, 1);
    if (cache->WriteBack) CACHE_COUNT(cache, file, DirtyNow, 1);
    memcpy(fresh->Data, bytes + (position - offset), static_cast<size_t>(take));
    position += static_cast<uint64_t>(take);
    left -= take;
  }
  return 1;
}

// The first block after an offset, or null.
static CacheMemberStruct *NextBlockAfter(CacheFileStruct *file, uint64_t offset) {
  CacheMemberStruct *block = IndexFind(file, offset);
  for (block = block != nullptr ? block : file->First; block != nullptr; block = block->Next) {
    if (block->Offset > offset) return block;
  }
  return nullptr;
}

// Reads in one storage call the bytes that the blocks of a run of read misses will hold: from
// the position up to the next cached block, within the window, as many whole blocks as the
// request still needs. Blocks are then filled from the staging area exactly as they would be
// one by one. 0 when the storage read fails; nothing is staged without a staging area.
// When the run lies within the request it is read straight into the caller's buffer (direct),
// which the blocks are then filled from; *base tells where the staged bytes are.
static int StageMisses(CacheStruct *cache, CacheFileStruct *file, uint64_t position, uint64_t window, int64_t wanted,
                       uint8_t *direct, const uint8_t **base, uint64_t *start, uint64_t *end) {
  *start = *end = 0;
  if (cache->Staging == nullptr || static_cast<uint64_t>(wanted) <= cache->BlockSize) return 1;
  uint64_t blocks = (static_cast<uint64_t>(wanted) + cache->BlockSize - 1) / cache->BlockSize;
  uint64_t bytes = blocks * cache->BlockSize;
  if (bytes > window) bytes = window;
  if (CacheMemberStruct *next = NextBlockAfter(file, position)) {
    if (next->Offset - position < bytes) bytes = next->Offset - position;
  }
  if (bytes > cache->StagingSize) bytes = cache->StagingSize / cache->BlockSize * cache->BlockSize;
  if (bytes == 0) return 1;
  uint8_t *into = bytes <= static_cast<uint64_t>(wanted) ? direct : cache->Staging;
  if (!Storage_Read(cache->Storage, file->Name, static_cast<int64_t>(position), into, static_cast<int64_t>(bytes))) {
    return 0;
  }
  *base = into;
  *start = position;
  *end = position + bytes;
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
  uint64_t stagedStart = 0, stagedEnd = 0;  // bytes of the file now staged, at staged
  const uint8_t *staged = nullptr;
  while (copied < length) {
    CacheMemberStruct *block = FindBlock(file, position);
    int inCaller = 0;  // the block's bytes were staged in the caller's buffer, where they belong
    if (block != nullptr) {
      CACHE_COUNT(cache, file, Hits, 1);
    } else {
      // Nothing left of the window means the read reaches past the file's end.
      if (window == 0) {
        PostError("Read past the end of [%s] (%I64d / %I64d)", file->Name, static_cast<int64_t>(position), file->Size);
        return 0;
      }
      if (position >= stagedEnd && !StageMisses(cache, file, position, window, length - copied, bytes + copied,
                                                &staged, &stagedStart, &stagedEnd)) {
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
      if (BlockEnd(block) <= stagedEnd) {
        memcpy(block->Data, staged + (position - stagedStart), static_cast<size_t>(block->Length));
        inCaller = staged != cache->Staging;
      } else if (!Storage_Read(cache->Storage, file->Name, static_cast<int64_t>(position), block->Data,
                               block->Length)) {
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
    if (!inCaller) memcpy(bytes + copied, block->Data + (position - block->Offset), static_cast<size_t>(n));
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


static void FreeCarved(CacheStruct *cache) {
  if (cache->Carved != nullptr) {
    Memory_Free(cache->Carved, static_cast<int64_t>(sizeof(CacheMemberStruct *)) * cache->CarvedCount, 1, CORE_SITE);
  }
  cache->Carved = nullptr;
  cache->CarvedCount = 0;
}

// With the mutex held: drops every record and block and carves the buffer anew.
static void RebuildLocked(CacheStruct *cache) {
  if (cache->TraceToAlerts && cache->FreeCount > 0) Cache_ReportAll(cache);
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
  FreeCarved(cache);
  uint32_t size = cache->BufferSize;
  int32_t blocks = cache->Buffer != nullptr && cache->BlockSize > 0 ? static_cast<int32_t>(size / cache->BlockSize) : 0;
  if (blocks > 0) {
    cache->Carved = static_cast<CacheMemberStruct **>(
        Memory_Alloc(static_cast<int64_t>(sizeof(CacheMemberStruct *)) * blocks, 1, CORE_SITE));
  }
  while (cache->CarvedCount < blocks) {
    auto *block = static_cast<CacheMemberStruct *>(Pool_Alloc(cache->BlockPool, sizeof(CacheMemberStruct), CORE_SITE));
    *block = CacheMemberStruct{};
    block->Data = cache->Buffer + cache->Used;
    block->Capacity = cache->BlockSize;
    block->Next = cache->FreeBlocks;
    cache->FreeBlocks = block;
    cache->Carved[cache->CarvedCount++] = block;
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
  if (!Cache_Lock(doomed)) {
    PostError("Unable to lock cache mutex");
  } else {
    DropAllFiles(doomed);
    Cache_Unlock(doomed);
  }
  Mutex_Destroy(&doomed->Mutex);
  FreeCarved(doomed);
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

int Cache_SetParent(CacheStruct *cache, ManagerStruct *manager) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(manager);
  if (cache->Manager != nullptr) {
    CORE_FAIL("Parent handle already set\n");
  }
  cache->Manager = manager;
  StorageStruct *storage = nullptr;
  Manager_GetStorage(manager, &storage);
  return Cache_SetStorage(cache, storage);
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
  // The tracked allocator ends the process beyond its limit; a size it cannot give is refused.
  if (bytes > kCacheMaximumBytes) {
    PostError("Cache size too large (%I64d bytes > %I64d bytes)", static_cast<int64_t>(bytes),
              static_cast<int64_t>(kCacheMaximumBytes));
    return 0;
  }
  if (!Cache_Lock(cache)) return 0;
  if (bytes != cache->BufferSize) {
    for (CacheFileStruct *file = cache->Files; file != nullptr; file = file->Next) FlushFileBlocks(cache, file);
    DropAllFiles(cache);
    if (cache->Buffer != nullptr) Memory_Free(cache->Buffer, cache->BufferSize, 1, CORE_SITE);
    if (cache->Staging != nullptr) Memory_Free(cache->Staging, 2 * int64_t{cache->StagingSize}, 1, CORE_SITE);
    cache->Buffer = bytes > 0 ? static_cast<uint8_t *>(Memory_Alloc(bytes, 1, CORE_SITE)) : nullptr;
    // Two areas: read misses are staged in the first while reclaiming may write from the second.
    cache->StagingSize = bytes > 0 ? kCacheStagingBytes : 0;
    cache->Staging =
        bytes > 0 ? static_cast<uint8_t *>(Memory_Alloc(2 * int64_t{cache->StagingSize}, 1, CORE_SITE)) : nullptr;
    cache->BufferSize = bytes;
  }
  RebuildLocked(cache);
  Cache_Unlock(cache);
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
  if (!Cache_Lock(cache)) return 0;
  cache->WriteBack = on ? 1 : 0;
  Cache_Unlock(cache);
  return 1;
}

int Cache_SetBlockSize(CacheStruct *cache, uint32_t bytes) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  if (bytes != 0 && bytes == cache->BlockSize) return 1;
  uint32_t buffer = cache->BufferSize;
  if (bytes == 0 || (buffer > 0 && bytes > buffer)) {
    CORE_FAIL("An invalid block size for cache was set (%d bytes:%d bytes)\n", static_cast<int>(buffer),
               static_cast<int>(bytes));
  }
  if (buffer > 0 && buffer / bytes < kCacheMinimumBlocks) {
    CORE_FAIL("A minimum of 10 blocks must be specified (%d bytes:%d bytes) - %d blocks\n", static_cast<int>(buffer),
               static_cast<int>(bytes), static_cast<int>(buffer / bytes));
  }
  if (!Cache_Lock(cache)) return 0;
  cache->BlockSize = bytes;
  RebuildLocked(cache);
  Cache_Unlock(cache);
  return 1;
}

int Cache_SetFreeCount(CacheStruct *cache, int count) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  if (count == cache->ReclaimCount && cache->ReclaimSlots != nullptr) return 1;
  if (count < 1) {
    CORE_FAIL("An invalid free count size was specified (%d)\n", count);
  }
  if (!Cache_Lock(cache)) return 0;
  if (cache->ReclaimSlots != nullptr) {
    Memory_Free(cache->ReclaimSlots, static_cast<int64_t>(sizeof(CacheReclaimSlotStruct)) * cache->ReclaimCount, 1,
                CORE_SITE);
  }
  cache->ReclaimSlots = static_cast<CacheReclaimSlotStruct *>(
      Memory_Alloc(static_cast<int64_t>(sizeof(CacheReclaimSlotStruct)) * count, 1, CORE_SITE));
  cache->ReclaimCount = count;
  RebuildLocked(cache);
  Cache_Unlock(cache);
  return 1;
}

int Cache_SetReadMultiplier(CacheStruct *cache, uint32_t multiplier) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  if (!Cache_Lock(cache)) return 0;
  cache->ReadMultiplier = multiplier;
  Cache_Unlock(cache);
  return 1;
}

int Cache_SetAgeFactor(CacheStruct *cache, double factor) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  if (!Cache_Lock(cache)) return 0;
  cache->AgeFactor = factor;
  Cache_Unlock(cache);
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
  if (!Cache_Lock(cache)) return 0;
  int result = 0;
  // The cache may have been switched off while this call waited for the lock.
  if (cache->BufferSize == 0) {
    result = Storage_Read(cache->Storage, path, static_cast<int64_t>(offset), buffer, length);
  } else if (CacheFileStruct *file = Cache_FindFile(cache, path)) {
    result = ReadInternal(cache, file, offset, static_cast<uint8_t *>(buffer), length);
  }
  Cache_Unlock(cache);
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
  if (!Cache_Lock(cache)) return 0;
  int result = 0;
  if (cache->BufferSize == 0) {
    result = Storage_Write(cache->Storage, path, static_cast<int64_t>(offset), buffer, length);
  } else if (CacheFileStruct *file = Cache_FindFile(cache, path)) {
    result = WriteInternal(cache, file, offset, static_cast<const uint8_t *>(buffer), length);
  }
  Cache_Unlock(cache);
  return result;
}

int Cache_SetFileInfo(CacheStruct *cache, const char *path, uint64_t size, uint32_t pieceLength) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  if (cache->BufferSize == 0) return 1;
  if (!Cache_Lock(cache)) return 0;
  CacheFileStruct *file = Cache_FindFile(cache, path);
  if (file != nullptr) {
    file->Size = static_cast<int64_t>(size);
    file->PieceLength = pieceLength;
    SetIndexWidth(file, file->Size);
  }
  Cache_Unlock(cache);
  return file != nullptr;
}

// ---- writing out ----------------------------------------------------------------------------

int Cache_FlushFile(CacheStruct *cache, const char *path) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  if (!Cache_Lock(cache)) return 0;
  CacheFileStruct *file = Cache_FindFile(cache, path);
  int result = file != nullptr && FlushFileBlocks(cache, file);
  Cache_Unlock(cache);
  return result;
}

int Cache_FlushRange(CacheStruct *cache, const char *path, uint64_t start, uint64_t end) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  if (!Cache_Lock(cache)) return 0;
  CacheFileStruct *file = Cache_FindFile(cache, path);
  int result = file != nullptr;
  // Blocks are ordered and do not overlap: start at the last block that begins before the range
  // (through the index), stop at the first that begins after it.
  CacheMemberStruct *block = file != nullptr ? IndexFind(file, start) : nullptr;
  while (block != nullptr && block->Previous != nullptr && BlockEnd(block->Previous) >= start) {
    block = block->Previous;
  }
  if (block == nullptr && file != nullptr) block = file->First;
  for (; block != nullptr && block->Offset <= end; block = block->Next) {
    uint64_t blockEnd = BlockEnd(block);
    int touches = (start <= block->Offset && block->Offset <= end) || (start <= blockEnd && blockEnd <= end) ||
                  (block->Offset <= start && end <= blockEnd);
    if (touches && !WriteContiguous(cache, file, block)) {
      result = 0;
      break;
    }
  }
  Cache_Unlock(cache);
  return result;
}

int Cache_FlushAll(CacheStruct *cache) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  if (!Cache_Lock(cache)) return 0;
  int result = 1;
  for (CacheFileStruct *file = cache->Files; file != nullptr; file = file->Next) {
    result &= FlushFileBlocks(cache, file);
  }
  Cache_Unlock(cache);
  return result;
}

int Cache_ReleaseFile(CacheStruct *cache, const char *path) {
  CORE_CHECK_HANDLE(cache, kCacheTag);
  CORE_CHECK_POINTER(path);
  if (!Cache_Lock(cache)) return 0;
  CacheFileStruct *file = Cache_FindFile(cache, path);
  int result = file != nullptr && DropFileBlocks(cache, file);
  Cache_Unlock(cache);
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
  if (!Cache_Lock(cache)) return 0;
  CacheLostStruct **link = &cache->Lost;
  while (*link != nullptr && *count < capacity) {
    CacheLostStruct *lost = *link;
    if (!File_SameName(lost->Name, path)) {
      link = &lost->Next;
      continue;
    }
    ranges[*count] = CacheLostRangeStruct{lost->Offset, lost->Length};
    (*count)++;
    *link = lost->Next;
    MEMORY_DELETE(lost);
    cache->LostCount--;
  }
  Cache_Unlock(cache);
  return 1;
}
