// UDT sockets on loopback: options and states, listeners sharing a port, connections with
// data both ways, closing (also a listener with children waiting), and hostile datagrams
// from a hand-made peer that speaks the wire format over a plain UDP socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/sockets.h"
#include "platform/clock.h"
#include "runtime/core.h"
#include "runtime/sha1.h"
#include "tests/support/loopback.h"
#include "tests/support/support.h"
#include "tests/support/udt_io.h"
#include "udt/udt.h"

namespace {


// Each test gets a freshly initialised library and tears it down afterwards. UDTSocket_Remove is
// fatal while sockets are alive, so a test has to destroy every handle it made before it ends. The
// helpers build the usual chain: an opened socket, a listener on top of it, then a connected pair
// whose server end comes from accept.
struct UDTFixture : testing::Test {
  void SetUp() override { UDTSocket_Init(); }
  void TearDown() override { UDTSocket_Remove(); }

  // Neither call's result is checked, so a failure here shows up only in the caller's later
  // expectations. The caller owns the handle.
  echandle NewSocket() {
    echandle s = 0;
    UDTSocket_Create(&s);
    UDTSocket_Open(s, 0);
    return s;
  }

  // A listener on 127.0.0.1 and a port the system picks.
  echandle NewListener(uint32_t *port) {
    echandle l = NewSocket();
    // EXPECT rather than ASSERT, because ASSERT macros contain a bare return and this helper
    // returns a value. Port 0 leaves the choice to the system, so the real number has to be read
    // back after the bind.
    EXPECT_EQ(UDTSocket_Bind(l, &kLoopback, 0), 1);
    EXPECT_EQ(UDTSocket_Listen(l), 1);
    IPv4Address local;
    UDTSocket_GetLocalAddress(l, &local, port);
    return l;
  }

