// Timer queues for the skin's run loop and the speed graph. Timers come from a pool and sit in
// an intrusive list sorted by due time; polling looks at the head only. A timer is taken off
// the list (and a repeating one put back) before its callback runs, and the queue does not
// touch it afterwards, so a callback may delete its own timer.
#include "runtime/timerqueue.h"

#include "runtime/core.h"
#include "runtime/pool.h"

static const char kQueueTag[] = "TimerQueueStruct";
static const char kTimerTag[] = "TimerStruct";

namespace {

constexpr int kTimersPerChunk = 16;

void CheckInterval(double interval) {
  if (!(interval > 0)) {
    CORE_FAIL("Assertion failed (Interval > 0)\nTimer Interval is invalid (%f)", interval);
  }
}

// Before the first timer due at the same time or later, so the newest runs first among equals.
void Insert(TimerQueueStruct *queue, TimerStruct *timer) {
  LinkedListStruct *list = &queue->ActiveTimerList;
  TimerStruct *last = Linked_Last(TimerStruct, list);
  if (list->Count == 0 || timer->DueTime > last->DueTime) {
    Linked_AddTail(TimerStruct, list, timer);
  } else {
    TimerStruct *at = Linked_First(TimerStruct, list);
    while (at != nullptr && at->DueTime < timer->DueTime) at = at->Next;
    if (at == nullptr) {
      CORE_FAIL("Internal error\n");
    }
    Linked_InsertBefore(TimerStruct, list, at, timer);
  }
  timer->Active = 1;
}

void Unlink(TimerStruct *timer) {
  Linked_Remove(TimerStruct, &timer->Queue->ActiveTimerList, timer);
  timer->Active = 0;
}

}  // namespace

int TimerQueue_Create(TimerQueueStruct **queue) {
  CORE_CHECK_POINTER(queue);
  TimerQueueStruct *created = MEMORY_NEW(TimerQueueStruct);
  created->ClassCheck = kQueueTag;
  Linked_Init(TimerStruct, &created->ActiveTimerList);
  Pool_Create(&created->TimerPool, CORE_SITE);
  Pool_SetMemberSize(created->TimerPool, sizeof(TimerStruct));
  Pool_SetChunkMembers(created->TimerPool, kTimersPerChunk);
  *queue = created;
  return 1;
}

int TimerQueue_Destroy(TimerQueueStruct **queue) {
  CORE_CHECK_POINTER(queue);
  TimerQueueStruct *doomed = *queue;
  CORE_CHECK_HANDLE(doomed, kQueueTag);
  *queue = nullptr;
  if (doomed->ActiveTimerList.Count != 0) {
    CORE_FAIL("Assertion failed (TimerQueue->ActiveTimerList.Count == 0)\n(%d) timers were not deleted\n",
               doomed->ActiveTimerList.Count);
  }
  // Inactive timers still allocated go with the pool; the tally would only report them.
  Pool_Reset(doomed->TimerPool);
  Pool_Destroy(&doomed->TimerPool);
  MEMORY_DELETE(doomed);
  return 1;
}

int TimerQueue_CreateTimer(TimerQueueStruct *queue, double interval, TimerCallback callback, void *context,
                           int start, int repeat, TimerStruct **timer) {
  CORE_CHECK_HANDLE(queue, kQueueTag);
  CheckInterval(interval);
  CORE_CHECK_POINTER(callback);
  auto *created = static_cast<TimerStruct *>(Pool_Alloc(queue->TimerPool, sizeof(TimerStruct), CORE_SITE));
  *created = TimerStruct{};
  created->ClassCheck = kTimerTag;
  created->Queue = queue;
  created->Repeat = repeat;
  created->Interval = interval;
  created->Callback = callback;
  created->Context = context;
  if (start == 1) {
    created->DueTime = Time_GetPreciseSeconds() + interval;
    Insert(queue, created);
  }
  if (timer != nullptr) *timer = created;
  return 1;
}

int TimerQueue_SetInterval(TimerStruct *timer, double interval) {
  CORE_CHECK_HANDLE(timer, kTimerTag);
  CheckInterval(interval);
  timer->Interval = interval;
  if (timer->Active) {
    Unlink(timer);
    timer->DueTime = Time_GetPreciseSeconds() + interval;
    Insert(timer->Queue, timer);
  }
  return 1;
}

int TimerQueue_DeleteTimer(TimerStruct **timer) {
  CORE_CHECK_POINTER(timer);
  TimerStruct *doomed = *timer;
  CORE_CHECK_HANDLE(doomed, kTimerTag);
  *timer = nullptr;
  if (doomed->Active) Unlink(doomed);
  TimerQueueStruct *queue = doomed->Queue;
  doomed->ClassCheck = nullptr;  // a stale handle is caught by the check
  Pool_Free(queue->TimerPool, &doomed, sizeof(TimerStruct), CORE_SITE);
  return 1;
}

int TimerQueue_GetNextExpired(TimerQueueStruct *queue, double *wait) {
  CORE_CHECK_HANDLE(queue, kQueueTag);
  CORE_CHECK_POINTER(wait);
  LinkedListStruct *list = &queue->ActiveTimerList;
  if (list->Count == 0) {
    *wait = -1;
    return 0;
  }
  double now = Time_GetPreciseSeconds();
  TimerStruct *timer = Linked_First(TimerStruct, list);
  double until = timer->DueTime - now;
  if (until > 0) {
    *wait = until;
    return 0;
  }
  Unlink(timer);
  if (timer->Repeat) {
    // From this reading, not from the old due time: late runs shift the schedule.
    timer->DueTime = now + timer->Interval;
    Insert(queue, timer);
  }
  timer->Callback(timer, timer->Context);
  if (list->Count == 0) {
    *wait = -1;
  } else {
    until = Linked_First(TimerStruct, list)->DueTime - Time_GetPreciseSeconds();
    *wait = until > 0 ? until : 0;
  }
  return 1;
}
