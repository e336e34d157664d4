// Threads over pthreads. The end of a thread is seen through a timed join, so a thread that
// leaves through PlatformThread_ExitCurrent is waited for like one that returns.
#include "platform/thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdint>
#include <new>

// Carries an entry and its parameter into a new pthread, and brings a 32-bit exit code back
// through the pthread's pointer result. The wait that joins the thread stores the code and sets
// Joined; later waits and the exit code query read just this record. A pthread can be joined only
// once, so Joined guards both the join and the detach.
struct PlatformThread {
  pthread_t Id;
  PlatformThreadEntry Entry;
  void *Parameter;
  bool Joined;
  uint32_t ExitCode;
};

static void *Trampoline(void *record) {
  auto *thread = static_cast<PlatformThread *>(record);
  uint32_t code = thread->Entry(thread->Parameter);
  return reinterpret_cast<void *>(static_cast<uintptr_t>(code));
}

PlatformThread *PlatformThread_Start(PlatformThreadEntry entry, void *parameter) {
  auto *thread = new (std::nothrow) PlatformThread{};
  if (thread == nullptr) return nullptr;
  thread->Entry = entry;
  thread->Parameter = parameter;
  if (pthread_create(&thread->Id, nullptr, Trampoline, thread) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

uint32_t PlatformThread_Wait(PlatformThread *thread, uint32_t ms) {
  if (thread->Joined) return kPlatformThreadEnded;
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // tv_nsec must stay below one second or the join fails with EINVAL. From 600000000 ns, a wait of
  // 1700 ms reaches 1300000000, which becomes one more second and 300000000.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  void *result = nullptr;
  int code = pthread_timedjoin_np(thread->Id, &result, &deadline);
  if (code == 0) {
    thread->Joined = true;
    thread->ExitCode = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
    return kPlatformThreadEnded;
  }
  if (code == ETIMEDOUT) return kPlatformThreadTimeout;
  if (code == EDEADLK || code == EINVAL || code == ESRCH) return kPlatformThreadFailed;
  return static_cast<uint32_t>(code);
}

uint32_t PlatformThread_ExitCode(PlatformThread *thread) { return thread->Joined ? thread->ExitCode : 0; }

void PlatformThread_Close(PlatformThread *thread) {
  // Without a join or a detach, an ended thread would keep its system resources.
  if (!thread->Joined) pthread_detach(thread->Id);
  delete thread;
}

// The join receives this value just as it does Trampoline's return value.
void PlatformThread_ExitCurrent(uint32_t code) { pthread_exit(reinterpret_cast<void *>(static_cast<uintptr_t>(code))); }

void PlatformThread_Yield() { sched_yield(); }
