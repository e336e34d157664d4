// Starts the runtime in a fuzz target as the tests start it: the lock, tracked memory without a
// byte limit, and log lines formatted as usual but sent nowhere.
#pragma once
#include "runtime/core.h"

inline int FuzzDiscardLine(const char *) { return 1; }

inline void Fuzz_StartQuietRuntime() {
  Core_CreateLock();
  Memory_EnableTracking(1);
  Memory_Init(0x7fffffff);
  Core_SetPrintCallback(FuzzDiscardLine);
  Core_SetLogOptions(nullptr, kCoreConsole);
}
