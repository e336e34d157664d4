// The engine manager's life and its engine thread: settings pushed into the downloads, slots
// still held at destruction, the traffic wait list, starting and stopping the thread, the bound
// on pending incoming connections, the 30-second handshake wait and the identification and
// hand-off of incoming connections over TCP and UDT on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/iplist.h"
#include "BASE/tracker.h"
#include "BASE/trnsport.h"
#include "BASE/webstrm.h"
#include "net/websrv.h"
#include "tests/BASE/engine_fixture.h"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

struct TransportsOn {
  TransportsOn() { Transport_Init(); }
  ~TransportsOn() { Transport_Exit(); }
};

// A plain TCP client of the test; -1 when it could not connect.
int Dial(uint32_t port) { return test_net::TcpConnect(port); }

// 1 when the other side closed the connection (or sent something) within the wait, else 0.
int Answered(int fd, std::chrono::milliseconds wait) {
  return test_net::WaitReadable(fd, static_cast<int>(wait.count())) ? 1 : 0;
}

// 1 when the other side closed the connection within the wait; what it sent first is read over.
int Closed(int fd, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!Answered(fd, std::max(left, 0ms))) return 0;
    char buffer[512];
    bool reset = false;
    long got = test_net::Recv(fd, buffer, sizeof(buffer), &reset);
    if (got == 0 || reset) return 1;
  }
}

std::string Handshake(const std::string &infoHash) {
  return std::string(1, '\x13') + "BitTorrent protocol" + std::string(8, '\0') + infoHash + "-XX0001-testtesttest";
}

// The download's log names the connection it was offered, whether its peer set took it or not.
bool HandedOver(const LogCapture &log) {
  return log.Contains("Inheriting peer [127.0.0.1:") || log.Contains("Unable to inherit peer [127.0.0.1:");
}

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A non-blocking listener of the test on a loopback port the system picks; null on failure.
TransportStruct *Listener(uint32_t type, uint32_t *port) {
  TransportStruct *listener = nullptr;
  Transport_Create(&listener);
  Transport_SetType(listener, type);
  IPv4Address loopback = {{127, 0, 0, 1}};
  IPv4Address local;
  if (!Transport_OpenSocket(listener, type == kTransportNormal ? 1 : 0) || !Transport_Bind(listener, &loopback, 0) ||
      !Transport_Listen(listener) || !Transport_SetBlocking(listener, 0) ||
      !Transport_GetLocalAddress(listener, &local, port)) {
    Transport_Destroy(&listener);
  }
  return listener;
}

uint32_t LocalPort(ManagerStruct *manager) {
  uint32_t port = 0;
  Manager_GetLocalPort(manager, &port);
  return port;
}

// A manager with one download of a small torrent (data not on disk); the thread is not started.
struct ManagerFixture : testing::Test {
  TempFolder folder;
  TransportsOn transports;
  std::unique_ptr<Engine> engine;
  std::string infoHash;
  void SetUp() override {
    engine = std::make_unique<Engine>(folder.Path);
    std::vector<PayloadFile> files = {{"a.bin", Bytes(50000, 3)}};
    WriteFile(folder.File("t.torrent"), MakeTorrent("a.bin", files, 16384));
    ASSERT_EQ(engine->Open(folder.File("t.torrent"), folder.File("out")), 1);
    char hash[20];
    Content_GetInfoHash(engine->Content, hash, sizeof(hash));
    infoHash.assign(hash, 20);
  }
  void TearDown() override {
    Manager_SetActive(engine->Manager, 0);
    engine.reset();
  }
  ManagerStruct *Manager() { return engine->Manager; }
  void Start() {
    ASSERT_EQ(Manager_SetActive(Manager(), 1), 1);
    ASSERT_TRUE(WaitFor([&] { return LocalPort(Manager()) != 0; })) << "the thread listens on its first pass";
  }
};

