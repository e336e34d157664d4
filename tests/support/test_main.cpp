// Test entry: the runtime is started as the program starts it (tracking on, no byte limit).
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/runtime_start.h"

int main(int argc, char **argv) {
  // A question with a display would wait for a person: the tests that want one name their own.
  unsetenv("DISPLAY");
  TestRuntime_Start();
  testing::InitGoogleTest(&argc, argv);
  // Death tests fork; "threadsafe" re-executes the binary so threads of the parent do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
