// Peer set: the member walk, the service loop over loopback connections between two of our own
// downloads, the kind fallback, incoming hand-off, choking and seed mode on the virtual clock,
// the Have queue, timeouts and the queries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BASE/iplist.h"
#include "net/sockets.h"
#include "tests/BASE/peerwire_fixture.h"

namespace {

using namespace wire_test;

constexpr int kPieces = 10;

// Our download (complete or empty) with its picker and peer set, on the virtual clock.
struct SetFixture : testing::Test {
  std::unique_ptr<VirtualClock> clock = std::make_unique<VirtualClock>();
  TransportsStarted started;
  TempFolder folder;
  Engine engine{folder.Path};
  std::string payload;
  std::string torrent;
  PieceStruct *picker = nullptr;
  BitBaseStruct *set = nullptr;
  std::vector<TransportStruct *> remotes;

  void Build(bool complete, int pieces = kPieces) {
    payload = Bytes(static_cast<int64_t>(pieces) * 32768 - 1000, 17);
    torrent = folder.File("s.torrent");
    WriteFile(torrent, MakeTorrent("s.bin", {{"s.bin", payload}}, 32768));
    ASSERT_EQ(engine.Open(torrent, folder.File("out")), 1);
    ASSERT_EQ(Content_ScanExisting(engine.Content, 1), 1);
    if (complete) {
      ASSERT_EQ(WriteAllBlocks(engine, payload, 3, 16384), pieces);
    }
    OpenSet(engine.Base, &picker, &set);
  }
  static void OpenSet(BaseStruct *base, PieceStruct **picker, BitBaseStruct **set) {
    Piece_Open(picker);
    Piece_SetParent(*picker, base);
    BitBase_Open(set);
    BitBase_SetParent(*set, base);
    BitBase_SetPicker(*set, *picker);
    Piece_SetPeerSet(*picker, *set);
  }
  void TearDown() override {
    if (set != nullptr) BitBase_Close(&set);
    if (picker != nullptr) Piece_Close(&picker);
    for (TransportStruct *&remote : remotes) Transport_Destroy(&remote);
  }
  // A connection of our download on the accepted end of a loopback pair; the test keeps the
  // other end in remotes.
  BitPeerStruct *Wired(uint32_t type = kTransportNormal) {
    BitPeerStruct *peer = nullptr;
    BitPeer_Open(&peer);
    BitPeer_SetParent(peer, engine.Base);
    TransportStruct *ours = nullptr, *remote = nullptr;
    EXPECT_EQ(LoopbackPair(&ours, &remote, type), 1);
    remotes.push_back(remote);
    BitPeer_SetTransport(peer, ours);
    return peer;
  }
  // A wired connection in state Good in the set, whose peer has the pieces (all when empty).
  BitPeerStruct *Good(const std::vector<int> &pieces, bool interested = true, uint64_t received = 0,
                      uint32_t type = kTransportNormal) {
    BitPeerStruct *peer = Wired(type);
    if (pieces.empty()) BitField_SetAll(peer->PeerMap);
    for (int piece : pieces) BitField_Set(peer->PeerMap, piece);
    BitField_Recount(peer->PeerMap);
    peer->State = kBitPeerGood;
    peer->Verbose = 1;  // its lines reach the log
    peer->PeerInterested = interested ? 1 : 0;
    peer->Received = received;
    BitBase_AddPeer(set, peer, nullptr, 0);
    return peer;
  }
  // What our side wrote to the connection whose remote end is remotes[index].
  std::string Sent(size_t index, BitPeerStruct *peer) {
    Stream_Flush(peer->Stream);
    std::string all;
    uint8_t buffer[65536];
    for (int idle = 0; idle < 5;) {
      uint32_t got = 0;
      if (!Transport_Read(remotes[index], buffer, sizeof(buffer), &got) || got == 0) {
        idle++;
        usleep(300);
        continue;
      }
      all.append(reinterpret_cast<char *>(buffer), got);
    }
    return all;
  }
  void SetHave(int piece) {
    BitFieldStruct *have = nullptr;
    Content_GetBitfield(engine.Content, &have);
    Content_LockState(engine.Content);
    BitField_Set(have, piece);
    Content_UnlockState(engine.Content);
  }
  // 127.0.0.1:port in our candidate list.
  IPListMemberStruct *Candidate(uint32_t port) {
    IPListStruct *candidates = nullptr;
    Base_GetIPList(engine.Base, &candidates);
    const uint8_t loopback[4] = {127, 0, 0, 1};
    IPListMemberStruct *entry = nullptr;
    IPList_AddMember(candidates, &entry, kIPKindPeer, loopback, static_cast<int>(port));
    return entry;
  }
  uint32_t StateOf(IPListMemberStruct *entry) {
    IPListStruct *candidates = nullptr;
    Base_GetIPList(engine.Base, &candidates);
    uint32_t state = 0;
    IPList_GetMemberState(candidates, entry, &state);
    return state;
  }
  // One pass of the set; 1 when it called the listener, which hangs up at once.
  int PassCalls(TransportStruct *listener) {
    BitBase_Process(set);
    TransportStruct *accepted = nullptr;
    if (!Transport_Accept(listener, &accepted) || accepted == nullptr) return 0;
    Transport_Destroy(&accepted);
    return 1;
  }
  int Nodes() {
    int count = 0;
    for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) count++;
    return count;
  }
};

