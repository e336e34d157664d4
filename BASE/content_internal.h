// What the two halves of the content module share: its type tag, its alert helper and the two
// setup steps the block I/O half does not call but tests reach.
#pragma once
#include "BASE/alert.h"
#include "BASE/content.h"

extern const char kContentTag[];

template <typename... Args>
inline void Content_Post(int kind, FormatOf<Args...> format, Args... args) {
  Alert_PostUnchecked(kind, kAlertLevelNormal, format.Text, orvo_format::Pass(args)...);
}

int Content_ParseMetaInfo(ContentStruct *content);
int Content_SetupFiles(ContentStruct *content);
