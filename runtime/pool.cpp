// Member pools. A chunk is one tracked block: a header, one entry per member, then the members one
// stride apart. Every entry sits on exactly one list: the free list while its member is free, or
// the bucket of its member's address while the member is in use, so a free of an address the pool
// does not hold as live is caught. Memory goes back to the allocator only on reset or destroy.
#include "runtime/pool.h"

#include "runtime/core.h"

static const char kPoolTag[] = "pool.c";

struct alignas(16) PoolChunkStruct {
  uint8_t *Start;
  uint8_t *Cursor;
  int64_t Size;
  int Members;
  PoolChunkStruct *Next;
};

struct alignas(16) PoolEntryStruct {
  void *Member;
  PoolEntryStruct *Next;
};

// Header and entries keep the members 16-byte aligned whenever the stride is a multiple of 16.
constexpr int64_t kChunkHeaderBytes = sizeof(PoolChunkStruct);
constexpr int64_t kChunkEntryBytes = sizeof(PoolEntryStruct);
static_assert(kChunkHeaderBytes % 16 == 0 && kChunkEntryBytes % 16 == 0);

// String-mode pieces carry this much slack behind the bytes asked for.
constexpr int64_t kStringSlack = 4;

static int BucketOf(const void *member) {
  return static_cast<int>((reinterpret_cast<uintptr_t>(member) >> 3) & (kPoolBuckets - 1));
}

static PoolEntryStruct *FirstEntryOf(PoolChunkStruct *chunk) {
  return reinterpret_cast<PoolEntryStruct *>(chunk->Start + kChunkHeaderBytes);
}

static void Pool_InitChunk(PoolStruct *pool, PoolChunkStruct *chunk) {
  if (pool->StringMode) {
    chunk->Cursor = chunk->Start + kChunkHeaderBytes;
    return;
  }
  PoolEntryStruct *entries = FirstEntryOf(chunk);
  chunk->Cursor = reinterpret_cast<uint8_t *>(entries);
  uint8_t *members = reinterpret_cast<uint8_t *>(entries + chunk->Members);
  for (int i = 0; i < chunk->Members; i++) {
    entries[i].Member = members + static_cast<int64_t>(i) * pool->Stride;
    entries[i].Next = &entries[i + 1];
  }
  // New members go out in address order, before older free ones.
  entries[chunk->Members - 1].Next = pool->FreeList;
  pool->FreeList = &entries[0];

  uint8_t *end = members + static_cast<int64_t>(chunk->Members) * pool->Stride;
  if (end != chunk->Start + chunk->Size) {
    CORE_FAIL("Pool corrupted (%d != %d) [0x%p 0x%p]\n", static_cast<int>(end - chunk->Start),
               static_cast<int>(chunk->Size), static_cast<const void *>(end),
               static_cast<const void *>(chunk->Start));
  }
}

static PoolChunkStruct *Pool_AddChunk(PoolStruct *pool, int64_t wanted) {
  int64_t members = pool->ChunkMembers;
  int64_t size;
  if (wanted > pool->Stride * members) {
    size = ((wanted + 3) & ~static_cast<int64_t>(3)) + kChunkEntryBytes * members + kChunkHeaderBytes;
  } else {
    size = (pool->Stride + kChunkEntryBytes) * members + kChunkHeaderBytes;
  }
  uint8_t *block = static_cast<uint8_t *>(Memory_Alloc(size, 1, pool->CreatorFile, pool->CreatorLine));
  PoolChunkStruct *chunk = reinterpret_cast<PoolChunkStruct *>(block);
  chunk->Start = block;
  chunk->Size = size;
  chunk->Members = pool->ChunkMembers;
  chunk->Next = pool->Chunks;
  pool->Chunks = chunk;
  pool->TotalBytes += size;
  Pool_InitChunk(pool, chunk);
  return chunk;
}

