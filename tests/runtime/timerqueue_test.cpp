// Timer queues on the virtual clock: due order, equal due times, rescheduling, late polls and
// timers deleted from inside callbacks.
#include "runtime/timerqueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core.h"
#include "tests/support/support.h"

namespace {

struct Recorder;

struct Probe {
  Recorder *Owner;
  std::string Name;
  TimerStruct *Timer = nullptr;
  TimerStruct **DeleteOnRun = nullptr;  // a timer handle this callback deletes
};

struct Recorder {
  std::vector<std::string> Runs;
};

int Record(TimerStruct *timer, void *context) {
  auto *probe = static_cast<Probe *>(context);
  EXPECT_EQ(timer, probe->Timer);
  probe->Owner->Runs.push_back(probe->Name);
  if (probe->DeleteOnRun != nullptr) TimerQueue_DeleteTimer(probe->DeleteOnRun);
  return 1;
}

struct Queue {
  VirtualClock Clock;
  TimerQueueStruct *Q = nullptr;
  Recorder Log;
  std::vector<Probe *> Probes;
  Queue() { TimerQueue_Create(&Q); }
  ~Queue() {
    for (Probe *probe : Probes) {
      if (probe->Timer != nullptr) TimerQueue_DeleteTimer(&probe->Timer);
      delete probe;
    }
    TimerQueue_Destroy(&Q);
  }
  Probe *Add(const std::string &name, double interval, int repeat, int start = 1) {
    auto *probe = new Probe{&Log, name};
    Probes.push_back(probe);
    TimerQueue_CreateTimer(Q, interval, Record, probe, start, repeat, &probe->Timer);
    return probe;
  }
  // Polls until nothing is due; returns the wait of the last poll.
  double Drain() {
    double wait = 0;
    while (TimerQueue_GetNextExpired(Q, &wait)) {
    }
    return wait;
  }
};

}  // namespace

TEST(TimerQueue, EmptyQueueHasNothingToWaitFor) {
  Queue q;
  double wait = 0;
  EXPECT_EQ(TimerQueue_GetNextExpired(q.Q, &wait), 0);
  EXPECT_EQ(wait, -1);
}

TEST(TimerQueue, RunsInDueOrderAndNewestFirstAmongEquals) {
  Queue q;
  q.Add("late", 2.0, 0);
  q.Add("a", 1.0, 0);
  q.Add("b", 1.0, 0);
  q.Add("c", 1.0, 0);
  q.Add("early", 0.5, 0);
  double wait = 0;
  EXPECT_EQ(TimerQueue_GetNextExpired(q.Q, &wait), 0);
  EXPECT_DOUBLE_EQ(wait, 0.5);
  q.Clock.AdvanceMs(500);  // due exactly now: due
  EXPECT_EQ(TimerQueue_GetNextExpired(q.Q, &wait), 1);
  EXPECT_DOUBLE_EQ(wait, 0.5);
  q.Clock.AdvanceMs(3000);
  // With several overdue, each poll runs one and reports wait 0 while more are due.
  EXPECT_EQ(TimerQueue_GetNextExpired(q.Q, &wait), 1);
  EXPECT_EQ(wait, 0);
  EXPECT_EQ(q.Drain(), -1);
  EXPECT_EQ(q.Log.Runs, (std::vector<std::string>{"early", "c", "b", "a", "late"}));
}

TEST(TimerQueue, RepeatingTimersRescheduleFromThePoll) {
  Queue q;
  Probe *tick = q.Add("tick", 0.5, 1);
  q.Clock.AdvanceMs(700);  // polled 0.2 s late
  double wait = 0;
  EXPECT_EQ(TimerQueue_GetNextExpired(q.Q, &wait), 1);
  EXPECT_DOUBLE_EQ(wait, 0.5);  // 0.5 s after this poll, not 0.3 s
  q.Clock.AdvanceMs(5000);      // missed periods are not made up
  EXPECT_EQ(q.Drain(), 0.5);
  EXPECT_EQ(q.Log.Runs.size(), 2u);
  EXPECT_EQ(tick->Timer->Active, 1);

  TimerQueue_SetInterval(tick->Timer, 2.0);
  EXPECT_EQ(TimerQueue_GetNextExpired(q.Q, &wait), 0);
  EXPECT_DOUBLE_EQ(wait, 2.0);
}

TEST(TimerQueue, OneShotAndUnstartedTimersStayInactive) {
  Queue q;
  Probe *once = q.Add("once", 1.0, 0);
  Probe *idle = q.Add("idle", 1.0, 1, 0);
  q.Clock.AdvanceMs(1000);
  EXPECT_EQ(q.Drain(), -1);
  EXPECT_EQ(once->Timer->Active, 0);
  TimerQueue_SetInterval(once->Timer, 0.1);
  TimerQueue_SetInterval(idle->Timer, 0.1);
  q.Clock.AdvanceMs(1000);
  EXPECT_EQ(q.Drain(), -1);
  EXPECT_EQ(q.Log.Runs, (std::vector<std::string>{"once"}));
  EXPECT_EQ(q.Q->ActiveTimerList.Count, 0);
}

TEST(TimerQueue, CallbacksMayDeleteTheirOwnOrOtherTimers) {
  Queue q;
  Probe *self = q.Add("self", 1.0, 1);
  self->DeleteOnRun = &self->Timer;
  Probe *killer = q.Add("killer", 2.0, 1);
  Probe *victim = q.Add("victim", 2.0, 1);  // due with killer, runs first: newest first
  Probe *keeper = q.Add("keeper", 3.0, 1);  // untouched by the deletions
  victim->DeleteOnRun = &killer->Timer;
  q.Clock.AdvanceMs(2500);
  EXPECT_EQ(q.Drain(), 0.5);
  EXPECT_EQ(self->Timer, nullptr);
  EXPECT_EQ(killer->Timer, nullptr);
  EXPECT_EQ(q.Log.Runs, (std::vector<std::string>{"self", "victim"}));
  EXPECT_EQ(q.Q->ActiveTimerList.Count, 2);  // victim rescheduled, keeper waiting
  q.Clock.AdvanceMs(500);
  EXPECT_EQ(q.Drain(), 1.5);
  EXPECT_EQ(q.Log.Runs.back(), "keeper");
  EXPECT_NE(keeper->Timer, nullptr);
}

TEST(TimerQueue, ProgrammingErrorsAreFatal) {
  EXPECT_FATAL_REPORT(
      {
        Queue q;
        q.Add("left", 1.0, 0);
        TimerQueue_Destroy(&q.Q);
      },
      "Assertion failed \\(TimerQueue->ActiveTimerList.Count == 0\\)\n\\(1\\) timers were not deleted");
  EXPECT_FATAL_REPORT(
      {
        Queue q;
        q.Add("bad", 0.0, 0);
      }, "Assertion failed \\(Interval > 0\\)\nTimer Interval is invalid \\(0.000000\\)");
  EXPECT_FATAL_REPORT(
      {
        Queue q;
        TimerQueue_CreateTimer(q.Q, 1.0, nullptr, nullptr, 1, 0, nullptr);
      }, "Pointer is NULL");
  // Only inactive timers left: the queue goes with them.
  TimerQueueStruct *queue = nullptr;
  TimerQueue_Create(&queue);
  TimerQueue_CreateTimer(queue, 1.0, Record, nullptr, 0, 0, nullptr);
  LogCapture log;
  EXPECT_EQ(TimerQueue_Destroy(&queue), 1);
  EXPECT_EQ(queue, nullptr);
  EXPECT_FALSE(log.Contains("Not all pool memory"));
}