TEST_F(SetFixture, TheWalkHoldsNodesSoThePurgeFreesOnlyReleasedOnes) {
  Build(false);
  BitPeerStruct *first = Good({1});
  BitPeerStruct *second = Good({2});
  first->Received = 100;
  second->Sent = 7;
  // Newest first.
  BitBaseMemberStruct *node = nullptr;
  ASSERT_EQ(BitBase_FirstMember(set, &node), 1);
  EXPECT_EQ(node->Peer, second);
  BitBaseMemberStruct *held = node;  // a walker that stops early keeps this one
  BitBaseMemberStruct *other = nullptr;
  ASSERT_EQ(BitBase_AcquireMember(set, held), 1);
  ASSERT_EQ(BitBase_NextMember(set, node, &other), 1);
  EXPECT_EQ(other->Peer, first);
  EXPECT_EQ(BitBase_NextMember(set, other, &other), 0);
  EXPECT_EQ(other, nullptr);
  BitBase_RemoveMember(set, held);
  BitBase_RemoveMember(set, set->Head->Next);
  int32_t count = -1;
  BitBase_GetMemberCount(set, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(BitBase_FirstMember(set, &node), 0);  // closing nodes are skipped
  uint64_t totals[5];
  BitBase_GetTotals(set, &totals[0], &totals[1], &totals[2], &totals[3], &totals[4]);
  EXPECT_EQ(totals[0], 100u);  // the totals of removed connections stay with the set
  EXPECT_EQ(totals[1], 7u);
  BitBase_PurgeMembers(set, 0);
  EXPECT_EQ(Nodes(), 1);
  EXPECT_EQ(set->Head, held);
  BitBase_ReleaseMember(set, held);
  BitBase_PurgeMembers(set, 0);
  EXPECT_EQ(Nodes(), 0);
}

TEST_F(SetFixture, ClosingReportsAHeldNodeAndFreesItAnyway) {
  Build(false);
  Good({});
  BitBaseMemberStruct *node = nullptr;
  ASSERT_EQ(BitBase_FirstMember(set, &node), 1);
  LogCapture log;
  BitBase_Close(&set);
  EXPECT_TRUE(log.Contains("BitBase member instance still in use (1:Peer [")) << log.Text;
}

TEST_F(SetFixture, KindsAndTransportsAreTriedInOrderWithinTheMasks) {
  Build(false);
  struct Case {
    uint32_t Mask;
    bool Closed;
    uint32_t Current, Next;
  } cases[] = {
      {11, false, 0, kBitPeerFlowPE},
      {11, false, kBitPeerFlowPE, kBitPeerFlowMunge},
      {11, false, kBitPeerFlowMunge, kBitPeerFlowNormal},  // PlainText is not in the default mask
      {11, false, kBitPeerFlowNormal, 0},
      {11, false, 3, kBitPeerFlowPE},  // not a single kind: from the start
      {15, false, kBitPeerFlowMunge, kBitPeerFlowPlainText},
      {15, false, kBitPeerFlowPlainText, kBitPeerFlowNormal},
      {kBitPeerFlowNormal, false, 0, kBitPeerFlowNormal},
      {11, true, 0, kBitPeerFlowPE},
      {11, true, kBitPeerFlowMunge, kBitPeerFlowPE},
      {11, true, kBitPeerFlowPE, 0},
      {kBitPeerFlowNormal | kBitPeerFlowMunge, true, 0, 0},  // closed, and PE not allowed
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.Mask << " " << c.Closed << " " << c.Current);
    engine.Manager->OutgoingTypes = c.Mask;
    Content_SetClosed(engine.Content, c.Closed ? 1 : 0);
    uint32_t next = 99;
    EXPECT_EQ(BitBase_NextFlow(set, c.Current, &next), c.Next != 0 ? 1 : 0);
    EXPECT_EQ(next, c.Next);
  }
  uint32_t type = 99;
  EXPECT_EQ(BitBase_NextTransportType(set, 0, &type), 1);
  EXPECT_EQ(type, static_cast<uint32_t>(kTransportNormal));
  EXPECT_EQ(BitBase_NextTransportType(set, kTransportNormal, &type), 0);  // the default mask is TCP only
  engine.Manager->OutgoingTransports = 3;
  EXPECT_EQ(BitBase_NextTransportType(set, kTransportNormal, &type), 1);
  EXPECT_EQ(type, static_cast<uint32_t>(kTransportUDT));
  EXPECT_EQ(BitBase_NextTransportType(set, kTransportUDT, &type), 0);
  engine.Manager->OutgoingTransports = kTransportUDT;
  EXPECT_EQ(BitBase_NextTransportType(set, 0, &type), 1);
  EXPECT_EQ(type, static_cast<uint32_t>(kTransportUDT));
}

