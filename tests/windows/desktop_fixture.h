// A private desktop for a Windows program under wine: a network namespace of its own, and with it
// a wine prefix and server of its own (wine's desktop takes the display of the first program its
// server runs), and an Xvfb on a display number free at run time.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/interop/xvfb_fixture.h"
#include "tests/support/netns.h"
#include "tests/windows/windows_fixture.h"

namespace windows_test {

// Runs the body there; fails the test when the kernel gives no namespace.
inline void OnAPrivateDesktop(const std::function<void(VirtualScreen &)> &body) {
  std::string why;
  bool ran = NetnsThread(
      [&] {
        NamespacePrefix prefix;
        VirtualScreen screen;
        ASSERT_TRUE(screen.Start());
        body(screen);
      },
      &why);
  ASSERT_TRUE(ran) << "no network namespace: " << why;
}

}  // namespace windows_test
