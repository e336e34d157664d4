// Hole punching against a small relay of the test on loopback: the exact datagram, the rhythm
// per download, two records introduced through the relay, and hostile datagrams.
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

namespace {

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

uint32_t U32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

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

TEST_F(HolePunchTest, SendsNothingUntilActiveWithSocketAndRelay) {
  EXPECT_EQ(HolePunch_Process(Punch, Download), 0);  // inactive, no socket
  EXPECT_EQ(HolePunch_SetActive(Punch, 1), 1);
  EXPECT_EQ(HolePunch_SetActive(Punch, 1), 0);
  EXPECT_EQ(HolePunch_Process(Punch, Download), 0);  // no socket
  HolePunch_SetSocket(Punch, Sender.Socket);
  TrackerOf(Download)->TraverseKnown = 0;
  EXPECT_EQ(HolePunch_Process(Punch, Download), 0);  // no relay named
  EXPECT_EQ(LastSent(Download), 0.0);
  EXPECT_TRUE(RelayEnd.Receive().empty());
  EXPECT_EQ(HolePunch_SetActive(Punch, 0), 1);
}

// The bytes on the wire, unscrambled here with a generator of our own seeded by the plain word.
TEST_F(HolePunchTest, DatagramBytesUnscrambleToMarkerHashAddressAndPort) {
  HolePunch_SetActive(Punch, 1);
  HolePunch_SetSocket(Punch, Sender.Socket);
  ASSERT_EQ(HolePunch_Process(Punch, Download), 1);
  IPv4Address from{};
  uint32_t fromPort = 0;
  std::vector<uint8_t> got = RelayEnd.Receive(&from, &fromPort);
  ASSERT_EQ(got.size(), kHolePunchDatagramSize);
  EXPECT_EQ(fromPort, Sender.Port);  // sent from the socket it was given
  EXPECT_EQ(U32(got.data()), static_cast<uint32_t>(static_cast<uint64_t>(Time_GetSeconds() * 1000.0)));
  RandomStruct *random = nullptr;
  Random_Create(&random);
  Random_Seed(random, U32(got.data()));
  std::vector<uint8_t> plain = got;
  for (size_t i = 4; i < plain.size(); ++i) plain[i] ^= static_cast<uint8_t>(Random_Next(random));
  Random_Destroy(&random);
  EXPECT_EQ(U32(&plain[4]), kHolePunchMarker);
  EXPECT_EQ(0, memcmp(&plain[8], Hash, 20));
  EXPECT_EQ(U32(&plain[28]), 0u);  // send-ip off: no LAN address
  EXPECT_EQ(U32(&plain[32]), 6881u);
  EXPECT_NE(0, memcmp(&got[8], Hash, 20));  // scrambled on the wire
  std::string line = "Sending ping to 127.0.0.4:" + std::to_string(RelayEnd.Port);
  EXPECT_TRUE(Log.Contains(line)) << Log.Text;
}

// Once a minute per download; a failed send also waits for the next minute.
TEST_F(HolePunchTest, OneDatagramPerIntervalEvenAfterFailure) {
  HolePunch_SetActive(Punch, 1);
  HolePunch_SetSocket(Punch, Sender.Socket);
  EXPECT_EQ(HolePunch_Process(Punch, Download), 1);
  Clock.AdvanceMs(59000);
  EXPECT_EQ(HolePunch_Process(Punch, Download), 0);
  BaseStruct *other = AnotherDownload();  // another download keeps its own rhythm
  EXPECT_EQ(HolePunch_Process(Punch, other), 1);
  Clock.AdvanceMs(1000);
  EXPECT_EQ(HolePunch_Process(Punch, Download), 1);
  EXPECT_EQ(RelayEnd.Receive().size(), kHolePunchDatagramSize);
  EXPECT_EQ(RelayEnd.Receive().size(), kHolePunchDatagramSize);
  EXPECT_EQ(RelayEnd.Receive().size(), kHolePunchDatagramSize);
  EXPECT_TRUE(RelayEnd.Receive().empty());

  Clock.AdvanceMs(60000);
  TrackerOf(Download)->TraverseAddress = 0;
  TrackerOf(Download)->TraversePort = 0;  // the system refuses this destination
  double before = LastSent(Download);
  EXPECT_EQ(HolePunch_Process(Punch, Download), 0);
  EXPECT_GT(LastSent(Download), before);
  EXPECT_EQ(HolePunch_Process(Punch, Download), 0);
}

// The relay of the test reads both records' datagrams, pairs them by torrent and tells each the
// other's outside address; each hears it on the very socket it punched from.
TEST_F(HolePunchTest, TwoRecordsIntroducedThroughTheRelayLearnEachOther) {
  HolePunchStruct *second = nullptr;
  HolePunch_Create(&second);
  ManagerStruct *secondManager = nullptr;  // the second record's engine listens on 7000
  Manager_Create(&secondManager);
  Manager_SetListenPort(secondManager, 7000);
  HolePunch_SetManager(second, secondManager);
  UdpEnd secondSender{3};
  HolePunch_SetActive(Punch, 1);
  HolePunch_SetActive(second, 1);
  HolePunch_SetSocket(Punch, Sender.Socket);
  HolePunch_SetSocket(second, secondSender.Socket);
  ASSERT_EQ(HolePunch_Process(Punch, Download), 1);
  ASSERT_EQ(HolePunch_Process(second, AnotherDownload()), 1);

  RandomStruct *random = nullptr;
  Random_Create(&random);
  struct Seen {
    IPv4Address From;
    uint32_t Port;
    HolePunchDatagramStruct Fields;
  } seen[2];
  for (Seen &s : seen) {
    std::vector<uint8_t> got = RelayEnd.Receive(&s.From, &s.Port);
    ASSERT_EQ(HolePunch_Decode(random, got.data(), static_cast<uint32_t>(got.size()), &s.Fields), 1);
  }
  Random_Destroy(&random);
  ASSERT_EQ(0, memcmp(seen[0].Fields.InfoHash, seen[1].Fields.InfoHash, 20));
  for (int i = 0; i < 2; ++i) {
    const Seen &peer = seen[1 - i];
    uint8_t intro[6];
    memcpy(intro, peer.From.Bytes, 4);
    intro[4] = static_cast<uint8_t>(peer.Port >> 8);
    intro[5] = static_cast<uint8_t>(peer.Port);
    uint32_t sent = 0;
    ASSERT_EQ(Socket_SendTo(RelayEnd.Socket, &seen[i].From, seen[i].Port, intro, 6, &sent), 1);
  }
  for (UdpEnd *end : {&Sender, &secondSender}) {
    UdpEnd *other = end == &Sender ? &secondSender : &Sender;
    IPv4Address from{};
    uint32_t fromPort = 0;
    std::vector<uint8_t> intro = end->Receive(&from, &fromPort);
    ASSERT_EQ(intro.size(), 6u);
    EXPECT_EQ(fromPort, RelayEnd.Port);
    EXPECT_EQ(0, memcmp(intro.data(), other->Address.Bytes, 4));
    EXPECT_EQ(uint32_t(intro[4]) << 8 | intro[5], other->Port);
  }
  EXPECT_TRUE(seen[0].Fields.Port == 6881 || seen[0].Fields.Port == 7000);
  EXPECT_NE(seen[0].Fields.Port, seen[1].Fields.Port);
  HolePunch_Destroy(&second);
  EXPECT_EQ(second, nullptr);
  Manager_Destroy(&secondManager);
}

// Datagrams the relay must refuse: wrong sizes and anything whose marker does not come back.
TEST_F(HolePunchTest, HostileDatagramsAreDroppedWithALogLine) {
  RandomStruct *random = nullptr;
  Random_Create(&random);
  HolePunchDatagramStruct fields{};
  fields.Time = 0x12345678;
  fields.Marker = kHolePunchMarker;
  memcpy(fields.InfoHash, Hash, 20);
  fields.Port = 6881;
  uint8_t good[kHolePunchDatagramSize];
  HolePunch_Encode(random, &fields, good);
  HolePunchDatagramStruct back{};
  ASSERT_EQ(HolePunch_Decode(random, good, sizeof(good), &back), 1);
  EXPECT_EQ(back.Port, 6881u);
  EXPECT_EQ(0, memcmp(back.InfoHash, Hash, 20));

  struct Case {
    const char *Name;
    uint32_t Length;
    int FlipAt;  // -1: none
    const char *Log;
  } cases[] = {
      {"empty", 0, -1, "of 0 bytes dropped"},
      {"short", 35, -1, "of 35 bytes dropped"},
      {"long", 37, -1, "of 37 bytes dropped"},
      {"marker flipped", 36, 5, "without its marker"},
      {"time changed", 36, 0, "without its marker"},
  };
  for (const Case &c : cases) {
    uint8_t data[64] = {};
    memcpy(data, good, sizeof(good));
    if (c.FlipAt >= 0) data[c.FlipAt] ^= 0x40;
    Log.Clear();
    EXPECT_EQ(HolePunch_Decode(random, data, c.Length, &back), 0) << c.Name;
    EXPECT_TRUE(Log.Contains(c.Log)) << c.Name << ": " << Log.Text;
    EXPECT_EQ(back.Marker, 0u) << c.Name;
  }
  EXPECT_EQ(HolePunch_Decode(random, nullptr, 36, &back), 0);
  Random_Destroy(&random);
}

TEST(HolePunchDeathTest, ForeignHandleIsFatal) {
  HolePunchStruct fake{};
  fake.ClassCheck = "other.c";
  EXPECT_FATAL_REPORT(HolePunch_SetActive(&fake, 1), "");
}

}  // namespace
