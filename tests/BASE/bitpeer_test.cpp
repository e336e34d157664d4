// Peer connection messages against a raw remote peer over loopback: hostile and malformed
// input closes only that connection with its log line, any split of the bytes reads the same,
// the legal races of standard peers cost nothing, and blocks move both ways verified.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include "BASE/base.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/trafshap.h"
#include "runtime/log.h"
#include "tests/BASE/peerwire_fixture.h"

namespace {

using namespace wire_test;

constexpr int kPieces = 10;

struct BadMessage {
  const char *Name;
  std::string Bytes;
  uint32_t Fast;
  const char *Line;
};

TEST_F(WireFixture, MalformedOrHostileMessagesCloseTheConnectionWithTheirLine) {
  Build(kPieces, false);
  const BadMessage cases[] = {
      {"have at the piece count", Message(4, Word(kPieces)), 0, "Have (Failed; Index invalid (10 >= 10)"},
      {"have at 2^31", Message(4, Word(0x80000000u)), 0, "Have (Failed; Index invalid"},
      {"have too long", Message(4, Word(1) + "x"), 0, "Have (Failed; Message length (6 != 5)"},
      {"bitfield too short", Message(5, ""), 0, "BitField (Failed; Message length (0 != 2)"},
      {"choke with payload", Message(0, "x"), 0, "Choke (Failed; Message length (2 != 1)"},
      {"piece shorter than its header", Message(7, "abcd"), 0, "Piece (Failed; Message length (5 < 9)"},
      {"port of one byte", Message(9, "x"), 0, "Port (Failed; Message length (2 != 3)"},
      {"unknown id", Message(10, ""), 0, "[Read]  Unknown [10]"},
      {"fast message without fast", Message(14, ""), 0, "Fast-HaveAll message received when FastExtension is not enabled"},
      {"allowed fast out of range", Message(17, Word(kPieces)), 1, "Fast-AllowFast (Failed; Index invalid"},
      {"request while not interested", Triple(6, 0, 0, 16384), 0, "Request (Failed; BitPeer not interested 0:0:16384)"},
      {"request of a piece we lack", Message(2) + Triple(6, 0, 0, 16384), 0, "Request (Failed; Not available 0:0:16384)"},
      {"request past the torrent", Message(2) + Triple(6, 0xFFFFFFFFu, 0, 16384), 0, "Request (Failed; Not valid"},
  };
  for (const BadMessage &c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh connection for each case.
    BitPeerStruct *fresh = FreshConnection();
    ASSERT_NE(fresh, nullptr);
    fresh->State = kBitPeerGood;
    fresh->Fast = c.Fast;
    peer = fresh;
    LogCapture log;
    peer->Verbose = 1;
    EXPECT_EQ(Deliver(c.Bytes), 0);
    EXPECT_TRUE(log.Contains(c.Line)) << log.Text;
  }
}

// aria2 sends a whole bit field again in place of many Haves: it replaces the peer's map.
TEST_F(WireFixture, ALaterBitFieldReplacesThePeersMap) {
  Build(kPieces, false);
  LogCapture log;
  peer->Verbose = 1;
  EXPECT_EQ(Deliver(Message(4, Word(1)) + Message(5, std::string("\x20\x40", 2))), 1);
  EXPECT_TRUE(log.Contains("BitField (Replacing 1 pieces)")) << log.Text;
  EXPECT_FALSE(BitField_IsSet(peer->PeerMap, 1));
  EXPECT_TRUE(BitField_IsSet(peer->PeerMap, 2) && BitField_IsSet(peer->PeerMap, 9));
  EXPECT_EQ(peer->PeerMap->SetCount, 2);
}

TEST_F(WireFixture, AnySplitOfTheInputReadsTheSame) {
  Build(kPieces, false);
  std::string bytes = Word(0) + Message(5, std::string("\xa0\x40", 2)) + Message(4, Word(9)) + Message(1) +
                      Message(9, std::string("\x1a\xe1", 2));
  for (size_t chunk : {bytes.size(), size_t{1}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE(chunk);
    BitField_ClearAll(peer->PeerMap);
    peer->PeerChokesUs = 1;
    EXPECT_EQ(Deliver(bytes, chunk), 1);
    EXPECT_TRUE(BitField_IsSet(peer->PeerMap, 0) && BitField_IsSet(peer->PeerMap, 2) &&
                BitField_IsSet(peer->PeerMap, 9));
    int32_t held = 0;
    BitField_GetSetCount(peer->PeerMap, &held);
    EXPECT_EQ(held, 3);
    EXPECT_EQ(peer->PeerChokesUs, 0);
    EXPECT_EQ(peer->WeInterested, 1);
  }
}

TEST_F(WireFixture, LegalRacesOfStandardPeersCostNoErrors) {
  Build(kPieces, true);
  BitBase_SetUnchokeSlots(set, 0);  // no free slot: the Interested unchokes nothing at once
  // Requests that crossed our choke, cancels of blocks already sent, a block after our cancel.
  std::string bytes = Message(2) + Triple(6, 1, 0, 16384) + Triple(6, 1, 16384, 16384) + Triple(8, 2, 0, 16384) +
                      Message(7, Word(3) + Word(0) + std::string(16384, 'x'));
  EXPECT_EQ(Deliver(bytes), 1);
  EXPECT_EQ(peer->Errors, 0);
  EXPECT_EQ(Count(peer->PeerRequestQueue), 0);
  EXPECT_EQ(peer->Discarded, 16384u);
  // Errors that are real still count, and past 64 the next read fails.
  peer->Errors = 65;
  EXPECT_EQ(BitPeer_ReadHandler(peer), 0);
}

TEST_F(WireFixture, ARejectPutsBackTheExactBlock) {
  Build(kPieces, false);
  peer->MaxRequests = 2;  // one piece of two blocks
  peer->Fast = 1;
  peer->PeerChokesUs = 0;
  BitField_SetAll(peer->PeerMap);
  BitField_Recount(peer->PeerMap);
  ASSERT_EQ(BitPeer_UpdateInterest(peer), 1);
  ASSERT_EQ(Count(peer->RequestQueue), 2);
  int32_t requested = 0;
  Slice_GetRequestedCount(peer->RequestQueue, &requested);
  EXPECT_EQ(requested, 2);
  SliceStruct *first = nullptr;
  Slice_First(peer->RequestQueue, &first);
  int32_t piece = first->Piece;
  peer->PeerChokesUs = 1;  // so the rejected block is not asked again at once
  EXPECT_EQ(Deliver(Triple(16, piece, 16384, 16384) + Triple(16, piece, 999, 16384)), 1);
  EXPECT_EQ(Count(peer->RequestQueue), 2);
  Slice_GetRequestedCount(peer->RequestQueue, &requested);
  EXPECT_EQ(requested, 1);
  SliceStruct *node = nullptr;
  ASSERT_EQ(Slice_Find(peer->RequestQueue, &node, piece, 16384, 16384), 1);
  EXPECT_EQ(node->State, kSliceQueued);
  BitFieldStruct *reserved = nullptr;
  Content_GetReservedBitfield(engine.Content, &reserved);
  EXPECT_TRUE(BitField_IsSet(reserved, piece));
}

TEST_F(WireFixture, ThePeersRequestQueueIsBounded) {
  Build(kPieces, true);
  peer->WeChokePeer = 0;
  std::string bytes = Message(2);
  // 2001 distinct valid blocks: offsets 0..  of 16 bytes within the ten pieces.
  for (int at = 0; at < 2001; at++) bytes += Triple(6, at % kPieces, (at / kPieces) * 16, 16);
  EXPECT_EQ(Deliver(bytes), 1);
  EXPECT_EQ(Count(peer->PeerRequestQueue), 2000);
  EXPECT_EQ(peer->Errors, 0);
}

TEST_F(WireFixture, WhileChokedOnlyOurAllowedFastSetIsServed) {
  constexpr int kMany = 40;  // above the set's 16, so some pieces lie outside it
  Build(kMany, true);
  BitBase_SetUnchokeSlots(set, 0);  // no free slot: the Interested unchokes nothing at once
  peer->Fast = 1;
  ASSERT_EQ(peer->WeChokePeer, 1);
  uint8_t hash[20];
  Content_GetInfoHash(engine.Content, hash, sizeof(hash));
  const uint8_t loopback[4] = {127, 0, 0, 1};
  uint32_t ours[16];
  int32_t count = 0;
  BitPeer_GenerateFastSetIndices(ours, &count, 16, kMany, hash, loopback);
  ASSERT_EQ(count, 16);
  uint32_t outside = 0;
  while (std::find(ours, ours + count, outside) != ours + count) outside++;
  // The peer names a piece outside our set as allowed fast: that grants it nothing.
  std::string bytes = Message(2) + Message(17, Word(outside)) + Triple(6, outside, 0, 16384) + Triple(6, ours[0], 0, 16384);
  EXPECT_EQ(Deliver(bytes), 1);
  EXPECT_EQ(Count(peer->PeerRequestQueue), 1);
  SliceStruct *node = nullptr;
  EXPECT_EQ(Slice_Find(peer->PeerRequestQueue, &node, static_cast<int32_t>(ours[0]), 0, 16384), 1);
  EXPECT_NE(Received().find(Triple(16, outside, 0, 16384)), std::string::npos);
}

TEST_F(WireFixture, AHandshakeWithOurOwnPeerIdIsRefusedInEachForm) {
  Build(kPieces, false);
  uint8_t hash[20], mask[20];
  Content_GetInfoHash(engine.Content, hash, sizeof(hash));
  Content_GetInfoHashHash(engine.Content, mask, sizeof(mask));
  BitBase_SetLocalPeerId(set, reinterpret_cast<const uint8_t *>("-KO0001-ownownownown"));
  std::string own(reinterpret_cast<const char *>(set->LocalPeerId), 20);
  std::string plain = std::string(1, '\x13') + "BitTorrent protocol" + std::string(8, '\0') +
                      std::string(reinterpret_cast<char *>(hash), 20) + own;
  std::string munge(48, '\0');
  for (int at = 0; at < 20; at++) munge[at] = static_cast<char>(hash[at] ^ mask[at]);
  for (int at = 0; at < 8; at++) munge[20 + at] = static_cast<char>(mask[at]);
  for (int at = 0; at < 20; at++) munge[28 + at] = static_cast<char>(own[at] ^ mask[at]);
  for (uint32_t flow : {kBitPeerFlowNormal, kBitPeerFlowMunge}) {
    SCOPED_TRACE(flow);
    BitPeerStruct *fresh = FreshConnection();
    ASSERT_NE(fresh, nullptr);
    BitPeer_SetFlowType(fresh, flow);
    fresh->State = kBitPeerNegotiate;
    const std::string &bytes = flow == kBitPeerFlowMunge ? munge : plain;
    uint32_t written = 0;
    Transport_Write(remote, reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                    &written);
    ASSERT_EQ(written, bytes.size());
    LogCapture log;
    fresh->Verbose = 1;
    int result = 1;
    for (int round = 0; round < 2000 && result && fresh->State == kBitPeerNegotiate; round++) {
      result = BitPeer_ReadHandshake(fresh, kBitPeerGood);
      usleep(100);
    }
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(log.Contains("Handshake failed on own peer id")) << log.Text;
  }
}

TEST_F(WireFixture, WithFastOurChokeRejectsEveryPendingRequest) {
  Build(kPieces, true);
  peer->Fast = 1;
  ASSERT_EQ(BitPeer_SendFlow(peer, kStreamUnchoke), 1);
  EXPECT_EQ(Deliver(Message(2) + Triple(6, 1, 0, 16384) + Triple(6, 2, 16384, 16384)), 1);
  ASSERT_EQ(Count(peer->PeerRequestQueue), 2);
  LogCapture log;
  peer->Verbose = 1;
  ASSERT_EQ(BitPeer_SendFlow(peer, kStreamChoke), 1);
  EXPECT_EQ(Count(peer->PeerRequestQueue), 0);
  // The peer would otherwise wait for those blocks until its request timeout.
  size_t choke = log.Text.find("[Write] Flow [0:Choke]");
  ASSERT_NE(choke, std::string::npos) << log.Text;
  EXPECT_NE(log.Text.find("[Write] Send Reject (1:0:16384)", choke), std::string::npos) << log.Text;
  EXPECT_NE(log.Text.find("[Write] Send Reject (2:16384:16384)", choke), std::string::npos) << log.Text;
}

TEST_F(WireFixture, RequestedBlocksAreServedFromVerifiedData) {
  Build(kPieces, true);
  ASSERT_EQ(BitPeer_SendFlow(peer, kStreamUnchoke), 1);
  EXPECT_EQ(Deliver(Message(2) + Triple(6, 9, 16384, 15384) + Triple(6, 0, 100, 50)), 1);
  ASSERT_EQ(BitPeer_WriteHandler(peer), 1);
  std::string sent = Received();
  std::string expected = Message(1) + Message(7, Word(9) + Word(16384) + payload.substr(9 * 32768 + 16384)) +
                         Message(7, Word(0) + Word(100) + payload.substr(100, 50));
  // Our side may have said it is not interested first (we have everything).
  ASSERT_GE(sent.size(), expected.size());
  EXPECT_EQ(sent.substr(sent.size() - expected.size()) == expected, true);
  EXPECT_EQ(peer->Sent, 15434u);
  EXPECT_EQ(Count(peer->PeerRequestQueue), 0);
}

TEST_F(WireFixture, BlocksFromThePeerCompleteVerifiedPieces) {
  Build(kPieces, false);
  peer->MaxRequests = 2;
  EXPECT_EQ(Deliver(Message(5, std::string("\xff\xc0", 2)) + Message(1)), 1);
  ASSERT_EQ(peer->WeInterested, 1);
  // The picker queued one piece and both its blocks went out as requests.
  std::string sent = Received();
  ASSERT_EQ(Count(peer->RequestQueue), 2);
  SliceStruct *node = nullptr;
  Slice_First(peer->RequestQueue, &node);
  int32_t piece = node->Piece;
  EXPECT_NE(sent.find(Triple(6, piece, 0, 16384)), std::string::npos);
  int32_t size = 0;
  Content_GetPieceSize(engine.Content, piece, &size);
  std::string data = payload.substr(static_cast<size_t>(piece) * 32768, size);
  EXPECT_EQ(Deliver(Message(7, Word(piece) + Word(0) + data.substr(0, 16384)) +
                    Message(7, Word(piece) + Word(16384) + data.substr(16384))),
            1);
  EXPECT_EQ(Content_HasPiece(engine.Content, piece), 1);
  EXPECT_EQ(peer->GoodPieces, 1);
  EXPECT_EQ(peer->Confirmed, static_cast<uint64_t>(size));
  // The next piece was asked for at once.
  EXPECT_EQ(Count(peer->RequestQueue), 2);
}

TEST_F(WireFixture, ACorruptBlockFailsVerificationAndCounts) {
  Build(kPieces, false);
  EXPECT_EQ(Deliver(Message(5, std::string("\xff\xc0", 2)) + Message(1)), 1);
  SliceStruct *node = nullptr;
  ASSERT_EQ(Slice_First(peer->RequestQueue, &node), 1);
  int32_t piece = node->Piece;
  EXPECT_EQ(Deliver(Message(7, Word(piece) + Word(0) + std::string(16384, 'a')) +
                    Message(7, Word(piece) + Word(16384) + std::string(16384, 'b'))),
            1);
  EXPECT_EQ(Content_HasPiece(engine.Content, piece), 0);
  EXPECT_EQ(peer->CorruptPieces, 1);
  EXPECT_EQ(peer->Errors, 1);
}

TEST_F(WireFixture, KeepAlivesAreAnsweredUnlessOurOwnIsOutstanding) {
  Build(kPieces, true);
  EXPECT_EQ(Deliver(Word(0) + Word(0)), 1);
  std::string sent = Received();
  EXPECT_NE(sent.find(Word(0) + Word(0)), std::string::npos);
  ASSERT_EQ(BitPeer_SendKeepAlive(peer), 1);
  Received();
  EXPECT_EQ(Deliver(Word(0)), 1);
  EXPECT_EQ(Received(), "");
  EXPECT_EQ(peer->KeepAliveSent, 0);
}

// BEP 6's published example: 1313 pieces, peer 80.4.4.200, an info hash of twenty 0xaa bytes.
TEST(FastSet, MatchesThePublishedExample) {
  uint8_t hash[20];
  memset(hash, 0xaa, sizeof(hash));
  const uint8_t address[4] = {80, 4, 4, 200};
  uint32_t set[16];
  int32_t count = 0;
  BitPeer_GenerateFastSetIndices(set, &count, 7, 1313, hash, address);
  EXPECT_EQ(std::vector<uint32_t>(set, set + count), (std::vector<uint32_t>{1059, 431, 808, 1217, 287, 376, 1188}));
  BitPeer_GenerateFastSetIndices(set, &count, 9, 1313, hash, address);
  EXPECT_EQ(std::vector<uint32_t>(set, set + count),
            (std::vector<uint32_t>{1059, 431, 808, 1217, 287, 376, 1188, 353, 508}));
  // Fewer pieces than k: every piece in order.
  BitPeer_GenerateFastSetIndices(set, &count, 16, 10, hash, address);
  EXPECT_EQ(count, 10);
  for (int32_t at = 0; at < count; at++) EXPECT_EQ(set[at], static_cast<uint32_t>(at));
}

// The download's candidate entry for the connection's remote address, added for the test.
IPListMemberStruct *CandidateOfPeer(BaseStruct *base, BitPeerStruct *peer, IPListStruct **candidates) {
  IPv4Address address{};
  uint32_t port = 0;
  Transport_GetRemoteAddress(peer->Transport, &address, &port);
  Base_GetIPList(base, candidates);
  IPListMemberStruct *entry = nullptr;
  IPList_AddMember(*candidates, &entry, kIPKindPeer, address.Bytes, static_cast<int>(port));
  return entry;
}

TEST_F(WireFixture, ClosingSummarisesTheConnectionAndUpdatesItsCandidate) {
  Build(4, false);
  peer->Verbose = 1;
  IPListStruct *candidates = nullptr;
  IPListMemberStruct *entry = CandidateOfPeer(engine.Base, peer, &candidates);
  IPList_SetMemberStatistics(candidates, entry, 1000, 10);
  peer->ConnectTime -= 1.0;  // what arrives now lies after the connect time
  ASSERT_EQ(Deliver(Word(0)), 1);  // a keep-alive
  peer->CorruptPieces = 3;
  peer->GoodPieces = 1;
  peer->Received = 5000;
  LogCapture log;
  BitPeer_CloseConnection(peer, "Read Handler", 1);
  for (const char *line : {"Bit Performance summary [Overall R:", "Time [T:1 R1:0 (0) W1:0 (0)]",
                           "Piece results [Good:1 Corrupt:3 Bad:0] Errors=0 *Blocked*", "Total [R:4k W:0k] [SR:0 SW:0]",
                           "Closing at [Read Handler]"}) {
    EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text;
  }
  uint32_t state = 0;
  IPList_GetMemberState(candidates, entry, &state);
  EXPECT_EQ(state, kIPStateBlocked);
  uint64_t received = 0, sent = 0;
  IPList_GetMemberStatistics(candidates, entry, &received, &sent);
  EXPECT_EQ(received, 1000u + 5000u);
  EXPECT_EQ(peer->State, kBitPeerFailure);
  LogCapture again;
  BitPeer_CloseConnection(peer, "Again", 0);  // a closed connection is left alone
  EXPECT_FALSE(again.Contains("Closing at")) << again.Text;
}

TEST_F(WireFixture, ClosingWithNothingReceivedLogsOnlyTheReason) {
  Build(4, false);
  peer->Verbose = 1;
  peer->LastReceive = peer->ConnectTime;
  LogCapture log;
  BitPeer_CloseConnection(peer, "Connect timeout", 0);
  EXPECT_TRUE(log.Contains("Closing at [Connect timeout]")) << log.Text;
  EXPECT_FALSE(log.Contains("summary")) << log.Text;
  EXPECT_EQ(peer->State, kBitPeerClose);
}

TEST_F(WireFixture, ThePeerIdReachesTheCandidateAndOurCurrentBuildKeepsItsPipeline) {
  Build(4, false);
  IPListStruct *candidates = nullptr;
  IPListMemberStruct *entry = CandidateOfPeer(engine.Base, peer, &candidates);
  uint8_t id[20];
  Manager_GetPeerId(engine.Manager, id, sizeof(id));  // a peer id of this very build
  peer->MaxRequests = 20;
  BitPeer_SetPeerId(peer, id, 20);
  EXPECT_EQ(peer->MaxRequests, 20);
  IPListMemberStruct *found = nullptr;
  EXPECT_EQ(IPList_FindMemberByPeerId(candidates, &found, id), 1);
  EXPECT_EQ(found, entry);
}

TEST_F(WireFixture, ThePeerLogAppendsEachLineToTheConnectionsFile) {
  Build(4, false);
  std::string log = Core_GetLogPath();
  char name[32];
  String_Format(name, sizeof(name), "peers/%.8X.log", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(peer->Transport)));
  std::string path = log.substr(0, log.rfind('/') + 1) + name;
  unlink(path.c_str());
  BitPeer_Log(peer, "not logged while off");
  peer->PeerLog = 1;
  BitPeer_Log(peer, "first line %d", 1);
  BitPeer_Log(peer, "second line");
  std::string text = ReadFile(path);
  peer->PeerLog = 0;  // closing the set at the end logs again
  unlink(path.c_str());
  EXPECT_EQ(text.find("not logged"), std::string::npos) << text;
  size_t first = text.find(" : first line 1\n"), second = text.find(" : second line\n");
  EXPECT_NE(first, std::string::npos) << path << ": " << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
}

TEST_F(WireFixture, TheMessageTraceFollowsTheManagersSwitch) {
  Build(4, false);
  {
    LogCapture log;
    BitPeer_LogMessage(peer, 1, 4, "Have(3)");
    EXPECT_FALSE(log.Contains("[MSG]")) << log.Text;
  }
  Manager_SetLogMessages(engine.Manager, 1);
  LogCapture log;
  BitPeer_LogMessage(peer, 1, 4, "Have(3)");
  BitPeer_LogMessage(peer, 2, 42, "odd");
  EXPECT_TRUE(log.Contains("[MSG] R Have Have(3)")) << log.Text;
  EXPECT_TRUE(log.Contains("[MSG] S U odd")) << log.Text;
  // Received messages carry their numbers.
  peer->Fast = 1;
  EXPECT_EQ(Deliver(Message(4, Word(2)) + Triple(16, 1, 16384, 16384) + Message(9, std::string("\x1a\xe1", 2))), 1);
  EXPECT_TRUE(log.Contains("[MSG] R Have Index 2")) << log.Text;
  EXPECT_TRUE(log.Contains(" Index/Offset 1/16384\n")) << log.Text;
  EXPECT_TRUE(log.Contains(" Port 6881\n")) << log.Text;
  Manager_SetLogMessages(engine.Manager, 0);
}

TEST_F(WireFixture, SeedingModesAdvertiseTheirShareOfPiecesWithoutFast) {
  Build(100, true);
  struct Case {
    uint32_t Mode;
    int Least, Most;
    const char *Line;
  } cases[] = {{0, 100, 100, "Seeding mode (Normal) - "}, {1, 0, 20, "Seeding mode (Super) - "}, {2, 60, 95, "Seeding mode (Stealth) - "}};
  peer->Verbose = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Mode);
    peer->SeedingMode = c.Mode;
    LogCapture log;
    ASSERT_EQ(BitPeer_SendBitfield(peer), 1);
    ASSERT_EQ(BitPeer_WriteHandler(peer), 1);
    std::string sent = Received();
    ASSERT_EQ(sent.size(), 4u + 1u + 13u);
    ASSERT_EQ(sent[4], 5);  // BitField
    int bits = 0;
    for (size_t at = 5; at < sent.size(); at++) bits += __builtin_popcount(static_cast<uint8_t>(sent[at]));
    EXPECT_GE(bits, c.Least);
    EXPECT_LE(bits, c.Most);
    if (c.Line != nullptr) {
      EXPECT_TRUE(log.Contains(c.Line + std::to_string(bits) + " of 100")) << log.Text;
    }
  }
}

}  // namespace

