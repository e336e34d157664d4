// Windows only: echoes through the system's ICMP service on loopback (the test runs in a
// namespace with only loopback): replies with their data bounded by the reply buffer, an address
// that never answers, and the fatal report for a reply buffer below the reply area.
#include <gtest/gtest.h>

#include <cstring>

#include "net/icmp.h"
#include "tests/support/loopback.h"
#include "tests/support/support.h"

TEST(IcmpWindows, EchoOnLoopback) {
  IcmpStruct *icmp = nullptr;
  ASSERT_EQ(Icmp_Create(&icmp), 1);
  IPv4Address from;
  double ms = 0;
  uint32_t roundTrip = 0, ttl = 0, status = 99;
  ASSERT_EQ(Icmp_Ping(icmp, &kLoopback, 1000, 5, &from, &ms, &roundTrip, &ttl, &status), 1);
  EXPECT_EQ(status, kIcmpStatusSuccess);
  EXPECT_TRUE(Socket_IPEqual(&from, &kLoopback));
  EXPECT_LT(ms, 500.0);

  uint8_t request[32];
  for (int i = 0; i < 32; i++) request[i] = static_cast<uint8_t>(i * 7);
  uint8_t reply[40];
  uint32_t echoed = 0;
  ASSERT_EQ(Icmp_PingData(icmp, &kLoopback, &from, 1000, &ms, &roundTrip, &ttl, &status, request, 32, reply,
                          sizeof(reply), &echoed),
            1);
  EXPECT_EQ(status, kIcmpStatusSuccess);
  EXPECT_EQ(echoed, 12u);  // the 40-byte buffer less the 28 of the reply area
  EXPECT_EQ(memcmp(reply, request, 12), 0);
  EXPECT_NE(roundTrip, 0xFFFFFFFFu);
  ASSERT_EQ(Icmp_PingDefault(icmp, &kLoopback, 1000, &ms, &roundTrip, &ttl, &status), 1);
  EXPECT_EQ(status, kIcmpStatusSuccess);

  // Nobody answers for an address without a route out of the namespace: the wait times out,
  // which is still a result of 1.
  const IPv4Address silent = {{10, 200, 0, 1}};
  uint32_t statusSilent = 0;
  Icmp_PingData(icmp, &silent, &from, 300, &ms, &roundTrip, &ttl, &statusSilent, "abc", 3, reply, sizeof(reply),
                &echoed);
  EXPECT_NE(statusSilent, kIcmpStatusSuccess);
  EXPECT_EQ(echoed, 0u);
  EXPECT_EQ(Icmp_Destroy(&icmp), 1);
  EXPECT_EQ(icmp, nullptr);
}

TEST(IcmpWindowsDeathTest, ReplyBufferBelowTheReplyAreaIsFatal) {
  IcmpStruct *icmp = nullptr;
  ASSERT_EQ(Icmp_Create(&icmp), 1);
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