// With UDT allowed too, a failed TCP connect (here refused, so at once) tries the same address
// over UDT with the same kind; the UDT attempt, which nothing answers, ends at the connect timeout.
TEST_F(SetFixture, AFailedConnectFallsBackToUdtWhenAllowedUntilTheTimeout) {
  Build(false);
  engine.Manager->OutgoingTransports = 3;
  IPListMemberStruct *entry = Candidate(9);
  BitBase_SetActive(set, 1);
  LogCapture log;
  BitBase_Process(set);
  ASSERT_NE(set->Head, nullptr);
  BitPeerStruct *peer = set->Head->Peer;
  uint32_t flow = peer->Flow;
  for (int pass = 0; pass < 50 && !log.Contains("trying [UDT]"); pass++) {
    usleep(1000);
    BitBase_Process(set);
  }
  EXPECT_TRUE(log.Contains("Failed to connect using [Normal], trying [UDT]")) << log.Text;
  ASSERT_EQ(set->Head->Peer, peer);
  EXPECT_EQ(peer->State, kBitPeerContact);
  EXPECT_EQ(peer->Flow, flow);
  uint32_t type = 0;
  Transport_GetType(peer->Transport, &type);
  EXPECT_EQ(type, static_cast<uint32_t>(kTransportUDT));
  BitBase_Process(set);
  EXPECT_EQ(peer->State, kBitPeerContact);  // UDT sees no refusal
  clock->AdvanceMs(20000);
  BitBase_Process(set);
  BitBase_Process(set);
  EXPECT_EQ(set->Head, nullptr);
  EXPECT_EQ(StateOf(entry), kIPStateFailed);
}

// Two of our downloads of one torrent in one manager: the leech dials the seed's listener from its
// candidate list, the accepted connection is handed to the seed's set, and both sets' passes
// carry the handshake (the first kind, PE) and every piece.
TEST_F(SetFixture, AnOutgoingConnectionFetchesEveryPieceThroughTheServiceLoop) {
  Build(false);
  ManagerMemberStruct *member = nullptr;
  BaseStruct *seedBase = nullptr;
  ContentStruct *seedContent = nullptr;
  Manager_AddMember(engine.Manager, &member);
  Manager_GetMemberBase(engine.Manager, member, &seedBase);
  Base_GetContent(seedBase, &seedContent);
  WriteFile(folder.File("seed/s.bin"), payload);
  Content_SetSource(seedContent, kContentSourceFile, torrent.c_str());
  ASSERT_EQ(Content_Initialize(seedContent), 1);
  Content_SetOutputPath(seedContent, folder.File("seed").c_str());
  ASSERT_EQ(Content_ScanExisting(seedContent, 1), 1);
  PieceStruct *seedPicker = nullptr;
  BitBaseStruct *seedSet = nullptr;
  OpenSet(seedBase, &seedPicker, &seedSet);
  BitBase_SetLocalPeerId(seedSet, reinterpret_cast<const uint8_t *>("-KO0001-seedseedseed"));  // one manager: one id

  uint32_t port = 0;
  TransportStruct *listener = LoopbackListener(&port);
  ASSERT_NE(listener, nullptr);
  IPListMemberStruct *entry = Candidate(port);
  BitBase_SetActive(set, 1);
  BitBase_SetActive(seedSet, 1);
  // Kept open once both are complete, for the switch-off below.
  BitBase_SetCloseSeeds(set, 0);
  BitBase_SetCloseSeeds(seedSet, 0);

  BitPeerStruct *incoming = nullptr;
  for (int round = 0; round < 40000 && engine.HavePieces().size() < kPieces; round++) {
    BitBase_Process(set);
    if (incoming == nullptr) {
      TransportStruct *accepted = nullptr;
      if (Transport_Accept(listener, &accepted) && accepted != nullptr) {
        Transport_SetBlocking(accepted, 0);
        BitPeer_Open(&incoming);
        BitPeer_SetTransport(incoming, accepted);
        BitPeer_SetParent(incoming, seedBase);
        // What the manager's identification leaves: the kind found and its exchange under way.
        BitPeer_SetFlowType(incoming, kBitPeerFlowPE);
        ASSERT_EQ(BitPeer_SetupKeyExchange(incoming, 1), 1);
        ASSERT_EQ(BitBase_AcceptPeer(seedSet, nullptr, incoming), 1);
      }
    }
    BitBase_Process(seedSet);
    usleep(50);
  }
  EXPECT_EQ(engine.HavePieces().size(), static_cast<size_t>(kPieces));
  EXPECT_EQ(engine.BytesLeft(), 0u);
  ASSERT_NE(set->Head, nullptr);
  EXPECT_EQ(set->Head->Peer->Flow, static_cast<uint32_t>(kBitPeerFlowPE));
  uint64_t in = 9, out = 9;
  BitBase_GetTransferTotals(set, &in, &out);
  EXPECT_EQ(in, 0u);
  EXPECT_EQ(out, 1u);
  BitBase_GetTransferTotals(seedSet, &in, &out);
  EXPECT_EQ(in, 1u);
  EXPECT_EQ(StateOf(entry), kIPStateConnected);
  uint64_t totals[5];
  BitBase_GetTotals(seedSet, &totals[0], &totals[1], &totals[2], &totals[3], &totals[4]);
  EXPECT_EQ(totals[1], payload.size());

  // Switched off from another thread: the connections close on the next pass, on this thread.
  std::thread([&] { BitBase_SetActive(set, 0); }).join();
  EXPECT_EQ(set->Head->Peer->State, kBitPeerGood);
  LogCapture log;
  BitBase_Process(set);
  BitBase_Process(set);
  EXPECT_EQ(set->Head, nullptr);
  BitBase_Close(&seedSet);
  Piece_Close(&seedPicker);
  Transport_Destroy(&listener);
  Manager_RemoveMember(engine.Manager, member);
  Manager_ReleaseMember(engine.Manager, &member);
}