TEST_F(ManagerFixture, SettingsReachTheDownloadsOnlyOnAChange) {
  IPListStruct *list = nullptr;
  Base_GetIPList(engine->Base, &list);
  EXPECT_EQ(list->PortDistinct, 1) << "a new download takes the manager's setting";
  IPList_SetPortDistinct(list, 0);
  Manager_SetPortDistinct(Manager(), 1);
  EXPECT_EQ(list->PortDistinct, 0) << "an unchanged value does not touch the downloads";
  Manager_SetPortDistinct(Manager(), 0);
  Manager_SetPortDistinct(Manager(), 1);
  EXPECT_EQ(list->PortDistinct, 1);
  EXPECT_EQ(Manager_SetActive(Manager(), 0), 1) << "switching an inactive manager off does nothing";
  uint32_t on = 1;
  Manager_IsActive(Manager(), &on);
  EXPECT_EQ(on, 0u);
}

TEST(ManagerLife, ASlotStillHeldAtDestructionIsReportedAndKept) {
  Alert_Init();
  ManagerStruct *manager = nullptr;
  Manager_Create(&manager);
  ManagerMemberStruct *member = nullptr;
  Manager_AddMember(manager, &member);
  {
    LogCapture log;
    EXPECT_EQ(Manager_Destroy(&manager), 0);
    EXPECT_TRUE(log.Contains("Manager member instance still in use ("));
    ASSERT_NE(manager, nullptr);
  }
  // The holder still reaches its download; once it lets go the manager can be destroyed.
  BaseStruct *base = nullptr;
  Manager_GetMemberBase(manager, member, &base);
  EXPECT_TRUE(Base_IsValid(base));
  Manager_ReleaseMember(manager, &member);
  EXPECT_EQ(Manager_Destroy(&manager), 1);
  EXPECT_EQ(manager, nullptr);
  Alert_Free();
}

TEST_F(ManagerFixture, TrafficListKeepsTheTwentyBusiestInArrivalOrderForTies) {
  std::vector<BitPeerStruct *> peers(23);
  for (auto &peer : peers) BitPeer_Open(&peer);
  auto order = [&] {
    std::vector<int64_t> bytes;
    for (auto *e = Linked_First(TrafficPeerStruct, &Manager()->TrafficList); e != nullptr; e = e->Next) {
      bytes.push_back(e->Bytes);
    }
    return bytes;
  };
  EXPECT_EQ(Manager_AddTrafficPeer(Manager(), peers[0], 0, 0), 1);
  EXPECT_EQ(Manager_AddTrafficPeer(Manager(), peers[1], 0, 1), 1);
  auto *first = Linked_First(TrafficPeerStruct, &Manager()->TrafficList);
  EXPECT_EQ(first->Peer, peers[0]) << "equal counts keep the order they came in";
  EXPECT_EQ(first->Next->Peer, peers[1]);
  for (int at = 2; at < 20; at++) EXPECT_EQ(Manager_AddTrafficPeer(Manager(), peers[at], at * 100, 0), 1);
  ASSERT_EQ(order().size(), 20u);
  EXPECT_EQ(order().front(), 1900);
  EXPECT_EQ(Manager_AddTrafficPeer(Manager(), peers[20], -1, 0), 0) << "fewer bytes than the smallest: refused";
  EXPECT_EQ(Manager_AddTrafficPeer(Manager(), peers[21], 0, 0), 1) << "as many as the smallest: replaces it";
  EXPECT_EQ(Manager_AddTrafficPeer(Manager(), peers[22], 5000, 0), 1);
  std::vector<int64_t> bytes = order();
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(bytes.front(), 5000);
  EXPECT_EQ(bytes.back(), 0);
  EXPECT_TRUE(std::is_sorted(bytes.rbegin(), bytes.rend()));
  // Connections without a TCP transport take no part in the wait; the list is emptied either way.
  Manager_WaitTraffic(Manager());
  EXPECT_EQ(Manager()->TrafficList.Count, 0);
  for (auto &peer : peers) BitPeer_Close(&peer);
}

