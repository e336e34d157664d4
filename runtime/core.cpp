// One process-wide report machine: the report buffer and lock, the debug-flag word that decides
// where texts go (console or print callback, debug log, error file), the fatal report that ends
// the process with exit code 1, and the tracked allocator, the program's own mutex, events and
// clocks built on it. Nothing on the report path allocates.
#include "runtime/core.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/sync.h"
#include "platform/winsys.h"

uint32_t CoreDebugFlags = 0;

namespace {

constexpr int kPathSize = 261;
constexpr int kReportSize = 4096;
constexpr int kReportUsableLimit = 4086;
constexpr int kMaxIndentBlanks = 2048;
constexpr int kLogOpenAttempts = 10;
constexpr uint32_t kLogRetryMs = 100;
constexpr const char *kCoreVersion = "0.51";
constexpr const char *kCoreRevision = "9.918.112C.33";

struct ReportState {
  char LogPath[kPathSize];
  char OpenName[kPathSize];
  // The last name opened without append: it is emptied only by its first open, so switching
  // to the error file and back never empties the debug log again.
  char EmptiedName[kPathSize];
  int Descriptor;
  uint32_t MainThread;
  char Buffer[kReportSize];
  const char *FailFile;
  int FailLine;
  bool LockCreated;
  bool LockOn;
  bool ConsoleOpen;
  CorePrintCallback Callback;
  int64_t Frequency;
};

ReportState gReport;
std::recursive_mutex gReportLock;

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Case-insensitive equality of two names, as the platform's file names once were.
bool SameName(const char *a, const char *b) {
  for (;; a++, b++) {
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
    if (*a == 0) return true;
  }
}

// Splits the extension off a path: the text after the last '.' (at most 17 characters), "log"
// when there is none; the path is cut at that '.'.
void SplitExtension(char *path, char *extension) {
  char *dot = strrchr(path, '.');
  if (dot == nullptr) {
    strcpy(extension, "log");
    return;
  }
  String_CopyN(extension, dot + 1, 18);
  *dot = 0;
}

void ErrorFileName(const char *logPath, char *name) {
  String_CopyN(name, logPath, kPathSize);
  for (int i = static_cast<int>(strlen(name)) - 1; i >= 0; i--) {
    if (name[i] == '.') {
      name[i + 1] = 0;
      String_AppendN(name, "err", kPathSize);
      return;
    }
    if (name[i] == '/' || name[i] == '\\') {
      name[i + 1] = 0;
      String_AppendN(name, "error.log", kPathSize);
      return;
    }
  }
  String_CopyN(name, "error.log", kPathSize);
}

void CloseLogFile() {
  if (gReport.Descriptor > 0) {
    Platform_LogClose(gReport.Descriptor);
    gReport.Descriptor = 0;
  }
}

// Output of one finished text at level 0 (normal) or 1 (fatal).
void Core_WriteOutput(char *text, int level) {
  uint32_t flags = CoreDebugFlags;
  if (flags & kCoreNoBells) {
    for (char *p = text; *p; p++) {
      if (*p == 7) *p = ' ';
    }
  }
  int length = static_cast<int>(strlen(text));
  if (flags & kCoreConsole) {
    if (gReport.Callback) {
      gReport.Callback(text);
    } else if (!(flags & kCorePerThread) || Platform_GetThreadId() == gReport.MainThread) {
      Platform_ConsoleWrite(text, length);
    }
  }
  char target[kPathSize];
  char stamp[40];
  stamp[0] = 0;
  bool append = (flags & kCoreAppend) != 0;
  PlatformLocalTime now;
  bool haveTime = false;
  auto readTime = [&]() {
    if (!haveTime) Platform_GetLocalTime(&now);
    haveTime = true;
  };
  if (level == 1 && (flags & kCoreErrorFile)) {
    ErrorFileName(gReport.LogPath, target);
    append = true;
    readTime();
    String_Format(stamp, sizeof(stamp), "%.2d/%.2d/%.4d %.2d:%.2d:%.2d ", now.Month, now.Day, now.Year, now.Hour,
                  now.Minute, now.Second);
  } else if (flags & kCoreDebugLog) {
    String_CopyN(target, gReport.LogPath, kPathSize);
    if (flags & kCoreTimeStamp) {
      readTime();
      String_Format(stamp, sizeof(stamp), "%.2d/%.2d/%.4d %.2d:%.2d:%.2d ", now.Month, now.Day, now.Year, now.Hour,
                    now.Minute, now.Second);
    }
    bool perThread = (flags & kCorePerThread) && Platform_GetThreadId() != gReport.MainThread;
    if (flags & (kCoreDatedName)) {
      char extension[20];
      SplitExtension(target, extension);
      readTime();
      char suffix[40];
      String_Format(suffix, sizeof(suffix), "-%.2d%.2d%.2d", now.Month, now.Day, now.Year % 100);
      String_AppendN(target, suffix, kPathSize);
      if (perThread) {
        String_Format(suffix, sizeof(suffix), "-%d", static_cast<int>(Platform_GetThreadId()));
        String_AppendN(target, suffix, kPathSize);
      }
      String_AppendN(target, ".", kPathSize);
      String_AppendN(target, extension, kPathSize);
    } else if (perThread) {
      char extension[20];
      SplitExtension(target, extension);
      char suffix[40];
      String_Format(suffix, sizeof(suffix), "-%d.", static_cast<int>(Platform_GetThreadId()));
      String_AppendN(target, suffix, kPathSize);
      String_AppendN(target, extension, kPathSize);
    }
  } else {
    return;
  }
  if (!SameName(target, gReport.OpenName)) {
    CloseLogFile();
    String_CopyN(gReport.OpenName, target, kPathSize);
  }
  if (gReport.Descriptor == 0) {
    if (!append && SameName(gReport.OpenName, gReport.EmptiedName)) append = true;
    int error = 0;
    for (int attempt = 0; attempt < kLogOpenAttempts; attempt++) {
      gReport.Descriptor = Platform_LogOpen(gReport.OpenName, append, &error);
      if (gReport.Descriptor > 0) break;
      Platform_Sleep(kLogRetryMs);
    }
    if (gReport.Descriptor > 0 && !append) String_CopyN(gReport.EmptiedName, gReport.OpenName, kPathSize);
    if (gReport.Descriptor == 0) {
      // Room for any text the report path writes, so the notice itself is never cut.
      char notice[kReportSize + kPathSize + 64];
      String_Format(notice, sizeof(notice), "Unable to create log file [%s] due to error [%d]\n -- String [%s]",
                    static_cast<const char *>(gReport.OpenName), error, static_cast<const char *>(text));
      Platform_MessageBox("log-file", notice, "Internal error...", kPromptOk | kPromptIconError);
      return;
    }
  }
  if (stamp[0]) Platform_LogWrite(gReport.Descriptor, stamp, static_cast<int>(strlen(stamp)));
  Platform_LogWrite(gReport.Descriptor, text, length);
  if (!(flags & kCoreCommitOnFatal) || level == 1) Platform_LogCommit(gReport.Descriptor);
}

// Formats one report into the report buffer; returns the length it used.
int Core_FormatReport(int level, int indent, const char *prefix, const char *file, int line, const char *format,
                 va_list arguments) {
  char *buffer = gReport.Buffer;
  int used = 0;
  int blanks = indent * 4;
  if (blanks > kMaxIndentBlanks) blanks = kMaxIndentBlanks;
  if (blanks < 0) blanks = 0;
  memset(buffer, ' ', static_cast<size_t>(blanks));
  used = blanks;
  buffer[used] = 0;
  if (level == 1) {
    used += String_FormatUnchecked(buffer + used, kReportSize - used, "\n\n%s", prefix);
  }
  if (used < kReportSize - 1) used += String_FormatEngine(buffer + used, kReportSize - used, format, arguments);
  if (level == 1 && used < kReportSize - 1) {
    used += String_FormatUnchecked(buffer + used, kReportSize - used, "       (%s/%d)\n", file ? file : "Unknown", line);
  }
  return used;
}

void OverflowNote(int used) {
  if (used > kReportUsableLimit) {
    String_CopyN(gReport.Buffer, "\n\n***** Last string too large for debug buffer\n\n", kReportSize);
    Core_WriteOutput(gReport.Buffer, 0);
  }
}

[[noreturn]] void FatalReport(const char *prefix, const char *format, va_list arguments) {
  Core_Lock();
  int used = Core_FormatReport(1, 0, prefix, gReport.FailFile, gReport.FailLine, format, arguments);
  Core_WriteOutput(gReport.Buffer, 1);
  if (!(CoreDebugFlags & kCoreNoMessageBox)) {
    Platform_MessageBox("internal-error", gReport.Buffer + 2, "Internal error...", kPromptOk | kPromptIconError);
  }
  OverflowNote(used);
  Core_Unlock();
  Core_Terminate();
}

bool SwitchBoundary(unsigned char c) { return c == 0 || String_IsBlank(c); }

// The per-user temporary folder, with its trailing separator, in place of the folder in path;
// path stays as it was when the folder cannot be used (the line says why).
void TakeTempFolder(char *path, int size) {
  char temp[kPathSize];
  int error = 0;
  int named = Platform_GetTempFolderName(temp, sizeof(temp) - 1);
  if (!named || !Platform_PreparePrivateFolder(temp, &error)) {
    Core_Print("Unsafe temporary folder [%s] (%d)\n", temp, error);
    return;
  }
  String_AppendN(temp, "/", sizeof(temp));
  String_CopyN(path, temp, size);
}

}  // namespace

