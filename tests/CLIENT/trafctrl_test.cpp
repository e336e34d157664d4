// The latency controller over a scripted echo: the trace to the first public hop, the limit
// falling while the echo time rises and rising again, capped at the configured limit, as the
// queue drains; lost gateways, bounds, limits that would reach zero, and the thread's start
// and stop, which restores the configured limits.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "CLIENT/trafctrl.h"
#include "platform/icmp.h"
#include "shape_fixture.h"

namespace {

IPv4Address Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IPv4Address{{a, b, c, d}}; }

// Hops answer the trace by time-to-live; the gateway's echoes come from a queue of round trips
// (a negative entry is a lost echo; an empty queue repeats the last one).
struct ScriptedEcho {
  bool Resolves = true;
  std::vector<std::pair<IPv4Address, uint32_t>> Hops;  // index ttl - 1: who answers, status
  std::deque<int> RoundTrips;
  int Last = 0;
  int Traces = 0, Echoes = 0;
  TrafficControlEcho Echo() { return TrafficControlEcho{this, Resolve, Ping}; }
  static int Resolve(void *context, const char *, IPv4Address *address) {
    *address = Ip(198, 51, 100, 200);
    return static_cast<ScriptedEcho *>(context)->Resolves;
  }
  static int Ping(void *context, const IPv4Address *address, uint32_t ttl, uint32_t, IPv4Address *reply,
                  uint32_t *roundTrip, uint32_t *replyTtl, uint32_t *status) {
    auto *script = static_cast<ScriptedEcho *>(context);
    *replyTtl = 60;
    if (ttl != 0) {
      script->Traces++;
      if (ttl > script->Hops.size()) {
        *status = kIcmpStatusTimedOut;
        *reply = IPv4Address{};
        *roundTrip = 500;
        return 1;
      }
      *reply = script->Hops[ttl - 1].first;
      *status = script->Hops[ttl - 1].second;
      *roundTrip = 5 * ttl;
      return 1;
    }
    script->Echoes++;
    if (!script->RoundTrips.empty()) {
      script->Last = script->RoundTrips.front();
      script->RoundTrips.pop_front();
    }
    *reply = *address;
    *status = script->Last < 0 ? kIcmpStatusTimedOut : kIcmpStatusSuccess;
    *roundTrip = script->Last < 0 ? 0 : static_cast<uint32_t>(script->Last);
    return 1;
  }
};

struct LatencyControl : shapetest::ShapeClient {
  TrafficControlStruct *Control = nullptr;
  ScriptedEcho Script;
  void SetUp() override {
    shapetest::ShapeClient::SetUp();
    TrafficControl_Create(&Control);
    TrafficControl_SetClient(Control, Client);
    TrafficControl_SetVerbose(Control, 1);
    Script.Hops = {{Ip(192, 168, 1, 1), kIcmpStatusTtlExpiredTransit},
                   {Ip(10, 20, 0, 1), kIcmpStatusTtlExpiredTransit},
                   {Ip(198, 51, 100, 7), kIcmpStatusTtlExpiredTransit}};
    TrafficControlEcho echo = Script.Echo();
    TrafficControl_SetEcho(Control, &echo);
  }
  void TearDown() override {
    TrafficControl_Destroy(&Control);
    shapetest::ShapeClient::TearDown();
  }
  // Runs one cycle as the thread does, without the thread.
  uint64_t Cycle() {
    Control->Enabled = 1;
    TrafficControl_Step(Control);
    return Limit(kTrafficOutgoing);
  }
};

