// One process-wide report machine: the report buffer and lock, the debug-flag word that decides
// where texts go (console or print callback, debug log, error file), the fatal report that ends
// the process with exit code 1, and start-up and end. The tracked allocator (core_memory.cpp),
// the program's own mutex and events (core_sync.cpp) and the clocks (core_time.cpp) are built
// on it. Nothing on the report path allocates.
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

// Prints and fatal reports build their text in the one buffer of gReport and pass it to
// Core_WriteOutput, which picks the destinations from the flag word and opens the log file when a
// text first needs it. Core_Init has to run first: it creates the lock, works out the log path and
// hands both path and flags to Core_SetLogOptions; until then Core_Lock does nothing. A check is a
// pair of calls: Core_SetFailSite takes the lock and records the site, then the check either
// releases the lock or ends the process. Core_Exit closes the file and switches the locking off
// again.
std::atomic<uint32_t> CoreDebugFlags = 0;

namespace {

constexpr int kPathSize = 261;
constexpr int kReportSize = 4096;
// A report that used more than this counts as too large, even if its last characters still fitted
// into the 4096.
constexpr int kReportUsableLimit = 4086;
// Half the report buffer, so however deep the indentation, the text itself keeps 2048 bytes.
constexpr int kMaxIndentBlanks = 2048;
// Together with the pause, a log file that cannot be opened holds up the writing thread for about
// one second (10 times 100 ms).
constexpr int kLogOpenAttempts = 10;
constexpr uint32_t kLogRetryMs = 100;
constexpr const char *kCoreVersion = "0.51";
constexpr const char *kCoreRevision = "9.918.112C.33";

// The single instance is static, so it starts zeroed: no path, no open file, no callback and the
// lock off.
struct ReportState {
  // The plain log name; dated, per-thread and error-file names are derived from it anew for each
  // text and never stored here.
  char LogPath[kPathSize];
  // The name Descriptor was last opened for; a text whose target differs closes the file and opens
  // the other one.
  char OpenName[kPathSize];
  // The last name opened without append: it is emptied only by its first open, so switching
  // to the error file and back never empties the debug log again.
  char EmptiedName[kPathSize];
  // 0 means that no file is open.
  int Descriptor;
  // The thread that called Core_Init. With kCorePerThread it keeps the undecorated log name and is
  // the only one to write to the console directly.
  uint32_t MainThread;
  char Buffer[kReportSize];
  // Only the pointer is kept, so the name must outlive the report; CORE_SITE passes string
  // literals.
  const char *FailFile;
  int FailLine;
  // Tells Core_Init that it already ran, while LockOn is what Core_Lock and Core_Unlock test.
  bool LockCreated;
  bool LockOn;
  bool ConsoleOpen;
  CorePrintCallback Callback;
  int64_t Frequency;
};

ReportState gReport;
// Recursive because one thread takes it repeatedly: CORE_FAIL locks in Core_SetFailSite and again
// in FatalReport, and Core_SetLogOptions may fail while already holding it.
std::recursive_mutex gReportLock;

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Case-insensitive equality of two names, as the platform's file names once were.
bool SameName(const char *a, const char *b) {
  // One test for the terminator is enough: when only one name has ended, its 0 differs from the
  // other's character and the names are unequal.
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

// Scans backwards, so whichever comes last, a dot or a separator, decides, and a dot in a folder
// name does no harm. "/srv/debug.log" becomes "/srv/debug.err", "/srv/debug" becomes
// "/srv/error.log", and "debug" or an empty path becomes "error.log".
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

// Harmless when nothing is open. OpenName stays, so the next text for the same name simply opens
// it again.
void CloseLogFile() {
  if (gReport.Descriptor > 0) {
    Platform_LogClose(gReport.Descriptor);
    gReport.Descriptor = 0;
  }
}

// Output of one finished text at level 0 (normal) or 1 (fatal).
void Core_WriteOutput(char *text, int level) {
  // Read once, so the whole text is handled under one set of flags even if another thread changes
  // the word meanwhile.
  uint32_t flags = CoreDebugFlags;
  if (flags & kCoreNoBells) {
    // Bells are overwritten in the caller's text, which therefore must be writable; callback,
    // console and file all get the changed text.
    for (char *p = text; *p; p++) {
      if (*p == 7) *p = ' ';
    }
  }
  int length = static_cast<int>(strlen(text));
  if (flags & kCoreConsole) {
    // A callback replaces the console and is called from whichever thread prints; the main-thread
    // restriction applies only to direct console output.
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
  // The clock is read at most once per text, so the time stamp and the date in the file name
  // cannot fall on different sides of midnight.
  auto readTime = [&]() {
    if (!haveTime) Platform_GetLocalTime(&now);
    haveTime = true;
  };
  // A fatal text goes to the error file instead of the debug log, even when the debug log is off,
  // and is always appended so that earlier failures are kept.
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
    // The additions go between name and extension. For month 3, day 7 and a year ending in 25,
    // "debug.log" becomes "debug-030725.log", and for a thread with id 77 that is not the main one
    // "debug-030725-77.log". Without the dated name that thread writes "debug-77.log".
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
  // Only one file is open at a time. The target changes when another thread prints in per-thread
  // mode, when the day changes in a dated name, or between debug log and error file.
  if (!SameName(target, gReport.OpenName)) {
    CloseLogFile();
    String_CopyN(gReport.OpenName, target, kPathSize);
  }
  if (gReport.Descriptor == 0) {
    if (!append && SameName(gReport.OpenName, gReport.EmptiedName)) append = true;
    int error = 0;
    // The pauses happen while the caller normally holds the report lock, so other printing threads
    // wait as well.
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
      // Shown in a message box because printing it would lead back to this same open. The text is
      // not logged, but Descriptor stays 0, so the next text tries again.
      Platform_MessageBox("log-file", notice, "Internal error...", kPromptOk | kPromptIconError);
      return;
    }
  }
  if (stamp[0]) Platform_LogWrite(gReport.Descriptor, stamp, static_cast<int>(strlen(stamp)));
  Platform_LogWrite(gReport.Descriptor, text, length);
  // Normally each text is committed at once; kCoreCommitOnFatal leaves ordinary texts uncommitted
  // and commits only fatal ones.
  if (!(flags & kCoreCommitOnFatal) || level == 1) Platform_LogCommit(gReport.Descriptor);
}

// Formats one report into the report buffer; returns the length it used.
int Core_FormatReport(int level, int indent, const char *prefix, const char *file, int line, const char *format,
                 va_list arguments) {
  char *buffer = gReport.Buffer;
  int used = 0;
  // Four blanks a level: level 3 gives 12, level 600 would give 2400 and is cut to 2048, and a
  // negative level gives none.
  int blanks = indent * 4;
  if (blanks > kMaxIndentBlanks) blanks = kMaxIndentBlanks;
  if (blanks < 0) blanks = 0;
  memset(buffer, ' ', static_cast<size_t>(blanks));
  used = blanks;
  buffer[used] = 0;
  // A fatal report is two line breaks, the prefix, the caller's text and the site. FatalReport
  // relies on exactly two leading line breaks.
  if (level == 1) {
    used += String_FormatUnchecked(buffer + used, kReportSize - used, "\n\n%s", prefix);
  }
  // Each further part is added only while at least one character and the terminator still fit.
  if (used < kReportSize - 1) used += String_FormatEngine(buffer + used, kReportSize - used, format, arguments);
  if (level == 1 && used < kReportSize - 1) {
    used += String_FormatUnchecked(buffer + used, kReportSize - used, "       (%s/%d)\n", file ? file : "Unknown", line);
  }
  return used;
}

// Overwrites the report buffer, so it may run only after the text has been written and shown. The
// note goes out at level 0, even after a fatal report.
void OverflowNote(int used) {
  if (used > kReportUsableLimit) {
    String_CopyN(gReport.Buffer, "\n\n***** Last string too large for debug buffer\n\n", kReportSize);
    Core_WriteOutput(gReport.Buffer, 0);
  }
}

[[noreturn]] void FatalReport(const char *prefix, const char *format, va_list arguments) {
  // After Core_SetFailSite this is the second hold on the lock, and the unlock below gives back
  // only one. The thread keeps the other until the process ends, so no other thread's report can
  // get in between.
  Core_Lock();
  int used = Core_FormatReport(1, 0, prefix, gReport.FailFile, gReport.FailLine, format, arguments);
  Core_WriteOutput(gReport.Buffer, 1);
  if (!(CoreDebugFlags & kCoreNoMessageBox)) {
    // Skips the two line breaks at the front, which are meant for the log only.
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
  // The size given is one less than the buffer, which keeps a place for the separator appended
  // below.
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
  // The lock is still held on return, so no other thread can replace the site before the check
  // uses it. A call without a following check or report would block every other printing thread.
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

// Must follow Core_SetFailSite, whose lock it releases when the condition holds. When it does not
// hold, the call never returns.
int Core_AssertUnchecked(int condition, const char *format, ...) {
  if (condition) {
    Core_Unlock();
    return 1;
  }
  va_list arguments;
  va_start(arguments, format);
  FatalReport("ASSERT:", format, arguments);
}

// Keeps the same lock contract as Core_AssertUnchecked: a valid pointer releases the lock here, a
// null one ends in the fatal report.
int Core_AssertPointer(const void *pointer) {
  if (pointer == nullptr) return Core_Assert(0, "Pointer is NULL...\n");
  Core_Unlock();
  return 1;
}

// Looks at no more than 100 bytes, since a tag from a damaged record may not be a text at all: 99
// characters pass, 100 give "Unknown". The result is the tag itself, not a copy.
const char *Core_TagText(const char *tag) {
  if (tag == nullptr) return "NULL";
  for (int i = 0; i < 100; i++) {
    if (tag[i] == 0) return tag;
  }
  return "Unknown";
}

// Prints the addresses beside the texts because handle checks compare tags by address, so two tags
// that read the same can still differ.
void Core_ClassMismatch(const void *, const char *actualTag, const char *expectedTag) {
  Core_Assert(0, "Class mismatch (0x%p:%s != 0x%p:%s)...\n", actualTag, Core_TagText(actualTag), expectedTag,
              expectedTag ? expectedTag : "NULL");
  // Core_Assert is not declared as never returning; this call keeps the promise made in this
  // function's own declaration.
  Core_Terminate();
}

// ---- log output -----------------------------------------------------------------------------

static bool OutputOn() {
  uint32_t flags = CoreDebugFlags;
  return flags != 0 && (flags & (kCoreConsole | kCoreDebugLog | kCoreExternalPrint)) != 0;
}

// Here level is the indentation, not the report level of Core_FormatReport, which is 0 for an
// ordinary print.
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

// The text is not a format, so percent signs come out as they are.
int Core_WriteRaw(const char *text) {
  if (CoreDebugFlags == 0 || text == nullptr) return 1;
  Core_Lock();
  // Bells are replaced in place, and the text may be the report buffer itself: write a copy,
  // in one piece unless it is longer than a report.
  char piece[kReportSize];
  int length = static_cast<int>(strlen(text));
  // Each piece holds up to 4095 characters and the terminator: 5000 characters go out as 4095 and
  // 905. With time stamps on, each piece gets its own stamp.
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
  // The limit of 81 is 79 characters, the line break and the terminator. The title "Net" gives
  // "====[Net]", 9 characters, followed by 70 more equals signs.
  String_CopyN(buffer, "====", 81);
  if (title) {
    // A longer title is cut: the line always has 79 characters before its line break.
    String_AppendN(buffer, "[", 81);
    String_AppendN(buffer, title, 81);
    String_AppendN(buffer, "]", 81);
  }
  int length = static_cast<int>(strlen(buffer));
  // The appends can fill 80 characters, one more than the line may have, so a long title also
  // loses its closing bracket.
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
  // Number of bytes the hex line covers. The text row lowers it to the bytes it had room for, so
  // both rows show the same ones. Long input stops after 2044 bytes, at index 4088, leaving 8
  // places for the dots, line break and terminator.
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
  // Under the report lock: another thread may be writing through the old callback.
  Core_Lock();
  // Null gives the output back to the console.
  gReport.Callback = callback;
  Core_Unlock();
  return 1;
}

// ---- start, switches and end ----------------------------------------------------------------

int Core_HasSwitch(const char *commandLine, const char *name) {
  if (commandLine == nullptr || name == nullptr || *name == 0) return 0;
  int length = static_cast<int>(strlen(name));
  for (const char *at = commandLine; *at; at++) {
    if (!String_EqualNNoCase(at, name, length)) continue;
    // A name at the very start has no dash before it, and at[-1] would lie outside the text.
    if (at == commandLine) continue;
    char before = at[-1];
    if (before != '-' && before != '/') continue;
    // A switch counts only as a whole field, so "-SavePath /srv/debug" switches nothing on.
    if (at - 1 != commandLine && !String_IsBlank(static_cast<unsigned char>(at[-2]))) continue;
    // The name must also end its field: "-debugger" does not switch on "debug".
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
  // One switch may set several bits. "perthread" brings append along because Core_SetLogOptions
  // refuses per-thread logging without it, and "unique" also turns the debug log on.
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
  // The bits of the switches found are joined; a null command line finds none and gives 0.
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
  // From here on Core_Lock really locks.
  Core_CreateLock();
  static char commandLine[8192];
  // A failed call that still delivered some text is accepted; only an empty result is fatal. The
  // buffer is static, so it starts out empty.
  if (!Platform_GetCommandLine(commandLine, sizeof(commandLine)) && commandLine[0] == 0) {
    CORE_FAIL("Unable to retrieve commandline!\n");
  }
  gReport.Frequency = Platform_GetPreciseFrequency();
  char path[kPathSize];
  if (!Platform_GetExecutablePath(path, sizeof(path))) path[0] = 0;
  char logPath[kPathSize];
  const char *name = logFileName ? logFileName : "";
  // A leading separator or a drive letter such as "C:" marks a full path, which is used unchanged.
  if (name[0] == '/' || name[0] == '\\' || (name[0] != 0 && name[1] == ':')) {
    String_CopyN(logPath, name, sizeof(logPath));
  } else {
    const char *slash = strrchr(path, '/');
    // For "/srv/app/tool" the last separator is at 8, so 9 characters, "/srv/app/", remain.
    // Without a separator the path becomes empty and the log name stays relative.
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
  // Flags and path are stored before the check below, so its fatal report already goes where the
  // new options say.
  CoreDebugFlags = flags;
  // Null keeps the path already in use.
  if (logPath) String_CopyN(gReport.LogPath, logPath, kPathSize);
  if ((flags & kCorePerThread) && !(flags & kCoreAppend)) {
    CORE_FAIL("Threaded logging requires append to be on\n");
  }
  // Nothing is opened here; the next text for the file does that, so a path that cannot be used
  // shows only then.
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
  // Texts printed after the end are still written, and this makes them add to the log rather than
  // empty it.
  CoreDebugFlags |= kCoreAppend;
  Core_Unlock();
  // Only after the unlock: once LockOn is false, Core_Unlock does nothing and the mutex would stay
  // held.
  Core_DestroyLock();
  return 1;
}

// The mutex itself is static; only the two marks change.
void Core_CreateLock() {
  gReport.LockCreated = true;
  gReport.LockOn = true;
}

void Core_DestroyLock() {
  gReport.LockOn = false;
  gReport.LockCreated = false;
}

int Core_Lock() {
  // Lock and unlock must see the same LockOn, so it may change only while no thread holds the
  // lock.
  if (gReport.LockOn) gReportLock.lock();
  return 1;
}

int Core_Unlock() {
  if (gReport.LockOn) gReportLock.unlock();
  return 1;
}

// Mode 0 turns the locking on and mode 1 turns it off; any other value changes nothing and returns
// 0.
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

// Points into the live state, so a later Core_SetLogOptions changes the text behind it.
const char *Core_GetLogPath() { return gReport.LogPath; }

int64_t Core_GetCounterFrequency() {
  // Before Core_Init the stored value is 0 and the platform is asked on each call.
  return gReport.Frequency ? gReport.Frequency : Platform_GetPreciseFrequency();
}
