// Fatal reports, log switches and log files, tracked memory, the mutex and the clocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/process.h"
#include "runtime/core.h"
#include "tests/support/support.h"

namespace {

// ---- fatal reports --------------------------------------------------------------------------

[[noreturn]] void AbortAt(const char *file, int line) {
  // The place comes in as arguments instead of being taken from this line, so a caller can fix
  // both parts of the "(file/line)" text it expects.
  CORE_FAIL_AT(file, line, "Pointer is NULL\n");
}

TEST(CoreDeath, FatalReportNamesTheSiteAndExitsWithOne) {
  // The last argument is a regular expression, so the brackets, dots and parentheses of the report
  // are escaped. The place stands on a line of its own, after seven spaces.
  EXPECT_EXIT(AbortAt("pool.c", 360), testing::ExitedWithCode(1), "\\[Internal error\\.\\.\\.\\] ABORT: Pointer is NULL\n       \\(pool\\.c/360\\)");
}

// CORE_CHECK_HANDLE works on a type whose one field is ClassCheck. A wrong tag is reported with
// the object's address, the tag found and the tag wanted, in that order.
TEST(CoreDeath, HandleCheckReportsTagMismatch) {
  struct ThingStruct {
    const char *ClassCheck;
  };
  static const char kThing[] = "thing.c";
  static const char kOther[] = "other.c";
  auto check = [](ThingStruct *thing) { CORE_CHECK_HANDLE(thing, kThing); };
  ThingStruct other{kOther};
  EXPECT_FATAL_REPORT(check(&other), "Struct mismatch pointer \\(0x[0-9A-F]+:other\\.c != thing\\.c\\)");
  // Null has a report of its own, so it must be caught before the tag is read through the pointer.
  EXPECT_FATAL_REPORT(check(nullptr), "Pointer is NULL");
}

TEST(CoreDeath, AssertionAndUdtChecks) {
  // The macro puts the source text of the condition into the report, which is why the pattern
  // holds "1 + 1 == 3" with its plus signs and parentheses escaped.
  auto failing = [] { CORE_ASSERT(1 + 1 == 3, "Arithmetic is broken\n"); };
  EXPECT_FATAL_REPORT(failing(), "Assertion failed \\(1 \\+ 1 == 3\\)\nArithmetic is broken");
  auto udt = [] {
    // Core_AssertPointer takes no file or line, so the place has to be recorded in a separate call
    // just before it.
    Core_SetFailSite(CORE_SITE);
    Core_AssertPointer(nullptr);
  };
  EXPECT_FATAL_CHECK(udt(), "Pointer is NULL\\.\\.\\.");
  auto mismatch = [] {
    Core_SetFailSite(CORE_SITE);
    // The two null arguments make up the left side of the report, a zero address and the word NULL
    // instead of a tag. The third argument gives the name on the right.
    Core_ClassMismatch(nullptr, nullptr, "udt.cpp");
  };
  EXPECT_FATAL_CHECK(mismatch(), "Class mismatch \\(0x0+:NULL != 0x[0-9A-F]+:udt\\.cpp\\)");
}

// Recording the place takes the report lock, and a check that passes has to give it back just as a
// failing one would. Both the macro and the two-step form are run before the second thread tries.
TEST(Core, PassingChecksReleaseTheReportLock) {
  EXPECT_EQ(CORE_VERIFY(1, "never"), 1);
  Core_SetFailSite(CORE_SITE);
  int x = 0;
  EXPECT_EQ(Core_AssertPointer(&x), 1);
  // Another thread can still report: the lock is free.
  std::thread other([] {
    CORE_VERIFY(1, "fine");
  });
  // There is no expectation on the thread itself: a lock still held by the main thread would show
  // as a join that does not return.
  other.join();
}

// ---- switches and log files -----------------------------------------------------------------

TEST(Core, LogSwitches) {
  // Case does not matter and "/" works like "-", but the switch must be a whole field: "-debugger"
  // and "x-debug" give 0. One switch can set several bits, as "-perthread" alone gives 0x108.
  struct Case {
    const char *Line;
    uint32_t Flags;
  } cases[] = {
      {"prog -DEBUG", 0x6},
      {"prog /debug -x", 0x6},
      {"prog -debugger", 0},
      {"-debug", 0x6},
      {"debug -x", 0},  // the name at the very start has no "-" before it
      {"prog -perthread", 0x108},
      {"prog -unique -timestamp", 0x6E},
      {"prog -window -cachewrites -append -externalprint", 0x1 | 0x8000 | 0x8 | 0x400},
      {"prog -SavePath /srv/debug", 0},  // inside another field
      {"prog x-debug y", 0},
  };
  for (const Case &c : cases) {
    // The start value 99 shows that the parser overwrites the flags. If it merely added bits, the
    // lines that expect 0 would keep 99.
    uint32_t flags = 99;
    Core_ParseLogSwitches(&flags, c.Line);
    EXPECT_EQ(flags, c.Flags) << c.Line;
  }
}

TEST(CoreDeath, PerThreadLoggingNeedsAppend) {
  // The flags are checked even when no log path is given, so a null path is enough to reach the
  // report.
  EXPECT_FATAL_REPORT(Core_SetLogOptions(nullptr, kCorePerThread),
                      "Threaded logging requires append to be on");
}

TEST(CoreDeath, SecondInitIsFatal) {
  auto twice = [] {
    // The lock is destroyed first, as in the next test, where a single Core_Init after it returns
    // normally. The fatal report here must therefore come from the second call.
    Core_DestroyLock();
    Core_Init("debug.log", 0);
    Core_Init("debug.log", 0);
  };
  EXPECT_FATAL_REPORT(twice(), "Ixocore already initialized");
}

TEST(CoreDeath, InitPlacesTheLogBesideTheProgram) {
  char exe[4096];
  ASSERT_TRUE(Platform_GetExecutablePath(exe, sizeof(exe)));
  // The range ends one past the last slash, so the folder keeps its slash and a file name can be
  // appended directly.
  std::string folder(exe, strrchr(exe, '/') + 1);
  struct Case {
    const char *Name;
    // A plain name lands beside the program and a full path is kept as it is. The name "a" is not
    // used at all: the log falls back to debug.log in the program's folder.
    std::string Path;
  } cases[] = {{"my.log", folder + "my.log"}, {"a", folder + "debug.log"}, {"/var/x.log", "/var/x.log"}};
  for (const Case &c : cases) {
    auto start = [&] {
      Core_DestroyLock();
      Core_Init(c.Name, 0);
      // What Core_Init sets up in the child process is lost when the child exits, so the chosen
      // path travels back to the parent inside the text of a fatal report.
      CORE_FAIL("log path [%s]\n", Core_GetLogPath());
    };
    EXPECT_FATAL_REPORT(start(), "log path \\[" + c.Path + "\\]") << c.Name;
  }
}

TEST(Core, LogFileWithTimeStampAndDatedName) {
  TempFolder folder;
  std::string log = folder.File("debug.log");
  Core_SetLogOptions(log.c_str(), kCoreDebugLog | kCoreTimeStamp);
  Core_Print("hello %s\n", "log");
  Core_SetLogOptions(log.c_str(), kCoreDebugLog | kCoreDatedName | kCoreAppend);
  Core_Print("dated\n");
  // Logging is switched off before the files are read, so both reads see finished files and later
  // tests do not write into this folder.
  Core_SetLogOptions(nullptr, 0);
  std::string text = ReadFileText(log);
  ASSERT_GE(text.size(), 20u);
  // The stamp "MM/DD/YYYY hh:mm:ss " takes 10 + 1 + 8 + 1 = 20 characters, so the message starts
  // at index 20.
  EXPECT_EQ(text.substr(20), "hello log\n");
  EXPECT_EQ(text[2], '/');
  PlatformLocalTime now;
  Platform_GetLocalTime(&now);
  char name[64];
  // The date goes between the name and the extension as month, day and two-digit year: 5 March
  // 2024 gives debug-030524.log.
  snprintf(name, sizeof(name), "debug-%.2d%.2d%.2d.log", now.Month, now.Day, now.Year % 100);
  EXPECT_EQ(ReadFileText(folder.File(name)), "dated\n");
}

TEST(Core, RawTextIsOneWriteWithOneTimeStamp) {
  TempFolder folder;
  std::string log = folder.File("raw.log");
  Core_SetLogOptions(log.c_str(), kCoreDebugLog | kCoreTimeStamp);
  std::string raw(3000, 'r');
  Core_WriteRaw(raw.c_str());
  Core_SetLogOptions(nullptr, 0);
  std::string text = ReadFileText(log);
  // 3000 characters plus one stamp of 20 make 3020. Text written in several stamped pieces would
  // be longer by 20 for each further piece.
  ASSERT_EQ(text.size(), 20 + raw.size());
  EXPECT_EQ(text.substr(20), raw);
}

TEST(Core, PerThreadAndDatedLogNames) {
  TempFolder folder;
  std::string log = folder.File("debug.log");
  PlatformLocalTime now;
  Platform_GetLocalTime(&now);
  struct Case {
    uint32_t Flags;
    bool Dated;
  } cases[] = {{kCorePerThread, false}, {kCorePerThread | kCoreDatedName, true}};
  for (const Case &c : cases) {
    // kCoreAppend has to be there, because per-thread logging without it is a fatal report.
    Core_SetLogOptions(log.c_str(), kCoreDebugLog | kCoreAppend | c.Flags);
    uint32_t thread = 0;
    // Only the thread that ran Core_Init writes to the plain name; this one never did.
    std::thread other([&] {
      // The thread's number is part of the file name, so the thread stores it for the main thread,
      // which reads it after the join. With both flags the date comes first and the number second.
      thread = Platform_GetThreadId();
      Core_Print("from a thread\n");
    });
    other.join();
    Core_SetLogOptions(nullptr, 0);
    char name[64];
    if (c.Dated) {
      snprintf(name, sizeof(name), "debug-%.2d%.2d%.2d-%u.log", now.Month, now.Day, now.Year % 100, thread);
    } else {
      snprintf(name, sizeof(name), "debug-%u.log", thread);
    }
    EXPECT_EQ(ReadFileText(folder.File(name)), "from a thread\n") << name;
  }
}

TEST(Core, LogFileThatCannotBeOpenedIsRetriedAndNoticed) {
  VirtualClock clock;
  TempFolder folder;
  // The folder "missing" is not created here, so the open fails with error 2, no such file or
  // folder, at each attempt.
  std::string log = folder.File("missing/debug.log");
  Core_SetLogOptions(log.c_str(), kCoreDebugLog);
  testing::internal::CaptureStderr();
  Core_Print("lost\n");
  std::string notice = testing::internal::GetCapturedStderr();
  Core_SetLogOptions(nullptr, 0);
  EXPECT_EQ(clock.SleptMs, 1000);  // ten attempts, 100 ms after each failure
  // The notice on the standard error stream carries the string that could not be logged, so the
  // text still reaches someone.
  EXPECT_NE(notice.find("[Internal error...] Unable to create log file [" + log + "] due to error [2]\n -- String [lost\n]"),
            std::string::npos)
      << notice;
}

TEST(Core, PrintIsSilentWithoutOutputs) {
  LogCapture log;
  Core_SetLogOptions(nullptr, kCoreReports);  // no console, no file
  Core_Print("nothing\n");
  Core_WriteRaw("raw\n");
  Core_SetLogOptions(nullptr, kCoreConsole);
  // This is checked after the console has been switched on, so text that was held back and let out
  // by the switch would be noticed too.
  EXPECT_FALSE(log.Contains("nothing"));
  // Indentation is four spaces a level, so level 2 puts eight spaces before the text.
  Core_PrintIndented(2, "x%d\n", 1);
  EXPECT_TRUE(log.Contains("        x1\n"));
}

// The three calls cover a title too long for the line, which is cut, a short one, which is filled
// up, and none at all. "====[Memory Init]" takes 17 characters, which leaves 62 to fill.
TEST(Core, BannerIsAlways79Characters) {
  LogCapture log;
  Core_PrintBanner(std::string(100, 'T').c_str());
  Core_PrintBanner("Memory Init");
  Core_PrintBanner(nullptr);
  std::string text = log.Text;
  size_t at = 0;
  for (int line = 0; line < 3; line++) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    // The width is counted without the line break, since find stops on it and the next line starts
    // one past it.
    EXPECT_EQ(end - at, 79u);
    at = end + 1;
  }
  EXPECT_EQ(text.substr(0, 5), "====[");
  EXPECT_NE(text.find("====[Memory Init]===="), std::string::npos);
}

