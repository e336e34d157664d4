// Downloads of a real manager with shapers configured from a description, under a
// traffic-shape client: each has an outgoing root of "up" kB/s and an incoming one of "down"
// kB/s, a "peers" rule in each, and three web-source rules incoming.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

namespace shapetest {

inline int Noon(void *) { return 720; }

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

}  // namespace shapetest
