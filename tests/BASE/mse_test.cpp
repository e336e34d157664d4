// Message stream encryption between two of our ends (initiator and receiver) over an in-memory
// pipe split at every byte and over loopback on both rows, with RC4 and plaintext; and a
// receiver fed by a hand-built initiator for every pad length around the limits.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BASE/alert.h"
#include "BASE/bigint.h"
#include "BASE/bufferio.h"
#include "BASE/mse.h"
#include "BASE/stream.h"
#include "BASE/trnsport.h"
#include "runtime/random.h"
#include "runtime/rc4.h"
#include "runtime/sha1.h"
#include "tests/BASE/wire_fixture.h"
#include "tests/support/support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The torrent both ends share. It goes into the handshakes and also into the RC4 keys and the req2
// hash.
const uint8_t kInfoHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// The 68 bytes are a length byte, the 19-byte protocol name, 8 reserved bytes, the info hash at 28
// and the peer id at 48. The name fills the peer id, so the handshakes of A and B differ.
Bytes Handshake(char name) {
  Bytes out(68, 0);
  out[0] = 19;
  memcpy(out.data() + 1, "BitTorrent protocol", 19);
  memcpy(out.data() + 28, kInfoHash, 20);
  memset(out.data() + 48, name, 20);
  return out;
}

// Callback for the key exchange; context points at the Name of an End. It refuses with 0 when the
// buffer is too small, before anything is written.
int BuildHandshake(void *context, uint8_t *buffer, int32_t size, int32_t *length) {
  Bytes handshake = Handshake(*static_cast<char *>(context));
  if (static_cast<int32_t>(handshake.size()) > size) return 0;
  memcpy(buffer, handshake.data(), handshake.size());
  *length = static_cast<int32_t>(handshake.size());
  return 1;
}

// A Diffie-Hellman pair: Public is 2 to the power of Private, modulo Prime. The 20 private bytes
// come from a seeded generator, so a run can be repeated exactly. The struct closes its three
// numbers itself and is therefore passed by reference; a copy would close them twice.
struct KeyPair {
  BigIntStruct *Prime = nullptr, *Private = nullptr, *Public = nullptr;
  KeyPair(uint32_t seed) {
    BigInt_Open(&Prime);
    BigInt_Open(&Private);
    BigInt_Open(&Public);
    BigInt_FromHex(Prime, kKeyExchangePrimeHex);
    RandomStruct *random = nullptr;
    Random_Create(&random);
    Random_Seed(random, seed);
    uint8_t bytes[20];
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(Random_Next(random));
    Random_Destroy(&random);
    BigInt_FromBytes(Private, bytes, 20);
    BigIntStruct *two = nullptr;
    BigInt_Open(&two);
    BigInt_SetWord(two, 2);
    BigInt_ModExp(Public, two, Private, Prime);
    BigInt_Close(&two);
  }
  ~KeyPair() {
    BigInt_Close(&Prime);
    BigInt_Close(&Private);
    BigInt_Close(&Public);
  }
};

