// Test helpers; the only place tests touch the clock hook and the print callback directly.
#include "tests/support/support.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "runtime/core.h"

namespace {
// Puts test objects behind the runtime's process-wide hooks: VirtualClock answers tick, nanosecond
// and sleep calls, and LogCapture collects printed text. Their constructors install the hooks and
// their destructors clear them rather than restore earlier ones, so two objects of the same kind
// must not overlap. Locks guard the clock values and the text, since other threads can arrive
// through the hooks. The rest makes temporary folders, resolves paths, reads files and paces
// threads in real time.
VirtualClock *gClock = nullptr;
std::mutex gClockLock;

uint32_t VirtualTick(void *context) {
  std::lock_guard<std::mutex> hold(gClockLock);
  return static_cast<VirtualClock *>(context)->Tick;
}
int64_t VirtualNs(void *context) {
  std::lock_guard<std::mutex> hold(gClockLock);
  return static_cast<VirtualClock *>(context)->Ns;
}
void VirtualSleep(void *context, uint32_t ms) {
  auto *clock = static_cast<VirtualClock *>(context);
  {
    std::lock_guard<std::mutex> hold(gClockLock);
    clock->SleptMs += ms;
    // The tick wraps at 32 bits while Ns keeps growing: 4294967290 plus 10 gives 4.
    clock->Tick += ms;
    // Widened before multiplying: 5000 ms is 5000000000 ns, too large for 32 bits.
    clock->Ns += static_cast<int64_t>(ms) * 1000000;
  }
  // Let other threads run, as a real sleep would.
  std::this_thread::yield();
}

LogCapture *gCapture = nullptr;
std::mutex gCaptureLock;
// The callback gets no context argument, so it finds its target through gCapture; with none set,
// the text is dropped.
int CaptureText(const char *text) {
  std::lock_guard<std::mutex> hold(gCaptureLock);
  if (gCapture) gCapture->Text += text;
  return 1;
}
}  // namespace

// Both counters start at the same moment: 1000 ms gives Ns 1000000000.
VirtualClock::VirtualClock(uint32_t startTickMs) : Ns(static_cast<int64_t>(startTickMs) * 1000000), Tick(startTickMs) {
  gClock = this;
  PlatformClockHook hook{VirtualTick, VirtualNs, VirtualSleep, this};
  Platform_SetClockHook(&hook);
  // Follows the hook change, here and in the destructor, so the reset happens with the new clock
  // in place.
  Time_ResetTickState();
}

VirtualClock::~VirtualClock() {
  Platform_SetClockHook(nullptr);
  Time_ResetTickState();
  gClock = nullptr;
}

void VirtualClock::AdvanceMs(int64_t ms) {
  std::lock_guard<std::mutex> hold(gClockLock);
  // A negative step works through unsigned wraparound: -1 becomes 4294967295, which lowers the
  // tick by one. SleptMs counts sleeps only.
  Tick += static_cast<uint32_t>(ms);
  Ns += ms * 1000000;
}

void VirtualClock::SetTickMs(uint32_t tick) {
  std::lock_guard<std::mutex> hold(gClockLock);
  // Ns is left alone, so a jump of the tick does not move the precise counter.
  Tick = tick;
}

uint32_t VirtualClock::TickMs() const {
  std::lock_guard<std::mutex> hold(gClockLock);
  return Tick;
}

LogCapture::LogCapture(uint32_t extraFlags) {
  {
    std::lock_guard<std::mutex> hold(gCaptureLock);
    // Set before the callback is installed, so the first printed text already has a target.
    gCapture = this;
  }
  Core_SetPrintCallback(CaptureText);
  Core_SetLogOptions(nullptr, kCoreConsole | extraFlags);
}

LogCapture::~LogCapture() {
  Core_SetLogOptions(nullptr, 0);
  Core_SetPrintCallback(nullptr);
  // Waits for a CaptureText call in progress before Text goes away; a later call finds null.
  std::lock_guard<std::mutex> hold(gCaptureLock);
  gCapture = nullptr;
}

bool LogCapture::Contains(const std::string &part) const {
  std::lock_guard<std::mutex> hold(gCaptureLock);
  return Text.find(part) != std::string::npos;
}

std::string LogCapture::Copy() const {
  std::lock_guard<std::mutex> hold(gCaptureLock);
  return Text;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> hold(gCaptureLock);
  Text.clear();
}

// Under Support_TempRoot, with '/' separators on every system.
TempFolder::TempFolder() {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path base(Support_TempRoot());
  std::random_device random;
  for (int attempt = 0; attempt < 100; attempt++) {
    char name[32];
    snprintf(name, sizeof(name), "orvo-test-%08x", static_cast<unsigned>(random()));
    fs::path made = base / name;
    // A name already taken also returns false, and the next attempt draws another.
    if (fs::create_directory(made, error)) {
      // Path is kept as UTF-8, the form ReadFileText expects.
      std::u8string text = made.generic_u8string();
      Path.assign(text.begin(), text.end());
      while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
      return;
    }
  }
  Path = (base / "orvo-test-failed").generic_string();
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(Path, ignored);
}

std::string Test_SourcePath(const std::string &relative) { return std::string(ORVO_SOURCE_DIR) + "/" + relative; }

std::string Test_BuildPath(const std::string &relative) {
  char self[4096];
  if (!Platform_GetExecutablePath(self, sizeof(self))) self[0] = 0;
  // Two parents up from BUILD/tests/binary is BUILD, to which relative is added.
  return (std::filesystem::path(self).parent_path().parent_path() / relative).generic_string();
}

// The path is UTF-8; a folder reads as nothing (reading one does not end on every system).
std::string ReadFileText(const std::string &path) {
  std::filesystem::path name(reinterpret_cast<const char8_t *>(path.c_str()));
  std::error_code error;
  if (std::filesystem::is_directory(name, error)) return "";
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Support_PauseMicroseconds(int microseconds) {
  // Reads the real steady clock directly, so a VirtualClock does not affect the pause.
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}
