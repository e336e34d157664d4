// Dictionaries: name-to-word maps with hashed lookup (64 buckets by CRC-32 of the name) that keep
// their entries in insertion order. The toolkit's property, control-type, command and variable
// tables are dictionaries. A dictionary owns its nodes and their names, never the values: an
// owner that stores pointers frees them itself, usually through the callback of Dictionary_Clear.
#pragma once
#include <cstdint>

#include "runtime/linked.h"

constexpr uint32_t kDictionaryBucketCount = 64;

struct DictionaryStruct;

struct DictionaryNodeStruct {
  const char *ClassCheck;
  DictionaryStruct *Owner;
  char *Name;  // managed string
  void *Value;
  DictionaryNodeStruct *Next;  // insertion order
  DictionaryNodeStruct *Previous;
  DictionaryNodeStruct *BucketNext;
  DictionaryNodeStruct *BucketPrevious;
  LinkedListStruct *Bucket;
};

struct DictionaryStruct {
  const char *ClassCheck;
  uint32_t CaseSensitive;
  int (*Compare)(const char *a, const char *b);
  uint32_t BucketCount;
  LinkedListStruct Nodes;     // every node in insertion order
  LinkedListStruct *Buckets;  // BucketCount heads
};

typedef void (*DictionaryClearCallback)(void **value);

// An empty, case-sensitive dictionary.
int Dictionary_Create(DictionaryStruct **dictionary);
// Frees every node (values untouched) and the record; clears the variable.
int Dictionary_Destroy(DictionaryStruct **dictionary);
// 1 exact names, 0 ASCII case-insensitive. Only while the dictionary is empty (fatal otherwise).
int Dictionary_SetCaseSensitive(DictionaryStruct *dictionary, uint32_t flag);
// 1 added at the end of the order; 0 when the name is already present (nothing changes).
int Dictionary_Add(DictionaryStruct *dictionary, const char *name, void *value, DictionaryNodeStruct **node);
// As Dictionary_Add, placed just before the given node of this dictionary (null: at the end).
int Dictionary_InsertBefore(DictionaryStruct *dictionary, DictionaryNodeStruct *before, const char *name, void *value,
                            DictionaryNodeStruct **node);
int Dictionary_Contains(DictionaryStruct *dictionary, const char *name);
// 1 and the value; 0 and null when absent.
int Dictionary_Get(DictionaryStruct *dictionary, const char *name, void **value);
// 1 and the removed value (when value is not null); 0 when absent, *value then untouched.
int Dictionary_Remove(DictionaryStruct *dictionary, const char *name, void **value);
// Removes every node; a callback is first called once per node, in insertion order, with the
// address of the node's value.
int Dictionary_Clear(DictionaryStruct *dictionary, DictionaryClearCallback callback);
// The node of a name, or null (callers that walk or change the order).
DictionaryNodeStruct *Dictionary_FindNode(DictionaryStruct *dictionary, const char *name);
int Dictionary_GetCount(DictionaryStruct *dictionary);

// Typed front ends for values that are pointers.
template <typename T>
inline int Dictionary_Get(DictionaryStruct *dictionary, const char *name, T **value) {
  void *raw = nullptr;
  int found = Dictionary_Get(dictionary, name, &raw);
  *value = static_cast<T *>(raw);
  return found;
}
template <typename T>
inline int Dictionary_Remove(DictionaryStruct *dictionary, const char *name, T **value) {
  void *raw = value != nullptr ? static_cast<void *>(*value) : nullptr;
  int found = Dictionary_Remove(dictionary, name, value != nullptr ? &raw : nullptr);
  if (value != nullptr) *value = static_cast<T *>(raw);
  return found;
}