TEST(Core, IndentationAndOversizedTexts) {
  LogCapture log;
  // At four spaces a level this asks for 4000 spaces. The indentation stops at 2048, and the text
  // itself still follows whole.
  Core_PrintIndented(1000, "x\n");
  EXPECT_EQ(log.Text, std::string(2048, ' ') + "x\n");
  log.Clear();
  std::string big(5000, 'b');
  Core_Print("%s", big.c_str());
  size_t overrun = log.Text.find("overran the print buffer");
  size_t cut = log.Text.find(std::string(4000, 'b'));
  size_t note = log.Text.find("***** Last string too large for debug buffer");
  EXPECT_NE(overrun, std::string::npos);
  EXPECT_NE(cut, std::string::npos);
  EXPECT_NE(note, std::string::npos);
  // The order matters to a reader of the log: the overrun error comes first, then the part of the
  // text that fitted, then the note that it was cut.
  EXPECT_LT(overrun, cut);
  EXPECT_LT(cut, note);
}

TEST(Core, HexDump) {
  LogCapture log;
  // The literal is split after \x01 because a hexadecimal escape takes as many digits as follow,
  // and "CDEF" would be read as part of it. The byte 01 prints as a space in the character row,
  // and length 12 leaves out the final L.
  Core_PrintHex(1, 1, "AB\x01" "CDEFGHIJKL", 12);
  EXPECT_EQ(log.Text, "A B   C D E F G H I J K \n414201434445464748494A4B\n");
  // Fewer than ten bytes show fewer characters: the line ends once an index reaches
  // 2 x length - 10, and only the bytes shown are dumped in hexadecimal.
  struct Case {
    // Length 9 gives 2 x 9 - 10 = 8 characters and then the dots. Length 5 gives 0, so the dots
    // stand alone and the hexadecimal row is empty.
    int Length;
    const char *Want;
  } cases[] = {
      {10, "0 1 2 3 4 5 6 7 8 9 \n30313233343536373839\n"},
      {9, "0 1 2 3 4 5 6 7 ...\n3031323334353637\n"},
      {5, "...\n\n"},
  };
  for (const Case &c : cases) {
    log.Clear();
    Core_PrintHex(1, 1, "0123456789", c.Length);
    EXPECT_EQ(log.Text, c.Want) << c.Length;
  }
  log.Clear();
  // With both leading arguments 0 the output is bare hexadecimal digits, with no character row and
  // no line break.
  Core_PrintHex(0, 0, "abcd", 4);
  EXPECT_EQ(log.Text, "61626364");
}