TEST_F(ManagerFixture, TheThreadStartsListensAndStopsAgain) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    Start();
    uint32_t port = LocalPort(Manager());
    uint32_t listen = 0;
    Manager_GetListenPort(Manager(), &listen);
    EXPECT_EQ(listen, port) << "the listen port becomes the bound one";
    EXPECT_EQ(Manager_SetActive(Manager(), 1), 1) << "starting twice starts no second thread";
    ASSERT_EQ(Manager_SetActive(Manager(), 0), 1);
    uint32_t on = 1;
    Manager_IsActive(Manager(), &on);
    EXPECT_EQ(on, 0u);
    EXPECT_EQ(LocalPort(Manager()), 0u);
    EXPECT_EQ(Dial(port), -1) << "the listener is closed once the thread has stopped";
  }
}

// Switched on, the local HTTP server is served by the engine thread from its first pass, and
// switching the manager off closes it again.
TEST_F(ManagerFixture, TheLocalServerRunsWithTheEngineThread) {
  WebServerStruct *server = nullptr;
  Manager_GetWebServer(Manager(), &server);
  WebServer_SetPort(server, 0);
  WebStream_SetTimeout(Manager()->WebStream, 0);  // an unknown file is refused at once
  Manager()->WebServerOn = 1;
  Start();
  uint32_t port = 0;
  ASSERT_TRUE(WaitFor([&] { return WebServer_GetListenPort(server, &port) == 1; }));
  int fd = Dial(port);
  ASSERT_GE(fd, 0);
  const char request[] = "GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(test_net::SendAll(fd, request));
  char reply[16] = {};
  ASSERT_TRUE(Answered(fd, 10s));
  EXPECT_GT(test_net::Recv(fd, reply, sizeof(reply) - 1), 0);
  EXPECT_EQ(std::string(reply).rfind("HTTP/1.1 ", 0), 0u) << reply;
  test_net::Close(fd);
  ASSERT_EQ(Manager_SetActive(Manager(), 0), 1);
  EXPECT_EQ(WebServer_GetListenPort(server, &port), 0);
}

// A socket of the test listening on a port the system picked; its port, and -1 on failure.
int HoldPort(uint32_t *port) {
  uint16_t held = 0;
  int holder = test_net::TcpListen(&held, 1, test_net::kAny);
  *port = held;
  return holder;
}

TEST_F(ManagerFixture, AChangedListenPortMovesBothListeners) {
  Start();
  uint32_t first = LocalPort(Manager());
  uint32_t wanted = 0;
  test_net::Close(HoldPort(&wanted));
  // The next pass closes both listeners and opens them on the new port.
  Manager_SetListenPort(Manager(), wanted);
  ASSERT_TRUE(WaitFor([&] { return LocalPort(Manager()) == wanted; }));
  int fd = Dial(wanted);
  EXPECT_GE(fd, 0);
  if (fd >= 0) test_net::Close(fd);
  EXPECT_EQ(Dial(first), -1);
}

// An address this host does not have fails the listen on every attempt; it is tried again once
// a second, not on every pass (each attempt posts five error lines).
TEST_F(ManagerFixture, AListenThatKeepsFailingIsRetriedOnceASecond) {
  const uint8_t absent[4] = {192, 0, 2, 1};
  Manager_SetListenAddress(Manager(), absent);
  LogCapture log;
  ASSERT_EQ(Manager_SetActive(Manager(), 1), 1);
  std::this_thread::sleep_for(500ms);
  Manager_SetActive(Manager(), 0);
  size_t failures = 0;
  for (size_t at = log.Text.find("Listen initialization failed"); at != std::string::npos;
       at = log.Text.find("Listen initialization failed", at + 1)) {
    failures++;
  }
  EXPECT_EQ(failures, 1u) << log.Text.substr(0, 2000);
  EXPECT_EQ(LocalPort(Manager()), 0u);
}

TEST_F(ManagerFixture, AListenPortTakenByAnotherProgramFallsBackToAFreeOne) {
  uint32_t taken = 0;
  int holder = HoldPort(&taken);
  ASSERT_GE(holder, 0);
  Manager_SetListenPort(Manager(), taken);
  LogCapture log;
  Start();
  uint32_t port = LocalPort(Manager());
  Manager_SetActive(Manager(), 0);
  test_net::Close(holder);
  EXPECT_NE(port, taken);
  char expected[96];
  snprintf(expected, sizeof(expected), "Unable to TCP bind for listen (0.0.0.0:%u) [", taken);
  EXPECT_TRUE(log.Contains(expected)) << log.Text;
  snprintf(expected, sizeof(expected), "Manager Listening on UDT, all interfaces, port %u", port);
  EXPECT_TRUE(log.Contains(expected)) << "UDT takes the port TCP found";
}