// More members than one select set holds, over both transports: one pass reads every one.
TEST_F(SetFixture, OnePassPollsEveryMemberInBatchesOverBothTransports) {
  clock.reset();  // the UDT worker paces its sending by the real clock
  Build(false);
  BitBase_SetActive(set, 1);
  std::vector<BitPeerStruct *> peers;
  for (int index = 0; index < 70; index++) peers.push_back(Good({1}, false));
  for (int index = 0; index < 2; index++) peers.push_back(Good({1}, false, 0, kTransportUDT));
  const std::string have = Message(4, Word(3));
  for (TransportStruct *remote : remotes) {
    uint32_t written = 0;
    ASSERT_EQ(Transport_Write(remote, reinterpret_cast<const uint8_t *>(have.data()), have.size(), &written), 1);
    ASSERT_EQ(written, have.size());
  }
  usleep(300000);  // every Have has arrived, the UDT ones too, also on a loaded machine
  BitBase_Process(set);
  int told = 0;
  for (BitPeerStruct *peer : peers) told += BitField_IsSet(peer->PeerMap, 3) ? 1 : 0;
  EXPECT_EQ(told, 72);
}

// A listener that hangs up on every connection, as a peer does that does not speak the kind.
// The member alone fills the member limit: calling it again with the next kind is no new member.
TEST_F(SetFixture, AnAddressThatHangsUpIsTriedWithEveryKindThenDropped) {
  Build(false);
  BitBase_SetMaxPeers(set, 1);
  uint32_t port = 0;
  TransportStruct *listener = LoopbackListener(&port);
  ASSERT_NE(listener, nullptr);
  IPListMemberStruct *entry = Candidate(port);
  BitBase_SetActive(set, 1);
  LogCapture log;
  int hangups = 0;
  for (int round = 0; round < 4000 && !(hangups == 3 && set->Head == nullptr); round++) {
    hangups += PassCalls(listener);
    usleep(200);
  }
  EXPECT_EQ(hangups, 3);
  EXPECT_TRUE(log.Contains("Attempting connection type [PE]")) << log.Text;
  EXPECT_TRUE(log.Contains("Failed to connect using [PE], trying [Munge]"));
  EXPECT_TRUE(log.Contains("Failed to connect using [Munge], trying [Normal]"));
  EXPECT_EQ(set->Head, nullptr);  // no kind or transport left: removed and purged
  EXPECT_EQ(StateOf(entry), kIPStateFailed);
  Transport_Destroy(&listener);
}