// ---- tracked memory -------------------------------------------------------------------------

TEST(Memory, BlocksAreZeroedAlignedAndCounted) {
  int64_t blocks0, bytes0;
  // Usage is compared with what was held before, because other code in the program may already own
  // tracked blocks.
  Memory_GetUsage(&blocks0, &bytes0, nullptr, nullptr);
  struct Case {
    // Laid is the size rounded up to a multiple of four plus two guards of four bytes: 1 becomes 4
    // + 8 = 12, 5 becomes 8 + 8 = 16 and 100 becomes 108.
    int64_t Size, Laid;
  } cases[] = {{1, 12}, {4, 12}, {5, 16}, {100, 108}};
  for (const Case &c : cases) {
    uint8_t *block = static_cast<uint8_t *>(Memory_Alloc(c.Size, 1, CORE_SITE));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    for (int64_t i = 0; i < c.Size; i++) EXPECT_EQ(block[i], 0);
    int64_t blocks, bytes;
    Memory_GetUsage(&blocks, &bytes, nullptr, nullptr);
    EXPECT_EQ(blocks, blocks0 + 1);
    EXPECT_EQ(bytes, bytes0 + c.Laid);
    // Guard bytes of the block at A = block - 4 follow ((A >> k) ^ 0xCC) & 0xFF.
    uintptr_t a = reinterpret_cast<uintptr_t>(block) - 4;
    // For a guard at address 0x101C the shifts 0 to 3 leave the low bytes 1C, 0E, 07 and 03, and
    // the XOR with CC gives D0, C2, CB and CF. The value depends on the address, so a guard copied
    // from another place seldom fits.
    for (int k = 0; k < 4; k++) EXPECT_EQ(block[-4 + k], static_cast<uint8_t>(((a >> k) ^ 0xCC) & 0xFF));
    EXPECT_EQ(Memory_Free(block, c.Size, 1, CORE_SITE), nullptr);
  }
  EXPECT_EQ(Memory_CheckAll(), 1);
}

