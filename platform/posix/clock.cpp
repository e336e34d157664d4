// Real clocks are CLOCK_MONOTONIC; the hook replaces all three calls at once.
#include "platform/clock.h"
#include "platform/clock_backend.h"

#include <sched.h>
#include <time.h>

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

}  // namespace

const PlatformClockHook PlatformClock_Real = {RealTickMs, RealPreciseNs, RealSleepMs, nullptr};