// One side of a connection with all it needs for the exchange. It takes over the transport it is
// given and destroys it. It must stay in place while in use, since the handshake builder holds the
// address of Name.
struct End {
  char Name;
  TransportStruct *Transport = nullptr;
  StreamStruct *Stream = nullptr;
  KeyExchangeStruct *Exchange = nullptr;
  RandomStruct *Random = nullptr;
  KeyPair Keys;
  int Done = 0;
  int Failed = 0;
  End(char name, TransportStruct *transport, uint32_t incoming, uint32_t flow, uint32_t seed)
      : Name(name), Transport(transport), Keys(seed) {
    Stream_Open(&Stream);
    Stream_SetTransport(Stream, transport);
    Random_Create(&Random);
    // A seed other than the key pair's, so that the exchange does not draw the same numbers the
    // private key was made from: seed 11 gives 78 here.
    Random_Seed(Random, seed * 7 + 1);
    KeyExchange_Open(&Exchange);
    KeyExchange_Setup(Exchange, incoming, flow, Random, Keys.Private, Keys.Public, Keys.Prime);
    KeyExchange_SetHandshakeBuilder(Exchange, BuildHandshake, &Name);
    // The initiator knows from the start which torrent it wants; the receiver gets the hash later,
    // in Step.
    if (!incoming) KeyExchange_SetInfoHash(Exchange, kInfoHash);
  }
  ~End() {
    // The exchange goes first because it was given Random and the keys; Keys is a member and is
    // destroyed after this body. The transport is closed early but destroyed last, after the
    // stream that was set to use it.
    KeyExchange_Close(&Exchange);
    Random_Destroy(&Random);
    Transport_Close(Transport);
    Stream_Close(&Stream);
    Transport_Destroy(&Transport);
  }
  // Advances this side by one step and does nothing once it is done or failed, so callers may keep
  // calling it for both ends.
  void Step() {
    if (Done || Failed) return;
    // The receiver learns the torrent from req2 ^ req3, as identification does.
    if (Exchange->Incoming && Exchange->Phase == 3 && !Exchange->HaveInfoHash) {
      uint8_t *data = nullptr;
      int32_t count = 0;
      Stream_Receive(Stream);
      Stream_GetInput(Stream, &data, &count);
      // Fewer than 20 bytes is no error: the step is given up and tried again when more has
      // arrived. The bytes are only looked at here, not consumed, so they are still in the input
      // for KeyExchange_Step.
      if (count < 20) return;
      if (!KeyExchange_MatchReq23(Exchange, data, kInfoHash)) {
        Failed = 1;
        return;
      }
      KeyExchange_SetInfoHash(Exchange, kInfoHash);
    }
    if (!KeyExchange_Step(Exchange, Stream, &Done)) Failed = 1;
  }
  // Returns a copy of all input not yet consumed and consumes nothing. Repeated calls return the
  // same bytes and whatever came after them, so callers assign the result and do not append it.
  Bytes Input() {
    uint8_t *data = nullptr;
    int32_t count = 0;
    Stream_Receive(Stream);
    Stream_GetInput(Stream, &data, &count);
    return Bytes(data, data + count);
  }
};