static void Pool_FreeChunks(PoolStruct *pool) {
  PoolChunkStruct *chunk = pool->Chunks;
  while (chunk != nullptr) {
    PoolChunkStruct *next = chunk->Next;
    Memory_Free(chunk->Start, chunk->Size, 1, pool->CreatorFile, pool->CreatorLine);
    chunk = next;
  }
  pool->Chunks = nullptr;
  pool->FreeList = nullptr;
  for (PoolEntryStruct *&bucket : pool->Buckets) bucket = nullptr;
  pool->TotalBytes = 0;
  pool->InUse = 0;
  pool->Peak = 0;
}

int Pool_Create(PoolStruct **pool, const char *file, int line) {
  CORE_CHECK_POINTER(pool);
  CORE_CHECK_POINTER(file);
  PoolStruct *created = MEMORY_NEW(PoolStruct);
  created->ClassCheck = kPoolTag;
  created->CreatorFile = file;
  created->CreatorLine = line;
  *pool = created;
  return 1;
}

int Pool_SetMemberSize(PoolStruct *pool, int size) {
  CORE_CHECK_HANDLE(pool, kPoolTag);
  CORE_ASSERT(size >= 0, "Pool member size is negative\n");
  int stride = static_cast<int>((static_cast<int64_t>(size) + 7) & ~static_cast<int64_t>(7));
  if (stride != pool->Stride) Pool_FreeChunks(pool);
  pool->MemberSize = size;
  pool->Stride = stride;
  return 1;
}

int Pool_SetChunkMembers(PoolStruct *pool, int count) {
  CORE_CHECK_HANDLE(pool, kPoolTag);
  pool->ChunkMembers = count;
  return 1;
}

int Pool_SetStringMode(PoolStruct *pool, int on) {
  CORE_CHECK_HANDLE(pool, kPoolTag);
  int mode = on ? 1 : 0;
  if (mode && pool->ChunkMembers != 1) {
    CORE_FAIL("Member chunk size must be 1 to use String Mode (%d != 1)\n", pool->ChunkMembers);
  }
  // The two modes lay their chunks out differently: a chunk of one mode is garbage to the other.
  CORE_ASSERT(mode == pool->StringMode || pool->Chunks == nullptr, "Pool mode changed while it holds chunks\n");
  pool->StringMode = mode;
  return 1;
}

// The two lists of a fixed-size pool hold every member once between them: the live members on
// the bucket of their address (as many as are in use), the rest on the free list.
static bool ListsAreWhole(const PoolStruct *pool) {
  if (pool->StringMode) return true;
  int64_t members = 0;
  for (const PoolChunkStruct *chunk = pool->Chunks; chunk != nullptr; chunk = chunk->Next) members += chunk->Members;
  int64_t live = 0;
  for (int b = 0; b < kPoolBuckets; b++) {
    for (const PoolEntryStruct *e = pool->Buckets[b]; e != nullptr; e = e->Next) {
      if (BucketOf(e->Member) != b || ++live > members) return false;
    }
  }
  int64_t free = 0;
  for (const PoolEntryStruct *e = pool->FreeList; e != nullptr; e = e->Next) {
    if (++free > members) return false;
  }
  return live == pool->InUse && live + free == members;
}

static void CheckLists(const PoolStruct *pool) { CORE_INVARIANT(ListsAreWhole(pool), "Pool lists do not hold every member once\n"); }

static void CheckMemberSize(PoolStruct *pool, int size, const char *file, int line) {
  if (size != pool->MemberSize) {
    CORE_FAIL_AT(file, line, "Invalid pool member size (%d != %d) from (%s/%d)\n", size, pool->MemberSize, file, line);
  }
}

static void CountOneMore(PoolStruct *pool) {
  pool->InUse++;
  if (pool->InUse > pool->Peak) pool->Peak = pool->InUse;
}

