// Message stream encryption against libtorrent with encryption forced, both directions, with RC4
// and with plaintext chosen: the exchange completes, the handshakes pass, and the first messages
// after them (libtorrent's bitfield, its answer to our interest) read correctly, which holds only
// when both keystreams line up. The peer connection itself is tested elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BASE/alert.h"
#include "BASE/bigint.h"
#include "BASE/mse.h"
#include "BASE/stream.h"
#include "BASE/trnsport.h"
#include "platform/winsys.h"
#include "runtime/random.h"
#include "tests/interop/peer_fixture.h"
#include "tests/support/support.h"

namespace {

// Plays one side of an encrypted peer connection by hand while a Python script runs libtorrent as
// the other. The script's log supplies the info hash, a socket is accepted or connected, and
// KeyExchange_Step is polled until the exchange is done. The same stream then carries the plain
// protocol: handshake, bitfield, interest and unchoke. The transport is non-blocking by then, so
// each wait is a loop with short sleeps and a bounded number of turns.
typedef std::vector<uint8_t> Bytes;

struct Context {
  uint8_t InfoHash[20];
};

// Fills the fixed 68-byte layout: length byte, 19 of protocol name, 8 reserved, 20 of info hash
// and 20 of peer id. The reserved bytes stay zero, so no extensions are offered. A buffer that is
// too small is refused untouched.
int BuildHandshake(void *context, uint8_t *buffer, int32_t size, int32_t *length) {
  if (size < 68) return 0;
  memset(buffer, 0, 68);
  buffer[0] = 19;
  memcpy(buffer + 1, "BitTorrent protocol", 19);
  memcpy(buffer + 28, static_cast<Context *>(context)->InfoHash, 20);
  memcpy(buffer + 48, "-QJ0081-interop-test", 20);
  *length = 68;
  return 1;
}

std::string ScriptPath() { return Test_SourcePath("tests/interop/lt_mse.py"); }

// Polls the log for about ten seconds until its first line is complete and exactly 40 characters
// long; each pair of digits becomes one byte. A line still being written has no newline yet and is
// not taken.
bool ReadInfoHash(PeerProcess &peer, uint8_t *hash) {
  for (int i = 0; i < 500; i++) {
    std::string log = peer.ReadLog();
    size_t end = log.find('\n');
    if (end == 40) {
      for (int b = 0; b < 20; b++) hash[b] = static_cast<uint8_t>(std::stoi(log.substr(2 * b, 2), nullptr, 16));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits for a whole message and returns it (length field included); empty on failure or time-out.
Bytes NextMessage(StreamStruct *stream) {
  // About ten seconds in all when nothing arrives.
  for (int i = 0; i < 5000; i++) {
    if (!Stream_Receive(stream)) return {};
    int complete = 0;
    if (!Stream_HasMessage(stream, &complete)) return {};
    if (complete) {
      uint8_t *data = nullptr;
      int32_t count = 0;
      Stream_GetInput(stream, &data, &count);
      // The length is big-endian and leaves out its own four bytes: 00 00 00 02 announces a
      // message of 6 bytes in total.
      uint32_t length = (data[0] << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
      Bytes message(data, data + 4 + length);
      Stream_ConsumeMessage(stream);
      if (length == 0) continue;  // keep-alive
      return message;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {};
}

// Level is passed to the script as it stands and also selects our own flow. Incoming means that
// libtorrent connects to us.
struct Case {
  const char *Level;
  bool Incoming;
};

struct LibtorrentMSE : testing::TestWithParam<Case> {
  void SetUp() override {
    // Python names a failed import in a traceback on stderr, so the output is searched for
    // "Error".
    FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/python3") &&
                     RunCommand("/usr/bin/python3 -c 'import libtorrent' 2>&1").find("Error") == std::string::npos,
                 "python3-libtorrent");
    Transport_Init();
    Alert_Init();
  }
  void TearDown() override {
    // A skip raised in SetUp leaves before the two init calls, so there is nothing to undo.
    if (IsSkipped()) return;
    Alert_Free();
    Transport_Exit();
  }
};

TEST_P(LibtorrentMSE, ExchangeAndFirstMessages) {
  const Case c = GetParam();
  const bool rc4 = std::string(c.Level) == "rc4";
  static const IPv4Address loopback = {{127, 0, 0, 1}};
  int ltPort = Peer_FreePort();
  TransportStruct *listener = nullptr, *transport = nullptr;
  int ourPort = 0;
  // The listener must be up before the script starts, since the script is told our port on its
  // command line. Binding to port 0 lets the system choose one, which is then read back.
  if (c.Incoming) {
    Transport_Create(&listener);
    Transport_SetType(listener, kTransportNormal);
    ASSERT_TRUE(Transport_OpenSocket(listener, kSocketTCP) && Transport_Bind(listener, &loopback, 0) &&
                Transport_Listen(listener));
    IPv4Address local;
    uint32_t port = 0;
    Transport_GetLocalAddress(listener, &local, &port);
    ourPort = static_cast<int>(port);
  }
  PeerProcess peer;
  std::vector<std::string> argv = {"/usr/bin/python3", ScriptPath(), peer.Folder, std::to_string(ltPort), c.Level};
  if (c.Incoming) argv.push_back(std::to_string(ourPort));
  ASSERT_TRUE(peer.Start("libtorrent", argv, [&] { return Peer_WaitForPort(ltPort, 50); }, 20000));
  Context context;
  ASSERT_TRUE(ReadInfoHash(peer, context.InfoHash)) << peer.ReadLog();

  if (c.Incoming) {
    // Blocking mode lets a single Accept call wait for libtorrent to connect.
    Transport_SetBlocking(listener, 1);
    ASSERT_EQ(Transport_Accept(listener, &transport), 1);
    ASSERT_NE(transport, nullptr);
  } else {
    Transport_Create(&transport);
    Transport_SetType(transport, kTransportNormal);
    ASSERT_TRUE(Transport_OpenSocket(transport, kSocketTCP) &&
                Transport_Connect(transport, &loopback, static_cast<uint32_t>(ltPort)));
  }
  Transport_SetBlocking(transport, 0);
  StreamStruct *stream = nullptr;
  Stream_Open(&stream);
  Stream_SetTransport(stream, transport);

  BigIntStruct *prime = nullptr, *privateKey = nullptr, *publicKey = nullptr, *two = nullptr;
  BigInt_Open(&prime);
  BigInt_Open(&privateKey);
  BigInt_Open(&publicKey);
  BigInt_Open(&two);
  BigInt_FromHex(prime, kKeyExchangePrimeHex);
  // A Diffie-Hellman key pair: the private key is 20 random bytes, the public key 2 raised to it
  // modulo the prime.
  uint8_t secret[20];
  Platform_GetRandomBytes(secret, sizeof(secret));
  BigInt_FromBytes(privateKey, secret, 20);
  BigInt_SetWord(two, 2);
  BigInt_ModExp(publicKey, two, privateKey, prime);
  RandomStruct *random = nullptr;
  Random_Create(&random);
  KeyExchangeStruct *exchange = nullptr;
  KeyExchange_Open(&exchange);
  const uint32_t flow = rc4 ? kKeyExchangeFlowPE : kKeyExchangeFlowPlainText;
  KeyExchange_Setup(exchange, Transport_IsIncoming(transport), flow, random, privateKey, publicKey, prime);
  KeyExchange_SetHandshakeBuilder(exchange, BuildHandshake, &context);
  // The connecting side has to know which torrent it asks for. The accepting side learns it during
  // the exchange, in the loop below.
  if (!c.Incoming) KeyExchange_SetInfoHash(exchange, context.InfoHash);

  int done = 0;
  for (int i = 0; i < 10000 && !done; i++) {
    // An incoming exchange cannot go past this phase on its own: the peer names the torrent only
    // by a 20-byte hash. Once those bytes are in, they are matched against the one info hash we
    // know, and setting it lets the next steps continue.
    if (c.Incoming && exchange->Phase == 3 && !exchange->HaveInfoHash) {
      Stream_Receive(stream);
      uint8_t *data = nullptr;
      int32_t count = 0;
      Stream_GetInput(stream, &data, &count);
      if (count >= 20) {
        ASSERT_EQ(KeyExchange_MatchReq23(exchange, data, context.InfoHash), 1);
        KeyExchange_SetInfoHash(exchange, context.InfoHash);
      }
    }
    ASSERT_EQ(KeyExchange_Step(exchange, stream, &done), 1) << "phase " << exchange->Phase;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(done, 1) << "phase " << exchange->Phase;
  // The flow agreed on must be the one offered, not a fallback to the other.
  EXPECT_EQ(exchange->Flow, flow);

  // libtorrent's handshake, then its first message.
  uint8_t *data = nullptr;
  int32_t count = 0;
  // The handshake may arrive in pieces, or partly be in the stream already after the exchange, so
  // the input is fetched anew each turn.
  for (int i = 0; i < 5000 && count < 68; i++) {
    Stream_Receive(stream);
    Stream_GetInput(stream, &data, &count);
    if (count < 68) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(count, 68);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 1, 19), "BitTorrent protocol");
  EXPECT_EQ(memcmp(data + 28, context.InfoHash, 20), 0);
  // NextMessage takes the first four bytes of input as a length, so the handshake has to be gone
  // first.
  Stream_ConsumeInput(stream, 68);
  if (c.Incoming) {
    // One byte covers the four pieces; zero says we have none of them.
    uint8_t none = 0;
    ASSERT_EQ(Stream_WriteBitField(stream, &none, 1), 1);
  }
  Bytes bitfield = NextMessage(stream);
  // Four bytes of length, one of message id and one of bits.
  ASSERT_EQ(bitfield.size(), 6u) << peer.ReadLog();
  EXPECT_EQ(bitfield[4], 5);     // bitfield
  EXPECT_EQ(bitfield[5], 0xF0);  // four pieces, all there
  ASSERT_EQ(Stream_WriteFlow(stream, 2), 1);  // interested: libtorrent unchokes us
  bool unchoked = false;
  // Other messages may come before the unchoke, which is 5 bytes with id 1, so up to four are
  // read.
  for (int i = 0; i < 4 && !unchoked; i++) {
    Bytes message = NextMessage(stream);
    ASSERT_FALSE(message.empty());
    unchoked = message.size() == 5 && message[4] == 1;
  }
  EXPECT_TRUE(unchoked);

  KeyExchange_Close(&exchange);
  Random_Destroy(&random);
  BigInt_Close(&prime);
  BigInt_Close(&privateKey);
  BigInt_Close(&publicKey);
  BigInt_Close(&two);
  // The stream was given this transport, so it is closed before the transport is destroyed.
  Transport_Close(transport);
  Stream_Close(&stream);
  Transport_Destroy(&transport);
  if (listener != nullptr) {
    Transport_Close(listener);
    Transport_Destroy(&listener);
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, LibtorrentMSE,
                         testing::Values(Case{"rc4", false}, Case{"plaintext", false}, Case{"rc4", true},
                                         Case{"plaintext", true}),
                         [](const testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.Incoming ? "Incoming_" : "Outgoing_") + info.param.Level;
                         });

}  // namespace
