// Threads through the runtime library's _beginthreadex, so the C runtime's per-thread state is
// set up and torn down; waits are WaitForSingleObject on the thread handle.
#include "platform/thread.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <process.h>

#include <new>

struct PlatformThread {
  HANDLE Handle;
  DWORD Id;
  PlatformThreadEntry Entry;
  void *Parameter;
};

namespace {

unsigned __stdcall Trampoline(void *record) {
  auto *thread = static_cast<PlatformThread *>(record);
  return thread->Entry(thread->Parameter);
}

}  // namespace

PlatformThread *PlatformThread_Start(PlatformThreadEntry entry, void *parameter) {
  auto *thread = new (std::nothrow) PlatformThread{};
  if (thread == nullptr) return nullptr;
  thread->Entry = entry;
  thread->Parameter = parameter;
  // Suspended until the record is complete: the thread may end before _beginthreadex returns.
  unsigned id = 0;
  uintptr_t handle = _beginthreadex(nullptr, 0, Trampoline, thread, CREATE_SUSPENDED, &id);
  if (handle == 0) {
    delete thread;
    return nullptr;
  }
  thread->Handle = reinterpret_cast<HANDLE>(handle);
  thread->Id = id;
  ResumeThread(thread->Handle);
  return thread;
}

uint32_t PlatformThread_Wait(PlatformThread *thread, uint32_t ms) {
  if (thread->Id == GetCurrentThreadId()) return kPlatformThreadFailed;  // it would wait for itself
  DWORD result = WaitForSingleObject(thread->Handle, ms);
  if (result == WAIT_OBJECT_0) return kPlatformThreadEnded;
  if (result == WAIT_TIMEOUT) return kPlatformThreadTimeout;
  return kPlatformThreadFailed;
}

uint32_t PlatformThread_ExitCode(PlatformThread *thread) {
  DWORD code = 0;
  if (!GetExitCodeThread(thread->Handle, &code) || code == STILL_ACTIVE) return 0;
  return code;
}

// The thread itself runs on; only its handle is given up.
void PlatformThread_Close(PlatformThread *thread) {
  CloseHandle(thread->Handle);
  delete thread;
}

void PlatformThread_ExitCurrent(uint32_t code) {
  _endthreadex(code);
  for (;;) {
  }
}

void PlatformThread_Yield() { SwitchToThread(); }
