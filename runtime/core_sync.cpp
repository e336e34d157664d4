// The program's own mutex (a spin guard, a waiter count and an event, with statistics and
// stall reports) and manual-reset events over the platform's events.
#include "runtime/core.h"

#include <atomic>

#include "platform/clock.h"
#include "platform/sync.h"

// ---- mutexes --------------------------------------------------------------------------------

namespace {
// Counted in failed tries with a sleep of 1 ms after each, so a report means a wait of roughly a
// tenth of a second or more.
constexpr int kStallThreshold = 100;
// Returns the previous value: 0 means the caller has just taken the guard, 1 that somebody else
// holds it. Acquire and release ordering makes the fields written under the guard visible to the
// next holder.
inline uint32_t ExchangeGuard(MutexStruct *mutex, uint32_t value) {
  return std::atomic_ref<uint32_t>(mutex->Guard).exchange(value, std::memory_order_acq_rel);
}
// The last holder's place is written under the guard but read by a waiter's stall report without
// it, so both sides go through relaxed atomics.
inline void SetLastPlace(MutexStruct *mutex, const char *file, int line) {
  std::atomic_ref<const char *>(mutex->LastFile).store(file, std::memory_order_relaxed);
  std::atomic_ref<int>(mutex->LastLine).store(line, std::memory_order_relaxed);
}
inline const char *LastFileOf(MutexStruct *mutex) {
  return std::atomic_ref<const char *>(mutex->LastFile).load(std::memory_order_relaxed);
}
inline int LastLineOf(MutexStruct *mutex) {
  return std::atomic_ref<int>(mutex->LastLine).load(std::memory_order_relaxed);
}
}  // namespace

int Mutex_Create(MutexStruct **mutex) {
  CORE_CHECK_POINTER(mutex);
  // Guard, Waiters and the counters are not set below, so they have to start as zero.
  MutexStruct *created = MEMORY_NEW(MutexStruct);
  created->LastFile = "Unknown";
  created->Statistics = (CoreDebugFlags & kCoreMutexStatistics) ? 1 : 0;
  created->StallReport = 1;
  created->StallThreshold = kStallThreshold;
  // One unit out of one: locking takes it and unlocking gives it back. No owner is stored, so a
  // holder that locks again waits like any other thread.
  created->Available = 1;
  created->Maximum = 1;
  // Not manual-reset, unlike the one in Event_Create: one signal releases one waiter and is then
  // used up.
  created->Event = PlatformEvent_Create(false, false);
  if (created->Event == nullptr) {
    CORE_FAIL("Unable to create event (%d:%.8X)\n", 0, 0u);
  }
  *mutex = created;
  return 1;
}

// The statistics are counted once the guard is held: they are plain words that only the
// guard's holder may change.
void Mutex_SpinLock(MutexStruct *mutex, const char *file, int line) {
  int tries = 0;
  while (ExchangeGuard(mutex, 1) == 1) {
    tries++;
    // Tests for equality, so one long wait prints this message once and not on every further try.
    if (tries == mutex->StallThreshold && mutex->StallReport) {
      Core_Print("Mutex lock [0x%p] stall encountered (%d) %s/%d (previous %s/%d)\n", mutex, tries, file, line,
                 LastFileOf(mutex), LastLineOf(mutex));
    }
    Platform_Sleep(1);
  }
  mutex->GuardAcquisitions++;
  mutex->SpinLoops += static_cast<uint64_t>(tries);
  if (tries > 0) mutex->ContendedAcquisitions++;
  // The guard is held here, so the last place can be read without atomics.
  if (tries >= mutex->StallThreshold && mutex->StallReport) {
    Core_Print("Mutex lock [0x%p] stall released (%d) %s/%d (previous %s/%d)\n", mutex, tries, file, line,
               mutex->LastFile, mutex->LastLine);
  }
}

void Mutex_SpinUnlock(MutexStruct *mutex) { ExchangeGuard(mutex, 0); }

// Returns 1 with the mutex held, or 0 when a wait with a timeout of zero or more was not
// signalled. A negative timeout waits without end, and a failed wait is then an error.
int Mutex_Lock(MutexStruct *mutex, int timeoutMs, const char *file, int line) {
  CORE_CHECK_POINTER(mutex);
  int64_t timeout = timeoutMs < 0 ? -1 : timeoutMs;
  Mutex_SpinLock(mutex, file, line);
  // Registered before Available is tested and under the same guard. An unlock that slips in before
  // the wait below therefore sees the waiter and sets the event, and the signal is not lost.
  mutex->Waiters++;
  // Tested again after each wake-up, because another thread may have taken the mutex first or the
  // signal may be left over from a waiter that gave up. Each round waits with the full timeout.
  while (mutex->Available < 1) {
    // The guard must not be held during the wait, or no thread could get in to unlock.
    Mutex_SpinUnlock(mutex);
    uint32_t result = PlatformEvent_Wait(mutex->Event, timeout);
    Mutex_SpinLock(mutex, file, line);
    if (result != kPlatformWaitSignalled) {
      mutex->Waiters--;
      Mutex_SpinUnlock(mutex);
      if (timeout < 0) {
        CORE_FAIL_AT(file, line, "Unable to lock mutex (%d:%.8X) from %s/%d\n", static_cast<int>(result), result, file, line);
      }
      return 0;
    }
  }
  mutex->Available--;
  mutex->Waiters--;
  SetLastPlace(mutex, file, line);
  Mutex_SpinUnlock(mutex);
  return 1;
}

