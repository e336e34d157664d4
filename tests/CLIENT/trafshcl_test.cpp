// The traffic-shape client over real shapers configured from descriptions: totals spread by
// the initial limits and restored, downloads outside the list left alone, peer and web-source
// shares, refused percentages, and the empty cases.
#include <gtest/gtest.h>

#include "shape_fixture.h"

namespace {

using shapetest::ShapeClient;

// Download takes the outgoing limit before the incoming one, both in units of 1024 bytes: 100 and
// 10 are logged as Outgoing 102400 and Incoming 10240.
TEST_F(ShapeClient, TotalsSpreadByTheInitialLimitsAndComeBack) {
  BaseStruct *small = Download("small", 100, 10);
  BaseStruct *large = Download("large", 300, 0);
  // The false argument keeps this download off the client's list, so FindBase does not find it and
  // its 51200 stays out of the total of 102400 + 307200 = 409600.
  BaseStruct *outside = Download("outside", 50, 50, false);
  EXPECT_TRUE(Log.Contains("Traffic shape client add base [Path ") && Log.Contains(" Incoming 10240 Outgoing 102400]"));
  TrafficShapeClientBaseStruct record;
  ASSERT_EQ(TrafficShapeClient_FindBase(Client, large, &record), 1);
  EXPECT_EQ(record.InitialOutgoing, 307200u);
  EXPECT_EQ(TrafficShapeClient_FindBase(Client, outside, &record), 0);
  uint64_t original = 0;
  TrafficShapeClient_GetOriginalLimit(Client, kTrafficOutgoing, &original);
  EXPECT_EQ(original, 409600u);
  TrafficShapeClient_SetVerbose(Client, 1);
  // Each download gets the new total times its share of the initial limits: small 102400 / 409600
  // = 0.25, so 51200, and large 0.75, so 153600.
  ASSERT_EQ(TrafficShapeClient_SetLimit(Client, kTrafficOutgoing, 204800), 1);
  EXPECT_EQ(Rule(small, kTrafficOutgoing, "up")->CeilingSetting, 51200);
  EXPECT_EQ(Rule(large, kTrafficOutgoing, "up")->CeilingSetting, 153600);
  EXPECT_EQ(Rule(small, kTrafficOutgoing, "peers")->Ceiling, 51200) << "the set is recomputed: its one child follows the root";
  EXPECT_EQ(Rule(outside, kTrafficOutgoing, "up")->CeilingSetting, 51200) << "not in the list: untouched";
  EXPECT_EQ(Limit(kTrafficOutgoing), 204800u);
  EXPECT_TRUE(Log.Contains("Ratio 0.25 New 51200 Current 102400 Original 102400]"));
  // Incoming: a download whose initial limit was 0 always gets 0.
  TrafficShapeClient_SetLimit(Client, kTrafficIncoming, 1 << 20);
  // Small holds the whole initial incoming total, 10240 of 10240, so its ratio is 1 and it takes
  // the full 1 << 20.
  EXPECT_EQ(Rule(small, kTrafficIncoming, "down")->CeilingSetting, 1 << 20);
  EXPECT_EQ(Rule(large, kTrafficIncoming, "down")->CeilingSetting, 0);
  // Setting the original total brings back each initial limit, because the shares are taken from
  // the initial limits and not from the lowered current ones.
  TrafficShapeClient_SetLimit(Client, 7, original);
  EXPECT_EQ(Rule(small, kTrafficOutgoing, "up")->CeilingSetting, 102400) << "any direction but 1 is outgoing";
  EXPECT_EQ(Rule(large, kTrafficOutgoing, "up")->CeilingSetting, 307200);
  // A total far beyond any rate is carried without wrapping.
  TrafficShapeClient_SetLimit(Client, kTrafficOutgoing, UINT64_MAX);
  // Only the sign is checked here; the exact ceiling for such a total is left open.
  EXPECT_GT(Rule(large, kTrafficOutgoing, "up")->CeilingSetting, 0);
  // Once a download leaves the list its limits no longer count or change.
  EXPECT_EQ(TrafficShapeClient_RemoveBase(Client, large), 1);
  EXPECT_EQ(TrafficShapeClient_RemoveBase(Client, large), 0);
  // The original total is summed over the downloads still listed: 409600 - 307200 leaves small's
  // 102400.
  TrafficShapeClient_GetOriginalLimit(Client, kTrafficOutgoing, &original);
  EXPECT_EQ(original, 102400u);
}

// The initial limits sum to 0, so there is no share to work out, and the 500000 is given to
// nobody.
TEST_F(ShapeClient, EveryInitialLimitZeroGivesZero) {
  BaseStruct *a = Download("a", 0, 0);
  BaseStruct *b = Download("b", 0, 0);
  TrafficShapeClient_SetLimit(Client, kTrafficOutgoing, 500000);
  EXPECT_EQ(Rule(a, kTrafficOutgoing, "up")->CeilingSetting, 0);
  EXPECT_EQ(Rule(b, kTrafficOutgoing, "up")->CeilingSetting, 0);
}

TEST_F(ShapeClient, SharesBetweenPeersAndReliableSources) {
  BaseStruct *base = Download("one", 100, 100);
  // Shares are percentages: the peers rule takes 70 and the web sources divide the remaining 30.
  // Ceiling and assured settings move together.
  ASSERT_EQ(TrafficShapeClient_SetPeerShare(Client, kTrafficIncoming, 70), 1);
  EXPECT_EQ(Rule(base, kTrafficIncoming, "peers")->CeilingSetting, 70);
  EXPECT_EQ(Rule(base, kTrafficIncoming, "peers")->AssuredSetting, 70);
  for (const char *web : {"w1", "w2", "w3"}) {
    EXPECT_EQ(Rule(base, kTrafficIncoming, web)->CeilingSetting, 10) << "30 split over three";
    EXPECT_EQ(Rule(base, kTrafficIncoming, web)->AssuredSetting, 10);
  }
  ASSERT_EQ(TrafficShapeClient_SetPeerShare(Client, kTrafficOutgoing, 20), 1);
  EXPECT_EQ(Rule(base, kTrafficOutgoing, "peers")->CeilingSetting, 20);
  EXPECT_EQ(Rule(base, kTrafficIncoming, "peers")->CeilingSetting, 70) << "only the outgoing peer rule";
  EXPECT_EQ(Rule(base, kTrafficIncoming, "w1")->CeilingSetting, 10);
  // Values just outside 0 to 100 are refused by both setters, and the shares set earlier must
  // survive, as the check on w2 shows.
  for (int refused : {101, -1}) {
    EXPECT_EQ(TrafficShapeClient_SetWebShare(Client, refused), 0);
    EXPECT_EQ(TrafficShapeClient_SetPeerShare(Client, kTrafficIncoming, refused), 0);
  }
  EXPECT_EQ(Rule(base, kTrafficIncoming, "w2")->CeilingSetting, 10);
  // The web share is the same split seen from the other side and takes no direction: 60 over three
  // sources is 20 each, and the incoming peers rule drops to 40.
  ASSERT_EQ(TrafficShapeClient_SetWebShare(Client, 60), 1);
  EXPECT_EQ(Rule(base, kTrafficIncoming, "w3")->CeilingSetting, 20);
  EXPECT_EQ(Rule(base, kTrafficIncoming, "peers")->CeilingSetting, 40);
}

TEST_F(ShapeClient, EmptyCases) {
  EXPECT_EQ(Limit(kTrafficOutgoing), 0u) << "empty list";
  // Starting at 1 shows that GetSpeeds writes zeros to all three outputs even when it returns 0.
  uint64_t current = 1, average = 1, peak = 1;
  EXPECT_EQ(TrafficShapeClient_SetLimit(Client, kTrafficOutgoing, 1000), 0) << "no downloads";
  EXPECT_EQ(TrafficShapeClient_GetSpeeds(Client, kTrafficOutgoing, &current, &average, &peak), 0);
  EXPECT_EQ(current + average + peak, 0u);
  TrafficShapeClient_SetManager(Client, nullptr);
  EXPECT_EQ(TrafficShapeClient_SetLimit(Client, kTrafficOutgoing, 1000), 0) << "no manager";
  TrafficShapeClient_SetManager(Client, Manager);
  Download("idle", 10, 10);
  // One listed download is enough for success, though this test has moved no traffic through it.
  EXPECT_EQ(TrafficShapeClient_GetSpeeds(Client, kTrafficIncoming, &current, &average, &peak), 1);
}

}  // namespace