// A refused connect shows only as an error, never as writable: it ends without waiting for the
// connect timeout, so the next candidate is tried at once, and with only TCP allowed nothing else
// is tried on that address.
TEST_F(SetFixture, ARefusedConnectWithOnlyTcpAllowedEndsAtOnce) {
  Build(false);
  IPListMemberStruct *entry = Candidate(9);
  BitBase_SetActive(set, 1);
  LogCapture log;
  BitBase_Process(set);
  ASSERT_NE(set->Head, nullptr);
  for (int pass = 0; pass < 50 && set->Head != nullptr; pass++) {
    usleep(1000);
    BitBase_Process(set);
  }
  EXPECT_EQ(set->Head, nullptr);
  EXPECT_EQ(StateOf(entry), kIPStateFailed);
  EXPECT_FALSE(log.Contains("Failed to connect using"));
}

TEST_F(SetFixture, IncomingHandOffRespectsLimitsDuplicatesAndBlockedAddresses) {
  Build(false);
  auto Incoming = [&]() {
    BitPeerStruct *peer = Wired();
    BitPeer_SetFlowType(peer, kBitPeerFlowNormal);
    return peer;
  };
  // Loopback connections differ only in their ports: here one address is one peer.
  Manager_SetPortDistinct(engine.Manager, 0);
  LogCapture log;
  BitPeerStruct *first = Incoming();
  // A switched-off set takes nobody: the connection stays the caller's.
  EXPECT_EQ(BitBase_AcceptPeer(set, nullptr, first), 0);
  EXPECT_TRUE(log.Contains("Refusing incoming peer: download not active")) << log.Text;
  EXPECT_EQ(set->MemberCount, 0);
  BitBase_SetActive(set, 1);
  ASSERT_EQ(BitBase_AcceptPeer(set, nullptr, first), 1);
  EXPECT_EQ(first->State, kBitPeerContact);
  // Still in Contact: a second connection from the address replaces it.
  BitPeerStruct *second = Incoming();
  ASSERT_EQ(BitBase_AcceptPeer(set, nullptr, second), 1);
  EXPECT_TRUE(log.Contains("Overriding existing connection [127.0.0.1:")) << log.Text;
  EXPECT_EQ(first->State, kBitPeerFailure);
  // Past its handshake: the next one is refused and stays the caller's.
  second->State = kBitPeerGood;
  BitPeerStruct *third = Incoming();
  EXPECT_EQ(BitBase_AcceptPeer(set, nullptr, third), 0);
  EXPECT_TRUE(log.Contains("Already connected [127.0.0.1:"));
  EXPECT_TRUE(log.Contains("[7:Good]"));
  // At the member limit nothing more joins.
  BitBase_SetMaxPeers(set, 1);
  EXPECT_EQ(BitBase_AcceptPeer(set, nullptr, third), 0);
  EXPECT_TRUE(log.Contains("Too many connected peers (1 >= 1)"));
  BitBase_SetMaxPeers(set, 0);
  // A blocked address is refused.
  second->State = kBitPeerClose;
  IPListStruct *candidates = nullptr;
  Base_GetIPList(engine.Base, &candidates);
  IPListMemberStruct *entry = nullptr;
  IPv4Address address{};
  uint32_t port = 0;
  Transport_GetPeerAddress(third->Transport, &address, &port);
  ASSERT_EQ(IPList_FindMember(candidates, &entry, kIPKindPeer, address.Bytes, static_cast<int>(port)), 1);
  IPList_SetMemberState(candidates, entry, kIPStateBlocked);
  EXPECT_EQ(BitBase_AcceptPeer(set, nullptr, third), 0);
  EXPECT_TRUE(log.Contains("This peer has been blocked or filtered"));
  BitPeer_Close(&third);
}

