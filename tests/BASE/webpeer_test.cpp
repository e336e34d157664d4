// Web-source connections against origins of the test on loopback: whole downloads from good and
// broken servers (the bytes must come out identical whenever one good source remains, and the
// connection must stop with a clear reason when none does), pieces across file boundaries,
// multi-piece ranges, the sequential fallback, redirects, integrity failures and the stagger ring.
#include <gtest/gtest.h>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/slice.h"
#include "BASE/trafshap.h"
#include "net/webget.h"
#include "runtime/bitfield.h"
#include "tests/BASE/web_fixture.h"

namespace {

using namespace web_test;

constexpr int kPieceLength = 32768;
constexpr int64_t kMinutes = 60 * 1000;

std::vector<PayloadFile> OneFile() { return {{"payload.bin", Bytes(10 * kPieceLength - 1234, 3)}}; }

struct BrokenCase {
  const char *Name;
  Fault Mode;
  bool AloneCompletes;
  const char *Reason;  // in the log when the broken source alone cannot finish
};

const BrokenCase kBroken[] = {
    {"200 without Range", Fault::NoRange, true, ""},
    {"404", Fault::NotFound, false, "Unable to locate content from reliable source (404:"},
    {"500", Fault::ServerError, false, "Failed to contact reliable source (500:"},
    {"wrong Content-Range", Fault::WrongRange, false, "does not match the range asked for"},
    {"redirect", Fault::Redirect, true, ""},
    {"redirect loop", Fault::RedirectLoop, false, "Failed to contact reliable source"},
    {"body dies half-way", Fault::DiesHalfway, false, "Failed to contact reliable source"},
    {"stall", Fault::Stall, false, "Failed to contact reliable source (961:"},
    {"corrupt body", Fault::Corrupt, false, "Failed to retrieve content, integrity corrupt"},
    {"empty answer", Fault::Empty, false, "Failed to contact reliable source (200:"},
    {"page in place of the file", Fault::Page, false, "Failed to contact reliable source (200:"},
};

struct WebSeedTest : testing::Test {
  VirtualClock Clock;
  TempFolder Folder;
};

TEST_F(WebSeedTest, BrokenOriginsBesideAGoodOneStillGiveTheWholePayload) {
  for (const BrokenCase &test : kBroken) {
    SCOPED_TRACE(test.Name);
    TempFolder folder;
    auto files = OneFile();
    WebOrigin good, broken(test.Mode), target;
    good.Serve("/seed/payload.bin", files[0].Data);
    broken.Serve("/seed/payload.bin", files[0].Data);
    target.Serve("/seed/payload.bin", files[0].Data);
    broken.RedirectBase = target.Url("/seed/");
    LogCapture log;
    WebRig rig(folder.Path, "payload.bin", files, kPieceLength,
               {{broken.Url("/seed/"), "broken"}, {good.Url("/seed/"), "good"}});
    WebBase_SetActive(rig.Set, 1);
    ASSERT_TRUE(rig.Run(Clock, [&] { return rig.Complete(); }, 20 * kMinutes)) << log.Text.substr(0, 4000);
    rig.ExpectPayload("");
    EXPECT_FALSE(log.Contains("Closing at [Webserver appears to only support sequential reads]"));
  }
}

// A source whose bodies break off hands its piece back as soon as its last attempt has failed,
// without the client's retry delay that still follows, and the working source, which had found
// every other piece done or held and waits out its 30 s, takes it at once. Short passes of
// virtual time keep the origins' real latency from counting for much of it.
TEST_F(WebSeedTest, AFailedRequestHandsItsPieceToTheWorkingSourceAtOnce) {
  auto files = OneFile();
  WebOrigin good, broken(Fault::DiesHalfway);
  good.Serve("/seed/payload.bin", files[0].Data);
  broken.Serve("/seed/payload.bin", files[0].Data);
  struct Order {
    const char *Name;
    std::vector<Source> Sources;  // the set ticks the last listed first
  } orders[] = {{"broken ticks first", {{good.Url("/seed/"), "good"}, {broken.Url("/seed/"), "broken"}}},
                {"good ticks first", {{broken.Url("/seed/"), "broken"}, {good.Url("/seed/"), "good"}}}};
  for (const Order &order : orders) {
    SCOPED_TRACE(order.Name);
    TempFolder folder;
    LogCapture log;
    WebRig rig(folder.Path, "payload.bin", files, kPieceLength, order.Sources);
    WebBase_SetActive(rig.Set, 1);
    size_t before = broken.Seen().size();
    int64_t lastAttempt = -1;
    auto done = [&] {
      if (lastAttempt < 0 && broken.Seen().size() >= before + 2) lastAttempt = Clock.Ns;
      return rig.Complete();
    };
    ASSERT_TRUE(rig.Run(Clock, done, 2 * kMinutes, 5)) << log.Text.substr(0, 4000);
    rig.ExpectPayload("");
    ASSERT_GE(lastAttempt, 0) << "the failing request made its second attempt";
    EXPECT_LT((Clock.Ns - lastAttempt) / 1000000, 3000) << "ms of virtual time after its last attempt";
  }
}

// Two failing sources over a one-piece torrent: while one holds the piece the other waits for
// it, and each failure hands it over and wakes the waiting one. The wake spares the wait for
// pieces, not the count of failures, so both still give up after their fourth.
TEST_F(WebSeedTest, TwoFailingSourcesWakingEachOtherStillGiveUp) {
  std::vector<PayloadFile> files = {{"payload.bin", Bytes(kPieceLength - 1234, 3)}};
  WebOrigin first(Fault::DiesHalfway), second(Fault::DiesHalfway);
  first.Serve("/seed/payload.bin", files[0].Data);
  second.Serve("/seed/payload.bin", files[0].Data);
  WebRig rig(Folder.Path, "payload.bin", files, kPieceLength,
             {{first.Url("/seed/"), "first"}, {second.Url("/seed/"), "second"}});
  WebBase_SetActive(rig.Set, 1);
  ASSERT_TRUE(rig.Run(Clock, [&] { return rig.AllStopped(); }, 2 * kMinutes))
      << first.Seen().size() + second.Seen().size() << " requests";
  for (WebPeerStruct *connection : rig.Connections()) EXPECT_EQ(300, connection->RetryDelay);
  EXPECT_LE(first.Seen().size() + second.Seen().size(), 16u) << "four requests of two attempts each";
}

// After every pass, exactly the connections waiting for their server's answer are in the engine
// thread's end-of-pass wait (so the pass wakes when the bytes, or the error, come); none between
// requests or in a retry delay, where a socket the server closed would wake every pass.
TEST_F(WebSeedTest, OnlyConnectionsAwaitingTheirAnswerJoinTheTrafficWait) {
  auto files = OneFile();
  WebOrigin stall(Fault::Stall);
  WebRig rig(Folder.Path, "payload.bin", files, kPieceLength,
             {{stall.Url("/seed/"), "stall"}, {"http://127.0.0.1:1/", "closed"}});
  ManagerStruct *manager = rig.Download.Manager;
  LinkedListStruct *wait = &manager->TrafficList;
  auto waiting = [&](WebPeerStruct *connection) {
    for (TrafficPeerStruct *e = Linked_First(TrafficPeerStruct, wait); e != nullptr; e = e->Next) {
      if (e->Peer == nullptr && e->Transport == connection->Transport) return true;
    }
    return false;
  };
  int awaited = 0, idle = 0, wrong = 0;
  WebBase_SetActive(rig.Set, 1);
  rig.Run(Clock, [&] {
    for (WebPeerStruct *connection : rig.Connections()) {
      uint32_t phase = 0;
      WebGet_GetPhase(connection->Request, &phase);
      bool answer = connection->State == kWebPeerGood && (phase == kWebGetHeader || phase == kWebGetBody);
      if (waiting(connection) != answer && wrong++ == 0) {
        ADD_FAILURE() << "phase " << phase << " state " << int(connection->State) << " waiting " << waiting(connection);
      }
      awaited += answer;
      idle += !answer;
    }
    while (wait->Count > 0) {
      TrafficPeerStruct *e = Linked_First(TrafficPeerStruct, wait);
      Linked_Remove(TrafficPeerStruct, wait, e);
      Pool_Free(manager->TrafficPool, &e, sizeof(TrafficPeerStruct), CORE_SITE);
    }
    // Stops on a pass of its own: the run's last look comes without one.
    return awaited + idle >= 4000;
  }, 2 * kMinutes);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(awaited, 0) << "the stalled request was waited for";
  EXPECT_GT(idle, 0) << "the closed port's connection, between its attempts";
}

TEST_F(WebSeedTest, ABrokenOriginAloneFinishesOnlyWhenItStillServesTheBytes) {
  for (const BrokenCase &test : kBroken) {
    SCOPED_TRACE(test.Name);
    TempFolder folder;
    auto files = OneFile();
    WebOrigin broken(test.Mode), target;
    broken.Serve("/seed/payload.bin", files[0].Data);
    target.Serve("/seed/payload.bin", files[0].Data);
    broken.RedirectBase = target.Url("/seed/");
    LogCapture log;
    WebRig rig(folder.Path, "payload.bin", files, kPieceLength, {{broken.Url("/seed/"), "only"}});
    WebBase_SetActive(rig.Set, 1);
    if (test.AloneCompletes) {
      ASSERT_TRUE(rig.Run(Clock, [&] { return rig.Complete(); }, 20 * kMinutes)) << log.Text.substr(0, 4000);
      rig.ExpectPayload("");
      continue;
    }
    ASSERT_TRUE(rig.Run(Clock, [&] { return rig.AllStopped(); }, 20 * kMinutes)) << log.Text.substr(0, 4000);
    EXPECT_FALSE(rig.Complete());
    EXPECT_TRUE(log.Contains(test.Reason)) << log.Text.substr(0, 4000);
    for (WebPeerStruct *connection : rig.Connections()) {
      EXPECT_EQ(kWebPeerFailure, connection->State);
      EXPECT_GT(connection->RetryDelay, 0) << "a failed source is retried later";
      EXPECT_TRUE(Slice_IsEmpty(connection->Queue)) << "its pieces went back to the picker";
    }
  }
}

TEST_F(WebSeedTest, FailedSourcesWaitTheirDelayThenTryAgain) {
  struct Case {
    Fault Mode;
    double Delay;
    const char *Reason;
  } cases[] = {{Fault::NotFound, 60, "Unable to locate content from reliable source (404:"},
               {Fault::ServerError, 300, "Failed to contact reliable source (500:"},
               {Fault::Corrupt, 300, "Closing at [Unable to verify integrity]"}};
  for (const Case &test : cases) {
    SCOPED_TRACE(test.Reason);
    TempFolder folder;
    auto files = OneFile();
    WebOrigin broken(test.Mode);
    broken.Serve("/seed/payload.bin", files[0].Data);
    LogCapture log;
    WebRig rig(folder.Path, "payload.bin", files, kPieceLength, {{broken.Url("/seed/"), "only"}});
    WebBase_SetActive(rig.Set, 1);
    ASSERT_TRUE(rig.Run(Clock, [&] { return rig.AllStopped(); }, 20 * kMinutes));
    WebPeerStruct *connection = rig.Connections()[0];
    EXPECT_EQ(test.Delay, connection->RetryDelay);
    EXPECT_TRUE(log.Contains(test.Reason)) << log.Text.substr(0, 4000);
    size_t before = broken.Seen().size();
    Clock.AdvanceMs(static_cast<int64_t>(test.Delay * 1000) - 2000);
    WebBase_Process(rig.Set);
    EXPECT_EQ(kWebPeerFailure, connection->State) << "not before its delay";
    Clock.AdvanceMs(3000);
    ASSERT_TRUE(rig.Run(Clock, [&] { return broken.Seen().size() > before; }, 10000));
  }
}

TEST_F(WebSeedTest, AServerWithoutRangesIsReadWholeFromItsFirstByte) {
  auto files = OneFile();
  WebOrigin plain(Fault::NoRange);
  plain.Serve("/seed/payload.bin", files[0].Data);
  LogCapture log;
  WebRig rig(Folder.Path, "payload.bin", files, kPieceLength, {{plain.Url("/seed/"), "plain"}});
  WebBase_SetStagger(rig.Set, 1);
  WebBase_SetActive(rig.Set, 1);
  ASSERT_TRUE(rig.Run(Clock, [&] { return rig.Complete(); }, 20 * kMinutes)) << log.Text.substr(0, 4000);
  rig.ExpectPayload("");
  EXPECT_TRUE(log.Contains("Webserver appears to only support sequential reads - reconfiguring"));
  // Its stagger companion asks the same server, so it gives way.
  EXPECT_TRUE(log.Contains("Closing at [Webserver appears to only support sequential reads]"));
  for (const std::string &request : plain.Seen()) EXPECT_EQ(request.find('?'), std::string::npos) << request;
}

TEST_F(WebSeedTest, WholeFileReadsOfSeveralFilesPlaceEveryByteByItsOffset) {
  // Files that start inside pieces, served without ranges: each is read from its first byte.
  std::vector<PayloadFile> files = {{"a.bin", Bytes(40000, 1)}, {"b.bin", Bytes(3 * kPieceLength + 77, 2)},
                                    {"c.bin", Bytes(20000, 3)}};
  WebOrigin plain(Fault::NoRange);
  for (const PayloadFile &file : files) plain.Serve("/multi/" + file.Path, file.Data);
  WebRig rig(Folder.Path, "multi", files, kPieceLength, {{plain.Url("/multi/"), "m"}});
  WebBase_SetActive(rig.Set, 1);
  ASSERT_TRUE(rig.Run(Clock, [&] { return rig.Complete(); }, 20 * kMinutes));
  rig.ExpectPayload("");
  auto seen = plain.Seen();
  ASSERT_FALSE(seen.empty());
  // Only the first request, made before the server showed it ignores ranges, asks for one.
  for (size_t i = 1; i < seen.size(); i++) EXPECT_EQ(seen[i].find(' '), std::string::npos) << seen[i];
}

TEST_F(WebSeedTest, PiecesAcrossFileBoundariesTakeOneRequestPerFileAndNamesAreEncoded) {
  struct Case {
    std::vector<PayloadFile> Files;
    std::vector<std::string> Requests;
  } cases[] = {
      // Odd sizes put piece boundaries inside files; the names need escaping in every segment
      // (with bytes every file system takes: the escaping of '?' is the HTTP client's own test).
      // Piece 1 (32768..65535) spans the first two files: the end of one, the start of the next.
      // The one-byte file is asked for whole, which needs no range (and gets a 200).
      {{{"a b/first #1.bin", Bytes(40000, 1)}, {"caf\xc3\xa9/100%;.bin", Bytes(50000, 2)}, {"z.bin", Bytes(1, 3)}},
       {"/multi/a%20b/first%20%231.bin 0-32767", "/multi/a%20b/first%20%231.bin 32768-39999",
        "/multi/caf%C3%A9/100%25%3B.bin 0-25535", "/multi/caf%C3%A9/100%25%3B.bin 25536-49999", "/multi/z.bin"}},
      // Piece 1 ends one byte into b.bin: a range of 0-0 would go out as no range at all, and the
      // whole file that comes back would pass for a server that ignores ranges.
      {{{"a.bin", Bytes(2 * kPieceLength - 1, 1)}, {"b.bin", Bytes(40000, 2)}},
       {"/multi/a.bin 0-32767", "/multi/a.bin 32768-65534", "/multi/b.bin 0-1", "/multi/b.bin 1-32768",
        "/multi/b.bin 32769-39999"}},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.Files[0].Path);
    TempFolder folder;
    WebOrigin origin;
    for (const PayloadFile &file : test.Files) origin.Serve("/multi/" + file.Path, file.Data);
    LogCapture log;
    WebRig rig(folder.Path, "multi", test.Files, kPieceLength, {{origin.Url("/multi/"), "m"}});
    WebBase_SetChunkSelection(rig.Set, kPieceSequentialRanged);
    WebBase_SetActive(rig.Set, 1);
    ASSERT_TRUE(rig.Run(Clock, [&] { return rig.Complete(); }, 5 * kMinutes));
    rig.ExpectPayload("");
    EXPECT_FALSE(log.Contains("reconfiguring")) << "a whole file in a 200 is the range asked for";
    EXPECT_EQ(test.Requests, origin.Seen());
  }
}

