// Dictionaries. Each node hangs in two intrusive lists: the insertion order (Next/Previous) and
// its bucket (BucketNext/BucketPrevious). The bucket is the CRC-32 of the name, upper-cased
// first when the dictionary ignores case, so names that compare equal always share a bucket;
// that is also why the case mode can change only while the dictionary is empty.
#include "skin/dictionary.h"

#include "skin/mstring.h"

// Maps names to untyped pointers with hashed lookup while also keeping an order that callers can
// walk. A lookup hashes the name to a bucket and then compares names only within it; insertion
// does the same first, to refuse duplicates. A node joins both lists when it is added and must
// leave both before it is freed. Creation sets up the buckets and the case-sensitive mode, so
// another mode has to be chosen before the first insertion. The number of entries is the count of
// the order list.
static const char kDictionaryTag[] = "DictionaryStruct";
static const char kDictionaryNodeTag[] = "DictionaryNodeStruct";

// The bucket links are named explicitly here because a node sits in two lists at once. Using the
// plain Linked_ calls on a bucket to add or remove would change the order links instead.
#define BUCKET_ADD(list, node) \
  LinkedList_AddTail<DictionaryNodeStruct, &DictionaryNodeStruct::BucketNext, &DictionaryNodeStruct::BucketPrevious>( \
      (list), (node), CORE_SITE)
#define BUCKET_REMOVE(list, node) \
  LinkedList_Remove<DictionaryNodeStruct, &DictionaryNodeStruct::BucketNext, &DictionaryNodeStruct::BucketPrevious>( \
      (list), (node), CORE_SITE)

// An earlier bucket array is not released, so this is for a dictionary that has none yet. Each
// head must be initialised before a lookup can walk it.
static void SetBucketCount(DictionaryStruct *dictionary, uint32_t count) {
  dictionary->BucketCount = count;
  dictionary->Buckets =
      static_cast<LinkedListStruct *>(Memory_Alloc(static_cast<int64_t>(sizeof(LinkedListStruct)) * count, 1, CORE_SITE));
  for (uint32_t i = 0; i < count; i++) Linked_Init(DictionaryNodeStruct, &dictionary->Buckets[i]);
}

static LinkedListStruct *GetBucket(DictionaryStruct *dictionary, const char *name) {
  uint32_t crc = 0;
  // The hash mode must agree with Compare, or equal names could land in different buckets. Both
  // this line and Dictionary_SetCaseSensitive test for exactly 1, so any other flag value means
  // ignoring case in both places.
  String_Crc32(name, dictionary->CaseSensitive == 1 ? 1 : 0, &crc);
  // A CRC of 200 with 64 buckets selects bucket 200 % 64 = 8.
  return &dictionary->Buckets[crc % dictionary->BucketCount];
}

static DictionaryNodeStruct *FindInBucket(DictionaryStruct *dictionary, LinkedListStruct *bucket, const char *name) {
  for (auto *node = Linked_First(DictionaryNodeStruct, bucket); node != nullptr; node = node->BucketNext) {
    if (dictionary->Compare(node->Name, name)) return node;
  }
  return nullptr;
}

// Only the order list is updated here. The caller must already have unlinked the node from its
// bucket or reset that bucket, or the bucket would keep a pointer to freed memory.
static void FreeNode(DictionaryStruct *dictionary, DictionaryNodeStruct *node) {
  Linked_Remove(DictionaryNodeStruct, &dictionary->Nodes, node);
  ManagedString_Free(CORE_SITE, &node->Name);
  node->ClassCheck = nullptr;
  MEMORY_DELETE(node);
}

int Dictionary_Create(DictionaryStruct **dictionary) {
  CORE_CHECK_POINTER(dictionary);
  DictionaryStruct *created = MEMORY_NEW(DictionaryStruct);
  created->ClassCheck = kDictionaryTag;
  created->CaseSensitive = 1;
  created->Compare = String_Equal;
  Linked_Init(DictionaryNodeStruct, &created->Nodes);
  SetBucketCount(created, kDictionaryBucketCount);
  *dictionary = created;
  return 1;
}

int Dictionary_Destroy(DictionaryStruct **dictionary) {
  CORE_CHECK_POINTER(dictionary);
  DictionaryStruct *doomed = *dictionary;
  CORE_CHECK_HANDLE(doomed, kDictionaryTag);
  // The nodes go first because clearing still writes to the bucket heads, which are freed next. No
  // callback is passed, so stored pointers that need freeing must be handled before this call.
  Dictionary_Clear(doomed, nullptr);
  Memory_Free(doomed->Buckets, static_cast<int64_t>(sizeof(LinkedListStruct)) * doomed->BucketCount, 1, CORE_SITE);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *dictionary = nullptr;
  return 1;
}

int Dictionary_SetCaseSensitive(DictionaryStruct *dictionary, uint32_t flag) {
  CORE_CHECK_HANDLE(dictionary, kDictionaryTag);
  if (dictionary->Nodes.Count != 0) {
    CORE_FAIL("Assertion failed (Dictionary->Nodes.Count == 0)\nYou cann't do this while dictionary is not empty\n");
  }
  dictionary->CaseSensitive = flag;
  dictionary->Compare = flag == 1 ? String_Equal : String_EqualNoCase;
  return 1;
}

