// Traffic-shape configuration: a table of descriptions and the shaper they give (switches,
// rule sets, windows, directions, ceilings), the classes an "Objects" entry gives the
// download, bad descriptions that are logged and passed over, and the override document
// fetched from a small server of the test (one attempt, a bounded body, a deadline).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/trafshap.h"
#include "SHARED/engine_source.h"
#include "SHARED/tshlpr.h"
#include "runtime/xml.h"
#include "tests/skin/skin_fixture.h"
#include "tests/support/sockets.h"
#include "tests/support/support.h"

namespace {

std::string Minutes(uint32_t minute) {
  char text[16];
  snprintf(text, sizeof text, "%u:%02u", minute / 60, minute % 60);
  return text;
}

// "name dir start-end on|off: rule(parent) ceiling/setting assured borrow regulated; ..."
std::string Describe(TrafficShapeStruct *shaper) {
  std::string out;
  for (RuleSetStruct *set = shaper->RuleSets; set != nullptr; set = set->Next) {
    if (!out.empty()) out += " | ";
    out += std::string(set->Name) + " " + (set->Direction == kTrafficIncoming ? "in" : "out") + " " +
           Minutes(set->WindowStart) + "-" + Minutes(set->WindowEnd) + (set->Enabled ? " on:" : " off:");
    for (int i = 0; i < set->RuleCount; i++) {
      TSRuleStruct *rule = set->Rules[i];
      out += std::string(i ? "; " : " ") + rule->Name + "(" + (rule->Parent ? rule->Parent->Name : "") + ") " +
             std::to_string(rule->Ceiling) + "/" + std::to_string(rule->CeilingSetting) + " " +
             std::to_string(rule->AssuredSetting) + (rule->AllowBorrow ? "" : " noborrow") +
             (rule->Regulated ? "" : " unregulated");
    }
  }
  return out;
}

struct ShapeConfig : testing::Test {
  LogCapture Log;
  BaseStruct *Base = nullptr;
  void SetUp() override {
    Alert_Init();
    Base_Open(&Base);
    SetSource("/srv/torrents/Game.torrent");
  }
  void TearDown() override {
    Base_Close(&Base);
    Alert_Free();
  }
  // A new download of that source: no shaper and no classes yet.
  void Renew(const char *source) {
    Base_Close(&Base);
    Base_Open(&Base);
    SetSource(source);
  }
  void SetSource(const char *text) {
    ContentStruct *content = nullptr;
    Base_GetContent(Base, &content);
    Content_SetSource(content, String_StartsWith(text, "http") ? kContentSourceURL : kContentSourceFile, text);
  }
  // Applies <Application><TrafficShape>body</TrafficShape></Application> to the download.
  int Apply(const std::string &body) {
    XMLStruct *document = nullptr;
    Xml_Create(&document);
    Xml_ParseString(document, ("<Application><TrafficShape>" + body + "</TrafficShape></Application>").c_str());
    int result = TrafficShapeConfig_ApplyToBase(Base, document, "Application.TrafficShape",
                                                "Application.TrafficShape.Objects");
    Xml_Destroy(&document);
    return result;
  }
  TrafficShapeStruct *Shaper() {
    TrafficShapeStruct *shaper = nullptr;
    EngineSource_GetShaper(Base, &shaper);
    return shaper;
  }
  std::string PeerClass() {
    char text[kEngineSourceClassSize];
    EngineSource_GetPeerRuleName(Base, text, sizeof text);
    return text;
  }
  std::string WebClasses() {
    std::string out;
    EngineSource_ForEachWebRule(
        Base,
        [](void *context, const char *id, const char *name) {
          *static_cast<std::string *>(context) += std::string(id) + "=" + name + " ";
        },
        &out);
    return out;
  }
};

const char kTwoLeaves[] =
    "<Rules><RuleSet ID=\"Day\"><RuleRoot ID=\"root\" Bandwidth=\"64\"><Rule ID=\"peers\" CeilingRate=\"75\" "
    "AssuredRate=\"50\"/><Rule ID=\"web\" CeilingRate=\"25\"/></RuleRoot></RuleSet></Rules>";

TEST_F(ShapeConfig, DescriptionsGiveTheirRuleSets) {
  struct Case {
    std::string body, shaper;
  } cases[] = {
      {kTwoLeaves, "Day out 0:00-23:59 on: root() 65536/65536 0; peers(root) 49152/75 50; web(root) 16384/25 0"},
      {"<Rules><RuleSet ID=\"N\"><RuleRoot ID=\"r\"/><Direction>incoming</Direction><TimeSpan><StartTime>08:30"
       "</StartTime></TimeSpan></RuleSet><RuleSet ID=\"M\"><RuleRoot ID=\"s\" Bandwidth=\"0x10\"/><Direction>"
       "sideways</Direction><Active>FALSE</Active></RuleSet></Rules>",
       "N in 8:30-0:00 on: r() 0/0 0 | M out 0:00-23:59 off: s() 16384/16384 0"},
      // A rule without ID goes with its children; other letter case of "RuleSet" is not a set;
      // after the first "Rule" every element is a rule, whatever its name.
      {"<Rules><ruleset ID=\"x\"><RuleRoot ID=\"x\"/></ruleset><RuleSet ID=\"S\"><RuleRoot ID=\"A&amp;B\" "
       "Bandwidth=\"1\"><Note ID=\"not-a-rule\"/><Rule CeilingRate=\"9\"><Rule ID=\"orphan\"/></Rule><Rule ID=\"c\" "
       "CeilingRate=\"100\" AllowBorrow=\"no\" Regulated=\"0\"/><Other ID=\"d\" CeilingRate=\"-5\"/></RuleRoot>"
       "</RuleSet><Junk/></Rules>",
       "S out 0:00-23:59 on: A&B() 1024/1024 0; c(A&B) 1024/100 0 noborrow unregulated; d(A&B) 0/-5 0"},
      // The largest bandwidth that fits, and two beyond it that saturate instead of wrapping to a
      // negative or a zero ceiling.
      {"<Rules><RuleSet ID=\"B\"><RuleRoot ID=\"max\" Bandwidth=\"2097151\"/></RuleSet><RuleSet ID=\"W\"><RuleRoot "
       "ID=\"w\" Bandwidth=\"2097152\"/></RuleSet><RuleSet ID=\"Z\"><RuleRoot ID=\"z\" Bandwidth=\"4194304\"/>"
       "</RuleSet></Rules>",
       "B out 0:00-23:59 on: max() 2147482624/2147482624 0 | W out 0:00-23:59 on: w() 2147483647/2147483647 0 | "
       "Z out 0:00-23:59 on: z() 2147483647/2147483647 0"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Apply(c.body), 1) << c.body;
    EXPECT_EQ(Describe(Shaper()), c.shaper) << c.body;
  }
}

TEST_F(ShapeConfig, SwitchesAndTheirDefaults) {
  ASSERT_EQ(Apply("<enabled>TRUE</enabled><Logging>yes</Logging><Verbose>off</Verbose>"
                  "<AllowAssuredBorrow>maybe</AllowAssuredBorrow><StatusInterval>2.5</StatusInterval>"),
            1);
  TrafficShapeStruct *shaper = Shaper();
  EXPECT_EQ(shaper->Enabled.load(), 1);
  EXPECT_EQ(shaper->Logging.load(), 1);
  EXPECT_EQ(shaper->Verbose.load(), 0);
  EXPECT_EQ(shaper->AllowAssuredBorrow.load(), 1) << "an unknown text keeps the default";
  EXPECT_DOUBLE_EQ(shaper->PrintInterval.load(), 2.5);
  ASSERT_EQ(Apply("<Enabled>nope</Enabled><AllowAssuredBorrow>0</AllowAssuredBorrow>"), 1);
  EXPECT_EQ(shaper->Enabled.load(), 0);
  EXPECT_EQ(shaper->AllowAssuredBorrow.load(), 0);
  EXPECT_EQ(Shaper(), shaper) << "a second application reuses the download's shaper";
}

TEST_F(ShapeConfig, EmptyRulesKeepTheSetsAndRulesWithChildrenReplaceThem) {
  ASSERT_EQ(Apply(kTwoLeaves), 1);
  std::string before = Describe(Shaper());
  ASSERT_EQ(Apply("<Rules/>"), 1);
  EXPECT_EQ(Describe(Shaper()), before);
  ASSERT_EQ(Apply("<Rules><RuleSet ID=\"Night\"><RuleRoot ID=\"n\" Bandwidth=\"8\"/></RuleSet></Rules>"), 1);
  EXPECT_EQ(Describe(Shaper()), "Night out 0:00-23:59 on: n() 8192/8192 0");
}

TEST_F(ShapeConfig, BadDescriptionsAreLoggedAndPassedOver) {
  // Unknown elements, "Objects" included, are named in the log; a tree deeper than the shaper
  // allows loses only what lies too deep; a bandwidth that is no number reads as 0.
  std::string deep;
  for (int i = 0; i < 40; i++) deep += "<Rule ID=\"r" + std::to_string(i) + "\" CeilingRate=\"100\">";
  for (int i = 0; i < 40; i++) deep += "</Rule>";
  EXPECT_EQ(Apply("<Bogus>1</Bogus><Rules><RuleSet ID=\"D\"><RuleRoot ID=\"root\" Bandwidth=\"lots\">" + deep +
                  "</RuleRoot></RuleSet></Rules><Objects/>"),
            1);
  EXPECT_TRUE(Log.Contains("Unknown config traffic shape function [Bogus]\n"));
  EXPECT_TRUE(Log.Contains("Unknown config traffic shape function [Objects]\n"));
  EXPECT_TRUE(Log.Contains("Traffic shape rules successfully parsed\n"));
  RuleSetStruct *set = Shaper()->RuleSets;
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->RuleCount, kTrafficShapeMaxDepth);
  EXPECT_EQ(set->Root->CeilingSetting, 0);
  // No traffic-shape section at all: nothing read; the download keeps a disabled shaper.
  XMLStruct *document = nullptr;
  Xml_Create(&document);
  Xml_ParseString(document, "<Application><Option/></Application>");
  Renew("/srv/torrents/Game.torrent");
  EXPECT_EQ(TrafficShapeConfig_ApplyToBase(Base, document, "Application.TrafficShape", "Application.TrafficShape.Objects"), 0);
  ASSERT_NE(Shaper(), nullptr);
  EXPECT_EQ(Shaper()->Enabled.load(), 0);
  EXPECT_EQ(Shaper()->RuleSets, nullptr);
  Xml_Destroy(&document);
}