TEST_F(WebSeedTest, OneRequestCoversReserveMaxPiecesConsecutivePieces) {
  auto files = OneFile();
  WebOrigin origin;
  origin.Serve("/seed/payload.bin", files[0].Data);
  WebRig rig(Folder.Path, "payload.bin", files, kPieceLength, {{origin.Url("/seed/"), "s"}});
  WebBase_SetChunkSelection(rig.Set, kPieceSequentialRanged);
  WebBase_SetReserveMaxPieces(rig.Set, 3);
  WebBase_SetActive(rig.Set, 1);
  ASSERT_TRUE(rig.Run(Clock, [&] { return rig.Complete(); }, 5 * kMinutes));
  rig.ExpectPayload("");
  std::vector<std::string> expected = {"/seed/payload.bin 0-98303", "/seed/payload.bin 98304-196607",
                                       "/seed/payload.bin 196608-294911", "/seed/payload.bin 294912-326445"};
  EXPECT_EQ(expected, origin.Seen());
}

TEST_F(WebSeedTest, ARunOfPiecesPast2GiBIsAskedForInOneRange) {
  // 129 pieces of 16 MiB, one file (sparse on disk); the hashes are never checked here.
  const int64_t piece = 16 << 20, size = 129 * piece;
  WebOrigin silent(Fault::Stall);
  std::string url = silent.Url("/seed/");
  std::string metainfo = "d" + BStr("reliable") + BStr(url) + BStr("reliable-id") + BStr("s") + BStr("info") + "d" +
                         BStr("length") + "i" + std::to_string(size) + "e" + BStr("name") + BStr("big.bin") +
                         BStr("piece length") + "i" + std::to_string(piece) + "e" + BStr("pieces") +
                         BStr(std::string(129 * 20, '\x11')) + "ee";
  WebRig rig(Folder.Path, metainfo, {});
  ASSERT_EQ(1, Content_SetSliceSize(rig.Download.Content, 131072));
  WebBase_SetChunkSelection(rig.Set, kPieceSequentialRanged);
  WebBase_SetReserveMaxPieces(rig.Set, 200);
  WebBase_SetActive(rig.Set, 1);
  ASSERT_TRUE(rig.Run(Clock, [&] { return !silent.Seen().empty(); }, 2000));
  EXPECT_EQ(std::vector<std::string>{"/seed/big.bin 0-" + std::to_string(size - 1)}, silent.Seen());
}

