// Events are kernel events: manual- or auto-reset, with the kernel's own wait results.
#include "platform/sync.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

// The record is the event handle itself.
PlatformEvent *PlatformEvent_Create(bool manualReset, bool signalled) {
  return reinterpret_cast<PlatformEvent *>(CreateEventW(nullptr, manualReset, signalled, nullptr));
}

void PlatformEvent_Destroy(PlatformEvent *event) {
  if (event != nullptr) CloseHandle(reinterpret_cast<HANDLE>(event));
}

void PlatformEvent_Set(PlatformEvent *event) { SetEvent(reinterpret_cast<HANDLE>(event)); }

void PlatformEvent_Reset(PlatformEvent *event) { ResetEvent(reinterpret_cast<HANDLE>(event)); }

uint32_t PlatformEvent_Wait(PlatformEvent *event, int64_t timeoutMs) {
  DWORD wait = timeoutMs < 0 ? INFINITE : (timeoutMs >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(timeoutMs));
  DWORD result = WaitForSingleObject(reinterpret_cast<HANDLE>(event), wait);
  if (result == WAIT_OBJECT_0) return kPlatformWaitSignalled;
  if (result == WAIT_TIMEOUT) return kPlatformWaitTimeout;
  return kPlatformWaitFailed;
}