TEST(Memory, DamagedGuardsAreReported) {
  LogCapture log;
  uint8_t *block = static_cast<uint8_t *>(Memory_Alloc(4, 1, CORE_SITE));
  // The byte must be put back before the block is freed, as Memory_Free ends the program on a
  // damaged guard.
  uint8_t saved = block[4];
  block[4] = static_cast<uint8_t>(saved ^ 0x55);
  // The check takes the address of the front guard, four bytes before the block, together with the
  // size the caller asked for. It logs the damage and returns 0, so the program goes on.
  EXPECT_EQ(Memory_CheckGuards(0, reinterpret_cast<uintptr_t>(block) - 4, 4, CORE_SITE), 0);
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      log.Text, "Memory corrupt \\(4\\) <Addr:0x[0-9A-F]+ Before:0 After:1 Max:4>\nExpected:( [0-9A-F]{2}){4}\n"
                "After corruption:( [0-9A-F]{2}){8}\n"))
      << log.Text;
  EXPECT_FALSE(log.Contains("Prior corruption"));
  block[4] = saved;
  Memory_Free(block, 4, 1, CORE_SITE);
}

TEST(MemoryDeath, DamagedBackGuardIsFatalOnFree) {
  auto damage = [] {
    uint8_t *block = static_cast<uint8_t *>(Memory_Alloc(4, 1, CORE_SITE));
    block[4] ^= 0x55;
    // The place in the report is that of the free, where the damage is noticed, and not the line
    // that wrote past the end.
    Memory_Free(block, 4, 1, "damage.c", 42);
  };
  EXPECT_FATAL_REPORT(damage(),
                      "Memory corrupt \\(4\\) <Addr:0x[0-9A-F]+ Before:0 After:1 Max:4>\n       \\(damage\\.c/42\\)");
}