TEST_F(WebSeedTest, PiecesShorterThanOneBodyPartAreCutFromIt) {
  // Pieces of 4096 bytes: every part the HTTP client hands over (up to 10240) spans pieces.
  std::vector<PayloadFile> files = {{"small.bin", Bytes(20 * 4096 - 5, 8)}};
  for (int32_t most : {1, 3}) {
    SCOPED_TRACE(most);
    TempFolder folder;
    WebOrigin origin;
    origin.Serve("/seed/small.bin", files[0].Data);
    WebRig rig(folder.Path, "small.bin", files, 4096, {{origin.Url("/seed/"), "s"}});
    WebBase_SetReserveMaxPieces(rig.Set, most);
    WebBase_SetActive(rig.Set, 1);
    ASSERT_TRUE(rig.Run(Clock, [&] { return rig.Complete(); }, 5 * kMinutes));
    rig.ExpectPayload("");
  }
}

TEST_F(WebSeedTest, ARedirectIsRememberedForTheFileByEveryConnection) {
  auto files = OneFile();
  WebOrigin moved(Fault::Redirect), target;
  target.Serve("/seed/payload.bin", files[0].Data);
  moved.RedirectBase = target.Url("/seed/");
  WebRig rig(Folder.Path, "payload.bin", files, kPieceLength, {{moved.Url("/old/"), "moved"}});
  WebBase_SetStagger(rig.Set, 1);
  WebBase_SetActive(rig.Set, 1);
  ASSERT_TRUE(rig.Run(Clock, [&] { return rig.Complete(); }, 5 * kMinutes));
  rig.ExpectPayload("");
  EXPECT_EQ(1u, moved.Seen().size()) << "later requests go to the new server directly";
  char base[kWebBaseUrlSize];
  ASSERT_EQ(1, WebBase_GetRedirect(rig.Set, "PAYLOAD.BIN", base, sizeof(base)));
  EXPECT_EQ(target.Url("/seed/"), std::string(base));
  EXPECT_GT(target.Seen().size(), 1u);
}

