// Condition variables built from three semaphores (Terekhov's algorithm 8a), used with the
// runtime's MutexStruct. Waiters recheck their condition after every return.
#pragma once
#include <cstdint>

#include "udt/udtsem.h"

struct MutexStruct;

struct CondVarStruct {
  const char *ClassCheck;
  SemaphoreStruct *BlockLock;    // starts at 1
  SemaphoreStruct *BlockQueue;   // starts at 0; waiters sleep on it
  SemaphoreStruct *UnblockLock;  // starts at 1
  int32_t WaitersGone;
  int32_t WaitersBlocked;
  int32_t WaitersToUnblock;
};

int CondVar_Create(CondVarStruct **cv);
int CondVar_Destroy(CondVarStruct **cv);
// The caller holds mutex; it is released during the wait and held again on return.
// 1 woken by a signal, 0 when ms passed; ms < 0 waits without limit.
int CondVar_TimedWait(CondVarStruct *cv, MutexStruct *mutex, int32_t ms);
// Wakes one waiter, or all current waiters when broadcast is 1.
int CondVar_Signal(CondVarStruct *cv, int broadcast);
