// Threads: every thread of the program is started, waited for and closed here. Waiting goes
// in 100 ms steps with a message pump between them, because the main thread also waits.
#pragma once
#include <cstdint>

#include "runtime/core.h"

typedef uint32_t (*ThreadEntry)(void *parameter);

// Waits without end.
constexpr uint32_t kThreadInfinite = 0xFFFFFFF;

// 0 (handle 0) when the system refuses. A null handle pointer or entry is fatal.
int Thread_Create(echandle *handle, void *parameter, ThreadEntry entry);
// 1 when the thread has ended; a null handle is 1 at once; timeout 0 only looks.
int Thread_Wait(echandle handle, uint32_t timeoutMs);
// A cleared handle does nothing; always 1.
int Thread_CloseHandle(echandle *handle);
[[noreturn]] void Thread_Exit();
// Sleeps in whole quarter seconds, pumping messages between them.
int Thread_SleepPumping(int ms);
int Thread_Yield();
int Thread_ModuleInit();
int Thread_ModuleExit();
