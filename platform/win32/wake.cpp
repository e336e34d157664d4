// Wake-ups over a manual-reset kernel event: signalling sets it, clearing resets it, and the
// owner's message wait watches it beside the window messages.
#include "platform/wake.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

int PlatformWake_Create() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return -1;
  if (!Win32_FitsWord(event)) {
    CloseHandle(event);
    return -1;
  }
  return Win32_HandleWord(event);
}

void PlatformWake_Destroy(int descriptor) {
  if (descriptor >= 0) CloseHandle(Win32_WordHandle(descriptor));
}

void PlatformWake_Signal(int descriptor) {
  if (descriptor >= 0) SetEvent(Win32_WordHandle(descriptor));
}

void PlatformWake_Clear(int descriptor) {
  if (descriptor >= 0) ResetEvent(Win32_WordHandle(descriptor));
}

int PlatformWake_Wait(int descriptor, int64_t timeoutMs) {
  if (descriptor < 0) return 0;
  DWORD wait = timeoutMs < 0 ? INFINITE : (timeoutMs >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(timeoutMs));
  return WaitForSingleObject(Win32_WordHandle(descriptor), wait) == WAIT_OBJECT_0 ? 1 : 0;
}
