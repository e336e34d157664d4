// Dated logs on a clock the test sets: roll-over by hour, day, week and month, headers, the
// buffer, and lines that are too long.
#include "runtime/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace {

// Checks dated logs against a clock that the tests move by hand: TestLog registers SetTime with
// the address of its own Now, so assigning Now changes the log's time at once. InFolder makes a
// temporary folder current, because the logs are written under bare file names, and reads the
// results back. Printed lines wait in a buffer until something such as a new file name, a flush,
// new fields or destruction writes them out, so tests also check that a file doesn't exist yet.
// InFolder must be declared before TestLog, so that the log is destroyed while the folder is still
// current.
void SetTime(void *context, LogTime *now) { *now = *static_cast<LogTime *>(context); }

// Runs the test inside its own folder: the logs lie in the current folder.
struct InFolder {
  TempFolder Folder;
  char Previous[4096];
  InFolder() {
    EXPECT_NE(getcwd(Previous, sizeof(Previous)), nullptr);
    EXPECT_EQ(chdir(Folder.Path.c_str()), 0);
  }
  // This body runs before the Folder member is destroyed, so the process has left the temporary
  // folder by then.
  ~InFolder() { EXPECT_EQ(chdir(Previous), 0); }
  std::string Read(const std::string &name) const { return ReadFileText(Folder.File(name)); }
  bool Has(const std::string &name) const { return access(Folder.File(name).c_str(), F_OK) == 0; }
};

// The log's clock reads Now through its address, so Now must stay in place as long as Log lives.
struct TestLog {
  LogStruct *Log = nullptr;
  // The last field is the day of the year counted from 0: 17 December 2026 is 334 + 17 - 1 = 350.
  LogTime Now = {2026, 12, 17, 9, 5, 7, 350};
  TestLog() {
    Log_Create(&Log);
    Log_SetClock(Log, SetTime, &Now);
    Log_SetFields(Log, "A B");
    Log_Enable(Log, 1);
  }
  ~TestLog() {
    if (Log) Log_Destroy(&Log);
  }
};

// The two header lines expected for the fields "A B" that TestLog sets; Date and Time come ahead
// of them.
std::string Header(const char *date) { return std::string("#Date: ") + date + "\r\n#Fields: Date Time A B\r\n"; }

}  // namespace

TEST(Log, FileNamesByPeriod) {
  // Weeks follow the day of the year, not the weekday: day / 7 + 1. Day 0 gives w01, and days 364
  // and 365 both give 52 + 1 = w53. The hour is the one part without a leading zero.
  struct Case {
    int Period;
    LogTime Time;
    const char *Name;
  } cases[] = {
      {kLogHourly, {2026, 12, 17, 9, 0, 0, 350}, "y26 m12 d17 h9.log"},
      {kLogDaily, {2026, 12, 17, 9, 0, 0, 350}, "y26 m12 d17.log"},
      {kLogWeekly, {2026, 1, 1, 0, 0, 0, 0}, "y26 w01.log"},
      {kLogWeekly, {2026, 12, 31, 23, 0, 0, 364}, "y26 w53.log"},
      {kLogWeekly, {2028, 12, 31, 23, 0, 0, 365}, "y28 w53.log"},
      {kLogMonthly, {2007, 3, 1, 0, 0, 0, 59}, "y07 m03.log"},
  };
  for (const Case &c : cases) {
    char name[kFilePathSize];
    Log_UpdateFileName(c.Period, &c.Time, name, sizeof(name));
    EXPECT_STREQ(name, c.Name);
  }
}

TEST(Log, RollsOverWithTheCalendar) {
  // Before and After lie one second apart across the end of a period. In the weekly row that is
  // day 6 to day 7, where w01 becomes w02.
  struct Case {
    int Period;
    LogTime Before, After;
    const char *First, *Second;
  } cases[] = {
      {kLogHourly, {2026, 12, 17, 9, 59, 59, 350}, {2026, 12, 17, 10, 0, 0, 350}, "y26 m12 d17 h9.log", "y26 m12 d17 h10.log"},
      {kLogDaily, {2026, 12, 17, 23, 59, 59, 350}, {2026, 12, 18, 0, 0, 0, 351}, "y26 m12 d17.log", "y26 m12 d18.log"},
      {kLogWeekly, {2026, 1, 7, 23, 59, 59, 6}, {2026, 1, 8, 0, 0, 0, 7}, "y26 w01.log", "y26 w02.log"},
      {kLogMonthly, {2026, 1, 31, 23, 59, 59, 30}, {2026, 2, 1, 0, 0, 0, 31}, "y26 m01.log", "y26 m02.log"},
  };
  for (const Case &c : cases) {
    // Each row needs a fresh folder, since a log appends to a file that already exists.
    InFolder here;
    TestLog t;
    Log_SetPeriod(t.Log, c.Period);
    t.Now = c.Before;
    EXPECT_EQ(Log_Print(t.Log, "first %d", 1), 1);
    EXPECT_FALSE(here.Has(c.First));  // still buffered
    t.Now = c.After;
    EXPECT_EQ(Log_Print(t.Log, "second"), 1);
    // The first file got its line when the name changed; the second waits for the flush.
    char before[32], after[32];
    String_Format(before, sizeof(before), "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", c.Before.Year, c.Before.Month, c.Before.Day,
                  c.Before.Hour, c.Before.Minute, c.Before.Second);
    String_Format(after, sizeof(after), "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", c.After.Year, c.After.Month, c.After.Day,
                  c.After.Hour, c.After.Minute, c.After.Second);
    // The header carries the later time because it is made when the file is first written, during
    // the second print; the line keeps the time at which it was printed.
    EXPECT_EQ(here.Read(c.First), Header(after) + before + " first 1\r\n");
    EXPECT_FALSE(here.Has(c.Second));
    Log_FlushLocked(t.Log);
    EXPECT_EQ(here.Read(c.Second), Header(after) + after + " second\r\n");
  }
}

