// Association list: a small ordered list of (key, value) texts. A download keeps one to map
// each web source's id to the name of its traffic-shaper class. Setting matches keys without
// regard to ASCII case; getting matches them exactly.
#pragma once
#include "runtime/core.h"

struct PoolStruct;

constexpr int kAssocListTextSize = 320;

struct AssocListMemberStruct {
  char Key[kAssocListTextSize];
  char Value[kAssocListTextSize];
  AssocListMemberStruct *Next;
};

struct AssocListStruct {
  const char *ClassCheck;
  PoolStruct *Pool;
  AssocListMemberStruct *First;
  int Count;
};

int AssocList_Open(AssocListStruct **list);
int AssocList_Close(AssocListStruct **list);
// Replaces the value of the entry whose key matches without regard to case (the key keeps its
// first spelling), else appends; texts are cut to 319 characters. Always 1.
int AssocList_Set(AssocListStruct *list, const char *key, const char *value);
// Exact key match: 1 with the value copied (cut to the buffer); 0 with an empty buffer.
int AssocList_Get(AssocListStruct *list, const char *key, char *buffer, int size);
int AssocList_GetCount(AssocListStruct *list);
int AssocList_First(AssocListStruct *list, AssocListMemberStruct **entry);
int AssocList_Next(AssocListStruct *list, AssocListMemberStruct *entry, AssocListMemberStruct **next);
int AssocList_GetEntry(AssocListStruct *list, AssocListMemberStruct *entry, char *keyBuffer, int keySize,
                       char *valueBuffer, int valueSize);