// ---- checks and fatal reports ---------------------------------------------------------------

void Core_SetFailSite(const char *file, int line) {
  Core_Lock();
  gReport.FailFile = file;
  gReport.FailLine = line;
}

void Core_SetSite(const char *file, int line) {
  gReport.FailFile = file;
  gReport.FailLine = line;
}

void Core_AbortV(const char *format, va_list arguments) { FatalReport("ABORT: ", format, arguments); }

void Core_AbortUnchecked(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  FatalReport("ABORT: ", format, arguments);
}

int Core_AssertUnchecked(int condition, const char *format, ...) {
  if (condition) {
    Core_Unlock();
    return 1;
  }
  va_list arguments;
  va_start(arguments, format);
  FatalReport("ASSERT:", format, arguments);
}

int Core_AssertPointer(const void *pointer) {
  if (pointer == nullptr) return Core_Assert(0, "Pointer is NULL...\n");
  Core_Unlock();
  return 1;
}

const char *Core_TagText(const char *tag) {
  if (tag == nullptr) return "NULL";
  for (int i = 0; i < 100; i++) {
    if (tag[i] == 0) return tag;
  }
  return "Unknown";
}

void Core_ClassMismatch(const void *, const char *actualTag, const char *expectedTag) {
  Core_Assert(0, "Class mismatch (0x%p:%s != 0x%p:%s)...\n", actualTag, Core_TagText(actualTag), expectedTag,
              expectedTag ? expectedTag : "NULL");
  Core_Terminate();
}

// ---- log output -----------------------------------------------------------------------------

static bool OutputOn() {
  uint32_t flags = CoreDebugFlags;
  return flags != 0 && (flags & (kCoreConsole | kCoreDebugLog | kCoreExternalPrint)) != 0;
}

int Core_PrintIndentedV(int level, const char *format, va_list arguments) {
  if (!OutputOn()) return 1;
  Core_Lock();
  int used = Core_FormatReport(0, level, nullptr, nullptr, 0, format, arguments);
  Core_WriteOutput(gReport.Buffer, 0);
  OverflowNote(used);
  Core_Unlock();
  return 1;
}

int Core_PrintV(const char *format, va_list arguments) { return Core_PrintIndentedV(0, format, arguments); }

int Core_PrintUncheckedFormat(const char *format, ...) {
  if (!OutputOn()) return 1;
  va_list arguments;
  va_start(arguments, format);
  Core_PrintIndentedV(0, format, arguments);
  va_end(arguments);
  return 1;
}

int Core_PrintIndentedUnchecked(int level, const char *format, ...) {
  if (!OutputOn()) return 1;
  va_list arguments;
  va_start(arguments, format);
  Core_PrintIndentedV(level, format, arguments);
  va_end(arguments);
  return 1;
}

int Core_PrintUnlockedUnchecked(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int used = Core_FormatReport(0, 0, nullptr, nullptr, 0, format, arguments);
  va_end(arguments);
  Core_WriteOutput(gReport.Buffer, 0);
  OverflowNote(used);
  return 1;
}

int Core_PrintOneUnchecked(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Core_Lock();
  int used = Core_FormatReport(0, 0, nullptr, nullptr, 0, format, arguments);
  Core_WriteOutput(gReport.Buffer, 0);
  OverflowNote(used);
  Core_Unlock();
  va_end(arguments);
  return 1;
}

