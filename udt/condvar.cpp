// Semaphore-based condition variable of the UDT sockets: condition A wakes writers and
// connectors, condition B readers, accepters and a lingering Close. The bookkeeping keeps a
// timed-out waiter from stealing a wake-up meant for another.
#include "udt/condvar.h"

#include <mutex>
#include <new>

#include "runtime/core.h"

// Provides the socket mutex and a condition variable made of counters and semaphores. A waiter
// adds itself to WaitersBlocked, sleeps on BlockQueue and settles the counters under UnblockLock;
// CondVar_Signal moves waiters from WaitersBlocked to WaitersToUnblock and posts BlockQueue as
// often. BlockLock acts as a gate, shut while a wake-up round runs, so that newcomers cannot join
// it.
static const char kCondVarTag[] = "condvar.c";

struct UDTMutexStruct {
  std::mutex Lock;
};

// The mutex is constructed inside memory from Memory_Alloc, so UDTMutex_Destroy has to run the
// destructor by hand and free the same size.
int UDTMutex_Create(UDTMutexStruct **mutex) {
  CORE_CHECK_POINTER(mutex);
  *mutex = new (Memory_Alloc(sizeof(UDTMutexStruct), 0, CORE_SITE)) UDTMutexStruct();
  return 1;
}

int UDTMutex_Destroy(UDTMutexStruct **mutex) {
  CORE_CHECK_POINTER(mutex);
  CORE_CHECK_POINTER(*mutex);
  (*mutex)->~UDTMutexStruct();
  Memory_Free(*mutex, sizeof(UDTMutexStruct), 0, CORE_SITE);
  *mutex = nullptr;
  return 1;
}

int UDTMutex_Lock(UDTMutexStruct *mutex) {
  mutex->Lock.lock();
  return 1;
}

int UDTMutex_Unlock(UDTMutexStruct *mutex) {
  mutex->Lock.unlock();
  return 1;
}
constexpr int32_t kWaitersGoneLimit = 0x7FFFFFFF;

int CondVar_Create(CondVarStruct **cv) {
  CORE_CHECK_POINTER(cv);
  CondVarStruct *c = MEMORY_NEW(CondVarStruct);
  c->ClassCheck = kCondVarTag;
  Semaphore_Create(&c->BlockLock);
  // One post turns the semaphore into a lock that is free; UnblockLock gets the same below, while
  // BlockQueue stays at 0 so that waiters sleep.
  Semaphore_PostMultiple(c->BlockLock, 1);
  Semaphore_Create(&c->BlockQueue);
  Semaphore_Create(&c->UnblockLock);
  Semaphore_PostMultiple(c->UnblockLock, 1);
  *cv = c;
  return 1;
}

int CondVar_Destroy(CondVarStruct **cv) {
  CORE_CHECK_POINTER(cv);
  CondVarStruct *c = *cv;
  CORE_CHECK_HANDLE(c, kCondVarTag);
  Semaphore_Delete(&c->BlockLock);
  Semaphore_Delete(&c->BlockQueue);
  Semaphore_Delete(&c->UnblockLock);
  c->ClassCheck = nullptr;
  MEMORY_DELETE(c);
  *cv = nullptr;
  return 1;
}