  // Connects a new socket (its own port unless shared) and accepts its peer.
  void Connect(echandle listener, uint32_t port, echandle *client, echandle *server, bool ownPort = true) {
    *client = NewSocket();
    // Turning reuse off gives the client its own channel. With reuse left on, it can join the
    // multiplexer that already serves the listener.
    if (ownPort) UDTSocket_SetReuseAddress(*client, 0);
    // A return of 1 is not enough: a non-blocking connect also returns 1 with kWsaWouldBlock, so
    // the last error must be 0 too. Connect finishes before Accept is called on this same thread,
    // so the handshake cannot depend on the accept. A failed ASSERT leaves only this helper, not
    // the calling test.
    ASSERT_EQ(UDTSocket_Connect(*client, &kLoopback, port), 1) << UDTSocket_GetLastError(0);
    ASSERT_EQ(UDTSocket_GetLastError(0), 0);
    ASSERT_EQ(UDTSocket_Accept(listener, server), 1);
    ASSERT_NE(*server, 0u);
  }
};

// Waits up to a second for a socket to leave a state.
void WaitWhileIn(echandle s, uint32_t state) {
  // 200 rounds of 5 ms make the second. It returns the same way on a timeout as on a change, so
  // callers must check the state themselves afterwards.
  for (int i = 0; i < 200 && UDTSocket_GetState(s) == state; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Returns the raw digest bytes, not hex text. The string is built with an explicit length because
// a digest may contain zero bytes.
std::string Digest(const uint8_t *data, size_t length) {
  SHA1Struct *sha;
  SHA1_Create(&sha);
  SHA1_Update(sha, data, static_cast<int64_t>(length));
  SHA1_Final(sha);
  uint8_t digest[kSHA1DigestSize];
  SHA1_GetDigest(sha, digest, sizeof(digest));
  SHA1_Destroy(&sha);
  return std::string(reinterpret_cast<char *>(digest), sizeof(digest));
}

// A linear congruential generator that wraps modulo 2^32, so the same seed gives the same bytes.
// It takes the top byte because the low bits of such a generator repeat quickly; the lowest one
// merely alternates. With seed 1 the first x is 1015568748, which gives byte 60.
std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
  std::vector<uint8_t> v(length);
  uint32_t x = seed;
  for (size_t i = 0; i < length; i++) {
    x = x * 1664525u + 1013904223u;
    v[i] = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// ---- options and states without a peer ----

TEST_F(UDTFixture, OptionsAndStatesBeforeAConnection) {
  echandle s = NewSocket();
  EXPECT_EQ(UDTSocket_IsOpen(s), 1);
  uint32_t bytes;
  // Sizes come back in whole units of 1456 bytes. 40000 holds only 27 of them but is raised to 32,
  // or 46592 bytes; 100000 is rounded down to 68, or 99008 bytes.
  UDTSocket_SetRecvBufferSize(s, 40000);
  UDTSocket_GetRecvBufferSize(s, &bytes);
  EXPECT_EQ(bytes, 32u * 1456u);
  UDTSocket_SetRecvBufferSize(s, 100000);
  UDTSocket_GetRecvBufferSize(s, &bytes);
  EXPECT_EQ(bytes, 68u * 1456u);
  // The zero accept timeout makes the whole call fail. The read timeout of 5 must not stick
  // either, so both values still read -1 below.
  EXPECT_EQ(UDTSocket_SetTimeouts(s, 5, 6, 0), 0);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaInvalid);
  int32_t read, connect, accept;
  UDTSocket_GetTimeouts(s, &read, &connect, &accept);
  EXPECT_EQ(read, -1);
  EXPECT_EQ(accept, -1);
  // Negative timeouts are stored as -1, whatever their size: -7 comes back as -1, while 250 is
  // kept as given.
  EXPECT_EQ(UDTSocket_SetTimeouts(s, -7, 250, -1), 1);
  UDTSocket_GetTimeouts(s, &read, &connect, &accept);
  EXPECT_EQ(read, -1);
  EXPECT_EQ(connect, 250);
  EXPECT_EQ(UDTSocket_SetBacklog(s, 0), 0);
  char text[32];
  UDTSocket_GetRemoteAddressString(s, text, sizeof(text));
  EXPECT_STREQ(text, "0.0.0.1:0");
  IPv4Address a;
  uint32_t port;
  EXPECT_EQ(UDTSocket_GetPeerAddress(s, &a, &port), 0);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaNotConnected);
  EXPECT_EQ(UDTSocket_GetLocalAddress(s, &a, &port), 0);
  // Listening needs a bound socket, and the error differs from the not-connected one that the peer
  // address and write calls give.
  EXPECT_EQ(UDTSocket_Listen(s), 0);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaNotSocket);
  uint8_t byte = 0;
  uint32_t moved;
  EXPECT_EQ(UDTSocket_Write(s, &byte, 1, &moved), 0);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaNotConnected);
  // The last error belongs to the thread.
  int32_t other = -1;
  // The failed write has just left kWsaNotConnected on the test thread; a new thread must still
  // start at 0.
  std::thread([&] { other = UDTSocket_GetLastError(0); }).join();
  EXPECT_EQ(other, 0);
  // Closing twice succeeds, and the handle stays usable for queries until Destroy, which also sets
  // the variable to 0.
  EXPECT_EQ(UDTSocket_Close(s), 1);
  EXPECT_EQ(UDTSocket_Close(s), 1);
  EXPECT_EQ(UDTSocket_IsOpen(s), 0);
  UDTSocket_Destroy(&s);
  EXPECT_EQ(s, 0u);
}