int Core_WriteRaw(const char *text) {
  if (CoreDebugFlags == 0 || text == nullptr) return 1;
  Core_Lock();
  // Bells are replaced in place, and the text may be the report buffer itself: write a copy,
  // in one piece unless it is longer than a report.
  char piece[kReportSize];
  int length = static_cast<int>(strlen(text));
  for (int at = 0; at < length; at += static_cast<int>(sizeof(piece)) - 1) {
    String_CopyN(piece, text + at, sizeof(piece));
    Core_WriteOutput(piece, 0);
  }
  Core_Unlock();
  return 1;
}

int Core_PrintBanner(const char *title) {
  if (CoreDebugFlags == 0) return 1;
  Core_Lock();
  char *buffer = gReport.Buffer;
  String_CopyN(buffer, "====", 81);
  if (title) {
    // A longer title is cut: the line always has 79 characters before its line break.
    String_AppendN(buffer, "[", 81);
    String_AppendN(buffer, title, 81);
    String_AppendN(buffer, "]", 81);
  }
  int length = static_cast<int>(strlen(buffer));
  if (length > 79) length = 79;
  for (int i = length; i < 79; i++) buffer[i] = '=';
  buffer[79] = '\n';
  buffer[80] = 0;
  Core_WriteOutput(buffer, 0);
  Core_Unlock();
  return 1;
}

int Core_PrintHex(int textToo, int lineBreak, const void *bytes, int length) {
  if (!OutputOn() || bytes == nullptr || length < 1) return 1;
  Core_Lock();
  const uint8_t *in = static_cast<const uint8_t *>(bytes);
  char *buffer = gReport.Buffer;
  int shown = length;
  if (textToo == 1) {
    int at = 0;
    shown = 0;
    for (int i = 0; i < length; i++) {
      if (i >= 2 * length - 10 || at >= kReportSize - 8) {
        memcpy(buffer + at, "...", 3);
        at += 3;
        break;
      }
      buffer[at++] = (in[i] >= 32 && in[i] <= 126) ? static_cast<char>(in[i]) : ' ';
      buffer[at++] = ' ';
      shown++;
    }
    if (lineBreak) buffer[at++] = '\n';
    buffer[at] = 0;
    Core_WriteOutput(buffer, 0);
  }
  String_BytesToHex(in, shown, buffer, kReportSize - 2 < 4094 ? kReportSize - 2 : 4094);
  if (lineBreak) String_AppendN(buffer, "\n", kReportSize);
  Core_WriteOutput(buffer, 0);
  Core_Unlock();
  return 1;
}

int Core_SetPrintCallback(CorePrintCallback callback) {
  gReport.Callback = callback;
  return 1;
}

// ---- start, switches and end ----------------------------------------------------------------

int Core_HasSwitch(const char *commandLine, const char *name) {
  if (commandLine == nullptr || name == nullptr || *name == 0) return 0;
  int length = static_cast<int>(strlen(name));
  for (const char *at = commandLine; *at; at++) {
    if (!String_EqualNNoCase(at, name, length)) continue;
    if (at == commandLine) continue;
    char before = at[-1];
    if (before != '-' && before != '/') continue;
    // A switch counts only as a whole field, so "-SavePath /srv/debug" switches nothing on.
    if (at - 1 != commandLine && !String_IsBlank(static_cast<unsigned char>(at[-2]))) continue;
    if (!SwitchBoundary(static_cast<unsigned char>(at[length]))) continue;
    return 1;
  }
  return 0;
}

int Core_ParseLogSwitches(uint32_t *flags, const char *commandLine) {
  CORE_CHECK_POINTER(flags);
  struct Switch {
    const char *Name;
    uint32_t Bits;
  };
  static const Switch kSwitches[] = {
      {"debug", kCoreDebugLog | kCoreReports},
      {"perthread", kCorePerThread | kCoreAppend},
      {"unique", kCoreDatedName | kCoreAppend | kCoreReports | kCoreDebugLog},
      {"window", kCoreConsole},
      {"cachewrites", kCoreCommitOnFatal},
      {"timestamp", kCoreTimeStamp},
      {"append", kCoreAppend},
      {"externalprint", kCoreExternalPrint},
  };
  uint32_t word = 0;
  for (const Switch &entry : kSwitches) {
    if (Core_HasSwitch(commandLine, entry.Name)) word |= entry.Bits;
  }
  *flags = word;
  return 1;
}

int Core_Init(const char *logFileName, uint32_t flags) {
  gReport.MainThread = Platform_GetThreadId();
  if (gReport.LockCreated) {
    CORE_FAIL("Ixocore already initialized\n");
  }
  Core_CreateLock();
  static char commandLine[8192];
  if (!Platform_GetCommandLine(commandLine, sizeof(commandLine)) && commandLine[0] == 0) {
    CORE_FAIL("Unable to retrieve commandline!\n");
  }
  gReport.Frequency = Platform_GetPreciseFrequency();
  char path[kPathSize];
  if (!Platform_GetExecutablePath(path, sizeof(path))) path[0] = 0;
  char logPath[kPathSize];
  const char *name = logFileName ? logFileName : "";
  if (name[0] == '/' || name[0] == '\\' || (name[0] != 0 && name[1] == ':')) {
    String_CopyN(logPath, name, sizeof(logPath));
  } else {
    const char *slash = strrchr(path, '/');
    int folder = slash ? static_cast<int>(slash - path) + 1 : 0;
    path[folder] = 0;
    // An installed program's folder is often not writable: its log goes to the per-user
    // temporary folder instead.
    if (folder > 0 && !Platform_IsFolderWritable(path)) TakeTempFolder(path, sizeof(path));
    String_CopyN(logPath, path, sizeof(logPath));
    String_AppendN(logPath, strlen(name) < 2 ? "debug.log" : name, sizeof(logPath));
  }
  return Core_SetLogOptions(logPath, flags);
}

int Core_SetLogOptions(const char *logPath, uint32_t flags) {
  Core_Lock();
  CoreDebugFlags = flags;
  if (logPath) String_CopyN(gReport.LogPath, logPath, kPathSize);
  if ((flags & kCorePerThread) && !(flags & kCoreAppend)) {
    CORE_FAIL("Threaded logging requires append to be on\n");
  }
  CloseLogFile();
  gReport.OpenName[0] = 0;
  if (flags == 0) {
    Core_Unlock();
    return 1;
  }
  // The terminal stands in for the console window; it has no title to set.
  if ((flags & kCoreConsole) && !gReport.ConsoleOpen) gReport.ConsoleOpen = true;
  Core_Unlock();
  if (flags & kCoreReports) Core_Print("IxoCore v%s (rev: %s)\n", kCoreVersion, kCoreRevision);
  return 1;
}