namespace {

// The Request messages in what our side sent: (piece, offset, length) each.
std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> RequestsIn(const std::string &bytes) {
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> requests;
  auto word = [&bytes](size_t at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
  };
  for (size_t at = 0; at + 4 <= bytes.size();) {
    uint32_t length = word(at);
    if (length == 13 && at + 17 <= bytes.size() && bytes[at + 4] == 6) {
      requests.emplace_back(word(at + 5), word(at + 9), word(at + 13));
    }
    at += 4 + length;
  }
  return requests;
}

// The pipeline keeps max requests outstanding, across pieces: every block that arrives is
// replaced by one new request at once (with Fast by the interest update, without it after the
// read), and the next piece is asked for before the last block of the one before arrives.
struct PipelineFixture : WireFixture, testing::WithParamInterface<uint32_t> {};

TEST_P(PipelineFixture, EachArrivingBlockIsReplacedSoTheWholePipelineStaysOutstanding) {
  Build(16, false);
  peer->Fast = GetParam();
  peer->PeerChokesUs = 0;
  BitField_SetAll(peer->PeerMap);
  BitField_Recount(peer->PeerMap);
  ASSERT_EQ(BitPeer_UpdateInterest(peer), 1);
  auto asked = RequestsIn(Received());
  ASSERT_EQ(asked.size(), 20u);  // ten pieces of two blocks
  for (int block = 0; block < 3; block++) {
    const auto [piece, offset, length] = asked[block];
    std::string data = payload.substr(static_cast<size_t>(piece) * 32768 + offset, length);
    ASSERT_EQ(Deliver(Message(7, Word(piece) + Word(offset) + data)), 1) << peer->Status;
    EXPECT_EQ(RequestsIn(Received()).size(), 1u) << "after block " << block;
    int32_t requested = 0;
    Slice_GetRequestedCount(peer->RequestQueue, &requested);
    EXPECT_EQ(requested, 20);
  }
  EXPECT_EQ(peer->GoodPieces, 1);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutFast, PipelineFixture, testing::Values(0u, 1u));

// A Fast peer that rejects every block we ask for: each piece is asked of it once, goes back to
// the picker for other connections, and the connection stays open; its unchoke makes every piece
// askable again.
TEST_F(WireFixture, APeerThatRejectsEveryBlockIsAskedEachPieceOnce) {
  Build(kPieces, false);
  peer->Fast = 1;
  peer->PeerChokesUs = 0;
  peer->MaxRequests = 2;  // one piece at a time
  BitField_SetAll(peer->PeerMap);
  BitField_Recount(peer->PeerMap);
  ASSERT_EQ(BitPeer_UpdateInterest(peer), 1);
  std::map<uint32_t, int> asked;
  for (int round = 0; round < 40; round++) {
    std::string rejects;
    for (const auto &[piece, offset, length] : RequestsIn(Received())) {
      asked[piece]++;
      rejects += Triple(16, piece, offset, length);
    }
    if (rejects.empty()) break;
    ASSERT_EQ(Deliver(rejects), 1) << peer->Status;
  }
  EXPECT_EQ(asked.size(), static_cast<size_t>(kPieces));
  for (const auto &[piece, times] : asked) EXPECT_EQ(times, 2) << piece;  // two blocks, once each
  EXPECT_TRUE(Slice_IsEmpty(peer->RequestQueue));
  EXPECT_EQ(Count(picker->Partial), 2 * kPieces);
  EXPECT_EQ(peer->State, kBitPeerGood);
  ASSERT_EQ(Deliver(Message(0) + Message(1)), 1);
  EXPECT_EQ(RequestsIn(Received()).size(), 2u);
}

// A peer that rejects one block of a piece and keeps the other: the rejected block is not asked
// again meanwhile; when the other is rejected too, the whole piece goes back to the picker.
TEST_F(WireFixture, ARejectedBlockWaitsForItsPieceInsteadOfBeingAskedAgain) {
  Build(kPieces, false);
  peer->Fast = 1;
  peer->PeerChokesUs = 0;
  peer->MaxRequests = 2;
  BitField_SetAll(peer->PeerMap);
  BitField_Recount(peer->PeerMap);
  ASSERT_EQ(BitPeer_UpdateInterest(peer), 1);
  auto asked = RequestsIn(Received());
  ASSERT_EQ(asked.size(), 2u);
  const auto [piece, offset, length] = asked[0];
  ASSERT_EQ(Deliver(Triple(16, piece, offset, length)), 1);
  ASSERT_EQ(BitPeer_WriteHandler(peer), 1);
  EXPECT_TRUE(RequestsIn(Received()).empty());
  EXPECT_EQ(Count(peer->RequestQueue), 2);
  const auto [piece2, offset2, length2] = asked[1];
  ASSERT_EQ(Deliver(Triple(16, piece2, offset2, length2)), 1);
  SliceStruct *node = nullptr;
  EXPECT_EQ(Slice_FindPiece(picker->Partial, static_cast<int32_t>(piece), &node), 1);
  EXPECT_EQ(Count(picker->Partial), 2);
  for (const auto &[other, at, size] : RequestsIn(Received())) EXPECT_NE(other, piece);  // the next piece instead
}

TEST_F(WireFixture, InterestIsUnchokedAtOnceOnlyWhileASlotIsFree) {
  Build(kPieces, true);
  BitBase_SetUnchokeSlots(set, 1);
  for (bool free : {true, false}) {
    SCOPED_TRACE(free);
    if (!free) peer = FreshConnection();  // the first one holds the only slot now
    ASSERT_NE(peer, nullptr);
    peer->State = kBitPeerGood;
    EXPECT_EQ(Deliver(Message(2)), 1);
    EXPECT_EQ(peer->PeerInterested, 1);
    EXPECT_EQ(peer->WeChokePeer, free ? 0 : 1);
    EXPECT_EQ(Received() == Message(1), free);
  }
}

TEST_F(WireFixture, TwoCompleteSidesEndTheConnectionWhenTheSetClosesSeeds) {
  const std::string full = Message(5, std::string("\xff\xc0", 2));
  std::string nine = Message(5, std::string("\xff\x80", 2));
  struct Case {
    const char *Name;
    std::string Bytes;
    uint32_t CloseSeeds;
    int Result;
    const char *Line;
  } cases[] = {
      {"bitfield", full, 1, 0, "[Read]  BitField (Disconnect; Both peers complete)"},
      {"have of the last piece", nine + Message(4, Word(9)), 1, 0, "[Read]  Have (Disconnect; Both peers complete 9)"},
      {"close seeds off", full, 0, 1, "[Read]  BitField (Successful; needs 0 pieces)"},
  };
  Build(kPieces, true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    BitPeerStruct *fresh = FreshConnection();
    ASSERT_NE(fresh, nullptr);
    fresh->State = kBitPeerGood;
    peer = fresh;
    peer->Verbose = 1;
    BitBase_SetCloseSeeds(set, c.CloseSeeds);
    LogCapture log;
    EXPECT_EQ(Deliver(c.Bytes), c.Result);
    EXPECT_TRUE(log.Contains(c.Line)) << log.Text;
  }
}

// The allowed-fast depth follows the peer set's average receive rate.
TEST_F(WireFixture, TheAllowedFastDepthFollowsTheSetsReceiveRate) {
  Build(kPieces, false);
  struct Case {
    double Rate;
    uint64_t Received;
    int32_t Depth;
  } cases[] = {
      {0, 0, 10},                       // a new connection on a slow download
      {0, 4 * 16384, 2},                // four slices in: the rate alone decides
      {16384.0 * 4, 4 * 16384, 18},     // 2 + 4 x rate / slice
      {598.0 * 4096, 4 * 16384, 50},    // 600 is cut to 50
      {998.0 * 4096, 4 * 16384, 75},    // 1000 keeps 7.5 percent
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Rate);
    set->ReceiveRates[1] = c.Rate;
    peer->Received = c.Received;
    EXPECT_EQ(BitPeer_ComputeRequestDepth(peer), c.Depth);
  }
}

