// Linux only: the ping and raw socket kinds of the Linux stand-in, and veth links in a namespace
// (icmp_win32_test.cpp tests the system's ICMP service).
// ICMP echo on loopback in a namespace of the test's own: the ping socket and the raw socket
// fallback, echoed data bounded by the reply buffer, a silent address (timed out), an address
// without a route (a failed send), and the refusal when no kind of socket may be opened.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/icmp.h"
#include "tests/support/netns.h"
#include "tests/support/support.h"

namespace {

const IPv4Address kLoopback = {{127, 0, 0, 1}};

void RunInNamespace(const std::function<void()> &body) {
  std::string why;
  if (!NetnsThread(body, &why)) GTEST_SKIP() << "no network namespace: " << why;
}

}  // namespace

TEST(Icmp, EchoOnLoopbackWithEitherSocket) {
  RunInNamespace([] {
    Shell("sysctl -qw net.ipv4.ping_group_range='0 2147483647'");
    for (int mode : {kPlatformIcmpPingOnly, kPlatformIcmpRawOnly}) {
      IcmpStruct *icmp = nullptr;
      if (!Icmp_CreateKind(&icmp, mode)) {
        ADD_FAILURE() << "socket kind " << mode << " refused";
        continue;
      }
      EXPECT_EQ(icmp->Raw, mode == kPlatformIcmpRawOnly ? 1 : 0);
      IPv4Address from;
      double ms = 0;
      uint32_t roundTrip = 0, ttl = 0, status = 99;
      ASSERT_EQ(Icmp_Ping(icmp, &kLoopback, 1000, 5, &from, &ms, &roundTrip, &ttl, &status), 1);
      EXPECT_EQ(status, kIcmpStatusSuccess) << mode;
      EXPECT_TRUE(Socket_IPEqual(&from, &kLoopback));
      EXPECT_EQ(ttl, 64u) << "the reply's own TTL";
      EXPECT_LT(ms, 500.0);

      uint8_t request[32];
      for (int i = 0; i < 32; i++) request[i] = static_cast<uint8_t>(i * 7);
      uint8_t reply[40];
      uint32_t echoed = 0;
      ASSERT_EQ(Icmp_PingData(icmp, &kLoopback, &from, 1000, &ms, &roundTrip, &ttl, &status, request, 32, reply,
                              sizeof(reply), &echoed),
                1);
      EXPECT_EQ(status, kIcmpStatusSuccess);
      EXPECT_EQ(echoed, 12u);
      EXPECT_EQ(memcmp(reply, request, 12), 0);
      EXPECT_NE(roundTrip, 0xFFFFFFFFu);
      EXPECT_EQ(ttl, 64u);

      ASSERT_EQ(Icmp_PingDefault(icmp, &kLoopback, 1000, &ms, &roundTrip, &ttl, &status), 1);
      EXPECT_EQ(status, kIcmpStatusSuccess);
      EXPECT_EQ(Icmp_Destroy(&icmp), 1);
      EXPECT_EQ(icmp, nullptr);
    }
  });
}

TEST(Icmp, SilentAndUnroutedAddresses) {
  RunInNamespace([] {
    std::string out;
    ASSERT_TRUE(Shell("ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && "
                      "ip link set v0 up && ip link set v1 up",
                      &out))
        << out;
    IcmpStruct *icmp = nullptr;
    ASSERT_EQ(Icmp_Create(&icmp), 1);
    const IPv4Address silent = {{10, 9, 0, 2}};
    IPv4Address from;
    double ms = 0;
    uint32_t roundTrip = 0, ttl = 0, status = 0;
    uint8_t reply[60];
    uint32_t echoed = 7;
    ASSERT_EQ(Icmp_PingData(icmp, &silent, &from, 300, &ms, &roundTrip, &ttl, &status, "abc", 3, reply,
                            sizeof(reply), &echoed),
              1);
    EXPECT_EQ(status, kIcmpStatusTimedOut);
    EXPECT_EQ(roundTrip, 0xFFFFFFFFu);
    EXPECT_EQ(echoed, 0u);
    EXPECT_GE(ms, 290.0);
    EXPECT_LT(ms, 1500.0);

    LogCapture log;
    const IPv4Address unrouted = {{10, 200, 0, 1}};
    EXPECT_EQ(Icmp_Ping(icmp, &unrouted, 300, 0, &from, &ms, &roundTrip, &ttl, &status), 0);
    EXPECT_TRUE(log.Contains("SendEcho failed (101 : 0x00000065)")) << log.Text;
    Icmp_Destroy(&icmp);
  });
}

TEST(Icmp, NoSocketKindAllowedIsAFailedCreate) {
  RunInNamespace([] {
    // A fresh namespace allows ping sockets to no group.
    LogCapture log;
    IcmpStruct *icmp = nullptr;
    EXPECT_EQ(Icmp_CreateKind(&icmp, kPlatformIcmpPingOnly), 0);
    EXPECT_EQ(icmp, nullptr);
    EXPECT_TRUE(log.Contains("Unable to open requested socket\n"));
  });
}

TEST(IcmpDeathTest, ReplyBufferBelowTheReplyAreaIsFatal) {
  IcmpStruct *icmp = nullptr;
  if (!Icmp_Create(&icmp)) GTEST_SKIP() << "no ICMP socket may be opened here";
  EXPECT_EXIT(
      {
        IPv4Address from;
        double ms;
        uint32_t roundTrip;
        uint32_t ttl;
        uint32_t status;
        uint32_t echoed;
        uint8_t reply[20];
        Icmp_PingData(icmp, &kLoopback, &from, 100, &ms, &roundTrip, &ttl, &status, nullptr, 0, reply, sizeof(reply),
                      &echoed);
      },
      testing::ExitedWithCode(1), "In buffer size must be at least 28 \\(20\\)");
  Icmp_Destroy(&icmp);
}
