// Integer-keyed hash table with an insertion-ordered list: the multiplexer's socket table
// (1024 buckets) and a listener's accept table (backlog buckets, iterated oldest first).
#pragma once
#include <cstdint>

struct HashEntry {
  HashEntry *Older;   // insertion list
  HashEntry *Newer;
  HashEntry *Chain;   // next in the bucket
  int32_t Key;
  void *Value;
};

struct HashStruct {
  const char *ClassCheck;
  HashEntry **Buckets;
  int32_t BucketCount;
  HashEntry *Oldest;
  HashEntry *Newest;
  int32_t Count;
};

int Hash_Create(HashStruct **h);
int Hash_Destroy(HashStruct **h);
int Hash_SetPrime(HashStruct *h, int n);
// No duplicate check.
int Hash_Insert(HashStruct *h, int32_t key, void *value);
// 1 when the most recently inserted entry with the key was found and freed.
int Hash_Remove(HashStruct *h, int32_t key);
int Hash_Lookup(HashStruct *h, int32_t key, void **value);
int Hash_GetCount(HashStruct *h, int *count);
// Iteration from the oldest entry to the end marker (null): e = first; e != end; e = e->Newer.
int Hash_GetFirst(HashStruct *h, HashEntry **entry);
int Hash_GetEnd(HashStruct *h, HashEntry **end);