TEST_F(WireFixture, AConnectionThatMovedDataLeavesOneStatisticsRow) {
  Build(kPieces, false);
  LogStruct *stats = nullptr;
  ASSERT_EQ(Manager_GetStatsLog(engine.Manager, &stats), 1);
  Log_Enable(stats, 1);
  BitPeerStruct *idle = FreshConnection();  // moved nothing: no row
  BitPeer_CloseConnection(idle, "test", 0);
  EXPECT_EQ(stats->WritePosition, 0);
  peer = FreshConnection();
  BitPeer_SetPeerId(peer, reinterpret_cast<const uint8_t *>("-XX0001-abcdefghijkl"), 20);
  peer->Received = 100;
  peer->Sent = 7;
  peer->Discarded = 3;
  BitPeer_CloseConnection(peer, "test", 0);
  std::string rows(stats->Buffer, static_cast<size_t>(stats->WritePosition));
  Log_Enable(stats, 0);  // drops the buffer: nothing is written to disk
  char hash[48];
  Content_GetInfoHashText(engine.Content, hash, sizeof(hash));
  EXPECT_NE(rows.find(std::string(hash) + " -XX0001-abcdefghijkl 2D5858"), std::string::npos) << rows;
  EXPECT_NE(rows.find(" In 127.0.0.1:"), std::string::npos) << rows;
  EXPECT_NE(rows.find(" 100 7 0 0 3 0\n"), std::string::npos) << rows;
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1);
}