TEST_F(UDTFixture, OneListenerPerPortAndReusedMultiplexers) {
  uint32_t port;
  echandle first = NewListener(&port);
  echandle second = NewSocket();
  ASSERT_EQ(UDTSocket_Bind(second, &kLoopback, port), 1);
  // Both sockets have reuse on, so the second bind joins the first one's multiplexer instead of
  // opening another channel.
  EXPECT_EQ(UDTSocket_GetMuxReferences(second), 2);
  EXPECT_EQ(UDTSocket_Listen(second), 0);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaAddressInUse);
  // The refused listen must leave the socket bound, because the same handle listens successfully
  // further down once the first listener is closed.
  EXPECT_EQ(UDTSocket_GetState(second), static_cast<uint32_t>(kUDTBound));
  // Non-blocking accept with nothing pending.
  UDTSocket_SetBlocking(first, 0);
  // Starts at a non-zero value to prove that Accept writes 0 when nothing is pending. The call
  // itself returns 1, so a caller has to look at the handle or the last error.
  echandle none = 99;
  EXPECT_EQ(UDTSocket_Accept(first, &none), 1);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaWouldBlock);
  EXPECT_EQ(none, 0u);
  // Without reuse a socket opens a channel of its own, even on a port that is in use.
  echandle own = NewSocket();
  UDTSocket_SetReuseAddress(own, 0);
  EXPECT_EQ(UDTSocket_Bind(own, &kLoopback, port), 1);
  EXPECT_EQ(UDTSocket_GetMuxReferences(own), 1);
  UDTSocket_Destroy(&own);
  // Close alone gives up the listener role on the port; the handle is destroyed only later.
  UDTSocket_Close(first);
  EXPECT_EQ(UDTSocket_Listen(second), 1);
  SocketStruct *udp = nullptr;
  EXPECT_EQ(UDTSocket_GetChannelSocket(second, &udp), 1);
  EXPECT_NE(udp, nullptr);
  UDTSocket_Destroy(&first);
  UDTSocket_Destroy(&second);
}

TEST_F(UDTFixture, ConnectWithoutListenerStaysPendingUntilClosed) {
  // A port whose multiplexer has no listener drops the handshake.
  echandle bound = NewSocket();
  UDTSocket_Bind(bound, &kLoopback, 0);
  IPv4Address a;
  uint32_t port;
  UDTSocket_GetLocalAddress(bound, &a, &port);
  echandle c = NewSocket();
  UDTSocket_SetBlocking(c, 0);
  // A non-blocking connect returns 1 with kWsaWouldBlock, meaning started rather than connected.
  EXPECT_EQ(UDTSocket_Connect(c, &kLoopback, port), 1);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaWouldBlock);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(UDTSocket_GetState(c), static_cast<uint32_t>(kUDTConnecting));
  uint32_t ready = 0;
  int32_t cancel = 0;
  echandle set;
  UDTSelect_Create(&set);
  UDTSelect_Add(set, c);
  EXPECT_EQ(UDTSocket_Wait(0, set, 0, &cancel, 0xFFFFFFFFu, &ready), 0);  // one round
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaWouldBlock);
  EXPECT_EQ(ready, 0u);
  UDTSelect_Destroy(&set);
  EXPECT_EQ(UDTSocket_Close(c), 1);
  // Closing an unfinished connect takes the record back to its created state instead of leaving it
  // connecting.
  EXPECT_EQ(UDTSocket_GetState(c), static_cast<uint32_t>(kUDTCreated));
  UDTSocket_Destroy(&c);
  UDTSocket_Destroy(&bound);
}