// Addresses that must not be called: any address of a closed torrent when PE is not allowed,
// and the source port an incoming peer called us from. Another candidate is still called.
TEST_F(SetFixture, NoCallGoesWhereNoPeerCanAnswerIt) {
  Build(false);
  uint32_t port = 0;
  TransportStruct *listener = LoopbackListener(&port);
  ASSERT_NE(listener, nullptr);
  IPListMemberStruct *listening = Candidate(port);
  BitBase_SetActive(set, 1);
  LogCapture log;
  int calls = 0;
  auto Passes = [&](int count) {
    for (int round = 0; round < count; round++) {
      calls += PassCalls(listener);
      usleep(200);
    }
  };
  engine.Manager->OutgoingTypes = kBitPeerFlowNormal | kBitPeerFlowMunge;
  Content_SetClosed(engine.Content, 1);
  Passes(20);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(log.Contains("Contacting peer")) << log.Text;
  EXPECT_EQ(StateOf(listening), kIPStateIdle);
  EXPECT_EQ(set->Head, nullptr);
  Content_SetClosed(engine.Content, 0);

  // A peer that called us and failed: its entry holds the port it called from.
  IPListStruct *candidates = nullptr;
  Base_GetIPList(engine.Base, &candidates);
  IPList_SetMemberState(candidates, listening, kIPStateConnected);  // not pending for now
  BitPeerStruct *caller = Wired();
  BitPeer_SetFlowType(caller, kBitPeerFlowNormal);
  ASSERT_EQ(BitBase_AcceptPeer(set, nullptr, caller), 1);
  IPv4Address address{};
  uint32_t from = 0;
  Transport_GetPeerAddress(caller->Transport, &address, &from);
  IPListMemberStruct *incoming = nullptr;
  ASSERT_EQ(IPList_FindMember(candidates, &incoming, kIPKindPeer, address.Bytes, static_cast<int>(from)), 1);
  BitPeer_CloseConnection(caller, "Read Handler", 1);
  EXPECT_EQ(StateOf(incoming), kIPStateFailed);  // pending again, as far as the list knows
  IPList_SetMemberState(candidates, listening, kIPStateIdle);
  clock->AdvanceMs(60000);  // the listening candidate is due again
  Passes(20);
  std::string source = "Contacting peer [127.0.0.1:" + std::to_string(from) + "]";
  EXPECT_FALSE(log.Contains(source.c_str())) << log.Text;
  EXPECT_EQ(StateOf(incoming), kIPStateClosed);
  std::string listen = "Contacting peer [127.0.0.1:" + std::to_string(port) + "]";
  EXPECT_TRUE(log.Contains(listen.c_str())) << log.Text;
  EXPECT_GE(calls, 1);
  Transport_Destroy(&listener);
}

// Off and on again before the engine's next pass: the connections still close on that pass, and
// their addresses may be called again like every other candidate of the new run.
TEST_F(SetFixture, OffAndOnBeforeAPassLeavesTheClosedAddressesCallable) {
  Build(false);
  BitBase_SetActive(set, 1);
  BitPeerStruct *peer = Good({1});
  IPv4Address address{};
  uint32_t port = 0;
  Transport_GetRemoteAddress(peer->Transport, &address, &port);
  IPListMemberStruct *entry = Candidate(port);
  IPListStruct *candidates = nullptr;
  Base_GetIPList(engine.Base, &candidates);
  IPList_SetMemberState(candidates, entry, kIPStateConnected);
  LogCapture log;
  BitBase_SetActive(set, 0);
  BitBase_SetActive(set, 1);
  set->LastConnect = Time_GetSeconds();  // no call in this pass
  BitBase_Process(set);
  EXPECT_EQ(set->Head, nullptr);  // closed, removed and freed in the pass
  EXPECT_TRUE(log.Contains("Closing at [Close all]")) << log.Text;
  EXPECT_EQ(StateOf(entry), kIPStateIdle);
}

// Fifteen interested peers while we download: the opportunistic one plus the ten that sent most
// of the other fourteen are unchoked, everything else that was unchoked is choked.
TEST_F(SetFixture, TheChokeEvaluationUnchokesTheBestSendersAndOneAtRandom) {
  Build(false);
  SetHave(9);  // which every peer needs
  std::vector<BitPeerStruct *> peers;
  for (int index = 0; index < 15; index++) peers.push_back(Good({index % 9}, true, 1000u * (index + 1)));
  BitPeerStruct *bystander = Good({}, false, 999999);  // not interested: choked though it sent most
  bystander->WeChokePeer = 0;
  BitPeerStruct *handshaking = Good({}, true, 999999);
  handshaking->State = kBitPeerNegotiate;
  handshaking->WeChokePeer = 0;
  BitBase_SetActive(set, 1);
  clock->AdvanceMs(28000);
  BitBase_EvaluateChoke(set);
  EXPECT_EQ(std::count_if(peers.begin(), peers.end(), [](BitPeerStruct *p) { return !p->WeChokePeer; }), 0);
  clock->AdvanceMs(1000);
  BitBase_EvaluateChoke(set);
  std::vector<uint64_t> open;
  for (BitPeerStruct *peer : peers) {
    if (!peer->WeChokePeer) open.push_back(peer->Received);
  }
  ASSERT_EQ(open.size(), 11u);
  std::sort(open.begin(), open.end());
  // Every unchoked peer but at most one (the random one) is among the best senders.
  int outside = 0;
  for (uint64_t received : open) outside += received < 5000u ? 1 : 0;
  EXPECT_LE(outside, 1);
  EXPECT_EQ(bystander->WeChokePeer, 1);
  EXPECT_EQ(handshaking->WeChokePeer, 0);  // not Good: left alone
  EXPECT_EQ(Sent(15, bystander).find(Message(0)), 0u);
}