int Core_Exit() {
  Core_Lock();
  CloseLogFile();
  gReport.OpenName[0] = 0;
  CoreDebugFlags |= kCoreAppend;
  Core_Unlock();
  Core_DestroyLock();
  return 1;
}

void Core_CreateLock() {
  gReport.LockCreated = true;
  gReport.LockOn = true;
}

void Core_DestroyLock() {
  gReport.LockOn = false;
  gReport.LockCreated = false;
}

int Core_Lock() {
  if (gReport.LockOn) gReportLock.lock();
  return 1;
}

int Core_Unlock() {
  if (gReport.LockOn) gReportLock.unlock();
  return 1;
}

int Core_SetLockMode(int mode) {
  if (mode != 0 && mode != 1) return 0;
  gReport.LockOn = mode == 0;
  return 1;
}

void Core_Terminate() {
  if (CoreDebugFlags & kCoreDebugBreak) Platform_DebugBreak();
  CloseLogFile();
  Platform_ExitNow(1);
}

const char *Core_GetLogPath() { return gReport.LogPath; }

int64_t Core_GetCounterFrequency() {
  return gReport.Frequency ? gReport.Frequency : Platform_GetPreciseFrequency();
}

// ---- tracked memory -------------------------------------------------------------------------

namespace {

// Behind every block while tracking is on, in the same allocation.
struct TrackRecord {
  int32_t Line;
  const char *File;
  int64_t Size;
  uint32_t Flags;
  uintptr_t Block;
  TrackRecord *Next;      // the next older block
  TrackRecord *Previous;  // the next newer block
};

struct MemoryState {
  bool Tracking;
  int64_t Blocks;
  int64_t Bytes;
  int64_t Limit;
  int64_t PeakBlocks;
  int64_t PeakBytes;
  uintptr_t Lowest;
  uintptr_t Highest;
  TrackRecord *Head;
};

MemoryState gMemory = {false, 0, 0, 0x7fffffff, 0, 0, UINTPTR_MAX, 0, nullptr};

// The tracking record sits in front of the block, in the same allocation, so that a free with
// a wrong size still finds it and reports the mismatch. The block starts 12 bytes before a
// 16-byte boundary, so the caller's data (4 bytes after the block's start) is 16-byte aligned.
constexpr uintptr_t kRecordArea = (sizeof(TrackRecord) + 15) & ~static_cast<uintptr_t>(15);
constexpr uintptr_t kGuardOffset = 12;
// Spare bytes after the block, so a corruption dump never reads past the allocation.
constexpr int64_t kSlack = 8;
constexpr int64_t kLargestRequest = INT64_MAX / 4;

inline int64_t BlockSize(int64_t size) { return (size + 11) & ~static_cast<int64_t>(3); }
inline int64_t DataSize(int64_t size) { return (size + 3) & ~static_cast<int64_t>(3); }
inline uintptr_t FrontArea(bool tracking) { return (tracking ? kRecordArea : 0) + kGuardOffset; }
inline uintptr_t RecordAddress(uintptr_t block) { return block - kGuardOffset - kRecordArea; }
inline uint8_t GuardByte(uintptr_t block, int k) { return static_cast<uint8_t>(((block >> k) ^ 0xCC) & 0xFF); }

int64_t AllocationSize(int64_t size, bool tracking) {
  int64_t total = static_cast<int64_t>(FrontArea(tracking)) + BlockSize(size) + kSlack;
  return (total + 15) & ~static_cast<int64_t>(15);
}

int CheckTracker(TrackRecord *record, uintptr_t block, int64_t size, const char *file, int line) {
  auto fail = [](const char *site, int siteLine) {
    Memory_DumpTracked();
    Core_SetSite(site, siteLine);
  };
  if (!Memory_IsValidAddress(reinterpret_cast<uintptr_t>(record))) {
    fail("Unsafe", 0);
    Core_Abort("Tracker invalid address <0x%p>\n", record);
  }
  if (record->Next && !Memory_IsValidAddress(reinterpret_cast<uintptr_t>(record->Next))) {
    fail("Unsafe", 0);
    Core_Abort("Tracker next invalid address <0x%p->0x%p>\n", record, record->Next);
  }
  if (record->Previous && !Memory_IsValidAddress(reinterpret_cast<uintptr_t>(record->Previous))) {
    fail("Unsafe", 0);
    Core_Abort("Tracker prev invalid address <0x%p->0x%p>\n", record, record->Previous);
  }
  if (!Memory_IsValidAddress(record->Block)) {
    fail("Unsafe", 0);
    Core_Abort("Tracker pointer invalid address <0x%p->0x%p>\n", record, reinterpret_cast<void *>(record->Block));
  }
  if (record->Next && record->Next->Previous != record) {
    fail(file, line);
    Core_Abort("Tracker next invalid link <0x%p->0x%p->0x%p>\n", record, record->Next, record->Next->Previous);
  }
  if (record->Previous && record->Previous->Next != record) {
    fail(file, line);
    Core_Abort("Tracker prev invalid link <0x%p->0x%p->0x%p>\n", record, record->Previous, record->Previous->Next);
  }
  if (record->Size != size || record->Block != block) {
    fail(file, line);
    Core_Abort("Memory tracking mismatch (%I64d / %I64d) [0x%p / 0x%p]\n", static_cast<long long>(size),
               static_cast<long long>(record->Size), reinterpret_cast<void *>(block),
               reinterpret_cast<void *>(record->Block));
  }
  return 1;
}

void HeapCheck() {
  if (!(CoreDebugFlags & kCoreHeapCheck)) return;
  if (!gMemory.Tracking) {
    Core_Abort("Memory tracking must be enabled\n");
  }
  Memory_CheckAll();
}

}  // namespace

void Memory_EnableTracking(int on) { gMemory.Tracking = on == 1; }

int Memory_CheckTracker(const void *record, uintptr_t block, int64_t size, const char *file, int line) {
  return CheckTracker(static_cast<TrackRecord *>(const_cast<void *>(record)), block, size, file, line);
}

