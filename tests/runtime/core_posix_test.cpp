// Linux only: fatal reports in a forked child, which writes into the parent's folder; death
// tests on Windows always start the program again.
#include <gtest/gtest.h>

#include <string>

#include "runtime/core.h"
#include "tests/support/support.h"

// The child must write into the parent's folder, so these death tests fork instead of re-running.
struct ForkedDeathTests {
  ForkedDeathTests() { GTEST_FLAG_SET(death_test_style, "fast"); }
  ~ForkedDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(CoreDeath, FatalReportGoesToTheErrorFileNotTheLog) {
  ForkedDeathTests fork;
  TempFolder folder;
  std::string log = folder.File("debug.log");
  auto run = [&](const char *message) {
    Core_SetLogOptions(log.c_str(), kCoreDebugLog | kCoreErrorFile | kCoreNoMessageBox);
    Core_Print("before\n");
    CORE_FAIL_AT("x.c", 7, "gone %d%s\n", 5, message);
  };
  EXPECT_EXIT(run(""), testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFileText(log), "before\n");
  std::string error = ReadFileText(folder.File("debug.err"));
  EXPECT_NE(error.find("\n\nABORT: gone 5\n       (x.c/7)\n"), std::string::npos) << error;
  EXPECT_EQ(error[2], '/');  // time-stamped: "MM/DD/YYYY hh:mm:ss "
  // A report too long for the buffer adds the overflow note to the debug log, which switching
  // back from the error file must not empty.
  std::string longer(5000, 'z');
  EXPECT_EXIT(run(longer.c_str()), testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFileText(log), "before\n\n\nERROR: The next string overran the print buffer!\nLINE: gone %d%s\n"
                               "\n\n***** Last string too large for debug buffer\n\n");
}

TEST(CoreDeath, ErrorFileWithoutExtensionIsErrorLog) {
  ForkedDeathTests fork;
  TempFolder folder;
  std::string log = folder.File("debuglog");
  auto run = [&] {
    Core_SetLogOptions(log.c_str(), kCoreErrorFile | kCoreNoMessageBox);
    CORE_FAIL_AT("x.c", 1, "bye\n");
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(1), "");
  EXPECT_NE(ReadFileText(folder.File("error.log")).find("ABORT: bye"), std::string::npos);
}
