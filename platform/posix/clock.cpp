// Real clocks are CLOCK_MONOTONIC; the hook replaces all three calls at once.
#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <atomic>

namespace {

uint32_t RealTickMs(void *) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

int64_t RealPreciseNs(void *) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A sleep of 0 gives up the time slice and nothing more: nanosleep of 0 still waits out the
// timer slack, which the engine's zero-timeout polls would pay several times a pass.
void RealSleepMs(void *, uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0) {
  }
}

const PlatformClockHook kRealClock = {RealTickMs, RealPreciseNs, RealSleepMs, nullptr};
PlatformClockHook gInstalled;
std::atomic<const PlatformClockHook *> gHook{&kRealClock};

}  // namespace

void Platform_SetClockHook(const PlatformClockHook *hook) {
  if (hook == nullptr) {
    gHook.store(&kRealClock);
    return;
  }
  gInstalled = *hook;
  gHook.store(&gInstalled);
}

uint32_t Platform_GetTickMs() {
  const PlatformClockHook *hook = gHook.load();
  return hook->TickMs(hook->Context);
}

int64_t Platform_GetPreciseCounter() {
  const PlatformClockHook *hook = gHook.load();
  return hook->PreciseNs(hook->Context);
}

int64_t Platform_GetPreciseFrequency() { return 1000000000; }

void Platform_Sleep(uint32_t ms) {
  const PlatformClockHook *hook = gHook.load();
  hook->SleepMs(hook->Context, ms);
}
