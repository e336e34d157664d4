// The process services that need nothing of the system beyond the C library; the backends in
// posix/ and win32/ hold the rest.
#include "platform/process.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/process_backend.h"

void Platform_ExitNow(int code) {
  fflush(stdout);
  fflush(stderr);
  std::_Exit(code);
}

int64_t Platform_GetCalendarSeconds() { return static_cast<int64_t>(::time(nullptr)); }

void PlatformProcess_TakeLocalTime(const struct tm &local, PlatformLocalTime *time) {
  time->Year = local.tm_year + 1900;
  time->Month = local.tm_mon + 1;
  time->Day = local.tm_mday;
  time->Hour = local.tm_hour;
  time->Minute = local.tm_min;
  time->Second = local.tm_sec;
  time->Weekday = local.tm_wday;
}