TEST_F(SetFixture, WhileSeedingSlotsGoToPeersNeverUnchokedFirst) {
  Build(true);
  std::vector<BitPeerStruct *> peers;
  for (int index = 0; index < 12; index++) peers.push_back(Good({index % kPieces}));
  BitBase_SetActive(set, 1);
  clock->AdvanceMs(30000);
  BitBase_EvaluateChoke(set);
  auto Unchoked = [&] {
    std::vector<BitPeerStruct *> open;
    for (BitPeerStruct *peer : peers) {
      if (!peer->WeChokePeer) open.push_back(peer);
    }
    return open;
  };
  ASSERT_EQ(Unchoked().size(), 11u);
  BitPeerStruct *waiting = nullptr;
  for (BitPeerStruct *peer : peers) {
    if (peer->WeChokePeer) waiting = peer;
  }
  clock->AdvanceMs(30000);
  BitBase_EvaluateChoke(set);
  EXPECT_EQ(waiting->WeChokePeer, 0);
  EXPECT_EQ(Unchoked().size(), 11u);
}

TEST_F(SetFixture, OneCandidateTakesTheOpportunisticSlotAlone) {
  Build(false);
  SetHave(9);
  BitPeerStruct *peer = Good({3});
  BitBase_SetActive(set, 1);
  clock->AdvanceMs(30000);
  BitBase_EvaluateChoke(set);
  EXPECT_EQ(peer->WeChokePeer, 0);
  EXPECT_EQ(set->Slots[set->SlotCount - 1]->Peer, peer);
  for (int32_t slot = 0; slot < set->SlotCount - 1; slot++) EXPECT_EQ(set->Slots[slot], nullptr);
}

TEST_F(SetFixture, SeedModeClosesCompletePeersAndStopsInterestOrTheTransfer) {
  for (bool pure : {true, false}) {
    SCOPED_TRACE(pure);
    TearDown();
    remotes.clear();
    set = nullptr;
    picker = nullptr;
    if (engine.HavePieces().empty()) Build(true);
    else OpenSet(engine.Base, &picker, &set);
    engine.Base->CompleteTime = 0;
    BitPeerStruct *seed = Good({});
    BitPeerStruct *leech = Good({1});
    leech->WeInterested = 1;
    Slice_AddPiece(leech->RequestQueue, 2);
    BitBase_SetPureSource(set, pure ? 1 : 0);
    BitBase_SetActive(set, 1);
    EXPECT_EQ(BitBase_CheckSeedMode(set), 1);  // complete, but the download has not seen it yet
    EXPECT_EQ(seed->State, kBitPeerGood);
    engine.Base->CompleteTime = Time_GetSeconds();
    LogCapture log;
    EXPECT_EQ(BitBase_CheckSeedMode(set), pure ? 1 : 0);
    EXPECT_EQ(seed->State, kBitPeerClose);
    EXPECT_TRUE(log.Contains("Closing at [Close all seeds]"));
    if (pure) {
      EXPECT_TRUE(log.Contains("Active as pure content source (seed mode).")) << log.Text;
      EXPECT_TRUE(Slice_IsEmpty(leech->RequestQueue));
      EXPECT_EQ(leech->WeInterested, 0);
      EXPECT_NE(Sent(1, leech).find(Message(3)), std::string::npos);
    } else {
      EXPECT_TRUE(log.Contains("Seed mode disabled, shutting down transfer.")) << log.Text;
    }
    EXPECT_EQ(BitBase_CheckSeedMode(set), 1);  // once per activation
  }
}

TEST_F(SetFixture, TheHaveQueueFlushesWhenFullAndSkipsYoungerConnections) {
  Build(false);
  BitPeerStruct *old = Good({});
  BitPeerStruct *suppressed = Good({4});
  suppressed->HaveSuppression = 1;
  clock->AdvanceMs(1000);
  BitBase_SetHaveQueueSize(set, 2);
  BitBase_QueueHave(set, 4);
  clock->AdvanceMs(1000);
  BitPeerStruct *young = Good({});  // started after piece 4 was queued
  LogCapture log;
  BitBase_QueueHave(set, 5);
  EXPECT_TRUE(log.Contains("Performing queued flush of 2 members: 4 5")) << log.Text;
  EXPECT_EQ(set->HaveCount, 0);
  std::string toOld = Sent(0, old), toSuppressed = Sent(1, suppressed), toYoung = Sent(2, young);
  EXPECT_EQ(toOld, Message(4, Word(4)) + Message(4, Word(5)));
  EXPECT_EQ(toSuppressed, Message(4, Word(5)));
  EXPECT_TRUE(log.Contains("Global Have supressed (4)"));
  EXPECT_EQ(toYoung, Message(4, Word(5)));
  // A capacity of 1 sends each Have at once.
  BitBase_SetHaveQueueSize(set, 1);
  BitBase_QueueHave(set, 6);
  EXPECT_EQ(Sent(0, old), Message(4, Word(6)));
  EXPECT_FATAL_REPORT(BitBase_SetHaveQueueSize(set, 0), "Have queue must be at least 1");
}

