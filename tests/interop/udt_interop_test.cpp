// Our UDT sockets against the UDT library (libudt-dev, UDT 4.11) on loopback: a small peer
// program built on that library at test time (tests/interop/udt_peer/udt_peer.cpp) connects
// to our listener and listens for our connecting side. Both run the peer's protocol: an
// upload with its FNV-1a-64 echoed back, then the same in the other direction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core.h"
#include "tests/interop/peer_fixture.h"
#include "tests/interop/udt_peer/udt_stream.h"
#include "tests/support/loopback.h"
#include "tests/support/support.h"
#include "tests/support/udt_io.h"
#include "udt/udt.h"

namespace {

std::string PeerSource() { return Test_SourcePath("tests/interop/udt_peer/udt_peer.cpp"); }

// Builds the peer beside the test binary once; empty when the library is not installed.
std::string PeerProgram() {
  static std::string program;
  if (!program.empty()) return program;
  if (access("/usr/include/udt/udt.h", R_OK) != 0) return "";
  std::string out = Test_BuildPath("tests/udt_peer");
  if (access(out.c_str(), X_OK) != 0) {
    int status = -1;
    // Each test runs in a process of its own, several at once: build under a lock into a
    // private name and rename it into place, so no one runs a half-written program.
    std::string temporary = out + "." + std::to_string(getpid());
    std::string log = RunCommand("flock '" + out + ".lock' sh -c \"test -x '" + out + "' || { g++ -O2 -std=c++17 '" +
                                     PeerSource() + "' -o '" + temporary + "' -ludt -lpthread && mv -f '" + temporary +
                                     "' '" + out + "'; }\" 2>&1",
                                 &status);
    if (status != 0) {
      ADD_FAILURE() << "building the UDT library peer failed:\n" << log;
      return "";
    }
  }
  program = out;
  return program;
}

bool SendStream(echandle s, uint64_t length, uint32_t seed, uint64_t *hash) {
  return UDTStream_Send([s](uint8_t *p, size_t n) { return UDTTest_SendAll(s, p, n); }, length, seed, hash);
}

bool RecvStream(echandle s, uint64_t *length, uint64_t *hash) {
  return UDTStream_Receive([s](uint8_t *p, size_t n) { return UDTTest_ReceiveAll(s, p, n); }, length, hash);
}

struct UDTInterop : testing::Test {
  std::string Peer;
  void SetUp() override {
    Peer = PeerProgram();
    FAIL_WITHOUT(!Peer.empty(), "the UDT library's peer (libudt-dev)");
    UDTSocket_Init();
  }
  void TearDown() override {
    if (!Peer.empty()) UDTSocket_Remove();
  }
};

// The library's receiver reports about one packet per second until it has seen nine arrivals
// (its arrival window starts at one second per interval), which our sender takes as its first
// rate: the first seconds of our sending to it are slow, so the stream stays small.
constexpr uint64_t kMiB = 16;

TEST_F(UDTInterop, LibraryClientTalksToOurListener) {
  echandle l = 0;
  UDTSocket_Create(&l);
  UDTSocket_Open(l, 0);
  ASSERT_EQ(UDTSocket_Bind(l, &kLoopback, 0), 1);
  ASSERT_EQ(UDTSocket_Listen(l), 1);
  IPv4Address a;
  uint32_t port = 0;
  UDTSocket_GetLocalAddress(l, &a, &port);
  PeerProcess peer;
  ASSERT_TRUE(peer.Start("udt-client", {Peer, "client", std::to_string(port), std::to_string(kMiB)}, [] { return true; },
                         1000));
  // The accept is polled so that a peer that never completes its handshake cannot hang us.
  UDTSocket_SetBlocking(l, 0);
  echandle s = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (s == 0 && std::chrono::steady_clock::now() < deadline) {
    UDTSocket_Accept(l, &s);
    if (s == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool ok = s != 0;
  if (ok) {
    UDTSocket_SetBlocking(s, 1);
    uint64_t length = 0, hash = 0, sent = 0, echoed = 0;
    ok = RecvStream(s, &length, &hash) && UDTTest_SendAll(s, reinterpret_cast<uint8_t *>(&hash), 8);
    EXPECT_EQ(length, kMiB << 20);
    ok = ok && SendStream(s, length, 2, &sent) && UDTTest_ReceiveAll(s, reinterpret_cast<uint8_t *>(&echoed), 8);
    EXPECT_TRUE(ok);
    EXPECT_EQ(sent, echoed) << "the library read other bytes than we sent";
  }
  int exitCode = -1;
  EXPECT_TRUE(peer.Wait(60000, &exitCode)) << "the library's client did not end";
  EXPECT_TRUE(ok) << "no connection from the library's client";
  EXPECT_EQ(peer.ReadLog().rfind("OK ", 0), 0u) << peer.ReadLog();
  if (s != 0) UDTSocket_Destroy(&s);
  UDTSocket_Destroy(&l);
}

// The library accepts only its own 48-byte handshake (with a SYN cookie and the peer's
// address after our seven words); our 28-byte request is dropped unanswered, so our side
// stays connecting and gives up cleanly when closed.
TEST_F(UDTInterop, LibraryListenerIgnoresOurSevenWordHandshake) {
  PeerProcess server;
  uint32_t port = 0;
  auto listening = [&] { return sscanf(server.ReadLog().c_str(), "PORT %u", &port) == 1; };
  ASSERT_TRUE(server.Start("udt-server", {Peer, "server"}, listening, 10000)) << server.ReadLog();
  echandle s = 0;
  UDTSocket_Create(&s);
  UDTSocket_Open(s, 0);
  UDTSocket_SetBlocking(s, 0);
  EXPECT_EQ(UDTSocket_Connect(s, &kLoopback, port), 1);
  // Through two retransmissions of the request (one a second) the socket stays connecting.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < until && UDTSocket_GetState(s) == kUDTConnecting) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(UDTSocket_GetState(s), static_cast<uint32_t>(kUDTConnecting)) << server.ReadLog();
  EXPECT_EQ(UDTSocket_Close(s), 1);
  UDTSocket_Destroy(&s);
}

}  // namespace
