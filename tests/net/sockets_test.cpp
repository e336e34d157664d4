// The socket layer on loopback: streams, datagrams, waits, cancel and timeouts, the error table,
// URL splitting, statistics and rate limits (on the virtual clock), and the transport table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "net/sockets.h"
#include "net/transport.h"
#include "tests/support/loopback.h"
#include "tests/support/support.h"

namespace {

const IPv4Address kAny = {{0, 0, 0, 2}};

// Owns a socket record that is created but not opened. The destructor also runs when a failed
// ASSERT leaves the test early.
struct SocketGuard {
  SocketStruct *Socket = nullptr;
  SocketGuard() { Socket_Create(&Socket); }
  ~SocketGuard() {
    if (Socket) Socket_Destroy(&Socket);
  }
};

// A listening TCP socket on a free loopback port.
uint32_t Listen(SocketStruct *listener) {
  // EXPECT is used because ASSERT needs a function returning void. Binding to port 0 lets the
  // system pick a free port, which is read back afterwards.
  EXPECT_EQ(Socket_Open(listener, kSocketTCP), 1);
  EXPECT_EQ(Socket_Bind(listener, &kLoopback, 0), 1);
  EXPECT_EQ(Socket_Listen(listener), 1);
  IPv4Address local;
  uint32_t port = 0;
  EXPECT_EQ(Socket_GetLocalAddress(listener, &local, &port), 1);
  return port;
}

// A connected pair: client out, server accepted.
void ConnectPair(SocketStruct *listener, SocketStruct *client, SocketStruct **server) {
  // One thread can do both ends, since the system completes the connect from the listen queue
  // before Accept is called. A failed ASSERT here leaves only this helper, so server may still be
  // null in the caller, which also has to destroy it.
  uint32_t port = Listen(listener);
  ASSERT_EQ(Socket_Open(client, kSocketTCP), 1);
  ASSERT_EQ(Socket_Connect(client, &kLoopback, port), 1);
  ASSERT_EQ(Socket_Accept(listener, server), 1);
}

}  // namespace

TEST(Socket, ErrorTextsComeFromTheTable) {
  EXPECT_STREQ(Socket_ErrorText(kWsaTimeout), "Timeout");
  EXPECT_STREQ(Socket_ErrorText(kWsaConnectionRefused), "Connection refused");
  EXPECT_STREQ(Socket_ErrorText(kWsaWouldBlock), "Resource temporarily unavailable");
  EXPECT_STREQ(Socket_ErrorText(0), "No Error");
  // A code that is not in the table still gives a usable text, and the number itself goes to the
  // log in decimal and hex.
  LogCapture log;
  EXPECT_STREQ(Socket_ErrorText(4242), "Unknown error code");
  EXPECT_TRUE(log.Contains("Unknown (4242) (0x00001092)"));
}

TEST(Socket, StreamRoundTripAndIncomingFlag) {
  SocketGuard listener, client;
  SocketStruct *server = nullptr;
  ConnectPair(listener.Socket, client.Socket, &server);
  ASSERT_NE(server, nullptr);
  // Only the accepted end counts as incoming; the end that connected does not.
  EXPECT_EQ(Socket_IsIncoming(server), 1);
  EXPECT_EQ(Socket_IsIncoming(client.Socket), 0);
  uint32_t protocol = 0;
  EXPECT_EQ(Socket_GetProtocol(server, &protocol), 1);
  EXPECT_EQ(protocol, kSocketTCP);

  IPv4Address remote;
  uint32_t remotePort = 0, localPort = 0;
  IPv4Address local;
  Socket_GetLocalAddress(client.Socket, &local, &localPort);
  Socket_GetRemoteAddress(server, &remote, &remotePort);
  EXPECT_TRUE(Socket_IPEqual(&remote, &kLoopback));
  // The server's remote port is the port the system gave the client for this connection.
  EXPECT_EQ(remotePort, localPort);
  char text[32];
  Socket_GetRemoteAddressString(server, text, sizeof(text));
  EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(localPort));

  const char message[] = "hello over loopback";
  uint32_t written = 0;
  // sizeof counts the terminating zero, so 20 bytes travel and the received buffer can be compared
  // as a string.
  ASSERT_EQ(Socket_Write(client.Socket, reinterpret_cast<const uint8_t *>(message), sizeof(message), &written), 1);
  EXPECT_EQ(written, sizeof(message));
  uint8_t buffer[64];
  uint32_t got = 0;
  ASSERT_EQ(Socket_Read(server, buffer, sizeof(buffer), &got), 1);
  EXPECT_EQ(got, sizeof(message));
  EXPECT_STREQ(reinterpret_cast<char *>(buffer), message);
  uint64_t received = 0, sent = 0;
  Socket_GetTotals(server, &received, &sent);
  EXPECT_EQ(received, sizeof(message));

  // The peer closing ends a read with 0, and a closed record says it is not incoming.
  Socket_Close(client.Socket);
  // An orderly close by the peer makes the read return 0. An empty non-blocking read returns 1
  // with 0 bytes instead, so callers can tell the two apart.
  EXPECT_EQ(Socket_Read(server, buffer, sizeof(buffer), &got), 0);
  Socket_Close(server);
  EXPECT_EQ(Socket_IsIncoming(server), 0);
  Socket_Destroy(&server);
  EXPECT_EQ(server, nullptr);
}

