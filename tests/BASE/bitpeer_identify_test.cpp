// Incoming connections identified across a manager's downloads: one of our connections dials a
// manager that holds several downloads, and the incoming side must find the right one for each
// connection kind, then finish the handshake on that download's peer set.
#include <gtest/gtest.h>

#include "BASE/base.h"
#include "BASE/manager.h"
#include "tests/BASE/peerwire_fixture.h"

namespace {

using namespace wire_test;

// Every engine fixture starts and ends the one alert sink; the second one hands it back.
struct SinkHandover {
  SinkHandover() { Alert_Free(); }
  ~SinkHandover() { Alert_Init(); }
};

struct Download {
  ManagerMemberStruct *Member = nullptr;
  BaseStruct *Base = nullptr;
  ContentStruct *Content = nullptr;
};

struct IdentifyFixture : testing::Test {
  TransportsStarted started;
  void SetUp() override {
    for (int at = 0; at < 3; at++) {
      std::string name = "d" + std::to_string(at) + ".bin";
      payloads[at] = Bytes(4 * 32768 - 100 * (at + 1), 30 + at);
      torrents[at] = files.File("t" + std::to_string(at) + ".torrent");
      WriteFile(torrents[at], MakeTorrent(name, {{name, payloads[at]}}, 32768));
    }
    unknown = files.File("unknown.torrent");
    WriteFile(unknown, MakeTorrent("u.bin", {{"u.bin", Bytes(32768, 99)}}, 32768));
    // Our listening manager: its fixture's download is torrent 0; 1 and 2 are added after it,
    // so the download looked for is not the first one.
    ASSERT_EQ(listener.Open(torrents[0], files.File("out0")), 1);
    downloads[0] = {listener.Member, listener.Base, listener.Content};
    for (int at = 1; at < 3; at++) {
      Download &d = downloads[at];
      ASSERT_EQ(Manager_AddMember(listener.Manager, &d.Member), 1);
      Manager_GetMemberBase(listener.Manager, d.Member, &d.Base);
      Base_GetContent(d.Base, &d.Content);
      Content_SetSource(d.Content, kContentSourceFile, torrents[at].c_str());
      ASSERT_EQ(Content_Initialize(d.Content), 1);
      Content_SetOutputPath(d.Content, files.File("out" + std::to_string(at)).c_str());
      ASSERT_EQ(Content_ScanExisting(d.Content, 1), 1);
    }
    target.Open(downloads[2].Base, "-KO0001-listenlisten", 1);
  }
  void TearDown() override {
    target.Close();
    for (int at = 1; at < 3; at++) {
      Manager_RemoveMember(listener.Manager, downloads[at].Member);
      Manager_ReleaseMember(listener.Manager, &downloads[at].Member);
    }
  }

  // The dialling side: its own manager, one download of the torrent given.
  struct Dialler {
    Dialler(const std::string &torrent, const std::string &outFolder) : engine(folder.Path) {
      EXPECT_EQ(engine.Open(torrent, outFolder), 1);
      EXPECT_EQ(Content_ScanExisting(engine.Content, 1), 1);
      swarm.Open(engine.Base, "-KO0001-diallerdiall", 1);
    }
    ~Dialler() { swarm.Close(); }
    SinkHandover handover;
    TempFolder folder;
    Engine engine;
    Swarm swarm;
  };

  // Starts the dialler's connection of the kind and runs identification on the listener's new
  // connection; 1 with the matched slot (a reference held), 0 when identification dropped it.
  int Identify(BitPeerStruct *outgoing, BitPeerStruct *incoming, ManagerMemberStruct **member) {
    if (outgoing->Flow == kBitPeerFlowPE || outgoing->Flow == kBitPeerFlowPlainText) {
      if (!BitPeer_SetupKeyExchange(outgoing, 0)) return 0;
      outgoing->State = kBitPeerKeyExchange;
    } else if (!BitPeer_StartHandshake(outgoing, kBitPeerNegotiate)) {
      return 0;
    }
    for (int round = 0; round < 4000; round++) {
      if (outgoing->State == kBitPeerKeyExchange && !BitPeer_KeyExchange(outgoing, kBitPeerNegotiate)) return 0;
      if (!BitPeer_Identify(incoming, listener.Manager, member)) return 0;
      if (*member != nullptr) return 1;
      usleep(200);
    }
    return 0;
  }

