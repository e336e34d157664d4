// Linux stand-in for timeGetTime, the performance counter and Sleep. Every clock read and
// every sleep of the program passes through one hook, so tests can drive a virtual clock.
#pragma once
#include <cstdint>

struct PlatformClockHook {
  uint32_t (*TickMs)(void *context);    // millisecond tick, wrapping at 2^32
  int64_t (*PreciseNs)(void *context);  // monotonic nanoseconds
  void (*SleepMs)(void *context, uint32_t ms);
  void *Context;
};

// Installs a hook (copied); null restores the real clocks. Not for use while other threads read.
void Platform_SetClockHook(const PlatformClockHook *hook);

uint32_t Platform_GetTickMs();
int64_t Platform_GetPreciseCounter();
int64_t Platform_GetPreciseFrequency();  // counts per second of Platform_GetPreciseCounter
void Platform_Sleep(uint32_t ms);
