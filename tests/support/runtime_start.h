// The runtime started as the program starts it, for the test entry and the fuzz targets: the
// report lock, tracked memory and no byte limit. Header-only, since fuzz targets do not link
// the test support library.
#pragma once
#include "runtime/core.h"

inline void TestRuntime_Start() {
  Core_CreateLock();
  Memory_EnableTracking(1);
  Memory_Init(kMemoryNoLimit);
}

// The same for a fuzz target: log lines are still formatted (that is code under test) and
// handed to a callback that drops them.
inline void FuzzRuntime_Start() {
  TestRuntime_Start();
  Core_SetPrintCallback([](const char *) { return 1; });
  Core_SetLogOptions(nullptr, kCoreConsole);
}
