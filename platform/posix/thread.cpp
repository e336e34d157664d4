// Threads over pthreads. A thread's end is signalled on a condition variable, which waits on
// the monotonic clock: a wall clock set back must not stretch a 100 ms step. The signal comes
// from a thread-local guard, so a thread that leaves through PlatformThread_ExitCurrent is
// seen to end like one that returns. The record belongs to the thread and to its handle at
// once, and goes with the later of the two.
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

struct PlatformThread {
  pthread_t Id;
  PlatformThreadEntry Entry;
  void *Parameter;
  std::mutex Lock;
  std::condition_variable Done;
  bool Ended;         // under Lock
  uint32_t ExitCode;  // under Lock, set with Ended
  bool Joined;        // the handle owner's
  std::atomic<int> Owners;
};

namespace {

void Release(PlatformThread *thread) {
  if (thread->Owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

// Marks the end of a thread started here when the thread leaves, however it leaves.
struct EndMark {
  PlatformThread *Thread = nullptr;
  uint32_t Code = 0;
  ~EndMark() {
    if (Thread == nullptr) return;
    {
      std::lock_guard<std::mutex> hold(Thread->Lock);
      Thread->Ended = true;
      Thread->ExitCode = Code;
      Thread->Done.notify_all();
    }
    Release(Thread);
  }
};

thread_local EndMark tEndMark;

void *Trampoline(void *record) {
  auto *thread = static_cast<PlatformThread *>(record);
  tEndMark.Thread = thread;
  tEndMark.Code = thread->Entry(thread->Parameter);
  return nullptr;
}

}  // namespace

PlatformThread *PlatformThread_Start(PlatformThreadEntry entry, void *parameter) {
  auto *thread = new (std::nothrow) PlatformThread{};
  if (thread == nullptr) return nullptr;
  thread->Entry = entry;
  thread->Parameter = parameter;
  thread->Owners.store(2);
  if (pthread_create(&thread->Id, nullptr, Trampoline, thread) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

uint32_t PlatformThread_Wait(PlatformThread *thread, uint32_t ms) {
  if (thread->Joined) return kPlatformThreadEnded;
  if (pthread_equal(thread->Id, pthread_self())) return kPlatformThreadFailed;  // it would wait for itself
  {
    std::unique_lock<std::mutex> hold(thread->Lock);
    if (!thread->Done.wait_for(hold, std::chrono::milliseconds(ms), [thread] { return thread->Ended; })) {
      return kPlatformThreadTimeout;
    }
  }
  // Past its end mark the thread only unwinds: the join is short.
  if (pthread_join(thread->Id, nullptr) != 0) return kPlatformThreadFailed;
  thread->Joined = true;
  return kPlatformThreadEnded;
}

uint32_t PlatformThread_ExitCode(PlatformThread *thread) {
  if (!thread->Joined) return 0;
  std::lock_guard<std::mutex> hold(thread->Lock);
  return thread->ExitCode;
}

void PlatformThread_Close(PlatformThread *thread) {
  if (!thread->Joined) pthread_detach(thread->Id);
  Release(thread);
}

void PlatformThread_ExitCurrent(uint32_t code) {
  tEndMark.Code = code;
  pthread_exit(nullptr);
}

void PlatformThread_Yield() { sched_yield(); }
