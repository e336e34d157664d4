// Windows only: the firewall entry through the Windows Firewall's COM interfaces. The profile
// opens through the manager and its policy; the authorised applications are read, and an entry is
// added or removed by path; nothing is left allocated. (Wine's firewall answers every lookup as
// listed and keeps nothing, so the list's own rules are the in-memory backend's tests.)
#include <gtest/gtest.h>

#include <string>

#include "net/firewall.h"
#include "runtime/winsys.h"
#include "tests/support/support.h"

TEST(FirewallWindows, TheSystemFirewallIsReachedThroughCom) {
  WinSys_InitCOM();
  int64_t before = 0;
  Memory_GetUsage(&before, nullptr, nullptr, nullptr);
  {
    LogCapture log;
    FirewallStruct *f = nullptr;
    ASSERT_EQ(Firewall_Create(&f), 1) << log.Text;
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->Profile, 0u);
    const char *path = "C:/Program Files/Korvane Test/korvane-orvo.exe";
    int listed = Firewall_IsAuthorized(f, path);
    if (!listed) {
      EXPECT_EQ(Firewall_AddApplication(f, path, "Korvane Test"), 1) << log.Text;
      EXPECT_EQ(Firewall_IsAuthorized(f, path), 1);
    }
    EXPECT_EQ(Firewall_RemoveApplication(f, path), 1) << log.Text;
    // A path that does not fit an automation string of the entry is refused, never cut.
    std::string longPath = "C:/" + std::string(400, 'p') + ".exe";
    EXPECT_EQ(Firewall_AddApplication(f, longPath.c_str(), "Korvane Test"), 0);
    EXPECT_TRUE(log.Contains("Unable to alloc BSTR for filename (C:/ppp")) << log.Text;
    EXPECT_EQ(Firewall_Destroy(&f), 1);
    EXPECT_EQ(f, nullptr);
  }
  int64_t after = 0;
  Memory_GetUsage(&after, nullptr, nullptr, nullptr);
  EXPECT_EQ(after, before);
  WinSys_ExitCOM();
}
