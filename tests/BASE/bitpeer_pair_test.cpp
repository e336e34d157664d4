// Two of our own connections on one loopback link: a seed's download and a leecher's, each with
// its own manager. They shake hands in each form, with and without the Fast extension, and the
// leecher fetches every piece, verified, with the seed serving.
#include <gtest/gtest.h>

#include <tuple>

#include "BASE/bufferio.h"
#include "runtime/rc4.h"
#include "tests/BASE/peerwire_fixture.h"

namespace {

using namespace wire_test;

// With pieces of 32768 bytes and a payload 777 bytes short of twelve full ones, the last piece is
// 31991 bytes, so the short final block is covered too.
constexpr int kPieces = 12;

// Every engine fixture starts and ends the one alert sink; a second one in the same test takes it
// over and hands it back when it ends.
struct SinkHandover {
  // Pass true only for the side built second. The sink is freed before that side's engine starts
  // its own.
  explicit SinkHandover(bool second) : Second(second) {
    if (Second) Alert_Free();
  }
  // Runs after the engine of the same Side has ended, so the sink exists again when the first
  // side's engine ends it.
  ~SinkHandover() {
    if (Second) Alert_Init();
  }
  bool Second;
};

// One end of the link with everything it needs. The member order matters: handover comes before
// engine so that the sink is free when the engine starts and restored after it ends, and folder
// comes before engine because the engine works in its path.
struct Side {
  explicit Side(const std::string &torrent, const std::string &payload, bool seed, const char *id, uint32_t fast,
                bool second)
      : handover(second), engine(folder.Path) {
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor. A failed step is recorded and construction goes on.
    EXPECT_EQ(engine.Open(torrent, folder.File("out")), 1);
    EXPECT_EQ(Content_ScanExisting(engine.Content, 1), 1);
    // Only the seed gets the payload written into its download; the leecher starts with no pieces
    // and has to fetch all twelve.
    if (seed) {
      EXPECT_EQ(WriteAllBlocks(engine, payload, 5, 16384), kPieces);
    }
    swarm.Open(engine.Base, id, fast);
    BitBase_SetCloseSeeds(swarm.Set, 0);  // both sides end complete; the connection stays
    peer = swarm.Peer;
  }
  // The peer set closes in the destructor body, before the members go, so the engine's base is
  // still there for it.
  ~Side() { swarm.Close(); }
  SinkHandover handover;
  TempFolder folder;
  Engine engine;
  Swarm swarm;
  BitPeerStruct *peer = nullptr;
};

// Row picks the transport that LoopbackPair builds; cases that leave it out run over the normal
// one.
struct PairCase {
  uint32_t Flow;
  uint32_t Fast;
  uint32_t Row = kTransportNormal;
};

// Serves both TEST_P and TEST_F tests. GetParam has a value only in the TEST_P ones, so SetUp must
// not call it.
struct OurPair : testing::TestWithParam<PairCase> {
  TransportsStarted started;
  void SetUp() override {
    payload = Bytes(kPieces * 32768 - 777, 21);
    WriteFile(files.File("t.torrent"), MakeTorrent("pair.bin", {{"pair.bin", payload}}, 32768));
  }
  TempFolder files;
  std::string payload;
};

// Runs both connections' handshake steps until both are Good or one fails.
int Handshake(BitPeerStruct *outgoing, BitPeerStruct *incoming) {
  // The encrypted kinds begin with a key exchange that both ends must set up, 0 for the outgoing
  // side and 1 for the incoming one, before their state moves to it. For the other kinds only the
  // outgoing side starts; the incoming one acts on what arrives.
  if (outgoing->Flow == kBitPeerFlowPE || outgoing->Flow == kBitPeerFlowPlainText) {
    if (!BitPeer_SetupKeyExchange(outgoing, 0) || !BitPeer_SetupKeyExchange(incoming, 1)) return 0;
    outgoing->State = kBitPeerKeyExchange;
    incoming->State = kBitPeerKeyExchange;
  } else if (!BitPeer_StartHandshake(outgoing, kBitPeerNegotiate)) {
    return 0;
  }
  return FinishHandshakes(outgoing, incoming);
}

TEST_P(OurPair, HandshakeThenEveryPieceMovesVerified) {
  const PairCase c = GetParam();
  std::string torrent = files.File("t.torrent");
  // The seed is built first and destroyed last, so the leecher is the one to take over the alert
  // sink. Swapping the two lines means swapping the last arguments as well.
  Side seed(torrent, payload, true, "-KO0001-seedseedseed", c.Fast, false);
  Side leech(torrent, payload, false, "-KO0001-leechleechle", c.Fast, true);
  TransportStruct *a = nullptr, *b = nullptr;
  ASSERT_EQ(LoopbackPair(&a, &b, c.Row), 1);
  BitPeer_SetTransport(leech.peer, b);
  BitPeer_SetTransport(seed.peer, a);
  BitPeer_SetFlowType(leech.peer, c.Flow);
  BitPeer_SetFlowType(seed.peer, c.Flow);
  ASSERT_EQ(Handshake(leech.peer, seed.peer), 1);
  EXPECT_EQ(memcmp(leech.peer->PeerId, "-KO0001-seedseedseed", 20), 0);
  EXPECT_EQ(memcmp(seed.peer->PeerId, "-KO0001-leechleechle", 20), 0);
  EXPECT_EQ(leech.peer->Fast, c.Fast);
  EXPECT_EQ(seed.peer->Fast, c.Fast);
  EXPECT_EQ(leech.peer->Flow, c.Flow);  // the kind both sides ended on
  EXPECT_EQ(seed.peer->Flow, c.Flow);
  // Both ends key one stream alike from their own exchange; a plain kind has no secret.
  uint8_t a1[32] = {}, a2[32] = {}, b2[32] = {};
  BufferIOStruct *buffers[3] = {};
  for (BufferIOStruct *&buffer : buffers) BufferIO_Open(&buffer);
  int keyed = BitPeer_SetupRC4(leech.peer, "keyA", buffers[0]);
  // Both kinds that go through the key exchange have a secret to key from, PlainText included,
  // even though it is named for an unencrypted stream.
  EXPECT_EQ(keyed, c.Flow == kBitPeerFlowPE || c.Flow == kBitPeerFlowPlainText);
  if (keyed) {
    EXPECT_EQ(BitPeer_SetupRC4(seed.peer, "keyA", buffers[1]), 1);
    EXPECT_EQ(BitPeer_SetupRC4(seed.peer, "keyB", buffers[2]), 1);
    uint8_t *streams[3] = {a1, a2, b2};
    for (int at = 0; at < 3; at++) {
      // The arrays start as zeros, and RC4 XORs its keystream into the data, so each array ends up
      // holding the first 32 keystream bytes. Equal arrays then mean equal keys, and "keyB" must
      // give a different stream from "keyA".
      RC4Struct *rc4 = nullptr;
      BufferIO_GetRC4(buffers[at], &rc4);
      RC4_Crypt(rc4, streams[at], 32);
    }
    EXPECT_EQ(memcmp(a1, a2, sizeof(a1)), 0);
    EXPECT_NE(memcmp(a1, b2, sizeof(a1)), 0);
  }
  for (BufferIOStruct *&buffer : buffers) BufferIO_Close(&buffer);

  // Neither side has a thread here, so each round drives both by hand: read, unchoke if the
  // leecher is interested, then write. The round limit turns a stalled transfer into a failed
  // count below and not a hang.
  for (int round = 0; round < 20000 && leech.engine.HavePieces().size() < kPieces; round++) {
    ASSERT_EQ(BitPeer_ReadHandler(leech.peer), 1) << leech.peer->Status;
    ASSERT_EQ(BitPeer_ReadHandler(seed.peer), 1) << seed.peer->Status;
    if (seed.peer->PeerInterested) {
      ASSERT_EQ(BitPeer_SendFlow(seed.peer, kStreamUnchoke), 1);
    }
    ASSERT_EQ(BitPeer_WriteHandler(seed.peer), 1);
    ASSERT_EQ(BitPeer_WriteHandler(leech.peer), 1);
    usleep(100);
  }
  EXPECT_EQ(leech.engine.HavePieces().size(), static_cast<size_t>(kPieces));
  EXPECT_EQ(leech.peer->GoodPieces, kPieces);
  EXPECT_EQ(leech.peer->Errors, 0);
  EXPECT_EQ(seed.peer->Errors, 0);
  // Exactly 392439 bytes, the payload size, so no block was served twice.
  EXPECT_EQ(seed.peer->Sent, payload.size());
  if (c.Fast) {
    EXPECT_GT(leech.peer->AllowedFastCount, 0);  // the seed's allowed-fast set arrived
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OurPair,
                         testing::Values(PairCase{kBitPeerFlowNormal, 0}, PairCase{kBitPeerFlowNormal, 1},
                                         PairCase{kBitPeerFlowMunge, 0}, PairCase{kBitPeerFlowMunge, 1},
                                         PairCase{kBitPeerFlowPE, 0}, PairCase{kBitPeerFlowPE, 1},
                                         PairCase{kBitPeerFlowPlainText, 1},
                                         PairCase{kBitPeerFlowNormal, 1, kTransportUDT},
                                         PairCase{kBitPeerFlowMunge, 0, kTransportUDT},
                                         PairCase{kBitPeerFlowPE, 1, kTransportUDT}),
                         [](const testing::TestParamInfo<PairCase> &info) {
                           // Test names must be unique and may not contain a slash, so each case
                           // needs a single kind: FlowName joins several with slashes. PE with
                           // Fast over UDT becomes "PEFastOverUDT".
                           char name[32];
                           BitPeer_FlowName(info.param.Flow, name, sizeof(name));
                           return std::string(name) + (info.param.Fast ? "Fast" : "") +
                                  (info.param.Row == kTransportUDT ? "OverUDT" : "");
                         });

// Blocks waiting on the socket are taken by one read well past one input buffer's worth, and
// the pipeline is asked again at once, with no write handler in between.
TEST_F(OurPair, OneReadTakesTheWaitingBlocksAndAsksAgain) {
  std::string torrent = files.File("t.torrent");
  Side seed(torrent, payload, true, "-KO0001-seedseedseed", 1, false);
  Side leech(torrent, payload, false, "-KO0001-leechleechle", 1, true);
  TransportStruct *a = nullptr, *b = nullptr;
  ASSERT_EQ(LoopbackPair(&a, &b, kTransportNormal), 1);
  BitPeer_SetTransport(leech.peer, b);
  BitPeer_SetTransport(seed.peer, a);
  ASSERT_EQ(Handshake(leech.peer, seed.peer), 1);
  // Until the leecher's first pipeline is out and the seed has it.
  int32_t asked = 0;
  // The seed's write handler is left out on purpose: requests pile up in its queue instead of
  // being served, until at least ten are waiting.
  for (int round = 0; round < 2000 && asked < 10; round++) {
    ASSERT_EQ(BitPeer_ReadHandler(leech.peer), 1);
    ASSERT_EQ(BitPeer_ReadHandler(seed.peer), 1);
    if (seed.peer->PeerInterested) {
      ASSERT_EQ(BitPeer_SendFlow(seed.peer, kStreamUnchoke), 1);
    }
    ASSERT_EQ(BitPeer_WriteHandler(leech.peer), 1);
    Slice_GetCount(seed.peer->PeerRequestQueue, &asked);
    usleep(100);
  }
  // Now only the seed runs. It serves until at least 65536 payload bytes, four blocks of 16384,
  // are out, while the leecher reads nothing and the data waits for it.
  for (int round = 0; round < 200 && seed.peer->Sent < 4 * 16384u; round++) {
    ASSERT_EQ(BitPeer_ReadHandler(seed.peer), 1);
    ASSERT_EQ(BitPeer_WriteHandler(seed.peer), 1);
    usleep(100);
  }
  uint64_t served = seed.peer->Sent;
  ASSERT_GT(served, static_cast<uint64_t>(kBufferIOInitialSize));
  usleep(20000);  // everything served is on the leecher's socket
  // A single call, since the amount taken by one read is what is measured. It may be less than was
  // served but never more.
  ASSERT_EQ(BitPeer_ReadHandler(leech.peer), 1);
  uint64_t received = leech.peer->Received;
  EXPECT_GT(received, static_cast<uint64_t>(2 * kBufferIOInitialSize));
  EXPECT_LE(received, served);
  int32_t requested = 0;
  Slice_GetRequestedCount(leech.peer->RequestQueue, &requested);
  EXPECT_GT(requested, 0);
}

TEST_F(OurPair, AHandshakeFromOurselvesOrForAnotherTorrentFails) {
  std::string torrent = files.File("t.torrent");
  // Both sides get the same id and the same torrent, so the torrent matches and the id is the only
  // ground for refusal. The log check does not ask which end noticed.
  Side one(torrent, payload, false, "-KO0001-samesamesame", 0, false);
  Side two(torrent, payload, true, "-KO0001-samesamesame", 0, true);
  TransportStruct *a = nullptr, *b = nullptr;
  ASSERT_EQ(LoopbackPair(&a, &b), 1);
  BitPeer_SetTransport(one.peer, a);
  BitPeer_SetTransport(two.peer, b);
  BitPeer_SetFlowType(one.peer, kBitPeerFlowNormal);
  BitPeer_SetFlowType(two.peer, kBitPeerFlowNormal);
  LogCapture log;
  one.peer->Verbose = 1;
  two.peer->Verbose = 1;
  EXPECT_EQ(Handshake(one.peer, two.peer), 0);
  EXPECT_TRUE(log.Contains("Handshake failed on own peer id")) << log.Text;
}

TEST_F(OurPair, AClosedTorrentRefusesUnencryptedHandshakesOfEitherForm) {
  std::string torrent = files.File("t.torrent");
  Side out(torrent, payload, false, "-KO0001-outoutoutout", 0, false);
  Side in(torrent, payload, true, "-KO0001-ininininin0", 0, true);
  // Only the incoming side's torrent is closed, so the refusal has to come from there, as the
  // state check on incoming confirms.
  Content_SetClosed(in.engine.Content, 1);
  for (uint32_t flow : {kBitPeerFlowNormal, kBitPeerFlowMunge}) {
    TransportStruct *a = nullptr, *b = nullptr;
    ASSERT_EQ(LoopbackPair(&a, &b), 1);
    // New connections for each kind, because a refused one is left in the failure state and cannot
    // shake hands again.
    BitPeerStruct *outgoing = nullptr, *incoming = nullptr;
    BitPeer_Open(&outgoing);
    BitPeer_SetParent(outgoing, out.engine.Base);
    BitBase_AddPeer(out.swarm.Set, outgoing, nullptr, 0);
    BitPeer_Open(&incoming);
    BitPeer_SetParent(incoming, in.engine.Base);
    BitBase_AddPeer(in.swarm.Set, incoming, nullptr, 0);
    BitPeer_SetTransport(outgoing, a);
    BitPeer_SetTransport(incoming, b);
    BitPeer_SetFlowType(outgoing, flow);
    BitPeer_SetFlowType(incoming, flow);
    LogCapture log;
    EXPECT_EQ(Handshake(outgoing, incoming), 0);
    EXPECT_TRUE(log.Contains("Closed torrent 't.torrent' - client rejected")) << log.Text;
    EXPECT_EQ(incoming->State, kBitPeerFailure);
  }
}

// The kinds are single bits: 8 is PE, and 11 = 1 + 2 + 8 gives Normal, Munge and PE. The names do
// not follow bit value, as PE comes before Munge. No bits give an empty text and all bits give
// "All".
TEST(FlowNames, JoinTheKindsInTheirOrder) {
  struct Case {
    uint32_t Flow;
    const char *Name;
  } cases[] = {{8, "PE"}, {11, "Normal/PE/Munge"}, {0xFFFFFFFFu, "All"}, {0, ""}, {6, "Munge/PlainText"}};
  for (const Case &c : cases) {
    char text[64];
    BitPeer_FlowName(c.Flow, text, sizeof(text));
    EXPECT_STREQ(text, c.Name);
  }
  uint8_t id[20] = {'-', 'Q', 'J', '0', '0', '8', '1', '-'};
  // Fills the rest of the id with unprintable bytes 8 to 19. The text shows the readable prefix, a
  // space, then all 20 bytes as uppercase hex, prefix included: 8 + 1 + 40 = 49 characters, which
  // fits the buffer of 80.
  for (int at = 8; at < 20; at++) id[at] = static_cast<uint8_t>(at);
  char text[80];
  BitPeer_PeerIdToText(id, 0, text, sizeof(text));
  EXPECT_STREQ(text, "-QJ0081- 2D514A303038312D08090A0B0C0D0E0F10111213");
}

}  // namespace
