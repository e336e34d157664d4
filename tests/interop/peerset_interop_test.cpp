// One download's peer set against python3-libtorrent on loopback, driven only by its service
// pass: it dials a libtorrent seed from its candidate list and fetches every piece (falling back
// through the connection kinds when the seed refuses encryption), and it takes a libtorrent
// leecher's incoming connection, once identified, and serves it every piece.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "tests/BASE/peerwire_fixture.h"
#include "tests/interop/lt_fixture.h"
#include "tests/interop/peer_fixture.h"

namespace {

using namespace wire_test;

constexpr int kPieces = 40;
constexpr int kPieceLength = 32768;

struct SetCase {
  const char *Enc;  // libtorrent's policy
  uint32_t Flow;    // the kind our set ends on
};

// Runs once per row of Policies. The members are destroyed in reverse order: lt is stopped first,
// while the folders it uses still exist, then the engine goes before its folder, and started goes
// last.
struct LibtorrentSwarm : testing::TestWithParam<SetCase> {
  TransportsStarted started;
  void SetUp() override {
    FAIL_WITHOUT(HaveLibtorrent(), "python3-libtorrent");
    // 40 * 32768 - 4321 = 1306399 bytes: still 40 pieces, but the last holds only 28447, so a
    // short final piece is covered too.
    payload = Bytes(static_cast<int64_t>(kPieces) * kPieceLength - 4321, 41);
    torrent = files.File("set.torrent");
    WriteFile(torrent, MakeTorrent("set.bin", {{"set.bin", payload}}, kPieceLength));
    WriteFile(files.File("seed/set.bin"), payload);
  }
  // Opens our side of the swarm. The out folder is new, so the scan finds nothing to keep; with
  // seed true every piece is then written from the payload before the set exists, and with false
  // the download starts empty.
  void Ours(bool seed) {
    ASSERT_EQ(engine.Open(torrent, folder.File("out")), 1);
    ASSERT_EQ(Content_ScanExisting(engine.Content, 1), 1);
    if (seed) {
      ASSERT_EQ(WriteAllBlocks(engine, payload, 9, 16384), kPieces);
    }
    Piece_Open(&picker);
    Piece_SetParent(picker, engine.Base);
    BitBase_Open(&set);
    BitBase_SetParent(set, engine.Base);
    BitBase_SetPicker(set, picker);
    // Picker and set point at each other, so both must be open before they are linked; the set is
    // activated only once the links are in place.
    Piece_SetPeerSet(picker, set);
    BitBase_SetActive(set, 1);
  }
  void TearDown() override {
    // Runs even when SetUp or Ours stopped early, hence the null checks. The set goes first
    // because it still refers to the picker.
    if (set != nullptr) BitBase_Close(&set);
    if (picker != nullptr) Piece_Close(&picker);
  }
  TempFolder files;
  TempFolder folder;
  Engine engine{folder.Path};
  std::string payload, torrent;
  PieceStruct *picker = nullptr;
  BitBaseStruct *set = nullptr;
  PeerProcess lt;
};

TEST_P(LibtorrentSwarm, OurSetDialsALibtorrentSeedAndFetchesEveryPiece) {
  Ours(false);
  int port = Peer_FreePort();
  ASSERT_TRUE(lt.Start("lt-seed", {"/usr/bin/python3", LibtorrentScript(), "seed", torrent, files.File("seed"),
                                   std::to_string(port), "--enc", GetParam().Enc},
                       [&] { return lt.ReadLog().find("READY") != std::string::npos; }, 30000))
      << lt.ReadLog();
  IPListStruct *candidates = nullptr;
  Base_GetIPList(engine.Base, &candidates);
  const uint8_t loopback[4] = {127, 0, 0, 1};
  IPListMemberStruct *entry = nullptr;
  // The only candidate, so any piece that arrives came from this seed.
  IPList_AddMember(candidates, &entry, kIPKindPeer, loopback, port);
  LogCapture log;
  uint32_t flow = 0;
  // Each round sleeps at least 100 microseconds, so the limit is 30 seconds or more before the
  // test gives up.
  for (int round = 0; round < 300000 && engine.HavePieces().size() < kPieces; round++) {
    BitBase_Process(set);
    // Noted while a connection is good, because the head may be gone or replaced by the time the
    // loop ends; the last good kind wins.
    if (set->Head != nullptr && set->Head->Peer->State == kBitPeerGood) flow = set->Head->Peer->Flow;
    usleep(100);
  }
  EXPECT_EQ(engine.HavePieces().size(), static_cast<size_t>(kPieces))
      << log.Text.substr(log.Text.size() > 3000 ? log.Text.size() - 3000 : 0) << "\n" << lt.ReadLog();
  EXPECT_EQ(engine.BytesLeft(), 0u);
  EXPECT_EQ(flow, GetParam().Flow);
  if (GetParam().Flow == kBitPeerFlowNormal) {
    EXPECT_TRUE(log.Contains("Failed to connect using [PE], trying [Munge]")) << log.Text;
    EXPECT_TRUE(log.Contains("Failed to connect using [Munge], trying [Normal]"));
  }
  uint64_t totals[5];
  BitBase_GetTotals(set, &totals[0], &totals[1], &totals[2], &totals[3], &totals[4]);
  EXPECT_EQ(totals[2], payload.size());  // confirmed
  EXPECT_EQ(totals[3], 0u);              // nothing corrupt
}

TEST_P(LibtorrentSwarm, ALibtorrentLeecherDiallingUsIsHandedToTheSetAndServed) {
  Ours(true);
  uint32_t ourPort = 0;
  // Opened before the leecher starts, since its port is one of the leecher's arguments.
  TransportStruct *listener = LoopbackListener(&ourPort);
  ASSERT_NE(listener, nullptr);
  int port = Peer_FreePort();
  ASSERT_TRUE(lt.Start("lt-get", {"/usr/bin/python3", LibtorrentScript(), "get", torrent, files.File("get"),
                                  std::to_string(port), std::to_string(ourPort), "--enc", GetParam().Enc},
                       [&] { return lt.ReadLog().find("READY") != std::string::npos; }, 30000))
      << lt.ReadLog();
  // The manager's side of an incoming connection: accept, identify, hand to the download's set.
  BitPeerStruct *pending = nullptr;
  int joined = 0;
  for (int round = 0; round < 300000 && lt.ReadLog().find("DONE") == std::string::npos; round++) {
    // One connection is taken in the whole test: none is accepted while one is being identified or
    // after one has joined.
    if (pending == nullptr && !joined) {
      TransportStruct *accepted = nullptr;
      if (Transport_Accept(listener, &accepted) && accepted != nullptr) {
        // Identify is called again every round, so a read must not block the loop and with it the
        // set's own pass.
        Transport_SetBlocking(accepted, 0);
        BitPeer_Open(&pending);
        BitPeer_SetTransport(pending, accepted);
      }
    }
    if (pending != nullptr) {
      ManagerMemberStruct *member = nullptr;
      // A result of 1 with member still null means not identified yet, and the next round tries
      // again; any other result ends the test.
      ASSERT_EQ(BitPeer_Identify(pending, engine.Manager, &member), 1) << pending->Status;
      if (member != nullptr) {
        ASSERT_EQ(member, engine.Member);
        Manager_ReleaseMember(engine.Manager, &member);
        ASSERT_EQ(BitBase_AcceptPeer(set, nullptr, pending), 1);
        // From here the connection is driven by BitBase_Process alone; clearing the pointer keeps
        // the loop from identifying it again.
        pending = nullptr;
        joined = 1;
      }
    }
    BitBase_Process(set);
    usleep(100);
  }
  Transport_Destroy(&listener);
  ASSERT_TRUE(joined) << lt.ReadLog();
  // DONE may show in the log before the file is complete on disk, so the comparison is retried for
  // about 5 seconds (100 * 50 ms).
  for (int wait = 0; wait < 100 && ReadFile(files.File("get/set.bin")) != payload; wait++) usleep(50000);
  EXPECT_TRUE(ReadFile(files.File("get/set.bin")) == payload) << lt.ReadLog();
  uint64_t totals[5];
  BitBase_GetTotals(set, &totals[0], &totals[1], &totals[2], &totals[3], &totals[4]);
  // A lower bound, not an equality: a block sent twice would raise the count above the payload's
  // size.
  EXPECT_GE(totals[1], payload.size());
  uint64_t in = 0, out = 0;
  BitBase_GetTransferTotals(set, &in, &out);
  EXPECT_EQ(in, 1u);
}

// With encryption enabled libtorrent takes our first kind (PE); with it disabled it hangs up on
// PE and on Munge, and the set falls back to the plain handshake.
INSTANTIATE_TEST_SUITE_P(Policies, LibtorrentSwarm,
                         testing::Values(SetCase{"enabled", kBitPeerFlowPE}, SetCase{"disabled", kBitPeerFlowNormal}),
                         [](const testing::TestParamInfo<SetCase> &info) { return std::string(info.param.Enc); });

}  // namespace