TEST_F(WebSeedTest, StaggeredCompanionStartsOnceHalfTheAnswerHasCome) {
  auto files = OneFile();
  WebOrigin origin;
  origin.Serve("/seed/payload.bin", files[0].Data);
  origin.PauseMs = 30;  // each answer comes in two bursts, so the answers can overlap
  WebRig rig(Folder.Path, "payload.bin", files, kPieceLength, {{origin.Url("/seed/"), "s"}});
  WebBase_SetStagger(rig.Set, 1);
  WebBase_SetActive(rig.Set, 1);
  // Watch every pass: a member leaves Inactive only when the other is idle or half delivered.
  std::map<WebPeerStruct *, uint8_t> last;
  bool overlapped = false;
  int early = 0;
  uint8_t counts[10] = {};
  ASSERT_TRUE(rig.Run(Clock, [&] {
    auto all = rig.Connections();
    if (all.size() == 2) {
      if (counts[0] == 0) WebBase_AddAvailability(rig.Set, 1, counts, 10);
      for (int i = 0; i < 2; i++) {
        WebPeerStruct *self = all[i], *other = all[1 - i];
        bool woke = last.count(self) && last[self] == kWebPeerInactive && self->State != kWebPeerInactive;
        if (woke && other->State == kWebPeerGood) {
          if (other->Delivered * 2 < other->Requested) early++;
          overlapped = true;
        }
        last[self] = self->State;
      }
    }
    return rig.Complete();
  }, 5 * kMinutes, 1));
  rig.ExpectPayload("");
  EXPECT_EQ(0, early);
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(2, counts[0]) << "each connection of the ring counts as a source";
}