TEST_F(UDTFixture, SelectSetsKeepOrderAndHoldAHundred) {
  echandle set;
  UDTSelect_Create(&set);
  // These handles are bare numbers with no sockets behind them: adding to a set does not look the
  // socket up. The 101st is refused.
  for (echandle i = 1; i <= 100; i++) ASSERT_EQ(UDTSelect_Add(set, i), 1);
  EXPECT_EQ(UDTSelect_Add(set, 101), 0);
  UDTSelect_Clear(set);
  UDTSelect_Add(set, 1);
  UDTSelect_Add(set, 2);
  UDTSelect_Add(set, 3);
  // Removal closes the gap and keeps the order, so {1, 2, 3} becomes {1, 3}. Removing an absent
  // member returns 0.
  EXPECT_EQ(UDTSelect_Remove(set, 2), 1);
  EXPECT_EQ(UDTSelect_Remove(set, 2), 0);
  UDTSelectStruct *raw = reinterpret_cast<UDTSelectStruct *>(set);
  EXPECT_EQ(raw->Count, 2);
  EXPECT_EQ(raw->Members[0].Socket, 1u);
  EXPECT_EQ(raw->Members[1].Socket, 3u);
  // A socket in state 1 is ready for writing at once: the next call reports its error.
  echandle s;
  UDTSocket_Create(&s);
  // The made-up handles 1 and 3 must go before the set is handed to Wait, which looks at real
  // sockets.
  UDTSelect_Clear(set);
  UDTSelect_Add(set, s);
  uint32_t ready = 0;
  int32_t cancel = 0;
  EXPECT_EQ(UDTSocket_Wait(0, set, 0, &cancel, 1000, &ready), 1);
  EXPECT_EQ(ready, 1u);
  EXPECT_EQ(UDTSelect_IsSet(set, s), 1);
  EXPECT_EQ(UDTSocket_Wait(0, set, set, &cancel, 0, &ready), 0);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaInvalid);
  UDTSocket_Destroy(&s);
  UDTSelect_Destroy(&set);
}

using UDTLibraryDeathTest = UDTFixture;

// googletest runs suites whose names end in DeathTest ahead of the others. The fixture has already
// initialised the library, so one more call is enough for the first check; the second removes the
// library while a bound socket is alive.
TEST_F(UDTLibraryDeathTest, MisuseOfTheLibraryIsFatal) {
  EXPECT_FATAL_CHECK(UDTSocket_Init(), "Do not call UDTSocket_Init.. more then once");
  EXPECT_FATAL_CHECK(
      {
        echandle s = NewSocket();
        UDTSocket_Bind(s, &kLoopback, 0);
        UDTSocket_Remove();
      }, "Delete all sockets before finalizing library");
}

// The real monotonic clocks plus an offset that the test moves forward; safe to read from the
// worker threads while the test changes it.
std::atomic<int64_t> gClockOffsetNs{0};

// The millisecond tick below is derived from this same sum, so moving the offset advances both
// clocks together.
int64_t OffsetNs(void *) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         gClockOffsetNs.load();
}
// The cast keeps the low 32 bits, so the tick wraps about every 49.7 days.
uint32_t OffsetTickMs(void *context) { return static_cast<uint32_t>(OffsetNs(context) / 1000000); }
// Sleeping stays in real time: moving the offset does not shorten a sleep already under way.
void RealSleep(void *, uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Does not use the fixture because the clock hook has to be in place before UDTSocket_Init runs.
// The silent socket is bound but never listens, so the handshake gets no answer.
TEST(UDTConnect, UnansweredConnectTimesOutAfterThirtySeconds) {
  const PlatformClockHook hook = {OffsetTickMs, OffsetNs, RealSleep, nullptr};
  Platform_SetClockHook(&hook);  // before any worker thread exists
  UDTSocket_Init();
  echandle silent = 0, c = 0;
  UDTSocket_Create(&silent);
  UDTSocket_Open(silent, 0);
  UDTSocket_Bind(silent, &kLoopback, 0);
  IPv4Address a;
  uint32_t port = 0;
  UDTSocket_GetLocalAddress(silent, &a, &port);
  UDTSocket_Create(&c);
  UDTSocket_Open(c, 0);
  UDTSocket_SetBlocking(c, 0);
  UDTSocket_Connect(c, &kLoopback, port);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(UDTSocket_GetState(c), static_cast<uint32_t>(kUDTConnecting));
  gClockOffsetNs += 29'000'000'000;  // the retransmission due in a second sees 29 s passed
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(UDTSocket_GetState(c), static_cast<uint32_t>(kUDTConnecting));
  // The first jump plus the short sleeps comes to a little over 29 s, still inside the limit. This
  // one brings it past 31 s, so the connect must now fail.
  gClockOffsetNs += 2'000'000'000;
  WaitWhileIn(c, kUDTConnecting);
  EXPECT_EQ(UDTSocket_GetState(c), static_cast<uint32_t>(kUDTConnectFailed));
  // The timeout happened in the background, so the next call on the socket reports it. Reporting
  // it also clears the failed state, which is why the socket is bound again afterwards.
  EXPECT_EQ(UDTSocket_Connect(c, &kLoopback, port), 0);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaTimedOut);
  EXPECT_EQ(UDTSocket_GetState(c), static_cast<uint32_t>(kUDTBound));  // ready to try again
  UDTSocket_Destroy(&c);
  UDTSocket_Destroy(&silent);
  // The library goes down before the hook is cleared, so the clock does not jump back under
  // running worker threads.
  UDTSocket_Remove();
  Platform_SetClockHook(nullptr);
}

