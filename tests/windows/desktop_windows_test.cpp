// The Windows unit tests that need a desktop (their suites end in "OnTheDesktop"): the unit run
// under wine has no display, so they run here, on a private Xvfb.
#include <gtest/gtest.h>

#include <string>

#include "tests/interop/xvfb_fixture.h"
#include "tests/support/support.h"
#include "tests/windows/windows_fixture.h"

using namespace windows_test;

TEST(WindowsDesktop, TheUnitTestsThatNeedADesktopPassOnOne) {
  REQUIRE_WINDOWS_BUILD();
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/Xvfb"), "Xvfb (xvfb)");
  VirtualScreen screen;
  ASSERT_TRUE(screen.Start());
  EnvironmentScope environment;
  environment.Set("DISPLAY", screen.Display.c_str());
  environment.Set("KORVANE_WM", nullptr);
  environment.Set("KORVANE_UI", nullptr);
  int status = -1;
  std::string text =
      RunCommand(WindowsCommand("tests/orvo_platform_tests.exe", "--gtest_filter='*OnTheDesktop*' 2>&1"), &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("[  PASSED  ]"), std::string::npos) << text;
}
