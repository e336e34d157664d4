// Dated logs. Lines collect in memory and reach the file in one append per flush; each flush
// opens and closes the file, so other programs may read it in between. Lines buffered while
// the file cannot be opened are lost: the log never blocks its callers for long.
#include "runtime/log.h"

#include "platform/process.h"

// Turns printed lines into stamped text in a shared buffer and picks the output file from the
// clock. Log_PrintV compares the current period's file name with the one in use; when it changes,
// Log_Flush writes the waiting lines to the old file before the new name is stored. The setters
// also flush before a change, so older lines keep their settings. The mutex guards the buffer,
// name and header flag. A new log is disabled, so Log_Enable must precede printing.
static const char kLogTag[] = "log.c";

// Free space below this many bytes writes the buffer out.
constexpr int kLogFlushReserve = kLogLineLimit + 100;
constexpr uint32_t kLogFileMode = kFileWrite | kFileText | kFileAppend;  // 50

// Counts from 0: 1 March 2024 gives 59 + 1 - 1 = 59, plus 1 for the leap day, so 60.
static int YearDay(int year, int month, int day) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days = kBefore[(month - 1) % 12] + day - 1;
  if (leap && month > 2) days++;
  return days;
}

static void WallClock(void *, LogTime *now) {
  PlatformLocalTime local;
  Platform_GetLocalTime(&local);
  now->Year = local.Year;
  now->Month = local.Month;
  now->Day = local.Day;
  now->Hour = local.Hour;
  now->Minute = local.Minute;
  now->Second = local.Second;
  now->YearDay = YearDay(local.Year, local.Month, local.Day);
}

int Log_Create(LogStruct **log) {
  CORE_CHECK_POINTER(log);
  LogStruct *made = MEMORY_NEW(LogStruct);
  made->ClassCheck = kLogTag;
  Mutex_Create(&made->Mutex);
  File_Create(&made->File);
  File_SetCreateDirectories(made->File, 1);
  made->Period = kLogDaily;
  made->Enabled = 0;
  made->HeaderNeeded = 1;
  made->BufferSize = kLogDefaultBufferSize;
  made->Buffer = static_cast<char *>(Memory_Alloc(made->BufferSize, 1, CORE_SITE));
  made->Clock = WallClock;
  *log = made;
  return 1;
}

// Writes the buffer out; the mutex is held.
static void Log_Flush(LogStruct *log) {
  // Leaving before the open means no file is created just to hold a header.
  if (log->WritePosition == 0) return;
  if (log->Enabled && log->FileName[0] != 0 && File_Open(log->File, log->FileName, kLogFileMode)) {
    // The flag is cleared only after a successful open, so a failed one leaves the header due at
    // the next flush. The header carries the time of the flush, not of the first buffered line.
    if (log->HeaderNeeded) {
      LogTime now;
      log->Clock(log->ClockContext, &now);
      File_Print(log->File, "#Date: %.4d-%.2d-%.2d %.2d:%.2d:%.2d\n", now.Year, now.Month, now.Day, now.Hour,
                 now.Minute, now.Second);
      File_Print(log->File, "#Fields: Date Time %s\n", log->Fields);
      log->HeaderNeeded = 0;
    }
    int written = 0;
    File_Write(log->File, log->Buffer, log->WritePosition, &written);
    File_Close(log->File);
  }
  // Reached even when nothing was written, so after a flush the whole buffer is free, as
  // Log_PrintV relies on.
  log->WritePosition = 0;
  log->Buffer[0] = 0;
}

int Log_Destroy(LogStruct **log) {
  CORE_CHECK_POINTER(log);
  LogStruct *object = *log;
  CORE_CHECK_HANDLE(object, kLogTag);
  Mutex_Lock(object->Mutex, -1, CORE_SITE);
  Log_Flush(object);
  Memory_Free(object->Buffer, object->BufferSize, 1, CORE_SITE);
  object->Buffer = nullptr;
  File_Destroy(&object->File);
  Mutex_Unlock(object->Mutex, CORE_SITE);
  Mutex_Destroy(&object->Mutex);
  object->ClassCheck = nullptr;
  MEMORY_DELETE(object);
  *log = nullptr;
  return 1;
}

int Log_Enable(LogStruct *log, int on) {
  CORE_CHECK_HANDLE(log, kLogTag);
  // Only exactly 1 switches on. The field is atomic because Log_PrintV tests it before taking the
  // mutex.
  log->Enabled = on == 1 ? 1 : 0;
  if (on != 1) {
    Mutex_Lock(log->Mutex, -1, CORE_SITE);
    log->WritePosition = 0;
    log->Buffer[0] = 0;
    Mutex_Unlock(log->Mutex, CORE_SITE);
  }
  return 1;
}

int Log_SetFields(LogStruct *log, const char *text) {
  CORE_CHECK_HANDLE(log, kLogTag);
  CORE_CHECK_POINTER(text);
  Mutex_Lock(log->Mutex, -1, CORE_SITE);
  if (!String_EqualNoCase(text, log->Fields)) {
    // Waiting lines must go out under the old header; the new one follows at the next flush,
    // possibly in the middle of the same file.
    Log_Flush(log);
    String_CopyN(log->Fields, text, kLogFieldsSize);
    log->HeaderNeeded = 1;
  }
  Mutex_Unlock(log->Mutex, CORE_SITE);
  return 1;
}

