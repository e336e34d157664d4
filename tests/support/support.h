// Shared test helpers: a virtual clock behind the clock hook, a capture of the log output,
// temporary folders and the expectation of a fatal report.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "runtime/core.h"

// While alive, every clock read and sleep of the program uses this clock; sleeping advances it.
struct VirtualClock {
  VirtualClock(uint32_t startTickMs = 1000);
  ~VirtualClock();
  void AdvanceMs(int64_t ms);
  void SetTickMs(uint32_t tick);  // the raw 32-bit tick, for wrap tests
  uint32_t TickMs() const;
  int64_t Ns;          // precise counter in nanoseconds
  uint32_t Tick;       // millisecond tick
  int64_t SleptMs = 0; // total asked for by sleeps
};

// While alive, log output (Core_Print and friends) goes to Text instead of the console.
// Every printing thread appends to Text: while others may still print, read it only through
// Contains and Copy, which take the capture's lock.
struct LogCapture {
  LogCapture(uint32_t extraFlags = 0);
  ~LogCapture();
  std::string Text;
  bool Contains(const std::string &part) const;
  std::string Copy() const;
  void Clear();
};

// A fresh folder under the test's temporary directory, removed with its contents at the end.
struct TempFolder {
  TempFolder();
  ~TempFolder();
  std::string Path;  // no trailing separator
  std::string File(const std::string &name) const { return Path + "/" + name; }
};

// Sets environment variables for one scope and puts the old values back (null: unset).
struct EnvironmentScope {
  struct Saved {
    std::string Name;
    bool Had;
    std::string Value;
  };
  std::vector<Saved> Old;
  void Set(const std::string &name, const char *value) {
    const char *old = getenv(name.c_str());
    Old.push_back({name, old != nullptr, old ? old : ""});
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvironmentScope() {
    for (auto it = Old.rbegin(); it != Old.rend(); ++it) {
      if (it->Had) {
        setenv(it->Name.c_str(), it->Value.c_str(), 1);
      } else {
        unsetenv(it->Name.c_str());
      }
    }
  }
};

// Lets other threads run for the real time given, as precisely on every system: a sleep below a
// millisecond is none at all on Windows, and tests that step a virtual clock pace it by this.
void Support_PauseMicroseconds(int microseconds);

// A file of the source tree, which the build names: a build folder may sit anywhere.
std::string Test_SourcePath(const std::string &relative);
// A file of the build this test binary belongs to (the binaries live in BUILD/tests/).
std::string Test_BuildPath(const std::string &relative);

// Reads a whole file; empty when missing.
std::string ReadFileText(const std::string &path);
// Runs a shell command (test tools only: the reference programs are Linux programs, which the
// Windows build reaches through wine's launcher of host programs) and returns its standard
// output; status gets the exit code, -1 when the command did not end normally.
std::string RunCommand(const std::string &command, int *status = nullptr);
// The folder the temporary folders of the tests are made in, a name both the program under test
// and the reference programs read alike: the system's temporary folder on Linux ($TMPDIR), and
// "/tmp" of the current drive under wine, which is the host's /tmp.
std::string Support_TempRoot();

// A death test of a fatal report: the process ends with exit code 1 after the "ABORT: " line,
// whose text starts with what the pattern matches (a regular expression).
#define EXPECT_FATAL_REPORT(statement, pattern) \
  EXPECT_EXIT(statement, testing::ExitedWithCode(1), std::string("ABORT: ") + (pattern))
// The same for the UDT library's checks, which report with "ASSERT:".
#define EXPECT_FATAL_CHECK(statement, pattern) \
  EXPECT_EXIT(statement, testing::ExitedWithCode(1), std::string("ASSERT:") + (pattern))

// A test never skips for want of a tool: it fails, naming what is missing (tools/packages.txt
// lists the Debian packages tools/test installs). For void functions: test bodies, SetUp, lambdas.
#define FAIL_WITHOUT(present, what) \
  if (!(present)) GTEST_FAIL() << what << " is missing (tools/packages.txt)"

// While alive, the heap check is on: each allocation checks every block, and the modules'
// whole-record checks (CORE_INVARIANT) run in the builds that have them.
struct HeapCheckOn {
  HeapCheckOn() : Old(CoreDebugFlags) { CoreDebugFlags |= kCoreHeapCheck; }
  ~HeapCheckOn() { CoreDebugFlags = Old; }
  uint32_t Old;
};
// A test of the whole-record checks, which only builds without NDEBUG carry (the debug and
// sanitizer builds): elsewhere it is compiled but not registered, rather than skipped.
#ifdef NDEBUG
#define INVARIANT_TEST(suite, name) [[maybe_unused]] static void suite##_##name##_NotInThisBuild()
#else
#define INVARIANT_TEST(suite, name) TEST(suite, name)
#endif
