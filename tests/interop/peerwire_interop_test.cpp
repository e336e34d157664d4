// One of our peer connections against a python3-libtorrent session on loopback, without a
// tracker: we fetch a torrent from a libtorrent seed, and a libtorrent leecher fetches it from us,
// with the plain handshake, with and without the Fast extension on our side. Every piece is
// verified on the receiving side.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/manager.h"
#include "tests/BASE/peerwire_fixture.h"
#include "tests/interop/lt_fixture.h"
#include "tests/interop/peer_fixture.h"
#include "tests/support/netns.h"

namespace {

using namespace wire_test;

constexpr int kPieces = 40;
constexpr int kPieceLength = 32768;

struct InteropCase {
  uint32_t Flow;      // our kind
  uint32_t Fast;      // offered on our side
  const char *Enc;    // libtorrent's policy
  const char *Level;  // libtorrent's allowed level
};

struct LibtorrentPeer : testing::TestWithParam<InteropCase> {
  TransportsStarted started;
  void SetUp() override {
    FAIL_WITHOUT(HaveLibtorrent(), "python3-libtorrent");
    // A namespace of its own: a port picked here cannot be taken by a parallel test's listener
    // while the seed starts.
    std::string why;
    ASSERT_TRUE(NetnsEnter(nullptr, &why)) << why;
    payload = Bytes(static_cast<int64_t>(kPieces) * kPieceLength - 4321, 31);
    torrent = files.File("lt.torrent");
    WriteFile(torrent, MakeTorrent("lt.bin", {{"lt.bin", payload}}, kPieceLength));
    WriteFile(files.File("seed/lt.bin"), payload);
  }
  // Our download of the torrent with one connection in its peer set.
  void Ours(bool seed) {
    ASSERT_EQ(engine.Open(torrent, folder.File("out")), 1);
    ASSERT_EQ(Content_ScanExisting(engine.Content, 1), 1);
    if (seed) {
      ASSERT_EQ(WriteAllBlocks(engine, payload, 9, 16384), kPieces);
    }
    swarm.Open(engine.Base, "-KO0001-interopinter", GetParam().Fast);
    peer = swarm.Peer;
    BitPeer_SetFlowType(peer, GetParam().Flow);
  }
  bool Encrypted() const { return GetParam().Flow == kBitPeerFlowPE || GetParam().Flow == kBitPeerFlowPlainText; }
  // The connection's first state: the key exchange for encrypted kinds, else the handshake step.
  void Begin(int incoming) {
    if (Encrypted()) {
      ASSERT_EQ(BitPeer_SetupKeyExchange(peer, incoming), 1);
      peer->State = kBitPeerKeyExchange;
    } else {
      peer->State = incoming ? kBitPeerContact : kBitPeerSelect;
    }
  }
  void TearDown() override { swarm.Close(); }
  // A libtorrent leecher started to dial our loopback listener; accepted is the connection,
  // non-blocking.
  void DialledByLibtorrent(TransportStruct **accepted) {
    uint32_t ourPort = 0;
    TransportStruct *listener = LoopbackListener(&ourPort);
    ASSERT_NE(listener, nullptr);
    int port = Peer_FreePort();
    ASSERT_TRUE(lt.Start("lt-get", {"/usr/bin/python3", LibtorrentScript(), "get", torrent, files.File("get"),
                                    std::to_string(port), std::to_string(ourPort), "--enc", GetParam().Enc, "--level",
                                    GetParam().Level},
                         [&] { return lt.ReadLog().find("READY") != std::string::npos; }, 30000))
        << lt.ReadLog();
    *accepted = nullptr;
    for (int tries = 0; *accepted == nullptr && tries < 10000; tries++) {
      Transport_Accept(listener, accepted);
      if (*accepted == nullptr) usleep(1000);
    }
    Transport_Destroy(&listener);
    ASSERT_NE(*accepted, nullptr) << lt.ReadLog();
    Transport_SetBlocking(*accepted, 0);
  }
  // A peer that completes closes its connection to a seed: that is the end, not a failure,
  // once it reports completion.
  int Failed(const char *step) {
    for (int wait = 0; wait < 60; wait++) {
      if (done && done()) return 1;
      usleep(50000);
    }
    failure = step;
    return 0;
  }
  // Runs our connection until done() holds; 0 when it failed first (failure names the step).
  int Run(const std::function<bool()> &until) {
    done = until;
    for (int round = 0; round < 200000 && !done(); round++) {
      if (peer->State == kBitPeerKeyExchange && !BitPeer_KeyExchange(peer, kBitPeerNegotiate)) return Failed("key exchange");
      if (peer->State == kBitPeerContact && !BitPeer_SyncHandshake(peer, kBitPeerSelect)) return 0;
      if (peer->State == kBitPeerSelect && !BitPeer_StartHandshake(peer, kBitPeerNegotiate)) return 0;
      if (peer->State == kBitPeerNegotiate && !BitPeer_ReadHandshake(peer, kBitPeerGood)) return 0;
      if (peer->State == kBitPeerGood) {
        if (!BitPeer_ReadHandler(peer)) return Failed("read handler");
        if (!BitPeer_WriteHandler(peer)) return Failed("write handler");
        if (peer->PeerInterested && !BitPeer_SendFlow(peer, kStreamUnchoke)) return Failed("unchoke");
      }
      usleep(200);
    }
    return done() ? 1 : 0;
  }
  TempFolder files;
  TempFolder folder;
  Engine engine{folder.Path};
  std::string payload, torrent;
  Swarm swarm;
  BitPeerStruct *peer = nullptr;
  PeerProcess lt;
  std::string failure;
  std::function<bool()> done;
};

TEST_P(LibtorrentPeer, WeFetchEveryPieceFromALibtorrentSeed) {
  Ours(false);
  int port = Peer_FreePort();
  ASSERT_TRUE(lt.Start("lt-seed", {"/usr/bin/python3", LibtorrentScript(), "seed", torrent, files.File("seed"), std::to_string(port),
                                   "--enc", GetParam().Enc, "--level", GetParam().Level},
                       [&] { return lt.ReadLog().find("READY") != std::string::npos; }, 30000))
      << lt.ReadLog();
  TransportStruct *transport = nullptr;
  Transport_Create(&transport);
  Transport_SetType(transport, kTransportNormal);
  Transport_OpenSocket(transport, kSocketTCP);
  IPv4Address loopback = {{127, 0, 0, 1}};
  ASSERT_EQ(Transport_Connect(transport, &loopback, static_cast<uint32_t>(port)), 1);
  Transport_SetBlocking(transport, 0);
  BitPeer_SetTransport(peer, transport);
  Begin(0);
  EXPECT_EQ(Run([&] { return engine.HavePieces().size() == static_cast<size_t>(kPieces); }), 1)
      << peer->Status << "\n" << lt.ReadLog();
  EXPECT_EQ(peer->GoodPieces, kPieces);
  EXPECT_EQ(peer->CorruptPieces, 0);
  EXPECT_EQ(peer->Fast, GetParam().Fast);
  EXPECT_EQ(peer->Flow, GetParam().Flow);
  if (GetParam().Fast) {
    // libtorrent sends HAVE_ALL and its allowed-fast set once both sides offer the extension.
    EXPECT_TRUE(BitField_IsFull(peer->PeerMap));
    EXPECT_GT(peer->AllowedFastCount, 0);
  }
}

TEST_P(LibtorrentPeer, ALibtorrentLeecherFetchesEveryPieceFromUs) {
  Ours(true);
  TransportStruct *accepted = nullptr;
  ASSERT_NO_FATAL_FAILURE(DialledByLibtorrent(&accepted));
  BitPeer_SetTransport(peer, accepted);
  Begin(1);  // incoming: the peer's handshake or key comes first
  LogCapture log;
  peer->Verbose = 1;
  EXPECT_EQ(Run([&] { return lt.ReadLog().find("DONE") != std::string::npos; }), 1)
      << failure << ": " << log.Text.substr(log.Text.size() > 1500 ? log.Text.size() - 1500 : 0) << "\n" << lt.ReadLog();
  // The session ends by itself once it has reported; its files are then complete on disk.
  for (int wait = 0; wait < 100 && kill(lt.Pid, 0) == 0 && lt.ReadLog().find("DONE") != std::string::npos; wait++) {
    usleep(50000);
  }
  EXPECT_TRUE(ReadFile(files.File("get/lt.bin")) == payload);
  EXPECT_EQ(peer->Errors, 0);
  EXPECT_EQ(peer->Fast, GetParam().Fast);
  // As the receiving side we take plaintext whenever the peer offers it.
  uint32_t chosen = Encrypted() && std::string(GetParam().Level) == "both" ? kBitPeerFlowPlainText : GetParam().Flow;
  EXPECT_EQ(peer->Flow, chosen);
}

// The session dials our listener; the accepted connection is identified across the manager's
// downloads (a second, unrelated download comes first in the list) before it joins ours.
TEST_P(LibtorrentPeer, ALibtorrentSessionDiallingUsIsIdentified) {
  Ours(true);
  ManagerMemberStruct *decoy = nullptr;
  ASSERT_EQ(Manager_AddMember(engine.Manager, &decoy), 1);
  BaseStruct *decoyBase = nullptr;
  ContentStruct *decoyContent = nullptr;
  Manager_GetMemberBase(engine.Manager, decoy, &decoyBase);
  Base_GetContent(decoyBase, &decoyContent);
  WriteFile(files.File("decoy.torrent"), MakeTorrent("decoy.bin", {{"decoy.bin", Bytes(65536, 5)}}, kPieceLength));
  Content_SetSource(decoyContent, kContentSourceFile, files.File("decoy.torrent").c_str());
  ASSERT_EQ(Content_Initialize(decoyContent), 1);
  TransportStruct *accepted = nullptr;
  ASSERT_NO_FATAL_FAILURE(DialledByLibtorrent(&accepted));
  BitPeerStruct *incoming = nullptr;
  BitPeer_Open(&incoming);
  BitPeer_SetTransport(incoming, accepted);
  ManagerMemberStruct *member = nullptr;
  for (int round = 0; round < 20000 && member == nullptr; round++) {
    ASSERT_EQ(BitPeer_Identify(incoming, engine.Manager, &member), 1) << incoming->Status << "\n" << lt.ReadLog();
    usleep(500);
  }
  ASSERT_EQ(member, engine.Member) << incoming->Status;
  Manager_ReleaseMember(engine.Manager, &member);
  EXPECT_EQ(incoming->Flow, Encrypted() ? kBitPeerFlowPE : kBitPeerFlowNormal);
  BitPeer_SetParent(incoming, engine.Base);
  BitBase_AddPeer(swarm.Set, incoming, nullptr, 0);
  peer = incoming;
  EXPECT_EQ(Run([&] { return lt.ReadLog().find("DONE") != std::string::npos; }), 1)
      << failure << ": " << peer->Status << "\n" << lt.ReadLog();
  uint32_t chosen = Encrypted() && std::string(GetParam().Level) == "both" ? kBitPeerFlowPlainText : GetParam().Flow;
  EXPECT_EQ(peer->Flow, chosen);
  BitPeer_CloseConnection(peer, "test", 0);
  Manager_RemoveMember(engine.Manager, decoy);
  Manager_ReleaseMember(engine.Manager, &decoy);
}

// libtorrent leechers open encrypted when allowed, so the plain rows forbid it there.
INSTANTIATE_TEST_SUITE_P(Kinds, LibtorrentPeer,
                         testing::Values(InteropCase{kBitPeerFlowNormal, 0, "disabled", "both"},
                                         InteropCase{kBitPeerFlowNormal, 1, "disabled", "both"},
                                         InteropCase{kBitPeerFlowPE, 1, "forced", "rc4"},
                                         InteropCase{kBitPeerFlowPE, 0, "forced", "both"},
                                         InteropCase{kBitPeerFlowPlainText, 1, "forced", "plaintext"}),
                         [](const testing::TestParamInfo<InteropCase> &info) {
                           char name[32];
                           BitPeer_FlowName(info.param.Flow, name, sizeof(name));
                           return std::string(name) + (info.param.Fast ? "Fast" : "") + "_" + info.param.Level;
                         });

}  // namespace