TEST(Socket, NonBlockingCallsNeverWait) {
  SocketGuard listener, client;
  uint32_t port = Listen(listener.Socket);
  ASSERT_EQ(Socket_SetBlocking(listener.Socket, 0), 1);
  // A non-null start value, never dereferenced, proves that the failed accept writes null.
  SocketStruct *accepted = reinterpret_cast<SocketStruct *>(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Socket_Accept(listener.Socket, &accepted), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(accepted, nullptr);
  EXPECT_EQ(Socket_GetLastError(listener.Socket), kSocketErrorWouldBlock);

  ASSERT_EQ(Socket_Open(client.Socket, kSocketTCP), 1);
  ASSERT_EQ(Socket_SetBlocking(client.Socket, 0), 1);
  // A non-blocking connect returns 1 while the handshake may still be under way, and the remote
  // address can be read at once.
  EXPECT_EQ(Socket_Connect(client.Socket, &kLoopback, port), 1);
  IPv4Address remote;
  uint32_t remotePort = 0;
  Socket_GetRemoteAddress(client.Socket, &remote, &remotePort);
  EXPECT_EQ(remotePort, port);

  // The connect completes as writability; a read with nothing there is 1 with 0 bytes.
  SocketSetStruct *writeSet = nullptr;
  SocketSet_Create(&writeSet);
  SocketSet_Add(writeSet, client.Socket);
  uint32_t ready = 0;
  // Wait is given only a write set here; null stands for the sets and the cancel flag that are not
  // used.
  EXPECT_EQ(Socket_Wait(nullptr, writeSet, nullptr, nullptr, 2000, &ready), 1);
  EXPECT_EQ(ready, 1u);
  EXPECT_EQ(SocketSet_IsSet(writeSet, client.Socket), 1);
  SocketSet_Destroy(&writeSet);
  uint8_t byte;
  // Starting at 7 shows that the empty read writes the 0, and the last error stays 0 as well.
  uint32_t got = 7;
  EXPECT_EQ(Socket_Read(client.Socket, &byte, 1, &got), 1);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(Socket_GetLastError(client.Socket), 0);
}

TEST(Socket, BlockingConnectToAClosedPortIsRefused) {
  SocketGuard probe, client;
  // Listening and then closing yields a port number that was free a moment ago, so the connect
  // meets a refusal and not silence.
  uint32_t port = Listen(probe.Socket);
  Socket_Close(probe.Socket);  // nothing listens there any more
  ASSERT_EQ(Socket_Open(client.Socket, kSocketTCP), 1);
  // The three timeouts are read, connect and accept, in milliseconds.
  Socket_SetTimeouts(client.Socket, 1000, 2000, 0);
  EXPECT_EQ(Socket_Connect(client.Socket, &kLoopback, port), 0);
  EXPECT_EQ(Socket_GetLastError(client.Socket), kSocketErrorRefused);
}

TEST(Socket, BlockingConnectThatGetsNoAnswerTimesOut) {
  // A listener whose accept queue is full drops new SYNs: the peer never answers.
  SocketGuard listener, filler, client;
  ASSERT_EQ(Socket_Open(listener.Socket, kSocketTCP), 1);
  ASSERT_EQ(Socket_Bind(listener.Socket, &kLoopback, 0), 1);
  Socket_SetBacklog(listener.Socket, 1);
  ASSERT_EQ(Socket_Listen(listener.Socket), 1);
  IPv4Address local;
  uint32_t port = 0;
  Socket_GetLocalAddress(listener.Socket, &local, &port);
  // Four pending connects are more than a backlog of 1 holds. They are non-blocking, so filling
  // the queue does not stall the test itself.
  SocketStruct *fillers[4];
  for (auto &f : fillers) {
    Socket_Create(&f);
    Socket_Open(f, kSocketTCP);
    Socket_SetBlocking(f, 0);
    Socket_Connect(f, &kLoopback, port);
  }
  // Gives the system time to settle the fillers' handshakes before the connect under test begins.
  usleep(100000);
  ASSERT_EQ(Socket_Open(client.Socket, kSocketTCP), 1);
  Socket_SetTimeouts(client.Socket, 1000, 600, 0);
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  int connected = Socket_Connect(client.Socket, &kLoopback, port);
  auto took = std::chrono::steady_clock::now() - start;
  // The fillers are released before the result is looked at, because GTEST_SKIP returns from the
  // test.
  for (auto &f : fillers) Socket_Destroy(&f);
  if (connected) GTEST_SKIP() << "the kernel answered a SYN beyond the accept queue";
  EXPECT_EQ(Socket_GetLastError(client.Socket), kSocketErrorTimeout);
  EXPECT_TRUE(log.Contains("Socket connect timeout (600)\n"));
  // The connect timeout is 600 ms; the bound is a little lower to allow for coarse timers.
  EXPECT_GE(took, std::chrono::milliseconds(500));
}

TEST(Socket, BlockingReadEndsOnTimeoutOrCancel) {
  SocketGuard listener, client;
  SocketStruct *server = nullptr;
  ConnectPair(listener.Socket, client.Socket, &server);
  uint8_t buffer[16];
  uint32_t got = 0;
  {
    LogCapture log;
    Socket_SetTimeouts(server, 200, 1000, 0);
    EXPECT_EQ(Socket_Read(server, buffer, sizeof(buffer), &got), 0);
    EXPECT_EQ(Socket_GetLastError(server), kSocketErrorTimeout);
    EXPECT_TRUE(log.Contains("Socket Read timeout (200)\n"));
  }
  {
    LogCapture log;
    // With a read timeout of a minute, only the cancel can end the read within the 2.5 seconds
    // checked below.
    Socket_SetTimeouts(server, 60000, 1000, 0);
    // The pause lets the read start waiting first. The thread uses server, so it is joined before
    // the record is destroyed.
    std::thread canceller([server] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Socket_SetCancel(server, 1);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Socket_Read(server, buffer, sizeof(buffer), &got), 0);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_TRUE(log.Contains("Socket Read cancelled\n"));
    // A cancelled read clears the flag, so the next read can run. Accept differs: it leaves the
    // flag set.
    EXPECT_EQ(Socket_GetCancel(server), 0);
  }
  Socket_Destroy(&server);
}

TEST(Socket, AcceptCancelLeavesTheFlagSet) {
  SocketGuard listener;
  Listen(listener.Socket);
  LogCapture log;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Socket_SetCancel(listener.Socket, 1);
  });
  SocketStruct *accepted = nullptr;
  EXPECT_EQ(Socket_Accept(listener.Socket, &accepted), 0);
  canceller.join();
  EXPECT_TRUE(log.Contains("Socket accept cancelled\n"));
  // The caller has to clear the flag itself, as the test does before the next accept.
  EXPECT_EQ(Socket_GetCancel(listener.Socket), 1);
  // With an accept timeout a blocking accept gives up with the layer's own timeout.
  Socket_SetCancel(listener.Socket, 0);
  // The third value limits accept to 50 ms; it is 0 by default.
  Socket_SetTimeouts(listener.Socket, 1000, 1000, 50);
  EXPECT_EQ(Socket_Accept(listener.Socket, &accepted), 0);
  EXPECT_EQ(Socket_GetLastError(listener.Socket), kSocketErrorTimeout);
}

