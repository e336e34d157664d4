// Threads: start, stepped waits, exit from inside, and the pumping sleep on the virtual clock.
#include "runtime/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "tests/support/support.h"

namespace {

// Runs three small thread bodies against the thread functions: one reports that it started and
// then polls gRelease, one ends after 250 ms, and one exits before its store. gRelease is shared
// between the test and the polling thread: it must be 0 before that thread starts and 1 before the
// endless wait, which would otherwise not return. The waits are measured on the real steady clock,
// while the pumping sleep runs on a VirtualClock.
std::atomic<int> gRelease{0};

uint32_t WaitForRelease(void *parameter) {
  auto *ran = static_cast<std::atomic<int> *>(parameter);
  ran->store(1);
  while (gRelease.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 7;
}

uint32_t EndsAfter250(void *) {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return 0;
}

uint32_t ExitsEarly(void *parameter) {
  Thread_Exit();
  *static_cast<int *>(parameter) = 1;  // never reached
  return 0;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(Thread, WaitsInSteps) {
  Thread_ModuleInit();
  echandle handle = 0;
  ASSERT_EQ(Thread_Create(&handle, nullptr, EndsAfter250), 1);
  ASSERT_NE(handle, 0u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Thread_Wait(handle, 1000), 1);
  // The thread ends after about 250 ms, so a wait that slept its full 1000 ms would fail here.
  EXPECT_LT(MsSince(start), 900);
  EXPECT_EQ(Thread_Wait(handle, 100), 1);  // the end is remembered
  EXPECT_EQ(Thread_CloseHandle(&handle), 1);
  EXPECT_EQ(handle, 0u);
  // A zero handle counts as closed and ended, so closing it again or waiting on it succeeds.
  EXPECT_EQ(Thread_CloseHandle(&handle), 1);
  EXPECT_EQ(Thread_Wait(0, 100), 1);

  std::atomic<int> ran{0};
  gRelease = 0;
  ASSERT_EQ(Thread_Create(&handle, &ran, WaitForRelease), 1);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Thread_Wait(handle, 300), 0);
  EXPECT_GE(MsSince(start), 290);
  EXPECT_EQ(Thread_Wait(handle, 0), 0);  // a running thread has not ended
  EXPECT_EQ(ran.load(), 1);
  gRelease = 1;
  EXPECT_EQ(Thread_Wait(handle, kThreadInfinite), 1);
  Thread_CloseHandle(&handle);

  int reached = 0;
  ASSERT_EQ(Thread_Create(&handle, &reached, ExitsEarly), 1);
  EXPECT_EQ(Thread_Wait(handle, 2000), 1);
  EXPECT_EQ(reached, 0);
  Thread_CloseHandle(&handle);
  Thread_ModuleExit();
}

TEST(Thread, SleepPumpingRoundsUpToQuarterSeconds) {
  struct Case {
    int Ms;
    int64_t Slept;
  } cases[] = {{0, 0}, {-5, 0}, {1, 250}, {250, 250}, {251, 500}, {1000, 1000}};
  for (const Case &c : cases) {
    // A new clock for each case starts the sum of slept time afresh; 251 ms needs two steps of
    // 250.
    VirtualClock clock;
    EXPECT_EQ(Thread_SleepPumping(c.Ms), 1);
    EXPECT_EQ(clock.SleptMs, c.Slept) << c.Ms;
  }
}

TEST(ThreadDeathTest, NullArgumentsAreFatal) {
  echandle handle = 0;
  EXPECT_FATAL_REPORT(Thread_Create(nullptr, nullptr, EndsAfter250), ".*Pointer is NULL");
  EXPECT_FATAL_REPORT(Thread_Create(&handle, nullptr, nullptr), "Pointer is NULL");
  EXPECT_FATAL_REPORT(Thread_CloseHandle(nullptr), "Pointer is NULL");
}