  TempFolder files;
  std::string payloads[3];
  std::string torrents[3];
  std::string unknown;
  Engine listener{files.Path};
  Download downloads[3];
  Swarm target;  // the peer set of download 2
};

TEST_F(IdentifyFixture, EachKindFindsItsDownloadAmongSeveral) {
  for (uint32_t flow : {kBitPeerFlowNormal, kBitPeerFlowMunge, kBitPeerFlowPE, kBitPeerFlowPlainText}) {
    char name[32];
    BitPeer_FlowName(flow, name, sizeof(name));
    SCOPED_TRACE(name);
    Dialler dialler(torrents[2], files.File(std::string("dial") + name));
    TransportStruct *a = nullptr, *b = nullptr;
    ASSERT_EQ(LoopbackPair(&a, &b), 1);
    BitPeerStruct *outgoing = dialler.swarm.Peer;
    BitPeer_SetTransport(outgoing, a);
    BitPeer_SetFlowType(outgoing, flow);
    BitPeerStruct *incoming = nullptr;
    BitPeer_Open(&incoming);
    BitPeer_SetTransport(incoming, b);
    ManagerMemberStruct *member = nullptr;
    ASSERT_EQ(Identify(outgoing, incoming, &member), 1) << incoming->Status;
    EXPECT_EQ(member, downloads[2].Member);
    EXPECT_EQ(incoming->Flow, flow == kBitPeerFlowPlainText ? kBitPeerFlowPE : flow);  // the choice comes later
    EXPECT_EQ(incoming->Manager, listener.Manager);
    // An encrypted one is a handshake in progress from identification on; the others from Select.
    int32_t handshakes = -1;
    Manager_GetHandshakeCount(listener.Manager, &handshakes);
    EXPECT_EQ(handshakes, flow == kBitPeerFlowNormal || flow == kBitPeerFlowMunge ? 0 : 1);
    Manager_ReleaseMember(listener.Manager, &member);
    BitPeer_SetParent(incoming, downloads[2].Base);
    BitBase_AddPeer(target.Set, incoming, nullptr, 0);
    ASSERT_EQ(FinishHandshakes(outgoing, incoming), 1) << incoming->Status << " / " << outgoing->Status;
    EXPECT_EQ(incoming->Flow, flow);
    Manager_GetHandshakeCount(listener.Manager, &handshakes);
    EXPECT_EQ(handshakes, 0);
    EXPECT_EQ(memcmp(incoming->PeerId, "-KO0001-diallerdiall", 20), 0);
    EXPECT_EQ(memcmp(outgoing->PeerId, "-KO0001-listenlisten", 20), 0);
    BitPeer_CloseConnection(incoming, "test", 0);
  }
}

TEST_F(IdentifyFixture, RefusalsLogTheirReasonAndDropTheConnection) {
  struct Case {
    uint32_t Flow;
    bool Closed;
    uint32_t Accepted;
    bool Unknown;
    const char *Line;
    bool Failure;
  } cases[] = {
      {kBitPeerFlowNormal, true, 0xFFFFFFFFu, false, "Closed torrent 't2.torrent' - client rejected", true},
      {kBitPeerFlowMunge, true, 0xFFFFFFFFu, false, "Closed torrent 't2.torrent' - client rejected", true},
      {kBitPeerFlowNormal, false, kBitPeerFlowPE, false, "Identified as normal connection - not currently", false},
      {kBitPeerFlowMunge, false, kBitPeerFlowNormal, false, "Identified as munge connection - not currently", false},
      {kBitPeerFlowNormal, false, kBitPeerFlowNormal | kBitPeerFlowMunge, true,
       "Unable to identify acceptable connection type", false},
      {kBitPeerFlowPE, false, 0xFFFFFFFFu, true, "Unable to find content match - connection closed", false},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(index++);
    Content_SetClosed(downloads[2].Content, c.Closed ? 1 : 0);
    Manager_SetIncomingTypes(listener.Manager, c.Accepted);
    Dialler dialler(c.Unknown ? unknown : torrents[2], files.File("dial" + std::to_string(index)));
    TransportStruct *a = nullptr, *b = nullptr;
    ASSERT_EQ(LoopbackPair(&a, &b), 1);
    BitPeerStruct *outgoing = dialler.swarm.Peer;
    BitPeer_SetTransport(outgoing, a);
    BitPeer_SetFlowType(outgoing, c.Flow);
    BitPeerStruct *incoming = nullptr;
    BitPeer_Open(&incoming);
    incoming->Verbose = 1;
    BitPeer_SetTransport(incoming, b);
    LogCapture log;
    ManagerMemberStruct *member = nullptr;
    EXPECT_EQ(Identify(outgoing, incoming, &member), 0);
    EXPECT_EQ(member, nullptr);
    EXPECT_TRUE(log.Contains(c.Line)) << log.Text;
    EXPECT_EQ(incoming->State == kBitPeerFailure, c.Failure);
    BitPeer_Close(&incoming);
    int32_t handshakes = -1;
    Manager_GetHandshakeCount(listener.Manager, &handshakes);
    EXPECT_EQ(handshakes, 0);  // a dropped connection is no longer counted
  }
}

}  // namespace