// ---- connections ----

TEST_F(UDTFixture, SeveralChildrenOnOnePortExchangeDataAndClose) {
  uint32_t port;
  echandle l = NewListener(&port);
  constexpr int kChildren = 3;
  echandle clients[kChildren], servers[kChildren];
  // Client 0 keeps reuse on and joins the listener's multiplexer; clients 1 and 2 use their own.
  // The count below is therefore 5: the listener, three children and client 0.
  for (int i = 0; i < kChildren; i++) Connect(l, port, &clients[i], &servers[i], i != 0);
  for (int i = 0; i < kChildren; i++) {
    EXPECT_EQ(UDTSocket_IsIncoming(servers[i]), 1);
    EXPECT_EQ(UDTSocket_IsIncoming(clients[i]), 0);
    IPv4Address a;
    uint32_t p;
    ASSERT_EQ(UDTSocket_GetPeerAddress(servers[i], &a, &p), 1);
    EXPECT_EQ(memcmp(a.Bytes, kLoopback.Bytes, 4), 0);
    uint32_t clientPort;
    UDTSocket_GetLocalAddress(clients[i], &a, &clientPort);
    EXPECT_EQ(p, clientPort);
  }
  // Every child shares the listener's multiplexer; client 0 joined it as well.
  EXPECT_EQ(UDTSocket_GetMuxReferences(l), 1 + kChildren + 1);
  for (int i = 0; i < kChildren; i++) {
    // Each child gets its own text in each direction, so data delivered to the wrong connection on
    // the shared port fails the comparison.
    std::string up = "request " + std::to_string(i), down = "answer " + std::to_string(i * 7);
    ASSERT_TRUE(UDTTest_SendAll(clients[i], reinterpret_cast<const uint8_t *>(up.data()), up.size()));
    ASSERT_TRUE(UDTTest_SendAll(servers[i], reinterpret_cast<const uint8_t *>(down.data()), down.size()));
    std::string got(up.size(), 0), back(down.size(), 0);
    ASSERT_TRUE(UDTTest_ReceiveAll(servers[i], reinterpret_cast<uint8_t *>(got.data()), got.size()));
    ASSERT_TRUE(UDTTest_ReceiveAll(clients[i], reinterpret_cast<uint8_t *>(back.data()), back.size()));
    EXPECT_EQ(got, up);
    EXPECT_EQ(back, down);
  }
  // The peer's shutdown breaks the other side: its reads fail once nothing is left.
  UDTSocket_Close(clients[1]);
  // The shutdown arrives asynchronously, so the state is polled before it is checked.
  WaitWhileIn(servers[1], kUDTConnected);
  EXPECT_EQ(UDTSocket_GetState(servers[1]), static_cast<uint32_t>(kUDTBroken));
  uint8_t byte;
  uint32_t n;
  EXPECT_EQ(UDTSocket_Read(servers[1], &byte, 1, &n), 0);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaNotConnected);
  for (int i = 0; i < kChildren; i++) {
    EXPECT_EQ(UDTSocket_Close(servers[i]), 1);
    UDTSocket_Destroy(&servers[i]);
    UDTSocket_Destroy(&clients[i]);
  }
  UDTSocket_Destroy(&l);
}