void *Memory_Alloc(int64_t size, uint32_t flags, const char *file, int line) {
  Core_Lock();
  Core_SetSite(file, line);
  HeapCheck();
  Core_SetSite(file, line);
  if (size < 1) Core_Abort("Invalid Memory Size (%I64d)\n", static_cast<long long>(size));
  // A request near the top of the 64-bit range would overflow the block size: it is over any
  // limit anyway.
  int64_t blockSize = size > kLargestRequest ? size : BlockSize(size);
  if (size > kLargestRequest || gMemory.Bytes + blockSize > gMemory.Limit) {
    Core_Abort("Memory exceeds limit ((%I64d + %I64d) / %I64d)\n", static_cast<long long>(gMemory.Bytes),
               static_cast<long long>(blockSize), static_cast<long long>(gMemory.Limit));
  }
  int64_t total = AllocationSize(size, gMemory.Tracking);
  void *raw = std::aligned_alloc(16, static_cast<size_t>(total));
  if (raw == nullptr) {
    if (flags == 2) {
      Core_Abort("No Local Memory available (%I64d / %I64d)\n", static_cast<long long>(size),
                 static_cast<long long>(blockSize));
    }
    Core_Abort("No Memory available (%I64d / %I64d)\n", static_cast<long long>(size), static_cast<long long>(blockSize));
  }
  memset(raw, 0, static_cast<size_t>(total));
  uintptr_t block = reinterpret_cast<uintptr_t>(raw) + FrontArea(gMemory.Tracking);
  TrackRecord *record = nullptr;
  if (gMemory.Tracking) {
    record = reinterpret_cast<TrackRecord *>(RecordAddress(block));
    record->Line = line;
    record->File = file;
    record->Size = size;
    record->Flags = flags;
    record->Block = block;
    record->Next = gMemory.Head;
    if (gMemory.Head) gMemory.Head->Previous = record;
    gMemory.Head = record;
  }
  if (reinterpret_cast<uintptr_t>(raw) < gMemory.Lowest) gMemory.Lowest = reinterpret_cast<uintptr_t>(raw);
  uintptr_t end = reinterpret_cast<uintptr_t>(raw) + static_cast<uintptr_t>(total);
  if (end > gMemory.Highest) gMemory.Highest = end;
  uint8_t *bytes = reinterpret_cast<uint8_t *>(block);
  uint8_t *back = bytes + 4 + DataSize(size);
  for (int k = 0; k < 4; k++) {
    bytes[k] = GuardByte(block, k);
    back[k] = GuardByte(block, k);
  }
  gMemory.Blocks++;
  gMemory.Bytes += blockSize;
  if (gMemory.Blocks > gMemory.PeakBlocks) gMemory.PeakBlocks = gMemory.Blocks;
  if (gMemory.Bytes > gMemory.PeakBytes) gMemory.PeakBytes = gMemory.Bytes;
  Core_Unlock();
  void *pointer = bytes + 4;
  if (CoreDebugFlags & kCoreLogAllocations) {
    Core_Print("-- Alloc 0x%p 0x%p: %10I64d [%s / %d]\n", pointer, record, static_cast<long long>(size), file, line);
  }
  return pointer;
}

void *Memory_Free(void *pointer, int64_t size, uint32_t flags, const char *file, int line) {
  (void)flags;
  uintptr_t block = reinterpret_cast<uintptr_t>(pointer) - 4;
  if (CoreDebugFlags & kCoreLogAllocations) {
    const void *record = (pointer && gMemory.Tracking) ? reinterpret_cast<const void *>(RecordAddress(block)) : nullptr;
    Core_Print("-- Free  0x%p 0x%p: %10I64d [%s / %d]\n", pointer, record, static_cast<long long>(size), file, line);
  }
  Core_Lock();
  Core_SetSite(file, line);
  HeapCheck();
  Core_SetSite(file, line);
  if (size < 1) Core_Abort("Invalid Memory Size (%I64d)\n", static_cast<long long>(size));
  if (pointer == nullptr) {
    Core_Abort("No Memory address to free (%I64d / %I64d)\n", static_cast<long long>(size),
               static_cast<long long>(BlockSize(size)));
  }
  if (gMemory.Tracking) {
    TrackRecord *record = reinterpret_cast<TrackRecord *>(RecordAddress(block));
    CheckTracker(record, block, size, file, line);
    if (record->Previous) record->Previous->Next = record->Next;
    if (record->Next) record->Next->Previous = record->Previous;
    if (gMemory.Head == record) gMemory.Head = record->Previous ? record->Previous : record->Next;
    memset(record, 0, sizeof(*record));
  }
  Memory_CheckGuards(1, block, size, file, line);
  int64_t total = AllocationSize(size, gMemory.Tracking);
  void *raw = reinterpret_cast<void *>(block - FrontArea(gMemory.Tracking));
  memset(raw, 0, static_cast<size_t>(total));
  std::free(raw);
  gMemory.Blocks--;
  gMemory.Bytes -= BlockSize(size);
  Core_Unlock();
  return nullptr;
}

int Memory_Init(int64_t limit) {
  if (CoreDebugFlags & kCoreReports) Core_PrintBanner("Memory Init");
  Core_Lock();
  gMemory.Blocks = 0;
  gMemory.Bytes = 0;
  gMemory.PeakBlocks = 0;
  gMemory.PeakBytes = 0;
  gMemory.Limit = limit;
  Core_Unlock();
  if (CoreDebugFlags & kCoreReports) {
    if (limit == kMemoryNoLimit) {
      Core_Print("Memory Initialized (Maximum)\n");
    } else {
      Core_Print("Memory Initialized (limit %I64dk)\n", static_cast<long long>(limit / 1024));
    }
    Core_PrintBanner(nullptr);
  }
  return 1;
}

int Memory_Exit() {
  if (CoreDebugFlags & kCoreReports) {
    Core_PrintBanner("Memory Remove");
    Core_Print("Maximum Memory in use (%I64d / %I64dk)\n", static_cast<long long>(gMemory.PeakBlocks),
               static_cast<long long>(gMemory.PeakBytes / 1024));
  }
  if (gMemory.Bytes > 0) {
    if (gMemory.Bytes < 1024) {
      Core_Print("Not all memory was free'd (%I64d / %I64db)\n", static_cast<long long>(gMemory.Blocks),
                 static_cast<long long>(gMemory.Bytes));
    } else {
      Core_Print("Not all memory was free'd (%I64d / %I64dk)\n", static_cast<long long>(gMemory.Blocks),
                 static_cast<long long>(gMemory.Bytes / 1024));
    }
    Core_Lock();
    Memory_DumpTracked();
    Core_Unlock();
  }
  if (CoreDebugFlags & kCoreReports) Core_PrintBanner(nullptr);
  return 1;
}

