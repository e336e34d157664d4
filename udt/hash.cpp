// Hash table: chains at the front of their bucket (so a lookup finds the newest entry of a
// key first) and a doubly linked insertion list for oldest-first iteration.
#include "udt/hash.h"

#include "runtime/core.h"

// Maps 32-bit keys to caller-owned pointers, linking an entry both into its bucket's chain and
// into a list ordered by age. Hash_SetPrime has to run once before the first insert; until then
// lookups and removals simply find nothing. The table frees its entries and buckets but not the
// values. Iteration goes from Hash_GetFirst along Newer until the null that Hash_GetEnd reports.
static const char kHashTag[] = "hash.c";

int Hash_Create(HashStruct **h) {
  CORE_CHECK_POINTER(h);
  HashStruct *t = MEMORY_NEW(HashStruct);
  t->ClassCheck = kHashTag;
  *h = t;
  return 1;
}

int Hash_Destroy(HashStruct **h) {
  CORE_CHECK_POINTER(h);
  HashStruct *t = *h;
  CORE_CHECK_HANDLE(t, kHashTag);
  // The age list reaches the entries without scanning buckets. Newer is read before the entry is
  // deleted.
  HashEntry *e = t->Oldest;
  while (e != nullptr) {
    HashEntry *next = e->Newer;
    MEMORY_DELETE(e);
    e = next;
  }
  // Buckets is null if Hash_SetPrime was never called; otherwise the size has to equal the one
  // allocated there.
  if (t->Buckets != nullptr) Memory_Free(t->Buckets, sizeof(HashEntry *) * static_cast<int64_t>(t->BucketCount), 0, CORE_SITE);
  t->ClassCheck = nullptr;
  MEMORY_DELETE(t);
  *h = nullptr;
  return 1;
}

int Hash_SetPrime(HashStruct *h, int n) {
  CORE_CHECK_HANDLE(h, kHashTag);
  CORE_VERIFY(n > 0, "HashSize value (%d) is not positive\n", n);
  CORE_VERIFY(h->BucketCount == 0, "Do not call Hash_SetPrime() more then once\n");
  h->Buckets = static_cast<HashEntry **>(Memory_Alloc(sizeof(HashEntry *) * static_cast<int64_t>(n), 0, CORE_SITE));
  h->BucketCount = n;
  return 1;
}

// The unsigned casts keep negative keys in range: with 7 buckets, key -1 becomes 4294967295 and
// lands in bucket 3, where a signed remainder would give -1.
static int BucketOf(HashStruct *h, int32_t key) {
  return static_cast<int>(static_cast<uint32_t>(key) % static_cast<uint32_t>(h->BucketCount));
}

// Existing keys are not looked for, so duplicates coexist. The newest hides the older ones from
// Hash_Lookup until it is removed.
int Hash_Insert(HashStruct *h, int32_t key, void *value) {
  CORE_CHECK_HANDLE(h, kHashTag);
  CORE_ASSERT(h->BucketCount > 0, "Hash_SetPrime() not called\n");
  HashEntry *e = MEMORY_NEW(HashEntry);
  e->Key = key;
  e->Value = value;
  int b = BucketOf(h, key);
  e->Chain = h->Buckets[b];
  h->Buckets[b] = e;
  e->Older = h->Newest;
  // The entry joins the newest end of the age list; in an empty table it becomes the oldest as
  // well.
  if (h->Newest != nullptr) {
    h->Newest->Newer = e;
  } else {
    h->Oldest = e;
  }
  h->Newest = e;
  h->Count++;
  return 1;
}

int Hash_Remove(HashStruct *h, int32_t key) {
  CORE_CHECK_HANDLE(h, kHashTag);
  if (h->BucketCount == 0) return 0;
  int b = BucketOf(h, key);
  // Holding the address of the link rather than the entry lets the bucket head and a later chain
  // member be unlinked the same way. With duplicate keys the newest goes, and the next older one
  // becomes visible.
  HashEntry **link = &h->Buckets[b];
  while (*link != nullptr && (*link)->Key != key) link = &(*link)->Chain;
  HashEntry *e = *link;
  if (e == nullptr) return 0;
  *link = e->Chain;
  // A missing neighbour means the entry was at that end of the age list, so the table's own
  // pointer moves instead. Removing the sole entry sets both ends to null.
  if (e->Older != nullptr) {
    e->Older->Newer = e->Newer;
  } else {
    h->Oldest = e->Newer;
  }
  if (e->Newer != nullptr) {
    e->Newer->Older = e->Older;
  } else {
    h->Newest = e->Older;
  }
  h->Count--;
  MEMORY_DELETE(e);
  return 1;
}

// A miss also sets the value to null, so only the return code tells it from a stored null pointer.
int Hash_Lookup(HashStruct *h, int32_t key, void **value) {
  CORE_CHECK_HANDLE(h, kHashTag);
  CORE_CHECK_POINTER(value);
  *value = nullptr;
  if (h->BucketCount == 0) return 0;
  for (HashEntry *e = h->Buckets[BucketOf(h, key)]; e != nullptr; e = e->Chain) {
    if (e->Key == key) {
      *value = e->Value;
      return 1;
    }
  }
  return 0;
}

int Hash_GetCount(HashStruct *h, int *count) {
  CORE_CHECK_HANDLE(h, kHashTag);
  *count = h->Count;
  return 1;
}

// An empty table yields null, equal to the end, so a loop stops at once. Code that removes entries
// while iterating must read Newer first, because Hash_Remove frees the entry.
int Hash_GetFirst(HashStruct *h, HashEntry **entry) {
  CORE_CHECK_HANDLE(h, kHashTag);
  *entry = h->Oldest;
  return 1;
}

int Hash_GetEnd(HashStruct *h, HashEntry **end) {
  CORE_CHECK_HANDLE(h, kHashTag);
  *end = nullptr;
  return 1;
}
