// Starts the runtime in a fuzz target as the tests start it: the lock, tracked memory without a
// byte limit, and log lines formatted as usual but sent nowhere.
#pragma once
#include "runtime/core.h"
#include "tests/support/runtime_start.h"

inline int FuzzDiscardLine(const char *) { return 1; }

inline void Fuzz_StartQuietRuntime() {
  TestRuntime_Start();
  Core_SetPrintCallback(FuzzDiscardLine);
  Core_SetLogOptions(nullptr, kCoreConsole);
}