int Memory_IsValidAddress(uintptr_t address) { return address >= gMemory.Lowest && address <= gMemory.Highest; }

int Memory_CheckGuards(int fatal, uintptr_t block, int64_t size, const char *file, int line) {
  if (!Memory_IsValidAddress(block) || !Memory_IsValidAddress(block + static_cast<uintptr_t>(size))) {
    Memory_DumpTracked();
    Core_SetSite(file, line);
    Core_Abort("Invalid memory address (%I64d) <From:0x%p To:0x%p>\n", static_cast<long long>(size),
               reinterpret_cast<void *>(block), reinterpret_cast<void *>(block + static_cast<uintptr_t>(size)));
  }
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(block);
  const uint8_t *back = bytes + 4 + DataSize(size);
  int before = 0;
  int after = 0;
  for (int k = 0; k < 4; k++) {
    if (bytes[k] != GuardByte(block, k)) before++;
    if (back[k] != GuardByte(block, k)) after++;
  }
  if (before == 0 && after == 0) return 1;
  const void *pointer = bytes + 4;
  Core_PrintUnlocked("Memory corrupt (%I64d) <Addr:0x%p Before:%d After:%d Max:%d>\n", static_cast<long long>(size),
                     pointer, before, after, 4);
  char line8[64];
  int at = String_Format(line8, sizeof(line8), "Expected:");
  for (int k = 0; k < 4; k++) at += String_Format(line8 + at, sizeof(line8) - at, " %.2X", GuardByte(block, k));
  String_AppendN(line8, "\n", sizeof(line8));
  Core_PrintUnlocked("%s", static_cast<const char *>(line8));
  auto dump = [&line8](const char *title, const uint8_t *from) {
    int n = String_Format(line8, sizeof(line8), "%s", title);
    for (int k = 0; k < 8; k++) n += String_Format(line8 + n, sizeof(line8) - n, " %.2X", from[k]);
    String_AppendN(line8, "\n", sizeof(line8));
    Core_PrintUnlocked("%s", static_cast<const char *>(line8));
  };
  if (before) dump("Prior corruption:", bytes);
  if (after) dump("After corruption:", back);
  if (fatal == 1) {
    Memory_DumpTracked();
    Core_SetSite(file, line);
    Core_Abort("Memory corrupt (%I64d) <Addr:0x%p Before:%d After:%d Max:%d>\n", static_cast<long long>(size), pointer,
               before, after, 4);
  }
  return 0;
}

int Memory_CheckAll() {
  Core_Lock();
  int failed = 0;
  int64_t walked = 0;
  for (TrackRecord *record = gMemory.Head; record; record = record->Next) {
    CheckTracker(record, record->Block, record->Size, record->File, record->Line);
    if (!Memory_CheckGuards(0, record->Block, record->Size, record->File, record->Line)) failed++;
    walked++;
  }
  if (failed) {
    Memory_DumpTracked();
    Core_Abort("Failure in internal memory check (%d blocks failed)\n", failed);
  }
  if (gMemory.Tracking && walked != gMemory.Blocks) {
    Core_Abort("Check mismatch of allocation count (%I64d != %I64d)\n", static_cast<long long>(gMemory.Blocks),
               static_cast<long long>(walked));
  }
  Core_Unlock();
  return 1;
}

int Memory_DumpTracked() {
  if (!gMemory.Tracking) return 1;
  for (TrackRecord *record = gMemory.Head; record; record = record->Next) {
    Core_PrintUnlocked("Memory Tracking: 0x%p alloc'd from [Line %d/%s] [%I64d/0x%.8X]\n",
                       reinterpret_cast<void *>(record->Block + 4), record->Line, record->File,
                       static_cast<long long>(record->Size), record->Flags);
  }
  return 1;
}

void Memory_GetUsage(int64_t *blocks, int64_t *bytes, int64_t *peakBlocks, int64_t *peakBytes) {
  Core_Lock();
  if (blocks) *blocks = gMemory.Blocks;
  if (bytes) *bytes = gMemory.Bytes;
  if (peakBlocks) *peakBlocks = gMemory.PeakBlocks;
  if (peakBytes) *peakBytes = gMemory.PeakBytes;
  Core_Unlock();
}

// ---- mutexes --------------------------------------------------------------------------------

namespace {
constexpr int kStallThreshold = 100;
inline uint32_t ExchangeGuard(MutexStruct *mutex, uint32_t value) {
  return std::atomic_ref<uint32_t>(mutex->Guard).exchange(value, std::memory_order_acq_rel);
}
}  // namespace

int Mutex_Create(MutexStruct **mutex) {
  CORE_CHECK_POINTER(mutex);
  MutexStruct *created = MEMORY_NEW(MutexStruct);
  created->LastFile = "Unknown";
  created->Statistics = (CoreDebugFlags & kCoreMutexStatistics) ? 1 : 0;
  created->StallReport = 1;
  created->StallThreshold = kStallThreshold;
  created->Available = 1;
  created->Maximum = 1;
  created->Event = PlatformEvent_Create(false, false);
  if (created->Event == nullptr) {
    CORE_FAIL("Unable to create event (%d:%.8X)\n", 0, 0u);
  }
  *mutex = created;
  return 1;
}

// The statistics are counted once the guard is held: they are plain words that only the
// guard's holder may change.
void Mutex_SpinLock(MutexStruct *mutex, const char *file, int line) {
  int tries = 0;
  while (ExchangeGuard(mutex, 1) == 1) {
    tries++;
    if (tries == mutex->StallThreshold && mutex->StallReport) {
      Core_Print("Mutex lock [0x%p] stall encountered (%d) %s/%d (previous %s/%d)\n", mutex, tries, file, line,
                 mutex->LastFile, mutex->LastLine);
    }
    Platform_Sleep(1);
  }
  mutex->GuardAcquisitions++;
  mutex->SpinLoops += static_cast<uint64_t>(tries);
  if (tries > 0) mutex->ContendedAcquisitions++;
  if (tries >= mutex->StallThreshold && mutex->StallReport) {
    Core_Print("Mutex lock [0x%p] stall released (%d) %s/%d (previous %s/%d)\n", mutex, tries, file, line,
               mutex->LastFile, mutex->LastLine);
  }
}