TEST_F(UDTFixture, LingeringCloseDeliversEverythingWritten) {
  uint32_t port;
  echandle l = NewListener(&port);
  echandle c, s;
  Connect(l, port, &c, &s);
  std::vector<uint8_t> data = Pattern(8 << 20, 5);
  UDTSocket_SetLinger(c, 1, 10);
  // Sending and closing run on a second thread so that this one can drain the receiver meanwhile.
  // On one thread, a full buffer would leave the writer waiting for a read that comes later.
  std::thread writer([&] {
    UDTTest_SendAll(c, data.data(), data.size());
    UDTSocket_Close(c);  // returns once the peer acknowledged every byte
  });
  std::vector<uint8_t> got(data.size());
  EXPECT_TRUE(UDTTest_ReceiveAll(s, got.data(), got.size()));
  writer.join();
  // Comparing to a plain bool keeps googletest from printing the vectors on a failure.
  EXPECT_TRUE(got == data);
  UDTSocket_Destroy(&c);
  UDTSocket_Destroy(&s);
  UDTSocket_Destroy(&l);
}

TEST_F(UDTFixture, DataAcknowledgedBeforeThePeerClosedIsStillRead) {
  uint32_t port;
  echandle l = NewListener(&port);
  echandle c, s;
  Connect(l, port, &c, &s);
  std::vector<uint8_t> data = Pattern(1 << 20, 9);
  UDTSocket_SetLinger(c, 1, 10);
  // Nobody reads yet, on purpose: the whole mebibyte has to be taken in and acknowledged by the
  // receiving side before the close returns. A larger amount could stall here once the receiver
  // has no room.
  ASSERT_TRUE(UDTTest_SendAll(c, data.data(), data.size()));
  EXPECT_EQ(UDTSocket_Close(c), 1);  // lingers until every byte is acknowledged, then shuts down
  WaitWhileIn(s, kUDTConnected);
  // Broken does not mean empty: the state changes while the data is still queued, and reads go on
  // until it is used up. Only the read after the last byte fails.
  EXPECT_EQ(UDTSocket_GetState(s), static_cast<uint32_t>(kUDTBroken));
  std::vector<uint8_t> got(data.size());
  EXPECT_TRUE(UDTTest_ReceiveAll(s, got.data(), got.size()));
  EXPECT_TRUE(got == data);
  uint8_t byte;
  uint32_t n;
  EXPECT_EQ(UDTSocket_Read(s, &byte, 1, &n), 0);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaNotConnected);
  UDTSocket_Destroy(&c);
  UDTSocket_Destroy(&s);
  UDTSocket_Destroy(&l);
}

