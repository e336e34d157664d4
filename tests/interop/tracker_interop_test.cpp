// The tracker client against a real opentracker in the test's own network namespace: two
// downloads of one torrent (each with its own manager and listen port) announce and find each
// other as peers; a "stopped" announce takes one out of the tracker's swarm.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/tracker.h"
#include "net/sockets.h"
#include "tests/BASE/engine_fixture.h"
#include "tests/interop/peer_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/support.h"

namespace {

// One download with a manager of its own, so that each announces its own listen port.
struct Leecher {
  Leecher(const std::string &torrent, const std::string &out, uint32_t port) : Port(port) {
    Manager_Create(&Manager);
    Manager_SetLocalPort(Manager, port);
    Manager_AddMember(Manager, &Member);
    Manager_GetMemberBase(Manager, Member, &Base);
    Base_GetContent(Base, &Content);
    Content_SetSource(Content, kContentSourceFile, torrent.c_str());
    Opened = Content_Initialize(Content) == 1;
    Content_SetOutputPath(Content, out.c_str());
    Base_GetIPList(Base, &List);
    Tracker_Open(&Tracker);
    Tracker_SetParent(Tracker, Base);
    Tracker_SetLogEnabled(Tracker, 1);
  }
  ~Leecher() {
    Tracker_Close(&Tracker);
    Manager_RemoveMember(Manager, Member);
    Manager_ReleaseMember(Manager, &Member);
    Manager_ForgetPeriphery(Manager);
    Manager_Destroy(&Manager);
  }
  uint32_t Phase() {
    uint32_t phase = 0;
    Tracker_GetState(Tracker, &phase);
    return phase;
  }
  // The port listed for 127.0.0.1, or -1.
  int LoopbackPeerPort() {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    IPListMemberStruct *entry = nullptr;
    return IPList_FindMember(List, &entry, kIPKindPeer, loopback, 0) == 1 ? entry->Port : -1;
  }
  uint32_t Port;
  bool Opened = false;
  ManagerStruct *Manager = nullptr;
  ManagerMemberStruct *Member = nullptr;
  BaseStruct *Base = nullptr;
  ContentStruct *Content = nullptr;
  IPListStruct *List = nullptr;
  TrackerStruct *Tracker = nullptr;
};

// Passes of both trackers until the condition holds or the deadline passes.
bool RunUntil(Leecher &a, Leecher &b, const std::function<bool()> &done, int seconds = 10) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    Tracker_Process(a.Tracker);
    Tracker_Process(b.Tracker);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// An announce of one download from start to its handled reply.
bool Announced(Leecher &a, Leecher &b, Leecher &who) {
  bool sent = false;
  return RunUntil(a, b, [&] {
    if (who.Tracker->Step != kTrackerWait) sent = true;
    return sent && who.Tracker->Step == kTrackerWait;
  });
}

void TwoDownloadsSeeEachOther() {
  TempFolder folder;
  chmod(folder.Path.c_str(), 0755);  // the tracker reads its whitelist as "nobody"
  int port = Peer_FreePort();
  std::string announce = "http://127.0.0.1:" + std::to_string(port) + "/announce";
  std::vector<engine_test::PayloadFile> files = {{"swarm.bin", engine_test::Bytes(100000, 3)}};
  std::string torrent = folder.File("swarm.torrent");
  engine_test::WriteFile(torrent, engine_test::MakeTorrent("swarm.bin", files, 32768, announce));

  LogCapture log;
  Alert_Init();
  {
    Leecher a(torrent, folder.Path + "/a", 7001);
    Leecher b(torrent, folder.Path + "/b", 7002);
    ASSERT_TRUE(a.Opened && b.Opened);

    // The tracker knows only whitelisted torrents: start it with an empty list, then add ours
    // and make it read the list again.
    std::string root = folder.Path + "/tracker";
    RunCommand("mkdir -p '" + root + "' && chmod 755 '" + root + "' && : > '" + root + "/whitelist.txt'");
    engine_test::WriteFile(root + "/opentracker.conf", "listen.tcp_udp 127.0.0.1:" + std::to_string(port) +
                                                           "\ntracker.rootdir " + root +
                                                           "\ntracker.user nobody\naccess.whitelist /whitelist.txt\n");
    PeerProcess tracker;
    ASSERT_TRUE(tracker.Start("opentracker", {"/usr/bin/opentracker", "-f", root + "/opentracker.conf"},
                              [&] { return Peer_WaitForPort(port, 50); }, 10000))
        << tracker.ReadLog();
    char hex[41];
    Content_GetInfoHashText(a.Content, hex, sizeof(hex));
    engine_test::WriteFile(root + "/whitelist.txt", std::string(hex) + "\n");
    chmod((root + "/whitelist.txt").c_str(), 0644);
    kill(tracker.Pid, SIGHUP);
    ASSERT_TRUE(Peer_WaitForTrackerToKnow(announce, hex, 30000)) << tracker.ReadLog();

    Tracker_SetActive(a.Tracker, 1);
    ASSERT_TRUE(Announced(a, b, a)) << log.Text;
    ASSERT_EQ(a.Phase(), kTrackerLeeching) << log.Text;
    Tracker_SetActive(b.Tracker, 1);
    ASSERT_TRUE(Announced(a, b, b)) << log.Text;
    EXPECT_EQ(b.Phase(), kTrackerLeeching);
    EXPECT_EQ(b.LoopbackPeerPort(), 7001) << log.Text;
    Tracker_ContactNow(a.Tracker);
    ASSERT_TRUE(Announced(a, b, a));
    EXPECT_EQ(a.LoopbackPeerPort(), 7002) << log.Text;

    // A stops; B's next announce no longer hears of it.
    Tracker_SetActive(a.Tracker, 0);
    ASSERT_TRUE(RunUntil(a, b, [&] { return a.Phase() == kTrackerIdle; })) << log.Text;
    EXPECT_NE(log.Text.find("event=stopped"), std::string::npos);
    IPList_Clear(b.List);
    Tracker_ContactNow(b.Tracker);
    ASSERT_TRUE(Announced(a, b, b));
    EXPECT_EQ(b.LoopbackPeerPort(), -1) << log.Text;
    EXPECT_EQ(b.Phase(), kTrackerLeeching);
    char reason[64];
    Tracker_GetFailureReason(b.Tracker, reason, sizeof(reason));
    EXPECT_STREQ(reason, "");
  }
  Alert_Free();
}

}  // namespace

TEST(TrackerInterop, TwoDownloadsOfOneHashSeeEachOtherAndAStopRemovesUs) {
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/opentracker"), "opentracker");
  std::string why;
  if (!NetnsThread([] { TwoDownloadsSeeEachOther(); }, &why)) GTEST_SKIP() << "no network namespace: " << why;
}
