// The lowest layer: fatal checks and reports, the debug log, tracked memory, the program's
// own mutex, manual-reset events and the two clocks. Every module starts here.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "runtime/str.h"

typedef uintptr_t echandle;

// The caller's own source-file name and line, for reports and allocation sites.
#define CORE_SITE __FILE_NAME__, __LINE__

// ---- debug flags ----------------------------------------------------------------------------

constexpr uint32_t kCoreConsole = 0x1;
constexpr uint32_t kCoreDebugLog = 0x2;
constexpr uint32_t kCoreReports = 0x4;
constexpr uint32_t kCoreAppend = 0x8;
constexpr uint32_t kCoreNoMessageBox = 0x10;
constexpr uint32_t kCoreTimeStamp = 0x20;
constexpr uint32_t kCoreDatedName = 0x40;
constexpr uint32_t kCoreErrorFile = 0x80;
constexpr uint32_t kCorePerThread = 0x100;
constexpr uint32_t kCoreLogAllocations = 0x200;
constexpr uint32_t kCoreExternalPrint = 0x400;
constexpr uint32_t kCoreNoBells = 0x800;
constexpr uint32_t kCoreDebugBreak = 0x1000;
constexpr uint32_t kCoreHeapCheck = 0x2000;
constexpr uint32_t kCoreMutexStatistics = 0x4000;
constexpr uint32_t kCoreCommitOnFatal = 0x8000;

// Set by Core_SetLogOptions and read by every thread that prints or allocates.
extern std::atomic<uint32_t> CoreDebugFlags;

typedef int (*CorePrintCallback)(const char *text);

// ---- checks and fatal reports ---------------------------------------------------------------

// Takes the report lock and records the site for the report or check that follows.
void Core_SetFailSite(const char *file, int line);
// Records the site without the lock (for code that already holds it).
void Core_SetSite(const char *file, int line);

[[noreturn]] void Core_AbortV(const char *format, va_list arguments);
[[noreturn]] void Core_AbortUnchecked(const char *format, ...);
template <typename... Args>
[[noreturn]] inline void Core_Abort(FormatOf<Args...> format, Args... args) {
  Core_AbortUnchecked(format.Text, orvo_format::Pass(args)...);
}

// The checks of the UDT library: a passing check releases the report lock.
int Core_AssertUnchecked(int condition, const char *format, ...);
template <typename... Args>
inline int Core_Assert(int condition, FormatOf<Args...> format, Args... args) {
  return Core_AssertUnchecked(condition, format.Text, orvo_format::Pass(args)...);
}
int Core_AssertPointer(const void *pointer);
[[noreturn]] void Core_ClassMismatch(const void *object, const char *actualTag, const char *expectedTag);

// Text of a type tag for a report: "NULL", "Unknown" without a terminator in 100 characters.
const char *Core_TagText(const char *tag);

// A fatal report at the caller's site. The site is recorded under the report lock, which only the
// report itself releases, so the two calls always go together: use these, never the calls by hand.
#define CORE_FAIL(...)                \
  do {                                \
    Core_SetFailSite(CORE_SITE);      \
    Core_Abort(__VA_ARGS__);          \
  } while (0)

// The same at a site the caller passes on (the file and line of its own caller).
#define CORE_FAIL_AT(file, line, ...) \
  do {                                \
    Core_SetFailSite((file), (line)); \
    Core_Abort(__VA_ARGS__);          \
  } while (0)

// A check of the UDT library at the caller's site ("ASSERT:" report when the condition is 0); the
// condition is evaluated after the site is taken, and a passing check releases the lock again.
#define CORE_VERIFY(condition, ...) (Core_SetFailSite(CORE_SITE), Core_Assert((condition), __VA_ARGS__))

// The shared handle check of every public operation: a null handle is "Pointer is NULL\n", a
// record whose first field is not the module's tag is "Struct mismatch pointer (...)".
#define CORE_CHECK_POINTER(pointer)                    \
  do {                                                 \
    if ((pointer) == nullptr) CORE_FAIL("Pointer is NULL\n"); \
  } while (0)

