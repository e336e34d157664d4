// The NAT-PMP client against a scripted gateway on loopback: grants, refusals, and the answers
// that must never count as one (wrong sender or port, size, version, opcode, private port).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/natpmp.h"
#include "tests/support/sockets.h"
#include "tests/support/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One datagram of a scripted reply. With FromOtherPort set it leaves through the gateway's second
// socket, so the client sees the right address but the wrong source port.
struct Answer {
  Bytes Data;
  bool FromOtherPort = false;
};

// A gateway on 127.0.0.1 that answers each request with the datagrams the script returns.
struct FakeGateway {
  using Script = std::function<std::vector<Answer>(const Bytes &request)>;
  int Fd = -1;
  int Other = -1;
  uint16_t Port = 0;
  std::atomic<bool> Stop{false};
  std::mutex Lock;
  // Written by the gateway thread and read by the test, so both sides hold Lock.
  std::vector<Bytes> Requests;
  Script Reply;
  std::thread Thread;

  // Both sockets are open and Port is filled in before the thread starts, so Run never sees a
  // descriptor of -1 and a Client built afterwards can copy the port.
  explicit FakeGateway(Script script) : Reply(std::move(script)) {
    Fd = test_net::UdpOpen(test_net::kLoopback, &Port);
    Other = test_net::UdpOpen();
    Thread = std::thread([this] { Run(); });
  }
  // The thread is joined before the sockets are closed, because Run uses both descriptors until it
  // has seen Stop.
  ~FakeGateway() {
    Stop = true;
    Thread.join();
    test_net::Close(Fd);
    test_net::Close(Other);
  }
  void Run() {
    while (!Stop) {
      // Waiting in slices of 20 ms lets the loop notice Stop soon after the destructor sets it,
      // even when no request comes.
      if (!test_net::WaitReadable(Fd, 20)) continue;
      uint8_t buffer[600];
      uint8_t from[4];
      uint32_t fromPort = 0;
      long got = test_net::RecvFrom(Fd, buffer, sizeof(buffer), from, &fromPort);
      if (got <= 0) continue;
      Bytes request(buffer, buffer + got);
      {
        // The request is recorded before any answer goes out, so a client call that returns with
        // an answer finds its own request in Seen().
        std::lock_guard<std::mutex> hold(Lock);
        Requests.push_back(request);
      }
      // The script runs on the gateway thread with Lock released. Its datagrams are sent in the
      // order it lists them.
      for (const Answer &a : Reply(request)) {
        test_net::SendTo(a.FromOtherPort ? Other : Fd, fromPort, a.Data.data(), a.Data.size(), from);
      }
    }
  }
  std::vector<Bytes> Seen() {
    std::lock_guard<std::mutex> hold(Lock);
    return Requests;
  }
};

// Builds the 16-byte mapping answer with the numbers high byte first: public port 7000 (0x1B58)
// goes out as 0x1B, 0x58. The four bytes after the result are the gateway's seconds counter, fixed
// at 256.
Bytes MapAnswer(uint8_t version, uint8_t opcode, uint16_t result, uint16_t privatePort, uint16_t publicPort,
                uint32_t lifetime) {
  return {version, opcode, uint8_t(result >> 8), uint8_t(result), 0, 0, 1, 0, uint8_t(privatePort >> 8),
          uint8_t(privatePort), uint8_t(publicPort >> 8), uint8_t(publicPort), uint8_t(lifetime >> 24),
          uint8_t(lifetime >> 16), uint8_t(lifetime >> 8), uint8_t(lifetime)};
}

// The answer a well-behaved gateway gives to a mapping request.
Bytes Grant(const Bytes &request, uint16_t publicPort, uint32_t lifetime) {
  // The private port is echoed from bytes 4 and 5 and the opcode is the request's plus 128, so a
  // TCP request (2) is answered with 130 and a UDP request (1) with 129. The request must be a
  // mapping request; the two-byte address request has no such fields.
  uint16_t privatePort = uint16_t((request[4] << 8) | request[5]);
  return MapAnswer(0, uint8_t(128 + request[1]), 0, privatePort, publicPort, lifetime);
}

uint16_t Word(const Bytes &b, int at) { return uint16_t((b[at] << 8) | b[at + 1]); }
uint32_t Long(const Bytes &b, int at) { return (uint32_t(Word(b, at)) << 16) | Word(b, at + 2); }