TEST(ManagerAlone, AConnectionWithoutAnyDownloadIsDroppedAtOnce) {
  TransportsOn transports;
  Alert_Init();
  ManagerStruct *manager = nullptr;
  Manager_Create(&manager);
  {
    LogCapture log;
    ASSERT_EQ(Manager_SetActive(manager, 1), 1);
    ASSERT_TRUE(WaitFor([&] { return LocalPort(manager) != 0; }));
    int fd = Dial(LocalPort(manager));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Closed(fd, 3000ms), 1);
    test_net::Close(fd);
    Manager_SetActive(manager, 0);
    EXPECT_TRUE(log.Contains(": No base object set"));
    EXPECT_TRUE(log.Contains("Manager Listening on TCP, all interfaces, port "));
    EXPECT_TRUE(log.Contains("Manager Listening on UDT, all interfaces, port "));
    EXPECT_TRUE(log.Contains("Manager thread shut down successful"));
  }
  Manager_Destroy(&manager);
  Alert_Free();
}

TEST_F(ManagerFixture, AtMost64SilentConnectionsWaitForTheirHandshake) {
  LogCapture log;
  Start();
  uint32_t port = LocalPort(Manager());
  std::vector<int> clients;
  for (int at = 0; at < 80; at++) {
    int fd = Dial(port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // The last 16 were refused as they came in; the first 64 still wait (for up to 30 s).
  for (int at = 64; at < 80; at++) EXPECT_EQ(Closed(clients[at], 3000ms), 1) << at;
  for (int at = 0; at < 64; at++) EXPECT_EQ(Answered(clients[at], 0ms), 0) << at;
  Manager_SetActive(Manager(), 0);
  for (int fd : clients) {
    EXPECT_EQ(Closed(fd, 1000ms), 1) << "stopping closes every pending connection";
    test_net::Close(fd);
  }
  size_t warnings = 0;
  for (size_t at = log.Text.find("Incoming Handshake connects limit hit (64 > 64)"); at != std::string::npos;
       at = log.Text.find("Incoming Handshake connects limit hit (64 > 64)", at + 1)) {
    warnings++;
  }
  EXPECT_EQ(warnings, 16u);
}

TEST_F(ManagerFixture, ASilentPeerIsDroppedThirtySecondsAfterItWasAccepted) {
  VirtualClock clock;
  uint32_t port = 0;
  TransportStruct *listener = Listener(kTransportNormal, &port);
  ASSERT_NE(listener, nullptr);
  int fd = Dial(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitFor([&] { return Manager_Accept(Manager(), listener) == 1; }));
  EXPECT_EQ(Manager()->PendingCount, 1);
  clock.AdvanceMs(29900);
  Manager_ProcessPendingPeers(Manager());
  EXPECT_EQ(Manager()->PendingCount, 1);
  EXPECT_EQ(Answered(fd, 0ms), 0);
  clock.AdvanceMs(100);
  Manager_ProcessPendingPeers(Manager());
  EXPECT_EQ(Manager()->PendingCount, 0);
  EXPECT_EQ(Closed(fd, 1000ms), 1);
  test_net::Close(fd);
  Transport_Close(listener);
  Transport_Destroy(&listener);
}

// A tracker on loopback that answers every announce with an empty peer list, the "stopped" one
// only after a delay; it records the request lines it saw.
struct SlowTracker {
  SlowTracker() {
    Listener = test_net::TcpListen(&Port, 8);
    Server = std::thread([this] { Serve(); });
  }
  ~SlowTracker() {
    Stop = true;
    Server.join();
    test_net::Close(Listener);
  }
  void Serve() {
    while (!Stop) {
      if (!test_net::WaitReadable(Listener, 50)) continue;
      int fd = test_net::Accept(Listener);
      if (fd < 0) return;
      std::string request;
      char buffer[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        long got = test_net::Recv(fd, buffer, sizeof(buffer));
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      bool stopped = request.find("event=stopped") != std::string::npos;
      if (stopped) std::this_thread::sleep_for(StopDelay);
      std::string body = "d8:intervali1800e5:peers0:e";
      std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      test_net::SendAll(fd, reply);
      test_net::Close(fd);
      std::lock_guard<std::mutex> hold(Lock);
      Requests.push_back(request.substr(0, request.find("\r\n")));
      if (stopped) StoppedAnswered = true;
    }
  }
  std::string Announce() const { return "http://127.0.0.1:" + std::to_string(Port) + "/announce"; }
  int Listener = -1;
  uint16_t Port = 0;
  std::chrono::milliseconds StopDelay{800};
  std::atomic<bool> Stop{false};
  std::atomic<bool> StoppedAnswered{false};
  std::mutex Lock;
  std::vector<std::string> Requests;
  std::thread Server;
};

TEST(ManagerStop, TheThreadEndsOnlyOnceTheStoppedAnnounceIsAnswered) {
  TempFolder folder;
  TransportsOn transports;
  SlowTracker tracker;
  Engine engine(folder.Path);
  WriteFile(folder.File("t.torrent"), MakeTorrent("a.bin", {{"a.bin", Bytes(40000, 4)}}, 16384, tracker.Announce()));
  ASSERT_EQ(engine.Open(folder.File("t.torrent"), folder.File("out")), 1);
  ASSERT_EQ(Content_ScanExisting(engine.Content, 1), 1);
  ASSERT_EQ(Manager_SetActive(engine.Manager, 1), 1);
  Base_SetActive(engine.Base, 1);
  TrackerStruct *client = nullptr;
  Base_GetTracker(engine.Base, &client);
  ASSERT_TRUE(WaitFor([&] {
    uint32_t phase = 0;
    Tracker_GetState(client, &phase);
    return phase == kTrackerLeeching || phase == kTrackerSeeding;
  })) << "the started announce was answered";
  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(Manager_SetActive(engine.Manager, 0), 1);
  EXPECT_TRUE(tracker.StoppedAnswered) << "the thread waited for the busy tracker";
  EXPECT_GE(std::chrono::steady_clock::now() - before, 700ms);
  std::lock_guard<std::mutex> hold(tracker.Lock);
  ASSERT_EQ(tracker.Requests.size(), 2u);
  EXPECT_NE(tracker.Requests[0].find("event=started"), std::string::npos);
  EXPECT_NE(tracker.Requests[1].find("event=stopped"), std::string::npos);
}

// A removed download whose tracker still announces its stop stays until the tracker is idle;
// only a forced purge frees it at once. The test runs the engine thread's ticks itself.
TEST(ManagerPurge, AClosingSlotWaitsForItsBusyTrackerUnlessForced) {
  TempFolder folder;
  TransportsOn transports;
  SlowTracker tracker;
  Engine engine(folder.Path);
  WriteFile(folder.File("t.torrent"), MakeTorrent("a.bin", {{"a.bin", Bytes(40000, 5)}}, 16384, tracker.Announce()));
  ASSERT_EQ(engine.Open(folder.File("t.torrent"), folder.File("out")), 1);
  ASSERT_EQ(Content_ScanExisting(engine.Content, 1), 1);
  ManagerMemberStruct *member = nullptr;
  Manager_AddMember(engine.Manager, &member);  // a second download, so the fixture's own stays
  BaseStruct *base = nullptr;
  Manager_GetMemberBase(engine.Manager, member, &base);
  ContentStruct *content = nullptr;
  Base_GetContent(base, &content);
  Content_SetSource(content, kContentSourceFile, folder.File("t.torrent").c_str());
  ASSERT_EQ(Content_Initialize(content), 1);
  Content_SetOutputPath(content, folder.File("out2").c_str());
  ASSERT_EQ(Content_ScanExisting(content, 1), 1);
  Base_SetActive(base, 1);
  TrackerStruct *client = nullptr;
  Base_GetTracker(base, &client);
  int32_t busy = 0;
  ASSERT_TRUE(WaitFor([&] {
    Manager_ProcessMembers(engine.Manager, &busy, 0);
    uint32_t phase = 0;
    Tracker_GetState(client, &phase);
    return phase == kTrackerLeeching;
  }));
  Manager_RemoveMember(engine.Manager, member);
  Manager_ReleaseMember(engine.Manager, &member);
  uint32_t announcing = 0;
  Tracker_IsActive(client, &announcing);
  ASSERT_EQ(announcing, 1u) << "the stopped announce is due";
  Manager_PurgeMembers(engine.Manager, 0);
  EXPECT_EQ(engine.Manager->MemberCount, 2) << "kept while its tracker is busy";
  LogCapture log;
  Manager_PurgeMembers(engine.Manager, 1);
  EXPECT_EQ(engine.Manager->MemberCount, 1);
  EXPECT_TRUE(log.Contains("Forced close on ["));
}

// A download purged at the end of the members' ticks takes its connections with it; the wait
// that follows in the same pass must not find them in its list.
TEST_F(ManagerFixture, APurgedDownloadLeavesNoConnectionInTheTrafficList) {
  ManagerMemberStruct *member = nullptr;
  Manager_AddMember(Manager(), &member);
  BaseStruct *base = nullptr;
  Manager_GetMemberBase(Manager(), member, &base);
  BitBaseStruct *set = nullptr;
  Base_GetBitBase(base, &set);
  BitPeerStruct *peer = nullptr;
  BitPeer_Open(&peer);
  const uint8_t address[4] = {127, 0, 0, 1};
  ASSERT_EQ(BitBase_AddPeer(set, peer, address, 6881), 1);  // the set owns it now
  // Listed by the download's tick earlier in this pass; then the client drops the download.
  ASSERT_EQ(Manager_AddTrafficPeer(Manager(), peer, 4096, 1), 1);
  Manager_RemoveMember(Manager(), member);
  Manager_ReleaseMember(Manager(), &member);
  int32_t busy = 0;
  Manager_ProcessMembers(Manager(), &busy, 0);
  ASSERT_EQ(Manager()->MemberCount, 1) << "freed: its tracker is idle and nobody holds it";
  EXPECT_EQ(Manager()->TrafficList.Count, 0);
  Manager_WaitTraffic(Manager());
}

// A handshake naming the download reaches its peer set (which takes it or refuses it); one
// naming an unknown torrent is dropped.
TEST_F(ManagerFixture, IncomingTcpConnectionsAreIdentifiedAndHandedToTheirDownload) {
  LogCapture log;
  Start();
  uint32_t port = LocalPort(Manager());
  int known = Dial(port);
  int unknown = Dial(port);
  ASSERT_GE(known, 0);
  ASSERT_GE(unknown, 0);
  std::string good = Handshake(infoHash);
  // Neither plain nor obfuscated for any download: taken for an encrypted start, which fails
  // once more bytes came than its sync search reads.
  std::string bad = Handshake(std::string(20, 'z')) + std::string(700, '\x5a');
  ASSERT_TRUE(test_net::SendAll(known, good));
  ASSERT_TRUE(test_net::SendAll(unknown, bad));
  EXPECT_EQ(Answered(known, 3000ms), 1);
  EXPECT_EQ(Closed(unknown, 3000ms), 1);
  Manager_SetActive(Manager(), 0);
  test_net::Close(known);
  test_net::Close(unknown);
  EXPECT_TRUE(log.Contains("Accept [127.0.0.1:"));
  EXPECT_TRUE(log.Contains("/Normal]"));
  EXPECT_TRUE(log.Contains("Tagged to close/remove [127.0.0.1:"));
  EXPECT_TRUE(HandedOver(log)) << log.Text;
  EXPECT_TRUE(log.Contains("] [Normal]"));
}

// The same over UDT through the engine thread's own listener and passes.
TEST_F(ManagerFixture, IncomingUdtConnectionsAreIdentifiedToo) {
  LogCapture log;
  Start();
  uint32_t port = LocalPort(Manager());
  TransportStruct *client = nullptr;
  Transport_Create(&client);
  Transport_SetType(client, kTransportUDT);
  IPv4Address loopback = {{127, 0, 0, 1}};
  ASSERT_EQ(Transport_OpenSocket(client, 0), 1);
  ASSERT_EQ(Transport_Connect(client, &loopback, port), 1);
  std::string good = Handshake(infoHash);
  uint32_t written = 0;
  ASSERT_EQ(Transport_Write(client, reinterpret_cast<const uint8_t *>(good.data()), good.size(), &written), 1);
  EXPECT_EQ(written, good.size());
  // Our side either answers with its own handshake or drops the connection it could not place.
  Transport_SetBlocking(client, 0);
  bool answered = WaitFor([&] {
    uint8_t buffer[128];
    uint32_t read = 0;
    return !Transport_Read(client, buffer, sizeof(buffer), &read) || read > 0;
  });
  EXPECT_TRUE(answered);
  Transport_Close(client);
  Transport_Destroy(&client);
  Manager_SetActive(Manager(), 0);
  EXPECT_TRUE(log.Contains("/UDT]"));
  EXPECT_TRUE(HandedOver(log)) << log.Text;
}

// The same hand-off over UDT, with the test in the engine thread's place: accepted from a UDT
// listener, identified by its handshake and taken into the download's peer set.
// An incoming UDT peer of the fixture's download, with the download on or off; the peer
// set's member count afterwards.
int32_t OfferUdtPeer(ManagerFixture &fixture, int active) {
  BaseStruct *base = fixture.engine->Base;
  if (active) Base_SetActive(base, 1);
  uint32_t port = 0;
  TransportStruct *listener = Listener(kTransportUDT, &port);
  EXPECT_NE(listener, nullptr);
  if (listener == nullptr) return -1;
  TransportStruct *client = nullptr;
  Transport_Create(&client);
  Transport_SetType(client, kTransportUDT);
  IPv4Address loopback = {{127, 0, 0, 1}};
  EXPECT_EQ(Transport_OpenSocket(client, 0), 1);
  EXPECT_EQ(Transport_Connect(client, &loopback, port), 1);
  EXPECT_TRUE(WaitFor([&] { return Manager_Accept(fixture.Manager(), listener) == 1; }));
  std::string good = Handshake(fixture.infoHash);
  uint32_t written = 0;
  EXPECT_EQ(Transport_Write(client, reinterpret_cast<const uint8_t *>(good.data()), good.size(), &written), 1);
  EXPECT_TRUE(WaitFor([&] {
    Manager_ProcessPendingPeers(fixture.Manager());
    return fixture.Manager()->PendingCount == 0;
  }));
  BitBaseStruct *set = nullptr;
  Base_GetBitBase(base, &set);
  int32_t members = 0;
  BitBase_GetMemberCount(set, &members);
  if (active) Base_SetActive(base, 0);
  Transport_Close(client);
  Transport_Destroy(&client);
  Transport_Close(listener);
  Transport_Destroy(&listener);
  return members;
}

TEST_F(ManagerFixture, AnIncomingUdtConnectionIsIdentifiedAndHandedOver) {
  LogCapture log;
  EXPECT_EQ(OfferUdtPeer(*this, 1), 1) << "the peer set owns the connection now";
  EXPECT_TRUE(log.Contains("/UDT]"));
  EXPECT_TRUE(log.Contains("Inheriting peer [127.0.0.1:")) << log.Text;
}

// A switched-off download takes no peer: it would only be closed "Paused" and counted.
TEST_F(ManagerFixture, AnInactiveDownloadRefusesAnIncomingPeer) {
  LogCapture log;
  EXPECT_EQ(OfferUdtPeer(*this, 0), 0);
  EXPECT_TRUE(log.Contains("Refusing incoming peer: download not active")) << log.Text;
  EXPECT_TRUE(log.Contains("Unable to inherit peer [127.0.0.1:")) << log.Text;
  EXPECT_EQ(Manager()->PendingCount, 0) << "the refused connection is dropped, not kept waiting";
}

}  // namespace
