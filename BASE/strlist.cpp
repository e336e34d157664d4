// Unique string list. Nodes come from a pool of 10 to a chunk. No lock: a list belongs to one
// owner and is used on one thread at a time.
#include "BASE/strlist.h"

#include <cstring>

#include "runtime/pool.h"

static const char kStringListTag[] = "StringListStruct";
constexpr int kStringListChunkMembers = 10;

int StringList_Open(StringListStruct **list) {
  CORE_CHECK_POINTER(list);
  StringListStruct *created = MEMORY_NEW(StringListStruct);
  created->ClassCheck = kStringListTag;
  Pool_Create(&created->Pool, CORE_SITE);
  Pool_SetMemberSize(created->Pool, sizeof(StringListNodeStruct));
  Pool_SetChunkMembers(created->Pool, kStringListChunkMembers);
  *list = created;
  return 1;
}

int StringList_Clear(StringListStruct *list) {
  CORE_CHECK_HANDLE(list, kStringListTag);
  StringListNodeStruct *node = list->Head;
  while (node != nullptr) {
    // The link is read first because the node goes back to the pool in the next statement.
    StringListNodeStruct *next = node->Next;
    Pool_Free(list->Pool, &node, sizeof(StringListNodeStruct), CORE_SITE);
    node = next;
  }
  list->Head = nullptr;
  list->Count = 0;
  return 1;
}

int StringList_Close(StringListStruct **list) {
  CORE_CHECK_POINTER(list);
  StringListStruct *doomed = *list;
  CORE_CHECK_HANDLE(doomed, kStringListTag);
  StringList_Clear(doomed);
  Pool_Destroy(&doomed->Pool);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *list = nullptr;
  return 1;
}

// The new node is filled before the search, so the comparison sees the text as it would be stored:
// two texts that differ only after byte 319 count as duplicates. The walk is linear in the list
// length.
int StringList_Add(StringListStruct *list, const char *text, int length) {
  CORE_CHECK_HANDLE(list, kStringListTag);
  CORE_CHECK_POINTER(text);
  auto *node = static_cast<StringListNodeStruct *>(Pool_Alloc(list->Pool, sizeof(StringListNodeStruct), CORE_SITE));
  *node = StringListNodeStruct{};
  int keep = length < 0 ? 0 : length;
  // One byte stays free for the terminator, which the zeroed node already holds: a length of 400
  // keeps at most 319 bytes, and a negative length stores an empty text.
  if (keep > kStringListTextSize - 1) keep = kStringListTextSize - 1;
  // The text need not be terminated within length bytes: stop at whichever comes first.
  int copied = 0;
  while (copied < keep && text[copied] != 0) copied++;
  memcpy(node->Text, text, copied);
  StringListNodeStruct *last = nullptr;
  for (StringListNodeStruct *listed = list->Head; listed != nullptr; listed = listed->Next) {
    if (String_EqualNoCase(listed->Text, node->Text)) {
      Core_Print("Duplicate string - skipped [%s]\n", node->Text);
      Pool_Free(list->Pool, &node, sizeof(StringListNodeStruct), CORE_SITE);
      return 1;
    }
    // After a full walk this is the tail, so the new node goes last and the order of insertion is
    // kept; it stays null only for an empty list.
    last = listed;
  }
  if (last == nullptr) {
    list->Head = node;
  } else {
    last->Next = node;
  }
  list->Count++;
  return 1;
}
