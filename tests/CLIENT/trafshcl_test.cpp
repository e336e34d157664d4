// The traffic-shape client over real shapers configured from descriptions: totals spread by
// the initial limits and restored, downloads outside the list left alone, peer and web-source
// shares, refused percentages, and the empty cases.
#include <gtest/gtest.h>

#include <string>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/trafshap.h"
#include "CLIENT/trafshcl.h"
#include "SHARED/engine_source.h"
#include "SHARED/tshlpr.h"
#include "runtime/xml.h"
#include "tests/support/support.h"

namespace {

int Noon(void *) { return 720; }

struct ShapeClient : testing::Test {
  LogCapture Log;
  ManagerStruct *Manager = nullptr;
  TrafficShapeClientStruct *Client = nullptr;
  std::vector<ManagerMemberStruct *> Members;
  void SetUp() override {
    Alert_Init();
    TrafficShape_SetMinuteSource(Noon, nullptr);
    Manager_Create(&Manager);
    TrafficShapeClient_Create(&Client);
    TrafficShapeClient_SetManager(Client, Manager);
  }
  void TearDown() override {
    TrafficShapeClient_Destroy(&Client);
    for (ManagerMemberStruct *&member : Members) {
      BaseStruct *base = nullptr;
      Manager_GetMemberBase(Manager, member, &base);
      EngineSource_ReleaseBase(base);
      Manager_RemoveMember(Manager, member);
      Manager_ReleaseMember(Manager, &member);
    }
    Manager_Destroy(&Manager);
    TrafficShape_SetMinuteSource(nullptr, nullptr);
    Alert_Free();
  }
  // A download named name.torrent with an outgoing root of up kB/s and an incoming one of
  // down kB/s, each with a "peers" rule; incoming also has three web-source rules.
  BaseStruct *Download(const std::string &name, int up, int down, bool configure = true) {
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(Manager, &member);
    Members.push_back(member);
    BaseStruct *base = nullptr;
    Manager_GetMemberBase(Manager, member, &base);
    ContentStruct *content = nullptr;
    Base_GetContent(base, &content);
    Content_SetSource(content, kContentSourceFile, ("/srv/" + name + ".torrent").c_str());
    std::string xml =
        "<Application><TrafficShape><Enabled>1</Enabled><Rules><RuleSet ID=\"up\"><RuleRoot ID=\"up\" Bandwidth=\"" +
        std::to_string(up) +
        "\"><Rule ID=\"peers\" CeilingRate=\"50\"/></RuleRoot></RuleSet><RuleSet ID=\"down\"><Direction>Incoming"
        "</Direction><RuleRoot ID=\"down\" Bandwidth=\"" +
        std::to_string(down) +
        "\"><Rule ID=\"peers\" CeilingRate=\"40\"/><Rule ID=\"w1\"/><Rule ID=\"w2\"/><Rule ID=\"w3\"/></RuleRoot>"
        "</RuleSet></Rules><Objects><E><MetaFile>" +
        name +
        ".torrent</MetaFile><TrafficShapeRule>peers</TrafficShapeRule>"
        "<TrafficShapeRule Type=\"ReliableSource\" ID=\"s1\">w1</TrafficShapeRule>"
        "<TrafficShapeRule Type=\"ReliableSource\" ID=\"s2\">w2</TrafficShapeRule>"
        "<TrafficShapeRule Type=\"ReliableSource\" ID=\"s3\">w3</TrafficShapeRule></E></Objects>"
        "</TrafficShape></Application>";
    XMLStruct *document = nullptr;
    Xml_Create(&document);
    Xml_ParseString(document, xml.c_str());
    EXPECT_EQ(TrafficShapeConfig_ApplyToBase(base, document, "Application.TrafficShape",
                                             "Application.TrafficShape.Objects"),
              1);
    Xml_Destroy(&document);
    if (configure) TrafficShapeClient_AddBase(Client, base);
    return base;
  }
  TSRuleStruct *Rule(BaseStruct *base, int direction, const char *name) {
    TrafficShapeStruct *shaper = nullptr;
    EngineSource_GetShaper(base, &shaper);
    RuleSetStruct *set = nullptr;
    TrafficShape_GetActiveRuleSet(shaper, direction, &set);
    int id = 0;
    TrafficShape_FindRule(shaper, set, name, &id);
    TSRuleStruct *rule = nullptr;
    TrafficShape_GetRule(set, id, &rule);
    return rule;
  }
  uint64_t Limit(int direction) {
    uint64_t sum = 0;
    TrafficShapeClient_GetLimit(Client, direction, &sum);
    return sum;
  }
};

TEST_F(ShapeClient, TotalsSpreadByTheInitialLimitsAndComeBack) {
  BaseStruct *small = Download("small", 100, 10);
  BaseStruct *large = Download("large", 300, 0);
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
  ASSERT_EQ(TrafficShapeClient_SetLimit(Client, kTrafficOutgoing, 204800), 1);
  EXPECT_EQ(Rule(small, kTrafficOutgoing, "up")->CeilingSetting, 51200);
  EXPECT_EQ(Rule(large, kTrafficOutgoing, "up")->CeilingSetting, 153600);
  EXPECT_EQ(Rule(small, kTrafficOutgoing, "peers")->Ceiling, 51200) << "the set is recomputed: its one child follows the root";
  EXPECT_EQ(Rule(outside, kTrafficOutgoing, "up")->CeilingSetting, 51200) << "not in the list: untouched";
  EXPECT_EQ(Limit(kTrafficOutgoing), 204800u);
  EXPECT_TRUE(Log.Contains("Ratio 0.25 New 51200 Current 102400 Original 102400]"));
  // Incoming: a download whose initial limit was 0 always gets 0.
  TrafficShapeClient_SetLimit(Client, kTrafficIncoming, 1 << 20);
  EXPECT_EQ(Rule(small, kTrafficIncoming, "down")->CeilingSetting, 1 << 20);
  EXPECT_EQ(Rule(large, kTrafficIncoming, "down")->CeilingSetting, 0);
  TrafficShapeClient_SetLimit(Client, kTrafficOutgoing, original);
  EXPECT_EQ(Rule(small, kTrafficOutgoing, "up")->CeilingSetting, 102400);
  EXPECT_EQ(Rule(large, kTrafficOutgoing, "up")->CeilingSetting, 307200);
  // A total far beyond any rate is carried without wrapping.
  TrafficShapeClient_SetLimit(Client, kTrafficOutgoing, UINT64_MAX);
  EXPECT_GT(Rule(large, kTrafficOutgoing, "up")->CeilingSetting, 0);
  // Once a download leaves the list its limits no longer count or change.
  EXPECT_EQ(TrafficShapeClient_RemoveBase(Client, large), 1);
  EXPECT_EQ(TrafficShapeClient_RemoveBase(Client, large), 0);
  TrafficShapeClient_GetOriginalLimit(Client, kTrafficOutgoing, &original);
  EXPECT_EQ(original, 102400u);
}

TEST_F(ShapeClient, EveryInitialLimitZeroGivesZero) {
  BaseStruct *a = Download("a", 0, 0);
  BaseStruct *b = Download("b", 0, 0);
  TrafficShapeClient_SetLimit(Client, kTrafficOutgoing, 500000);
  EXPECT_EQ(Rule(a, kTrafficOutgoing, "up")->CeilingSetting, 0);
  EXPECT_EQ(Rule(b, kTrafficOutgoing, "up")->CeilingSetting, 0);
}

TEST_F(ShapeClient, SharesBetweenPeersAndReliableSources) {
  BaseStruct *base = Download("one", 100, 100);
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
  for (int refused : {101, -1}) {
    EXPECT_EQ(TrafficShapeClient_SetWebShare(Client, refused), 0);
    EXPECT_EQ(TrafficShapeClient_SetPeerShare(Client, kTrafficIncoming, refused), 0);
  }
  EXPECT_EQ(Rule(base, kTrafficIncoming, "w2")->CeilingSetting, 10);
  ASSERT_EQ(TrafficShapeClient_SetWebShare(Client, 60), 1);
  EXPECT_EQ(Rule(base, kTrafficIncoming, "w3")->CeilingSetting, 20);
  EXPECT_EQ(Rule(base, kTrafficIncoming, "peers")->CeilingSetting, 40);
}

TEST_F(ShapeClient, EmptyCases) {
  EXPECT_EQ(Limit(kTrafficOutgoing), 0u) << "empty list";
  uint64_t current = 1, average = 1, peak = 1;
  EXPECT_EQ(TrafficShapeClient_SetLimit(Client, kTrafficOutgoing, 1000), 0) << "no downloads";
  EXPECT_EQ(TrafficShapeClient_GetSpeeds(Client, kTrafficOutgoing, &current, &average, &peak), 0);
  EXPECT_EQ(current + average + peak, 0u);
  TrafficShapeClient_SetManager(Client, nullptr);
  EXPECT_EQ(TrafficShapeClient_SetLimit(Client, kTrafficOutgoing, 1000), 0) << "no manager";
  TrafficShapeClient_SetManager(Client, Manager);
  Download("idle", 10, 10);
  EXPECT_EQ(TrafficShapeClient_GetSpeeds(Client, kTrafficIncoming, &current, &average, &peak), 1);
}

}  // namespace