TEST_F(ShapeConfig, ObjectsChooseTheDownloadsClassesByMetainfoFileName) {
  const std::string rules = "<Enabled>1</Enabled>";
  struct Case {
    const char *source, *objects;
    int result;
    const char *peer, *web;
  } cases[] = {
      {"/srv/torrents/Game.torrent",
       "<Entry><MetaFile>/srv/torrents/Game.torrent</MetaFile><TrafficShapeRule>never</TrafficShapeRule></Entry>"
       "<Entry><MetaFile>GAME.TORRENT</MetaFile><Comment/><TrafficShapeRule>peers</TrafficShapeRule>"
       "<TrafficShapeRule Type=\"ReliableSource\" ID=\"cdn1\">web</TrafficShapeRule>"
       "<TrafficShapeRule Type=\"ReliableSource\">mirror</TrafficShapeRule>"
       "<TrafficShapeRule Type=\"ReliableSource\" ID=\"cdn2\">web</TrafficShapeRule>"
       "<Anything Type=\"Peer\">later</Anything><X Type=\"Unknown\">ignored</X></Entry>",
       1, "later", "cdn2=web mirror=mirror "},
      {"http://example.invalid/get/Game.torrent",
       "<E><MetaFile>game.torrent</MetaFile><TrafficShapeRule Type=\"ReliableSource\" ID=\"s\">w</TrafficShapeRule></E>",
       1, "", "s=w "},
      {"/srv/torrents/Other.torrent", "<E><MetaFile>Game.torrent</MetaFile><TrafficShapeRule>p</TrafficShapeRule></E>",
       1, "", ""},
      {"http://example.invalid/", "<E><MetaFile>Game.torrent</MetaFile></E>", 0, "", ""},
  };
  for (const Case &c : cases) {
    Renew(c.source);
    Log.Clear();
    EXPECT_EQ(Apply(rules + "<Objects>" + c.objects + "</Objects>"), c.result) << c.source;
    EXPECT_EQ(PeerClass(), c.peer) << c.source;
    EXPECT_EQ(WebClasses(), c.web) << c.source;
    EXPECT_EQ(Log.Contains("Content does not contain source\n"), c.result == 0) << c.source;
    EXPECT_EQ(Shaper()->Enabled.load(), 1) << "the rules are read in every case";
  }
}

