// Condition variables built from three semaphores (Terekhov's algorithm 8a), and the mutex
// they are used with: the lock of one UDT socket. Waiters recheck their condition after every
// return.
#pragma once
#include <cstdint>

#include "udt/udtsem.h"

// A socket's lock is taken for every datagram and timer on the worker and by every caller;
// it blocks in the kernel when contended instead of backing off in whole milliseconds.
struct UDTMutexStruct;

int UDTMutex_Create(UDTMutexStruct **mutex);
int UDTMutex_Destroy(UDTMutexStruct **mutex);
int UDTMutex_Lock(UDTMutexStruct *mutex);
int UDTMutex_Unlock(UDTMutexStruct *mutex);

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
int CondVar_TimedWait(CondVarStruct *cv, UDTMutexStruct *mutex, int32_t ms);
// Wakes one waiter, or all current waiters when broadcast is 1.
int CondVar_Signal(CondVarStruct *cv, int broadcast);
