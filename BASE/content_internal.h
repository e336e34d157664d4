// What the two halves of the content module share: its type tag and its alert helper.
#pragma once
#include "BASE/alert.h"
#include "BASE/content.h"

extern const char kContentTag[];

template <typename... Args>
inline void Content_Post(int kind, FormatOf<Args...> format, Args... args) {
  Alert_PostUnchecked(kind, kAlertLevelNormal, format.Text, orvo_format::Pass(args)...);
}
