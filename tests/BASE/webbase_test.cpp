// Web-source set without a server: the scan against the content's list, switching on and off
// through the engine thread's pass, availability, stagger, redirects, totals, the status line
// and the fatal checks. The sources point at a closed port, so no byte is ever fetched.
#include <gtest/gtest.h>

#include "BASE/content.h"
#include "BASE/slice.h"
#include "BASE/urllist.h"
#include "runtime/bitfield.h"
#include "tests/BASE/web_fixture.h"

namespace {

using namespace web_test;

// Builds a rig with a two-piece payload and two listed sources, then drives the set through its
// public calls and checks the counts, the lists and the captured log. SetActive only records a
// wish: the effect comes with the next WebBase_Process, so tests call the two in that order. Some
// tests add connections directly with WebBase_CreatePeer, which needs no pass and no listing. The
// URLs lead to port 1 on loopback, so what is checked is bookkeeping and not transfer.
const char kClosed[] = "http://127.0.0.1:1/";

struct WebBaseTest : testing::Test {
  // Two listed sources; the payload is two pieces.
  WebBaseTest()
      : Rig(Folder.Path, "f.bin", {{"f.bin", Bytes(40000, 4)}}, 32768,
            {{std::string(kClosed) + "a/", "ida"}, {std::string(kClosed) + "b/", "idb"}}) {}
  int32_t Live() {
    int32_t count = 0;
    WebBase_GetInstanceCount(Rig.Set, &count);
    return count;
  }
  // Declaration order matters: Rig is built from Folder.Path, so Folder must come before it, and
  // as members are destroyed in reverse, the folder outlives the rig.
  VirtualClock Clock;
  TempFolder Folder;
  WebRig Rig;
};

TEST_F(WebBaseTest, ScanMakesOneConnectionPerListedSourceAndDropsUnlistedOnes) {
  WebPeerStruct *shouted = nullptr, *stray = nullptr;
  // Differs from the listed "a/" source only in case, so the scan has to match it and not add a
  // second connection.
  WebBase_CreatePeer(Rig.Set, "HTTP://127.0.0.1:1/A/", "ida", &shouted);
  WebBase_CreatePeer(Rig.Set, "http://127.0.0.1:1/gone/", "old", &stray);
  stray->BytesRead = 100;
  // Queuing piece 1 also marks it reserved in the content, which the assertion below confirms.
  // That gives the removal of this connection something to hand back.
  Slice_AddPiece(stray->Queue, 1);
  BitFieldStruct *reserved = nullptr;
  Content_GetReservedBitfield(Rig.Download.Content, &reserved);
  ASSERT_EQ(1, BitField_IsSet(reserved, 1));
  LogCapture log;
  WebBase_SetActive(Rig.Set, 1);
  WebBase_SetActive(Rig.Set, 1);
  // These two are the hand-made connections. After the pass the count is 2 again, but made up of
  // "a/" and the new "b/", so the log lines are what tell the two situations apart.
  EXPECT_EQ(2, Live()) << "nothing changes before the engine thread's pass";
  WebBase_Process(Rig.Set);
  WebBase_Process(Rig.Set);
  EXPECT_TRUE(log.Contains("Scanning reliable sources (2)"));
  // The first and last occurrence coincide only when there is exactly one; the check above rules
  // out that both are npos.
  EXPECT_EQ(log.Text.find("Scanning reliable sources"), log.Text.rfind("Scanning reliable sources"))
      << "switching on twice scans once";
  EXPECT_TRUE(log.Contains("Removing reliable source [http://127.0.0.1:1/gone/]"));
  EXPECT_TRUE(log.Contains("Adding reliable source [http://127.0.0.1:1/b/] [idb]"));
  EXPECT_FALSE(log.Contains("Adding reliable source [http://127.0.0.1:1/a/]")) << "URLs compare without case";
  EXPECT_EQ(2, Live());
  uint64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
  WebBase_GetTotals(Rig.Set, &read, &sent, &confirmed, &corrupt, &discarded);
  // The only bytes ever counted are the 100 set by hand on the removed connection.
  EXPECT_EQ(100u, read) << "a released connection's bytes stay in the totals";
  // Its piece went back to the picker (a source that had found nothing left may take it again).
  EXPECT_TRUE(log.Contains("Queuing partial request [1:0:7232]"));
  // Starts at 9 so that a call which leaves it unwritten cannot pass for a count of zero.
  uint64_t incoming = 9, outgoing = 0;
  WebBase_CountPeers(Rig.Set, &incoming, &outgoing);
  EXPECT_EQ(0u, incoming);
  EXPECT_EQ(2u, outgoing);
}

TEST_F(WebBaseTest, SwitchingOffStopsEveryConnectionAndOnStartsThemAgain) {
  WebBase_SetActive(Rig.Set, 1);
  WebBase_Process(Rig.Set);
  WebBase_SetActive(Rig.Set, 0);
  WebBase_Process(Rig.Set);
  auto all = Rig.Connections();
  ASSERT_EQ(2u, all.size()) << "stopped connections stay members";
  for (WebPeerStruct *connection : all) EXPECT_EQ(kWebPeerClose, connection->State);
  LogCapture log;
  WebBase_SetActive(Rig.Set, 1);
  WebBase_Process(Rig.Set);
  // Still two: the second scan finds the stopped members by URL and restarts them instead of
  // adding new ones.
  EXPECT_EQ(2u, Rig.Connections().size());
  EXPECT_TRUE(log.Contains("State changed from (Close to Startup)"));
}

TEST_F(WebBaseTest, OffAndOnAgainBetweenTwoPassesStillRestartsTheConnections) {
  WebBase_SetActive(Rig.Set, 1);
  WebBase_Process(Rig.Set);
  auto all = Rig.Connections();
  ASSERT_EQ(2u, all.size());
  // A source given up for good waits in Failure until the set is switched on again.
  WebPeer_Shutdown(all[0], "test", 1);
  all[0]->RetryDelay = 0;
  LogCapture log;
  // Both calls fall before one pass, so the flag ends as it began. The pass must still notice the
  // switch off, or the failed connection would stay in Failure.
  WebBase_SetActive(Rig.Set, 0);
  WebBase_SetActive(Rig.Set, 1);
  WebBase_Process(Rig.Set);
  EXPECT_TRUE(log.Contains("Scanning reliable sources (2)"));
  EXPECT_TRUE(log.Contains("State changed from (Close to Startup)")) << "stopped, then started";
  EXPECT_EQ(2u, Rig.Connections().size());
  for (WebPeerStruct *connection : Rig.Connections()) EXPECT_NE(kWebPeerFailure, connection->State);
}

TEST_F(WebBaseTest, EachSourceCountsOnceMoreForEveryPiece) {
  WebPeerStruct *connection = nullptr;
  // Direct creation does not merge equal URLs, so three connections share one address and each
  // piece gains 3.
  for (int i = 0; i < 3; i++) WebBase_CreatePeer(Rig.Set, kClosed, "x", &connection);
  struct Case {
    std::vector<uint8_t> In;
    uint32_t Reset;
    std::vector<uint8_t> Out;
  } cases[] = {
      {{249, 100}, 0, {125, 51}},  // 249 would pass 250: capped, then everything halved
      {{0, 10}, 0, {3, 13}},
      {{250, 5}, 0, {250, 8}},     // already at the cap: nothing added, nothing halved
      {{248, 0}, 0, {125, 1}},     // a count of 1 is not halved
      {{200, 7}, 1, {3, 3}},
  };
  for (const Case &test : cases) {
    std::vector<uint8_t> counts = test.In;
    WebBase_AddAvailability(Rig.Set, test.Reset, counts.data(), static_cast<int32_t>(counts.size()));
    EXPECT_EQ(test.Out, counts) << int(test.In[0]) << "," << int(test.In[1]);
  }
}

TEST_F(WebBaseTest, StaggerIsOffWhileTheOrderIsSequential) {
  uint32_t on = 9;
  WebBase_GetStagger(Rig.Set, &on);
  EXPECT_EQ(0u, on);
  WebBase_SetStagger(Rig.Set, 1);
  WebBase_GetStagger(Rig.Set, &on);
  EXPECT_EQ(1u, on);
  // Nobody switches stagger off here; the 0 read next comes from the sequential order alone.
  WebBase_SetChunkSelection(Rig.Set, kPieceSequential);
  WebBase_GetStagger(Rig.Set, &on);
  EXPECT_EQ(0u, on);
}

TEST_F(WebBaseTest, RedirectsAreKeptPerFileNameWithoutCase) {
  char url[kWebBaseUrlSize];
  EXPECT_EQ(0, WebBase_GetRedirect(Rig.Set, "a.bin", url, sizeof(url)));
  const char *names[] = {"a.bin", "dir/b.bin", "c.bin", "d.bin"};
  for (const char *name : names) WebBase_AddRedirect(Rig.Set, name, (std::string("http://h/") + name).c_str());
  // Same name in other case: it replaces the URL of the "a.bin" record, so the count below stays
  // at 4.
  WebBase_AddRedirect(Rig.Set, "A.BIN", "http://moved/");
  // Blanks the redirect but keeps its record, which still counts among the 4.
  WebBase_AddRedirect(Rig.Set, "c.bin", "");
  ASSERT_EQ(1, WebBase_GetRedirect(Rig.Set, "a.bin", url, sizeof(url)));
  EXPECT_STREQ("http://moved/", url);
  ASSERT_EQ(1, WebBase_GetRedirect(Rig.Set, "DIR/B.bin", url, sizeof(url)));
  EXPECT_STREQ("http://h/dir/b.bin", url);
  EXPECT_EQ(0, WebBase_GetRedirect(Rig.Set, "c.bin", url, sizeof(url))) << "an empty URL is no redirect";
  // The buffer held the URL of the previous lookup, so this shows that a failed lookup empties it.
  EXPECT_STREQ("", url);
  EXPECT_EQ(4, Rig.Set->Redirects.Count);
  uint32_t key = 0;
  for (auto *record = Linked_First(WebBaseRedirectStruct, &Rig.Set->Redirects); record != nullptr;
       record = record->Next) {
    // Equal neighbours are allowed, since different names may share a key.
    EXPECT_LE(key, record->Key) << "ascending by key";
    key = record->Key;
  }
}

TEST_F(WebBaseTest, StatusLineShowsEveryConnectionsState) {
  WebPeerStruct *first = nullptr, *second = nullptr;
  LogCapture quiet;
  WebBase_PrintStatus(Rig.Set);
  EXPECT_FALSE(quiet.Contains("Web = D:")) << "no line without connections";
  WebBase_CreatePeer(Rig.Set, kClosed, "x", &first);
  WebBase_CreatePeer(Rig.Set, kClosed, "y", &second);
  WebPeer_SetState(first, kWebPeerFailure);
  LogCapture log;
  WebBase_PrintStatus(Rig.Set);
  // The failed first connection shows as F and the untouched second as S, so the later one is
  // printed first.
  EXPECT_TRUE(log.Contains(" t.torrent:         Web = D:   0/   0      [  2    :S F]\n")) << log.Text;
}

TEST_F(WebBaseTest, FatalChecks) {
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_FATAL_REPORT(WebBase_SetReserveMaxPieces(Rig.Set, 0),
                      "Assertion failed \\(WebBase->ReserveMaxPieces > 0\\)\nMaxPieces must be greater than 0");
  EXPECT_FATAL_REPORT(WebBase_SetParent(Rig.Set, Rig.Download.Base), "Parent handle already set");
  // Poses as a handle of another class. It has nothing beyond the ClassCheck pointer, so the check
  // must stop the call before any other field is read.
  struct {
    const char *ClassCheck = "other.c";
  } other;
  EXPECT_FATAL_REPORT(WebBase_Process(reinterpret_cast<WebBaseStruct *>(&other)), "Struct mismatch pointer");
}

}  // namespace