TEST_F(LatencyControl, StatusTextsAndPrivateAddresses) {
  const char *text = nullptr;
  struct Text {
    uint32_t code;
    const char *text;
  } texts[] = {{11001, "Buffer Too Small"}, {11013, "Expired Transit"}, {11032, "Negotiating IPSEC"},
               {11050, "General Failure"}, {11019, "Unknown"}, {0, "Unknown"}};
  for (const Text &t : texts) {
    TrafficControl_StatusText(Control, t.code, &text);
    EXPECT_STREQ(text, t.text) << t.code;
  }
  struct Address {
    IPv4Address ip;
    int priv;
  } addresses[] = {{Ip(172, 31, 0, 1), 1}, {Ip(172, 32, 0, 1), 0}, {Ip(172, 15, 255, 255), 0}, {Ip(127, 0, 0, 2), 0},
                   {Ip(127, 0, 0, 1), 1},  {Ip(10, 255, 1, 1), 1}, {Ip(192, 168, 7, 7), 1},    {Ip(192, 169, 0, 1), 0},
                   {Ip(169, 254, 3, 3), 1}, {Ip(198, 51, 100, 7), 0}};
  for (const Address &a : addresses) {
    EXPECT_EQ(TrafficControl_IsPrivate(&a.ip), a.priv)
        << int(a.ip.Bytes[0]) << "." << int(a.ip.Bytes[1]) << "." << int(a.ip.Bytes[2]) << "." << int(a.ip.Bytes[3]);
  }
}

TEST_F(LatencyControl, LimitFallsWhileTheEchoRisesAndRecoversAsItDrains) {
  Download("one", 100, 100);
  Script.RoundTrips = {100, 600, 600, 600, 20, 20, 20, 20};
  std::vector<uint64_t> limits;
  for (int i = 0; i < 8; i++) limits.push_back(Cycle());
  // 20 ms average: up, but never beyond 100 kB/s; 200: near the target, no change; 600: down
  // 2048; 484 (the average lags the drained queue): down 2048; 20: up 4096, capped.
  EXPECT_EQ(limits, (std::vector<uint64_t>{102400, 102400, 100352, 98304, 96256, 100352, 102400, 102400}));
  EXPECT_EQ(Script.Traces, 3) << "traced once, to the first public hop";
  EXPECT_EQ(Script.Echoes, 8);
  EXPECT_TRUE(Log.Contains("Traffic control gateway retrieved [Hop 1 IP 192.168.1.1 RoundTrip 5ms TTL 60 Status Expired Transit (11013)]"));
  EXPECT_TRUE(Log.Contains("Traffic control gateway retrieved [Hop 3 IP 198.51.100.7 RoundTrip 15ms TTL 60 Status Expired Transit (11013)]"));
  EXPECT_TRUE(Log.Contains("Traffic control ping [Current 600ms Average 600ms Target 150ms]"));
  EXPECT_TRUE(Log.Contains("Traffic control rate limit change [Outgoing 100K->98K:-1.00 (-2.00K) Cur 0 Avg 0 Max 0]"));
  EXPECT_TRUE(Log.Contains("Traffic control rate limit change [Outgoing 94K->98K:-1.00 (+4.00K) Cur 0 Avg 0 Max 0]"));
  EXPECT_EQ(Limit(kTrafficIncoming), 102400u) << "only the outgoing limit is controlled";
}

TEST_F(LatencyControl, NearTheTargetNothingChanges) {
  Download("one", 100, 100);
  TrafficShapeClient_SetLimit(Client, kTrafficOutgoing, 51200);
  Script.RoundTrips = {150, 150, 120, 120};
  for (int i = 0; i < 4; i++) Cycle();
  // The first average is 30 (from a previous round trip of 0), which raises the limit once by
  // 3072; 150 is the target, and 144 and 120 lie between two thirds and one and a half of it.
  EXPECT_EQ(Limit(kTrafficOutgoing), 51200u + 3072);
}