DictionaryNodeStruct *Dictionary_FindNode(DictionaryStruct *dictionary, const char *name) {
  CORE_CHECK_HANDLE(dictionary, kDictionaryTag);
  CORE_CHECK_POINTER(name);
  return FindInBucket(dictionary, GetBucket(dictionary, name), name);
}

int Dictionary_InsertBefore(DictionaryStruct *dictionary, DictionaryNodeStruct *before, const char *name, void *value,
                            DictionaryNodeStruct **node) {
  CORE_CHECK_HANDLE(dictionary, kDictionaryTag);
  CORE_CHECK_POINTER(name);
  LinkedListStruct *bucket = GetBucket(dictionary, name);
  // The duplicate test comes before the anchor check, so a name already present returns 0 whatever
  // the anchor is, and *node is not written.
  if (FindInBucket(dictionary, bucket, name) != nullptr) return 0;
  // The anchor is checked before anything changes, so a bad one leaves the dictionary whole.
  if (before != nullptr) {
    CORE_CHECK_HANDLE(before, kDictionaryNodeTag);
    if (before->Owner != dictionary) {
      CORE_FAIL("Assertion failed ((BeforeNode)->Owner == (Dictionary))\n"
                "Node (%p) belongs to Dictionary (%p), not to Dictionary (%p)\n",
                static_cast<void *>(before), static_cast<void *>(before->Owner), static_cast<void *>(dictionary));
    }
  }
  DictionaryNodeStruct *added = MEMORY_NEW(DictionaryNodeStruct);
  added->ClassCheck = kDictionaryNodeTag;
  added->Owner = dictionary;
  ManagedString_Create(CORE_SITE, &added->Name);
  // The node holds the name in a managed string of its own, which FreeNode releases.
  ManagedString_Set(CORE_SITE, &added->Name, name);
  added->Value = value;
  BUCKET_ADD(bucket, added);
  // Remembering the bucket lets Dictionary_Remove unlink the node without hashing the name again.
  added->Bucket = bucket;
  if (node != nullptr) *node = added;
  // The anchor affects only the overall order; within the bucket a new node always goes to the
  // tail. With A and C stored, adding B before C gives A, B, C.
  if (before == nullptr) {
    Linked_AddTail(DictionaryNodeStruct, &dictionary->Nodes, added);
  } else {
    Linked_InsertBefore(DictionaryNodeStruct, &dictionary->Nodes, before, added);
  }
  return 1;
}

int Dictionary_Add(DictionaryStruct *dictionary, const char *name, void *value, DictionaryNodeStruct **node) {
  return Dictionary_InsertBefore(dictionary, nullptr, name, value, node);
}

int Dictionary_Contains(DictionaryStruct *dictionary, const char *name) {
  return Dictionary_FindNode(dictionary, name) != nullptr ? 1 : 0;
}

int Dictionary_Get(DictionaryStruct *dictionary, const char *name, void **value) {
  CORE_CHECK_POINTER(value);
  DictionaryNodeStruct *node = Dictionary_FindNode(dictionary, name);
  *value = node != nullptr ? node->Value : nullptr;
  // The return value tells an absent name from one stored with a null value, since *value is null
  // in both cases.
  return node != nullptr ? 1 : 0;
}

int Dictionary_Remove(DictionaryStruct *dictionary, const char *name, void **value) {
  DictionaryNodeStruct *node = Dictionary_FindNode(dictionary, name);
  if (node == nullptr) return 0;
  if (value != nullptr) *value = node->Value;
  // The bucket link goes first because FreeNode releases the node, and the value has been copied
  // out by then for the same reason.
  BUCKET_REMOVE(node->Bucket, node);
  FreeNode(dictionary, node);
  return 1;
}

int Dictionary_Clear(DictionaryStruct *dictionary, DictionaryClearCallback callback) {
  CORE_CHECK_HANDLE(dictionary, kDictionaryTag);
  if (callback != nullptr) {
    // Callbacks run while all nodes are still linked. The loop reads node->Next after each call,
    // so a callback must not remove entries from this dictionary.
    for (auto *node = Linked_First(DictionaryNodeStruct, &dictionary->Nodes); node != nullptr; node = node->Next) {
      callback(&node->Value);
    }
  }
  // Resetting the heads empties all buckets at once instead of unlinking node by node. The nodes'
  // own bucket links are then stale, which does no harm because FreeNode uses only the order list.
  for (uint32_t i = 0; i < dictionary->BucketCount; i++) Linked_Init(DictionaryNodeStruct, &dictionary->Buckets[i]);
  while (dictionary->Nodes.Count > 0) FreeNode(dictionary, Linked_First(DictionaryNodeStruct, &dictionary->Nodes));
  return 1;
}

int Dictionary_GetCount(DictionaryStruct *dictionary) {
  CORE_CHECK_HANDLE(dictionary, kDictionaryTag);
  return dictionary->Nodes.Count;
}