TEST_F(WebSeedTest, TheDownloadFetchesFromItsWebSourcesInItsOwnPass) {
  auto files = OneFile();
  WebOrigin origin;
  origin.Serve("/seed/payload.bin", files[0].Data);
  WebRig rig(Folder.Path, "payload.bin", files, kPieceLength, {{origin.Url("/seed/"), "s"}});
  BaseStruct *base = rig.Download.Base;
  Base_SetPeerEnabled(base, 0);
  Base_SetActive(base, 1);
  auto realEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!rig.Complete() && std::chrono::steady_clock::now() < realEnd) {
    Base_Process(base);
    Clock.AdvanceMs(20);
    usleep(100);
  }
  ASSERT_TRUE(rig.Complete());
  rig.ExpectPayload("");
  uint64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
  Base_GetTotals(base, &read, &sent, &confirmed, &corrupt, &discarded);
  EXPECT_EQ(files[0].Data.size(), confirmed);
  Base_SetActive(base, 0);
  Base_Process(base);
}

TEST_F(WebSeedTest, TheShaperThrottlesASourceByTheClassOfItsId) {
  auto files = OneFile();
  WebOrigin origin;
  origin.Serve("/seed/payload.bin", files[0].Data);
  WebRig rig(Folder.Path, "payload.bin", files, kPieceLength, {{origin.Url("/seed/"), "s"}});
  BaseStruct *base = rig.Download.Base;
  Base_CreateTrafficShape(base);
  TrafficShapeStruct *shaper = nullptr;
  ASSERT_EQ(1, Base_GetTrafficShape(base, &shaper));
  // Incoming: a slow class whose bucket never fills (the shaper never ticks here) and an open one.
  TrafficShape_Lock(shaper);
  RuleSetStruct *rules = nullptr;
  TrafficShape_AddRuleSet(shaper, "in", &rules);
  int root = 0, slow = 0, open = 0;
  TrafficShape_CreateRootRule(shaper, rules, "root", &root);
  TrafficShape_SetRuleCeiling(shaper, rules, root, 1000);
  TrafficShape_AddRule(shaper, rules, "slow", root, &slow);
  TrafficShape_SetRuleCeilingRate(shaper, rules, slow, 100);
  TrafficShape_AddRule(shaper, rules, "open", root, &open);
  TrafficShape_SetRuleRegulated(shaper, rules, open, 0);
  TrafficShape_UpdateRuleSet(shaper, rules);
  TrafficShape_SetRuleSetDirection(shaper, rules, kTrafficIncoming);
  TrafficShape_EnableRuleSet(shaper, rules, 1);
  TrafficShape_Unlock(shaper);
  TrafficShape_SetEnabled(shaper, 1);
  // Two classes, so only the source's own id finds its class.
  Base_SetRuleName(base, 2, "other", "open");
  Base_SetRuleName(base, 2, "s", "slow");
  WebBase_SetActive(rig.Set, 1);
  rig.Run(Clock, [] { return false; }, 2000);
  // The burst, raised to one request, lets the first through; the empty bucket holds the next.
  EXPECT_EQ(1u, origin.Seen().size());
  ASSERT_EQ(1u, rig.Connections().size());
  EXPECT_EQ(kWebPeerContact, rig.Connections()[0]->State) << "it waits for the shaper";
  TrafficShape_SetEnabled(shaper, 0);
  ASSERT_TRUE(rig.Run(Clock, [&] { return rig.Complete(); }, 5 * kMinutes));
  rig.ExpectPayload("");
}