TEST(MemoryDeath, WrongSizeOnFreeIsATrackingMismatch) {
  auto wrong = [] {
    void *block = Memory_Alloc(10, 1, CORE_SITE);
    // The size has to match the one given to Memory_Alloc. The report shows both as the callers
    // passed them, 20 against 10, not the sizes with guards.
    Memory_Free(block, 20, 1, CORE_SITE);
  };
  EXPECT_FATAL_REPORT(wrong(), "Memory tracking mismatch \\(20 / 10\\)");
}

TEST(MemoryDeath, LimitAndInvalidSizes) {
  auto limit = [] {
    // The limit is set in the child process, so it does not reach the other tests. The 996 bytes
    // in the report are this test's one block, so counting starts from zero here.
    Memory_Init(1000);
    void *hold = Memory_Alloc(988, 1, CORE_SITE);  // a 996-byte block
    (void)hold;
    // One byte is laid out as 12, and 996 + 12 = 1008 passes the limit of 1000.
    Memory_Alloc(1, 1, CORE_SITE);
  };
  EXPECT_FATAL_REPORT(limit(), "Memory exceeds limit \\(\\(996 \\+ 12\\) / 1000\\)");
  EXPECT_FATAL_REPORT(Memory_Alloc(0, 1, CORE_SITE), "Invalid Memory Size \\(0\\)");
  // Even for a null address the report gives the size passed and the size with guards, 8 and 8 + 8
  // = 16.
  EXPECT_FATAL_REPORT(Memory_Free(nullptr, 8, 1, CORE_SITE), "No Memory address to free \\(8 / 16\\)");
}

TEST(Memory, ExitReportsLeaks) {
  LogCapture log(kCoreReports);
  int64_t blocks0, bytes0;
  Memory_GetUsage(&blocks0, &bytes0, nullptr, nullptr);
  void *leaked = Memory_Alloc(10, 1, "leaky.c", 77);
  Memory_Exit();
  EXPECT_TRUE(log.Contains("Not all memory was free'd")) << log.Text;
  EXPECT_TRUE(log.Contains("alloc'd from [Line 77/leaky.c] [10/0x00000001]")) << log.Text;
  // The totals can be checked when nothing else was held at the start: one block of 12 + 8 = 20
  // bytes.
  if (bytes0 == 0) {
    EXPECT_TRUE(log.Contains("Not all memory was free'd (1 / 20b)")) << log.Text;
  }
  // Memory_Exit reports a leak but leaves the block allocated, so it is freed here to keep it out
  // of the counts of later tests.
  Memory_Free(leaked, 10, 1, CORE_SITE);
}

// ---- mutexes and events ---------------------------------------------------------------------