void Mutex_SpinUnlock(MutexStruct *mutex) { ExchangeGuard(mutex, 0); }

int Mutex_Lock(MutexStruct *mutex, int timeoutMs, const char *file, int line) {
  CORE_CHECK_POINTER(mutex);
  int64_t timeout = timeoutMs < 0 ? -1 : timeoutMs;
  Mutex_SpinLock(mutex, file, line);
  mutex->Waiters++;
  while (mutex->Available < 1) {
    Mutex_SpinUnlock(mutex);
    uint32_t result = PlatformEvent_Wait(mutex->Event, timeout);
    Mutex_SpinLock(mutex, file, line);
    if (result != kPlatformWaitSignalled) {
      mutex->Waiters--;
      Mutex_SpinUnlock(mutex);
      if (timeout < 0) {
        CORE_FAIL_AT(file, line, "Unable to lock mutex (%d:%.8X) from %s/%d\n", static_cast<int>(result), result, file, line);
      }
      return 0;
    }
  }
  mutex->Available--;
  mutex->Waiters--;
  mutex->LastFile = file;
  mutex->LastLine = line;
  Mutex_SpinUnlock(mutex);
  return 1;
}

int Mutex_Unlock(MutexStruct *mutex, const char *file, int line) {
  CORE_CHECK_POINTER(mutex);
  Mutex_SpinLock(mutex, file, line);
  if (mutex->Available == mutex->Maximum) {
    int waiters = mutex->Waiters;
    int available = mutex->Available;
    int maximum = mutex->Maximum;
    const char *lastFile = mutex->LastFile;
    int lastLine = mutex->LastLine;
    Mutex_SpinUnlock(mutex);
    Core_Print("Unbalanced mutex release (%d:%d:%d) from %s/%d (previous %s/%d)\n", waiters, available, maximum, file,
               line, lastFile, lastLine);
    return 0;
  }
  mutex->Available++;
  if (mutex->Waiters > 0) PlatformEvent_Set(mutex->Event);
  Mutex_SpinUnlock(mutex);
  return 1;
}

int Mutex_Destroy(MutexStruct **mutex) {
  CORE_CHECK_POINTER(mutex);
  MutexStruct *m = *mutex;
  CORE_CHECK_POINTER(m);
  if (m->Statistics) {
    if (m->ContendedAcquisitions > 0) {
      Core_Print("Mutex closed, total of %I64d locks (%I64d spins of %I64d loops avg) [last call at %s/%d]\n",
                 static_cast<long long>(m->GuardAcquisitions), static_cast<long long>(m->ContendedAcquisitions),
                 static_cast<long long>(m->SpinLoops / m->ContendedAcquisitions), m->LastFile, m->LastLine);
    } else {
      Core_Print("Mutex closed, total of %I64d locks (no spins) [last call at %s/%d]\n",
                 static_cast<long long>(m->GuardAcquisitions), m->LastFile, m->LastLine);
    }
  }
  if (m->Waiters > 0) {
    CORE_FAIL("Mutex closed while lock pending (%d) and active (%d) [last call at %s/%d]\n", m->Waiters,
               m->Maximum - m->Available, m->LastFile, m->LastLine);
  }
  PlatformEvent_Destroy(m->Event);
  MEMORY_DELETE(m);
  *mutex = nullptr;
  return 1;
}

// ---- events ---------------------------------------------------------------------------------

int Event_Create(EventStruct **event) {
  CORE_CHECK_POINTER(event);
  EventStruct *created = MEMORY_NEW(EventStruct);
  created->Handle = PlatformEvent_Create(true, false);
  if (created->Handle == nullptr) {
    Core_Print("Unable to create event (%d:%.8X)\n", 12, 12u);
    MEMORY_DELETE(created);
    return 0;
  }
  PlatformEvent_Reset(created->Handle);
  *event = created;
  return 1;
}

int Event_Destroy(EventStruct **event) {
  CORE_CHECK_POINTER(event);
  EventStruct *e = *event;
  CORE_CHECK_POINTER(e);
  PlatformEvent_Destroy(e->Handle);
  MEMORY_DELETE(e);
  *event = nullptr;
  return 1;
}

int Event_Set(EventStruct *event, int state) {
  CORE_CHECK_POINTER(event);
  if (state == 1) {
    PlatformEvent_Set(event->Handle);
  } else {
    PlatformEvent_Reset(event->Handle);
  }
  return 1;
}

int Event_Wait(EventStruct *event, int *signalled, int timeoutMs, const char *file, int line) {
  CORE_CHECK_POINTER(event);
  CORE_CHECK_POINTER(signalled);
  *signalled = 0;
  uint32_t result = PlatformEvent_Wait(event->Handle, timeoutMs < 0 ? -1 : timeoutMs);
  if (result == kPlatformWaitSignalled) {
    *signalled = 1;
    return 1;
  }
  if (timeoutMs < 0) {
    CORE_FAIL_AT(file, line, "Unable to get signal (%d 0x%.8X)\n", static_cast<int>(result), result);
  }
  return result == kPlatformWaitTimeout ? 1 : 0;
}

// ---- clocks and dates -----------------------------------------------------------------------

namespace {
std::mutex gTickLock;
uint64_t gLastTick = 0;
uint64_t gTickWraps = 0;
constexpr uint64_t kJitterMs = 65536;
constexpr uint16_t kCumulativeDays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
}  // namespace

void Time_ResetTickState() {
  std::lock_guard<std::mutex> hold(gTickLock);
  gLastTick = 0;
  gTickWraps = 0;
}

double Time_GetSeconds() {
  std::lock_guard<std::mutex> hold(gTickLock);
  uint64_t tick = Platform_GetTickMs();
  if (gLastTick > tick) {
    if (gLastTick - tick < kJitterMs) {
      tick = gLastTick;  // small steps back are jitter: the clock never runs backwards
    } else {
      gTickWraps++;
    }
  }
  gLastTick = tick;
  return static_cast<double>(gLastTick + gTickWraps * 4294967296ull) / 1000.0;
}

double Time_GetPreciseSeconds() {
  return static_cast<double>(Platform_GetPreciseCounter()) / static_cast<double>(Core_GetCounterFrequency());
}

