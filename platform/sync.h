// Linux stand-in for kernel events: manual- or auto-reset, with the wait results the program
// prints (0 signalled, 258 timed out).
#pragma once
#include <cstdint>

constexpr uint32_t kPlatformWaitSignalled = 0;
constexpr uint32_t kPlatformWaitTimeout = 258;
constexpr uint32_t kPlatformWaitFailed = 0xFFFFFFFFu;

struct PlatformEvent;

// Returns null when the event cannot be made.
PlatformEvent *PlatformEvent_Create(bool manualReset, bool signalled);
void PlatformEvent_Destroy(PlatformEvent *event);
void PlatformEvent_Set(PlatformEvent *event);
void PlatformEvent_Reset(PlatformEvent *event);
// timeoutMs < 0 waits without end. An auto-reset event is reset by the wait it ends.
uint32_t PlatformEvent_Wait(PlatformEvent *event, int64_t timeoutMs);
