// Hole punching against a small relay of the test on loopback: the exact datagram, the rhythm
// per download, two records introduced through the relay, and hostile datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/BASE/holepnch_fixture.h"

namespace {

TEST_F(HolePunchTest, SendsNothingUntilActiveWithSocketAndRelay) {
  EXPECT_EQ(HolePunch_Process(Punch, Download), 0);  // inactive, no socket
  EXPECT_EQ(HolePunch_SetActive(Punch, 1), 1);
  EXPECT_EQ(HolePunch_SetActive(Punch, 1), 0);
  EXPECT_EQ(HolePunch_Process(Punch, Download), 0);  // no socket
  HolePunch_SetSocket(Punch, Sender.Socket);
  TrackerOf(Download)->TraverseKnown = 0;
  EXPECT_EQ(HolePunch_Process(Punch, Download), 0);  // no relay named
  EXPECT_EQ(LastSent(Download), 0.0);
  EXPECT_TRUE(RelayEnd.Receive().empty());
  EXPECT_EQ(HolePunch_SetActive(Punch, 0), 1);
}

// The bytes on the wire, unscrambled here with a generator of our own seeded by the plain word.
TEST_F(HolePunchTest, DatagramBytesUnscrambleToMarkerHashAddressAndPort) {
  HolePunch_SetActive(Punch, 1);
  HolePunch_SetSocket(Punch, Sender.Socket);
  ASSERT_EQ(HolePunch_Process(Punch, Download), 1);
  IPv4Address from{};
  uint32_t fromPort = 0;
  std::vector<uint8_t> got = RelayEnd.Receive(&from, &fromPort);
  ASSERT_EQ(got.size(), kHolePunchDatagramSize);
  EXPECT_EQ(fromPort, Sender.Port);  // sent from the socket it was given
  EXPECT_EQ(U32(got.data()), static_cast<uint32_t>(static_cast<uint64_t>(Time_GetSeconds() * 1000.0)));
  RandomStruct *random = nullptr;
  Random_Create(&random);
  Random_Seed(random, U32(got.data()));
  std::vector<uint8_t> plain = got;
  for (size_t i = 4; i < plain.size(); ++i) plain[i] ^= static_cast<uint8_t>(Random_Next(random));
  Random_Destroy(&random);
  EXPECT_EQ(U32(&plain[4]), kHolePunchMarker);
  EXPECT_EQ(0, memcmp(&plain[8], Hash, 20));
  EXPECT_EQ(U32(&plain[28]), 0u);  // send-ip off: no LAN address
  EXPECT_EQ(U32(&plain[32]), 6881u);
  EXPECT_NE(0, memcmp(&got[8], Hash, 20));  // scrambled on the wire
  std::string line = "Sending ping to 127.0.0.4:" + std::to_string(RelayEnd.Port);
  EXPECT_TRUE(Log.Contains(line)) << Log.Text;
}

// Once a minute per download; a failed send also waits for the next minute.
TEST_F(HolePunchTest, OneDatagramPerIntervalEvenAfterFailure) {
  HolePunch_SetActive(Punch, 1);
  HolePunch_SetSocket(Punch, Sender.Socket);
  EXPECT_EQ(HolePunch_Process(Punch, Download), 1);
  Clock.AdvanceMs(59000);
  EXPECT_EQ(HolePunch_Process(Punch, Download), 0);
  BaseStruct *other = AnotherDownload();  // another download keeps its own rhythm
  EXPECT_EQ(HolePunch_Process(Punch, other), 1);
  Clock.AdvanceMs(1000);
  EXPECT_EQ(HolePunch_Process(Punch, Download), 1);
  EXPECT_EQ(RelayEnd.Receive().size(), kHolePunchDatagramSize);
  EXPECT_EQ(RelayEnd.Receive().size(), kHolePunchDatagramSize);
  EXPECT_EQ(RelayEnd.Receive().size(), kHolePunchDatagramSize);
  EXPECT_TRUE(RelayEnd.Receive().empty());

  Clock.AdvanceMs(60000);
  TrackerOf(Download)->TraverseAddress = 0;
  TrackerOf(Download)->TraversePort = 0;  // the system refuses this destination
  double before = LastSent(Download);
  EXPECT_EQ(HolePunch_Process(Punch, Download), 0);
  EXPECT_GT(LastSent(Download), before);
  EXPECT_EQ(HolePunch_Process(Punch, Download), 0);
}

// Datagrams the relay must refuse: wrong sizes and anything whose marker does not come back.
TEST_F(HolePunchTest, HostileDatagramsAreDroppedWithALogLine) {
  RandomStruct *random = nullptr;
  Random_Create(&random);
  HolePunchDatagramStruct fields{};
  fields.Time = 0x12345678;
  fields.Marker = kHolePunchMarker;
  memcpy(fields.InfoHash, Hash, 20);
  fields.Port = 6881;
  uint8_t good[kHolePunchDatagramSize];
  HolePunch_Encode(random, &fields, good);
  HolePunchDatagramStruct back{};
  ASSERT_EQ(HolePunch_Decode(random, good, sizeof(good), &back), 1);
  EXPECT_EQ(back.Port, 6881u);
  EXPECT_EQ(0, memcmp(back.InfoHash, Hash, 20));

  struct Case {
    const char *Name;
    uint32_t Length;
    int FlipAt;  // -1: none
    const char *Log;
  } cases[] = {
      {"empty", 0, -1, "of 0 bytes dropped"},
      {"short", 35, -1, "of 35 bytes dropped"},
      {"long", 37, -1, "of 37 bytes dropped"},
      {"marker flipped", 36, 5, "without its marker"},
      {"time changed", 36, 0, "without its marker"},
  };
  for (const Case &c : cases) {
    uint8_t data[64] = {};
    memcpy(data, good, sizeof(good));
    if (c.FlipAt >= 0) data[c.FlipAt] ^= 0x40;
    Log.Clear();
    EXPECT_EQ(HolePunch_Decode(random, data, c.Length, &back), 0) << c.Name;
    EXPECT_TRUE(Log.Contains(c.Log)) << c.Name << ": " << Log.Text;
    EXPECT_EQ(back.Marker, 0u) << c.Name;
  }
  EXPECT_EQ(HolePunch_Decode(random, nullptr, 36, &back), 0);
  Random_Destroy(&random);
}

TEST(HolePunchDeathTest, ForeignHandleIsFatal) {
  HolePunchStruct fake{};
  fake.ClassCheck = "other.c";
  EXPECT_FATAL_REPORT(HolePunch_SetActive(&fake, 1), "");
}

}  // namespace
