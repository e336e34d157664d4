// The clock hook: every clock read and sleep goes through the hook installed here, the backend's
// real clocks (PlatformClock_Real) unless a test installed its own.
#include "platform/clock.h"

#include <atomic>

#include "platform/clock_backend.h"

namespace {

PlatformClockHook gInstalled;
std::atomic<const PlatformClockHook *> gHook{&PlatformClock_Real};

}  // namespace

void Platform_SetClockHook(const PlatformClockHook *hook) {
  if (hook == nullptr) {
    gHook.store(&PlatformClock_Real);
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
