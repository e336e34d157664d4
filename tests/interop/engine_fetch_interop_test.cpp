// orvo-fetch as a whole program: a complete copy is found by the existing-data check and seeded
// at once, a bad metainfo fails with the engine's reason, a download without peers ends at its
// timeout, and a multi-file torrent comes byte for byte from a libtorrent seed that opentracker
// names (the hash whitelisted, as Debian's opentracker needs).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/BASE/engine_fixture.h"
#include "tests/interop/peer_fixture.h"

namespace {

using namespace engine_test;

std::string FetchProgram() {
  char self[4096] = {};
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string here(self, length > 0 ? static_cast<size_t>(length) : 0);
  here = here.substr(0, here.find_last_of('/'));
  return here.substr(0, here.find_last_of('/')) + "/bench/orvo-fetch";
}

std::string SeedScript() {
  std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/')) + "/lt_wire.py";
}

bool HaveLibtorrent() {
  int status = 0;
  RunCommand("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1", &status);
  return status == 0;
}

struct FetchRun {
  int Exit = -99;
  std::string Output;
};

// Runs orvo-fetch to its end with its own temporary folder (so its resume files stay apart).
FetchRun RunFetch(const std::string &temp, const std::vector<std::string> &arguments, int limitMs = 90000) {
  PeerProcess process;
  std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + temp, FetchProgram()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  FetchRun run;
  if (!process.Start("fetch", argv, [] { return true; }, 1000)) return run;
  if (!process.Wait(limitMs, &run.Exit)) run.Exit = -98;
  run.Output = process.ReadLog();
  return run;
}

// A torrent of three files, one of them in a sub-folder, with pieces that straddle files.
struct FetchFixture : testing::Test {
  void SetUp() override {
    if (access(FetchProgram().c_str(), X_OK) != 0) GTEST_SKIP() << "orvo-fetch is not built (benchmarks off)";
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
  std::string bad = folder.File("bad.torrent");
  WriteFile(bad, "d8:announce3:abc4:infod4:name1:x12:piece lengthi0e6:pieces0:ee");
  FetchRun run = RunFetch(temp.Path, {bad, folder.File("out")});
  EXPECT_EQ(run.Exit, 1) << run.Output;
  EXPECT_NE(run.Output.find("failed: "), std::string::npos) << run.Output;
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

// opentracker in a folder of its own (its chroot), with the torrent's hash whitelisted.
struct Tracker {
  bool Start(const std::string &hashHex) {
    Port = Peer_FreePort();
    chmod(Process.Folder.c_str(), 0755);
    WriteFile(Process.Folder + "/whitelist.txt", hashHex + "\n");
    WriteFile(Process.Folder + "/opentracker.conf",
              "listen.tcp_udp 127.0.0.1:" + std::to_string(Port) + "\ntracker.rootdir " + Process.Folder +
                  "\ntracker.user nobody\naccess.whitelist /whitelist.txt\n");
    return Process.Start("opentracker", {"/usr/bin/opentracker", "-f", Process.Folder + "/opentracker.conf"},
                         [this] { return Peer_WaitForPort(Port, 50); }, 10000);
  }
  std::string Announce() const { return "http://127.0.0.1:" + std::to_string(Port) + "/announce"; }
  // 1 once the tracker counts a seed of the torrent.
  bool HasSeed(const std::string &hashHex) const {
    std::string escaped;
    for (size_t at = 0; at < hashHex.size(); at += 2) escaped += "%" + hashHex.substr(at, 2);
    std::string reply =
        RunCommand("curl -s 'http://127.0.0.1:" + std::to_string(Port) + "/scrape?info_hash=" + escaped + "'");
    return reply.find("8:completei1e") != std::string::npos;
  }
  PeerProcess Process;
  int Port = 0;
};

std::string HashHex(const std::string &torrent) {
  return RunCommand("/usr/bin/python3 -c \"import libtorrent as lt; print(lt.torrent_info('" + torrent +
                    "').info_hash())\" | tr -d '\\n'");
}

TEST_F(FetchFixture, AMultiFileTorrentComesFromALibtorrentSeed) {
  if (!HaveLibtorrent() || !Peer_HaveProgram("/usr/bin/opentracker")) GTEST_SKIP() << "libtorrent or opentracker";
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
  ASSERT_TRUE(seed.Start("lt-seed", {"/usr/bin/python3", SeedScript(), "seed", torrent, folder.File("seed"),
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
  if (!HaveLibtorrent()) GTEST_SKIP() << "libtorrent";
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
                            {"/usr/bin/python3", SeedScript(), "get", torrent, folder.File("got"),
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