TEST_F(UDTFixture, WaitReportsReadersWritersAndPendingAccepts) {
  uint32_t port;
  echandle l = NewListener(&port);
  echandle c, s;
  Connect(l, port, &c, &s);
  echandle reads, writes;
  UDTSelect_Create(&reads);
  UDTSelect_Create(&writes);
  int32_t cancel = 0;
  uint32_t ready = 0;
  UDTSelect_Add(reads, s);
  // A timeout of 0 polls once; with nothing ready the result is 0 and kWsaWouldBlock.
  EXPECT_EQ(UDTSocket_Wait(reads, 0, 0, &cancel, 0, &ready), 0);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaWouldBlock);
  UDTSelect_Add(writes, c);
  EXPECT_EQ(UDTSocket_Wait(reads, writes, 0, &cancel, 0, &ready), 1);
  EXPECT_EQ(ready, 1u);
  EXPECT_EQ(UDTSelect_IsSet(writes, c), 1);
  // Wait marks which members are ready but does not drop the others: the same read set is used
  // again below without adding the socket anew.
  EXPECT_EQ(UDTSelect_IsSet(reads, s), 0);
  uint8_t byte = 7;
  uint32_t n;
  UDTSocket_Write(c, &byte, 1, &n);
  UDTSelect_Clear(writes);
  EXPECT_EQ(UDTSocket_Wait(reads, 0, 0, &cancel, 2000, &ready), 1);  // readable once acknowledged
  EXPECT_EQ(UDTSelect_IsSet(reads, s), 1);
  // A listener is readable while a connection waits to be accepted.
  echandle c2 = NewSocket();
  UDTSocket_SetReuseAddress(c2, 0);
  // Connect completes without an accept, so by the time it returns the new child is already
  // waiting in the listener and a poll without delay sees it.
  ASSERT_EQ(UDTSocket_Connect(c2, &kLoopback, port), 1);
  UDTSelect_Clear(reads);
  UDTSelect_Add(reads, l);
  EXPECT_EQ(UDTSocket_Wait(reads, 0, 0, &cancel, 0, &ready), 1);
  UDTSelect_Destroy(&reads);
  UDTSelect_Destroy(&writes);
  // The test holds no handle for the child that was never accepted, so it has to go away with the
  // listener.
  for (echandle *h : {&c, &s, &c2, &l}) UDTSocket_Destroy(h);
}

