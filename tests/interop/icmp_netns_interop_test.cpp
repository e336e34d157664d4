// ICMP echo across a router: the test's host, a router namespace and a far host joined by veth
// pairs. A TTL of 1 is answered by the router (time exceeded), a TTL of 2 by the far host, an
// address without a host on the far net and one without a route come back unreachable or timed out.
#include <gtest/gtest.h>

#include <string>

#include "net/icmp.h"
#include "tests/support/netns.h"
#include "tests/support/support.h"

namespace {

std::string Text(const IPv4Address &address) {
  char text[32];
  String_Format(text, sizeof(text), "%ipv4", &address);
  return text;
}

}  // namespace

TEST(IcmpInterop, TtlAndUnreachableAcrossARouter) {
  std::string skip;
  std::string why;
  bool ran = NetnsThread(
      [&] {
        NamedNetns router("orvo-rt");
        NamedNetns far("orvo-far");
        if (!router.Made || !far.Made) {
          skip = "ip netns add refused";
          return;
        }
        const std::string r = router.Name;
        const std::string f = far.Name;
        std::string out;
        std::string steps[] = {
            "ip link add a0 type veth peer name r0 netns " + r,
            "ip -n " + r + " link add r1 type veth peer name b0 netns " + f,
            "ip addr add 10.201.1.2/24 dev a0 && ip link set a0 up && ip route add default via 10.201.1.1",
            "ip -n " + r + " addr add 10.201.1.1/24 dev r0 && ip -n " + r + " addr add 10.201.2.1/24 dev r1 && ip -n " +
                r + " link set r0 up && ip -n " + r + " link set r1 up",
            "ip netns exec " + r + " sysctl -qw net.ipv4.ip_forward=1",
            "ip -n " + f + " addr add 10.201.2.2/24 dev b0 && ip -n " + f + " link set b0 up && ip -n " + f +
                " route add default via 10.201.2.1",
            "sysctl -qw net.ipv4.ping_group_range='0 2147483647'",
        };
        for (const std::string &step : steps) {
          if (!Shell(step, &out)) {
            skip = step + ": " + out;
            return;
          }
        }
        const IPv4Address farHost = {{10, 201, 2, 2}};
        const IPv4Address noHost = {{10, 201, 2, 77}};
        const IPv4Address noRoute = {{10, 201, 9, 9}};
        for (int mode : {kPlatformIcmpPingOnly, kPlatformIcmpRawOnly}) {
          SCOPED_TRACE(mode == kPlatformIcmpRawOnly ? "raw socket" : "ping socket");
          IcmpStruct *icmp = nullptr;
          ASSERT_EQ(Icmp_CreateKind(&icmp, mode), 1);
          IPv4Address from;
          double ms = 0;
          uint32_t roundTrip = 0;
          uint32_t ttl = 0;
          uint32_t status = 0;
          ASSERT_EQ(Icmp_Ping(icmp, &farHost, 2000, 1, &from, &ms, &roundTrip, &ttl, &status), 1);
          EXPECT_EQ(status, kIcmpStatusTtlExpiredTransit);
          EXPECT_EQ(Text(from), "10.201.1.1");
          // An echo without a TTL of its own does not keep the limited one.
          ASSERT_EQ(Icmp_PingDefault(icmp, &farHost, 2000, &ms, &roundTrip, &ttl, &status), 1);
          EXPECT_EQ(status, kIcmpStatusSuccess);

          ASSERT_EQ(Icmp_Ping(icmp, &farHost, 2000, 2, &from, &ms, &roundTrip, &ttl, &status), 1);
          EXPECT_EQ(status, kIcmpStatusSuccess);
          EXPECT_EQ(Text(from), "10.201.2.2");
          EXPECT_EQ(ttl, 63u) << "one router on the way back";

          ASSERT_EQ(Icmp_Ping(icmp, &noRoute, 2000, 0, &from, &ms, &roundTrip, &ttl, &status), 1);
          EXPECT_EQ(status, kIcmpStatusNetUnreachable);
          EXPECT_EQ(Text(from), "10.201.1.1");

          ASSERT_EQ(Icmp_Ping(icmp, &noHost, 5000, 0, &from, &ms, &roundTrip, &ttl, &status), 1);
          EXPECT_TRUE(status == kIcmpStatusHostUnreachable || status == kIcmpStatusTimedOut) << status;
          Icmp_Destroy(&icmp);
        }
      },
      &why);
  if (!ran) GTEST_SKIP() << "no network namespace: " << why;
  if (!skip.empty()) GTEST_SKIP() << "lab not available: " << skip;
}
