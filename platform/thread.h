// Linux stand-in for kernel threads: start, timed wait for the end, close, exit, yield.
#pragma once
#include <cstdint>

struct PlatformThread;

typedef uint32_t (*PlatformThreadEntry)(void *parameter);

// Wait results, numbered as the kernel's waits print them.
constexpr uint32_t kPlatformThreadEnded = 0;
constexpr uint32_t kPlatformThreadTimeout = 258;
constexpr uint32_t kPlatformThreadFailed = 0xFFFFFFFFu;

// Starts at once with the default stack; null when the system refuses.
PlatformThread *PlatformThread_Start(PlatformThreadEntry entry, void *parameter);
// Waits up to ms (monotonic time) for the thread to end; the end is remembered, so later
// waits return at once. A thread waiting for itself fails.
uint32_t PlatformThread_Wait(PlatformThread *thread, uint32_t ms);
// Exit code of an ended thread (0 before).
uint32_t PlatformThread_ExitCode(PlatformThread *thread);
// Releases the record; a thread still running is detached and runs on.
void PlatformThread_Close(PlatformThread *thread);
[[noreturn]] void PlatformThread_ExitCurrent(uint32_t code);
void PlatformThread_Yield();