TEST(Log, HeadersFieldsAndSwitches) {
  InFolder here;
  {
    TestLog t;
    Log_Enable(t.Log, 0);
    // Printing to a disabled log counts as success, although nothing is kept.
    EXPECT_EQ(Log_Print(t.Log, "ignored"), 1);
    Log_FlushLocked(t.Log);
    EXPECT_FALSE(here.Has("y26 m12 d17.log"));
    Log_Enable(t.Log, 1);
    // No flush here: destroying the log at the end of the block writes the line.
    Log_Print(t.Log, "kept");
  }
  // A new log appends a second header pair into today's existing file.
  {
    TestLog t;
    Log_Print(t.Log, "again");
    Log_SetFields(t.Log, "a b");  // the same text in another case changes nothing
    Log_Print(t.Log, "more");
    Log_Enable(t.Log, 0);         // switching off drops what is buffered
    Log_Enable(t.Log, 1);
    Log_Print(t.Log, "last");
    Log_SetFields(t.Log, "C");    // new fields: written out, then a new header
    Log_Print(t.Log, "after");
  }
  std::string stamp = "2026-12-17 09:05:07";
  // Switching off dropped "again" and "more", so "last" directly follows the second header pair.
  EXPECT_EQ(here.Read("y26 m12 d17.log"), Header(stamp.c_str()) + stamp + " kept\r\n" + Header(stamp.c_str()) + stamp +
                                               " last\r\n#Date: " + stamp + "\r\n#Fields: Date Time C\r\n" + stamp +
                                               " after\r\n");
}

TEST(Log, BufferFlushesWhenItRunsLow) {
  InFolder here;
  TestLog t;
  // Of 1165 bytes, "short" and its stamp take fewer than 30, which leaves more than 1124 free and
  // nothing written yet.
  Log_SetBufferSize(t.Log, 1125 + 40);
  Log_Print(t.Log, "%s", "short");
  EXPECT_FALSE(here.Has("y26 m12 d17.log"));
  Log_Print(t.Log, "%s", std::string(100, 'x').c_str());  // leaves fewer than 1124 bytes free
  EXPECT_TRUE(here.Has("y26 m12 d17.log"));
}

TEST(Log, OverLongLinesAreDroppedWithAnErrorLine) {
  InFolder here;
  TestLog t;
  // 20 bytes of stamp and blank, the text, and the line feed.
  std::string fits(1024 - 21, 'f'), tooLong(1024 - 20, 't'), endless(1 << 20, 'e');
  // 20 + 1003 + 1 makes exactly 1024 bytes, the longest line accepted; tooLong has one character
  // more and comes to 1025.
  EXPECT_EQ(Log_Print(t.Log, "%s", fits.c_str()), 1);
  LogCapture log;
  EXPECT_EQ(Log_Print(t.Log, "%s", tooLong.c_str()), 0);
  EXPECT_TRUE(log.Contains("Last string too large for buffer (1025 > 1024)"));
  EXPECT_EQ(Log_Print(t.Log, "%s", endless.c_str()), 0);
  // A refused line leaves nothing behind in the buffer, so this one lands right after the last
  // accepted line.
  EXPECT_EQ(Log_Print(t.Log, "ok"), 1);
  Log_FlushLocked(t.Log);
  std::string stamp = "2026-12-17 09:05:07 ";
  EXPECT_EQ(here.Read("y26 m12 d17.log"), Header("2026-12-17 09:05:07") + stamp + fits + "\r\n" + stamp + "ok\r\n");
}

TEST(Log, ThreadsPrintWholeLines) {
  InFolder here;
  TestLog t;
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; k++) {
    // k is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, k] {
      for (int i = 0; i < 500; i++) Log_Print(t.Log, "thread %d line %d", k, i);
    });
  }
  for (auto &thread : threads) thread.join();
  Log_FlushLocked(t.Log);
  std::string text = here.Read("y26 m12 d17.log");
  size_t lines = 0;
  // The pattern starts with the previous line's end, so a line counts only if it begins cleanly;
  // the header supplies that end for the first one. Text mixed by two threads would lower the
  // count below 4 * 500.
  for (size_t at = 0; (at = text.find("\r\n2026-12-17 09:05:07 thread ", at)) != std::string::npos; at++) lines++;
  EXPECT_EQ(lines, 2000u);
}

TEST(LogDeathTest, BadHandleAndPeriod) {
  LogStruct *log = nullptr;
  EXPECT_FATAL_REPORT(Log_Enable(log, 1), ".*Pointer is NULL");
  Log_Create(&log);
  EXPECT_FATAL_REPORT(Log_SetPeriod(log, 5), "Assertion failed");
  Log_Destroy(&log);
}
