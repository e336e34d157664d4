// The tracker client against a scripted HTTP tracker of the test on loopback, on the virtual
// clock: the announce text, the phase cycle, failures and the URL rotation, the reply's peers
// (compact and dictionary, unusable and own addresses, the bound), the parameters, the relay and
// the stop. The reply parser is also driven on its own with small bodies.
#include "BASE/tracker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "BASE/iplist.h"
#include "BASE/urllist.h"
#include "net/sockets.h"
#include "net/webget.h"
#include "tests/BASE/engine_fixture.h"
#include "tests/net/origin.h"

namespace {

using engine_test::BInt;
using engine_test::BStr;

// In the compact peer entries below this port is the byte pair 0x1A, 0xE1 (26 * 256 + 225 = 6881).
// The rig sets it as the manager's local port, so an entry with this port on the host's own
// address stands for this client itself.
constexpr uint32_t kListenPort = 6881;

// Extra headers go in front of Content-Length unchanged, so a caller must end each of them with
// "\r\n". The length is taken from the body, which may be empty or hold zero bytes.
std::string Reply(const std::string &body, const std::string &headers = "") {
  return "HTTP/1.0 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Entries are joined with no separator and no length check, so a test can mix sizes and end the
// list in a cut entry on purpose.
std::string Compact(std::initializer_list<std::vector<uint8_t>> entries) {
  std::string bytes;
  for (const auto &entry : entries) bytes.append(entry.begin(), entry.end());
  return bytes;
}

// The query value of name in a request line ("" when absent; "<none>" distinguishes absence).
std::string Param(const std::string &request, const std::string &name) {
  // Only the request target is searched, so header text further down cannot match. Without "
  // HTTP/" in the text the whole of it is searched.
  size_t line = request.find(" HTTP/");
  std::string target = request.substr(0, line);
  // The name must follow "?" or "&" directly, so "port" does not match inside "&externalport=1".
  for (const char *lead : {"?", "&"}) {
    size_t at = target.find(lead + name + "=");
    if (at != std::string::npos) {
      // The 2 skips the lead character and the "=". For "port" in "...&port=6881&uploaded=0" the
      // value starts at the 6 and ends before the next "&", giving "6881"; the last parameter runs
      // to the end of the target.
      size_t start = at + name.size() + 2;
      size_t end = target.find('&', start);
      return target.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
  }
  return "<none>";
}

// Percent-encoding of every byte outside the unreserved set, written here from the rule.
std::string Encoded(const uint8_t *bytes, int length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < length; i++) {
    uint8_t c = bytes[i];
    // The byte is held unsigned, which keeps the argument of isalnum in its permitted range for
    // values from 0x80 up. 0xE9 takes the other branch and becomes "%E9", high half first and in
    // capitals.
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text;
}

// One download (a 3-piece torrent) whose tracker answers from a script: each request takes the
// next scripted action, or a plain reply with a long interval when the script is empty.
struct TrackerRig {
  using Action = std::function<void(Origin &, int fd)>;

  TrackerRig()
      : server([this](Origin &origin, int fd, int) {
          std::string request = origin.ReadRequest(fd);
          // An empty request returns before the script is touched, so it does not use up an action
          // meant for a real announce.
          if (request.empty()) return;
          Action action;
          {
            // The action is copied out under the lock and run after the lock is released. An
            // action that holds its connection open, such as the silent one, would otherwise block
            // Queue and the other requests.
            std::lock_guard<std::mutex> hold(lock);
            if (!script.empty()) {
              action = script.front();
              script.pop_front();
            }
          }
          if (action) {
            action(origin, fd);
          } else {
            Origin::Send(fd, Reply("d8:intervali1800e5:peers0:e"));
          }
        }),
        engine(folder.Path) {
    Socket_Init();
    // 40000 bytes in pieces of 16384 make two full pieces and one of 7232. The announce test's
    // "left=40000" and the three bits in HaveEverything both follow from these numbers.
    std::vector<engine_test::PayloadFile> files = {{"data.bin", engine_test::Bytes(40000, 7)}};
    std::string torrent = folder.File("t.torrent");
    engine_test::WriteFile(torrent, engine_test::MakeTorrent("data.bin", files, 16384, server.Url("/announce")));
    // This is an EXPECT because the fatal ASSERT macros return from the enclosing function with a
    // value, which a constructor cannot do.
    EXPECT_EQ(engine.Open(torrent, folder.Path + "/out"), 1);
    // The pointer refers to the content's own announce list, so edits through SetUrls change what
    // the tracker picks from, and Tries reads the counts the tracker leaves there.
    Content_GetAnnounceList(engine.Content, &urls);
    Manager_SetLocalPort(engine.Manager, kListenPort);
    Tracker_Open(&tracker);
    // This is the one parent the tracker may get: the death test at the end shows that a second
    // call is fatal.
    Tracker_SetParent(tracker, engine.Base);
    Tracker_SetLogEnabled(tracker, 1);
  }
  ~TrackerRig() {
    // The destructor body runs before the members are destroyed, so the tracker is closed while
    // the engine, the URL list and the server still exist.
    Tracker_Close(&tracker);
    Manager_ForgetPeriphery(engine.Manager);
    Socket_Exit();
  }

  void Queue(Action action) {
    std::lock_guard<std::mutex> hold(lock);
    script.push_back(std::move(action));
  }
  void QueueReply(const std::string &body, const std::string &headers = "") {
    // The reply is built now and captured by value, so the action does not depend on the caller's
    // strings when the request arrives later.
    std::string text = Reply(body, headers);
    Queue([text](Origin &, int fd) { Origin::Send(fd, text); });
  }
  void QueueStatus(const std::string &status) {
    // The status text carries both code and reason. With "200 OK" this gives a successful transfer
    // with an empty body, which the tracker still has to treat as a failure.
    std::string text = "HTTP/1.0 " + status + "\r\nContent-Length: 0\r\n\r\n";
    Queue([text](Origin &, int fd) { Origin::Send(fd, text); });
  }
  // Replaces the announce list with these URLs (paths on the test's tracker unless absolute).
  void SetUrls(const std::vector<std::string> &list) {
    UrlList_Clear(urls);
    // Anything that does not begin with "http" is taken as a path and gets the test server's
    // address in front. A URL without a scheme therefore cannot pass through here and has to be
    // added to the list directly.
    for (const auto &url : list) UrlList_Add(urls, url.rfind("http", 0) == 0 ? url.c_str() : server.Url(url).c_str());
  }
  // Announce compares this count before and after and then reads the last request, so it relies on
  // the server's list growing across calls and not being emptied by them.
  size_t RequestCount() { return server.TakeRequests().size(); }
  std::string LastRequest() {
    auto requests = server.TakeRequests();
    return requests.empty() ? "" : requests.back();
  }
  // Passes until one more request was answered and handled (the tracker waits again); the
  // request text, or "" when none came within the time.
  std::string Announce(int timeoutMs = 5000) {
    size_t before = RequestCount();
    bool sent = false;
    // Five rounds of 200 microseconds make a millisecond, so the default is at least 5 s of real
    // time. The virtual clock is not moved here: an announce must already be due, or the caller
    // has to advance the clock or call Tracker_ContactNow first.
    for (int waited = 0; waited < timeoutMs * 5; waited++) {
      Tracker_Process(tracker);
      if (tracker->Step != kTrackerWait) sent = true;
      // Both conditions are needed: the request may be recorded while its reply is still being
      // read, and the tests look at the phase and interval right afterwards. This check comes
      // before the next one, which would otherwise report a finished announce as "".
      if (RequestCount() > before && tracker->Step == kTrackerWait) return LastRequest();
      if (sent && tracker->Step == kTrackerWait) return "";  // ended without reaching the tracker
      usleep(200);
    }
    return "";
  }
  // Passes for a while of real time; true when no request went out.
  bool StaysQuiet(int ms = 100) {
    size_t before = RequestCount();
    // Two rounds of 500 microseconds make a millisecond. The passes are real work, not just
    // waiting: several tests use this call to let the tracker go idle or begin its hour of
    // waiting.
    for (int i = 0; i < ms * 2; i++) {
      Tracker_Process(tracker);
      usleep(500);
    }
    return RequestCount() == before && tracker->Step == kTrackerWait;
  }
  uint32_t Phase() {
    uint32_t phase = 0;
    Tracker_GetState(tracker, &phase);
    return phase;
  }
  int Tries(int index) {
    UrlListMemberStruct *entry = nullptr;
    UrlList_First(urls, &entry);
    for (int i = 0; i < index && entry != nullptr; i++) UrlList_Next(urls, entry, &entry);
    // A list shorter than the index gives -1, which cannot be mistaken for a count of 0.
    return entry != nullptr ? entry->Tries : -1;
  }
  // The port listed for the address (peers are told apart by address alone); -1 when absent.
  int ListedPort(const uint8_t address[4]) {
    IPListStruct *list = nullptr;
    Base_GetIPList(engine.Base, &list);
    IPListMemberStruct *entry = nullptr;
    // The lookup names port 0 because the callers want to learn the port. Where one address has
    // two entries, a test passes the port to IPList_FindMember itself.
    return IPList_FindMember(list, &entry, kIPKindPeer, address, 0) == 1 ? entry->Port : -1;
  }
  int ListedCount() {
    IPListStruct *list = nullptr;
    Base_GetIPList(engine.Base, &list);
    return list->Count;
  }
  void HaveEverything() {
    // One bit stands for each piece, highest bit first: 0xE0 is 1110 0000, so pieces 0 to 2 are
    // set and the unused low bits stay clear.
    uint8_t all = 0xE0;  // three pieces
    ASSERT_EQ(Content_ApplyHaveBytes(engine.Content, &all, 1), 1);
  }

  // The order of these members matters. The lock and the script are built before the server whose
  // handler uses them and are destroyed after it, and the folder exists before the engine that is
  // given its path.
  TempFolder folder;
  VirtualClock clock;
  std::mutex lock;
  std::deque<Action> script;
  Origin server;
  engine_test::Engine engine;
  UrlListStruct *urls = nullptr;
  TrackerStruct *tracker = nullptr;
};

}  // namespace

// ---- the announce text ----------------------------------------------------------------------

TEST(Tracker, AnnounceCarriesEveryFigureInOrder) {
  TrackerRig rig;
  LogCapture log;
  Tracker_SetActive(rig.tracker, 1);
  std::string request = rig.Announce();
  ASSERT_FALSE(request.empty());
  uint8_t hash[20], id[20];
  Content_GetInfoHash(rig.engine.Content, hash, sizeof(hash));
  Manager_GetPeerId(rig.engine.Manager, id, sizeof(id));
  uint32_t unique = 0;
  Manager_GetUniqueId(rig.engine.Manager, &unique);
  char key[16];
  // The key is the unique id as eight hexadecimal digits in capitals, padded with zeros, so an id
  // of 0x1A2B appears as "00001A2B".
  snprintf(key, sizeof(key), "%08X", unique);
  std::string expected = "GET /announce?info_hash=" + Encoded(hash, 20) + "&peer_id=" + Encoded(id, 20) +
                         "&port=6881&uploaded=0&downloaded=0&left=40000&key=" + key + "&compact=1&externalport=1";
  IPv4Address lan;
  // The address is expected only when the host reports one, so the test holds on machines with and
  // without a LAN address.
  if (Socket_GetLANAddress(&lan)) {
    expected += "&ip=" + std::to_string(lan.Bytes[0]) + "." + std::to_string(lan.Bytes[1]) + "." +
                std::to_string(lan.Bytes[2]) + "." + std::to_string(lan.Bytes[3]);
  }
  expected += "&event=started HTTP/1.0\r\n";
  // The whole first line is compared, including its line end, so an extra, missing or reordered
  // parameter fails the test.
  EXPECT_EQ(request.substr(0, request.find('\n') + 1), expected);
  EXPECT_NE(request.find("\r\nUser-Agent: Korvane Core/0.80\r\n"), std::string::npos) << request;
  // A space must be written as "%20" and not in the form style "+", so no plus sign may appear
  // anywhere in the request.
  EXPECT_EQ(request.find('+'), std::string::npos);
  EXPECT_TRUE(log.Contains("Contacting tracker, notify of status 'Starting'..."));
  EXPECT_EQ(rig.Phase(), kTrackerLeeching);
}

TEST(Tracker, QueryJoinsTheAnnounceUrl) {
  struct Case {
    const char *Path;
    const char *Expected;  // the request target up to the info hash's value
  } cases[] = {
      {"/announce", "/announce?info_hash="},
      {"/announce?passkey=x", "/announce?passkey=x&info_hash="},
      {"/announce?", "/announce?info_hash="},
      {"/announce?passkey=x&", "/announce?passkey=x&info_hash="},
  };
  for (const Case &c : cases) {
    TrackerRig rig;
    rig.SetUrls({c.Path});
    Tracker_SetActive(rig.tracker, 1);
    std::string request = rig.Announce();
    EXPECT_EQ(request.find(std::string("GET ") + c.Expected), 0u) << c.Path << "\n" << request;
  }
}

TEST(Tracker, AnnounceTooLongIsNotSentAndCountsAsFailure) {
  TrackerRig rig;
  LogCapture log;
  // A URL of 319 bytes, most of which the HTTP client writes as %XX, then a tracker id of 320
  // bytes that all need %XX: together past the request's size.
  std::string url = rig.server.Url("/") + std::string(300, '\xE9');
  rig.SetUrls({url});
  // Every id byte of 0xFF needs three characters, so the 320 bytes become 960, on top of the 900
  // that the 300 path bytes take.
  rig.QueueReply("d8:intervali60e10:tracker id" + BStr(std::string(320, '\xFF')) + "5:peers0:e");
  Tracker_SetActive(rig.tracker, 1);
  // The "started" still fits: the id is sent only from the next announce on.
  ASSERT_FALSE(rig.Announce().empty());
  Tracker_ContactNow(rig.tracker);
  EXPECT_TRUE(rig.StaysQuiet());
  EXPECT_TRUE(log.Contains("- not sent")) << log.Text;
  // The server saw no second request, yet the refused announce is counted, so a URL that cannot be
  // used is left in the end like one that does not answer.
  EXPECT_EQ(rig.tracker->Failures, 1);
}

TEST(Tracker, AnnounceThatFitsOnlyWithoutTheSchemeIsNotSent) {
  TrackerRig rig;
  LogCapture log;
  // A URL naming no scheme: the HTTP client puts "http://" before it, which must fit as well.
  std::string hostPort = rig.server.Url("").substr(7);
  std::string url = hostPort + "/" + std::string(300, '\xE9');
  // The list is filled directly because SetUrls would take a text without a scheme for a path and
  // put the server's address before it.
  UrlList_Clear(rig.urls);
  UrlList_Add(rig.urls, url.c_str());
  Tracker_SetActive(rig.tracker, 1);
  std::string started = rig.Announce();
  ASSERT_EQ(started.find("GET /%E9"), 0u) << started.substr(0, 200);
  int stored = static_cast<int>(7 + hostPort.size() + started.find(" HTTP/") - 4);
  // The next regular announce drops "&event=started" (14) and adds "&trackerid=" (11) and three
  // characters an id byte: an id that makes it 1 to 3 characters longer than the 2044 the
  // client's URL field keeps.
  int tooLong = kWebGetURLSize - 3;
  // Minus 14 plus 11 gives the stored - 3, and the + 2 rounds the division up. With stored = 1200
  // and tooLong = 2045 the gap is 848, so 283 id bytes add 849 characters and the URL reaches
  // 2046; without the 7 of the scheme it would be 2039 and would fit.
  int idBytes = (tooLong - (stored - 3) + 2) / 3;
  ASSERT_GT(idBytes, 0);
  ASSERT_LE(idBytes, kTrackerIdSize);
  rig.QueueReply("d8:intervali60e10:tracker id" + BStr(std::string(idBytes, '\xFF')) + "5:peers0:e");
  Tracker_ContactNow(rig.tracker);
  // This announce still goes out because the id arrives only with its reply. The one asked for
  // next is the first to carry the id and is the one refused.
  ASSERT_FALSE(rig.Announce().empty());
  Tracker_ContactNow(rig.tracker);
  EXPECT_TRUE(rig.StaysQuiet()) << rig.LastRequest().substr(0, 80);
  EXPECT_TRUE(log.Contains("- not sent")) << log.Text;
  EXPECT_EQ(rig.tracker->Failures, 1);
}

// ---- the phase cycle ------------------------------------------------------------------------

TEST(Tracker, PhasesFromStartedToStopped) {
  TrackerRig rig;
  rig.QueueReply("d8:intervali60e10:tracker id3:a b5:peers0:e");
  Tracker_SetActive(rig.tracker, 1);
  EXPECT_EQ(rig.Phase(), kTrackerStarting);
  EXPECT_EQ(Param(rig.Announce(), "event"), "started");
  EXPECT_EQ(rig.Phase(), kTrackerLeeching);
  EXPECT_EQ(rig.tracker->Interval, 60);

  // The interval passes on the engine clock before the next announce, which has no event.
  rig.clock.AdvanceMs(59000);
  EXPECT_TRUE(rig.StaysQuiet());
  rig.clock.AdvanceMs(1000);
  std::string regular = rig.Announce();
  EXPECT_EQ(Param(regular, "event"), "<none>");
  EXPECT_EQ(Param(regular, "trackerid"), "a%20b");

  rig.HaveEverything();
  // The reply before this came from the empty script and named 1800 s, so the announce is asked
  // for at once instead of moving the clock. "completed" is sent a single time; the announce after
  // it has no event.
  Tracker_ContactNow(rig.tracker);
  std::string completed = rig.Announce();
  EXPECT_EQ(Param(completed, "event"), "completed");
  EXPECT_EQ(Param(completed, "left"), "0");
  EXPECT_EQ(rig.Phase(), kTrackerSeeding);
  Tracker_ContactNow(rig.tracker);
  EXPECT_EQ(Param(rig.Announce(), "event"), "<none>");

  Tracker_SetActive(rig.tracker, 0);
  // Switching off does not end in idle at once here: the tracker has been contacted, so it must
  // first send "stopped", and only the handled reply brings the idle phase.
  EXPECT_EQ(rig.Phase(), kTrackerStopping);
  EXPECT_EQ(Param(rig.Announce(), "event"), "stopped");
  EXPECT_EQ(rig.Phase(), kTrackerIdle);
  EXPECT_EQ(rig.tracker->Contacted, 0u);
  uint32_t active = 1;
  Tracker_IsActive(rig.tracker, &active);
  EXPECT_EQ(active, 0u);
  rig.clock.AdvanceMs(3600 * 1000);
  EXPECT_TRUE(rig.StaysQuiet());
}

TEST(Tracker, CompleteDataStartsAsSeeding) {
  TrackerRig rig;
  // The data is complete before the first announce, so the event is still "started" and the phase
  // goes straight to seeding with no "completed" in between.
  rig.HaveEverything();
  Tracker_SetActive(rig.tracker, 1);
  std::string request = rig.Announce();
  EXPECT_EQ(Param(request, "event"), "started");
  EXPECT_EQ(rig.Phase(), kTrackerSeeding);
}

TEST(Tracker, StopCases) {
  // Never contacted: nothing is sent.
  {
    TrackerRig rig;
    LogCapture log;
    Tracker_SetActive(rig.tracker, 1);
    // No pass runs between the two calls, so the tracker has not announced anything and owes no
    // "stopped".
    Tracker_SetActive(rig.tracker, 0);
    EXPECT_TRUE(rig.StaysQuiet());
    EXPECT_EQ(rig.Phase(), kTrackerIdle);
    EXPECT_TRUE(log.Contains("Never contacted tracker - set to idle..."));
  }
  // A stop that fails ends idle without counting against the URL, and nothing follows it.
  for (const char *status : {"500 Internal Server Error", "200 OK"}) {
    TrackerRig rig;
    LogCapture log;
    rig.QueueReply("d8:intervali60e5:peers0:e");
    Tracker_SetActive(rig.tracker, 1);
    ASSERT_FALSE(rig.Announce().empty());
    // With a limit of one, a single counted failure would already mark the URL as tried. That
    // makes the zero from Tries below a real proof that the failed stop was not counted.
    Tracker_SetMaxFailures(rig.tracker, 1);
    rig.QueueStatus(status);  // 500, or an empty 200 body
    Tracker_SetActive(rig.tracker, 0);
    rig.Announce();
    EXPECT_EQ(rig.Phase(), kTrackerIdle) << status;
    EXPECT_EQ(rig.tracker->Failures, 0) << status;
    EXPECT_EQ(rig.Tries(0), 0) << status;
    EXPECT_TRUE(log.Contains("Tracker forced to idle...")) << status;
    rig.clock.AdvanceMs(3600 * 1000);
    EXPECT_TRUE(rig.StaysQuiet()) << status;
  }
  // Switched on again while the "stopped" is under way: it starts again once the stop is done.
  {
    TrackerRig rig;
    rig.QueueReply("d8:intervali60e5:peers0:e");
    Tracker_SetActive(rig.tracker, 1);
    ASSERT_FALSE(rig.Announce().empty());
    Tracker_SetActive(rig.tracker, 0);
    Tracker_SetActive(rig.tracker, 1);
    EXPECT_EQ(Param(rig.Announce(), "event"), "stopped");
    EXPECT_EQ(Param(rig.Announce(), "event"), "started");
    EXPECT_EQ(rig.Phase(), kTrackerLeeching);
  }
  // Stopped right after every URL has been left: no URL may be picked, so idle at once.
  {
    TrackerRig rig;
    rig.QueueReply("d8:intervali60e5:peers0:e");
    Tracker_SetActive(rig.tracker, 1);
    ASSERT_FALSE(rig.Announce().empty());
    // Three failures reach the default limit, and as the torrent names a single URL, none is left
    // to pick. The tracker was contacted before, but the "stopped" has nowhere to go and is
    // dropped.
    for (int i = 0; i < 3; i++) rig.QueueStatus("503 Service Unavailable");
    for (int i = 0; i < 3; i++) {
      Tracker_ContactNow(rig.tracker);
      rig.Announce();
    }
    ASSERT_EQ(rig.Tries(0), 1);
    Tracker_SetActive(rig.tracker, 0);
    EXPECT_TRUE(rig.StaysQuiet());
    EXPECT_EQ(rig.Phase(), kTrackerIdle);
  }
}

// ---- failures and the URL rotation ----------------------------------------------------------

TEST(Tracker, FailureReasonThreeTimesLeavesTheUrlMarkedInvalid) {
  TrackerRig rig;
  LogCapture log;
  rig.SetUrls({"/a", "/b"});
  // The text is "8:not here" followed by the "e" that closes the dictionary. A failure reason
  // comes in a normal 200 reply, so the transfer itself succeeds.
  for (int i = 0; i < 3; i++) rig.QueueReply("d14:failure reason8:not heree");
  Tracker_SetActive(rig.tracker, 1);
  for (int i = 0; i < 3; i++) {
    std::string request = rig.Announce();
    EXPECT_EQ(request.find("GET /a?"), 0u) << request;
    // The default failure interval is 30 s. The step after the third failure also makes the first
    // announce to the second URL due.
    rig.clock.AdvanceMs(30000);
  }
  EXPECT_TRUE(log.Contains("**** Tracker request failed 8:[not here]"));
  // The message names the count before the current failure is added, so the third failure is
  // logged as "(2 times)".
  EXPECT_TRUE(log.Contains("Tracker returned failure (2 times) interval changed from 30 secs to 30 secs."));
  char reason[64];
  Tracker_GetFailureReason(rig.tracker, reason, sizeof(reason));
  EXPECT_STREQ(reason, "not here");
  EXPECT_EQ(rig.Tries(0), 1);
  // A tracker that refuses the torrent in its reply has its URL marked invalid. URLs left after
  // transport failures keep Valid at 1, as the test of the only URL shows.
  EXPECT_EQ(rig.urls->First->Valid, 0);
  std::string next = rig.Announce();
  EXPECT_EQ(next.find("GET /b?"), 0u) << next;
  EXPECT_EQ(Param(next, "event"), "started");
}

TEST(Tracker, BadRepliesCountAsFailedReplies) {
  struct Case {
    const char *Name;
    std::function<void(TrackerRig &)> Script;
    const char *Logged;
  } cases[] = {
      {"garbage", [](TrackerRig &r) { r.QueueReply("<html>no tracker here</html>"); }, "Unable to get load buffer"},
      {"list", [](TrackerRig &r) { r.QueueReply("li1ee"); }, "Unexpected first member type [4]"},
      {"empty dictionary", [](TrackerRig &r) { r.QueueReply("de"); }, "Unable to get child"},
      {"empty body", [](TrackerRig &r) { r.QueueReply(""); }, "Tracker returned failure (0 times)"},
      {"peer element without keys", [](TrackerRig &r) { r.QueueReply("d5:peerslleee"); },
       "Unable to get child for peer list"},
  };
  for (const Case &c : cases) {
    TrackerRig rig;
    LogCapture log;
    c.Script(rig);
    Tracker_SetActive(rig.tracker, 1);
    rig.Announce();
    EXPECT_TRUE(log.Contains(c.Logged)) << c.Name << "\n" << log.Text;
    EXPECT_EQ(rig.tracker->Failures, 1) << c.Name;
    EXPECT_EQ(rig.tracker->Interval, 30) << c.Name;
    // A reply that cannot be used does not complete the start, so the phase stays put.
    EXPECT_EQ(rig.Phase(), kTrackerStarting) << c.Name;
  }
}

TEST(Tracker, TransportFailuresOfTheOnlyUrlWaitAnHour) {
  TrackerRig rig;
  LogCapture log;
  Tracker_SetFailureInterval(rig.tracker, 45);
  rig.QueueStatus("500 Internal Server Error");
  rig.Queue([](Origin &, int fd) { Origin::Reset(fd); });
  rig.Queue([](Origin &o, int fd) { o.StaySilent(fd); });
  Tracker_SetActive(rig.tracker, 1);
  rig.Announce();
  EXPECT_TRUE(log.Contains("Failed to contact tracker (0 times) interval changed from 0 secs to 45 secs."));
  // The reset one ends after the client's retry delay, the silent one by the idle limit of 15 s,
  // both on the engine clock.
  for (int failures = 2; failures <= 3; failures++) {
    rig.clock.AdvanceMs(45000);
    size_t before = rig.RequestCount();
    // The third failure makes the tracker leave the URL, so the loop also ends on the try count
    // and not on Failures alone.
    for (int i = 0; i < 20000 && rig.tracker->Failures < failures && rig.Tries(0) == 0; i++) {
      Tracker_Process(rig.tracker);
      // The clock moves only once the server has the request, so virtual time passes during the
      // wait for an answer and not while connecting. At 100 ms a round the silent server's 15 s
      // limit takes about 150 rounds.
      if (rig.RequestCount() > before) rig.clock.AdvanceMs(100);
      usleep(100);
    }
  }
  EXPECT_TRUE(log.Contains("Tracker request ended with 500"));
  EXPECT_TRUE(log.Contains("Tracker request ended with 961 (Timeout on I/O)"));
  EXPECT_TRUE(log.Contains("**** Tracker failure 3 (max 3)")) << log.Text;
  EXPECT_EQ(rig.Tries(0), 1);
  EXPECT_EQ(rig.urls->First->Valid, 1);
  // Every URL has been left once: an hour of waiting, then the count starts again.
  rig.clock.AdvanceMs(45000);
  // These passes find that no URL is left. They start the hour and reset the try count, so the
  // 3599 s and the last second below are measured from here.
  EXPECT_TRUE(rig.StaysQuiet());
  EXPECT_TRUE(log.Contains("**** Exceeded retry count on all trackers (3)"));
  EXPECT_TRUE(log.Contains("Unable to contact a valid tracker - retry set to 60 minutes."));
  EXPECT_EQ(rig.Tries(0), 0);
  rig.clock.AdvanceMs(3599 * 1000);
  EXPECT_TRUE(rig.StaysQuiet());
  rig.clock.AdvanceMs(1000);
  EXPECT_EQ(Param(rig.Announce(), "event"), "started");
}

TEST(Tracker, AnnounceAskedForBeforeEveryUrlWasLeftStillWaitsTheHour) {
  TrackerRig rig;
  rig.QueueReply("d8:intervali60e5:peers0:e");
  Tracker_SetActive(rig.tracker, 1);
  ASSERT_FALSE(rig.Announce().empty());
  for (int i = 0; i < 3; i++) {
    rig.QueueStatus("503 Service Unavailable");
    // Each call skips the wait for the interval, so the three failures that use up the only URL
    // happen without moving the clock.
    Tracker_ContactNow(rig.tracker);
    rig.Announce();
  }
  ASSERT_EQ(rig.Tries(0), 1);
  // The download asks for an announce at once; every URL has been left, so the hour holds.
  Tracker_ContactNow(rig.tracker);
  EXPECT_TRUE(rig.StaysQuiet());
  EXPECT_EQ(rig.Tries(0), 0);
  rig.clock.AdvanceMs(3599 * 1000);
  EXPECT_TRUE(rig.StaysQuiet());
  rig.clock.AdvanceMs(1000);
  EXPECT_EQ(Param(rig.Announce(), "event"), "started");
}

TEST(Tracker, ReplyOverTheBoundFails) {
  TrackerRig rig;
  LogCapture log;
  // The string alone is as long as the limit, and the dictionary around it takes the body over.
  // Nothing of such a reply may reach the address list.
  std::string huge = "d5:peers" + BStr(std::string(kTrackerMaxReply, 'x')) + "e";
  rig.QueueReply(huge);
  Tracker_SetActive(rig.tracker, 1);
  rig.Announce(20000);
  EXPECT_TRUE(log.Contains("Tracker reply exceeds")) << log.Text.substr(0, 2000);
  EXPECT_TRUE(log.Contains("Tracker request ended with 959"));
  EXPECT_EQ(rig.tracker->Failures, 1);
  EXPECT_EQ(rig.ListedCount(), 0);
}

TEST(Tracker, IntervalFloor) {
  struct Case {
    const char *Body;
    int32_t Interval;
  } cases[] = {
      {"d8:intervali10e5:peers0:e", 30},
      {"d5:peers0:e", 30},  // none named right after the start: not the next pass
      {"d8:intervali-5e5:peers0:e", 30},
      {"d12:min intervali300e8:intervali900e5:peers0:e", 900},
  };
  for (const Case &c : cases) {
    TrackerRig rig;
    rig.QueueReply(c.Body);
    Tracker_SetActive(rig.tracker, 1);
    rig.Announce();
    EXPECT_EQ(rig.tracker->Interval, c.Interval) << c.Body;
    EXPECT_TRUE(rig.StaysQuiet()) << c.Body;
  }
}

// ---- parameters, callback and relay ---------------------------------------------------------

struct CallbackLog {
  std::vector<std::string> Texts;
  // The context handle carries the address of the log object through the C style callback, so the
  // object must stay alive for as long as the callback is registered and may be called.
  static int Take(BaseStruct *, TrackerStruct *, echandle context, const char *text) {
    reinterpret_cast<CallbackLog *>(context)->Texts.push_back(text);
    return 1;
  }
};

TEST(Tracker, TrackerParamSwitchesStatisticsFastAndReachesTheCallback) {
  TrackerRig rig;
  CallbackLog seen;
  Tracker_SetParamCallback(rig.tracker, reinterpret_cast<echandle>(&seen), CallbackLog::Take);
  // The names are matched without regard to case and with a space after the comma allowed. They
  // must match as a whole: "BitCorrupted" does not switch on "bitcorrupt", which is checked as
  // absent below.
  rig.QueueReply("d8:intervali60e5:peers0:e", "X-TrackerParam: UseFast,InConn, bitconfirm,HttpOnly,CO-Skin,BitCorrupted\r\n");
  Tracker_SetActive(rig.tracker, 1);
  rig.Announce();
  uint32_t fast = 0;
  Tracker_GetUseFast(rig.tracker, &fast);
  EXPECT_EQ(fast, 1u);
  ASSERT_EQ(seen.Texts.size(), 1u);
  EXPECT_EQ(seen.Texts[0], "UseFast,InConn, bitconfirm,HttpOnly,CO-Skin,BitCorrupted");

  Tracker_ContactNow(rig.tracker);
  std::string asked = rig.Announce();
  // These parameters follow from the header of the reply before, not from the one now being
  // answered, so a reply affects the next request at the earliest.
  EXPECT_EQ(Param(asked, "inconn"), "0");
  EXPECT_EQ(Param(asked, "bitconfirm"), "0");
  EXPECT_EQ(Param(asked, "httponly"), "0");
  for (const char *absent : {"outconn", "bitcorrupt", "bitdiscard", "reliableread", "reliablediscard"}) {
    EXPECT_EQ(Param(asked, absent), "<none>") << absent;
  }
  // That reply had no header: the statistics and Fast are off again; a removed callback is quiet.
  fast = 1;
  Tracker_GetUseFast(rig.tracker, &fast);
  EXPECT_EQ(fast, 0u);
  ASSERT_EQ(seen.Texts.size(), 2u);
  // A reply without the header still reaches the callback, with an empty text, so a listener
  // learns that the parameters are gone.
  EXPECT_EQ(seen.Texts[1], "");
  Tracker_SetParamCallback(rig.tracker, 0, nullptr);
  Tracker_ContactNow(rig.tracker);
  EXPECT_EQ(Param(rig.Announce(), "inconn"), "<none>");
  EXPECT_EQ(seen.Texts.size(), 2u);
}

TEST(Tracker, RelayFieldsFromTheReply) {
  struct Case {
    std::string Value;
    uint32_t Known;
    std::vector<uint8_t> Address;
    uint32_t Port;
  } cases[] = {
      {std::string("\x0A\x01\x02\x03\x1A\xE1", 6), 1, {10, 1, 2, 3}, 6881},
      {std::string("\x00\x00\x00\x00\x1A\xE2", 6), 1, {127, 0, 0, 1}, 6882},  // the tracker itself
      {std::string("\x0A\x01\x02", 3), 0, {0, 0, 0, 0}, 0},
  };
  for (const Case &c : cases) {
    TrackerRig rig;
    rig.QueueReply("d8:intervali60e5:peers0:15:traverse server" + BStr(c.Value) + "e");
    Tracker_SetActive(rig.tracker, 1);
    rig.Announce();
    uint32_t known = 9, port = 0;
    uint8_t address[4] = {};
    Tracker_HasTraverseServer(rig.tracker, &known);
    Tracker_GetTraverseServerAddress(rig.tracker, address);
    Tracker_GetTraverseServerPort(rig.tracker, &port);
    EXPECT_EQ(known, c.Known) << c.Value.size();
    if (c.Known) {
      EXPECT_EQ(std::vector<uint8_t>(address, address + 4), c.Address);
      EXPECT_EQ(port, c.Port);
    }
  }
}

// ---- the peers of a reply -------------------------------------------------------------------

class TrackerPeers : public testing::Test {
 protected:
  // The body goes straight to the reply parser on the rig's tracker, with no request, phase change
  // or pass involved. Its length is passed along, so compact peers may contain zero bytes.
  int Parse(const std::string &body) {
    return Tracker_ParseResponse(rig.tracker, reinterpret_cast<const uint8_t *>(body.data()),
                                 static_cast<int64_t>(body.size()));
  }
  TrackerRig rig;
};

TEST_F(TrackerPeers, CompactEntriesWithoutUsableAddressOrOurOwnAreCountedNotAdded) {
  LogCapture log;
  std::string peers = Compact({{10, 0, 0, 1, 0x1A, 0xE1},
                               {0, 0, 0, 0, 0x1A, 0xE1},
                               {10, 0, 0, 2, 0, 0},
                               {127, 0, 0, 1, 0x1A, 0xE1},  // this host's listen port
                               {127, 0, 0, 1, 0x1A, 0xE2},
                               {10, 0, 0, 3}});             // cut entry
  ASSERT_EQ(Parse("d5:peers" + BStr(peers) + "e"), 1);
  const uint8_t a[4] = {10, 0, 0, 1}, loop[4] = {127, 0, 0, 1};
  EXPECT_EQ(rig.ListedPort(a), 6881);
  EXPECT_EQ(rig.ListedPort(loop), 6882);
  EXPECT_EQ(rig.ListedCount(), 2);
  EXPECT_TRUE(log.Contains("Received 5 peers."));
  EXPECT_TRUE(log.Contains("Local IP - skipping..."));
  EXPECT_TRUE(log.Contains("++++ Compact peer list ends in a cut entry (4 of 6 bytes) - ignored"));
  IPListMemberStruct *entry = nullptr;
  IPListStruct *list = nullptr;
  Base_GetIPList(rig.engine.Base, &list);
  IPList_FindMember(list, &entry, kIPKindPeer, a, 0);
  EXPECT_EQ(entry->Source, kIPSourceTracker);
}

TEST_F(TrackerPeers, ThisHostIsTheListenAddressOnceOneIsSet) {
  const uint8_t listen[4] = {10, 0, 0, 5};
  // With a listen address set, that address and the local port identify this client. Loopback with
  // the same port then counts as another peer and is listed.
  Manager_SetListenAddress(rig.engine.Manager, listen);
  std::string peers = Compact({{10, 0, 0, 5, 0x1A, 0xE1}, {127, 0, 0, 1, 0x1A, 0xE1}});
  ASSERT_EQ(Parse("d5:peers" + BStr(peers) + "e"), 1);
  const uint8_t loop[4] = {127, 0, 0, 1};
  EXPECT_EQ(rig.ListedPort(listen), -1);
  EXPECT_EQ(rig.ListedPort(loop), 6881);
}

TEST_F(TrackerPeers, DictionaryEntriesNeedFourDecimalParts) {
  LogCapture log;
  // An empty address leaves out the "ip" key altogether, which gives the entry without an address
  // in the list below.
  auto peer = [](const std::string &ip, int64_t port) {
    return "d" + (ip.empty() ? "" : BStr("ip") + BStr(ip)) + BStr("peer id") + BStr("-XX0001-abcdefghijkl") +
           BStr("port") + BInt(port) + "e";
  };
  // Of the ten entries only the first and the last are usable. The others have a host name, an
  // IPv6 address, a part over 255, no address, port 0, a port over 65535, our own address and
  // port, or only three parts. The unknown "foo" in the last one is logged but does not reject the
  // entry.
  std::string list = "l" + peer("10.1.1.1", 7001) + peer("tracker.example", 7002) + peer("::1", 7003) +
                     peer("1.2.3.300", 7004) + peer("", 7005) + peer("10.1.1.6", 0) + peer("10.1.1.7", 70000) +
                     peer("127.0.0.1", kListenPort) + peer("1.2.3", 7009) + "d2:ip8:10.1.1.94:porti7010e3:fooi1eee";
  ASSERT_EQ(Parse("d5:peers" + list + "e"), 1);
  const uint8_t good[4] = {10, 1, 1, 1}, last[4] = {10, 1, 1, 9};
  EXPECT_EQ(rig.ListedPort(good), 7001);
  EXPECT_EQ(rig.ListedPort(last), 7010);
  EXPECT_EQ(rig.ListedCount(), 2);
  EXPECT_TRUE(log.Contains("Received 10 peers."));
  EXPECT_TRUE(log.Contains("Type1 [10.1.1.1:7001 - 0] [-XX0001-abcdefghijkl 2D5858"));
  EXPECT_TRUE(log.Contains("++++ Local IP - skipping..."));
  EXPECT_TRUE(log.Contains("++++ Unknown peer list field [T:1] 3:[foo]"));
}

TEST_F(TrackerPeers, RelayChangesEntrySizeAndPort) {
  std::string relay = BStr("traverse server") + BStr(std::string("\x0A\x00\x00\x09\x1F\x40", 6));
  // 8-byte compact entries: the external port is only printed.
  ASSERT_EQ(Parse("d" + relay + "5:peers" + BStr(Compact({{10, 2, 0, 1, 0x1A, 0xE1, 0x1B, 0x58}})) + "e"), 1);
  const uint8_t compact[4] = {10, 2, 0, 1};
  EXPECT_EQ(rig.ListedPort(compact), 6881);
  // A dictionary entry takes its external port when a relay is named, else its port.
  std::string entry = "l" + std::string("d2:ip8:10.2.0.213:external porti7000e4:porti6881ee") + "e";
  const uint8_t dict[4] = {10, 2, 0, 2};
  ASSERT_EQ(Parse("d" + relay + "5:peers" + entry + "e"), 1);
  EXPECT_EQ(rig.ListedPort(dict), 7000);
  // The same entry without the relay falls back to its own port, so the relay of the earlier reply
  // does not carry over into this one.
  ASSERT_EQ(Parse("d5:peers" + entry + "e"), 1);
  // Peers on one address are told apart by port, so this is a second entry beside the first.
  IPListStruct *list = nullptr;
  Base_GetIPList(rig.engine.Base, &list);
  IPListMemberStruct *found = nullptr;
  EXPECT_EQ(IPList_FindMember(list, &found, kIPKindPeer, dict, 6881), 1);
}

TEST_F(TrackerPeers, OneReplyAddsABoundedNumber) {
  std::string compact, dictionary = "l";
  for (int i = 0; i < 1500; i++) {
    uint8_t entry[6] = {10, 3, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x1A, 0xE1};
    compact.append(reinterpret_cast<char *>(entry), 6);
    std::string ip = "10.3." + std::to_string(i >> 8) + "." + std::to_string(i & 255);
    dictionary += "d" + BStr("ip") + BStr(ip) + BStr("port") + BInt(6881) + "e";
  }
  IPListStruct *list = nullptr;
  Base_GetIPList(rig.engine.Base, &list);
  // Both forms of the same peers must hit the same limit, so the list is cleared before each. The
  // compact round comes last and its entries stay for the part below.
  for (const std::string &peers : {dictionary + "e", BStr(compact)}) {
    LogCapture log;
    IPList_Clear(list);
    ASSERT_EQ(Parse("d5:peers" + peers + "e"), 1);
    EXPECT_EQ(rig.ListedCount(), kTrackerMaxPeersPerReply);
    EXPECT_TRUE(log.Contains("Received 1500 peers."));
  }

  // A full address list takes no new address; a known one is still refreshed.
  for (int i = rig.ListedCount(); i < kTrackerMaxListedPeers; i++) {
    IPListMemberStruct *entry = nullptr;
    const uint8_t address[4] = {10, 4, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    IPList_AddMember(list, &entry, kIPKindPeer, address, 6881);
  }
  const uint8_t known[4] = {10, 3, 0, 1}, fresh[4] = {10, 9, 9, 9};
  IPListMemberStruct *entry = nullptr;
  IPList_FindMember(list, &entry, kIPKindPeer, known, 6881);
  // The count is read before the reply, so the check at the end shows that the known peer was
  // updated although the new one beside it was turned away.
  int reports = entry->Reports;
  ASSERT_EQ(Parse("d5:peers" + BStr(Compact({{10, 3, 0, 1, 0x1A, 0xE1}, {10, 9, 9, 9, 0x1A, 0xE1}})) + "e"), 1);
  EXPECT_EQ(rig.ListedCount(), kTrackerMaxListedPeers);
  EXPECT_EQ(rig.ListedPort(fresh), -1);
  EXPECT_EQ(entry->Reports, reports + 1);
}

TEST_F(TrackerPeers, ReplyKeysAndTheirMessages) {
  LogCapture log;
  // "5:peersle" is the key with an empty list, which is reported but is not an error, so the parse
  // still returns 1. "private" is a known key and must cause no message, unlike "zzzz".
  ASSERT_EQ(Parse("d8:completei5e10:incompletei7e15:warning message4:slow7:privatei1e4:zzzz1:x5:peersle" "e"), 1);
  EXPECT_TRUE(log.Contains("Number of seed peers [5]"));
  EXPECT_TRUE(log.Contains("Number of leechers peers [7]"));
  EXPECT_TRUE(log.Contains("++++ Tracker reported a warning 4:[slow]"));
  EXPECT_TRUE(log.Contains("++++ Unknown tracker field [T:1] 4:[zzzz]"));
  EXPECT_TRUE(log.Contains("Peer list section is empty!"));
  EXPECT_TRUE(log.Contains("Peer list is empty!"));
  EXPECT_FALSE(log.Contains("Unknown tracker field [T:1] 7:[private]"));
}

TEST(TrackerDeath, SecondParentIsFatal) {
  TrackerRig rig;
  // The rig's constructor has already set the parent, so this call is the second one.
  EXPECT_FATAL_REPORT(Tracker_SetParent(rig.tracker, rig.engine.Base), "Parent handle already set");
}
