// Counting semaphores of the UDT library (start at 0, at most 0x7FFFFFFF). Every failure
// underneath is a fatal report; there are no error codes.
#pragma once
#include <cstdint>

struct UDTKernelSemaphore;

struct SemaphoreStruct {
  const char *ClassCheck;
  UDTKernelSemaphore *Handle;
};

constexpr uint32_t kSemaphoreInfinite = 0xFFFFFFFFu;

int Semaphore_Create(SemaphoreStruct **sem);
// 1 acquired, 0 when ms passed; kSemaphoreInfinite waits without limit.
int Semaphore_TimedWait(SemaphoreStruct *sem, uint32_t ms);
int Semaphore_PostMultiple(SemaphoreStruct *sem, int32_t count);
int Semaphore_Delete(SemaphoreStruct **sem);
