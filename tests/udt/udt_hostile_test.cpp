// Hostile and malformed datagrams: a hand-made peer speaks the wire format over a plain UDP
// socket (big-endian words, 16-byte header) and sends what a well-behaved peer never would.
// The connection must keep its data intact, and nothing may abort.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/sockets.h"
#include "runtime/core.h"
#include "tests/support/loopback.h"
#include "tests/support/support.h"
#include "udt/udt.h"

namespace {

constexpr IPv4Address kSecondAddress = {{127, 0, 0, 2}};
constexpr uint32_t kControl = 0x80000000u;

uint32_t Control(int type) { return kControl | (static_cast<uint32_t>(type) << 16); }

struct Datagram {
  uint32_t Header[4] = {};
  std::vector<uint32_t> Words;  // control payload
  std::string Data;             // data payload
  bool IsControl() const { return (Header[0] & kControl) != 0; }
  int Type() const { return static_cast<int>((Header[0] >> 16) & 0x7FFF); }
};

// One datagram as the wire carries it: big-endian header words, control words, data bytes.
std::vector<uint8_t> Wire(uint32_t word0, uint32_t info, uint32_t destination, const std::vector<uint32_t> &words,
                          const std::string &data = "") {
  std::vector<uint8_t> bytes;
  auto put = [&](uint32_t w) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(w >> shift));
  };
  put(word0);
  put(info);
  put(0);
  put(destination);
  for (uint32_t w : words) put(w);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// A UDP socket that speaks UDT by hand.
struct RawPeer {
  SocketStruct *Udp = nullptr;
  uint32_t Port = 0;
  explicit RawPeer(const IPv4Address &address = kLoopback) {
    Socket_Create(&Udp);
    Socket_Open(Udp, kSocketUDP);
    EXPECT_EQ(Socket_Bind(Udp, &address, 0), 1);
    Socket_SetBlocking(Udp, 0);
    IPv4Address local;
    Socket_GetLocalAddress(Udp, &local, &Port);
  }
  ~RawPeer() { Socket_Destroy(&Udp); }