// The pieces a connection may reserve follow the file it reads: its inner pieces, then its
// boundary pieces, then anything.
TEST_F(WebSeedTest, AllowedPiecesKeepToTheFileBeingRead) {
  // Pieces of 32768: file A holds pieces 0-5 (inner 1-4), file B pieces 5-6.
  std::vector<PayloadFile> files = {{"a.bin", Bytes(6 * kPieceLength - 100, 1)}, {"b.bin", Bytes(30000, 2)}};
  WebRig rig(Folder.Path, "two", files, kPieceLength, {{"http://127.0.0.1:1/", "x"}});
  WebPeerStruct *connection = nullptr;
  WebBase_CreatePeer(rig.Set, "http://127.0.0.1:1/", "x", &connection);
  FileListMemberStruct *a = nullptr, *b = nullptr;
  FileList_GetFirstMember(rig.Download.List, &a);
  FileList_GetNextMember(rig.Download.List, a, &b);
  struct Case {
    FileListMemberStruct *File;
    std::vector<int> Have;
    std::vector<int> Reserved;
    std::vector<int> Allowed;  // empty: every piece
  } cases[] = {
      {nullptr, {}, {}, {}},
      {a, {}, {}, {1, 2, 3, 4}},
      {a, {2}, {}, {1, 3, 4}},
      {a, {1, 2, 3, 4}, {}, {0, 5}},
      {a, {0, 1, 2, 3, 4}, {}, {5}},
      {a, {0, 1, 2, 3, 4}, {5}, {}},  // its last piece is being read elsewhere: anything
      {a, {0, 1, 2, 3, 4, 5}, {}, {}},
      {b, {}, {}, {5, 6}},
      {b, {5}, {}, {6}},
  };
  BitFieldStruct *have = nullptr, *reserved = nullptr;
  Content_GetBitfield(rig.Download.Content, &have);
  Content_GetReservedBitfield(rig.Download.Content, &reserved);
  for (const Case &test : cases) {
    BitField_ClearAll(have);
    BitField_ClearAll(reserved);
    for (int piece : test.Have) BitField_Set(have, piece);
    for (int piece : test.Reserved) BitField_Set(reserved, piece);
    connection->CurrentFile = test.File;
    WebPeer_UpdateReservedBits(connection);
    std::vector<int> allowed;
    for (int piece = 0; piece < rig.Download.PieceCount(); piece++) {
      if (BitField_IsSet(connection->Allowed, piece)) allowed.push_back(piece);
    }
    std::vector<int> expected = test.Allowed;
    if (expected.empty()) {
      for (int piece = 0; piece < rig.Download.PieceCount(); piece++) expected.push_back(piece);
    }
    EXPECT_EQ(expected, allowed) << (test.File == a ? "a" : test.File == b ? "b" : "none");
  }
  BitField_ClearAll(have);
  BitField_ClearAll(reserved);
  connection->CurrentFile = nullptr;
}

