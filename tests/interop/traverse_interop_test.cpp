// The port-mapping thread against miniupnpd in the gateway lab: the listen port mapped by UPnP
// for TCP and UDP, renewed by the check after the gateway lost it, removed at stop; with UPnP
// off, NAT-PMP maps it; with no gateway at all, the thread goes on and says so.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "BASE/alert.h"
#include "BASE/manager.h"
#include "BASE/traverse.h"
#include "net/upnp.h"
#include "tests/interop/gateway_lab.h"
#include "tests/support/support.h"

namespace {

using namespace gateway_lab;

constexpr uint32_t kListenPort = 6881;

struct Rig {
  ManagerStruct *Manager = nullptr;
  TraverseStruct *Traverse = nullptr;
  Rig() {
    Alert_Init();
    Manager_Create(&Manager);
    Manager_SetLocalPort(Manager, kListenPort);
    Traverse_Open(&Traverse);
    Traverse_SetParent(Traverse, Manager);
    UPnP_SetMX(Traverse->UPnP, 1);
    Traverse->CheckInterval = 2;
  }
  ~Rig() {
    Traverse_Close(&Traverse);
    Manager_Destroy(&Manager);
    Alert_Free();
  }
};

bool Mapped(Lab &lab, const char *protocol) {
  std::string list = lab.Upnpc("-l");
  return list.find(std::string(protocol) + "  6881->10.78.1.2:6881  'QDM-Dynamic'") != std::string::npos;
}

}  // namespace

TEST(TraverseInterop, UPnPMapsRenewsAndRemovesAtStop) {
  WithLab([](Lab &lab) {
    std::string out;
    ASSERT_TRUE(lab.BlockNatPmp(&out)) << out;
    // Another host's mapping with our description is not ours to remove.
    lab.Upnpc("-e QDM-Dynamic -a 10.78.1.3 7000 7000 TCP");
    Rig rig;
    ASSERT_EQ(Traverse_SetRunning(rig.Traverse, 1), 1);
    EXPECT_TRUE(WaitFor([&] { return Mapped(lab, "TCP") && Mapped(lab, "UDP"); }, 40)) << lab.Upnpc("-l");
    // The gateway loses the TCP mapping: the next check puts it back.
    lab.Upnpc("-d 6881 TCP");
    auto adds = [&] {
      std::string log = lab.MiniUPnPd.ReadLog();
      size_t count = 0;
      const std::string line = "AddPortMapping: ext port 6881 to 10.78.1.2:6881 protocol TCP";
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) count++;
      return count;
    };
    EXPECT_TRUE(WaitFor([&] { return adds() >= 2 && Mapped(lab, "TCP"); }, 15)) << lab.Upnpc("-l");
    ASSERT_EQ(Traverse_SetRunning(rig.Traverse, 0), 1);
    std::string list = lab.Upnpc("-l");
    EXPECT_EQ(list.find("6881->"), std::string::npos) << list;
    EXPECT_NE(list.find("7000->10.78.1.3:7000"), std::string::npos) << list;
    uint32_t mapped = 1;
    Manager_GetMappedPort(rig.Manager, &mapped);
    EXPECT_EQ(mapped, 0u);  // the same public port was granted: nothing to tell peers
  });
}

TEST(TraverseInterop, NatPmpMapsWhenUPnPIsOff) {
  std::string config = kConfig;
  config.replace(config.find("enable_upnp=yes"), 15, "enable_upnp=no");
  WithLab(
      [](Lab &lab) {
        LogCapture log;
        Rig rig;
        ASSERT_EQ(Traverse_SetRunning(rig.Traverse, 1), 1);
        EXPECT_TRUE(WaitFor([&] {
          std::string out = lab.Rules();
          // miniupnpd writes the protocol as the IP header's byte: 0x6 TCP, 0x11 UDP.
          return out.find("0x6 th dport 6881 dnat ip to 10.78.1.2:6881") != std::string::npos &&
                 out.find("0x11 th dport 6881 dnat ip to 10.78.1.2:6881") != std::string::npos;
        }, 40)) << lab.Rules() << log.Text;
        EXPECT_EQ(Traverse_SetRunning(rig.Traverse, 0), 1);
      },
      config);
}

TEST(TraverseInterop, NoGatewayGoesOnAndSaysSo) {
  LogCapture log;
  Rig rig;
  ASSERT_EQ(Traverse_SetRunning(rig.Traverse, 1), 1);
  EXPECT_TRUE(WaitFor([&] { return log.Contains("the listen port is not mapped"); }, 30)) << log.Text;
  EXPECT_EQ(Traverse_SetRunning(rig.Traverse, 0), 1);
  EXPECT_TRUE(log.Contains("Traverse thread shut down successful")) << log.Text;
  uint32_t port = 0;
  Manager_GetLocalPort(rig.Manager, &port);
  EXPECT_EQ(port, kListenPort);
}