TEST_F(UDTFixture, RateLimitsCutWritesToTheSecondsAllowance) {
  uint32_t port;
  echandle l = NewListener(&port);
  echandle c, s;
  Connect(l, port, &c, &s);
  // Start early in a second of the tick clock so that the writes below share it.
  while (Time_GetSeconds() - static_cast<int64_t>(Time_GetSeconds()) > 0.3) {
    // Ends at most 0.3 s into a second, which leaves about 700 ms of it. The wait checked below
    // must exceed 600 ms, so the calls in between have roughly 100 ms to run.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  UDTSocket_SetRateLimits(c, 0, 1000);
  uint32_t readLimit, writeLimit;
  UDTSocket_GetRateLimits(c, &readLimit, &writeLimit);
  EXPECT_EQ(writeLimit, 1000u);
  std::vector<uint8_t> data(2000, 1);
  uint32_t written = 0, ms = 0;
  EXPECT_EQ(UDTSocket_GetSendLimitWait(c, &ms), 0);
  // The 1000 bytes are spent as 600 and then 400 of the next 1000 requested. After that a write
  // still returns 1 but moves nothing and sets kWsaWouldBlock, so callers must check the moved
  // count.
  ASSERT_EQ(UDTSocket_Write(c, data.data(), 600, &written), 1);
  EXPECT_EQ(written, 600u);
  ASSERT_EQ(UDTSocket_Write(c, data.data(), 1000, &written), 1);
  EXPECT_EQ(written, 400u);
  EXPECT_EQ(UDTSocket_Write(c, data.data(), 1000, &written), 1);
  EXPECT_EQ(UDTSocket_GetLastError(0), kWsaWouldBlock);
  EXPECT_EQ(written, 0u);
  // Reports a wait only once the allowance is spent; the same call returned 0 before the first
  // write. The time runs to the start of the next second, hence at most 1000 ms.
  EXPECT_EQ(UDTSocket_GetSendLimitWait(c, &ms), 1);
  EXPECT_GT(ms, 600u);
  EXPECT_LE(ms, 1000u);
  uint64_t read, total;
  UDTSocket_GetTotals(c, &read, &total);
  EXPECT_EQ(total, 1000u);
  double rateIn, rateOut;
  EXPECT_EQ(UDTSocket_GetAverageRates(c, &rateIn, &rateOut), 1);  // within 4 s of the start
  EXPECT_EQ(rateOut, 0.0);
  UDTSocket_ResetStatistics(c);
  UDTSocket_GetTotals(c, &read, &total);
  EXPECT_EQ(total, 0u);
  for (echandle *h : {&c, &s, &l}) UDTSocket_Destroy(h);
}

TEST_F(UDTFixture, BulkTransferBothWaysKeepsEveryByte) {
  uint32_t port;
  echandle l = NewListener(&port);
  echandle c, s;
  Connect(l, port, &c, &s);
  // 256 MiB each way. With both patterns and both receive buffers the test holds 1 GiB of memory.
  constexpr size_t kSize = 256u << 20;
  std::vector<uint8_t> up = Pattern(kSize, 1), down = Pattern(kSize, 2);
  std::vector<uint8_t> gotUp(kSize), gotDown(kSize);
  auto t0 = std::chrono::steady_clock::now();
  // Both directions send and receive at once, three of the four loops on threads and the fourth
  // here. Each sender needs its reader running, or it would stop when the buffers fill.
  std::thread a([&] { EXPECT_TRUE(UDTTest_SendAll(c, up.data(), kSize)); });
  std::thread b([&] { EXPECT_TRUE(UDTTest_SendAll(s, down.data(), kSize)); });
  std::thread d([&] { EXPECT_TRUE(UDTTest_ReceiveAll(c, gotDown.data(), kSize)); });
  EXPECT_TRUE(UDTTest_ReceiveAll(s, gotUp.data(), kSize));
  a.join();
  b.join();
  d.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Comparing digests keeps a failure message to a few bytes. The two seeds differ, so swapped
  // directions would be noticed as well.
  EXPECT_EQ(Digest(gotUp.data(), kSize), Digest(up.data(), kSize));
  EXPECT_EQ(Digest(gotDown.data(), kSize), Digest(down.data(), kSize));
  uint64_t read, written;
  UDTSocket_GetTotals(s, &read, &written);
  // The totals count bytes handed to and from the application, so they match exactly even if
  // packets had to be sent again.
  EXPECT_EQ(read, kSize);
  EXPECT_EQ(written, kSize);
  printf("512 MiB in %.2f s\n", seconds);
  // Orderly close: both sides close, each record returns to state 1.
  EXPECT_EQ(UDTSocket_Close(c), 1);
  EXPECT_EQ(UDTSocket_Close(s), 1);
  UDTSocket_Destroy(&c);
  UDTSocket_Destroy(&s);
  UDTSocket_Destroy(&l);
}

TEST_F(UDTFixture, ClosingAListenerWithWaitingChildrenDoesNotHang) {
  uint32_t port;
  echandle l = NewListener(&port);
  constexpr int kClients = 4;
  echandle clients[kClients];
  for (echandle &c : clients) {
    c = NewSocket();
    UDTSocket_SetReuseAddress(c, 0);
    // These connects block until done and nobody accepts, so four finished children are waiting in
    // the listener when it closes.
    ASSERT_EQ(UDTSocket_Connect(c, &kLoopback, port), 1);
  }
  // Keep handshakes arriving while the listener closes.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      echandle c = NewSocket();
      // Non-blocking, so the socket is destroyed about a millisecond later whether or not its
      // handshake has finished.
      UDTSocket_SetBlocking(c, 0);
      UDTSocket_Connect(c, &kLoopback, port);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      UDTSocket_Destroy(&c);
    }
  });
  // The explicit launch policy matters: a deferred call would not run until get, and wait_for
  // would never report it as ready.
  auto closed = std::async(std::launch::async, [&] { return UDTSocket_Close(l); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "listener close hangs";
  EXPECT_EQ(closed.get(), 1);
  // Stops only after the close has returned, so handshakes keep coming for its whole duration. The
  // join then makes sure the thread's last socket is gone before the fixture removes the library.
  stop = true;
  churn.join();
  UDTSocket_Destroy(&l);
  for (echandle &c : clients) UDTSocket_Destroy(&c);
}

}  // namespace