// The pieces it may reserve that are left are all held by other connections: it reserves
// anything rather than wait its 30 s for pieces it cannot have while others lie free.
TEST_F(WebSeedTest, AllowedPiecesAllHeldElsewhereLetTheConnectionReserveAnyOther) {
  // File A holds pieces 0-5 (inner 1-4), file B pieces 5-6.
  std::vector<PayloadFile> files = {{"a.bin", Bytes(6 * kPieceLength - 100, 1)}, {"b.bin", Bytes(30000, 2)}};
  WebRig rig(Folder.Path, "two", files, kPieceLength, {{"http://127.0.0.1:1/", "x"}});
  WebPeerStruct *connection = nullptr;
  WebBase_CreatePeer(rig.Set, "http://127.0.0.1:1/", "x", &connection);
  FileList_GetFirstMember(rig.Download.List, &connection->CurrentFile);
  BitFieldStruct *have = nullptr, *reserved = nullptr;
  Content_GetBitfield(rig.Download.Content, &have);
  Content_GetReservedBitfield(rig.Download.Content, &reserved);
  for (int piece : {1, 2, 3}) BitField_Set(have, piece);
  BitField_Set(reserved, 4);
  WebPeer_UpdateReservedBits(connection);
  ASSERT_EQ(1, WebPeer_ReservePieces(connection));
  EXPECT_TRUE(connection->FirstPiece == 0 || connection->FirstPiece == 5 || connection->FirstPiece == 6)
      << connection->FirstPiece;
  Slice_Clear(connection->Queue);
  BitField_ClearAll(have);
  BitField_ClearAll(reserved);
  connection->CurrentFile = nullptr;
}

TEST_F(WebSeedTest, AllowedPiecesOfALargeFileAreItsInnerPiecesNotHad) {
  std::vector<PayloadFile> files = {{"big.bin", Bytes(40 * kPieceLength - 7, 4)}};
  WebRig rig(Folder.Path, "big.bin", files, kPieceLength, {{"http://127.0.0.1:1/", "x"}});
  WebPeerStruct *connection = nullptr;
  WebBase_CreatePeer(rig.Set, "http://127.0.0.1:1/", "x", &connection);
  FileList_GetFirstMember(rig.Download.List, &connection->CurrentFile);
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(rig.Download.Content, &have);
  for (int piece : {0, 7, 8, 17, 31, 39}) BitField_Set(have, piece);
  WebPeer_UpdateReservedBits(connection);
  std::vector<int> allowed, expected;
  for (int piece = 0; piece < 40; piece++) {
    if (BitField_IsSet(connection->Allowed, piece)) allowed.push_back(piece);
    if (piece > 0 && piece < 39 && !BitField_IsSet(have, piece)) expected.push_back(piece);
  }
  EXPECT_EQ(expected, allowed);
  BitField_ClearAll(have);
  connection->CurrentFile = nullptr;
}

}  // namespace
