// The Windows unit tests that need a desktop (their suites end in "OnTheDesktop"): the unit run
// under wine has no display, so they run here, on a private one.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/support.h"
#include "tests/windows/desktop_fixture.h"
#include "tests/windows/windows_fixture.h"

using namespace windows_test;

TEST(WindowsDesktop, TheUnitTestsThatNeedADesktopPassOnOne) {
  REQUIRE_WINDOWS_BUILD();
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/Xvfb"), "Xvfb (xvfb)");
  OnAPrivateDesktop([&](VirtualScreen &screen) {
    EnvironmentScope environment;
    environment.Set("DISPLAY", screen.Display.c_str());
    environment.Set("KORVANE_WM", nullptr);
    environment.Set("KORVANE_UI", nullptr);
    int status = -1;
    std::string text = RunCommand(
        WindowsCommand("tests/orvo_platform_tests.exe", "--gtest_filter='*OnTheDesktop*' 2>&1"), &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 2 tests"), std::string::npos) << text;
  });
}