TEST(Socket, WaitAndSets) {
  // A start value of 9 shows that the wait writes the count even when it has nothing to wait for.
  uint32_t ready = 9;
  SocketSetStruct *set = nullptr;
  SocketSet_Create(&set);
  // Empty sets: 1 at once with nothing ready.
  EXPECT_EQ(Socket_Wait(set, set, set, nullptr, 60000, &ready), 1);
  EXPECT_EQ(ready, 0u);
  uint32_t capacity = 0;
  SocketSet_GetMaxSize(set, &capacity);
  EXPECT_EQ(capacity, 64u);

  // One socket more than the set can hold. UDP sockets need no peer to be open.
  SocketStruct *sockets[65];
  for (auto &s : sockets) {
    Socket_Create(&s);
    ASSERT_EQ(Socket_Open(s, kSocketUDP), 1);
    // Add returns 1 for the 65th socket as well, so its result does not tell whether the socket
    // went in; SocketSet_IsSet does.
    EXPECT_EQ(SocketSet_Add(set, s), 1);
  }
  EXPECT_EQ(set->Count, 64u);  // the 65th is dropped silently
  EXPECT_EQ(SocketSet_IsSet(set, sockets[64]), 0);
  EXPECT_EQ(SocketSet_Remove(set, sockets[3]), 1);
  EXPECT_EQ(SocketSet_IsSet(set, sockets[3]), 0);
  // Removing one member leaves its neighbour in place.
  EXPECT_EQ(SocketSet_IsSet(set, sockets[4]), 1);
  EXPECT_EQ(SocketSet_Remove(set, sockets[64]), 1);  // absent is still 1
  // Nothing readable: a timeout of 0 polls once and leaves the set empty.
  EXPECT_EQ(Socket_Wait(set, nullptr, nullptr, nullptr, 0, &ready), 1);
  EXPECT_EQ(ready, 0u);
  // Wait changes the sets it is given and leaves only ready sockets in them, so a set must be
  // filled again before the next wait.
  EXPECT_EQ(set->Count, 0u);
  // A cancel flag that is set ends the wait before it starts, with the sets emptied.
  SocketSet_Add(set, sockets[1]);
  // The timeout is a minute, so a wait that ignored the flag would be plain to see.
  int32_t cancel = 1;
  EXPECT_EQ(Socket_Wait(set, nullptr, nullptr, &cancel, 60000, &ready), 1);
  EXPECT_EQ(ready, 0u);
  EXPECT_EQ(set->Count, 0u);
  SocketStruct *closed = sockets[0];
  Socket_Close(closed);
  // A closed record or a null one is refused with 0, while a full set drops the socket and returns
  // 1.
  EXPECT_EQ(SocketSet_Add(set, closed), 0);
  EXPECT_EQ(SocketSet_Add(set, nullptr), 0);
  for (auto &s : sockets) Socket_Destroy(&s);
  SocketSet_Destroy(&set);
  EXPECT_EQ(set, nullptr);
  // The pointer is already null here, and destroying nothing counts as success.
  EXPECT_EQ(SocketSet_Destroy(&set), 1);
}