int Log_SetPeriod(LogStruct *log, int period) {
  CORE_CHECK_HANDLE(log, kLogTag);
  CORE_ASSERT(period >= kLogHourly && period <= kLogMonthly, "Log period must be 1 to 4\n");
  Mutex_Lock(log->Mutex, -1, CORE_SITE);
  if (period != log->Period) {
    // The name is left alone here; the next Log_PrintV computes it with the new period and changes
    // files.
    Log_Flush(log);
    log->Period = period;
  }
  Mutex_Unlock(log->Mutex, CORE_SITE);
  return 1;
}

int Log_SetBufferSize(LogStruct *log, int size) {
  CORE_CHECK_HANDLE(log, kLogTag);
  CORE_ASSERT(size > kLogFlushReserve, "Log buffer must hold a whole line and its reserve\n");
  Mutex_Lock(log->Mutex, -1, CORE_SITE);
  // Empties the old buffer before it is freed and puts WritePosition at 0, which is valid for a
  // new buffer of any accepted size.
  Log_Flush(log);
  Memory_Free(log->Buffer, log->BufferSize, 1, CORE_SITE);
  log->Buffer = static_cast<char *>(Memory_Alloc(size, 1, CORE_SITE));
  log->BufferSize = size;
  Mutex_Unlock(log->Mutex, CORE_SITE);
  return 1;
}

// For 5 March 2024 at 14h, hourly gives "y24 m03 d05 h14.log". Weeks are blocks of seven days from
// 1 January: YearDay 64 gives 64 / 7 + 1 = 10, so "y24 w10.log". Unknown periods are named as
// daily.
int Log_UpdateFileName(int period, const LogTime *now, char *buffer, int size) {
  CORE_CHECK_POINTER(now);
  CORE_CHECK_POINTER(buffer);
  const char *folder = "";
  int year = now->Year % 100;
  switch (period) {
    case kLogHourly:
      String_Format(buffer, size, "%sy%.2d m%.2d d%.2d h%d.log", folder, year, now->Month, now->Day, now->Hour);
      break;
    case kLogWeekly:
      String_Format(buffer, size, "%sy%.2d w%.2d.log", folder, year, now->YearDay / 7 + 1);
      break;
    case kLogMonthly:
      String_Format(buffer, size, "%sy%.2d m%.2d.log", folder, year, now->Month);
      break;
    default:
      String_Format(buffer, size, "%sy%.2d m%.2d d%.2d.log", folder, year, now->Month, now->Day);
      break;
  }
  return 1;
}

int Log_PrintV(LogStruct *log, const char *format, va_list arguments) {
  CORE_CHECK_HANDLE(log, kLogTag);
  CORE_CHECK_POINTER(format);
  if (!log->Enabled) return 1;
  Mutex_Lock(log->Mutex, -1, CORE_SITE);
  LogTime now;
  // One reading serves both file name and stamp, so a line cannot land in a file of another
  // period.
  log->Clock(log->ClockContext, &now);
  char name[kFilePathSize];
  Log_UpdateFileName(log->Period, &now, name, sizeof(name));
  if (log->FileName[0] == 0 || !String_EqualNoCase(name, log->FileName)) {
    Log_Flush(log);
    String_CopyN(log->FileName, name, kFilePathSize);
    log->HeaderNeeded = 1;
  }
  char *at = log->Buffer + log->WritePosition;
  int free = log->BufferSize - log->WritePosition;
  va_list measure;
  // Measuring uses up a va_list, and the arguments are needed again for the real formatting.
  va_copy(measure, arguments);
  int textLength = String_FormatLengthV(format, measure);
  va_end(measure);
  int stamp = String_Format(at, free, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d ", now.Year, now.Month, now.Day, now.Hour,
                            now.Minute, now.Second);
  // The stamp normally takes 20 bytes and the line feed 1, so 1003 bytes of text just fit the
  // limit of 1024. WritePosition has not moved yet, so a dropped line is simply overwritten.
  int length = stamp + textLength + 1;
  if (length > kLogLineLimit) {
    // The text comes from outside often enough (peer names) that a long one must not end the
    // process: the line is dropped.
    at[0] = 0;
    Mutex_Unlock(log->Mutex, CORE_SITE);
    Core_Print("Last string too large for buffer (%d > %d)\n", length, kLogLineLimit);
    return 0;
  }
  String_FormatV(at + stamp, free - stamp, format, arguments);
  // The line feed replaces the formatter's terminator. The new terminator is not counted in
  // length, so the next line starts on top of it.
  at[stamp + textLength] = '\n';
  at[stamp + textLength + 1] = 0;
  log->WritePosition += length;
  // Keeps room for a full line at the next call: with the default 25600 bytes, the buffer goes out
  // once WritePosition passes 24476.
  if (log->BufferSize - log->WritePosition < kLogFlushReserve) Log_Flush(log);
  Mutex_Unlock(log->Mutex, CORE_SITE);
  return 1;
}

int Log_PrintUnchecked(LogStruct *log, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = Log_PrintV(log, format, arguments);
  va_end(arguments);
  return result;
}

// Returns 1 even when the file could not be opened and the lines were dropped.
int Log_FlushLocked(LogStruct *log) {
  CORE_CHECK_HANDLE(log, kLogTag);
  Mutex_Lock(log->Mutex, -1, CORE_SITE);
  Log_Flush(log);
  Mutex_Unlock(log->Mutex, CORE_SITE);
  return 1;
}

int Log_SetClock(LogStruct *log, LogClock clock, void *context) {
  CORE_CHECK_HANDLE(log, kLogTag);
  Mutex_Lock(log->Mutex, -1, CORE_SITE);
  log->Clock = clock ? clock : WallClock;
  // Clock and context change together under the mutex, so a print never pairs one clock with
  // another's context.
  log->ClockContext = clock ? context : nullptr;
  Mutex_Unlock(log->Mutex, CORE_SITE);
  return 1;
}
