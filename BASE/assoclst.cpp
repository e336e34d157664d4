// Association list. Entries come from a pool of 10 to a chunk and are never removed one by
// one: the list lives and dies with its owner (a download). No lock: the owner's callers use
// it from one thread at a time.
#include "BASE/assoclst.h"

#include "runtime/pool.h"

// Entries form a singly linked chain in insertion order, held in memory from the list's own pool.
// AssocList_Set does the adding and replacing, lookups scan from First, and callers walk the chain
// with AssocList_First and AssocList_Next. ClassCheck holds this tag's address while the list
// lives, and calls on an open list check it.
static const char kAssocListTag[] = "assoclst.c";
constexpr int kAssocListChunkMembers = 10;

int AssocList_Open(AssocListStruct **list) {
  CORE_CHECK_POINTER(list);
  AssocListStruct *created = MEMORY_NEW(AssocListStruct);
  created->ClassCheck = kAssocListTag;
  Pool_Create(&created->Pool, CORE_SITE);
  // The member size must equal the size passed to Pool_Alloc and Pool_Free below, so change all of
  // them together.
  Pool_SetMemberSize(created->Pool, sizeof(AssocListMemberStruct));
  Pool_SetChunkMembers(created->Pool, kAssocListChunkMembers);
  *list = created;
  return 1;
}

int AssocList_Close(AssocListStruct **list) {
  CORE_CHECK_POINTER(list);
  AssocListStruct *doomed = *list;
  CORE_CHECK_HANDLE(doomed, kAssocListTag);
  AssocListMemberStruct *entry = doomed->First;
  while (entry != nullptr) {
    // The link is read before the entry goes back to the pool, after which its memory is no longer
    // ours.
    AssocListMemberStruct *next = entry->Next;
    Pool_Free(doomed->Pool, &entry, sizeof(AssocListMemberStruct), CORE_SITE);
    entry = next;
  }
  Pool_Destroy(&doomed->Pool);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *list = nullptr;
  return 1;
}

int AssocList_Set(AssocListStruct *list, const char *key, const char *value) {
  CORE_CHECK_HANDLE(list, kAssocListTag);
  CORE_CHECK_POINTER(key);
  CORE_CHECK_POINTER(value);
  // The new entry is filled before the search, so the comparison uses the key as stored, already
  // cut to size. When a match turns up, only its value is taken over and this entry is returned to
  // the pool, leaving Count unchanged.
  auto *fresh = static_cast<AssocListMemberStruct *>(Pool_Alloc(list->Pool, sizeof(AssocListMemberStruct), CORE_SITE));
  *fresh = AssocListMemberStruct{};
  String_CopyN(fresh->Key, key, kAssocListTextSize);
  String_CopyN(fresh->Value, value, kAssocListTextSize);
  AssocListMemberStruct *last = nullptr;
  for (AssocListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    if (String_EqualNoCase(entry->Key, fresh->Key)) {
      String_CopyN(entry->Value, fresh->Value, kAssocListTextSize);
      Pool_Free(list->Pool, &fresh, sizeof(AssocListMemberStruct), CORE_SITE);
      return 1;
    }
    last = entry;
  }
  if (last == nullptr) {
    list->First = fresh;
  } else {
    last->Next = fresh;
  }
  list->Count++;
  return 1;
}

int AssocList_Get(AssocListStruct *list, const char *key, char *buffer, int size) {
  CORE_CHECK_HANDLE(list, kAssocListTag);
  CORE_CHECK_POINTER(key);
  CORE_CHECK_POINTER(buffer);
  // Clearing first is what leaves an empty text on a miss. With a size of 0 the buffer stays
  // untouched and the result still tells whether the key exists.
  if (size > 0) buffer[0] = 0;
  for (AssocListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    if (String_Equal(entry->Key, key)) {
      if (size > 0) String_CopyN(buffer, entry->Value, size);
      return 1;
    }
  }
  return 0;
}

int AssocList_GetCount(AssocListStruct *list) {
  CORE_CHECK_HANDLE(list, kAssocListTag);
  return list->Count;
}

int AssocList_First(AssocListStruct *list, AssocListMemberStruct **entry) {
  CORE_CHECK_HANDLE(list, kAssocListTag);
  CORE_CHECK_POINTER(entry);
  *entry = list->First;
  return *entry != nullptr;
}

// The current entry comes in by value, so a caller may pass the same variable as entry and as
// next.
int AssocList_Next(AssocListStruct *list, AssocListMemberStruct *entry, AssocListMemberStruct **next) {
  CORE_CHECK_HANDLE(list, kAssocListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(next);
  *next = entry->Next;
  return *next != nullptr;
}

int AssocList_GetEntry(AssocListStruct *list, AssocListMemberStruct *entry, char *keyBuffer, int keySize,
                       char *valueBuffer, int valueSize) {
  CORE_CHECK_HANDLE(list, kAssocListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(keyBuffer);
  CORE_CHECK_POINTER(valueBuffer);
  if (keySize > 0) String_CopyN(keyBuffer, entry->Key, keySize);
  if (valueSize > 0) String_CopyN(valueBuffer, entry->Value, valueSize);
  return 1;
}