TEST(Socket, DatagramsWithSenderAndTruncation) {
  SocketGuard a, b;
  ASSERT_EQ(Socket_Open(a.Socket, kSocketUDP), 1);
  ASSERT_EQ(Socket_Open(b.Socket, kSocketUDP), 1);
  ASSERT_EQ(Socket_Bind(a.Socket, &kAny, 0), 1);
  ASSERT_EQ(Socket_Bind(b.Socket, &kLoopback, 0), 1);
  IPv4Address local;
  uint32_t portA = 0, portB = 0;
  Socket_GetLocalAddress(a.Socket, &local, &portA);
  Socket_GetLocalAddress(b.Socket, &local, &portB);
  // Bounds the blocking reads below, so that a lost datagram fails the test instead of holding it
  // for the default five minutes.
  Socket_SetTimeouts(a.Socket, 2000, 2000, 0);

  const uint8_t payload[100] = {1, 2, 3};
  uint32_t sent = 0;
  ASSERT_EQ(Socket_SendTo(b.Socket, &kLoopback, portA, payload, sizeof(payload), &sent), 1);
  EXPECT_EQ(sent, sizeof(payload));
  IPv4Address from;
  uint32_t fromPort = 0, got = 0;
  uint8_t buffer[200];
  ASSERT_EQ(Socket_ReadIP(a.Socket, &from, &fromPort, buffer, sizeof(buffer), &got), 1);
  EXPECT_EQ(got, sizeof(payload));
  EXPECT_TRUE(Socket_IPEqual(&from, &kLoopback));
  EXPECT_EQ(fromPort, portB);
  uint32_t remotePort = 0;
  IPv4Address remote;
  // Reading a datagram also makes its sender the record's remote address.
  Socket_GetRemoteAddress(a.Socket, &remote, &remotePort);
  EXPECT_EQ(remotePort, portB);

  // A datagram larger than the buffer is refused whole, never handed out cut.
  ASSERT_EQ(Socket_SendTo(b.Socket, &kLoopback, portA, payload, sizeof(payload), &sent), 1);
  // The 100-byte datagram does not fit the 10 bytes offered. It is consumed all the same: the last
  // read of this test finds nothing waiting.
  EXPECT_EQ(Socket_ReadIP(a.Socket, &from, &fromPort, buffer, 10, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(Socket_GetLastError(a.Socket), kWsaMessageSize);

  // A datagram larger than what the send limit still allows this second waits: 1 with 0 sent.
  Socket_SetRateLimits(b.Socket, 0, 50);
  // The send limit is 50 bytes per second and a datagram cannot be sent in parts, so its 100 bytes
  // are held back. The result is still 1, and only the sent count shows it.
  EXPECT_EQ(Socket_SendTo(b.Socket, &kLoopback, portA, payload, sizeof(payload), &sent), 1);
  EXPECT_EQ(sent, 0u);
  // A limit of 0 means no limit.
  Socket_SetRateLimits(b.Socket, 0, 0);

  // Nothing waiting on a non-blocking socket: 1 with 0 bytes.
  Socket_SetBlocking(a.Socket, 0);
  // The 0 bytes also show that the datagram held back by the limit was not sent later.
  EXPECT_EQ(Socket_ReadIP(a.Socket, &from, &fromPort, buffer, sizeof(buffer), &got), 1);
  EXPECT_EQ(got, 0u);
}

TEST(Socket, MulticastOnLoopback) {
  SocketGuard receiver, sender;
  const IPv4Address group = {{239, 255, 255, 250}};
  ASSERT_EQ(Socket_Open(receiver.Socket, kSocketMulticast), 1);
  // Address reuse has to be set before the bind to have any effect on it.
  Socket_SetReuseAddress(receiver.Socket, 1);
  ASSERT_EQ(Socket_Bind(receiver.Socket, &kAny, 0), 1);
  IPv4Address local;
  uint32_t port = 0;
  Socket_GetLocalAddress(receiver.Socket, &local, &port);
  // Whether loopback can carry multicast depends on the machine, so a refused join skips the test
  // instead of failing it.
  if (!Socket_JoinMulticastGroup(receiver.Socket, &group, &kLoopback)) {
    GTEST_SKIP() << "no multicast on loopback here (" << Socket_GetLastErrorText(receiver.Socket) << ")";
  }
  ASSERT_EQ(Socket_Open(sender.Socket, kSocketUDP), 1);
  // Without this the system's routes choose the outgoing interface, and the datagram might never
  // reach the group joined on loopback.
  ASSERT_EQ(Socket_SetMulticastInterface(sender.Socket, &kLoopback), 1);
  const uint8_t search[] = "M-SEARCH * HTTP/1.1\r\n\r\n";
  uint32_t sent = 0;
  ASSERT_EQ(Socket_SendTo(sender.Socket, &group, port, search, sizeof(search), &sent), 1);
  Socket_SetTimeouts(receiver.Socket, 2000, 2000, 0);
  uint8_t buffer[128];
  uint32_t got = 0, fromPort = 0;
  IPv4Address from;
  ASSERT_EQ(Socket_ReadIP(receiver.Socket, &from, &fromPort, buffer, sizeof(buffer), &got), 1);
  EXPECT_EQ(got, sizeof(search));
}

TEST(Socket, RecordRules) {
  SocketGuard s;
  uint32_t backlog = 99;
  Socket_GetBacklog(s.Socket, &backlog);
  EXPECT_EQ(backlog, 0u);  // the default 5 reads as 0
  Socket_SetBacklog(s.Socket, 12);
  Socket_GetBacklog(s.Socket, &backlog);
  EXPECT_EQ(backlog, 12u);
  int32_t r, c, a;
  Socket_GetTimeouts(s.Socket, &r, &c, &a);
  // Reads and connects wait five minutes by default (300000 ms); accept has no timeout of its own.
  EXPECT_EQ(r, 300000);
  EXPECT_EQ(c, 300000);
  EXPECT_EQ(a, 0);
  uint8_t byte = 0;
  uint32_t moved = 0;
  // A record that was never opened refuses the write instead of failing inside the system.
  EXPECT_EQ(Socket_Write(s.Socket, &byte, 1, &moved), 0);  // closed
  {
    LogCapture log;
    // The refused protocol leaves the record closed, so the valid open further down still
    // succeeds.
    EXPECT_EQ(Socket_Open(s.Socket, 77), 0);
    EXPECT_TRUE(log.Contains("Unknown socket protocol '77'\n"));
  }
  uint32_t bytes = 0;
  EXPECT_EQ(Socket_SetRecvBufferSize(s.Socket, 65536), 0);  // options of the system need an open socket
  ASSERT_EQ(Socket_Open(s.Socket, kSocketTCP), 1);
  EXPECT_EQ(Socket_SetRecvBufferSize(s.Socket, 65536), 1);
  EXPECT_EQ(Socket_GetRecvBufferSize(s.Socket, &bytes), 1);
  // Only a lower bound is checked, because the system may give more than asked; Linux reports
  // double the requested size.
  EXPECT_GE(bytes, 65536u);
  EXPECT_EQ(Socket_SetSendBufferSize(s.Socket, 32768), 1);
  EXPECT_EQ(Socket_GetSendBufferSize(s.Socket, &bytes), 1);
  EXPECT_GE(bytes, 32768u);
  EXPECT_EQ(Socket_SetLinger(s.Socket, 1, 5), 1);
  EXPECT_EQ(Socket_SetNagle(s.Socket, 0), 1);
  EXPECT_EQ(Socket_SetReuseAddress(s.Socket, 1), 1);
  // Options by their Winsock numbers.
  int32_t value = 0;
  // The value is read back through the same numbers, so both directions of the translation to the
  // system's own options are covered.
  EXPECT_EQ(Socket_SetOption(s.Socket, kSocketLevelIP, kSocketOptionTimeToLive, 17), 1);
  EXPECT_EQ(Socket_GetOption(s.Socket, kSocketLevelIP, kSocketOptionTimeToLive, &value), 1);
  EXPECT_EQ(value, 17);
  EXPECT_EQ(Socket_GetOption(s.Socket, kSocketLevelSocket, kSocketOptionReuseAddress, &value), 1);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(Socket_GetOption(s.Socket, kSocketLevelTCP, kSocketOptionNoDelay, &value), 1);
  EXPECT_EQ(value, 1);  // Nagle off
  // An option number without a counterpart fails with the Winsock error for an unknown option.
  EXPECT_EQ(Socket_SetOption(s.Socket, kSocketLevelIP, 999, 1), 0);
  EXPECT_EQ(Socket_GetLastError(s.Socket), kWsaNoProtocolOption);
  LogCapture log;
  // Opening an open record is refused and leaves the existing socket as it was.
  EXPECT_EQ(Socket_Open(s.Socket, kSocketTCP), 0);
  EXPECT_TRUE(log.Contains("Socket must be closed first!\n"));
  EXPECT_EQ(Socket_IsOpen(s.Socket), 1);
}

TEST(Socket, SplitURL) {
  // One URL and the parts expected from it. Without an explicit port the scheme decides (80, 443
  // or 21), and an unknown or absent scheme gives 0. The path runs to the last slash and the file
  // is the rest. User and password part at the first colon, so "joe:pw:x" gives "joe" and "pw:x".
  struct Case {
    const char *Url, *Scheme, *Host;
    uint32_t Port;
    const char *Path, *File, *User, *Password;
  };
  const Case cases[] = {
      {"http://example.org:8080/a/b/c.txt", "http", "example.org", 8080, "/a/b/", "c.txt", "", ""},
      {"example.org/x", "", "example.org", 0, "/", "x", "", ""},
      {"https://secure.test/", "https", "secure.test", 443, "/", "", "", ""},
      {"ftp://joe:pw:x@files.test/pub/f", "ftp", "files.test", 21, "/pub/", "f", "joe", "pw:x"},
      {"http://only@h.test", "http", "h.test", 80, "", "", "only", ""},
      {"gopher://g.test/", "gopher", "g.test", 0, "/", "", "", ""},
  };
  for (const Case &k : cases) {
    char scheme[16], host[64], path[64], file[64], user[32], password[32];
    // Starting at 1 shows that a port of 0 is written by the call and not left over.
    uint32_t port = 1;
    EXPECT_EQ(Socket_SplitURL(k.Url, scheme, sizeof(scheme), host, sizeof(host), &port, path, sizeof(path), file,
                              sizeof(file), user, sizeof(user), password, sizeof(password)),
              1);
    EXPECT_STREQ(scheme, k.Scheme) << k.Url;
    EXPECT_STREQ(host, k.Host) << k.Url;
    EXPECT_EQ(port, k.Port) << k.Url;
    EXPECT_STREQ(path, k.Path) << k.Url;
    EXPECT_STREQ(file, k.File) << k.Url;
    EXPECT_STREQ(user, k.User) << k.Url;
    EXPECT_STREQ(password, k.Password) << k.Url;
  }
  // Outputs are cut to their buffers.
  char scheme[3], host[4], path[4], file[4], user[4], password[4];
  uint32_t port = 0;
  Socket_SplitURL("http://longhostname/dir/longfile", scheme, sizeof(scheme), host, sizeof(host), &port, path,
                  sizeof(path), file, sizeof(file), user, sizeof(user), password, sizeof(password));
  // Each size includes the terminating zero: 3 bytes hold "ht" and 4 bytes hold "lon".
  EXPECT_STREQ(scheme, "ht");
  EXPECT_STREQ(host, "lon");
  // The default port comes from the whole scheme "http", not from the cut copy in the buffer.
  EXPECT_EQ(port, 80u);
}

TEST(Socket, ResolveDottedQuadAndUnknownHost) {
  HostEntryStruct entry;
  ASSERT_EQ(Socket_ResolveURL(&entry, "http://127.0.0.1:8081/x"), 1);
  EXPECT_TRUE(Socket_IPEqual(&entry.Address, &kLoopback));
  EXPECT_EQ(entry.Port, 8081u);
  // The name keeps only the host, without scheme, port or path.
  EXPECT_STREQ(entry.Name, "127.0.0.1");
  EXPECT_EQ(Socket_ResolveHost(&entry, "localhost"), 1);
  EXPECT_EQ(entry.Address.Bytes[0], 127);
  // The .invalid domain is reserved and never resolves, so this result does not depend on the
  // network.
  EXPECT_EQ(Socket_ResolveHost(&entry, "no-such-host.invalid"), 0);
}

TEST(Socket, ByteOrderHelpers) {
  uint8_t bytes[4];
  uint32_t value = 0x01020304;
  Socket_HostToNet32(bytes, &value);
  // Network order puts the high byte first, so 0x01020304 starts with 1 on any machine.
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
  uint32_t back = 0;
  Socket_NetToHost32(&back, bytes);
  EXPECT_EQ(back, value);
  IPv4Address address = {{10, 1, 2, 3}};
  Socket_IPToU32(&address, &back);
  EXPECT_EQ(back, 0x0A010203u);
  uint16_t shortValue = 0xABCD, shortBack = 0;
  Socket_HostToNet16(bytes, &shortValue);
  EXPECT_EQ(bytes[0], 0xAB);
  Socket_NetToHost16(&shortBack, bytes);
  EXPECT_EQ(shortBack, 0xABCD);
}

TEST(Socket, AdaptersNeedTheLayerStarted) {
  // Filled with nines, so the zero checked below must come from the failing call.
  uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(Socket_GetAdapterMAC(0, mac, 6), 0);
  EXPECT_EQ(mac[0], 0);  // cleared even when adapters cannot be listed
  Socket_Init();
  char name[64];
  // An index past the last adapter fails with an empty name.
  EXPECT_EQ(Socket_GetAdapterName(1000, name, sizeof(name)), 0);
  EXPECT_STREQ(name, "");
  char gateway[32];
  EXPECT_EQ(Socket_GetAdapterGateway(1000, 0, gateway, sizeof(gateway)), 0);
  // Pairs with Socket_Init above; the first check of this test relies on the layer not being
  // started.
  Socket_Exit();
}

TEST(SocketDeath, MacBufferMustHoldSixBytes) {
  uint8_t mac[8];
  // The size must be exactly 6: a buffer of 8 would have room enough and is still fatal.
  EXPECT_FATAL_REPORT(Socket_GetAdapterMAC(0, mac, 8), "MAC addresses are 6 bytes");
}

// ---- statistics and rate limits on the virtual clock ----------------------------------------

TEST(SocketStatistics, AveragesStartAfterFourSeconds) {
  // Time moves only through AdvanceMs, so the rates below are exact and the test does not sleep.
  VirtualClock clock(100000);
  SocketGuard s;
  double receive = 1, send = 1;
  // Averages need a start time, which Socket_ResetStatistics sets; until then the call returns 0.
  EXPECT_EQ(Socket_GetAverageRates(s.Socket, &receive, &send), 0);  // never started
  Socket_ResetStatistics(s.Socket);
  Socket_CountReceived(s.Socket, 8000);
  Socket_CountSent(s.Socket, 4000);
  clock.AdvanceMs(3000);
  EXPECT_EQ(Socket_GetAverageRates(s.Socket, &receive, &send), 1);
  // After three seconds the call succeeds but reports 0, although 8000 bytes are already counted.
  EXPECT_EQ(receive, 0.0);
  clock.AdvanceMs(1000);
  EXPECT_EQ(Socket_GetAverageRates(s.Socket, &receive, &send), 1);
  // 8000 bytes over 4 seconds make 2000 per second, and 4000 sent make 1000.
  EXPECT_DOUBLE_EQ(receive, 2000.0);
  EXPECT_DOUBLE_EQ(send, 1000.0);
}

TEST(SocketStatistics, RatesPeaksAndIdle) {
  VirtualClock clock(100000);
  SocketGuard s;
  Socket_ResetStatistics(s.Socket);
  Socket_CountReceived(s.Socket, 100);
  Socket_CountReceived(s.Socket, 200);
  clock.AdvanceMs(1000);
  // The first count in a new second closes the one before it. The current rate is then 100 + 200 =
  // 300, and these 10 bytes are not in it yet.
  Socket_CountReceived(s.Socket, 10);
  double receive = 0, send = 0;
  Socket_GetCurrentRates(s.Socket, &receive, &send);
  EXPECT_EQ(receive, 300.0);
  Socket_GetPeakRates(s.Socket, &receive, &send);
  EXPECT_EQ(receive, 300.0);
  // Five seconds after the last counted second the current rate is 0.
  clock.AdvanceMs(5000);
  Socket_GetCurrentRates(s.Socket, &receive, &send);
  EXPECT_EQ(receive, 0.0);
  // A first count after a long pause leaves the rate 0 but still counts for the peak.
  Socket_ResetStatistics(s.Socket);
  Socket_CountSent(s.Socket, 5000);
  clock.AdvanceMs(6000);
  // This count closes the second that held 5000 bytes. Six seconds have passed, so the current
  // rate is 0, but the 5000 still become the peak.
  Socket_CountSent(s.Socket, 1);
  Socket_GetCurrentRates(s.Socket, &receive, &send);
  EXPECT_EQ(send, 0.0);
  Socket_GetPeakRates(s.Socket, &receive, &send);
  EXPECT_EQ(send, 5000.0);
}

TEST(SocketStatistics, LimitsCutTransfersPerSecond) {
  VirtualClock clock(100000);
  SocketGuard s;
  uint32_t length = 1000;
  // The length goes in as the wish and comes out cut to what the second still allows. The result
  // says whether a limit applies at all.
  EXPECT_EQ(Socket_GetRecvAllowance(s.Socket, &length), 0);  // no limit: untouched
  EXPECT_EQ(length, 1000u);
  Socket_ResetStatistics(s.Socket);
  Socket_SetRateLimits(s.Socket, 1000, 0);
  Socket_CountReceived(s.Socket, 600);
  EXPECT_EQ(Socket_GetRecvAllowance(s.Socket, &length), 1);
  // The limit of 1000 less the 600 counted in this second leaves 400.
  EXPECT_EQ(length, 400u);
  Socket_CountReceived(s.Socket, 400);
  length = 1000;
  Socket_GetRecvAllowance(s.Socket, &length);
  EXPECT_EQ(length, 0u);
  // Still inside the same second, so the allowance stays used up and there is a wait to report.
  clock.AdvanceMs(250);
  uint32_t ms = 0;
  EXPECT_EQ(Socket_GetRecvLimitWait(s.Socket, &ms), 1);
  EXPECT_GT(ms, 0u);
  EXPECT_LE(ms, 1000u);
  // Receive and send are limited separately; without a send limit there is nothing to wait for.
  EXPECT_EQ(Socket_GetSendLimitWait(s.Socket, &ms), 0);
  // Lowering the limit under what was counted gives 0, never a negative length.
  Socket_SetRateLimits(s.Socket, 500, 0);
  length = 1000;
  Socket_GetRecvAllowance(s.Socket, &length);
  // 1000 bytes are counted against a limit of 500. Lengths are unsigned, so a plain subtraction
  // would wrap to a huge number.
  EXPECT_EQ(length, 0u);
  // A new second has room again.
  clock.AdvanceMs(1000);
  length = 1000;
  Socket_GetRecvAllowance(s.Socket, &length);
  EXPECT_EQ(length, 500u);
  // With room in the new second the limit calls for no wait, and the result is 0 as if there were
  // none.
  EXPECT_EQ(Socket_GetRecvLimitWait(s.Socket, &ms), 0);
  // Limits survive reset, close and open.
  Socket_ResetStatistics(s.Socket);
  Socket_Open(s.Socket, kSocketTCP);
  Socket_Close(s.Socket);
  uint32_t receive = 0, send = 0;
  Socket_GetRateLimits(s.Socket, &receive, &send);
  // Reset clears the counters only; the limits belong to the record and not to the open socket.
  EXPECT_EQ(receive, 500u);
  EXPECT_EQ(send, 0u);
}

TEST(SocketStatistics, ReadHonoursTheLimit) {
  SocketGuard listener, client;
  SocketStruct *server = nullptr;
  ConnectPair(listener.Socket, client.Socket, &server);
  uint8_t data[3000] = {};
  uint32_t written = 0;
  Socket_Write(client.Socket, data, sizeof(data), &written);
  // Only the reading end is limited, so all 3000 bytes can be written before the first read.
  Socket_SetRateLimits(server, 1000, 0);
  Socket_ResetStatistics(server);
  uint8_t buffer[3000];
  uint32_t got = 0, total = 0;
  // Once the second's allowance is used up, a read returns 1 with 0 bytes, which ends the loop.
  // This test runs on the real clock.
  for (int i = 0; i < 5; i++) {
    got = 0;
    ASSERT_EQ(Socket_Read(server, buffer, sizeof(buffer), &got), 1);
    total += got;
    if (got == 0) break;
  }
  // Within one second at most the limit is read (two seconds if the clock turned meanwhile).
  EXPECT_GE(total, 1u);
  EXPECT_LE(total, 2000u);
  Socket_Destroy(&server);
}

// ---- the transport table --------------------------------------------------------------------

TEST(Transport, NormalRowRunsTheSocketLayer) {
  const TransportRowStruct *row = nullptr;
  ASSERT_EQ(Transport_GetRow(kTransportNormal, &row), 1);
  // Transport_RowIndex turns a transport type into its place in the tables, so the type value is
  // not used as an index directly.
  EXPECT_STREQ(TransportTypeNames[Transport_RowIndex(kTransportNormal)], "Normal");
  EXPECT_STREQ(TransportTypeNames[Transport_RowIndex(kTransportUDT)], "UDT");
  EXPECT_STREQ(row->ErrorText(kWsaTimeout), "Timeout");
  EXPECT_STREQ(row->ErrorText(kWsaConnectionRefused), "Connection refused");

  // Handles are integers with 0 for none. The calls follow the same order as with the socket
  // functions themselves: create, open, bind, listen, connect, accept.
  echandle listener = 0, client = 0, server = 0, set = 0;
  ASSERT_EQ(row->Create(&listener), 1);
  ASSERT_EQ(row->Create(&client), 1);
  ASSERT_EQ(row->Open(listener, kSocketTCP), 1);
  ASSERT_EQ(row->Bind(listener, &kLoopback, 0), 1);
  ASSERT_EQ(row->Listen(listener), 1);
  IPv4Address local;
  uint32_t port = 0;
  row->GetLocalAddress(listener, &local, &port);
  ASSERT_EQ(row->Open(client, kSocketTCP), 1);
  ASSERT_EQ(row->Connect(client, &kLoopback, port), 1);
  ASSERT_EQ(row->Accept(listener, &server), 1);
  EXPECT_EQ(row->IsIncoming(server), 1);
  EXPECT_EQ(row->IsIncoming(client), 0);

  ASSERT_EQ(row->SelectCreate(&set), 1);
  uint32_t ready = 0;
  // A handle of 0 stands for a set that is not given.
  EXPECT_EQ(row->Wait(set, 0, 0, nullptr, 0, &ready), 1);  // empty: at once
  EXPECT_EQ(ready, 0u);
  const uint8_t byte = 42;
  uint32_t moved = 0;
  // The byte is sent before the wait, so the server end becomes readable and the two-second
  // timeout is only an upper bound.
  row->Write(client, &byte, 1, &moved);
  row->SelectAdd(set, server);
  // A cancel flag that stays 0 does not disturb the wait.
  int32_t cancel = 0;
  EXPECT_EQ(row->Wait(set, 0, 0, &cancel, 2000, &ready), 1);
  EXPECT_EQ(ready, 1u);
  EXPECT_EQ(row->SelectIsSet(set, server), 1);
  row->SelectDestroy(&set);
  // Destroying through the row sets the caller's handle to 0.
  EXPECT_EQ(set, 0u);
  row->Destroy(&server);
  row->Destroy(&client);
  row->Destroy(&listener);
  EXPECT_EQ(listener, 0u);
}

TEST(Transport, UdtRowFailsUntilRegistered) {
  const TransportRowStruct *row = nullptr;
  ASSERT_EQ(Transport_GetRow(kTransportUDT, &row), 1);
  LogCapture log;
  // Starting at 5 shows that the failed create clears the handle.
  echandle socket = 5;
  EXPECT_EQ(row->Create(&socket), 0);
  EXPECT_EQ(socket, 0u);
  EXPECT_TRUE(log.Contains("UDT transport is not available\n"));
  EXPECT_STREQ(row->ErrorText(kWsaTimeout), "Timeout");  // the one shared table
  // A type without a row is refused rather than mapped to one of the existing rows.
  EXPECT_EQ(Transport_GetRow(7, &row), 0);
  // The "Normal" row cannot be replaced, an incomplete row is refused.
  TransportRowStruct copy = TransportInterface[0];
  EXPECT_EQ(Transport_RegisterRow(kTransportNormal, &copy), 0);
  // A single missing function is enough for the row to be refused; with Read put back the same
  // copy is accepted.
  copy.Read = nullptr;
  EXPECT_EQ(Transport_RegisterRow(kTransportUDT, &copy), 0);
  copy.Read = TransportInterface[0].Read;
  ASSERT_EQ(Transport_RegisterRow(kTransportUDT, &copy), 1);
  EXPECT_EQ(TransportInterface[1].Read, TransportInterface[0].Read);
  // The table is shared by the whole process, so the row is taken out again and the UDT entry
  // stops pointing at the socket layer's functions.
  Transport_UnregisterRow(kTransportUDT);
  EXPECT_NE(TransportInterface[1].Read, TransportInterface[0].Read);
}

TEST(TransportDeath, ForeignHandleIsFatal) {
  // Stands in for a record of another class. The class mark has to be the first member, because
  // the handle is read as if it pointed to a socket record.
  struct Foreign {
    const char *ClassCheck;
  };
  static const char kOther[] = "UDTSocketStruct";
  Foreign foreign = {kOther};
  // The call goes through the "Normal" row, which must stop on a handle whose mark is not its own
  // instead of using the memory behind it.
  EXPECT_FATAL_REPORT(TransportInterface[0].IsOpen(reinterpret_cast<echandle>(&foreign)),
                      "Struct mismatch pointer");
}
