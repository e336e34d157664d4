// The running engine's listen port on the gateway lab's miniupnpd: the manager listens, its
// port-mapping thread maps that port by UPnP (and NAT-PMP when UPnP is off) and removes the
// mappings when the engine stops; without a gateway the engine keeps listening and says so.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "BASE/alert.h"
#include "BASE/manager.h"
#include "BASE/traverse.h"
#include "BASE/trnsport.h"
#include "net/upnp.h"
#include "tests/interop/gateway_lab.h"
#include "tests/support/support.h"

namespace {

using namespace gateway_lab;

// Each test here starts a whole manager engine inside a network namespace and judges it from
// outside: by upnpc's listing, the gateway's nftables rules, the captured log or a real TCP
// connect. An Engine object sets up the libraries and the manager, Manager_SetActive starts and
// stops the run, and WaitFor polls because mapping happens on another thread. The port number is
// also written out in the expected strings, so changing this constant means changing those too.
constexpr uint32_t kListenPort = 6891;

// A manager whose engine thread listens on kListenPort, with quick mapping checks.
struct Engine {
  ManagerStruct *Manager = nullptr;
  Engine() {
    Alert_Init();
    Transport_Init();
    Manager_Create(&Manager);
    Manager_SetListenPort(Manager, kListenPort);
    // The traverse object belongs to the manager, so it is only adjusted here and not closed in
    // the destructor. Both settings are made before any test activates the engine.
    TraverseStruct *traverse = nullptr;
    Manager_GetTraverse(Manager, &traverse);
    UPnP_SetMX(traverse->UPnP, 1);
    traverse->CheckInterval = 2;
  }
  // A failed ASSERT leaves the test body early with the engine still running, so it is stopped
  // here before the manager is destroyed. After a normal run this is a second stop.
  ~Engine() {
    Manager_SetActive(Manager, 0);
    Manager_Destroy(&Manager);
    Transport_Exit();
    Alert_Free();
  }
  uint32_t LocalPort() {
    uint32_t port = 0;
    Manager_GetLocalPort(Manager, &port);
    return port;
  }
};

// The connect runs in a child process, which inherits the calling thread's network namespace and
// so reaches this engine's loopback. A refused connect, or one taking over 3 seconds, raises in
// Python and gives a non-zero exit.
bool Accepts(uint32_t port) {
  std::string out;
  return Shell("python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " + std::to_string(port) +
                   "), 3).close()'",
               &out);
}

}  // namespace

TEST(TraverseEngineInterop, TheListenPortIsMappedByUPnPRenewedAndRemovedAtStop) {
  WithLab([](Lab &lab) {
    std::string out;
    // With NAT-PMP blocked, the mappings seen below can only have come by UPnP.
    ASSERT_TRUE(lab.BlockNatPmp(&out)) << out;
    Engine engine;
    ASSERT_EQ(Manager_SetActive(engine.Manager, 1), 1);
    ASSERT_TRUE(WaitFor([&] { return engine.LocalPort() == kListenPort; }, 10));
    // upnpc pads ports to five columns, so the four digits of 6891 leave an extra space before the
    // port and another after it.
    auto mapped = [&](const char *protocol) {
      return lab.Upnpc("-l").find(std::string(protocol) + "  6891->10.78.1.2:6891  'QDM-Dynamic'") !=
             std::string::npos;
    };
    EXPECT_TRUE(WaitFor([&] { return mapped("TCP") && mapped("UDP"); }, 40)) << lab.Upnpc("-l");
    // The gateway forgets the UDP mapping; the running engine's next check restores it.
    lab.Upnpc("-d 6891 UDP");
    EXPECT_TRUE(WaitFor([&] { return mapped("UDP"); }, 15)) << lab.Upnpc("-l");
    EXPECT_TRUE(Accepts(kListenPort)) << "the listener stays on its own port";
    ASSERT_EQ(Manager_SetActive(engine.Manager, 0), 1);
    // The list is read once, without WaitFor: the mappings must already be gone when
    // Manager_SetActive returns.
    std::string list = lab.Upnpc("-l");
    EXPECT_EQ(list.find("6891->"), std::string::npos) << list;
  });
}

TEST(TraverseEngineInterop, NatPmpMapsTheListenPortWhenUPnPIsAbsent) {
  std::string config = kConfig;
  // 15 is the length of "enable_upnp=yes". If kConfig no longer held that text, find would give
  // npos and replace would throw instead of testing with UPnP still on.
  config.replace(config.find("enable_upnp=yes"), 15, "enable_upnp=no");
  WithLab(
      [](Lab &lab) {
        LogCapture log;
        Engine engine;
        ASSERT_EQ(Manager_SetActive(engine.Manager, 1), 1);
        EXPECT_TRUE(WaitFor([&] {
          std::string out = lab.Rules();
          return out.find("0x6 th dport 6891 dnat ip to 10.78.1.2:6891") != std::string::npos &&
                 out.find("0x11 th dport 6891 dnat ip to 10.78.1.2:6891") != std::string::npos;
        }, 40)) << lab.Rules() << log.Text;
        // Starts at 1 so that the expected 0 has to be written by the call.
        uint32_t mapped = 1;
        Manager_GetMappedPort(engine.Manager, &mapped);
        EXPECT_EQ(mapped, 0u) << "the gateway granted the listen port itself";
        EXPECT_EQ(engine.LocalPort(), kListenPort);
        EXPECT_EQ(Manager_SetActive(engine.Manager, 0), 1);
      },
      config);
}

TEST(TraverseEngineInterop, WithoutAGatewayTheEngineListensOnAndSaysSo) {
  std::string why;
  bool ran = NetnsThread(
      [&] {
        // A new network namespace starts with loopback down, and Accepts connects to 127.0.0.1.
        Shell("ip link set lo up", nullptr);
        LogCapture log;
        Engine engine;
        ASSERT_EQ(Manager_SetActive(engine.Manager, 1), 1);
        EXPECT_TRUE(WaitFor([&] { return log.Contains("the listen port is not mapped"); }, 30)) << log.Text;
        EXPECT_EQ(engine.LocalPort(), kListenPort);
        EXPECT_TRUE(Accepts(kListenPort));
        uint32_t mapped = 1;
        Manager_GetMappedPort(engine.Manager, &mapped);
        EXPECT_EQ(mapped, 0u);
        EXPECT_EQ(Manager_SetActive(engine.Manager, 0), 1);
      },
      &why);
  if (!ran) GTEST_SKIP() << "no network namespace: " << why;
}