// ---- the override document ---------------------------------------------------------------------

// A loopback HTTP server answering every request with what the handler writes.
struct TinyServer {
  int Listener = -1;
  uint16_t Port = 0;
  std::atomic<int> Requests{0};
  std::string LastRequest;  // written before Requests counts it
  std::atomic<bool> Stop{false};
  std::function<void(int)> Answer;
  std::thread Worker;
  explicit TinyServer(std::function<void(int)> answer) : Answer(std::move(answer)) {
    Listener = test_net::TcpListen(&Port, 8);
    Worker = std::thread([this] {
      while (!Stop) {
        if (!test_net::WaitReadable(Listener, 50)) continue;
        int client = test_net::Accept(Listener);
        if (client < 0) continue;
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          long got = test_net::Recv(client, buffer, sizeof buffer);
          if (got <= 0) break;
          request.append(buffer, static_cast<size_t>(got));
        }
        LastRequest = request;
        Requests++;
        Answer(client);
        test_net::Close(client);
      }
    });
  }
  ~TinyServer() {
    Stop = true;
    Worker.join();
    test_net::Close(Listener);
  }
  std::string Url(const char *path = "/shape.xml") const {
    return "http://user:secret@127.0.0.1:" + std::to_string(Port) + path;
  }
  static void Send(int client, const std::string &text) { test_net::SendAll(client, text); }
};