TEST_F(LatencyControl, LostGatewaysLowerTheLimitAndAreTracedAgain) {
  Download("one", 100, 100);
  Script.RoundTrips = {-1, 100};
  EXPECT_EQ(Cycle(), 102400u - 10240) << "a lost echo lowers by 10240";
  EXPECT_TRUE(Log.Contains("Traffic control ping failure [RoundTrip 0 TTL 60 Status 11010]"));
  EXPECT_EQ(Script.Traces, 3);
  Cycle();
  EXPECT_EQ(Script.Traces, 6) << "the next cycle traces again";
  // No public hop within seven: lowered by 10240 without any echo.
  Script.Hops = {{Ip(192, 168, 1, 1), kIcmpStatusTtlExpiredTransit}, {Ip(8, 8, 4, 4), kIcmpStatusHostUnreachable}};
  TrafficControl_SetRemoteHost(Control, "elsewhere.invalid");
  uint64_t before = Limit(kTrafficOutgoing);
  int echoes = Script.Echoes;
  EXPECT_EQ(Cycle(), before - 10240);
  EXPECT_EQ(Script.Echoes, echoes);
  EXPECT_EQ(Script.Traces, 13);
  // A host that does not resolve: the cycle does nothing.
  Script.Resolves = false;
  before = Limit(kTrafficOutgoing);
  EXPECT_EQ(Cycle(), before);
}

TEST_F(LatencyControl, BoundsAndLimitsThatWouldReachZero) {
  Download("one", 30, 30);
  Script.RoundTrips = {1000};
  // 1000 ms lowers by 3072 a cycle, 30720 ... 3072, and then nothing: a limit of 0 is never set.
  std::vector<uint64_t> limits;
  for (int i = 0; i < 12; i++) limits.push_back(Cycle());
  EXPECT_EQ(limits[0], 30720u) << "the first average is (1000 + 0) / 5 = 200: no step";
  EXPECT_EQ(limits[1], 27648u);
  EXPECT_EQ(limits[9], 3072u);
  EXPECT_EQ(limits[11], 3072u);
  // A change below zero is no change either, never a wrap to a huge limit cut to the initial one.
  EXPECT_EQ(TrafficControl_ChangeLimit(Control, kTrafficOutgoing, -4096), 0);
  EXPECT_EQ(Limit(kTrafficOutgoing), 3072u);
  // Bounds: above the maximum and below the minimum the limit is held at the bound.
  TrafficShapeClient_SetLimit(Client, kTrafficOutgoing, 30720);
  Control->OutgoingMinimum = 28000;
  EXPECT_EQ(TrafficControl_ChangeLimit(Control, kTrafficOutgoing, -10240), 1);
  EXPECT_EQ(Limit(kTrafficOutgoing), 28000u);
  EXPECT_TRUE(Log.Contains("Traffic control trying to change limit below minimum! [Outgoing 20K < 27K]"));
  Control->OutgoingMaximum = 29000;
  EXPECT_EQ(TrafficControl_ChangeLimit(Control, kTrafficOutgoing, 4000), 1);
  EXPECT_EQ(Limit(kTrafficOutgoing), 29000u);
  EXPECT_TRUE(Log.Contains("Traffic control trying to change limit above maximum! [Outgoing 30K > 28K]"));
  // With a positive ratio the incoming limit moves too.
  Control->Ratio = 0.5;
  uint64_t incoming = Limit(kTrafficIncoming);
  Cycle();
  EXPECT_EQ(Limit(kTrafficIncoming), incoming - 1536) << "half the outgoing step of 3072";
}

TEST_F(LatencyControl, EnabledThreadRunsCyclesAndStoppingRestoresTheLimits) {
  Download("one", 100, 100);
  TrafficShapeClient_SetLimit(Client, kTrafficIncoming, 4096);
  Script.RoundTrips = {-1};
  ASSERT_EQ(TrafficControl_Enable(Control, 1), 1);
  EXPECT_NE(Control->Thread, 0u);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Limit(kTrafficOutgoing) == 102400 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Limit(kTrafficOutgoing), 102400u - 10240);
  EXPECT_EQ(TrafficControl_Enable(Control, 1), 1) << "a second start starts nothing";
  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(TrafficControl_Enable(Control, 0), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "the stop event ends the wait";
  EXPECT_EQ(Control->Thread, 0u);
  EXPECT_EQ(Limit(kTrafficOutgoing), 102400u);
  EXPECT_EQ(Limit(kTrafficIncoming), 102400u);
  EXPECT_EQ(Script.Echoes, 1);
}

}  // namespace
