// The runtime started as the program starts it, for the test entry and (through
// fuzz/fuzz_start.h) the fuzz targets: the report lock, tracked memory and no byte limit.
// Header-only, since fuzz targets do not link the test support library.
#pragma once
#include "runtime/core.h"

inline void TestRuntime_Start() {
  Core_CreateLock();
  Memory_EnableTracking(1);
  Memory_Init(kMemoryNoLimit);
}
