// Semaphores for the UDT request queue and condition variables. The kernel object is a
// count guarded by a standard mutex and condition variable.
#include "udt/udtsem.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "runtime/core.h"

static const char kSemaphoreTag[] = "udtsem.c";
constexpr int64_t kSemaphoreMaximum = 0x7FFFFFFF;

struct UDTKernelSemaphore {
  std::mutex Lock;
  std::condition_variable Posted;
  int64_t Count = 0;
};

int Semaphore_Create(SemaphoreStruct **sem) {
  CORE_CHECK_POINTER(sem);
  SemaphoreStruct *s = MEMORY_NEW(SemaphoreStruct);
  s->ClassCheck = kSemaphoreTag;
  void *place = Memory_Alloc(sizeof(UDTKernelSemaphore), 0, CORE_SITE);
  s->Handle = new (place) UDTKernelSemaphore();
  *sem = s;
  return 1;
}

int Semaphore_TimedWait(SemaphoreStruct *sem, uint32_t ms) {
  CORE_CHECK_HANDLE(sem, kSemaphoreTag);
  UDTKernelSemaphore *k = sem->Handle;
  std::unique_lock<std::mutex> hold(k->Lock);
  if (ms == 0) {
    // A zero wait never enters the kernel: an expired timed wait still sleeps a timer slack.
    if (k->Count <= 0) return 0;
  } else if (ms == kSemaphoreInfinite) {
    k->Posted.wait(hold, [k] { return k->Count > 0; });
  } else if (!k->Posted.wait_for(hold, std::chrono::milliseconds(ms), [k] { return k->Count > 0; })) {
    return 0;
  }
  k->Count--;
  return 1;
}

int Semaphore_PostMultiple(SemaphoreStruct *sem, int32_t count) {
  CORE_CHECK_HANDLE(sem, kSemaphoreTag);
  UDTKernelSemaphore *k = sem->Handle;
  bool fits;
  {
    // Waking under the lock: a waiter that returns may delete the semaphore at once.
    std::lock_guard<std::mutex> hold(k->Lock);
    fits = count >= 0 && k->Count + count <= kSemaphoreMaximum;
    if (fits) {
      k->Count += count;
      if (count == 1) {
        k->Posted.notify_one();
      } else if (count > 1) {
        k->Posted.notify_all();
      }
    }
  }
  if (!fits) {
    CORE_FAIL("Semaphore_PostMultiple: ReleaseSemaphore failed. Last Error = %d, Count = %d\n", 298, count);
  }
  return 1;
}

int Semaphore_Delete(SemaphoreStruct **sem) {
  CORE_CHECK_POINTER(sem);
  SemaphoreStruct *s = *sem;
  CORE_CHECK_HANDLE(s, kSemaphoreTag);
  s->Handle->~UDTKernelSemaphore();
  Memory_Free(s->Handle, sizeof(UDTKernelSemaphore), 0, CORE_SITE);
  s->ClassCheck = nullptr;
  MEMORY_DELETE(s);
  *sem = nullptr;
  return 1;
}
