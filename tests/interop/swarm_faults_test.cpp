// The fetcher when things go wrong: a peer that lies about its pieces and talks nonsense, a
// tracker that fails, stalls or answers garbage, and a download stopped half way (cleanly, and by
// SIGKILL) and started again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/interop/swarm_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()> &done, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string TrackerUrl() { return "http://" + std::string(kSwarmHost) + ":" + std::to_string(kSwarmTrackerPort) + "/announce"; }

// The hostile peer is alone in the swarm at first, so the fetcher asks it for whole pieces; a
// good seed joins once a whole piece of it has been sent.
TEST_F(SwarmTest, HostilePeerIsDroppedAndTheGoodSeedFinishes) {
  Make(kSwarmSingle, 2 << 20);
  PeerProcess hostile;
  ASSERT_TRUE(hostile.Start("hostile",
                            {"/usr/bin/python3", Swarm_Script("hostile_peer.py"), torrent.Metainfo, TrackerUrl(), "--ip",
                             "10.77.0.66", "--port", "20066"},
                            [&] { return Has(hostile.ReadLog(), "LISTENING"); }, 15000))
      << hostile.ReadLog();
  SwarmFetch fetch;
  std::string out = files.File("out");
  ASSERT_TRUE(fetch.Start(fetcher, 1, torrent, out, {"--seed-seconds", "0", "--timeout-seconds", "60"}));
  EXPECT_TRUE(WaitUntil([&] { return Has(hostile.ReadLog(), "CORRUPT PIECE SENT 1"); }, 20000)) << fetch.Err();
  SwarmPeer seed;
  ASSERT_TRUE(seed.Seed(kSwarmLibtorrent, torrent, false)) << seed.Process.ReadLog();
  int code = -1;
  ASSERT_TRUE(fetch.WaitExit(75000, &code)) << fetch.Err();
  EXPECT_EQ(code, 0) << fetch.Err();
  Swarm_ExpectFetched(fetch, torrent, out);
  std::string seen = hostile.ReadLog();
  EXPECT_TRUE(Has(seen, "CONNECTED")) << seen;
  // Every connection the fetcher had with it ended by the fetcher's hand (the fetcher had not
  // exited yet when they closed: the good seed still had pieces to send).
  EXPECT_TRUE(Has(seen, "CLOSED")) << seen;
}

struct TrackerCase {
  const char *Mode;
  const char *Shows;  // what stderr must say besides "tracker"
};

void PrintTo(const TrackerCase &c, std::ostream *out) { *out << c.Mode; }

struct SwarmBadTracker : SwarmTest, testing::WithParamInterface<TrackerCase> {};

// No peers ever come: the fetcher says why on stderr, keeps asking at a bounded rate, and gives
// up at its timeout (exit 2) or with the reason (exit 1), without crashing.
TEST_P(SwarmBadTracker, ReportsRetriesAndTimesOut) {
  Make(kSwarmSingle, 1 << 20, false);
  PeerProcess fake;
  ASSERT_TRUE(fake.Start("tracker",
                         {"/usr/bin/python3", Swarm_Script("fake_tracker.py"), GetParam().Mode, kSwarmHost,
                          std::to_string(kSwarmTrackerPort)},
                         [&] { return Has(fake.ReadLog(), "LISTENING"); }, 15000))
      << fake.ReadLog();
  // Long enough for a retry after a failure interval of 30 s.
  constexpr int kSeconds = 45;
  SwarmFetch fetch;
  auto started = Clock::now();
  ASSERT_TRUE(fetch.Start(fetcher, 1, torrent, files.File("out"), {"--timeout-seconds", std::to_string(kSeconds)}));
  int code = -1;
  ASSERT_TRUE(fetch.WaitExit((kSeconds + 20) * 1000, &code)) << fetch.Err();
  double took = std::chrono::duration<double>(Clock::now() - started).count();
  std::string err = Lower(fetch.Err());
  EXPECT_TRUE(code == 2 || code == 1) << "exit " << code << "\n" << fetch.Err();
  if (code == 2) {
    EXPECT_GE(took, kSeconds - 1.0) << "timed out early";
  }
  EXPECT_TRUE(Has(err, "tracker")) << fetch.Err();
  EXPECT_TRUE(Has(err, GetParam().Shows)) << fetch.Err();
  EXPECT_EQ(fetch.CompleteLines(), 0) << fetch.Out();
  std::istringstream lines(fake.ReadLog());
  std::string line;
  int announces = 0;
  while (std::getline(lines, line)) announces += line.rfind("ANNOUNCE ", 0) == 0;
  // It tries again, but not in a tight loop. The stand-in (libtorrent) backs off for longer
  // than the window after a failure.
  EXPECT_GE(announces, code == 2 && !fetch.StandIn ? 2 : 1) << fake.ReadLog();
  EXPECT_LE(announces, kSeconds / 2) << fake.ReadLog();
}

INSTANTIATE_TEST_SUITE_P(Modes, SwarmBadTracker,
                         testing::Values(TrackerCase{"failure", "torrent not registered here"},
                                         TrackerCase{"timeout", "tracker"}, TrackerCase{"garbage", "tracker"}),
                         [](const testing::TestParamInfo<TrackerCase> &info) { return std::string(info.param.Mode); });

struct SwarmRestart : SwarmTest, testing::WithParamInterface<int> {};

// Against a seed capped at 200 KiB/s, 4 MiB take about 20 s: a run stopped at 40 % or more and
// started again must be far along at its first progress line, printed a second after the check
// (a fresh start gets about 5 % a second), from its resume file after SIGTERM or from the check
// of the data on disk after SIGKILL.
TEST_P(SwarmRestart, GoesOnFromWhereItStopped) {
  const int signal = GetParam();
  Make(kSwarmSingle, 4 << 20);
  SwarmPeer seed;
  ASSERT_TRUE(seed.Seed(kSwarmLibtorrent, torrent, false, 200 << 10)) << seed.Process.ReadLog();
  std::string out = files.File("out");
  SwarmFetch first;
  ASSERT_TRUE(first.Start(fetcher, 1, torrent, out, {"--timeout-seconds", "60"}));
  ASSERT_TRUE(WaitUntil([&] { return first.LastPercent() >= 40; }, 30000)) << first.Err();
  kill(first.Process.Pid, signal);
  int code = -1;
  ASSERT_TRUE(first.WaitExit(15000, &code)) << first.Err();
  if (signal == SIGTERM) {
    EXPECT_NE(code, -1) << "a clean stop ended by the signal\n" << first.Err();
  }
  EXPECT_EQ(first.CompleteLines(), 0);
  double stoppedAt = first.LastPercent();
  ASSERT_LT(stoppedAt, 100);

  SwarmFetch second;
  ASSERT_TRUE(second.Start(fetcher, 1, torrent, out, {"--seed-seconds", "0", "--timeout-seconds", "60"}));
  ASSERT_TRUE(WaitUntil([&] { return !second.Percents().empty(); }, 30000)) << second.Err();
  double reached = second.Percents().front();
  EXPECT_GE(reached, stoppedAt - 5) << "started over instead of going on\n" << second.Err();
  ASSERT_TRUE(second.WaitExit(60000, &code)) << second.Err();
  EXPECT_EQ(code, 0) << second.Err();
  Swarm_ExpectFetched(second, torrent, out);
}

INSTANTIATE_TEST_SUITE_P(Stops, SwarmRestart, testing::Values(SIGTERM, SIGKILL),
                         [](const testing::TestParamInfo<int> &info) {
                           return std::string(info.param == SIGTERM ? "Term" : "Kill");
                         });

}  // namespace