TEST_F(SetFixture, KeepAlivesAndIdleTimeoutsFollowTheClock) {
  Build(false);
  BitBase_SetActive(set, 1);
  LogCapture log;
  BitPeerStruct *quiet = Good({1});
  BitPeerStruct *silent = Good({1});  // freed by the pass that closes it
  BitPeerStruct *useful = Good({1});
  double start = Time_GetSeconds();
  quiet->LastReceive = useful->LastReceive = start;
  silent->LastReceive = start - 240;
  clock->AdvanceMs(120000);  // the sweep is due: silences of exactly one and three intervals
  BitBase_Process(set);
  EXPECT_EQ(quiet->State, kBitPeerGood);
  EXPECT_EQ(Sent(0, quiet), Word(0));
  EXPECT_TRUE(log.Contains("Closing at [KeepAlive timeout]"));
  EXPECT_EQ(Nodes(), 2);  // closed by the sweep, removed and freed in the same pass
  // The 300 s grace period has ended: a peer that never sent a block is dropped.
  clock->AdvanceMs(179000);
  quiet->LastReceive = useful->LastReceive = useful->LastPiece = Time_GetSeconds();
  BitBase_Process(set);
  EXPECT_EQ(quiet->State, kBitPeerGood);
  clock->AdvanceMs(1000);
  quiet->LastReceive = useful->LastReceive = useful->LastPiece = Time_GetSeconds();
  BitBase_Process(set);
  EXPECT_TRUE(log.Contains("No actual transfer activity (client) in 300/301 secs")) << log.Text;
  EXPECT_EQ(useful->State, kBitPeerGood);
  BitBase_Process(set);
  EXPECT_EQ(Nodes(), 1);
}

TEST_F(SetFixture, SplitRateLimitsShareTheLimitAmongMembers) {
  Build(false);
  BitBase_SetActive(set, 1);
  std::vector<BitPeerStruct *> peers;
  for (int index = 0; index < 3; index++) peers.push_back(Good({1}));
  BitBase_SetSplitRateLimit(set, 1);
  BitBase_SetRateLimits(set, 100000, 0);
  for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) {
    BitBase_ScheduleMember(set, node, Time_GetSeconds());
  }
  for (BitPeerStruct *peer : peers) {
    SocketStruct *socket = reinterpret_cast<SocketStruct *>(peer->Transport->Socket);
    EXPECT_EQ(socket->Receive.Limit, 33333);
  }
}

TEST_F(SetFixture, QueriesCountAvailabilityDensityAndUsefulPieces) {
  Build(false);
  BitPeerStruct *a = Good({1, 2});
  BitPeerStruct *b = Good({2, 3});
  Slice_AddPiece(b->RequestQueue, 3);
  uint32_t availability[kPieces], inFlight[kPieces];
  ASSERT_EQ(BitBase_GetDensity(set, kPieces, availability, inFlight), 1);
  EXPECT_EQ(std::vector<uint32_t>(availability, availability + 4), (std::vector<uint32_t>{0, 1, 2, 1}));
  EXPECT_EQ(inFlight[3], 1u);
  EXPECT_EQ(BitBase_GetDensity(set, kPieces + 1, availability, inFlight), 0);
  int32_t useful = 0, busy = 0;
  BitBase_CountUsefulPieces(set, &useful);
  EXPECT_EQ(useful, 3);
  BitBase_CountIdlePeers(set, &busy);
  EXPECT_EQ(busy, 1);
  uint8_t counts[kPieces];
  ASSERT_EQ(BitBase_AddAvailability(set, 1, counts, kPieces), 1);
  EXPECT_EQ(counts[2], 2);
  LogCapture log;
  EXPECT_EQ(BitBase_AddAvailability(set, 1, counts, kPieces - 1), 0);
  EXPECT_TRUE(log.Contains("Scarcity failed on bit comparision (10 != 9)")) << log.Text;
  a->WeInterested = 1;
  b->PeerInterested = 1;
  b->WeChokePeer = 0;
  BitBase_PrintStatus(set);
  // Newest first, both over accepted transports: b holds 2 of 10 pieces, is interested and
  // unchoked; a is interested and choked, and we are interested in it.
  EXPECT_TRUE(log.Contains("= D:   0/   0 U:   0/   0 [  2/  0:g2R--- g2rl--]")) << log.Text;
}

}  // namespace
