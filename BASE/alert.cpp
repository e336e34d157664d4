// The alert sink. One record reached through one global handle: created at program start
// before other threads exist and freed after they end, so it takes no lock; each post formats
// into its own stack buffer and the debug log serialises the output.
#include "BASE/alert.h"

#include <cstring>

static const char kAlertTag[] = "alert.c";
constexpr int kAlertBufferSize = 1024;
constexpr int kAlertEverything = 2147483647;

static AlertStruct *gAlert = nullptr;

int Alert_Init() {
  CORE_ASSERT(gAlert == nullptr, "The alert sink exists already\n");
  AlertStruct *alert = MEMORY_NEW(AlertStruct);
  alert->ClassCheck = kAlertTag;
  alert->Callback = Alert_DefaultCallback;
  alert->Threshold = kAlertEverything;
  gAlert = alert;
  return 1;
}

int Alert_SetLevel(int level) {
  CORE_CHECK_HANDLE(gAlert, kAlertTag);
  gAlert->Threshold = level;
  return 1;
}

int Alert_Free() {
  CORE_CHECK_HANDLE(gAlert, kAlertTag);
  AlertStruct *alert = gAlert;
  gAlert = nullptr;
  alert->ClassCheck = nullptr;
  MEMORY_DELETE(alert);
  return 1;
}

int Alert_DefaultCallback(int kind, int level, const char *text) {
  (void)level;
  if (kind == kAlertWarning) return Core_Print("++++ %s\n", text);
  if (kind == kAlertError) return Core_Print("**** %s\n", text);
  return Core_Print("%s\n", text);
}

int Alert_PostV(int kind, int level, const char *format, va_list arguments) {
  AlertStruct *alert = gAlert;
  if (alert == nullptr) return 0;
  CORE_CHECK_HANDLE(alert, kAlertTag);
  if (level > alert->Threshold) return 0;
  char text[kAlertBufferSize];
  memset(text, 0, sizeof(text));
  int length = String_FormatV(text, kAlertBufferSize - 1, format, arguments);
  if (alert->Callback != nullptr) alert->Callback(kind, level, text);
  return length;
}

int Alert_PostUnchecked(int kind, int level, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int length = Alert_PostV(kind, level, format, arguments);
  va_end(arguments);
  return length;
}
