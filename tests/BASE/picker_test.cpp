// Piece picker over a simulated swarm: our peer set's connections with chosen piece maps and
// timings, the content's have, wanted and reserved sets, and every order mode.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/picker.h"
#include "BASE/slice.h"
#include "BASE/webbase.h"
#include "BASE/webpeer.h"
#include "runtime/bitfield.h"
#include "runtime/random.h"
#include "tests/BASE/engine_fixture.h"
#include "tests/BASE/wire_fixture.h"

namespace {

using namespace engine_test;
using Block = std::tuple<int32_t, int32_t, int32_t>;

constexpr int kPieces = 20;
constexpr int kPieceLength = 32768;  // two blocks of 16384

struct PickerFixture : testing::Test {
  void SetUp() override {
    std::string torrent = folder.File("t.torrent");
    WriteFile(torrent, MakeTorrent("p.bin", {{"p.bin", Bytes(kPieces * kPieceLength - 1000, 5)}}, kPieceLength));
    ASSERT_EQ(engine.Open(torrent, folder.File("out")), 1);
    ASSERT_EQ(engine.PieceCount(), kPieces);
    Piece_Open(&picker);
    Piece_SetParent(picker, engine.Base);  // with the download's peer set and web-source set
    Piece_SetLogEnabled(picker, 1);        // as the download sets it
    Base_GetBitBase(engine.Base, &set);
    Base_GetWebBase(engine.Base, &web);
    BitBase_SetPicker(set, picker);
    Random_Create(&random);
    Random_Seed(random, 7);
    Random_Create(&twin);
    Random_Seed(twin, 7);
    Piece_SetRandom(picker, random);
    Content_GetReservedBitfield(engine.Content, &reserved);
  }
  void TearDown() override {
    DropPeers();
    BitBase_SetPicker(set, nullptr);
    Piece_Close(&picker);
    Random_Destroy(&random);
    Random_Destroy(&twin);
  }
  // A connection in state Good whose peer has the given pieces (all when empty).
  BitPeerStruct *AddPeer(const std::vector<int> &pieces, double receiveInterval = 0.1) {
    BitPeerStruct *peer = nullptr;
    BitPeer_Open(&peer);
    BitPeer_SetParent(peer, engine.Base);
    if (pieces.empty()) BitField_SetAll(peer->PeerMap);
    for (int piece : pieces) BitField_Set(peer->PeerMap, piece);
    BitField_Recount(peer->PeerMap);
    peer->State = kBitPeerGood;
    peer->ReceiveInterval = receiveInterval;
    BitBase_AddPeer(set, peer, nullptr, 0);
    return peer;
  }
  // Closes and frees every connection of the set (their queues go to the picker).
  void DropPeers() {
    BitBaseMemberStruct *node = nullptr;
    for (int more = BitBase_FirstMember(set, &node); more; more = BitBase_NextMember(set, node, &node)) {
      BitBase_RemoveMember(set, node);
    }
    BitBase_PurgeMembers(set, 1);
  }
  void SetHave(int piece) {
    BitFieldStruct *have = nullptr;
    Content_GetBitfield(engine.Content, &have);
    Content_LockState(engine.Content);
    BitField_Set(have, piece);
    Content_UnlockState(engine.Content);
  }
  // One request refill as a connection makes it; -1 when the picker found nothing.
  int32_t Choose(BitPeerStruct *peer, uint32_t mode, uint32_t *fromList = nullptr) {
    Piece_SetOrderMode(picker, mode);
    int32_t chosen = -1;
    uint32_t listed = 9;
    int result = Piece_ChooseNext(picker, peer, peer->PeerMap, 1, 1, 0, peer->RequestQueue, 1, &chosen, &listed);
    if (fromList != nullptr) *fromList = listed;
    return result ? chosen : -1;
  }
  static std::vector<Block> Blocks(SliceListStruct *list) {
    std::vector<Block> blocks;
    SliceStruct *node = nullptr;
    for (Slice_First(list, &node); node != nullptr; Slice_Next(list, node, &node)) {
      blocks.emplace_back(node->Piece, node->Offset, node->Length);
    }
    return blocks;
  }
  TempFolder folder;
  Engine engine{folder.Path};
  PieceStruct *picker = nullptr;
  BitBaseStruct *set = nullptr;  // the download's own
  WebBaseStruct *web = nullptr;
  RandomStruct *random = nullptr;
  RandomStruct *twin = nullptr;  // same seed: predicts the picker's draws
  BitFieldStruct *reserved = nullptr;
};

TEST_F(PickerFixture, SequentialStartsAtTheSequentialStartAndWraps) {
  BitPeerStruct *peer = AddPeer({2, 5, 9, 15});
  struct Case {
    int32_t Start, Expected;
  } cases[] = {{0, 2}, {5, 5}, {6, 9}, {16, 2}, {500, 2}, {-3, 2}};
  for (const Case &c : cases) {
    Piece_SetSequentialStart(picker, c.Start);
    EXPECT_EQ(Choose(peer, kPieceSequential), c.Expected) << c.Start;
    Slice_Clear(peer->RequestQueue);
  }
  // The last piece itself is where a start beyond the end begins.
  BitPeerStruct *last = AddPeer({1, kPieces - 1});
  Piece_SetSequentialStart(picker, kPieces + 10);
  EXPECT_EQ(Choose(last, kPieceSequentialRanged), kPieces - 1);
  EXPECT_EQ(Blocks(last->RequestQueue), (std::vector<Block>{{19, 0, 16384}, {19, 16384, 15384}}));
}

TEST_F(PickerFixture, BackwardTakesTheHighestCandidate) {
  BitPeerStruct *peer = AddPeer({3, 7, 11});
  EXPECT_EQ(Choose(peer, kPieceBackward), 11);
  EXPECT_EQ(Choose(peer, kPieceBackward), 7);  // 11 is now reserved by our own queue
  EXPECT_TRUE(BitField_IsSet(reserved, 11) && BitField_IsSet(reserved, 7));
}

TEST_F(PickerFixture, RandomDrawsOverAllPiecesOrOverTheCandidatesInOrder) {
  BitPeerStruct *seed = AddPeer({});
  uint32_t draw = Random_Next(twin);
  EXPECT_EQ(Choose(seed, kPieceRandom), static_cast<int32_t>(draw % kPieces));
  Slice_Clear(seed->RequestQueue);

  std::vector<int> pieces = {1, 4, 6, 13, 18};
  BitPeerStruct *peer = AddPeer(pieces);
  for (int round = 0; round < 5; round++) {
    std::vector<int> left;
    for (int piece : pieces) {
      if (!BitField_IsSet(reserved, piece)) left.push_back(piece);
    }
    draw = Random_Next(twin);
    EXPECT_EQ(Choose(peer, kPieceRandom), left[draw % left.size()]);
  }
  EXPECT_EQ(Choose(peer, kPieceRandom), -1);  // nothing left and no slower holder
}

TEST_F(PickerFixture, ScarcityTakesTheRarestHeldPieceAndBreaksTiesByTheDraw) {
  // Availability: piece 3 and 8 one source each (the requester), 5 two, the rest three or more.
  BitPeerStruct *peer = AddPeer({3, 5, 8, 10});
  AddPeer({5, 10, 12});
  AddPeer({10, 12});
  uint32_t draw = Random_Next(twin);
  int32_t expected = draw % 2 == 0 ? 3 : 8;
  EXPECT_EQ(Choose(peer, kPieceScarcity), expected);
  Random_Next(twin);
  EXPECT_EQ(Choose(peer, kPieceScarcity), expected == 3 ? 8 : 3);
  Random_Next(twin);
  EXPECT_EQ(Choose(peer, kPieceScarcity), 5);
  Random_Next(twin);
  EXPECT_EQ(Choose(peer, kPieceScarcity), 10);
  // Counts are capped: halving keeps every held piece above zero.
  uint8_t counts[kPieces];
  EXPECT_EQ(BitBase_AddAvailability(set, 1, counts, kPieces), 1);
  EXPECT_EQ(counts[10], 3);
  EXPECT_EQ(counts[0], 0);
  uint8_t big[4] = {0, 1, 2, 251};
  BitBase_HalveAvailability(set, big, 4);
  EXPECT_EQ(std::vector<int>(big, big + 4), (std::vector<int>{0, 1, 1, 125}));
}

TEST_F(PickerFixture, ScarcityWithNoCountedCandidateStillPicksOne) {
  // A source outside the peer set: no candidate has a count, and the last piece is verified.
  SetHave(kPieces - 1);
  SliceListStruct *web = nullptr;
  Slice_Open(&web);
  Slice_SetParent(web, engine.Base);
  Piece_SetOrderMode(picker, kPieceScarcity);
  uint32_t draw = Random_Next(twin);
  int32_t chosen = -1;
  uint32_t fromList = 9;
  EXPECT_EQ(Piece_ChooseNext(picker, nullptr, nullptr, 0, 0, 0, web, 1, &chosen, &fromList), 1);
  EXPECT_EQ(chosen, static_cast<int32_t>(draw % (kPieces - 1)));
  EXPECT_FALSE(Slice_IsEmpty(web));
  Slice_Clear(web);
  Slice_Close(&web);
}

// Partial peers beside a web source: every web source counts once more for every piece, so the
// pieces only it can serve are the rarest for it and come first; a peer's order is unchanged.
TEST_F(PickerFixture, ScarcityCountsEveryWebSourceOnceForEveryPiece) {
  std::vector<int> low, high;
  for (int piece = 0; piece < 5; piece++) low.push_back(piece);
  for (int piece = 5; piece < 10; piece++) high.push_back(piece);
  std::vector<int> both = low;
  both.insert(both.end(), high.begin(), high.end());
  BitPeerStruct *wide = AddPeer(both);
  AddPeer(low);
  WebPeerStruct *source = nullptr;
  WebBase_CreatePeer(web, "http://127.0.0.1:1/", "w", &source);
  uint8_t counts[kPieces];
  EXPECT_EQ(Base_AddAvailability(engine.Base, counts, kPieces), 1);
  EXPECT_EQ(std::vector<int>({counts[0], counts[5], counts[10], counts[19]}), (std::vector<int>{3, 2, 1, 1}));
  SliceListStruct *queue = nullptr;
  WebPeer_GetQueue(source, &queue);
  auto chooseForWeb = [&] {
    Piece_SetOrderMode(picker, kPieceScarcity);
    int32_t chosen = -1;
    uint32_t fromList = 9;
    return Piece_ChooseNext(picker, source, nullptr, 0, 0, 0, queue, 1, &chosen, &fromList) ? chosen : -1;
  };
  std::set<int32_t> first;
  for (int round = 0; round < 10; round++) first.insert(chooseForWeb());
  EXPECT_EQ(first, (std::set<int32_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  int32_t next = chooseForWeb();
  EXPECT_TRUE(next >= 5 && next <= 9) << next;
  int32_t peer = Choose(wide, kPieceScarcity);
  EXPECT_TRUE(peer >= 5 && peer <= 9 && peer != next) << peer;
}

TEST_F(PickerFixture, AvailabilityIsHalvedWhenAPassTakesACountAboveTheCap) {
  for (int index = 0; index < 260; index++) AddPeer(index % 2 == 0 ? std::vector<int>{} : std::vector<int>{0, 1});
  BitPeerStruct *closing = AddPeer({});
  closing->State = kBitPeerClose;  // not counted
  uint8_t counts[kPieces];
  BitBase_AddAvailability(set, 1, counts, kPieces);
  // Piece 0 counts every peer: the 251st pass takes it to 251, every count is halved (piece 2,
  // held by the even peers only, from 126 to 63), and the last nine passes add 9 and 4.
  EXPECT_EQ(counts[0], 134);
  EXPECT_EQ(counts[2], 67);
}

TEST_F(PickerFixture, CandidatesLeaveOutVerifiedReservedAndUnwantedPieces) {
  BitPeerStruct *peer = AddPeer({0, 1, 2, 3});
  SetHave(0);
  BitField_Set(reserved, 1);
  BitFieldStruct *wanted = nullptr;
  Content_GetWantedPieces(engine.Content, &wanted);
  BitField_Clear(wanted, 2);
  EXPECT_EQ(Choose(peer, kPieceSequential), 3);
  EXPECT_EQ(Choose(peer, kPieceSequential), -1);
  // A source without a map (a web seed with every piece) gets the rest, with no hand-off.
  SliceListStruct *web = nullptr;
  Slice_Open(&web);
  Slice_SetParent(web, engine.Base);
  Slice_SetBitField(web, reserved);
  int32_t chosen = -1;
  uint32_t fromList = 9;
  Piece_SetOrderMode(picker, kPieceSequentialRanged);
  EXPECT_EQ(Piece_ChooseNext(picker, nullptr, nullptr, 0, 0, 0, web, 3, &chosen, &fromList), 1);
  EXPECT_EQ(chosen, 4);
  EXPECT_EQ(fromList, 0u);
  int32_t pieces = 0;
  Slice_CountPieces(web, &pieces);
  EXPECT_EQ(pieces, 3);  // a run of consecutive pieces: 4, 5, 6
  Slice_Clear(web);
  Slice_Close(&web);
}

TEST_F(PickerFixture, PriorityComesBeforePartialsAndBothBeforeTheOrder) {
  BitPeerStruct *peer = AddPeer({});
  BitPeerStruct *stopping = AddPeer({});
  Slice_Add(stopping->RequestQueue, 6, 16384, 16384);
  Slice_Add(stopping->RequestQueue, 7, 0, 16384);
  Slice_Add(stopping->RequestQueue, 6, 0, 16384);  // the same piece after another one
  LogCapture log;
  BitPeer_CloseConnection(stopping, "Read Handler", 1);
  EXPECT_TRUE(log.Contains("Queue contains 3 members (3 unique pieces) (48k of 96k)")) << log.Text;
  EXPECT_TRUE(Slice_IsEmpty(stopping->RequestQueue));
  EXPECT_FALSE(BitField_IsSet(reserved, 6));
  EXPECT_EQ(Piece_SetPriority(picker, 12), 1);

  uint32_t fromList = 9;
  EXPECT_EQ(Choose(peer, kPieceSequential, &fromList), 12);
  EXPECT_EQ(fromList, 1u);
  Slice_Clear(peer->RequestQueue);
  // The partial run of piece 6 that heads the list moves; the later block of 6 waits its turn.
  EXPECT_EQ(Choose(peer, kPieceSequential, &fromList), 6);
  EXPECT_EQ(fromList, 1u);
  EXPECT_EQ(Blocks(peer->RequestQueue), (std::vector<Block>{{6, 16384, 16384}}));
  EXPECT_EQ(Blocks(picker->Partial), (std::vector<Block>{{7, 0, 16384}, {6, 0, 16384}}));
  Slice_Clear(peer->RequestQueue);
  // A web source never takes partials: it gets whole pieces by order, here piece 0.
  SliceListStruct *web = nullptr;
  Slice_Open(&web);
  Slice_SetParent(web, engine.Base);
  int32_t chosen = -1;
  EXPECT_EQ(Piece_ChooseNext(picker, nullptr, nullptr, 0, 0, 0, web, 1, &chosen, &fromList), 1);
  EXPECT_EQ(chosen, 0);
  EXPECT_EQ(fromList, 0u);
  Slice_Clear(web);
  Slice_Close(&web);
  // Piece 7 is taken whole by order: its partial block leaves the list.
  Piece_SetSequentialStart(picker, 7);
  Slice_Clear(picker->Partial);
  Slice_Add(picker->Partial, 7, 0, 16384);
  BitPeerStruct *web7 = AddPeer({7});
  EXPECT_EQ(Piece_ChooseNext(picker, web7, web7->PeerMap, 0, 0, 0, web7->RequestQueue, 1, &chosen, &fromList), 1);
  EXPECT_EQ(chosen, 7);
  EXPECT_TRUE(Slice_IsEmpty(picker->Partial));
}

TEST_F(PickerFixture, PriorityPieceTakenWholeLeavesNoPartialOfItBehind) {
  BitPeerStruct *first = AddPeer({});
  BitPeerStruct *second = AddPeer({});
  SliceListStruct *stopped = nullptr;
  Slice_Open(&stopped);
  Slice_SetParent(stopped, engine.Base);
  Slice_Add(stopped, 6, 16384, 16384);
  Piece_QueuePartial(picker, stopped);
  Slice_Close(&stopped);
  EXPECT_EQ(Piece_SetPriority(picker, 6), 1);
  EXPECT_EQ(Choose(first, kPieceSequential), 6);
  EXPECT_EQ(Blocks(first->RequestQueue), (std::vector<Block>{{6, 0, 16384}, {6, 16384, 16384}}));
  EXPECT_TRUE(Slice_IsEmpty(picker->Partial));
  EXPECT_EQ(Choose(second, kPieceSequential), 0);  // not the block of 6 a second time
}

TEST_F(PickerFixture, PartialPieceOurPeerLacksIsSkipped) {
  BitPeerStruct *peer = AddPeer({9});
  Slice_Add(picker->Partial, 4, 0, 16384);
  Slice_Add(picker->Partial, 9, 16384, 16384);
  LogCapture log;
  EXPECT_EQ(Choose(peer, kPieceSequential), 9);
  EXPECT_TRUE(log.Contains("Piece from Partial list not available from peer [4]"));
  EXPECT_EQ(Blocks(picker->Partial), (std::vector<Block>{{4, 0, 16384}}));
}

TEST_F(PickerFixture, PriorityIsNotQueuedTwiceAndCancelsOtherRequests) {
  BitPeerStruct *peer = AddPeer({});
  SetHave(2);
  LogCapture log;
  EXPECT_EQ(Piece_SetPriority(picker, 2), 1);
  EXPECT_TRUE(log.Contains("Piece 2 already available - skipping priority"));
  Slice_AddPiece(peer->RequestQueue, 5);
  EXPECT_EQ(Piece_SetPriority(picker, 5), 1);
  EXPECT_TRUE(Slice_IsEmpty(peer->RequestQueue));  // its queued requests for 5 are dropped
  EXPECT_EQ(Piece_SetPriority(picker, 5), 1);
  EXPECT_TRUE(log.Contains("Piece 5 already in list - skipping priority"));
  EXPECT_EQ(Piece_SetPriority(picker, 8), 1);
  EXPECT_TRUE(log.Contains("Priority set for piece 8 (1 other pieces ahead in queue)"));
  EXPECT_EQ(Piece_SetPriority(picker, kPieces), 0);
  int32_t count = 0;
  Slice_GetCount(picker->Priority, &count);
  EXPECT_EQ(count, 4);
  // A web source already fetching a piece (first in its request) keeps it; a later one is queued.
  WebPeerStruct *source = nullptr;
  WebBase_CreatePeer(web, "http://127.0.0.1:1/", "w", &source);
  SliceListStruct *queue = nullptr;
  WebPeer_GetQueue(source, &queue);
  Slice_AddPiece(queue, 11);
  Slice_AddPiece(queue, 12);
  EXPECT_EQ(Piece_SetPriority(picker, 11), 1);
  EXPECT_TRUE(log.Contains("Piece 11 already in progress (web) - skipping priority"));
  EXPECT_FALSE(Slice_ContainsPiece(picker->Priority, 11));
  EXPECT_EQ(Piece_SetPriority(picker, 12), 1);
  EXPECT_TRUE(Slice_ContainsPiece(picker->Priority, 12));
  Piece_SetPriorityEnabled(picker, 0);
  EXPECT_EQ(Piece_SetPriority(picker, 9), 1);
  EXPECT_TRUE(Slice_IsEmpty(picker->Priority));
}

TEST_F(PickerFixture, HandoffMovesOnlyServableBlocksToTheFasterPeerAndKeepsThemReserved) {
  BitPeerStruct *slow = AddPeer({}, 2.0);
  BitPeerStruct *fast = AddPeer({3, 4}, 0.1);
  for (int piece = 0; piece < kPieces; piece++) {
    if (piece != 3 && piece != 4 && piece != 5) SetHave(piece);
  }
  Slice_AddPiece(slow->RequestQueue, 3);
  Slice_AddPiece(slow->RequestQueue, 5);
  Slice_AddPiece(slow->RequestQueue, 4);
  uint32_t fromList = 9;
  EXPECT_EQ(Choose(fast, kPieceSequential, &fromList), 4);
  EXPECT_EQ(fromList, 1u);
  EXPECT_EQ(Blocks(fast->RequestQueue),
            (std::vector<Block>{{3, 0, 16384}, {3, 16384, 16384}, {4, 0, 16384}, {4, 16384, 16384}}));
  EXPECT_TRUE(Slice_IsEmpty(slow->RequestQueue));
  // Piece 5, which our peer lacks, waits in the partial list; 3 and 4 stay reserved.
  EXPECT_EQ(Blocks(picker->Partial), (std::vector<Block>{{5, 0, 16384}, {5, 16384, 16384}}));
  EXPECT_TRUE(BitField_IsSet(reserved, 3) && BitField_IsSet(reserved, 4));
  EXPECT_FALSE(BitField_IsSet(reserved, 5));
  // The slower connection takes the partial piece, and never the faster one's queue back.
  EXPECT_EQ(Choose(slow, kPieceSequential), 5);
  Slice_Clear(slow->RequestQueue);
  BitField_Set(reserved, 5);
  for (int round = 0; round < 10; round++) EXPECT_EQ(Choose(slow, kPieceSequential), -1);
  EXPECT_EQ(Blocks(fast->RequestQueue).size(), 4u);
}

// A holder whose blocks the requester's peer will not serve keeps its queue: taking it would
// copy nothing, and the starved requester would cancel it again at every refill. Its first piece
// rejected by our peer (Fast), or, for a caller with a narrower map, no block of it in that map.
TEST_F(PickerFixture, HandoffThatWouldCopyNothingLeavesTheHolderAlone) {
  struct Case {
    const char *Name;
    bool Reject;  // else the map given lacks the holder's pieces
  } cases[] = {{"first piece rejected by our peer", true}, {"map given lacks the holder's pieces", false}};
  for (const Case &test : cases) {
    SCOPED_TRACE(test.Name);
    BitPeerStruct *slow = AddPeer({}, 2.0);
    BitPeerStruct *fast = AddPeer({3, 4}, 0.1);
    for (int piece = 0; piece < kPieces; piece++) {
      if (piece != 3 && piece != 4) SetHave(piece);
    }
    Slice_AddPiece(slow->RequestQueue, 3);
    BitFieldStruct *pieces = fast->PickMap;
    BitField_Copy(pieces, fast->PeerMap);
    if (test.Reject) {
      BitField_Set(fast->RejectedMap, 3);
      BitField_Except(pieces, fast->RejectedMap);  // as the connection asks the picker
    } else {
      BitField_Clear(pieces, 3);
    }
    BitField_Set(reserved, 4);  // held elsewhere: no candidate is left
    for (int round = 0; round < 5; round++) {
      int32_t chosen = -1;
      uint32_t fromList = 9;
      Piece_SetOrderMode(picker, kPieceSequential);
      EXPECT_EQ(Piece_ChooseNext(picker, fast, pieces, 1, 1, 0, fast->RequestQueue, 1, &chosen, &fromList), 0);
    }
    EXPECT_EQ(Blocks(slow->RequestQueue).size(), 2u);
    EXPECT_EQ(slow->State, kBitPeerGood);
    EXPECT_TRUE(Slice_IsEmpty(fast->RequestQueue));
    EXPECT_TRUE(BitField_IsSet(reserved, 3));
    DropPeers();
    Slice_Clear(picker->Partial);  // the holder's queue, handed back as it closed
    BitField_Clear(reserved, 4);
  }
}

TEST_F(PickerFixture, HandoffOfSentRequestsWithoutAWayToCancelClosesTheHolder) {
  BitPeerStruct *slow = AddPeer({}, 2.0);
  BitPeerStruct *fast = AddPeer({}, 0.1);
  for (int piece = 1; piece < kPieces; piece++) SetHave(piece);
  Slice_AddPiece(slow->RequestQueue, 0);
  SliceStruct *node = nullptr;
  Slice_First(slow->RequestQueue, &node);
  Slice_SetState(slow->RequestQueue, node, kSliceRequested);
  EXPECT_EQ(Choose(fast, kPieceRandom), 0);
  EXPECT_EQ(slow->State, kBitPeerClose);
  EXPECT_TRUE(Slice_IsEmpty(picker->Partial));  // the copied blocks are not also partials
  EXPECT_TRUE(BitField_IsSet(reserved, 0));
  EXPECT_EQ(Blocks(fast->RequestQueue).size(), 2u);
}

TEST_F(PickerFixture, HandoffWhoseCancelFailsInTheFlushKeepsTheBlocksOurPeerLacks) {
  PipeRow pipes;
  TransportStruct *ours = nullptr, *theirs = nullptr;
  pipes.MakePair(&ours, &theirs);
  BitPeerStruct *slow = AddPeer({}, 2.0);
  BitPeerStruct *fast = AddPeer({3}, 0.1);
  BitPeer_SetTransport(slow, ours);
  for (int piece = 0; piece < kPieces; piece++) {
    if (piece != 3 && piece != 5) SetHave(piece);
  }
  Slice_AddPiece(slow->RequestQueue, 3);
  Slice_AddPiece(slow->RequestQueue, 5);
  SliceStruct *node = nullptr;
  Slice_First(slow->RequestQueue, &node);
  Slice_SetState(slow->RequestQueue, node, kSliceRequested);  // its Cancel is buffered
  PipeRow::End(ours)->FailWrites = true;                      // and never leaves
  EXPECT_EQ(Choose(fast, kPieceSequential), 3);
  EXPECT_EQ(slow->State, kBitPeerClose);
  EXPECT_EQ(Blocks(picker->Partial), (std::vector<Block>{{5, 0, 16384}, {5, 16384, 16384}}));
  EXPECT_EQ(Blocks(fast->RequestQueue).size(), 2u);
  // The connections go before the pipe row they write to.
  DropPeers();
  Transport_Destroy(&theirs);
}

// Every order mode over one swarm: connections refill as their queues drain until the torrent
// is complete; no piece is ever in two queues at once and every piece is fetched exactly once.
struct PickerSwarm : PickerFixture, testing::WithParamInterface<uint32_t> {};

TEST_P(PickerSwarm, EveryOrderCompletesTheTorrentWithoutFetchingAPieceTwice) {
  uint32_t mode = GetParam();
  std::vector<BitPeerStruct *> peers = {AddPeer({}, 0.5), AddPeer({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0.2),
                                        AddPeer({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 0.3),
                                        AddPeer({1, 3, 5, 7, 11, 13, 17, 19}, 0.1)};
  // A partial piece left by a connection that went away.
  Slice_Add(picker->Partial, 13, 16384, 16384);
  std::map<int, int> fetched;
  for (int round = 0; round < 200 && fetched.size() < static_cast<size_t>(kPieces); round++) {
    for (BitPeerStruct *peer : peers) {
      if (Slice_IsEmpty(peer->RequestQueue)) {
        Choose(peer, mode);
        continue;
      }
      std::set<int> pieces;
      for (const Block &block : Blocks(peer->RequestQueue)) pieces.insert(std::get<0>(block));
      for (int piece : pieces) {
        for (BitPeerStruct *other : peers) {
          if (other != peer) {
            EXPECT_FALSE(Slice_ContainsPiece(other->RequestQueue, piece)) << piece;
          }
        }
        fetched[piece]++;
        SetHave(piece);
      }
      Slice_Clear(peer->RequestQueue);
    }
  }
  EXPECT_EQ(fetched.size(), static_cast<size_t>(kPieces));
  for (const auto &[piece, times] : fetched) {
    EXPECT_EQ(times, 1) << piece;
  }
  EXPECT_TRUE(Slice_IsEmpty(picker->Partial));
}

INSTANTIATE_TEST_SUITE_P(Orders, PickerSwarm,
                         testing::Values(kPieceSequential, kPieceRandom, kPieceScarcity, kPieceBackward,
                                         kPieceSequentialRanged));

TEST_F(PickerFixture, OrderModesAreNamedAndParsed) {
  char name[32];
  for (uint32_t mode = 0; mode < 7; mode++) {
    Piece_GetOrderModeName(picker, mode, name, sizeof(name));
    uint32_t parsed = 99;
    int result = Piece_ParseOrderMode(picker, name, &parsed);
    if (mode < 6) {
      EXPECT_EQ(result, 1) << name;
      EXPECT_EQ(parsed, mode) << name;
    } else {
      EXPECT_STREQ(name, "Unknown");
    }
  }
  struct Case {
    const char *Text;
    int Result;
    uint32_t Mode;
  } cases[] = {{"sequential", 1, 0}, {"SCISSOR", 1, 4}, {"sequentialranged", 1, 5}, {"Sequentia", 0, 0},
               {"Random ", 0, 0},    {"", 0, 0},        {"bogus", 0, 0}};
  for (const Case &c : cases) {
    uint32_t mode = 99;
    EXPECT_EQ(Piece_ParseOrderMode(picker, c.Text, &mode), c.Result) << c.Text;
    EXPECT_EQ(mode, c.Mode) << c.Text;
  }
  Piece_GetOrderModeName(picker, kPieceSequentialRanged, name, 6);
  EXPECT_STREQ(name, "Seque");
}

TEST_F(PickerFixture, ScissorAndUnknownModesPickNothing) {
  BitPeerStruct *peer = AddPeer({});
  LogCapture log;
  EXPECT_EQ(Choose(peer, kPieceScissor), -1);
  EXPECT_EQ(Choose(peer, 42), -1);
  EXPECT_TRUE(log.Contains("Unknown piece order mode (4)") || std::string(picker->Status).find("(42)") != std::string::npos);
  EXPECT_TRUE(Slice_IsEmpty(peer->RequestQueue));
  uint32_t endgame = 9;
  Piece_GetEndgame(picker, &endgame);
  EXPECT_EQ(endgame, 0u);
}

TEST_F(PickerFixture, StatusLinesReachTheAlertSinkOnlyWhenLogged) {
  BitPeerStruct *peer = AddPeer({});
  LogCapture log;
  Piece_SetLogEnabled(picker, 0);
  Choose(peer, kPieceSequential);
  EXPECT_FALSE(log.Contains("Building full request"));
  EXPECT_STREQ(picker->Status, "Building full request off index (0:1)");
  Piece_SetLogEnabled(picker, 1);
  Choose(peer, kPieceSequential);
  EXPECT_TRUE(log.Contains(" t.torrent: Building full request off index (1:1)")) << log.Text;
}

TEST_F(PickerFixture, MisuseIsFatal) {
  BitPeerStruct *peer = AddPeer({});
  uint32_t fromList = 0;
  EXPECT_EXIT(Piece_ChooseNext(picker, peer, peer->PeerMap, 1, 1, 0, peer->RequestQueue, 1, nullptr, &fromList),
              testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
  EXPECT_EXIT(Piece_SetParent(picker, engine.Base), testing::ExitedWithCode(1), "ABORT: Parent handle already set");
}

}  // namespace
