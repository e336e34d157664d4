// Unique string list: an ordered list of short texts in which no text occurs twice, compared
// without regard to ASCII case. The client keeps one for the option names of tracker replies.
#pragma once
#include "runtime/core.h"

struct PoolStruct;

constexpr int kStringListTextSize = 320;

struct StringListNodeStruct {
  char Text[kStringListTextSize];
  StringListNodeStruct *Next;
};

struct StringListStruct {
  const char *ClassCheck;
  PoolStruct *Pool;
  StringListNodeStruct *Head;
  int Count;
};

int StringList_Open(StringListStruct **list);
int StringList_Close(StringListStruct **list);
// Appends a copy of at most length (and at most 319) bytes of text unless an equal text is
// listed, which is logged and skipped. Always 1.
int StringList_Add(StringListStruct *list, const char *text, int length);
int StringList_Clear(StringListStruct *list);
