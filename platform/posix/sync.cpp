// Events over std::mutex and std::condition_variable; waits use the real steady clock.
#include "platform/sync.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

struct PlatformEvent {
  std::mutex Lock;
  std::condition_variable Changed;
  bool ManualReset;
  bool Signalled;
};

PlatformEvent *PlatformEvent_Create(bool manualReset, bool signalled) {
  PlatformEvent *event = new (std::nothrow) PlatformEvent;
  if (event == nullptr) return nullptr;
  event->ManualReset = manualReset;
  event->Signalled = signalled;
  return event;
}

void PlatformEvent_Destroy(PlatformEvent *event) { delete event; }

// Wakes under the lock: a waiter that destroys the event as soon as its wait returns must not
// race the notify that woke it.
void PlatformEvent_Set(PlatformEvent *event) {
  std::lock_guard<std::mutex> hold(event->Lock);
  event->Signalled = true;
  if (event->ManualReset) {
    event->Changed.notify_all();
  } else {
    event->Changed.notify_one();
  }
}

void PlatformEvent_Reset(PlatformEvent *event) {
  std::lock_guard<std::mutex> hold(event->Lock);
  event->Signalled = false;
}

uint32_t PlatformEvent_Wait(PlatformEvent *event, int64_t timeoutMs) {
  std::unique_lock<std::mutex> hold(event->Lock);
  // A poll: a timed wait that has already expired still sleeps out the timer slack.
  if (timeoutMs == 0 && !event->Signalled) return kPlatformWaitTimeout;
  if (timeoutMs < 0) {
    event->Changed.wait(hold, [event] { return event->Signalled; });
  } else if (!event->Changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                      [event] { return event->Signalled; })) {
    return kPlatformWaitTimeout;
  }
  if (!event->ManualReset) event->Signalled = false;
  return kPlatformWaitSignalled;
}