// A peer that stops reading while we serve it: blocks fill the output up to a reserve, the rest
// wait in its queue, and every control message still fits, so the connection lives. Four blocks
// of 41971 bytes with their headers are exactly the buffer's ceiling; with Fast, four of 40947
// leave 4096 bytes, and our choke owes a Reject for each of the hundreds of small requests
// queued behind them.
struct OutputFullFixture : WireFixture, testing::WithParamInterface<uint32_t> {};

TEST_P(OutputFullFixture, AnOutputFullOfBlocksStillTakesEveryControlMessage) {
  Build(2, true, 262144);
  peer->Fast = GetParam();
  peer->WeChokePeer = 0;
  const uint32_t length = peer->Fast ? 40947 : 41971;
  std::string asks = Message(2);
  for (uint32_t block = 0; block < 4; block++) asks += Triple(6, 0, block * length, length);
  const int32_t small = peer->Fast ? 400 : 0;
  for (int32_t at = 0; at < small; at++) asks += Triple(6, 1, static_cast<uint32_t>(at), 1);
  ASSERT_EQ(Deliver(asks), 1);
  ASSERT_EQ(Count(peer->PeerRequestQueue), 4 + small);
  PipeRow row;
  TransportStruct *ours = nullptr, *theirs = nullptr;
  row.MakePair(&ours, &theirs);
  TransportStruct *loopback = peer->Transport;
  BitPeer_SetTransport(peer, ours);
  PipeRow::End(ours)->WriteRoom = 0;  // the peer reads nothing
  ASSERT_EQ(BitPeer_WriteHandler(peer), 1);
  EXPECT_GE(Count(peer->PeerRequestQueue), 1) << "the block that does not fit waits";
  Slice_AddPiece(peer->RequestQueue, 1);  // something of ours to ask for
  peer->PeerChokesUs = 0;
  struct Control {
    const char *Name;
    std::function<int()> Write;
  };
  const Control controls[] = {
      {"keep-alive", [&] { return BitPeer_SendKeepAlive(peer); }},
      {"have", [&] { return Stream_WriteHave(peer->Stream, 1); }},
      {"interested", [&] { return BitPeer_SendFlow(peer, kStreamInterested); }},
      {"request", [&] { return BitPeer_SendRequests(peer, 1); }},
      {"choke", [&] { return BitPeer_SendFlow(peer, kStreamChoke); }},
  };
  for (const Control &control : controls) EXPECT_EQ(control.Write(), 1) << control.Name;
  int32_t requested = 0;
  Slice_GetRequestedCount(peer->RequestQueue, &requested);
  EXPECT_GT(requested, 0);
  // Once the peer reads again, what was buffered leaves in order.
  PipeRow::End(ours)->WriteRoom = -1;
  ASSERT_EQ(BitPeer_WriteHandler(peer), 1);
  EXPECT_GE(PipeRow::End(ours)->Written.size(), 3u * (13 + length));
  BitPeer_SetTransport(peer, loopback);
  Transport_Destroy(&ours);
  Transport_Destroy(&theirs);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutFast, OutputFullFixture, testing::Values(0u, 1u));