std::string Response(const std::string &status, const std::string &body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

struct Override : skintest::SkinFixture {
  BaseStruct *Base = nullptr;
  void SetUp() override {
    skintest::SkinFixture::SetUp();
    Alert_Init();
    Base_Open(&Base);
    ContentStruct *content = nullptr;
    Base_GetContent(Base, &content);
    Content_SetSource(content, kContentSourceFile, "/srv/Game.torrent");
    // The skin's own description: a set named "Skin".
    ASSERT_EQ(LoadSkin("<Application><TrafficShape><Rules><RuleSet ID=\"Skin\"><RuleRoot ID=\"s\" Bandwidth=\"2\"/>"
                       "</RuleSet></Rules></TrafficShape></Application>"),
              1);
  }
  void TearDown() override {
    Base_Close(&Base);
    Alert_Free();
    skintest::SkinFixture::TearDown();
  }
  void Renew() {
    Base_Close(&Base);
    Base_Open(&Base);
    ContentStruct *content = nullptr;
    Base_GetContent(Base, &content);
    Content_SetSource(content, kContentSourceFile, "/srv/Game.torrent");
  }
  std::string SetName() {
    TrafficShapeStruct *shaper = nullptr;
    EngineSource_GetShaper(Base, &shaper);
    return shaper != nullptr && shaper->RuleSets != nullptr ? shaper->RuleSets->Name : "";
  }
};

TEST_F(Override, FetchedDocumentReplacesTheSkinsAndTheUrlIsLoggedWithoutCredentials) {
  TinyServer server([](int client) {
    TinyServer::Send(client, Response("200 OK", "<Application><TrafficShape><Rules><RuleSet ID=\"Fetched\">"
                                                "<RuleRoot ID=\"f\"/></RuleSet></Rules></TrafficShape></Application>"));
  });
  EXPECT_EQ(SkinDownload_LoadTrafficShaping(Skin, nullptr, Base, server.Url().c_str()), 1);
  EXPECT_EQ(SetName(), "Fetched");
  EXPECT_EQ(server.Requests.load(), 1);
  // The URL's user name and password travel as the request's credentials, not in its host.
  EXPECT_NE(server.LastRequest.find("Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos)
      << server.LastRequest;
  EXPECT_NE(server.LastRequest.find("Host: 127.0.0.1:"), std::string::npos) << server.LastRequest;
  EXPECT_TRUE(Log.Contains("Retrieved TrafficShapeOverride 'http://127.0.0.1:" + std::to_string(server.Port) +
                           "/shape.xml'"))
      << Log.Text;
  EXPECT_FALSE(Log.Contains("secret"));
  // Written without a scheme, the URL is still an "http://" one with the pair taken out.
  Renew();
  Log.Clear();
  std::string bare = server.Url().substr(7);
  EXPECT_EQ(SkinDownload_LoadTrafficShaping(Skin, nullptr, Base, bare.c_str()), 1);
  EXPECT_EQ(server.Requests.load(), 2);
  EXPECT_NE(server.LastRequest.find("Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
  EXPECT_FALSE(Log.Contains("secret")) << Log.Text;
}

TEST_F(Override, WithoutAnOverrideTheSkinsSectionApplies) {
  EXPECT_EQ(SkinDownload_LoadTrafficShaping(Skin, nullptr, Base, ""), 1);
  EXPECT_EQ(SetName(), "Skin");
  EXPECT_FALSE(Log.Contains("TrafficShapeOverride"));
}

TEST_F(Override, FailedFetchesFallBackToTheSkinAfterOneAttempt) {
  struct Case {
    const char *why, *line;
    std::function<void(int)> answer;
  } cases[] = {
      {"server error", "", [](int client) { TinyServer::Send(client, Response("500 Internal Server Error", "no")); }},
      {"body beyond the bound", "TrafficShapeOverride is larger than 1048576 bytes\n",
       [](int client) {
         std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\nConnection: close\r\n\r\n<Application>";
         TinyServer::Send(client, head);
         std::string chunk(65536, ' ');
         for (int i = 0; i < 64; i++) TinyServer::Send(client, chunk);
       }},
      {"silent server", "", [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(kTrafficShapeOverrideIOTimeout * 1000 + 1500)); }},
  };
  for (const Case &c : cases) {
    Log.Clear();
    Renew();
    TinyServer server(c.answer);
    double start = Time_GetPreciseSeconds();
    EXPECT_EQ(SkinDownload_LoadTrafficShaping(Skin, nullptr, Base, server.Url().c_str()), 1) << c.why;
    EXPECT_LT(Time_GetPreciseSeconds() - start, kTrafficShapeOverrideDeadline + 2) << c.why;
    EXPECT_EQ(SetName(), "Skin") << c.why;
    EXPECT_EQ(server.Requests.load(), 1) << c.why << ": one attempt";
    EXPECT_TRUE(Log.Contains(c.line)) << c.why;
    EXPECT_TRUE(Log.Contains("++++ Unable to WebGet() TrafficShapeOverride 'http://127.0.0.1:")) << c.why << Log.Text;
    EXPECT_FALSE(Log.Contains("secret")) << c.why << ": no log line of the failed fetch names the password";
  }
}

TEST_F(Override, EmptyBodyIsRetrievedButTheSkinsSectionApplies) {
  TinyServer server([](int client) { TinyServer::Send(client, Response("200 OK", "")); });
  EXPECT_EQ(SkinDownload_LoadTrafficShaping(Skin, nullptr, Base, server.Url().c_str()), 1);
  EXPECT_TRUE(Log.Contains("Retrieved TrafficShapeOverride"));
  EXPECT_EQ(SetName(), "Skin");
}

TEST_F(Override, UnparsableBodyGivesNoRules) {
  TinyServer server([](int client) { TinyServer::Send(client, Response("200 OK", "<<< not a description")); });
  EXPECT_EQ(SkinDownload_LoadTrafficShaping(Skin, nullptr, Base, server.Url().c_str()), 0);
  EXPECT_TRUE(Log.Contains("No traffic shape rules detected"));
  TrafficShapeStruct *shaper = nullptr;
  EXPECT_EQ(EngineSource_GetShaper(Base, &shaper), 1) << "the download keeps its own shaper";
}

}  // namespace
