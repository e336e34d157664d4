// Thread start, wait and close over the platform's threads. A handle is the platform record's
// address; the thread that created it also waits for it and closes it.
#include "runtime/thread.h"

#include "platform/clock.h"
#include "platform/thread.h"
#include "runtime/winsys.h"

constexpr uint32_t kThreadWaitStepMs = 100;
constexpr int kThreadPumpSleepMs = 250;

static MutexStruct *gThreadMutex = nullptr;

int Thread_Create(echandle *handle, void *parameter, ThreadEntry entry) {
  CORE_CHECK_POINTER(handle);
  CORE_CHECK_POINTER(reinterpret_cast<void *>(entry));
  PlatformThread *thread = PlatformThread_Start(entry, parameter);
  *handle = reinterpret_cast<echandle>(thread);
  return thread ? 1 : 0;
}

int Thread_Wait(echandle handle, uint32_t timeoutMs) {
  if (handle == 0) return 1;
  auto *thread = reinterpret_cast<PlatformThread *>(handle);
  // A zero timeout asks whether the thread has ended, not whether waiting zero steps worked.
  if (timeoutMs == 0) return PlatformThread_Wait(thread, 0) == kPlatformThreadEnded ? 1 : 0;
  int result = 1;
  uint32_t elapsed = 0;
  while (timeoutMs == kThreadInfinite || elapsed < timeoutMs) {
    uint32_t outcome = PlatformThread_Wait(thread, kThreadWaitStepMs);
    if (outcome == kPlatformThreadEnded) return 1;
    if (outcome == kPlatformThreadFailed) return 0;
    if (outcome != kPlatformThreadTimeout) Core_Print("Unknown thread wait return [%d : %.8X]\n", outcome, outcome);
    if (outcome == kPlatformThreadTimeout) result = 0;
    WinSys_PumpMessages();
    elapsed += kThreadWaitStepMs;
  }
  return result;
}

int Thread_CloseHandle(echandle *handle) {
  CORE_CHECK_POINTER(handle);
  if (*handle == 0) return 1;
  PlatformThread_Close(reinterpret_cast<PlatformThread *>(*handle));
  *handle = 0;
  return 1;
}

void Thread_Exit() { PlatformThread_ExitCurrent(0); }

int Thread_SleepPumping(int ms) {
  if (ms < 1) return 1;
  int rounds = (ms - 1) / kThreadPumpSleepMs + 1;
  for (int i = 0; i < rounds; i++) {
    Platform_Sleep(kThreadPumpSleepMs);
    WinSys_PumpMessages();
  }
  return 1;
}

int Thread_Yield() {
  Platform_Sleep(0);
  return 1;
}

int Thread_ModuleInit() {
  if (gThreadMutex == nullptr) Mutex_Create(&gThreadMutex);
  return 1;
}

int Thread_ModuleExit() {
  if (gThreadMutex != nullptr) Mutex_Destroy(&gThreadMutex);
  return 1;
}
