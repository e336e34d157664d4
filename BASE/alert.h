// The engine's process-wide levelled message sink: every engine module (and the client) posts
// information, warnings and errors here; the sink drops what lies above its threshold and hands
// the rest to its callback, which writes it to the debug log with a prefix by kind.
#pragma once
#include <cstdarg>

#include "runtime/core.h"

constexpr int kAlertInformation = 0;
constexpr int kAlertWarning = 1;
constexpr int kAlertError = 2;

constexpr int kAlertLevelNormal = 1000;
constexpr int kAlertLevelVerbose = 1500;

typedef int (*AlertCallback)(int kind, int level, const char *text);

struct AlertStruct {
  const char *ClassCheck;
  AlertCallback Callback;
  int Threshold;  // a message passes when its level is not above it
};

// Creates the one sink with every level passing; a second call while it exists is fatal.
int Alert_Init();
// Fatal when there is no sink.
int Alert_SetLevel(int level);
// Fatal when there is no sink.
int Alert_Free();
int Alert_DefaultCallback(int kind, int level, const char *text);

// Length of the formatted text (at most 1022 characters), or 0 when dropped or without a sink.
int Alert_PostV(int kind, int level, const char *format, va_list arguments);
int Alert_PostUnchecked(int kind, int level, const char *format, ...);
template <typename... Args>
inline int Alert_Post(int kind, int level, FormatOf<Args...> format, Args... args) {
  return Alert_PostUnchecked(kind, level, format.Text, orvo_format::Pass(args)...);
}
