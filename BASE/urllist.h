// URL lists: an ordered list of unique URLs (compared without regard to ASCII case), each with
// a try count, a valid flag and a second text. A download's content keeps two: the announce
// list that the tracker rotates through and the web-source list (second text: the source's id).
#pragma once
#include "runtime/core.h"

struct PoolStruct;

constexpr int kUrlListTextSize = 320;

struct UrlListMemberStruct {
  int Tries;
  int Valid;
  char Url[kUrlListTextSize];
  char Text[kUrlListTextSize];
  UrlListMemberStruct *Next;
};

struct UrlListStruct {
  const char *ClassCheck;
  PoolStruct *Pool;
  UrlListMemberStruct *First;
  int Count;
};

int UrlList_Open(UrlListStruct **list);
int UrlList_Close(UrlListStruct **list);
// Appends the URL (cut to 319 characters) unless it is listed already; 1 in both cases.
int UrlList_Add(UrlListStruct *list, const char *url);
int UrlList_Clear(UrlListStruct *list);
int UrlList_GetCount(UrlListStruct *list, int *count);
// 0 with a null entry when the list is empty (or at the end, for UrlList_Next).
int UrlList_First(UrlListStruct *list, UrlListMemberStruct **entry);
int UrlList_Next(UrlListStruct *list, UrlListMemberStruct *entry, UrlListMemberStruct **next);
int UrlList_Last(UrlListStruct *list, UrlListMemberStruct **entry);
int UrlList_GetUrl(UrlListStruct *list, UrlListMemberStruct *entry, char *buffer, int size);
int UrlList_GetUrlPtr(UrlListStruct *list, UrlListMemberStruct *entry, const char **text);
int UrlList_SetText(UrlListStruct *list, UrlListMemberStruct *entry, const char *text);
int UrlList_GetTextPtr(UrlListStruct *list, UrlListMemberStruct *entry, const char **text);
int UrlList_SetTries(UrlListStruct *list, UrlListMemberStruct *entry, int count);
int UrlList_GetTries(UrlListStruct *list, UrlListMemberStruct *entry, int *count);
int UrlList_SetValid(UrlListStruct *list, UrlListMemberStruct *entry, int flag);
// The qualifying entry with the fewest tries, the first on a tie; 0 and null when none
// qualifies (validOnly 1: only entries whose valid flag is 1).
int UrlList_SelectLeastTried(UrlListStruct *list, int validOnly, UrlListMemberStruct **entry);
int UrlList_Dump(UrlListStruct *list);
