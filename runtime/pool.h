// Member pools: fixed-size members carved from chunks of tracked memory and recycled through a
// free list, or (string mode) variable-sized pieces bumped from large chunks.
#pragma once
#include <cstdint>

constexpr int kPoolBuckets = 256;

struct PoolEntryStruct;
struct PoolChunkStruct;

struct PoolStruct {
  const char *ClassCheck;
  int StringMode;
  const char *CreatorFile;
  int CreatorLine;
  int MemberSize;
  int Stride;  // member size rounded up to a multiple of 8
  int ChunkMembers;
  int64_t TotalBytes;
  int InUse;
  int Peak;
  PoolEntryStruct *Buckets[kPoolBuckets];  // live members by (address >> 3) & 255
  PoolEntryStruct *FreeList;
  PoolChunkStruct *Chunks;  // newest first
};

// An empty pool; member size and members per chunk must be set before the first allocation.
int Pool_Create(PoolStruct **pool, const char *file, int line);
// Clears the handle; members still in use are logged with the creator's site and freed anyway.
int Pool_Destroy(PoolStruct **pool);
// A new stride releases every chunk first: members handed out before are then invalid.
int Pool_SetMemberSize(PoolStruct *pool, int size);
int Pool_SetChunkMembers(PoolStruct *pool, int count);
// String mode needs exactly one member per chunk (fatal otherwise).
int Pool_SetStringMode(PoolStruct *pool, int on);
// Never null. A recycled member keeps what its previous user left in it; string-mode pieces are
// not aligned.
void *Pool_Alloc(PoolStruct *pool, int size, const char *file, int line);
// Always 0; clears the caller's pointer. A member the pool does not hold as live is fatal.
int Pool_Free(PoolStruct *pool, void **member, int size, const char *file, int line);
int Pool_GetCount(PoolStruct *pool, int *count);
int Pool_GetPeak(PoolStruct *pool, int *count);
// Every member free again; string mode releases its chunks.
int Pool_Reset(PoolStruct *pool);

// Typed front end: Pool_Free(pool, &node, sizeof(*node), CORE_SITE) for any member pointer.
template <typename T>
inline int Pool_Free(PoolStruct *pool, T **member, int size, const char *file, int line) {
  if (member == nullptr) return Pool_Free(pool, static_cast<void **>(nullptr), size, file, line);
  void *raw = *member;
  int result = Pool_Free(pool, &raw, size, file, line);
  *member = static_cast<T *>(raw);
  return result;
}