// The room kept for control messages never keeps out the largest block a peer may ask for: into
// an output with nothing else waiting, a block of 128 KiB always goes.
TEST_F(WireFixture, TheLargestBlockAPeerMayAskForIsServed) {
  Build(2, true, 262144);
  peer->WeChokePeer = 0;
  ASSERT_EQ(Deliver(Message(2) + Triple(6, 0, 131072, 131072)), 1);
  ASSERT_EQ(Count(peer->PeerRequestQueue), 1);
  ASSERT_EQ(BitPeer_WriteHandler(peer), 1);
  EXPECT_EQ(Count(peer->PeerRequestQueue), 0);
  EXPECT_EQ(peer->Sent, 131072u);
  std::string sent = Received();
  ASSERT_EQ(sent.size(), 13u + 131072);
  EXPECT_TRUE(sent.substr(13) == payload.substr(131072, 131072));
}

// Serving goes through the manager's shaper under the download's class for peers: the burst is
// raised to a whole block, so one block overdraws the budget, the next waits queued and goes out
// once the shaper lets it.

TEST_F(WireFixture, ServingStopsAtTheFirstBlockTheShaperRefusesAndResumesLater) {
  VirtualClock clock;
  Build(kPieces, true);
  TrafficShapeStruct *shaper = nullptr;
  Manager_GetTrafficShaper(engine.Manager, &shaper);
  ASSERT_NE(shaper, nullptr);
  RuleSetStruct *rules = nullptr;
  TrafficShape_AddRuleSet(shaper, "up", &rules);
  int root = 0, leaf = 0;
  TrafficShape_CreateRootRule(shaper, rules, "root", &root);
  TrafficShape_SetRuleCeiling(shaper, rules, root, 1000);
  ASSERT_EQ(TrafficShape_AddRule(shaper, rules, "peers", root, &leaf), 1);
  TrafficShape_SetRuleCeilingRate(shaper, rules, leaf, 100);
  TrafficShape_UpdateRuleSet(shaper, rules);
  TrafficShape_SetRuleSetDirection(shaper, rules, kTrafficOutgoing);
  TrafficShape_EnableRuleSet(shaper, rules, 1);
  TrafficShape_SetEnabled(shaper, 1);
  TrafficShape_Process(shaper);
  clock.AdvanceMs(1000);
  TrafficShape_Process(shaper);  // 1000 tokens: less than one block
  Base_SetRuleName(engine.Base, 1, nullptr, "peers");
  peer->WeChokePeer = 0;
  ASSERT_EQ(Deliver(Message(2) + Triple(6, 1, 0, 16384) + Triple(6, 1, 16384, 16384)), 1);
  ASSERT_EQ(Count(peer->PeerRequestQueue), 2);
  ASSERT_EQ(BitPeer_WriteHandler(peer), 1);
  EXPECT_EQ(Count(peer->PeerRequestQueue), 1);
  EXPECT_EQ(peer->Sent, 16384u);
  ASSERT_EQ(BitPeer_WriteHandler(peer), 1);  // still refused: waits, not an error
  EXPECT_EQ(Count(peer->PeerRequestQueue), 1);
  TrafficShape_SetEnabled(shaper, 0);
  ASSERT_EQ(BitPeer_WriteHandler(peer), 1);
  EXPECT_EQ(Count(peer->PeerRequestQueue), 0);
  EXPECT_EQ(peer->Sent, 2u * 16384);
  EXPECT_EQ(Received().size(), 2u * (13 + 16384));
}

}  // namespace
