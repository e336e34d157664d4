// The Windows unit tests that need a desktop (their suites end in "OnTheDesktop"): the unit run
// under wine has no display, so they run here, on a private Xvfb. Wine's desktop takes the display
// of the first program its server runs, so the run gets a namespace, and with it a prefix and a
// server, of its own.
#include <gtest/gtest.h>

#include <string>

#include "tests/interop/xvfb_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/support.h"
#include "tests/windows/windows_fixture.h"

using namespace windows_test;

TEST(WindowsDesktop, TheUnitTestsThatNeedADesktopPassOnOne) {
  REQUIRE_WINDOWS_BUILD();
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/Xvfb"), "Xvfb (xvfb)");
  std::string why;
  bool ran = NetnsThread(
      [&] {
        NamespacePrefix prefix;
        VirtualScreen screen;
        ASSERT_TRUE(screen.Start());
        EnvironmentScope environment;
        environment.Set("DISPLAY", screen.Display.c_str());
        environment.Set("KORVANE_WM", nullptr);
        environment.Set("KORVANE_UI", nullptr);
        int status = -1;
        std::string text = RunCommand(
            WindowsCommand("tests/orvo_platform_tests.exe", "--gtest_filter='*OnTheDesktop*' 2>&1"), &status);
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find("[  PASSED  ] 2 tests"), std::string::npos) << text;
      },
      &why);
  ASSERT_TRUE(ran) << "no network namespace: " << why;
}