TEST(Mutex, TimeoutAndUnbalancedRelease) {
  MutexStruct *mutex = nullptr;
  Mutex_Create(&mutex);
  ASSERT_EQ(Mutex_Lock(mutex, -1, CORE_SITE), 1);
  // A wait of 0 means a single try that returns 0 when the mutex is taken, while -1 waits without
  // a limit. The failed try must also take itself off the Waiters count.
  std::thread other([mutex] { EXPECT_EQ(Mutex_Lock(mutex, 0, CORE_SITE), 0); });
  other.join();
  EXPECT_EQ(mutex->Waiters, 0);
  EXPECT_EQ(Mutex_Unlock(mutex, CORE_SITE), 1);
  LogCapture log;
  // Releasing a free mutex is reported with the place of that call and returns 0. It must not
  // upset the state, so the next lock has to succeed.
  EXPECT_EQ(Mutex_Unlock(mutex, "second.c", 9), 0);
  EXPECT_TRUE(log.Contains("Unbalanced mutex release (0:1:1) from second.c/9"));
  EXPECT_EQ(Mutex_Lock(mutex, 0, CORE_SITE), 1);
  // The owner cannot take the mutex again. With -1 in place of 0 this call would wait for itself
  // forever.
  EXPECT_EQ(Mutex_Lock(mutex, 0, CORE_SITE), 0);  // lockable exactly once
  Mutex_Unlock(mutex, CORE_SITE);
  Mutex_Destroy(&mutex);
  EXPECT_EQ(mutex, nullptr);
}

// Every contended spin reports its stall here, so the reports read the last holder's place while
// other threads take the mutex and write it.
TEST(Mutex, ExcludesUnderContention) {
  LogCapture log;
  MutexStruct *mutex = nullptr;
  Mutex_Create(&mutex);
  mutex->StallThreshold = 1;
  // The counter is a plain integer, so the mutex alone protects it. Two threads inside at once
  // could lose an increment, and the sum would fall short of 4 x 20000 = 80000.
  int64_t counter = 0;
  std::thread workers[4];
  for (auto &worker : workers) {
    worker = std::thread([&] {
      for (int i = 0; i < 20000; i++) {
        Mutex_Lock(mutex, -1, CORE_SITE);
        counter++;
        Mutex_Unlock(mutex, CORE_SITE);
      }
    });
  }
  for (auto &worker : workers) worker.join();
  EXPECT_EQ(counter, 80000);
  Mutex_Destroy(&mutex);
}

TEST(Mutex, StallIsReportedAndReleased) {
  VirtualClock clock;
  LogCapture log(kCoreMutexStatistics);
  MutexStruct *mutex = nullptr;
  Mutex_Create(&mutex);
  // Mutex_Lock needs this inner guard before it can look at the mutex, so the waiter spins on the
  // guard and does not wait in the ordinary way.
  Mutex_SpinLock(mutex, "holder.c", 1);  // the guard is held as if by another thread
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    Mutex_Lock(mutex, -1, "waiter.c", 2);
    Mutex_Unlock(mutex, CORE_SITE);
    done = true;
  });
  while (clock.TickMs() < 1000 + 150) std::this_thread::yield();
  // The main thread does not move the clock, so the waiter's own waiting has brought it to 1150.
  // By then the stall of 100 ms has been reported and the guard can be let go.
  Mutex_SpinUnlock(mutex);
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(log.Contains("stall encountered (100) waiter.c/2 (previous Unknown/0)\n")) << log.Text;
  EXPECT_TRUE(log.Contains("stall released (")) << log.Text;
  // The closing statistics are written by Mutex_Destroy, so the last pattern can be matched only
  // after this call.
  Mutex_Destroy(&mutex);
  // Three guard acquisitions (the holder's, the waiter's lock and unlock), one of them contended.
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      log.Text, "Mutex closed, total of 3 locks \\(1 spins of [0-9]+ loops avg\\) \\[last call at waiter\\.c/2\\]\n"))
      << log.Text;
}

TEST(Event, ManualResetAndTimeout) {
  EventStruct *event = nullptr;
  ASSERT_EQ(Event_Create(&event), 1);
  // The start value 7 shows that a wait writes the result in both cases. A timeout still returns
  // 1: whether the event was set is told by this variable alone.
  int signalled = 7;
  EXPECT_EQ(Event_Wait(event, &signalled, 0, CORE_SITE), 1);
  EXPECT_EQ(signalled, 0);
  Event_Set(event, 1);
  EXPECT_EQ(Event_Wait(event, &signalled, 0, CORE_SITE), 1);
  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(Event_Wait(event, &signalled, -1, CORE_SITE), 1);  // stays set
  Event_Set(event, 0);
  EXPECT_EQ(Event_Wait(event, &signalled, 10, CORE_SITE), 1);
  EXPECT_EQ(signalled, 0);
  Event_Destroy(&event);
  EXPECT_EQ(event, nullptr);
}

