// The hole-punching tests' fixture: a record with its socket and datagram ends on loopback, and
// downloads whose trackers named the test's relay.
#pragma once
#include "BASE/holepnch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/tracker.h"
#include "runtime/random.h"
#include "tests/BASE/engine_fixture.h"
#include "tests/support/support.h"

struct UdpEnd {
  explicit UdpEnd(uint8_t last) {
    Socket_Create(&Socket);
    Socket_Open(Socket, kSocketUDP);
    IPv4Address bind = {{127, 0, 0, last}};
    EXPECT_EQ(Socket_Bind(Socket, &bind, 0), 1);
    Socket_SetBlocking(Socket, 0);
    Socket_GetLocalAddress(Socket, &Address, &Port);
  }
  ~UdpEnd() {
    Socket_Close(Socket);
    Socket_Destroy(&Socket);
  }
  // One datagram, waiting at most about a second; empty when none came.
  std::vector<uint8_t> Receive(IPv4Address *from = nullptr, uint32_t *fromPort = nullptr) {
    uint8_t buffer[1500];
    for (int i = 0; i < 1000; ++i) {
      IPv4Address source{};
      uint32_t sourcePort = 0, got = 0;
      if (Socket_ReadIP(Socket, &source, &sourcePort, buffer, sizeof(buffer), &got) && got > 0) {
        if (from != nullptr) *from = source;
        if (fromPort != nullptr) *fromPort = sourcePort;
        return std::vector<uint8_t>(buffer, buffer + got);
      }
      usleep(1000);
    }
    return {};
  }
  SocketStruct *Socket = nullptr;
  IPv4Address Address{};
  uint32_t Port = 0;
};

inline uint32_t U32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Downloads of one torrent whose trackers named the test's relay; the manager's configured port
// is what the datagrams announce (it has no TCP listener).
class HolePunchTest : public testing::Test {
 protected:
  void SetUp() override {
    HolePunch_Create(&Punch);
    HolePunch_SetManager(Punch, engine.Manager);
    Manager_SetListenPort(engine.Manager, 6881);
    engine_test::WriteFile(Folder.File("t.torrent"),
                           engine_test::MakeTorrent("t.bin", {{"t.bin", engine_test::Bytes(40000, 3)}}, 32768));
    ASSERT_EQ(engine.Open(Folder.File("t.torrent"), Folder.File("out")), 1);
    Content_GetInfoHash(engine.Content, Hash, sizeof(Hash));
    Download = engine.Base;
    NameRelay(Download, RelayEnd);
  }
  void TearDown() override {
    HolePunch_Destroy(&Punch);
    for (ManagerMemberStruct *&member : Members) {
      Manager_RemoveMember(engine.Manager, member);
      Manager_ReleaseMember(engine.Manager, &member);
    }
  }
  // The relay a tracker reply named for the download (address and port of the end).
  static void NameRelay(BaseStruct *download, const UdpEnd &relay, uint32_t sendIp = 0) {
    TrackerStruct *tracker = nullptr;
    Base_GetTracker(download, &tracker);
    uint32_t word = 0;
    memcpy(&word, relay.Address.Bytes, 4);
    tracker->TraverseAddress = word;
    tracker->TraversePort = relay.Port;
    tracker->TraverseKnown = 1;
    tracker->SendIp = sendIp;
  }
  static TrackerStruct *TrackerOf(BaseStruct *download) {
    TrackerStruct *tracker = nullptr;
    Base_GetTracker(download, &tracker);
    return tracker;
  }
  static double LastSent(BaseStruct *download) {
    double seconds = 0;
    Tracker_GetTraverseTime(TrackerOf(download), &seconds);
    return seconds;
  }
  // Another download of the same torrent in the manager, with the same relay.
  BaseStruct *AnotherDownload() {
    ManagerMemberStruct *member = nullptr;
    BaseStruct *base = nullptr;
    ContentStruct *content = nullptr;
    Manager_AddMember(engine.Manager, &member);
    Members.push_back(member);
    Manager_GetMemberBase(engine.Manager, member, &base);
    Base_GetContent(base, &content);
    Content_SetSource(content, kContentSourceFile, Folder.File("t.torrent").c_str());
    EXPECT_EQ(Content_Initialize(content), 1);
    NameRelay(base, RelayEnd);
    return base;
  }
  VirtualClock Clock{500000};
  TempFolder Folder;
  engine_test::Engine engine{Folder.Path};
  LogCapture Log;
  HolePunchStruct *Punch = nullptr;
  UdpEnd RelayEnd{4};
  UdpEnd Sender{2};
  BaseStruct *Download = nullptr;
  std::vector<ManagerMemberStruct *> Members;
  uint8_t Hash[20];
};