  void SendBytes(uint32_t port, const std::vector<uint8_t> &bytes) {
    uint32_t sent;
    Socket_SendTo(Udp, &kLoopback, port, bytes.data(), static_cast<uint32_t>(bytes.size()), &sent);
  }
  void Send(uint32_t port, uint32_t word0, uint32_t info, uint32_t destination, const std::vector<uint32_t> &words,
            const std::string &data = "") {
    SendBytes(port, Wire(word0, info, destination, words, data));
  }
  // One datagram within ms, or false.
  bool Receive(Datagram *d, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buffer[2048];
    for (;;) {
      IPv4Address from;
      uint32_t port = 0, got = 0;
      if (Socket_ReadIP(Udp, &from, &port, buffer, sizeof(buffer), &got) && got >= 16) {
        auto word = [&](int i) {
          return (uint32_t(buffer[i]) << 24) | (uint32_t(buffer[i + 1]) << 16) | (uint32_t(buffer[i + 2]) << 8) | buffer[i + 3];
        };
        for (int i = 0; i < 4; i++) d->Header[i] = word(4 * i);
        d->Words.clear();
        d->Data.clear();
        if (d->IsControl()) {
          for (uint32_t i = 16; i + 4 <= got; i += 4) d->Words.push_back(word(static_cast<int>(i)));
        } else {
          d->Data.assign(reinterpret_cast<char *>(buffer + 16), got - 16);
        }
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Waits for the first control packet of a type.
  bool ReceiveControl(int type, Datagram *d, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Receive(d, 10) && d->IsControl() && d->Type() == type) return true;
    }
    return false;
  }
};

std::vector<uint32_t> Handshake(int32_t version, int32_t type, int32_t isn, int32_t mss, int32_t window, int32_t request,
                                int32_t id) {
  return {uint32_t(version), uint32_t(type), uint32_t(isn), uint32_t(mss), uint32_t(window), uint32_t(request), uint32_t(id)};
}

struct HostileFixture : testing::Test {
  LogCapture Log;  // refusals are logged, never fatal
  void SetUp() override { UDTSocket_Init(); }
  void TearDown() override { UDTSocket_Remove(); }
  echandle Listener(uint32_t *port) {
    echandle l = 0;
    UDTSocket_Create(&l);
    UDTSocket_Open(l, 0);
    EXPECT_EQ(UDTSocket_Bind(l, &kLoopback, 0), 1);
    EXPECT_EQ(UDTSocket_Listen(l), 1);
    IPv4Address a;
    UDTSocket_GetLocalAddress(l, &a, port);
    return l;
  }
};

TEST_F(HostileFixture, ListenerAnswersOnlyWellFormedRequests) {
  uint32_t port;
  echandle l = Listener(&port);
  RawPeer peer;
  Datagram d;
  // No answer to datagrams that are not a whole handshake.
  peer.SendBytes(port, {1, 2, 3, 4, 5, 6, 7, 8});
  peer.Send(port, Control(0), 0, 0, {4, 1, 100});
  peer.Send(port, Control(2), 0, 0, {1, 2, 3, 4});
  peer.Send(port, 0x00000005u, 0, 0, {}, "data to the listener");
  EXPECT_FALSE(peer.Receive(&d, 100));
  struct Case {
    const char *Name;
    std::vector<uint32_t> Request;
    int32_t Answer, MSS;
  } cases[] = {
      {"MSS too small for a payload", Handshake(4, 1, 50, 44, 8192, 1, 901), 1002, 44},
      {"other version", Handshake(3, 1, 51, 1500, 8192, 1, 902), 1002, 1500},
      {"datagram socket type", Handshake(4, 2, 52, 1500, 8192, 1, 903), 1002, 1500},
      {"huge MSS is cut to ours", Handshake(4, 1, 53, 100000, 8192, 1, 904), -1, 1500},
      {"small but usable MSS", Handshake(4, 1, 54, 100, 8192, 1, 905), -1, 100},
      {"ISN past the last sequence number", Handshake(4, 1, 0x7FFFFFFF, 1500, 8192, 1, 906), 1002, 1500},
      {"negative ISN", Handshake(4, 1, int32_t(0x80000000u), 1500, 8192, 1, 907), 1002, 1500},
  };
  for (const Case &c : cases) {
    peer.Send(port, Control(0), 0, 0, c.Request);
    ASSERT_TRUE(peer.ReceiveControl(0, &d, 1000)) << c.Name;
    ASSERT_EQ(d.Words.size(), 7u) << c.Name;
    EXPECT_EQ(d.Header[3], c.Request[6]) << c.Name;
    EXPECT_EQ(int32_t(d.Words[5]), c.Answer) << c.Name;
    EXPECT_EQ(int32_t(d.Words[3]), c.MSS) << c.Name;
    EXPECT_EQ(d.Words[2], c.Request[2]) << c.Name;
  }
  // The two accepted requests wait in the accept table; a repeated request gets the same socket.
  peer.Send(port, Control(0), 0, 0, cases[3].Request);
  ASSERT_TRUE(peer.ReceiveControl(0, &d, 1000));
  uint32_t firstId = d.Words[6];
  peer.Send(port, Control(0), 0, 0, cases[3].Request);
  ASSERT_TRUE(peer.ReceiveControl(0, &d, 1000));
  EXPECT_EQ(d.Words[6], firstId);
  echandle a = 0, b = 0, none = 0;
  EXPECT_EQ(UDTSocket_Accept(l, &a), 1);
  EXPECT_EQ(UDTSocket_Accept(l, &b), 1);
  UDTSocket_SetBlocking(l, 0);
  UDTSocket_Accept(l, &none);
  EXPECT_EQ(none, 0u);
  UDTSocket_Destroy(&a);
  UDTSocket_Destroy(&b);
  UDTSocket_Destroy(&l);
}

TEST_F(HostileFixture, ConnectRefusesAnswersWithAnMSSOutOfRange) {
  struct Case {
    int32_t MSS, RequestType;
    bool SameISN;
    uint32_t State;
    int32_t Error;
  } cases[] = {
      {30, -1, true, kUDTBound, kWsaConnectionRefused},     // leaves no payload
      {9000, -1, true, kUDTBound, kWsaConnectionRefused},   // more than we can buffer
      {-1, -1, true, kUDTBound, kWsaConnectionRefused},     // negative: beyond ours when taken as unsigned
      {1500, 1002, true, kUDTBound, kWsaConnectionRefused}, // refused
      {1500, -1, false, kUDTBound, kWsaConnectionRefused},  // another connection's answer
      {1000, -1, true, kUDTConnected, 0},
  };
  for (const Case &c : cases) {
    RawPeer listener;
    echandle s = 0;
    UDTSocket_Create(&s);
    UDTSocket_Open(s, 0);
    UDTSocket_SetBlocking(s, 0);
    EXPECT_EQ(UDTSocket_Connect(s, &kLoopback, listener.Port), 1);
    Datagram request;
    ASSERT_TRUE(listener.ReceiveControl(0, &request, 2000));
    ASSERT_EQ(request.Words.size(), 7u);
    EXPECT_EQ(request.Header[3], 0u);
    EXPECT_EQ(request.Words[0], 4u);
    EXPECT_EQ(request.Words[3], 1500u);
    EXPECT_EQ(request.Words[5], 1u);
    std::vector<uint32_t> answer = request.Words;
    answer[3] = uint32_t(c.MSS);
    answer[5] = uint32_t(c.RequestType);
    answer[6] = 4242;
    if (!c.SameISN) answer[2] ^= 1;
    IPv4Address local;
    uint32_t ourPort = 0;
    UDTSocket_GetLocalAddress(s, &local, &ourPort);
    listener.Send(ourPort, Control(0), 0, request.Words[6], answer);
    for (int i = 0; i < 200 && UDTSocket_GetState(s) == kUDTConnecting; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    UDTSocket_Connect(s, &kLoopback, listener.Port);  // collects the outcome
    EXPECT_EQ(UDTSocket_GetState(s), c.State) << "MSS " << c.MSS;
    EXPECT_EQ(UDTSocket_GetLastError(0), c.Error) << "MSS " << c.MSS;
    UDTSocket_Destroy(&s);
  }
}

// A connection with a hand-made peer: our side sends a stream, the peer acknowledges it,
// and between its honest packets it sends every kind of malformed or forged one.
TEST_F(HostileFixture, ForgedAndMalformedPacketsLeaveTheStreamIntact) {
  uint32_t port;
  echandle l = Listener(&port);
  RawPeer peer;
  constexpr int32_t kISN = 1000, kPeerId = 777;
  peer.Send(port, Control(0), 0, 0, Handshake(4, 1, kISN, 1500, 8192, 1, kPeerId));
  Datagram d;
  ASSERT_TRUE(peer.ReceiveControl(0, &d, 1000));
  uint32_t ourId = d.Words[6];
  echandle s = 0;
  ASSERT_EQ(UDTSocket_Accept(l, &s), 1);

  std::string stream;
  for (int i = 0; i < 200000; i++) stream.push_back(static_cast<char>('a' + (i * 31 + i / 7) % 26));
  std::thread writer([&] {
    size_t done = 0;
    while (done < stream.size()) {
      uint32_t w = 0;
      if (!UDTSocket_Write(s, reinterpret_cast<const uint8_t *>(stream.data() + done),
                           static_cast<uint32_t>(stream.size() - done), &w)) {
        break;
      }
      done += w;
    }
  });

  RawPeer stranger(kSecondAddress), neighbour;  // another address, and another port of ours
  constexpr uint32_t kForgedAckNo = 0x0F0F0F0Fu;
  auto hostile = [&](int round) {
    uint32_t far = uint32_t(kISN + 1000000);
    std::vector<std::pair<std::string, std::vector<uint32_t>>> naks = {
        {"above sent", {0x7FFFFF00u}},
        {"reversed range", {0x80000000u | uint32_t(kISN + 50), uint32_t(kISN + 40)}},
        {"range start without end", {0x80000000u | uint32_t(kISN + 2)}},
        {"range beyond sent", {0x80000000u | uint32_t(kISN + 1), far}},
        {"below everything", {5, 6, 7}},
    };
    for (auto &[name, words] : naks) peer.Send(port, Control(3), 0, ourId, words);
    peer.Send(port, Control(2), kForgedAckNo, ourId, {far, 100, 50, 8192});  // full ACK beyond what was sent
    peer.Send(port, Control(2), 0, ourId, {far});                  // light ACK beyond
    peer.Send(port, Control(2), 0, ourId, {uint32_t(kISN), 1});    // 8 bytes: neither form
    peer.Send(port, Control(0x7FFF), 0, ourId, {1, 2, 3});
    peer.Send(port, Control(6), uint32_t(round), ourId, {});       // ACK2 for no ACK
    peer.Send(port, 0x7FFFFFF0u, 0, ourId, {}, "far outside the window");
    peer.SendBytes(port, {0x80, 0x02, 0, 0, 0, 0});                 // truncated header
    // Forged shutdowns and ACKs from other senders are dropped.
    stranger.Send(port, Control(5), 0, ourId, {});
    neighbour.Send(port, Control(5), 0, ourId, {});
    neighbour.Send(port, Control(2), 1, ourId, {far, 100, 50, 8192});
  };

  std::map<int32_t, std::string> received;
  int32_t next = kISN;  // first sequence number not yet received in order
  size_t have = 0;
  int round = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (have < stream.size() && std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    while (peer.Receive(&d, 2)) {
      any = true;
      if (d.IsControl()) {
        EXPECT_FALSE(d.Type() == 6 && d.Header[1] == kForgedAckNo) << "a forged ACK was answered";
        continue;
      }
      int32_t seq = int32_t(d.Header[0]);
      EXPECT_EQ(d.Header[3], uint32_t(kPeerId));
      if (seq >= next && received.find(seq) == received.end()) {
        received[seq] = d.Data;
      } else if (received.count(seq) != 0) {
        EXPECT_EQ(received[seq], d.Data) << "a retransmission changed packet " << seq;
      }
      while (received.count(next) != 0) have += received[next++].size();
    }
    if (!any) continue;
    hostile(round++);
    // Honest but for a link capacity at the top of the word's range.
    peer.Send(port, Control(2), uint32_t(round), ourId, {uint32_t(next), 100, 50, 8192, 5000, 0x7FFFFFFFu});
    EXPECT_EQ(UDTSocket_GetState(s), static_cast<uint32_t>(kUDTConnected));
  }
  writer.join();
  std::string got;
  for (int32_t seq = kISN; seq < next; seq++) got += received[seq];
  EXPECT_EQ(got.size(), stream.size());
  EXPECT_TRUE(got == stream) << "the stream arrived altered";

  // The peer's data still reaches our reader in order, even with a gap filled late.
  peer.Send(port, uint32_t(kISN + 1), 0, ourId, {}, "world");
  peer.Send(port, uint32_t(kISN), 0, ourId, {}, "hello ");
  char text[16] = {};
  size_t n = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  UDTSocket_SetBlocking(s, 0);
  while (n < 11 && std::chrono::steady_clock::now() < until) {
    uint32_t r = 0;
    UDTSocket_Read(s, reinterpret_cast<uint8_t *>(text + n), static_cast<uint32_t>(11 - n), &r);
    n += r;
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_STREQ(text, "hello world");
  // Only the real peer can end the connection.
  peer.Send(port, Control(5), 0, ourId, {});
  for (int i = 0; i < 200 && UDTSocket_GetState(s) == kUDTConnected; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(UDTSocket_GetState(s), static_cast<uint32_t>(kUDTBroken));
  UDTSocket_Destroy(&s);
  UDTSocket_Destroy(&l);
}

// 0x7FFFFFFF fits the 31 bits of the wire but is no sequence number: a data packet, an ACK
// or a loss report naming it is dropped. The connection starts just below the wrap, so that
// the numbers sent pass through 0; the listener runs without a worker, on a virtual clock.
TEST_F(HostileFixture, NumbersOutsideTheSequenceSpaceAreDropped) {
  VirtualClock clock;
  RawPeer peer;
  echandle l = 0, s = 0;
  UDTSocket_Create(&l);
  UDTSocket_Open(l, 0);
  ASSERT_EQ(UDTSocket_BindDetached(l, &kLoopback, 0), 1);
  ASSERT_EQ(UDTSocket_Listen(l), 1);
  auto feed = [&](const std::vector<uint8_t> &d) { UDTSocket_RunDetachedRound(l, d.data(), uint32_t(d.size()), &kLoopback, peer.Port); };
  auto rounds = [&](int n) {
    for (int i = 0; i < n; i++) {
      clock.AdvanceMs(1);
      UDTSocket_RunDetachedRound(l, nullptr, 0, &kLoopback, peer.Port);
    }
  };
  constexpr int32_t kISN = 0x7FFFFFF0;
  feed(Wire(Control(0), 0, 0, Handshake(4, 1, kISN, 1500, 8192, 1, 77)));
  Datagram d;
  ASSERT_TRUE(peer.ReceiveControl(0, &d, 1000));
  uint32_t ourId = d.Words[6];
  ASSERT_EQ(UDTSocket_Accept(l, &s), 1);
  UDTSocket_SetBlocking(s, 0);

  // Taken as data, the first would open a hole up to it and send a NAK for that hole.
  feed(Wire(0x7FFFFFFFu, 0, ourId, {}, "bogus"));
  feed(Wire(uint32_t(kISN), 0, ourId, {}, "ok"));
  rounds(30);
  char text[16] = {};
  uint32_t n = 0;
  UDTSocket_Read(s, reinterpret_cast<uint8_t *>(text), sizeof(text), &n);
  EXPECT_EQ(std::string(text, n), "ok");
  while (peer.Receive(&d, 5)) EXPECT_FALSE(d.IsControl() && d.Type() == 3) << "NAK for a hole that is none";

  // Sixteen packets go out, 0x7FFFFFF0 to 0x7FFFFFFE and 0; an ACK or a NAK naming 0x7FFFFFFF
  // must not make the sender resend anything under that number.
  std::vector<uint8_t> bytes(40 * 1456, 'z');
  uint32_t written = 0;
  ASSERT_EQ(UDTSocket_Write(s, bytes.data(), uint32_t(bytes.size()), &written), 1);
  rounds(40);
  feed(Wire(Control(2), 0, ourId, {0x7FFFFFFFu}));
  feed(Wire(Control(2), 9, ourId, {0x7FFFFFFFu, 100, 50, 8192}));
  feed(Wire(Control(3), 0, ourId, {0x7FFFFFFFu, 0x80000000u | 0x7FFFFFFFu, 0}));
  rounds(40);
  int data = 0;
  while (peer.Receive(&d, 5)) {
    if (d.IsControl()) continue;
    data++;
    EXPECT_NE(d.Header[0], 0x7FFFFFFFu) << "a packet went out under a number outside the sequence space";
  }
  EXPECT_GT(data, 16);  // the sixteen, and resends after the NAK

  // An ACK releasing all sixteen with a negative round trip: our RTT stays positive, as the
  // next ACK we send for new data shows.
  feed(Wire(Control(2), 10, ourId, {1, uint32_t(-5000000), uint32_t(-1), 8192}));
  feed(Wire(uint32_t(kISN + 1), 0, ourId, {}, "more"));
  rounds(30);
  bool acked = false;
  while (peer.Receive(&d, 5)) {
    if (!d.IsControl() || d.Type() != 2 || d.Words.size() < 4) continue;
    acked = true;
    EXPECT_GT(int32_t(d.Words[1]), 0) << "RTT word";
    EXPECT_GE(int32_t(d.Words[2]), 0) << "variance word";
  }
  EXPECT_TRUE(acked);
  UDTSocket_Destroy(&s);
  UDTSocket_Destroy(&l);
}

// A peer that falls silent: the EXP timer retransmits with growing intervals and, after more
// than sixteen expirations and three seconds without a word, declares the connection broken.
TEST_F(HostileFixture, SilentPeerBreaksTheConnection) {
  uint32_t port;
  echandle l = Listener(&port);
  RawPeer peer;
  constexpr int32_t kISN = 5000;
  peer.Send(port, Control(0), 0, 0, Handshake(4, 1, kISN, 1500, 8192, 1, 31));
  Datagram d;
  ASSERT_TRUE(peer.ReceiveControl(0, &d, 1000));
  uint32_t ourId = d.Words[6];
  echandle s = 0;
  ASSERT_EQ(UDTSocket_Accept(l, &s), 1);
  uint8_t bytes[3000] = {};
  uint32_t written = 0;
  ASSERT_EQ(UDTSocket_Write(s, bytes, sizeof(bytes), &written), 1);
  // Acknowledge the first packet with a tiny RTT, so that the expirations come quickly.
  ASSERT_TRUE(peer.Receive(&d, 1000));
  peer.Send(port, Control(2), 1, ourId, {uint32_t(kISN + 1), 1, 1, 8192});
  auto start = std::chrono::steady_clock::now();
  int resent = 0;
  while (UDTSocket_GetState(s) == kUDTConnected && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    if (peer.Receive(&d, 20) && !d.IsControl()) resent++;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(UDTSocket_GetState(s), static_cast<uint32_t>(kUDTBroken));
  EXPECT_GT(seconds, 2.9);
  EXPECT_LT(seconds, 6.0);
  EXPECT_GE(resent, 10);  // the unacknowledged packets went out again on expirations
  EXPECT_EQ(UDTSocket_Write(s, bytes, 1, &written), 0);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaNotConnected);
  UDTSocket_Destroy(&s);
  UDTSocket_Destroy(&l);
}

}  // namespace
