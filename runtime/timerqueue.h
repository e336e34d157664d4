// Timer queues: one thread's timers in order of due time on the precise clock. Nothing here
// runs by itself: the owning thread polls TimerQueue_GetNextExpired, which runs at most one due
// timer per call and says how long the thread may wait until the next one.
#pragma once
#include <cstdint>

#include "runtime/linked.h"

struct PoolStruct;
struct TimerQueueStruct;
struct TimerStruct;

// Called on the polling thread; may delete or reschedule any timer of its queue, its own too.
typedef int (*TimerCallback)(TimerStruct *timer, void *context);

struct TimerStruct {
  const char *ClassCheck;
  TimerStruct *Next;
  TimerStruct *Previous;
  TimerQueueStruct *Queue;
  int32_t Active;
  int32_t Repeat;
  double Interval;  // seconds, always above 0
  double DueTime;   // seconds of Time_GetPreciseSeconds
  TimerCallback Callback;
  void *Context;
};

struct TimerQueueStruct {
  const char *ClassCheck;
  LinkedListStruct ActiveTimerList;  // earliest due time first
  PoolStruct *TimerPool;
};

int TimerQueue_Create(TimerQueueStruct **queue);
// Fatal while timers are still active; inactive timers are freed with the queue.
int TimerQueue_Destroy(TimerQueueStruct **queue);
// start 1: due at now + interval; any other value: inactive until deleted. timer may be null.
int TimerQueue_CreateTimer(TimerQueueStruct *queue, double interval, TimerCallback callback, void *context,
                           int start, int repeat, TimerStruct **timer);
// An active timer is due again at now + interval; an inactive one only keeps the interval.
int TimerQueue_SetInterval(TimerStruct *timer, double interval);
int TimerQueue_DeleteTimer(TimerStruct **timer);
// 1 when a timer ran. wait: seconds until the next due timer, 0 when one is due, -1 for none.
int TimerQueue_GetNextExpired(TimerQueueStruct *queue, double *wait);