void *Pool_Alloc(PoolStruct *pool, int size, const char *file, int line) {
  CORE_CHECK_HANDLE(pool, kPoolTag);
  CORE_CHECK_POINTER(file);
  CORE_ASSERT(pool->ChunkMembers > 0, "Pool members per chunk not set\n");

  if (pool->StringMode) {
    CORE_ASSERT(size >= 0, "Pool string size is negative\n");
    int64_t wanted = static_cast<int64_t>(size) + kStringSlack;
    PoolChunkStruct *chunk = pool->Chunks;
    while (chunk != nullptr && chunk->Size - (chunk->Cursor - chunk->Start) <= wanted) chunk = chunk->Next;
    if (chunk == nullptr) chunk = Pool_AddChunk(pool, wanted);
    void *piece = chunk->Cursor;
    chunk->Cursor += wanted;
    CountOneMore(pool);
    return piece;
  }

  CheckMemberSize(pool, size, file, line);
  CORE_ASSERT(pool->MemberSize > 0, "Pool member size not set\n");
  if (pool->FreeList == nullptr) Pool_AddChunk(pool, 0);
  PoolEntryStruct *entry = pool->FreeList;
  pool->FreeList = entry->Next;
  PoolEntryStruct **bucket = &pool->Buckets[BucketOf(entry->Member)];
  entry->Next = *bucket;
  *bucket = entry;
  CountOneMore(pool);
  CheckLists(pool);
  return entry->Member;
}

int Pool_Free(PoolStruct *pool, void **member, int size, const char *file, int line) {
  CORE_CHECK_HANDLE(pool, kPoolTag);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(file);
  if (!pool->StringMode) CheckMemberSize(pool, size, file, line);
  if (*member == nullptr) return 0;

  if (!pool->StringMode) {
    PoolEntryStruct **link = &pool->Buckets[BucketOf(*member)];
    while (*link != nullptr && (*link)->Member != *member) link = &(*link)->Next;
    PoolEntryStruct *entry = *link;
    if (entry == nullptr) {
      // Tell a second free (the member is on the free list) from a foreign address.
      PoolEntryStruct *freed = pool->FreeList;
      while (freed != nullptr && freed->Member != *member) freed = freed->Next;
      CORE_FAIL_AT(file, line, "Unable to find member to free [0x%p] [0x%p]\n", static_cast<const void *>(*member),
                 static_cast<const void *>(freed));
    }
    *link = entry->Next;
    entry->Next = pool->FreeList;
    pool->FreeList = entry;
  }
  pool->InUse--;
  *member = nullptr;
  CheckLists(pool);
  return 0;
}

int Pool_GetCount(PoolStruct *pool, int *count) {
  CORE_CHECK_HANDLE(pool, kPoolTag);
  CORE_CHECK_POINTER(count);
  *count = pool->InUse;
  return 1;
}

int Pool_GetPeak(PoolStruct *pool, int *count) {
  CORE_CHECK_HANDLE(pool, kPoolTag);
  CORE_CHECK_POINTER(count);
  *count = pool->Peak;
  return 1;
}

int Pool_Reset(PoolStruct *pool) {
  CORE_CHECK_HANDLE(pool, kPoolTag);
  if (pool->StringMode) {
    Pool_FreeChunks(pool);
    return 1;
  }
  for (PoolEntryStruct *&bucket : pool->Buckets) bucket = nullptr;
  pool->FreeList = nullptr;
  for (PoolChunkStruct *chunk = pool->Chunks; chunk != nullptr; chunk = chunk->Next) Pool_InitChunk(pool, chunk);
  pool->InUse = 0;
  pool->Peak = 0;
  CheckLists(pool);
  return 1;
}

int Pool_Destroy(PoolStruct **pool) {
  CORE_CHECK_POINTER(pool);
  PoolStruct *doomed = *pool;
  CORE_CHECK_HANDLE(doomed, kPoolTag);
  if (doomed->InUse > 0) {
    Core_Print("Not all pool memory was freed (%d) for (%s/%d)\n", doomed->InUse, doomed->CreatorFile,
               doomed->CreatorLine);
  }
  Pool_FreeChunks(doomed);
  *pool = nullptr;
  MEMORY_DELETE(doomed);
  return 1;
}
