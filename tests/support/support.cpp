// Test helpers; the only place tests touch the clock hook and the print callback directly.
#include "tests/support/support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "runtime/core.h"

namespace {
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
    clock->Tick += ms;
    clock->Ns += static_cast<int64_t>(ms) * 1000000;
  }
  // Let other threads run, as a real sleep would.
  usleep(0);
}

LogCapture *gCapture = nullptr;
std::mutex gCaptureLock;
int CaptureText(const char *text) {
  std::lock_guard<std::mutex> hold(gCaptureLock);
  if (gCapture) gCapture->Text += text;
  return 1;
}
}  // namespace

VirtualClock::VirtualClock(uint32_t startTickMs) : Ns(static_cast<int64_t>(startTickMs) * 1000000), Tick(startTickMs) {
  gClock = this;
  PlatformClockHook hook{VirtualTick, VirtualNs, VirtualSleep, this};
  Platform_SetClockHook(&hook);
  Time_ResetTickState();
}

VirtualClock::~VirtualClock() {
  Platform_SetClockHook(nullptr);
  Time_ResetTickState();
  gClock = nullptr;
}

void VirtualClock::AdvanceMs(int64_t ms) {
  std::lock_guard<std::mutex> hold(gClockLock);
  Tick += static_cast<uint32_t>(ms);
  Ns += ms * 1000000;
}

void VirtualClock::SetTickMs(uint32_t tick) {
  std::lock_guard<std::mutex> hold(gClockLock);
  Tick = tick;
}

uint32_t VirtualClock::TickMs() const {
  std::lock_guard<std::mutex> hold(gClockLock);
  return Tick;
}

LogCapture::LogCapture(uint32_t extraFlags) {
  {
    std::lock_guard<std::mutex> hold(gCaptureLock);
    gCapture = this;
  }
  Core_SetPrintCallback(CaptureText);
  Core_SetLogOptions(nullptr, kCoreConsole | extraFlags);
}

LogCapture::~LogCapture() {
  Core_SetLogOptions(nullptr, 0);
  Core_SetPrintCallback(nullptr);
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

TempFolder::TempFolder() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvo-test-XXXXXX";
  char *made = mkdtemp(pattern.data());
  Path = made ? made : pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(Path, ignored);
}

std::string Test_SourcePath(const std::string &relative) { return std::string(ORVO_SOURCE_DIR) + "/" + relative; }

std::string Test_BuildPath(const std::string &relative) {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path().parent_path() / relative).string();
}

std::string ReadFileText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string RunCommand(const std::string &command, int *status) {
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return output;
  }
  char chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
  int result = pclose(pipe);
  if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}
