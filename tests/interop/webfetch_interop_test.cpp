// orvo-fetch with web seeds: nginx as the web seed alone for a single-file and a multi-file
// torrent, nginx beside a libtorrent seed (both deliver), broken origins of the test beside a
// good nginx and on their own, and the download's rate limit holding a real 64 MiB transfer.
// The torrents carry our "reliable-list" and BEP 19's "url-list", each with its own rule for
// multi-file URLs (ours: base + path in the torrent; url-list: base + name + path).
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "tests/BASE/web_fixture.h"
#include "tests/interop/fetch_fixture.h"

namespace {

using namespace fetch_test;
using web_test::Fault;
using web_test::WebOrigin;

std::string BList(const std::vector<std::string> &items) {
  std::string list = "l";
  for (const std::string &item : items) list += BStr(item);
  return list + "e";
}

// The plain torrent with our web seeds (one tier) and BEP 19 ones after "info", keys sorted.
std::string WebTorrent(const std::string &name, const std::vector<PayloadFile> &files, int64_t pieceLength,
                       const std::string &announce, const std::vector<std::string> &ours,
                       const std::vector<std::string> &bep19) {
  std::string plain = MakeTorrent(name, files, pieceLength, announce);
  plain.pop_back();
  if (!ours.empty()) plain += BStr("reliable-list") + "l" + BList(ours) + "e";
  if (!bep19.empty()) plain += BStr("url-list") + BList(bep19);
  return plain + "e";
}

size_t Count(const std::string &text, const std::string &what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
  return count;
}

// Bytes each kind of source delivered, from orvo-fetch's "sources" line.
struct Sources {
  uint64_t Peers = 0, Web = 0;
  double FirstByte = 0;
};
Sources ReadSources(const std::string &output) {
  Sources sources;
  std::smatch match;
  if (std::regex_search(output, match, std::regex("sources peers ([0-9]+) web ([0-9]+) first-byte ([0-9.]+)"))) {
    sources.Peers = std::stoull(match[1]);
    sources.Web = std::stoull(match[2]);
    sources.FirstByte = std::stod(match[3]);
  }
  return sources;
}

double CompleteSeconds(const std::string &output) {
  std::smatch match;
  if (!std::regex_search(output, match, std::regex("complete [0-9]+ ([0-9.]+)"))) return -1;
  return std::stod(match[1]);
}

struct WebFetch : testing::Test {
  void SetUp() override {
    FAIL_WITHOUT(access(FetchProgram().c_str(), X_OK) == 0, FetchProgram());
    FAIL_WITHOUT(Peer_HaveProgram("nginx"), "nginx (nginx-light)");
    Root = Nginx.Process.Folder + "/www";
  }
  // The payload under Root/name on nginx (extra goes into its server block).
  void Serve(const std::string &name, const std::vector<PayloadFile> &payload, const std::string &extra = "") {
    Name = name;
    Files = payload;
    for (const PayloadFile &file : Files) WriteFile(Root + "/" + Path(file), file.Data);
    ASSERT_TRUE(Nginx.Start(Root, extra)) << Nginx.Process.ReadLog();
  }
  std::string Path(const PayloadFile &file) const { return Files.size() == 1 ? Name : Name + "/" + file.Path; }
  // Our web-seed base for nginx: the folder the single file lies in, or the torrent's own folder.
  std::string OurBase() const {
    std::string escaped;
    for (char c : Name) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
    return Nginx.Url(Files.size() == 1 ? "/" : "/" + escaped + "/");
  }
  std::string Torrent(const std::vector<std::string> &ours, const std::string &announce = "http://127.0.0.1:9/announce",
                      int64_t pieceLength = 65536) {
    std::string path = Folder.File("t.torrent");
    WriteFile(path, WebTorrent(Name, Files, pieceLength, announce, ours, {Nginx.Url("/")}));
    return path;
  }
  std::string Out() const { return Folder.File("out"); }
  // A libtorrent seed of the single file, verified and counted by the tracker.
  void StartSeed(const std::string &torrent, const std::string &hash, const Tracker &tracker, PeerProcess &seed) {
    WriteFile(Folder.File("seed/" + Name), Files[0].Data);
    ASSERT_TRUE(seed.Start("lt-seed",
                           {"/usr/bin/python3", LibtorrentScript(), "seed", torrent, Folder.File("seed"),
                            std::to_string(Peer_FreePort())},
                           [&] { return seed.ReadLog().find("READY") != std::string::npos; }, 60000))
        << seed.ReadLog();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!tracker.HasSeed(hash) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(tracker.HasSeed(hash));
  }
  // Identical bytes, no partial file left, completion reported once.
  void ExpectDone(const FetchRun &run) { ExpectDone(run, Out()); }
  void ExpectDone(const FetchRun &run, const std::string &out) {
    EXPECT_EQ(run.Exit, 0) << run.Output;
    EXPECT_EQ(Count(run.Output, "complete "), 1u) << run.Output;
    for (const PayloadFile &file : Files) {
      std::string got = out + "/" + Path(file);
      EXPECT_TRUE(ReadFile(got) == file.Data) << file.Path;
      EXPECT_TRUE(Exists(got)) << file.Path;
      EXPECT_FALSE(Exists(got + ".partial")) << file.Path;
    }
  }
  NginxPeer Nginx;
  std::string Root, Name;
  std::vector<PayloadFile> Files;
  TempFolder Folder;
  TempFolder Temp;
};

TEST_F(WebFetch, WebOnlyFetchesSingleAndMultiFileTorrentsFromNginx) {
  struct Case {
    const char *Name;
    std::vector<PayloadFile> Files;
  };
  const Case cases[] = {
      {"big file #1.bin", {{"big file #1.bin", Bytes(3 * 1024 * 1024 + 12345, 1)}}},
      {"multi set",
       {{"sub dir/a b#1.bin", Bytes(1024 * 1024 + 7, 2)},
        {"empty.txt", ""},
        {"caf\xc3\xa9/100%.bin", Bytes(300001, 3)},
        {"z.bin", Bytes(1, 4)}}},
  };
  for (const Case &one : cases) {
    SCOPED_TRACE(one.Name);
    Nginx.Process.Stop();
    Serve(one.Name, one.Files);
    FetchRun run = RunFetch(Temp.Path, {"--web-only", "--timeout-seconds", "60", Torrent({OurBase()}), Out()});
    ExpectDone(run);
    Sources sources = ReadSources(run.Output);
    EXPECT_EQ(sources.Peers, 0u);
    EXPECT_GT(sources.Web, 0u) << run.Output;
    std::string log = Nginx.AccessLog();
    EXPECT_NE(log.find("\" 206 "), std::string::npos) << log;
    EXPECT_EQ(log.find("\" 4"), std::string::npos) << log;
    RunCommand("rm -rf '" + Out() + "' '" + Root + "'");
  }
}

// nginx slowed to 1 MB/s a request, so the libtorrent seed named by opentracker joins in. nginx
// lets the first second's worth of every request through at once, so the pieces (one request
// each) are 4 MiB: a piece from nginx takes about three seconds.
TEST_F(WebFetch, WebSeedAndLibtorrentSeedBothDeliver) {
  FAIL_WITHOUT(HaveLibtorrent(), "python3-libtorrent");
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/opentracker"), "opentracker");
  constexpr int64_t kBigPiece = 4 * 1024 * 1024;
  Serve("mixed.bin", {{"mixed.bin", Bytes(4 * kBigPiece + 999, 5)}}, "limit_rate 1m;");
  std::string hash = HashHex(Torrent({OurBase()}, "http://127.0.0.1:9/announce", kBigPiece));
  ASSERT_EQ(hash.size(), 40u);
  Tracker tracker;
  ASSERT_TRUE(tracker.Start(hash)) << tracker.Process.ReadLog();
  std::string torrent = Torrent({OurBase()}, tracker.Announce(), kBigPiece);
  PeerProcess seed;
  ASSERT_NO_FATAL_FAILURE(StartSeed(torrent, hash, tracker, seed));
  FetchRun run = RunFetch(Temp.Path, {"--timeout-seconds", "60", torrent, Out()});
  ExpectDone(run);
  Sources sources = ReadSources(run.Output);
  EXPECT_GT(sources.Peers, 0u) << run.Output;
  EXPECT_GT(sources.Web, 0u) << run.Output;
}

TEST_F(WebFetch, BrokenOriginsBesideAGoodOneAndAlone) {
  // The good origin is held to a rate at which the download lasts a few seconds, so that every
  // broken origin is surely asked before the good one has served it all.
  Serve("odd.bin", {{"odd.bin", Bytes(2 * 1024 * 1024 + 4321, 6)}}, "limit_rate 512k;");
  const Fault faults[] = {Fault::NotFound, Fault::WrongRange, Fault::DiesHalfway, Fault::Stall};
  std::vector<std::unique_ptr<WebOrigin>> broken;
  std::vector<std::string> brokenUrls;
  for (Fault fault : faults) {
    broken.push_back(std::make_unique<WebOrigin>(fault));
    broken.back()->Serve("/odd.bin", Files[0].Data);
    brokenUrls.push_back(broken.back()->Url("/"));
  }
  // A broken origin gives its piece back when its request has failed, but a stall fails only at
  // two 15 s socket timeouts: the cases run side by side, each in folders of its own.
  std::vector<std::future<FetchRun>> runs;
  std::vector<std::unique_ptr<TempFolder>> temps;
  for (size_t at = 0; at < broken.size(); at++) {
    temps.push_back(std::make_unique<TempFolder>());
    std::string torrent = temps.back()->File("t.torrent");
    WriteFile(torrent, WebTorrent(Name, Files, 65536, "http://127.0.0.1:9/announce", {brokenUrls[at], OurBase()}, {}));
    std::vector<std::string> arguments = {"--web-only", "--timeout-seconds", "240", torrent, temps.back()->File("out")};
    runs.push_back(std::async(std::launch::async, RunFetch, temps.back()->Path, arguments, 250000));
  }
  for (size_t at = 0; at < broken.size(); at++) {
    SCOPED_TRACE(at);
    FetchRun run = runs[at].get();
    ExpectDone(run, temps[at]->File("out"));
    EXPECT_FALSE(broken[at]->Seen().empty()) << "the broken origin was asked";
  }
  // A torrent without our web-seed keys has nothing to fetch from when the peers are left out.
  FetchRun none = RunFetch(Temp.Path, {"--web-only", Torrent({}), Out()});
  EXPECT_EQ(none.Exit, 1) << none.Output;
  EXPECT_NE(none.Output.find("failed: --web-only, but the metainfo names no web seed"), std::string::npos) << none.Output;
  // With no good origin left the download cannot finish: the timeout says why.
  FetchRun run = RunFetch(Temp.Path, {"--web-only", "--timeout-seconds", "8", Torrent(brokenUrls), Out()});
  EXPECT_EQ(run.Exit, 2) << run.Output;
  EXPECT_EQ(run.Output.find("complete "), std::string::npos) << run.Output;
  EXPECT_NE(run.Output.find("timeout after 8 s"), std::string::npos) << run.Output;
  for (const std::string &url : brokenUrls) EXPECT_NE(run.Output.find("web seed " + url), std::string::npos) << run.Output;
  EXPECT_NE(run.Output.find("web seed dropped: "), std::string::npos) << run.Output;
}

// A web seed whose bodies break off half-way beside nginx, both in "reliable-list": the broken
// one hands its piece back when the second attempt of its request fails, and nginx, idle by then,
// takes it. The download takes the one 5 s retry longer than from nginx alone (the aim is at most
// twice that plus 5 s); the bound is looser still, yet far below the minute such a source used to
// hold the last piece.
TEST_F(WebFetch, AWebSeedThatBreaksOffHalfWayDoesNotHoldTheDownloadBehindNginx) {
  Serve("forty.bin", {{"forty.bin", Bytes(40 * 1024 * 1024, 8)}});
  WebOrigin broken(Fault::DiesHalfway);
  broken.Serve("/forty.bin", Files[0].Data);
  constexpr int64_t kPiece = 262144;
  std::string nginxOnly = Torrent({OurBase()}, "http://127.0.0.1:9/announce", kPiece);
  FetchRun alone = RunFetch(Temp.Path, {"--web-only", "--timeout-seconds", "120", nginxOnly, Out()});
  ExpectDone(alone);
  double nginxSeconds = CompleteSeconds(alone.Output);
  TempFolder temp, folder;
  std::string torrent = folder.File("t.torrent");
  WriteFile(torrent, WebTorrent(Name, Files, kPiece, "http://127.0.0.1:9/announce", {broken.Url("/"), OurBase()}, {}));
  FetchRun both = RunFetch(temp.Path, {"--web-only", "--timeout-seconds", "120", torrent, folder.File("out")}, 150000);
  ExpectDone(both, folder.File("out"));
  EXPECT_FALSE(broken.Seen().empty()) << "the broken origin was asked";
  double seconds = CompleteSeconds(both.Output);
  EXPECT_GE(seconds, 0) << both.Output;
  EXPECT_LT(seconds, 2 * nginxSeconds + 20) << "nginx alone: " << nginxSeconds << " s";
  std::printf("40 MiB: nginx alone %.2f s, beside a web seed that breaks off half-way %.2f s\n", nginxSeconds, seconds);
}

// 20 MiB from nginx into a 2 MiB tmpfs of a mount namespace of the test's own: the download
// stops at once with the disk's reason (exit 1), and after the tmpfs is given room the same
// command completes from what the first one verified.
TEST_F(WebFetch, AFullDiskStopsTheDownloadWithItsReasonAndARestartWithRoomCompletes) {
  Serve("big.bin", {{"big.bin", Bytes(20 * 1024 * 1024, 8)}});
  std::string torrent = Torrent({OurBase()}, "http://127.0.0.1:9/announce", 262144);
  std::string disk = Folder.File("disk");
  RunCommand("mkdir -p '" + disk + "'");
  auto fetch = [&](const char *name) {
    return "/usr/bin/env TMPDIR='" + Temp.Path + "' '" + FetchProgram() + "' --web-only --timeout-seconds 60 '" +
           torrent + "' '" + disk + "/out' > '" + Folder.File(name) + ".log' 2>&1; echo $? > '" + Folder.File(name) +
           ".exit'";
  };
  std::string script = "mount -t tmpfs -o size=2m tmpfs '" + disk + "' || exit 77; " + fetch("full") +
                       "; mount -o remount,size=64m '" + disk + "' && " + fetch("room") + "; cp '" + disk +
                       "/out/big.bin' '" + Folder.File("got.bin") + "'";
  WriteFile(Folder.File("full-disk.sh"), script + "\n");
  int status = 0;
  RunCommand("unshare -m --propagation private sh '" + Folder.File("full-disk.sh") + "'", &status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "the kernel refused a tmpfs in a mount namespace";
  std::string full = ReadFile(Folder.File("full.log"));
  EXPECT_EQ(ReadFile(Folder.File("full.exit")), "1\n") << full;
  EXPECT_NE(full.find("failed: Unable to write data to disk [" + disk + "/out/] (the disk is full)"),
            std::string::npos)
      << full;
  EXPECT_EQ(full.find("complete "), std::string::npos) << full;
  FetchRun room{std::stoi("0" + ReadFile(Folder.File("room.exit"))), ReadFile(Folder.File("room.log"))};
  EXPECT_EQ(room.Exit, 0) << room.Output;
  EXPECT_TRUE(ReadFile(Folder.File("got.bin")) == Files[0].Data);
  // What the first run verified stayed verified: the second fetched less than the whole.
  Sources sources = ReadSources(room.Output);
  EXPECT_GT(sources.Web, 0u) << room.Output;
  EXPECT_LT(sources.Web, Files[0].Data.size() - 1024 * 1024) << room.Output;
}

// 64 MiB from a libtorrent seed at 4 MiB/s takes 16 s, within a tenth.
TEST_F(WebFetch, TheRateLimitHoldsARealDownload) {
  FAIL_WITHOUT(HaveLibtorrent(), "python3-libtorrent");
  FAIL_WITHOUT(Peer_HaveProgram("/usr/bin/opentracker"), "opentracker");
  Name = "limited.bin";
  Files = {{"limited.bin", Bytes(64 * 1024 * 1024, 7)}};
  std::string path = Folder.File("t.torrent");
  WriteFile(path, MakeTorrent(Name, Files, 262144));
  std::string hash = HashHex(path);
  ASSERT_EQ(hash.size(), 40u);
  Tracker tracker;
  ASSERT_TRUE(tracker.Start(hash)) << tracker.Process.ReadLog();
  WriteFile(path, MakeTorrent(Name, Files, 262144, tracker.Announce()));
  PeerProcess seed;
  ASSERT_NO_FATAL_FAILURE(StartSeed(path, hash, tracker, seed));
  FetchRun run =
      RunFetch(Temp.Path, {"--down-limit", std::to_string(4 * 1024 * 1024), "--timeout-seconds", "60", path, Out()});
  ExpectDone(run);
  double seconds = CompleteSeconds(run.Output) - ReadSources(run.Output).FirstByte;
  EXPECT_GT(seconds, 16.0 * 0.9) << run.Output;
  EXPECT_LT(seconds, 16.0 * 1.1) << run.Output;
}

}  // namespace