int CondVar_TimedWait(CondVarStruct *cv, UDTMutexStruct *mutex, int32_t ms) {
  CORE_CHECK_HANDLE(cv, kCondVarTag);
  CORE_CHECK_POINTER(mutex);
  // The caller may block here, still holding mutex, while a wake-up round is running. The round
  // can finish because woken waiters reopen the gate before they retake mutex.
  Semaphore_TimedWait(cv->BlockLock, kSemaphoreInfinite);
  cv->WaitersBlocked++;
  Semaphore_PostMultiple(cv->BlockLock, 1);
  // Released only after the waiter is counted, so a thread that takes mutex, changes the condition
  // and signals will find it in WaitersBlocked.
  UDTMutex_Unlock(mutex);

  uint32_t wait = ms < 0 ? kSemaphoreInfinite : static_cast<uint32_t>(ms);
  int result = Semaphore_TimedWait(cv->BlockQueue, wait);

  Semaphore_TimedWait(cv->UnblockLock, kSemaphoreInfinite);
  int32_t gone = cv->WaitersGone;
  int lastWakeUp = 0;
  if (cv->WaitersToUnblock != 0) {
    if (result == 0) {
      if (cv->WaitersBlocked != 0) {
        cv->WaitersBlocked--;
      } else {
        cv->WaitersGone++;
      }
    }
    if (--cv->WaitersToUnblock == 0) {
      if (cv->WaitersBlocked != 0) {
        // The round is over but others still sleep, so the gate reopens here and their count stays
        // for the next signal.
        Semaphore_PostMultiple(cv->BlockLock, 1);
      } else {
        cv->WaitersGone = 0;
        lastWakeUp = 1;
      }
    }
  } else if (++cv->WaitersGone == kWaitersGoneLimit) {
    // With no round running, a departing waiter stays in WaitersBlocked and is only noted in
    // WaitersGone. A later signal usually offsets the two; this does so before WaitersGone can
    // overflow. BlockLock is taken inside UnblockLock, the same order as in CondVar_Signal.
    Semaphore_TimedWait(cv->BlockLock, kSemaphoreInfinite);
    cv->WaitersBlocked -= cv->WaitersGone;
    Semaphore_PostMultiple(cv->BlockLock, 1);
    cv->WaitersGone = 0;
  }
  Semaphore_PostMultiple(cv->UnblockLock, 1);

  if (lastWakeUp) {
    // Wake-ups posted for waiters that had already timed out are consumed here.
    for (int32_t i = 0; i < gone; i++) Semaphore_TimedWait(cv->BlockQueue, kSemaphoreInfinite);
    Semaphore_PostMultiple(cv->BlockLock, 1);
  }
  // Taken last, with UnblockLock already released: a signaller may hold mutex while it waits for
  // that semaphore, and the two would otherwise deadlock.
  UDTMutex_Lock(mutex);
  return result;
}

int CondVar_Signal(CondVarStruct *cv, int broadcast) {
  CORE_CHECK_HANDLE(cv, kCondVarTag);
  int32_t wake = 0;
  Semaphore_TimedWait(cv->UnblockLock, kSemaphoreInfinite);
  // A round is already running and the gate is shut, so BlockLock must not be taken again. The
  // signal extends the round with waiters still blocked, or does nothing if there are none.
  if (cv->WaitersToUnblock != 0) {
    if (cv->WaitersBlocked == 0) {
      Semaphore_PostMultiple(cv->UnblockLock, 1);
      return 1;
    }
    wake = broadcast == 1 ? cv->WaitersBlocked : 1;
    cv->WaitersToUnblock += wake;
    cv->WaitersBlocked -= wake;
  } else {
    Semaphore_TimedWait(cv->BlockLock, kSemaphoreInfinite);
    // Only the excess over WaitersGone is really asleep. With 5 blocked and 2 gone, WaitersBlocked
    // becomes 3; a broadcast then wakes 3 and leaves 0, a single signal wakes 1 and leaves 2.
    if (cv->WaitersBlocked > cv->WaitersGone) {
      if (cv->WaitersGone != 0) {
        cv->WaitersBlocked -= cv->WaitersGone;
        cv->WaitersGone = 0;
      }
      wake = broadcast == 1 ? cv->WaitersBlocked : 1;
      cv->WaitersToUnblock = wake;
      cv->WaitersBlocked -= wake;
      // The block lock stays held until the last woken waiter releases it.
    } else {
      // Nobody is asleep, so no woken waiter would come to reopen the gate; it is reopened here.
      Semaphore_PostMultiple(cv->BlockLock, 1);
    }
  }
  Semaphore_PostMultiple(cv->UnblockLock, 1);
  // The semaphore remembers posts, so a waiter that has released mutex but not yet gone to sleep
  // still gets its wake-up.
  if (wake > 0) Semaphore_PostMultiple(cv->BlockQueue, wake);
  return 1;
}
