// Real clocks are timeGetTime and the performance counter; the hook replaces all three calls at
// once, as on the other systems. The process-wide settings of every program come here too.
#include "platform/clock.h"
#include "platform/clock_backend.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <fcntl.h>
#include <io.h>
#include <mmsystem.h>

#include <cstdio>

namespace {

uint32_t RealTickMs(void *) { return static_cast<uint32_t>(timeGetTime()); }

int64_t CounterFrequency() {
  static const int64_t frequency = [] {
    LARGE_INTEGER value;
    return QueryPerformanceFrequency(&value) && value.QuadPart > 0 ? value.QuadPart : 1000;
  }();
  return frequency;
}

// Nanoseconds from the counter, split so the product cannot overflow.
int64_t RealPreciseNs(void *) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  int64_t frequency = CounterFrequency();
  int64_t seconds = now.QuadPart / frequency;
  int64_t rest = now.QuadPart % frequency;
  return seconds * 1000000000 + rest * 1000000000 / frequency;
}

// Sleep(0) gives up the rest of the time slice, as the callers' zero-length sleeps mean.
void RealSleepMs(void *, uint32_t ms) { Sleep(ms); }

// Process-wide settings made as the program loads (every program reads the clock): a 1 ms timer
// resolution, so sleeps and the tick are as fine as the callers count them (the system drops it
// when the process ends); and standard output and error in binary mode, so a program writes
// the same bytes on every system.
[[maybe_unused]] const bool gResolution = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return timeBeginPeriod(1) == TIMERR_NOERROR;
}();

}  // namespace

const PlatformClockHook PlatformClock_Real = {RealTickMs, RealPreciseNs, RealSleepMs, nullptr};
