// Dated logs: thread-safe, buffered writers of time-stamped lines into one file per hour, day,
// week or month, each file opening with a W3C-style header. Separate from the debug log.
#pragma once
#include <atomic>
#include <cstdarg>

#include "runtime/core.h"
#include "runtime/file.h"

constexpr int kLogHourly = 1;
constexpr int kLogDaily = 2;
constexpr int kLogWeekly = 3;
constexpr int kLogMonthly = 4;

constexpr int kLogFieldsSize = 1024;
constexpr int kLogDefaultBufferSize = 25600;
// A line (stamp and line feed included) may hold this many bytes.
constexpr int kLogLineLimit = 1024;

// Broken-down local time; YearDay counts from 0.
struct LogTime {
  int Year, Month, Day, Hour, Minute, Second, YearDay;
};
typedef void (*LogClock)(void *context, LogTime *now);

struct LogStruct {
  const char *ClassCheck;
  MutexStruct *Mutex;
  FileStruct *File;
  int Period;
  std::atomic<int> Enabled;
  char Fields[kLogFieldsSize];
  int HeaderNeeded;
  char FileName[kFilePathSize];
  char *Buffer;
  int WritePosition;
  int BufferSize;
  LogClock Clock;  // the local wall clock unless a test replaces it
  void *ClockContext;
};

int Log_Create(LogStruct **log);
int Log_Destroy(LogStruct **log);
// Switching off drops what is buffered.
int Log_Enable(LogStruct *log, int on);
int Log_SetFields(LogStruct *log, const char *text);
int Log_SetPeriod(LogStruct *log, int period);
// size must exceed kLogLineLimit + 100.
int Log_SetBufferSize(LogStruct *log, int size);
// A line longer than kLogLineLimit is dropped with an error line (result 0).
int Log_PrintV(LogStruct *log, const char *format, va_list arguments);
int Log_PrintUnchecked(LogStruct *log, const char *format, ...);
template <typename... Args>
inline int Log_Print(LogStruct *log, FormatOf<Args...> format, Args... args) {
  return Log_PrintUnchecked(log, format.Text, orvo_format::Pass(args)...);
}
int Log_FlushLocked(LogStruct *log);
// The file name of the period for a time (no folder).
int Log_UpdateFileName(int period, const LogTime *now, char *buffer, int size);
// Replaces the clock (null: the local wall clock again).
int Log_SetClock(LogStruct *log, LogClock clock, void *context);
