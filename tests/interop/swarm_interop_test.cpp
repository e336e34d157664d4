// The fetcher in real swarms behind a real tracker: it leeches from libtorrent, aria2 and
// transmission seeds (plain and with encryption forced on the seed), seeds a complete copy to
// each of them, and shares one swarm with two more fetchers and a libtorrent seed. Every
// download is checked byte for byte against the payload.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>

#include "tests/interop/swarm_fixture.h"

namespace {

// Transmission unchokes only at its ten-second rechoke and moves a few MB/s.
int AllowMs(SwarmClient client) { return client == kSwarmTransmission ? 90000 : 45000; }

struct LeechCase {
  SwarmClient Seed;
  SwarmLayout Layout;
  bool Encrypted;
};

void PrintTo(const LeechCase &c, std::ostream *out) {
  *out << Swarm_ClientName(c.Seed) << (c.Layout == kSwarmSingle ? " single" : " multi") << (c.Encrypted ? " encrypted" : "");
}

struct SwarmLeech : SwarmTest, testing::WithParamInterface<LeechCase> {};

TEST_P(SwarmLeech, FetchesEveryByteFromTheSeed) {
  const LeechCase &c = GetParam();
  std::string why;
  FAIL_WITHOUT(Swarm_HaveClient(c.Seed, &why), why);
  Make(c.Layout);
  SwarmPeer seed;
  ASSERT_TRUE(seed.Seed(c.Seed, torrent, c.Encrypted)) << seed.Process.ReadLog();
  SwarmFetch fetch;
  std::string out = files.File("out");
  int allow = AllowMs(c.Seed);
  ASSERT_TRUE(fetch.Start(fetcher, 1, torrent, out, {"--seed-seconds", "0", "--timeout-seconds", std::to_string(allow / 1000)}));
  int code = -1;
  ASSERT_TRUE(fetch.WaitExit(allow + 15000, &code)) << fetch.Err();
  EXPECT_EQ(code, 0) << fetch.Err();
  Swarm_ExpectFetched(fetch, torrent, out);
}

std::string LeechName(const testing::TestParamInfo<LeechCase> &info) {
  return std::string(Swarm_ClientName(info.param.Seed)) + (info.param.Layout == kSwarmSingle ? "Single" : "Multi") +
         (info.param.Encrypted ? "Encrypted" : "Plain");
}

INSTANTIATE_TEST_SUITE_P(Seeds, SwarmLeech,
                         testing::Values(LeechCase{kSwarmLibtorrent, kSwarmSingle, false},
                                         LeechCase{kSwarmLibtorrent, kSwarmMulti, false},
                                         LeechCase{kSwarmLibtorrent, kSwarmSingle, true},
                                         LeechCase{kSwarmLibtorrent, kSwarmMulti, true},
                                         LeechCase{kSwarmAria2, kSwarmSingle, false},
                                         LeechCase{kSwarmAria2, kSwarmMulti, false},
                                         LeechCase{kSwarmAria2, kSwarmSingle, true},
                                         LeechCase{kSwarmAria2, kSwarmMulti, true},
                                         LeechCase{kSwarmTransmission, kSwarmSingle, false},
                                         LeechCase{kSwarmTransmission, kSwarmMulti, false},
                                         LeechCase{kSwarmTransmission, kSwarmSingle, true},
                                         LeechCase{kSwarmTransmission, kSwarmMulti, true}),
                         LeechName);

struct SwarmSeed : SwarmTest, testing::WithParamInterface<SwarmClient> {};

// The fetcher on a complete copy finds it by its check, says so once, serves it for its seeding
// time and then exits by itself.
TEST_P(SwarmSeed, ServesACompleteCopy) {
  std::string why;
  FAIL_WITHOUT(Swarm_HaveClient(GetParam(), &why), why);
  Make(kSwarmMulti);
  std::string mine = Swarm_CopyData(torrent, files.File("mine"));
  SwarmFetch fetch;
  int seedSeconds = AllowMs(GetParam()) / 2000;
  ASSERT_TRUE(fetch.Start(fetcher, 1, torrent, mine, {"--seed-seconds", std::to_string(seedSeconds)}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fetch.CompleteLines() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(fetch.CompleteLines(), 1) << fetch.Err();
  SwarmPeer leecher;
  ASSERT_TRUE(leecher.Leech(GetParam(), torrent)) << leecher.Process.ReadLog();
  EXPECT_TRUE(leecher.WaitComplete(seedSeconds * 1000)) << fetch.Err();
  Swarm_ExpectSameFiles(torrent, leecher.Download(), GetParam() == kSwarmTransmission);
  int code = -1;
  EXPECT_TRUE(fetch.WaitExit((seedSeconds + 15) * 1000, &code)) << fetch.Err();
  EXPECT_EQ(code, 0) << fetch.Err();
  EXPECT_EQ(fetch.CompleteLines(), 1) << fetch.Out();
}

INSTANTIATE_TEST_SUITE_P(Leechers, SwarmSeed, testing::Values(kSwarmLibtorrent, kSwarmAria2, kSwarmTransmission),
                         [](const testing::TestParamInfo<SwarmClient> &info) { return Swarm_ClientName(info.param); });

// Three fetchers join one libtorrent seed a second apart; each ends with the whole payload.
TEST_F(SwarmTest, ThreeFetchersAndOneSeedAllComplete) {
  Make(kSwarmSingle);
  SwarmPeer seed;
  ASSERT_TRUE(seed.Seed(kSwarmLibtorrent, torrent, false)) << seed.Process.ReadLog();
  SwarmFetch fetches[3];
  for (int i = 0; i < 3; i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(fetches[i].Start(fetcher, i + 1, torrent, files.File("out" + std::to_string(i)),
                                 {"--seed-seconds", "8", "--timeout-seconds", "60"}, kSwarmFetchPort + i));
  }
  for (int i = 0; i < 3; i++) {
    int code = -1;
    ASSERT_TRUE(fetches[i].WaitExit(90000, &code)) << fetches[i].Err();
    EXPECT_EQ(code, 0) << "fetcher " << i << ":\n" << fetches[i].Err();
    Swarm_ExpectFetched(fetches[i], torrent, files.File("out" + std::to_string(i)));
  }
}

}  // namespace