// ---- clocks and dates -----------------------------------------------------------------------

TEST(Time, TickJitterAndWraps) {
  VirtualClock clock(100000);
  EXPECT_DOUBLE_EQ(Time_GetSeconds(), 100.0);
  clock.SetTickMs(100000 - 65535);  // a small step back is held
  EXPECT_DOUBLE_EQ(Time_GetSeconds(), 100.0);
  // A step back of 65535 ms is treated as jitter and the last time is held, while 65536 counts as
  // a wrap of the 32-bit tick. That adds 4294967296 to the 34464 ms now shown, which makes
  // 4295001.76 seconds.
  clock.SetTickMs(100000 - 65536);  // a large one is a wrap
  EXPECT_DOUBLE_EQ(Time_GetSeconds(), (4294967296.0 + 100000 - 65536) / 1000.0);
  clock.AdvanceMs(1500);
  EXPECT_DOUBLE_EQ(Time_GetSeconds(), (4294967296.0 + 100000 - 65536 + 1500) / 1000.0);
  // The precise clock is checked by difference, as its starting point is not tied to the tick.
  double before = Time_GetPreciseSeconds();
  clock.AdvanceMs(250);
  EXPECT_NEAR(Time_GetPreciseSeconds() - before, 0.25, 1e-9);
}

TEST(Time, PackAndUnpackMinutes) {
  struct Case {
    // Months count from 0, days from 1 and years from 1900. The first of January 1970 is 1440
    // minutes, not 0; 1 March 1972 lies 365 + 365 + 31 + 29 = 790 days later, so it is (790 + 1) x
    // 1440.
    uint8_t Hour, Minute, Month, Day, Year;
    uint32_t Minutes;
  } cases[] = {
      {0, 0, 0, 1, 70, 1440},
      {0, 0, 2, 1, 72, (790 + 1) * 1440},
      {0, 0, 11, 31, 72, 1440 * 1096},
      {0, 0, 0, 1, 73, 1440 * 1097},
      {23, 59, 1, 29, 124, 0},  // checked by the round trip only
  };
  for (const Case &c : cases) {
    uint32_t minutes = 0;
    Time_PackMinutes(&minutes, c.Hour, c.Minute, c.Month, c.Day, c.Year);
    if (c.Minutes) {
      EXPECT_EQ(minutes, c.Minutes);
    }
    uint8_t hour, minute, month, day, year;
    Time_UnpackMinutes(minutes, &hour, &minute, &month, &day, &year);
    EXPECT_EQ(hour, c.Hour);
    EXPECT_EQ(minute, c.Minute);
    EXPECT_EQ(month, c.Month);
    EXPECT_EQ(day, c.Day);
    EXPECT_EQ(year, c.Year);
  }
  // Every day from 1970 to 2099 round-trips.
  for (uint32_t d = 1; d < 47000; d++) {
    uint8_t hour, minute, month, day, year;
    // The added 61 minutes make it 01:01 on each day, so an hour or minute that gets lost shows up
    // as well. The fixed values above are still needed, since an error made the same way in both
    // directions would survive a round trip.
    Time_UnpackMinutes(d * 1440 + 61, &hour, &minute, &month, &day, &year);
    uint32_t back = 0;
    Time_PackMinutes(&back, hour, minute, month, day, year);
    ASSERT_EQ(back, d * 1440 + 61) << d;
  }
}

TEST(Time, FormatDuration) {
  char buffer[128];
  Time_FormatDuration(86400 + 3600 + 60 + 1.5, 0xbfc, buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "1d  1h  1m  2s 0500ms");
  Time_FormatDuration(0, 0x840, buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, " 0");
  // 3725 seconds are 3600 + 2 x 60 + 5. The long unit names take an "s" for 2 and 5 but not for 1.
  Time_FormatDuration(3725, 0x1000 | 0x10 | 0x20 | 0x40 | 0x400, buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, " 1 hour  2 minutes  5 seconds");
  // With minutes as the one unit shown, the 30 seconds left over from 90 are dropped, not rounded
  // up.
  Time_FormatDuration(90, 0x1000 | 0x20 | 0x200, buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, " 1m");
}

}  // namespace