int Mutex_Unlock(MutexStruct *mutex, const char *file, int line) {
  CORE_CHECK_POINTER(mutex);
  Mutex_SpinLock(mutex, file, line);
  if (mutex->Available == mutex->Maximum) {
    // Copied under the guard so that the message can be printed after it is released.
    int waiters = mutex->Waiters;
    int available = mutex->Available;
    int maximum = mutex->Maximum;
    const char *lastFile = mutex->LastFile;
    int lastLine = mutex->LastLine;
    Mutex_SpinUnlock(mutex);
    Core_Print("Unbalanced mutex release (%d:%d:%d) from %s/%d (previous %s/%d)\n", waiters, available, maximum, file,
               line, lastFile, lastLine);
    return 0;
  }
  mutex->Available++;
  // Without waiters the event stays unset; the next Mutex_Lock finds Available at 1 and does not
  // wait at all.
  if (mutex->Waiters > 0) PlatformEvent_Set(mutex->Event);
  Mutex_SpinUnlock(mutex);
  return 1;
}

int Mutex_Destroy(MutexStruct **mutex) {
  CORE_CHECK_POINTER(mutex);
  MutexStruct *m = *mutex;
  CORE_CHECK_POINTER(m);
  // Statistics decides only whether the totals are printed; the counters run in any case. Testing
  // ContendedAcquisitions first keeps the average from dividing by zero: 300 loops over 4
  // contended locks give 75.
  if (m->Statistics) {
    if (m->ContendedAcquisitions > 0) {
      Core_Print("Mutex closed, total of %I64d locks (%I64d spins of %I64d loops avg) [last call at %s/%d]\n",
                 static_cast<long long>(m->GuardAcquisitions), static_cast<long long>(m->ContendedAcquisitions),
                 static_cast<long long>(m->SpinLoops / m->ContendedAcquisitions), m->LastFile, m->LastLine);
    } else {
      Core_Print("Mutex closed, total of %I64d locks (no spins) [last call at %s/%d]\n",
                 static_cast<long long>(m->GuardAcquisitions), m->LastFile, m->LastLine);
    }
  }
  // A thread still counted as waiting would touch the event and the structure after they are gone.
  if (m->Waiters > 0) {
    CORE_FAIL("Mutex closed while lock pending (%d) and active (%d) [last call at %s/%d]\n", m->Waiters,
               m->Maximum - m->Available, m->LastFile, m->LastLine);
  }
  PlatformEvent_Destroy(m->Event);
  MEMORY_DELETE(m);
  *mutex = nullptr;
  return 1;
}

// ---- events ---------------------------------------------------------------------------------

int Event_Create(EventStruct **event) {
  CORE_CHECK_POINTER(event);
  EventStruct *created = MEMORY_NEW(EventStruct);
  // Manual-reset: once set, it lets every wait through until it is reset.
  created->Handle = PlatformEvent_Create(true, false);
  if (created->Handle == nullptr) {
    Core_Print("Unable to create event (%d:%.8X)\n", 12, 12u);
    // Gives the structure back on failure; the caller's pointer is left unchanged.
    MEMORY_DELETE(created);
    return 0;
  }
  PlatformEvent_Reset(created->Handle);
  *event = created;
  return 1;
}

int Event_Destroy(EventStruct **event) {
  CORE_CHECK_POINTER(event);
  EventStruct *e = *event;
  CORE_CHECK_POINTER(e);
  PlatformEvent_Destroy(e->Handle);
  MEMORY_DELETE(e);
  *event = nullptr;
  return 1;
}

int Event_Set(EventStruct *event, int state) {
  CORE_CHECK_POINTER(event);
  // Only 1 signals; every other value resets.
  if (state == 1) {
    PlatformEvent_Set(event->Handle);
  } else {
    PlatformEvent_Reset(event->Handle);
  }
  return 1;
}

// A timeout is not an error: it returns 1 with *signalled at 0, so callers have to look at both. 0
// means the wait itself failed.
int Event_Wait(EventStruct *event, int *signalled, int timeoutMs, const char *file, int line) {
  CORE_CHECK_POINTER(event);
  CORE_CHECK_POINTER(signalled);
  *signalled = 0;
  uint32_t result = PlatformEvent_Wait(event->Handle, timeoutMs < 0 ? -1 : timeoutMs);
  if (result == kPlatformWaitSignalled) {
    *signalled = 1;
    return 1;
  }
  // An endless wait has no valid timeout, so any result but a signal is an error here.
  if (timeoutMs < 0) {
    CORE_FAIL_AT(file, line, "Unable to get signal (%d 0x%.8X)\n", static_cast<int>(result), result);
  }
  return result == kPlatformWaitTimeout ? 1 : 0;
}
