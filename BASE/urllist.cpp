// URL lists. Entries come from a pool of 10 to a block and keep the order in which they were
// added. No lock: a list is filled before its download starts and then used from the engine
// thread only.
#include "BASE/urllist.h"

#include "runtime/pool.h"

// Keeps URLs in a singly linked list with a try count and a valid flag for each, and picks the one
// to use next. UrlList_Add appends and drops duplicates; callers then walk the entries or ask for
// the least tried one, and write back tries and validity, which steer the next choice. Entries are
// handed out as pointers into the list's own pool, so they hold only until the list is cleared or
// closed.
static const char kUrlListTag[] = "urllist.c";
constexpr int kUrlListChunkMembers = 10;

int UrlList_Open(UrlListStruct **list) {
  CORE_CHECK_POINTER(list);
  UrlListStruct *created = MEMORY_NEW(UrlListStruct);
  created->ClassCheck = kUrlListTag;
  Pool_Create(&created->Pool, CORE_SITE);
  // The size must stay the one that UrlList_Add and UrlList_Clear pass to the pool, and it is set
  // before the first allocation.
  Pool_SetMemberSize(created->Pool, sizeof(UrlListMemberStruct));
  Pool_SetChunkMembers(created->Pool, kUrlListChunkMembers);
  *list = created;
  return 1;
}

int UrlList_Clear(UrlListStruct *list) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  UrlListMemberStruct *entry = list->First;
  while (entry != nullptr) {
    // Read before the free, because the record belongs to the pool again afterwards.
    UrlListMemberStruct *next = entry->Next;
    Pool_Free(list->Pool, &entry, sizeof(UrlListMemberStruct), CORE_SITE);
    entry = next;
  }
  // The pool itself stays, so the list can be filled again after a clear.
  list->First = nullptr;
  list->Count = 0;
  return 1;
}

int UrlList_Close(UrlListStruct **list) {
  CORE_CHECK_POINTER(list);
  UrlListStruct *doomed = *list;
  CORE_CHECK_HANDLE(doomed, kUrlListTag);
  // The entries go back first, while the pool they came from still exists.
  UrlList_Clear(doomed);
  Pool_Destroy(&doomed->Pool);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *list = nullptr;
  return 1;
}

int UrlList_Add(UrlListStruct *list, const char *url) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  CORE_CHECK_POINTER(url);
  // Compare the text as it would be stored, so a cut URL does not become a second entry.
  char stored[kUrlListTextSize];
  String_CopyN(stored, url, kUrlListTextSize);
  // Trails the walk by one entry, so the single pass that looks for duplicates also finds the
  // tail. There is no tail pointer, so each add costs a full walk.
  UrlListMemberStruct *last = nullptr;
  for (UrlListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    // Case is ignored, so URLs that differ only in the case of their path count as one. A
    // duplicate still returns 1; only an unchanged count tells the caller.
    if (String_EqualNoCase(entry->Url, stored)) {
      Core_Print("Duplicate string - skipped [%s]\n", stored);
      return 1;
    }
    last = entry;
  }
  auto *fresh = static_cast<UrlListMemberStruct *>(Pool_Alloc(list->Pool, sizeof(UrlListMemberStruct), CORE_SITE));
  *fresh = UrlListMemberStruct{};
  // New entries start as valid, so UrlList_SelectLeastTried considers them from the start. The
  // reset above matters because the pool may hand back a record freed by UrlList_Clear.
  fresh->Valid = 1;
  String_CopyN(fresh->Url, stored, kUrlListTextSize);
  if (last == nullptr) {
    list->First = fresh;
  } else {
    last->Next = fresh;
  }
  list->Count++;
  Core_Print("New URL [%s]\n", fresh->Url);
  return 1;
}

int UrlList_GetCount(UrlListStruct *list, int *count) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  CORE_CHECK_POINTER(count);
  *count = list->Count;
  return 1;
}

int UrlList_First(UrlListStruct *list, UrlListMemberStruct **entry) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  CORE_CHECK_POINTER(entry);
  *entry = list->First;
  // An empty list gives null and 0, so the result can control a loop that goes on with
  // UrlList_Next.
  return *entry != nullptr;
}

int UrlList_Next(UrlListStruct *list, UrlListMemberStruct *entry, UrlListMemberStruct **next) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(next);
  *next = entry->Next;
  return *next != nullptr;
}

int UrlList_Last(UrlListStruct *list, UrlListMemberStruct **entry) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  CORE_CHECK_POINTER(entry);
  UrlListMemberStruct *last = list->First;
  while (last != nullptr && last->Next != nullptr) last = last->Next;
  *entry = last;
  // Walks the whole list; an empty one gives null and 0.
  return last != nullptr;
}

int UrlList_GetUrl(UrlListStruct *list, UrlListMemberStruct *entry, char *buffer, int size) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(buffer);
  // With a size of 0 or less the buffer is not touched, not even terminated, yet the result is
  // still 1.
  if (size > 0) String_CopyN(buffer, entry->Url, size);
  return 1;
}

int UrlList_GetUrlPtr(UrlListStruct *list, UrlListMemberStruct *entry, const char **text) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(text);
  *text = entry->Url;
  return 1;
}

int UrlList_SetText(UrlListStruct *list, UrlListMemberStruct *entry, const char *text) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(text);
  // Cut to the same length as a URL. It plays no part in the duplicate test.
  String_CopyN(entry->Text, text, kUrlListTextSize);
  return 1;
}

int UrlList_GetTextPtr(UrlListStruct *list, UrlListMemberStruct *entry, const char **text) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(text);
  *text = entry->Text;
  return 1;
}

int UrlList_SetTries(UrlListStruct *list, UrlListMemberStruct *entry, int count) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  CORE_CHECK_POINTER(entry);
  // Stores the total and adds nothing; to count a try, the caller reads the old value and passes
  // it plus one.
  entry->Tries = count;
  return 1;
}

int UrlList_GetTries(UrlListStruct *list, UrlListMemberStruct *entry, int *count) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(count);
  *count = entry->Tries;
  return 1;
}

int UrlList_SetValid(UrlListStruct *list, UrlListMemberStruct *entry, int flag) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  CORE_CHECK_POINTER(entry);
  // The selection compares with exactly 1, so any other value counts as not valid there.
  entry->Valid = flag;
  return 1;
}

int UrlList_SelectLeastTried(UrlListStruct *list, int validOnly, UrlListMemberStruct **entry) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  CORE_CHECK_POINTER(entry);
  UrlListMemberStruct *chosen = nullptr;
  for (UrlListMemberStruct *candidate = list->First; candidate != nullptr; candidate = candidate->Next) {
    // Filters only when validOnly is exactly 1. With tries 0 (not valid), 2 and 1, it yields the
    // third entry; without the filter, the first.
    if (validOnly == 1 && candidate->Valid != 1) continue;
    // Strictly less, so among equals the entry added first wins: tries 2, 1, 1 choose the second.
    if (chosen == nullptr || candidate->Tries < chosen->Tries) chosen = candidate;
    // An untried entry cannot be beaten, so the walk stops early. chosen is never null here, as
    // the line above has just set it if need be.
    if (chosen->Tries <= 0) break;
  }
  *entry = chosen;
  return chosen != nullptr;
}

int UrlList_Dump(UrlListStruct *list) {
  CORE_CHECK_HANDLE(list, kUrlListTag);
  int position = 1;
  for (UrlListMemberStruct *entry = list->First; entry != nullptr; entry = entry->Next) {
    Core_Print("String %d: (%d) %s\n", position++, entry->Tries, entry->Url);
  }
  return 1;
}