bool Contains(const Bytes &haystack, const Bytes &needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Runs both ends; chunk limits each read of the pipe (0: no pipe limits).
void RunBoth(End &a, End &b, int chunk, bool pipe) {
  // The limit on rounds turns a stuck exchange into a failed check instead of a hang.
  for (int round = 0; round < 200000 && !((a.Done || a.Failed) && (b.Done || b.Failed)); round++) {
    if (pipe && chunk > 0) {
      // Renewed in every round, so each side gets at most chunk bytes per round and fields arrive
      // split across steps.
      PipeRow::End(a.Transport)->Allowance = chunk;
      PipeRow::End(b.Transport)->Allowance = chunk;
    }
    a.Step();
    b.Step();
    // Once one side has failed, the other may wait for bytes that will not come.
    if (a.Failed || b.Failed) break;
    // Real connections need time to deliver, so the loop pauses for a millisecond after every 50
    // rounds.
    if (!pipe && round % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Only pipe transports have an Allowance. Setting it to -1 lifts the limit, so the checks that
  // follow can read everything at once.
  if (pipe) {
    PipeRow::End(a.Transport)->Allowance = -1;
    PipeRow::End(b.Transport)->Allowance = -1;
  }
}

// After the exchange each side holds the other's handshake first, and messages pass both ways.
void CheckConnected(End &a, End &b, uint32_t flow) {
  // A failed ASSERT leaves this helper only; the calling test carries on.
  ASSERT_EQ(a.Done, 1);
  ASSERT_EQ(b.Done, 1);
  EXPECT_EQ(a.Exchange->Flow, flow);
  EXPECT_EQ(b.Exchange->Flow, flow);
  Bytes atA, atB;
  // Delivery over loopback is not immediate, so both inputs are polled up to 2000 times with a
  // short sleep between.
  for (int i = 0; i < 2000 && (atA.size() < 68 || atB.size() < 68); i++) {
    atA = a.Input();
    atB = b.Input();
    if (atA.size() < 68 || atB.size() < 68) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Exactly 68: a leftover pad byte or a missing byte would show up here.
  ASSERT_EQ(atA.size(), 68u);
  ASSERT_EQ(atB.size(), 68u);
  EXPECT_EQ(atA, Handshake(b.Name));
  EXPECT_EQ(atB, Handshake(a.Name));
  // The handshakes are removed so that the next Input starts with the messages.
  Stream_ConsumeInput(a.Stream, 68);
  Stream_ConsumeInput(b.Stream, 68);
  ASSERT_EQ(Stream_WriteHave(a.Stream, 258), 1);
  ASSERT_EQ(Stream_WriteHave(b.Stream, 77), 1);
  // A have message is a 4-byte length of 5, the id 4 and a 4-byte piece index, high byte first:
  // 258 is 1 * 256 + 2, so it ends in 0, 0, 1, 2.
  const Bytes haveA = {0, 0, 0, 5, 4, 0, 0, 1, 2}, haveB = {0, 0, 0, 5, 4, 0, 0, 0, 77};
  atA.clear();
  atB.clear();
  for (int i = 0; i < 2000 && (atA.size() < 9 || atB.size() < 9); i++) {
    atA = a.Input();
    atB = b.Input();
    if (atA.size() < 9 || atB.size() < 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(atB, haveA);
  EXPECT_EQ(atA, haveB);
}

// Chosen is the flow both ends must report afterwards; it is not looked at when Works is false.
struct FlowCase {
  uint32_t InitiatorFlow;
  uint32_t RequireRC4;
  bool Works;
  uint32_t Chosen;
};
const FlowCase kFlowCases[] = {
    {kKeyExchangeFlowPE, 0, true, kKeyExchangeFlowPE},
    {kKeyExchangeFlowPlainText, 0, true, kKeyExchangeFlowPlainText},
    {kKeyExchangeFlowPE, 1, true, kKeyExchangeFlowPE},
    {kKeyExchangeFlowPlainText, 1, false, 0},  // a closed torrent never takes plaintext
};

TEST(KeyExchange, TwoEndsAgreeAtEverySplit) {
  LogCapture log;
  Alert_Init();
  PipeRow row;
  uint32_t seed = 1;
  for (const FlowCase &c : kFlowCases) {
    // 1 and 3 split every multi-byte field, 97 is one more than the 96-byte public key, and 0 sets
    // no limit.
    for (int chunk : {1, 3, 97, 0}) {
      TransportStruct *ta = nullptr, *tb = nullptr;
      row.MakePair(&ta, &tb);
      // Every end gets a fresh seed, so keys and random numbers differ between the runs. The
      // receiver is set up with PE in all cases; what varies is the initiator's flow and the
      // receiver's RC4 demand.
      End a('A', ta, 0, c.InitiatorFlow, seed++);
      End b('B', tb, 1, kKeyExchangeFlowPE, seed++);
      KeyExchange_SetRequireRC4(b.Exchange, c.RequireRC4);
      RunBoth(a, b, chunk, true);
      SCOPED_TRACE("flow " + std::to_string(c.InitiatorFlow) + " chunk " + std::to_string(chunk));
      if (!c.Works) {
        // The receiver is the side that refuses. The number in the log is the offer it got, where
        // 1 stands for plaintext alone.
        EXPECT_EQ(b.Failed, 1);
        EXPECT_TRUE(log.Contains("Key Exchanged failed on unsupported crypto (00000001)")) << log.Text;
        continue;
      }
      CheckConnected(a, b, c.Chosen);
      const Bytes protocol = {'B', 'i', 't', 'T', 'o', 'r', 'r', 'e', 'n', 't'};
      const Bytes &fromA = PipeRow::End(ta)->Written, &fromB = PipeRow::End(tb)->Written;
      // The initiator's handshake always travels encrypted; with plaintext only the receiver's is
      // plain, and messages after it are plain both ways.
      EXPECT_FALSE(Contains(Bytes(fromA.begin(), fromA.end() - 9), protocol));
      // Comparing with the expected flow tests both directions: the protocol name must show up
      // with plaintext and must be absent with RC4.
      EXPECT_EQ(Contains(fromB, protocol), c.Chosen == kKeyExchangeFlowPlainText);
      const Bytes have = {0, 0, 0, 5, 4, 0, 0, 1, 2};
      EXPECT_EQ(Bytes(fromA.end() - 9, fromA.end()) == have, c.Chosen == kKeyExchangeFlowPlainText);
    }
  }
  Alert_Free();
}

// The parameter is the kind of transport. Init and Exit surround each test, because these run on
// real connections and not on the pipe.
struct LoopbackRows : testing::TestWithParam<uint32_t> {
  void SetUp() override { Transport_Init(); }
  void TearDown() override { Transport_Exit(); }
};

TEST_P(LoopbackRows, ExchangeOverARealConnection) {
  for (uint32_t flow : {kKeyExchangeFlowPE, kKeyExchangeFlowPlainText}) {
    TransportStruct *client = nullptr, *server = nullptr;
    ASSERT_TRUE(MakeLoopbackPair(GetParam(), &client, &server));
    // The roles are asked from the connection itself, which also checks that each side reports its
    // direction properly.
    End a('A', client, Transport_IsIncoming(client), flow, 11);
    End b('B', server, Transport_IsIncoming(server), kKeyExchangeFlowPE, 12);
    RunBoth(a, b, 0, false);
    CheckConnected(a, b, flow);
  }
}

// The function names the instances after their transport, so a failure shows Normal or UDT instead
// of an index.
INSTANTIATE_TEST_SUITE_P(BothRows, LoopbackRows, testing::Values(kTransportNormal, kTransportUDT),
                         [](const testing::TestParamInfo<uint32_t> &info) {
                           return std::string(info.param == kTransportNormal ? "Normal" : "UDT");
                         });

// ---- a hand-built initiator -----------------------------------------------------------------

Bytes Sha1Of(const std::string &name, const Bytes &a, const Bytes &b = {}) {
  SHA1Struct *sha = nullptr;
  SHA1_Create(&sha);
  // Takes exactly four characters of the name, so it suits "req1" to "req3", "keyA" and "keyB"; a
  // longer name would be cut.
  SHA1_Update(sha, name.data(), 4);
  SHA1_Update(sha, a.data(), static_cast<int64_t>(a.size()));
  if (!b.empty()) SHA1_Update(sha, b.data(), static_cast<int64_t>(b.size()));
  SHA1_Final(sha);
  Bytes digest(20);
  SHA1_GetDigest(sha, digest.data(), 20);
  SHA1_Destroy(&sha);
  return digest;
}

// Right-aligns the number in 96 bytes. If ToBytes writes 95, the copy starts at index 1 and index
// 0 stays zero. Without the fixed width, a secret with a leading zero would hash differently on
// the two sides.
Bytes Fixed96(BigIntStruct *x) {
  Bytes out(96, 0);
  uint8_t bytes[96];
  int32_t written = 0;
  BigInt_ToBytes(x, bytes, 96, &written);
  memcpy(out.data() + 96 - written, bytes, static_cast<size_t>(written));
  return out;
}

// S = Ypeer^x mod P as 96 bytes.
Bytes SharedSecret(const uint8_t *peerY, const KeyPair &keys) {
  BigIntStruct *peer = nullptr, *secret = nullptr;
  BigInt_Open(&peer);
  BigInt_Open(&secret);
  BigInt_FromBytes(peer, peerY, 96);
  // Both sides arrive at the same number, since raising 2 to one private key and then to the other
  // gives the same result in either order.
  BigInt_ModExp(secret, peer, keys.Private, keys.Prime);
  Bytes s = Fixed96(secret);
  BigInt_Close(&peer);
  BigInt_Close(&secret);
  return s;
}

// RC4 keyed with HASH(name, S, SKEY), its first 1024 bytes discarded.
RC4Struct *KeyedRC4(const char *name, const Bytes &s) {
  RC4Struct *rc4 = nullptr;
  RC4_Create(&rc4);
  Bytes key = Sha1Of(name, s, Bytes(kInfoHash, kInfoHash + 20));
  RC4_SetKey(rc4, key.data(), 20);
  // Only the advance of the key stream by 1024 bytes matters; the output is thrown away. The
  // caller owns the returned cipher and destroys it.
  uint8_t discard[1024];
  RC4_Crypt(rc4, discard, sizeof(discard));
  return rc4;
}

struct Crafted {
  int PadA;
  int PadC;
  // The offer as a set of bits: 1 is plaintext, 2 is RC4 and 3 is both.
  uint32_t Provide;
  int IALength;  // 68 or 0
  bool Works;
  uint32_t Chosen;
};

// Feeds our receiver the initiator's bytes with chosen pads and offer, chunk bytes at a time.
void RunCrafted(PipeRow &row, const Crafted &c, int chunk) {
  SCOPED_TRACE("PadA " + std::to_string(c.PadA) + " PadC " + std::to_string(c.PadC) + " provide " +
               std::to_string(c.Provide) + " chunk " + std::to_string(chunk));
  TransportStruct *ta = nullptr, *tb = nullptr;
  row.MakePair(&ta, &tb);
  KeyPair keys(99);
  End b('B', tb, 1, kKeyExchangeFlowPE, 5);
  // The hand-built side's end of the pipe. Its Incoming holds what B has sent.
  PipeEnd *toB = PipeRow::End(ta);
  auto send = [&](const Bytes &bytes) {
    uint32_t written = 0;
    Transport_Write(ta, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
  };
  // Steps B until it finishes, fails or runs out of rounds, renewing the read allowance before
  // each step. At one byte a step, a key with a 511-byte pad needs 607 reads, well within the 4000
  // allowed below.
  auto pump = [&](int rounds) {
    for (int i = 0; i < rounds && !b.Done && !b.Failed; i++) {
      PipeRow::End(tb)->Allowance = chunk > 0 ? chunk : -1;
      b.Step();
    }
  };
  Bytes y = Fixed96(keys.Public);
  Bytes pad(static_cast<size_t>(c.PadA), 0x33);
  y.insert(y.end(), pad.begin(), pad.end());
  send(y);
  pump(4000);
  // Holds for the cases meant to fail as well: a pad that is too long is refused only after the
  // rest has been sent.
  ASSERT_EQ(b.Failed, 0);
  Bytes fromB(toB->Incoming.begin(), toB->Incoming.end());
  ASSERT_GE(fromB.size(), 96u);
  // B's public key is the first 96 bytes; whatever follows is its own pad and is ignored.
  Bytes s = SharedSecret(fromB.data(), keys);
  const Bytes skey(kInfoHash, kInfoHash + 20);
  Bytes rest = Sha1Of("req1", s);
  Bytes req2 = Sha1Of("req2", skey), req3 = Sha1Of("req3", s);
  // The XOR hides the torrent's hash from anyone without S. The receiver works out req3 from S and
  // compares the remainder with the torrents it knows.
  for (int i = 0; i < 20; i++) rest.push_back(req2[i] ^ req3[i]);
  RC4Struct *keyA = KeyedRC4("keyA", s), *keyB = KeyedRC4("keyB", s);
  // 8 zero bytes, 4 for the offer, 2 for the length of PadC, PadC itself and 2 for the length of
  // the initial payload make 16 + PadC. Numbers go high byte first, and PadC keeps the 0x44
  // filling.
  Bytes secretPart(16 + static_cast<size_t>(c.PadC), 0x44);
  memset(secretPart.data(), 0, 8);
  for (int i = 0; i < 4; i++) secretPart[8 + i] = static_cast<uint8_t>(c.Provide >> (24 - 8 * i));
  secretPart[12] = static_cast<uint8_t>(c.PadC >> 8);
  secretPart[13] = static_cast<uint8_t>(c.PadC);
  secretPart[14 + c.PadC] = 0;
  secretPart[15 + c.PadC] = static_cast<uint8_t>(c.IALength);
  Bytes ia = Handshake('A');
  if (c.IALength) secretPart.insert(secretPart.end(), ia.begin(), ia.end());
  // Encrypted in one run with the initial payload included, whatever flow is chosen later, so the
  // payload decrypts only if PadC was skipped exactly.
  RC4_Crypt(keyA, secretPart.data(), static_cast<int64_t>(secretPart.size()));
  rest.insert(rest.end(), secretPart.begin(), secretPart.end());
  // Drops B's key and pad, so that the reply read below starts at the encrypted zero bytes.
  toB->Incoming.clear();
  send(rest);
  pump(20000);
  if (!c.Works) {
    EXPECT_TRUE(b.Failed);
  } else {
    ASSERT_EQ(b.Done, 1);
    EXPECT_EQ(b.Exchange->Flow, c.Chosen);
    Bytes reply(toB->Incoming.begin(), toB->Incoming.end());
    // 8 zero bytes, the 4-byte choice and a 2-byte pad length of zero make 14, followed by B's
    // 68-byte handshake.
    ASSERT_EQ(reply.size(), 14u + 68u);
    // The first 14 bytes are encrypted under either flow. The handshake after them is encrypted
    // only with RC4, so with plaintext decrypting all 82 would spoil it.
    RC4_Crypt(keyB, reply.data(), c.Chosen == kKeyExchangeFlowPE ? 82 : 14);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), Bytes(8, 0));
    EXPECT_EQ(reply[11], c.Chosen == kKeyExchangeFlowPE ? 2 : 1);
    EXPECT_EQ(Bytes(reply.begin() + 14, reply.end()), Handshake('B'));
    if (c.IALength) {
      // The initial payload must come out of the stream as ordinary input, already decrypted.
      EXPECT_EQ(b.Input(), ia);
    }
  }
  RC4_Destroy(&keyA);
  RC4_Destroy(&keyB);
}

TEST(KeyExchange, ReceiverTakesEveryLegalPadAndRefusesBeyond) {
  LogCapture log;
  Alert_Init();
  PipeRow row;
  const Crafted cases[] = {
      {0, 0, 2, 68, true, kKeyExchangeFlowPE},
      {512, 512, 2, 68, true, kKeyExchangeFlowPE},
      {607 - 20 + 20, 0, 2, 68, true, kKeyExchangeFlowPE},  // req1 at offset 607: the last place taken
      {0, 0, 3, 68, true, kKeyExchangeFlowPlainText},       // both offered: plaintext
      {0, 0, 1, 0, true, kKeyExchangeFlowPlainText},        // no initial payload
      {0, 513, 2, 68, false, 0},
      {608, 0, 2, 68, false, 0},  // req1 too late
      {0, 0, 4, 68, false, 0},    // nothing we know offered
  };
  for (const Crafted &c : cases) RunCrafted(row, c, 0);
  // The two pads always add up to 512, so 513 runs take both PadA and PadC through every length
  // from 0 to 512.
  for (int pad = 0; pad <= 512; pad++) RunCrafted(row, {pad, 512 - pad, 2, 68, true, kKeyExchangeFlowPE}, 0);
  RunCrafted(row, {300, 300, 2, 68, true, kKeyExchangeFlowPE}, 1);
  RunCrafted(row, {511, 1, 3, 68, true, kKeyExchangeFlowPlainText}, 1);
  // The 513 comes from a PadC case; the log line says PadD for this pad too.
  EXPECT_TRUE(log.Contains("Key Exchanged failed on PadD skip (513)")) << log.Text;
  EXPECT_TRUE(log.Contains("Key Exchanged failed on unsupported crypto (00000004)")) << log.Text;
  Alert_Free();
}

struct CraftedReply {
  int PadB;
  // The receiver's choice, which must be exactly one of the offered bits: 1 for plaintext or 2 for
  // RC4.
  uint32_t Select;
  int PadD;
  bool Works;
};

// Answers our initiator with a hand-built receiver's bytes: Y, PadB, then the encrypted VC, the
// choice and PadD, chunk bytes at a time.
void RunCraftedReply(PipeRow &row, const CraftedReply &c, int chunk) {
  SCOPED_TRACE("PadB " + std::to_string(c.PadB) + " select " + std::to_string(c.Select) + " PadD " +
               std::to_string(c.PadD) + " chunk " + std::to_string(chunk));
  TransportStruct *ta = nullptr, *tb = nullptr;
  row.MakePair(&ta, &tb);
  KeyPair keys(77);
  End a('A', ta, 0, kKeyExchangeFlowPE, 6);
  // Written records what an end has sent, so A's public key can be read from A's own end.
  PipeEnd *toA = PipeRow::End(tb), *fromA = PipeRow::End(ta);
  auto pump = [&](int rounds) {
    for (int i = 0; i < rounds && !a.Done && !a.Failed; i++) {
      PipeRow::End(ta)->Allowance = chunk > 0 ? chunk : -1;
      a.Step();
    }
  };
  pump(1);  // A sends Y
  ASSERT_GE(fromA->Written.size(), 96u);
  Bytes s = SharedSecret(fromA->Written.data(), keys);
  Bytes reply = Fixed96(keys.Public);
  reply.insert(reply.end(), static_cast<size_t>(c.PadB), 0x55);
  RC4Struct *keyB = KeyedRC4("keyB", s);
  // The layout is that of the receiver's answer: 8 zero bytes, the 4-byte choice, the 2-byte pad
  // length and PadD, which keeps its 0x66 filling.
  Bytes secretPart(14 + static_cast<size_t>(c.PadD), 0x66);
  memset(secretPart.data(), 0, 8);
  for (int i = 0; i < 4; i++) secretPart[8 + i] = static_cast<uint8_t>(c.Select >> (24 - 8 * i));
  secretPart[12] = static_cast<uint8_t>(c.PadD >> 8);
  secretPart[13] = static_cast<uint8_t>(c.PadD);
  RC4_Crypt(keyB, secretPart.data(), static_cast<int64_t>(secretPart.size()));
  reply.insert(reply.end(), secretPart.begin(), secretPart.end());
  Bytes handshake = Handshake('B');
  // Continues the same key stream after PadD, so A can read the handshake only if it skipped the
  // pad by the right length.
  RC4_Crypt(keyB, handshake.data(), static_cast<int64_t>(handshake.size()));
  reply.insert(reply.end(), handshake.begin(), handshake.end());
  RC4_Destroy(&keyB);
  toA->Written.clear();
  uint32_t written = 0;
  // The whole answer is sent without waiting for A's requests; its key depends on S alone, which
  // A's first message already settled.
  Transport_Write(tb, reply.data(), static_cast<uint32_t>(reply.size()), &written);
  pump(20000);
  if (!c.Works) {
    EXPECT_TRUE(a.Failed);
    return;
  }
  ASSERT_EQ(a.Done, 1);
  // Lifts the limit so that one Input call can collect the whole handshake.
  PipeRow::End(ta)->Allowance = -1;
  EXPECT_EQ(a.Input(), Handshake('B'));  // decrypted, right after PadD
}

TEST(KeyExchange, InitiatorFindsTheReplyAfterAnyPadAndRefusesADowngrade) {
  LogCapture log;
  Alert_Init();
  PipeRow row;
  const CraftedReply cases[] = {
      {0, 2, 0, true},   {511, 2, 512, true}, {531, 2, 1, true},  // the VC at offset 531: the last place taken
      {532, 2, 0, false},                                         // found too late
      {0, 2, 513, false},                                         // PadD beyond 512
      {0, 1, 0, false},                                           // plaintext chosen when only RC4 was offered
      {0, 3, 0, false},                                           // not one method
  };
  for (const CraftedReply &c : cases) RunCraftedReply(row, c, 0);
  RunCraftedReply(row, {200, 2, 300, true}, 1);
  // 7 divides neither the 96-byte key nor the 8 zero bytes, so reads straddle the borders between
  // fields.
  RunCraftedReply(row, {17, 2, 512, true}, 7);
  EXPECT_TRUE(log.Contains("Key Exchanged failed on PadD skip (513)")) << log.Text;
  // The refused value is the 1 chosen by the other side: plaintext, although A had offered RC4
  // alone.
  EXPECT_TRUE(log.Contains("Key Exchanged failed on unsupported crypto (00000001)")) << log.Text;
  Alert_Free();
}

TEST(KeyExchange, PeerGoneBeforeItsKeyFails) {
  LogCapture log;
  Alert_Init();
  PipeRow row;
  TransportStruct *ta = nullptr, *tb = nullptr;
  row.MakePair(&ta, &tb);
  End b('B', tb, 1, kKeyExchangeFlowPE, 3);
  // Marks the initiator's end as closed before it is destroyed. No End owns ta here, so the test
  // destroys it by hand.
  PipeRow::End(ta)->Open = false;
  Transport_Destroy(&ta);  // the initiator is gone before sending anything
  b.Step();
  EXPECT_EQ(b.Failed, 1);
  EXPECT_TRUE(log.Contains("Key Exchange failed - connection closed")) << log.Text;
  Alert_Free();
}

}  // namespace
