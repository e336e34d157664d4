// orvo-fetch as a whole program: a complete copy is found by the existing-data check and seeded
// at once, a bad metainfo fails with the engine's reason, a download without peers ends at its
// timeout, and a multi-file torrent comes byte for byte from a libtorrent seed that opentracker
// names (the hash whitelisted, as Debian's opentracker needs).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/interop/fetch_fixture.h"

namespace {

using namespace engine_test;
using namespace fetch_test;

// A torrent of three files, one of them in a sub-folder, with pieces that straddle files.
struct FetchFixture : testing::Test {
  void SetUp() override {
    FAIL_WITHOUT(access(FetchProgram().c_str(), X_OK) == 0, FetchProgram());
    files = {{"a.bin", Bytes(300000, 11)}, {"sub/b.bin", Bytes(100013, 12)}, {"c.txt", Bytes(777, 13)}};
    for (const auto &file : files) total += file.Data.size();
  }
  std::string Torrent(const std::string &announce) {
    std::string path = folder.File("set.torrent");
    WriteFile(path, MakeTorrent("set", files, 32768, announce));
    return path;
  }
  void Lay(const std::string &root) {
    for (const auto &file : files) WriteFile(root + "/set/" + file.Path, file.Data);
  }
  void ExpectSame(const std::string &root) {
    for (const auto &file : files) {
      EXPECT_EQ(ReadFile(root + "/set/" + file.Path) == file.Data, true) << file.Path;
      EXPECT_FALSE(Exists(root + "/set/" + file.Path + ".partial")) << file.Path;
    }
  }
  TempFolder folder;
  TempFolder temp;
  std::vector<PayloadFile> files;
  uint64_t total = 0;
};

TEST_F(FetchFixture, ACompleteCopyIsFoundAndSeeded) {
  std::string torrent = Torrent("http://127.0.0.1:9/announce");
  Lay(folder.File("copy"));
  FetchRun run = RunFetch(temp.Path, {"--seed-seconds", "1", torrent, folder.File("copy")});
  EXPECT_EQ(run.Exit, 0) << run.Output;
  EXPECT_NE(run.Output.find("complete " + std::to_string(total) + " "), std::string::npos) << run.Output;
  ExpectSame(folder.File("copy"));
}

TEST_F(FetchFixture, ABadMetainfoFailsWithTheEnginesReason) {
  const struct {
    std::string Metainfo;
    const char *Reason;  // the engine's own line, on stderr beside the step that failed
  } cases[] = {
      {"d8:announce3:abc4:infod4:name1:x12:piece lengthi0e6:pieces0:ee", "Piece length is invalid"},
      {MakeTorrent("set", {{"../escape.bin", Bytes(1000, 3)}, {"b.bin", Bytes(10, 4)}}, 32768),
       "Refused path element in metainfo 2:[..]"},
  };
  std::string bad = folder.File("bad.torrent");
  for (const auto &one : cases) {
    SCOPED_TRACE(one.Reason);
    WriteFile(bad, one.Metainfo);
    FetchRun run = RunFetch(temp.Path, {bad, folder.File("out")});
    EXPECT_EQ(run.Exit, 1) << run.Output;
    EXPECT_NE(run.Output.find(std::string("failed: the metainfo cannot be used: ") + one.Reason), std::string::npos)
        << run.Output;
  }
  EXPECT_FALSE(Exists(folder.File("escape.bin")));
  FetchRun usage = RunFetch(temp.Path, {"--port", "x", bad, folder.File("out")});
  EXPECT_EQ(usage.Exit, 1);
  EXPECT_NE(usage.Output.find("usage: orvo-fetch"), std::string::npos);
}

TEST_F(FetchFixture, ADownloadWithoutPeersEndsAtItsTimeout) {
  std::string torrent = Torrent("http://127.0.0.1:9/announce");
  FetchRun run = RunFetch(temp.Path, {"--timeout-seconds", "2", torrent, folder.File("out")});
  EXPECT_EQ(run.Exit, 2) << run.Output;
  EXPECT_EQ(run.Output.find("complete "), std::string::npos);
  EXPECT_NE(run.Output.find("  0.0% down "), std::string::npos) << "one progress line a second";
}

TEST_F(FetchFixture, AMultiFileTorrentComesFromALibtorrentSeed) {
  FAIL_WITHOUT(HaveLibtorrent(), "python3-libtorrent");
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/opentracker"), "opentracker");
  // The info hash does not depend on the announce URL, which lies outside the info dictionary.
  std::string hash = HashHex(Torrent("http://127.0.0.1:9/announce"));
  ASSERT_EQ(hash.size(), 40u);
  Tracker real;
  ASSERT_TRUE(real.Start(hash)) << real.Process.ReadLog();
  std::string torrent = Torrent(real.Announce());
  ASSERT_EQ(HashHex(torrent), hash);
  Lay(folder.File("seed"));
  PeerProcess seed;
  int seedPort = Peer_FreePort();
  ASSERT_TRUE(seed.Start("lt-seed", {"/usr/bin/python3", LibtorrentScript(), "seed", torrent, folder.File("seed"),
                                     std::to_string(seedPort)},
                         [&] { return seed.ReadLog().find("READY") != std::string::npos; }, 30000))
      << seed.ReadLog();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!real.HasSeed(hash) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(real.HasSeed(hash)) << "the seed announced itself";
  FetchRun run = RunFetch(temp.Path, {"--timeout-seconds", "60", "--seed-seconds", "1", torrent, folder.File("got")});
  EXPECT_EQ(run.Exit, 0) << run.Output << seed.ReadLog();
  EXPECT_NE(run.Output.find("complete " + std::to_string(total) + " "), std::string::npos) << run.Output;
  ExpectSame(folder.File("got"));
}

// The other way round: orvo-fetch seeds and a libtorrent session dials it, so the connection
// comes in through the engine thread's listener, is identified and is served by the download.
TEST_F(FetchFixture, ALibtorrentLeecherDiallingOurSeedGetsEveryFile) {
  FAIL_WITHOUT(HaveLibtorrent(), "python3-libtorrent");
  std::string torrent = Torrent("http://127.0.0.1:9/announce");
  Lay(folder.File("copy"));
  int ourPort = Peer_FreePort();
  PeerProcess ours;
  ASSERT_TRUE(ours.Start("fetch",
                         {"/usr/bin/env", "TMPDIR=" + temp.Path, FetchProgram(), "--port", std::to_string(ourPort),
                          "--seed-seconds", "60", torrent, folder.File("copy")},
                         [&] { return ours.ReadLog().find("complete ") != std::string::npos; }, 20000))
      << ours.ReadLog();
  ASSERT_TRUE(Peer_WaitForPort(ourPort, 5000));
  PeerProcess leecher;
  ASSERT_TRUE(leecher.Start("lt-get",
                            {"/usr/bin/python3", LibtorrentScript(), "get", torrent, folder.File("got"),
                             std::to_string(Peer_FreePort()), std::to_string(ourPort)},
                            [&] { return leecher.ReadLog().find("READY") != std::string::npos; }, 30000))
      << leecher.ReadLog();
  int exitCode = -1;
  EXPECT_TRUE(leecher.Wait(60000, &exitCode)) << leecher.ReadLog();
  EXPECT_EQ(exitCode, 0) << leecher.ReadLog() << ours.ReadLog();
  EXPECT_NE(leecher.ReadLog().find("DONE"), std::string::npos);
  ExpectSame(folder.File("got"));
  // SIGTERM ends the seeding early with the orderly stop.
  kill(ours.Pid, SIGTERM);
  EXPECT_TRUE(ours.Wait(30000, &exitCode));
  EXPECT_EQ(exitCode, 0) << ours.ReadLog();
}

}  // namespace