#define CORE_CHECK_HANDLE(handle, tag)                                                               \
  do {                                                                                               \
    CORE_CHECK_POINTER(handle);                                                                      \
    if ((handle)->ClassCheck != (tag)) {                                                             \
      CORE_FAIL("Struct mismatch pointer (0x%p:%s != %s)\n", static_cast<const void *>(handle),      \
                Core_TagText((handle)->ClassCheck), Core_TagText(tag));                              \
    }                                                                                                \
  } while (0)

// An assertion of a module: "Assertion failed (" condition ")" and the explanation.
#define CORE_ASSERT(condition, explanation)                                                        \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      CORE_FAIL("Assertion failed (%s)\n%s", #condition, static_cast<const char *>(explanation)); \
    }                                                                                              \
  } while (0)

// A whole-record check of a module's state, run after each change where one is written: built
// where NDEBUG is not defined (the debug and sanitizer builds) and run while the heap check is
// on (kCoreHeapCheck), beside the allocator's own check of every block. Release builds compile
// the condition but never run it, so it must have no side effect.
#ifdef NDEBUG
constexpr bool kCoreInvariantsBuilt = false;
#else
constexpr bool kCoreInvariantsBuilt = true;
#endif
#define CORE_INVARIANT(condition, explanation)                                                     \
  do {                                                                                             \
    if (kCoreInvariantsBuilt && (CoreDebugFlags & kCoreHeapCheck) != 0 && !(condition)) {          \
      CORE_FAIL("Assertion failed (%s)\n%s", #condition, static_cast<const char *>(explanation)); \
    }                                                                                              \
  } while (0)

// ---- log output -----------------------------------------------------------------------------

int Core_PrintV(const char *format, va_list arguments);
int Core_PrintUncheckedFormat(const char *format, ...);
template <typename... Args>
inline int Core_Print(FormatOf<Args...> format, Args... args) {
  return Core_PrintUncheckedFormat(format.Text, orvo_format::Pass(args)...);
}
int Core_PrintIndentedV(int level, const char *format, va_list arguments);
int Core_PrintIndentedUnchecked(int level, const char *format, ...);
template <typename... Args>
inline int Core_PrintIndented(int level, FormatOf<Args...> format, Args... args) {
  return Core_PrintIndentedUnchecked(level, format.Text, orvo_format::Pass(args)...);
}
// Formats and writes without the lock and without the output gate (caller holds the lock).
int Core_PrintUnlockedUnchecked(const char *format, ...);
template <typename... Args>
inline int Core_PrintUnlocked(FormatOf<Args...> format, Args... args) {
  return Core_PrintUnlockedUnchecked(format.Text, orvo_format::Pass(args)...);
}
// One argument formatted into the report buffer and written under the lock, without the gate.
int Core_PrintOneUnchecked(const char *format, ...);
template <typename Arg>
inline int Core_PrintOne(FormatOf<Arg> format, Arg argument) {
  return Core_PrintOneUnchecked(format.Text, orvo_format::Pass(argument));
}
int Core_WriteRaw(const char *text);
int Core_PrintBanner(const char *title);
int Core_PrintHex(int textToo, int lineBreak, const void *bytes, int length);
int Core_SetPrintCallback(CorePrintCallback callback);

// ---- start, switches and end ----------------------------------------------------------------

int Core_ParseLogSwitches(uint32_t *flags, const char *commandLine);
int Core_HasSwitch(const char *commandLine, const char *name);
// A relative log name is placed in the executable's folder, or in the per-user temporary
// folder when the executable's folder is not writable; fewer than two characters name
// "debug.log".
int Core_Init(const char *logFileName, uint32_t flags);
// Without the append flag a log file is emptied by the first open of its name only; opening it
// again (after the error file, say) appends.
int Core_SetLogOptions(const char *logPath, uint32_t flags);
int Core_Exit();
void Core_CreateLock();
void Core_DestroyLock();
int Core_Lock();
int Core_Unlock();
int Core_SetLockMode(int mode);
[[noreturn]] void Core_Terminate();
// The log path in use (tests and the client read it).
const char *Core_GetLogPath();
// Frequency of the precise counter read by Core_Init.
int64_t Core_GetCounterFrequency();

// ---- tracked memory -------------------------------------------------------------------------

// Never returns null: every failure is fatal. The block is zeroed and 16-byte aligned.
void *Memory_Alloc(int64_t size, uint32_t flags, const char *file, int line);
// size and flags as given to Memory_Alloc; returns 0 so callers can clear their pointer.
void *Memory_Free(void *pointer, int64_t size, uint32_t flags, const char *file, int line);
void Memory_EnableTracking(int on);
// The limit that stands for none: Memory_Init reports it as "Maximum".
constexpr int64_t kMemoryNoLimit = 0x7fffffff;
int Memory_Init(int64_t limit);
int Memory_Exit();
int Memory_IsValidAddress(uintptr_t address);
int Memory_CheckGuards(int fatal, uintptr_t block, int64_t size, const char *file, int line);
// Checks the tracking record of a block (its links and its recorded size and address); every
// failure is fatal.
int Memory_CheckTracker(const void *record, uintptr_t block, int64_t size, const char *file, int line);
int Memory_CheckAll();
int Memory_DumpTracked();
// Counts for tests and reports.
void Memory_GetUsage(int64_t *blocks, int64_t *bytes, int64_t *peakBlocks, int64_t *peakBytes);

// Typed helpers over Memory_Alloc/Memory_Free with the caller's site.
#define MEMORY_NEW(Type) static_cast<Type *>(Memory_Alloc(sizeof(Type), 1, CORE_SITE))
#define MEMORY_DELETE(pointer) \
  (Memory_Free((pointer), sizeof(*(pointer)), 1, CORE_SITE), (pointer) = nullptr)

// ---- mutexes and events ---------------------------------------------------------------------

struct PlatformEvent;

struct MutexStruct {
  int LastLine;
  const char *LastFile;
  int Statistics;
  int StallReport;
  int StallThreshold;
  uint32_t Guard;  // taken and released only with atomic exchanges
  int32_t Waiters;
  int32_t Available;
  int32_t Maximum;
  uint64_t GuardAcquisitions;
  uint64_t SpinLoops;
  uint64_t ContendedAcquisitions;
  PlatformEvent *Event;
};

int Mutex_Create(MutexStruct **mutex);
int Mutex_Destroy(MutexStruct **mutex);
// timeout < 0 waits without end. 1 locked, 0 timed out.
int Mutex_Lock(MutexStruct *mutex, int timeoutMs, const char *file, int line);
// 0 for an unbalanced release.
int Mutex_Unlock(MutexStruct *mutex, const char *file, int line);
void Mutex_SpinLock(MutexStruct *mutex, const char *file, int line);
void Mutex_SpinUnlock(MutexStruct *mutex);

struct EventStruct {
  PlatformEvent *Handle;
};

int Event_Create(EventStruct **event);
int Event_Destroy(EventStruct **event);
// state 1 sets, any other value resets.
int Event_Set(EventStruct *event, int state);
// 1 when the wait worked (signalled tells whether the event was set), 0 on failure.
int Event_Wait(EventStruct *event, int *signalled, int timeoutMs, const char *file, int line);

// ---- clocks and dates -----------------------------------------------------------------------

double Time_GetSeconds();
double Time_GetPreciseSeconds();
int Time_PackMinutes(uint32_t *minutes, uint8_t hour, uint8_t minute, uint8_t month, uint8_t day, uint8_t year);
int Time_UnpackMinutes(uint32_t minutes, uint8_t *hour, uint8_t *minute, uint8_t *month, uint8_t *day,
                       uint8_t *year);
int Time_GetNowMinutes(uint32_t *minutes);
int Time_FormatDuration(double seconds, uint32_t flags, char *buffer, int size);
// Resets the tick's last value and wrap count (tests that drive a virtual clock).
void Time_ResetTickState();