int Time_PackMinutes(uint32_t *minutes, uint8_t hour, uint8_t minute, uint8_t month, uint8_t day, uint8_t year) {
  CORE_CHECK_POINTER(minutes);
  int y = year;
  int m = month % 12;
  int days = (y - 70) * 365 + (y - 68) / 4 + kCumulativeDays[m];
  if (y % 4 == 0 && m < 2) days--;
  *minutes = static_cast<uint32_t>(minute + 60 * (hour + 24 * (day + days)));
  return 1;
}

int Time_UnpackMinutes(uint32_t minutes, uint8_t *hour, uint8_t *minute, uint8_t *month, uint8_t *day, uint8_t *year) {
  CORE_CHECK_POINTER(hour);
  CORE_CHECK_POINTER(minute);
  CORE_CHECK_POINTER(month);
  CORE_CHECK_POINTER(day);
  CORE_CHECK_POINTER(year);
  uint32_t d = minutes / 1440;
  uint32_t t = d + 364;
  uint32_t c = t / 1461;
  uint32_t r = t - 1461 * c;
  uint32_t q = r / 365;
  uint32_t y = 69 + 4 * c + (q < 3 ? q : 3);
  bool leap = y % 4 == 0;
  if (r == 1460) {
    *month = 11;
    *day = 31;
  } else {
    uint32_t n = r - 365 * q;
    int m = 0;
    for (int k = 11; k >= 0; k--) {
      if (kCumulativeDays[k] + ((leap && k >= 2) ? 1u : 0u) <= n) {
        m = k;
        break;
      }
    }
    *month = static_cast<uint8_t>(m);
    *day = static_cast<uint8_t>(n - ((leap && m >= 2) ? 1 : 0) - kCumulativeDays[m] + 1);
  }
  *year = static_cast<uint8_t>(y);
  uint32_t ofDay = minutes - 1440 * d;
  *hour = static_cast<uint8_t>(ofDay / 60);
  *minute = static_cast<uint8_t>(ofDay % 60);
  return 1;
}

int Time_GetNowMinutes(uint32_t *minutes) {
  CORE_CHECK_POINTER(minutes);
  PlatformLocalTime now;
  Platform_GetLocalTime(&now);
  return Time_PackMinutes(minutes, static_cast<uint8_t>(now.Hour), static_cast<uint8_t>(now.Minute),
                          static_cast<uint8_t>(now.Month - 1), static_cast<uint8_t>(now.Day),
                          static_cast<uint8_t>(now.Year - 1900));
}

namespace {

struct DurationCursor {
  char *Buffer;
  int Size;
  int At;
  int Counted;
};

void Time_FormatUnit(DurationCursor *cursor, int64_t value, uint32_t flags, int width, const char *shortUnit,
                const char *singular, const char *plural) {
  if (value < 1 && !(flags & 0x800)) return;
  if ((flags & 0x2000) && width > 0) width = -width;
  const char *unit = "";
  if (flags & 0x400) {
    unit = value == 1 ? singular : plural;
  } else if (flags & 0x200) {
    unit = shortUnit;
  }
  static const char *const kZeroPadded[] = {"%.9I64d%s ", "%.8I64d%s ", "%.7I64d%s ", "%.6I64d%s ", "%.5I64d%s ",
                                            "%.4I64d%s ", "%.3I64d%s ", "%.2I64d%s ", "%.1I64d%s "};
  static const char *const kBlankPadded[] = {"%1I64d%s ", "%2I64d%s ", "%3I64d%s ", "%4I64d%s ", "%5I64d%s ",
                                             "%6I64d%s ", "%7I64d%s ", "%8I64d%s ", "%9I64d%s "};
  const char *format;
  if (width >= -9 && width <= -1) {
    format = kZeroPadded[width + 9];
  } else if (width == 0) {
    format = "%I64d%s ";
  } else if (width >= 1 && width <= 9) {
    format = kBlankPadded[width - 1];
  } else {
    return;
  }
  int room = cursor->Size - cursor->At;
  if (room < 1) return;
  int written = String_FormatUnchecked(cursor->Buffer + cursor->At, room, format, static_cast<long long>(value), unit);
  // A zero part at the very start is written but not kept: the next part overwrites it.
  if (value < 1 && cursor->At == 0) return;
  cursor->Counted++;
  cursor->At += written;
}

}  // namespace

int Time_FormatDuration(double seconds, uint32_t flags, char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  if (size < 1) return 0;
  if (seconds < 0 || seconds != seconds) seconds = 0;
  if (seconds > 9.0e15) seconds = 9.0e15;
  int64_t total = static_cast<int64_t>(seconds + 0.5);
  int64_t weeks = total / 604800;
  int64_t days = (total / 86400) % 7;
  int64_t hours = (total / 3600) % 24;
  int64_t minutes = (total / 60) % 60;
  int64_t secs = total % 60;
  int64_t millis = static_cast<int64_t>((seconds - static_cast<double>(static_cast<int64_t>(seconds))) * 1000);
  if (flags & 0x1000) {
    if (!(flags & 0x4)) { days += weeks * 7; weeks = 0; }
    if (!(flags & 0x8)) { hours += days * 24; days = 0; }
    if (!(flags & 0x10)) { minutes += hours * 60; hours = 0; }
    if (!(flags & 0x20)) { secs += minutes * 60; minutes = 0; }
    if (!(flags & 0x40)) { millis += secs * 1000; secs = 0; }
  }
  buffer[0] = 0;
  DurationCursor cursor{buffer, size, 0, 0};
  struct Part {
    uint32_t Flag;
    int64_t Value;
    int Width;
    const char *Short, *Singular, *Plural;
  };
  const Part parts[] = {
      {0x4, weeks, 2, "w", " week", " weeks"},
      {0x8, days, 0, "d", " day", " days"},
      {0x10, hours, 2, "h", " hour", " hours"},
      {0x20, minutes, 2, "m", " minute", " minutes"},
      {0x40, secs, 2, "s", " second", " seconds"},
      {0x80, millis, -4, "ms", " millisecond", " milliseconds"},
  };
  for (const Part &part : parts) {
    if (!(flags & part.Flag)) continue;
    if ((flags & 0x4000) && part.Flag != 0x4 && cursor.Counted >= 2) continue;
    Time_FormatUnit(&cursor, part.Value, flags, part.Width, part.Short, part.Singular, part.Plural);
  }
  int length = static_cast<int>(strlen(buffer));
  if (length > 0 && buffer[length - 1] == ' ') buffer[length - 1] = 0;
  return 1;
}