// A client aimed at the fake gateway's port with short waits. Declare it after the gateway, so
// that it is destroyed first.
struct Client {
  NatPmpStruct *N = nullptr;
  explicit Client(const FakeGateway &gateway) {
    NatPmp_Create(&N);
    IPv4Address loopback = {{127, 0, 0, 1}};
    NatPmp_SetGateway(N, &loopback);
    N->GatewayPort = gateway.Port;
    N->WaitMs = 150;
  }
  ~Client() { NatPmp_Destroy(&N); }
};

}  // namespace

TEST(NatPmp, ExternalAddressFromTheGateway) {
  FakeGateway gateway([](const Bytes &request) {
    EXPECT_EQ(request, (Bytes{0, 0}));
    // Opcode 128 answers request 0, the result is 0, the seconds counter is 9 and the last four
    // bytes are the address.
    return std::vector<Answer>{{{0, 128, 0, 0, 0, 0, 0, 9, 1, 2, 3, 4}}};
  });
  Client c(gateway);
  LogCapture log;
  ASSERT_EQ(NatPmp_GetExternalAddress(c.N), 1);
  IPv4Address external;
  NatPmp_GetLastExternalAddress(c.N, &external);
  EXPECT_EQ(external.Bytes[0], 1);
  EXPECT_EQ(external.Bytes[3], 4);
  EXPECT_TRUE(log.Contains("IP:            1.2.3.4\n"));
}

TEST(NatPmp, MapsTcpThenUdpWithWhatTcpGot) {
  FakeGateway gateway([](const Bytes &request) {
    // TCP and UDP get different ports and lifetimes, so the checks below can tell which grant
    // reached the outputs.
    return std::vector<Answer>{{Grant(request, request[1] == 2 ? 7000 : 7001, request[1] == 2 ? 1800 : 900)}};
  });
  Client c(gateway);
  uint32_t port = 0;
  uint32_t lifetime = 0;
  // The public port (6881) and the private port (6882) differ, so swapping them in the request
  // would show. The outputs carry the grant of the last exchange, UDP's.
  ASSERT_EQ(NatPmp_MapPorts(c.N, kNatPmpTCP | kNatPmpUDP, 6881, 6882, 3600, &port, &lifetime), 1);
  EXPECT_EQ(port, 7001u);
  EXPECT_EQ(lifetime, 900u);
  auto seen = gateway.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0][1], 2);  // TCP first
  EXPECT_EQ(Word(seen[0], 4), 6882);
  EXPECT_EQ(Word(seen[0], 6), 6881);
  EXPECT_EQ(Long(seen[0], 8), 3600u);
  EXPECT_EQ(seen[1][1], 1);
  EXPECT_EQ(Word(seen[1], 6), 7000);  // the public port TCP was granted
  // UDP asks for the 1800 seconds TCP was granted, not for the caller's 3600.
  EXPECT_EQ(Long(seen[1], 8), 1800u);

  // Unmapping is a mapping request with lifetime 0. The script still answers it with 7001 and 900,
  // and the call returns 1 all the same.
  ASSERT_EQ(NatPmp_UnmapPorts(c.N, kNatPmpUDP, 7001, 6882), 1);
  seen = gateway.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2][1], 1);
  EXPECT_EQ(Long(seen[2], 8), 0u);
}

TEST(NatPmp, RefusalIsNoGrantAndStopsTheUdpRequest) {
  FakeGateway gateway([](const Bytes &request) {
    Bytes answer = Grant(request, 0, 0);
    answer[3] = 2;  // not authorised
    return std::vector<Answer>{{answer}};
  });
  Client c(gateway);
  LogCapture log;
  // Starting at 1 shows that the refused call itself writes the zeros.
  uint32_t port = 1;
  uint32_t lifetime = 1;
  EXPECT_EQ(NatPmp_MapPorts(c.N, kNatPmpTCP | kNatPmpUDP, 6881, 6881, 3600, &port, &lifetime), 0);
  EXPECT_EQ(port, 0u);
  EXPECT_EQ(lifetime, 0u);
  EXPECT_TRUE(log.Contains("Result:        2\n"));
  // A refusal counts as an answer: the TCP request is not repeated and no UDP request follows.
  EXPECT_EQ(gateway.Seen().size(), 1u);
}

