// The peer connection's own interface to the other modules: figures come out in the order the
// callers name them (received before sent, ours before theirs, the peer's side before ours),
// the unchoked durations count the running interval only for a side unchoked now, and every
// call checks its handle.
#include <gtest/gtest.h>

#include "BASE/bitpeer.h"
#include "BASE/slice.h"
#include "tests/BASE/engine_fixture.h"

namespace {

using namespace engine_test;

// Each test gets a connection with an open download behind it. The 100000 byte payload in pieces
// of 32768 makes four pieces, the last only 1696 bytes long. TearDown closes the peer while the
// engine it was given as parent is still alive, because members are destroyed only after TearDown.
struct PeerAccess : testing::Test {
  void SetUp() override {
    WriteFile(folder.File("t.torrent"), MakeTorrent("t.bin", {{"t.bin", Bytes(100000, 2)}}, 32768));
    ASSERT_EQ(engine.Open(folder.File("t.torrent"), folder.File("out")), 1);
    BitPeer_Open(&peer);
    BitPeer_SetParent(peer, engine.Base);
  }
  void TearDown() override { BitPeer_Close(&peer); }
  // Must stay above engine, whose initialiser reads folder.Path; members are built in the order
  // they are declared.
  TempFolder folder;
  VirtualClock clock;
  Engine engine{folder.Path};
  BitPeerStruct *peer = nullptr;
};

TEST_F(PeerAccess, FiguresComeOutInTheOrderTheCallersName) {
  // A new connection: both sides choke, nobody is interested.
  EXPECT_EQ(BitPeer_IsChoking(peer), 1);
  EXPECT_EQ(BitPeer_IsPeerChoking(peer), 1);
  EXPECT_EQ(BitPeer_IsInterested(peer), 0);
  EXPECT_EQ(BitPeer_IsPeerInterested(peer), 0);
  // The fields are set directly, so no wire traffic is needed. Clearing WeChokePeer must turn
  // BitPeer_IsChoking to 0, which shows that it reports our side and not the peer's.
  peer->PeerInterested = 1;
  peer->WeChokePeer = 0;
  EXPECT_EQ(BitPeer_IsPeerInterested(peer), 1);
  EXPECT_EQ(BitPeer_IsChoking(peer), 0);

  // Five different values, so that any two outputs swapped in BitPeer_GetTotals would show: slot 0
  // must hold 1 and slot 4 must hold 5.
  peer->Received = 1, peer->Sent = 2, peer->Confirmed = 3, peer->Corrupt = 4, peer->Discarded = 5;
  uint64_t totals[5] = {};
  BitPeer_GetTotals(peer, &totals[0], &totals[1], &totals[2], &totals[3], &totals[4]);
  for (int at = 0; at < 5; at++) EXPECT_EQ(totals[at], static_cast<uint64_t>(at + 1)) << at;

  // One block in our queue against two in the peer's, again to tell the two outputs apart.
  Slice_Add(peer->RequestQueue, 0, 0, 16384);
  for (int32_t offset : {0, 16384}) Slice_Add(peer->PeerRequestQueue, 1, offset, 16384);
  int32_t ours = 0, theirs = 0;
  BitPeer_GetQueueCounts(peer, &ours, &theirs);
  EXPECT_EQ(ours, 1);
  EXPECT_EQ(theirs, 2);

  peer->DownloadActivity = 10, peer->UploadActivity = 20;
  peer->ReceiveInterval = 0.5, peer->SendInterval = 0.25;
  peer->UnchokedByPeerAt = 30, peer->WeUnchokedAt = 40;
  // The three getters share one signature, so a table can drive them. The values are exactly
  // representable as doubles, which lets the loop compare with EXPECT_EQ.
  const struct {
    const char *Name;
    int (*Read)(BitPeerStruct *, double *, double *);
    double First, Second;
  } pairs[] = {{"activity", BitPeer_GetActivityTimes, 10, 20},
               {"intervals", BitPeer_GetBlockIntervals, 0.5, 0.25},
               {"unchoke times", BitPeer_GetUnchokeTimes, 30, 40}};
  for (const auto &pair : pairs) {
    double first = 0, second = 0;
    pair.Read(peer, &first, &second);
    EXPECT_EQ(first, pair.First) << pair.Name;
    EXPECT_EQ(second, pair.Second) << pair.Name;
  }
}

TEST_F(PeerAccess, UnchokedDurationsCountTheRunningIntervalOnlyForASideUnchokedNow) {
  clock.AdvanceMs(60000);
  // The ages of 5 and 9 seconds are set from this reading, and the getter must see the same time
  // for the sums below to hold; real time passing in between would break them.
  double now = Time_GetSeconds();
  peer->UnchokedByPeerTotal = 100;
  peer->WeUnchokedTotal = 7;
  peer->UnchokedByPeerAt = now - 5;
  peer->WeUnchokedAt = now - 9;
  const struct {
    uint8_t PeerChokesUs, WeChokePeer;
    // The flags are choke flags, so 0 means unchoked and adds the running interval: 100 + 5 = 105
    // by the peer, 7 + 9 = 16 by us. With a flag at 1 the stored total comes back alone.
    double ByPeer, ByUs;
  } cases[] = {{1, 1, 100, 7}, {0, 1, 105, 7}, {1, 0, 100, 16}, {0, 0, 105, 16}};
  for (const auto &one : cases) {
    peer->PeerChokesUs = one.PeerChokesUs;
    peer->WeChokePeer = one.WeChokePeer;
    double byPeer = 0, byUs = 0;
    // The totals are not reset between cases, so the getter must leave them untouched: if the
    // second case stored its 105, the third would no longer read 100.
    BitPeer_GetUnchokedDurations(peer, &byPeer, &byUs);
    EXPECT_DOUBLE_EQ(byPeer, one.ByPeer) << int(one.PeerChokesUs) << int(one.WeChokePeer);
    EXPECT_DOUBLE_EQ(byUs, one.ByUs) << int(one.PeerChokesUs) << int(one.WeChokePeer);
  }
}

TEST(PeerAccessDeath, EveryCallChecksItsHandle) {
  TransportStruct *transport = nullptr;
  double a = 0, b = 0;
  EXPECT_FATAL_REPORT(BitPeer_GetTransport(nullptr, &transport), "Pointer is NULL");
  EXPECT_FATAL_REPORT(BitPeer_IsChoking(nullptr), "Pointer is NULL");
  // A stand-alone struct that has only the leading ClassCheck pointer. The handle check has to
  // refuse it before any other field is read, since nothing of a BitPeerStruct lies behind it.
  struct {
    const char *ClassCheck = "other.c";
  } foreign;
  auto *wrong = reinterpret_cast<BitPeerStruct *>(&foreign);
  EXPECT_FATAL_REPORT(BitPeer_SetMaxRequests(wrong, 3), "Struct mismatch pointer \\(0x[0-9A-Fa-f]+:other\\.c != bitpeer\\.c\\)");
  EXPECT_FATAL_REPORT(BitPeer_GetUnchokedDurations(wrong, &a, &b), "Struct mismatch pointer");
  BitPeerStruct *peer = nullptr;
  BitPeer_Open(&peer);
  // The handle is valid here; it is the null output pointer that has to be reported.
  EXPECT_FATAL_REPORT(BitPeer_GetActivityTimes(peer, nullptr, &b), "Pointer is NULL");
  BitPeer_Close(&peer);
}

}  // namespace
