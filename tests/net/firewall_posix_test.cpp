// Linux only: the system backend refuses at once, as there is no per-program firewall, and
// leaves nothing allocated.
#include <gtest/gtest.h>

#include "net/firewall.h"
#include "tests/support/support.h"

TEST(Firewall, ThisPlatformHasNoProgramFirewall) {
  LogCapture log;
  int64_t before = 0;
  Memory_GetUsage(&before, nullptr, nullptr, nullptr);
  FirewallStruct *f = reinterpret_cast<FirewallStruct *>(1);
  EXPECT_EQ(Firewall_Create(&f), 0);
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(log.Contains("Failed to get firewall manager (-2147221164:80040154)"));
  int64_t after = 0;
  Memory_GetUsage(&after, nullptr, nullptr, nullptr);
  EXPECT_EQ(after, before);
}