TEST(NatPmp, BadAnswersAreDroppedWithinTheWindow) {
  // Each case takes a valid grant for port 9 and spoils one thing. The TCP request has opcode 2,
  // so 129 would be UDP's answer, and flipping the low bit of byte 9 turns private port 6881 into
  // 6880. Line is the log text expected for the drop.
  struct Case {
    const char *Name;
    std::function<Answer(const Bytes &)> Bad;
    const char *Line;
  } cases[] = {
      {"other port", [](const Bytes &r) { return Answer{Grant(r, 9, 9), true}; }, "Rejected - not from gateway"},
      {"short", [](const Bytes &r) { Bytes b = Grant(r, 9, 9); b.resize(12); return Answer{b}; },
       "Rejected - invalid size (expected 16)"},
      {"request echoed", [](const Bytes &r) { Bytes b = Grant(r, 9, 9); b[1] = 2; return Answer{b}; },
       "Rejected - not a response"},
      {"version", [](const Bytes &r) { Bytes b = Grant(r, 9, 9); b[0] = 1; return Answer{b}; }, "Rejected - version"},
      {"opcode", [](const Bytes &r) { Bytes b = Grant(r, 9, 9); b[1] = 129; return Answer{b}; }, "Rejected - version"},
      {"private port", [](const Bytes &r) { Bytes b = Grant(r, 9, 9); b[9] ^= 1; return Answer{b}; },
       "Rejected - private port"},
  };
  for (const auto &c : cases) {
    // Bad first, then good: the good one still counts.
    {
      // Both datagrams answer the same request. Port 7000 instead of 9 shows which one counted,
      // and the single request shows that the drop did not cause a resend.
      FakeGateway gateway([&](const Bytes &r) { return std::vector<Answer>{c.Bad(r), {Grant(r, 7000, 60)}}; });
      Client client(gateway);
      LogCapture log;
      uint32_t port = 0;
      uint32_t lifetime = 0;
      EXPECT_EQ(NatPmp_MapPorts(client.N, kNatPmpTCP, 6881, 6881, 60, &port, &lifetime), 1) << c.Name;
      EXPECT_EQ(port, 7000u) << c.Name;
      EXPECT_TRUE(log.Contains(c.Line)) << c.Name << "\n" << log.Text;
      EXPECT_EQ(gateway.Seen().size(), 1u) << c.Name;
    }
    // Only bad: three attempts, no grant.
    {
      FakeGateway gateway([&](const Bytes &r) { return std::vector<Answer>{c.Bad(r)}; });
      Client client(gateway);
      uint32_t port = 0;
      uint32_t lifetime = 0;
      EXPECT_EQ(NatPmp_MapPorts(client.N, kNatPmpTCP, 6881, 6881, 60, &port, &lifetime), 0) << c.Name;
      EXPECT_EQ(port, 0u);
      EXPECT_EQ(gateway.Seen().size(), 3u) << c.Name;
    }
  }
}

TEST(NatPmp, SilentGatewayGetsThreeRequests) {
  FakeGateway gateway([](const Bytes &) { return std::vector<Answer>{}; });
  Client c(gateway);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(NatPmp_GetExternalAddress(c.N), 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(gateway.Seen().size(), 3u);
  // Three waits of 150 ms make 450 ms; the bound leaves some room for timer slack.
  EXPECT_GE(seconds, 0.4);
  // The record stays usable.
  EXPECT_EQ(NatPmp_GetExternalAddress(c.N), 0);
  EXPECT_EQ(gateway.Seen().size(), 6u);
}

// The owner's stop ends an exchange with a silent gateway at once: no further attempt goes out.
TEST(NatPmp, AnAbortEndsTheExchangeAsUnanswered) {
  FakeGateway gateway([](const Bytes &) { return std::vector<Answer>{}; });
  Client c(gateway);
  // With waits this long, a second request or a slow return could not be mistaken for a normal
  // timeout.
  c.N->WaitMs = 5000;
  EventStruct *stop = nullptr;
  Event_Create(&stop);
  Event_Set(stop, 0);
  NatPmp_SetAbortEvent(c.N, stop);
  // The event is set only after the first request has arrived, so the abort lands during the wait
  // and not before the exchange begins.
  std::thread stopper([&] {
    while (gateway.Seen().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Event_Set(stop, 1);
  });
  EXPECT_EQ(NatPmp_GetExternalAddress(c.N), 0);
  stopper.join();
  EXPECT_EQ(gateway.Seen().size(), 1u) << "the first of three 5-second attempts, then nothing";
  Event_Set(stop, 0);
  // The client outlives the event in this scope, so it lets go of it before the event is
  // destroyed.
  NatPmp_SetAbortEvent(c.N, nullptr);
  Event_Destroy(&stop);
}
