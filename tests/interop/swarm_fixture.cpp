// Swarm fixtures: the tracker, payloads, real client peers and the fetcher under test.
#include "tests/interop/swarm_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/netns.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls every 50 ms. The check after the loop counts a condition that came true during the last
// sleep, and gives a timeout of 0 one look.
bool WaitFor(const std::function<bool()> &done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    Sleep(50);
  }
  return done();
}

// For the shell, which takes all between single quotes literally; the text itself must hold no
// single quote.
std::string Quote(const std::string &text) { return "'" + text + "'"; }

// The same size and seed give the same bytes on every run. Zero bytes skip the loop but still
// leave an empty file, because opening the stream creates it.
bool WritePayload(const std::string &path, int64_t bytes, uint64_t seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  // The odd factor spreads small seeds such as 1, 2 and 3 far apart. The added 1 keeps seed 0 from
  // giving state 0, which the shifts and xors below could never leave.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  std::vector<char> block(65536);
  for (int64_t done = 0; done < bytes;) {
    for (size_t i = 0; i < block.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      memcpy(&block[i], &state, 8);
    }
    // The last block is cut to what is left: 300001 bytes are four whole blocks (262144) and then
    // 37857 bytes.
    int64_t part = std::min<int64_t>(bytes - done, static_cast<int64_t>(block.size()));
    out.write(block.data(), part);
    done += part;
  }
  return static_cast<bool>(out);
}

// sha1sum prints the hash, then spaces and the path, so the part before the first space is the
// hash. A file it can't read gives an empty result, so callers first check that the file is there.
std::string Sha1(const std::string &path) {
  std::string line = RunCommand("sha1sum " + Quote(path) + " 2>/dev/null");
  return line.substr(0, line.find(' '));
}

}  // namespace

std::string Swarm_Script(const std::string &name) { return Test_SourcePath("tests/interop/" + name); }

// Asks the same /usr/bin/python3 that later runs the peer scripts; another interpreter on the PATH
// could have other modules.
bool Swarm_HaveLibtorrent() {
  int status = 0;
  RunCommand("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1", &status);
  return status == 0;
}

// A non-empty ORVO_FETCH wins over the built program. If it names a file that can't be read, that
// is an error and not a reason to fall back, so a mistyped path can't quietly test something else.
std::string Swarm_FetcherPath(std::string *why) {
  if (const char *named = getenv("ORVO_FETCH"); named != nullptr && *named != 0) {
    // Reading is enough here, since a .py fetcher is handed to python3 and needs no execute bit.
    if (access(named, R_OK) == 0) return fs::absolute(named).string();
    *why = std::string("ORVO_FETCH names ") + named + ", which does not exist";
    return "";
  }
  fs::path built = Test_BuildPath("bench/orvo-fetch");
  if (access(built.c_str(), X_OK) == 0) return built.string();
  *why = "no fetcher to test: " + built.string() + " is not built and ORVO_FETCH is not set "
         "(ORVO_FETCH=tests/interop/lt_fetch.py runs the stand-in)";
  return "";
}

// Looks in the kernel's socket table instead of connecting, so the peer never sees a stray
// connection. The table covers IPv4 sockets of the caller's network namespace, so the caller has
// to be in the same one as the peer.
bool Swarm_IsListening(const std::string &ip, int port) {
  in_addr address = {};
  if (inet_pton(AF_INET, ip.c_str(), &address) != 1) return false;
  char wanted[32];
  // /proc/net/tcp prints the address as the hex of its 32-bit value in host order.
  snprintf(wanted, sizeof(wanted), "%08X:%04X", address.s_addr, port);
  char any[32];
  snprintf(any, sizeof(any), "00000000:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // 0A is the kernel's code for the LISTEN state; connections already made from the same port
    // have other codes and don't count.
    if (state == "0A" && (local == wanted || local == any)) return true;
  }
  return false;
}

bool Swarm_EnterNamespace(std::string *why) { return NetnsEnter("10.77.0.1/16", why); }

// Writes the payload, has mktorrent hash it, then reads the info hash back through libtorrent. The
// tracker need not run yet, as its announce address is fixed.
bool Swarm_MakeTorrent(const std::string &folder, SwarmLayout layout, int64_t singleBytes, SwarmTorrent *torrent) {
  torrent->Data = folder + "/data";
  torrent->Files.clear();
  // mktorrent takes the piece length as a power of two: 15 is 32 KiB, 16 is 64 KiB and 18 is 256
  // KiB. A single file of 2 MiB thus has 32 pieces.
  int pieceExponent = 15;
  if (layout == kSwarmSingle) {
    torrent->Name = "single.bin";
    torrent->Files = {{"single.bin", singleBytes}};
    pieceExponent = singleBytes > (64 << 20) ? 18 : 16;
  } else {
    torrent->Name = "multi";
    // The first file is 32 pieces of 32 KiB and 17 bytes over, so a file that follows it starts
    // inside a piece. The empty file and the one of a single byte cover the smallest sizes.
    torrent->Files = {{"multi/a.bin", (1 << 20) + 17},
                      {"multi/sub/b.bin", 300001},
                      {"multi/sub/deeper/c.txt", 4321},
                      {"multi/sub/empty.bin", 0},
                      {"multi/z.bin", 1}};
  }
  torrent->Bytes = 0;
  // Each file gets its own seed, so data written to the wrong file shows up as a different hash.
  uint64_t seed = 1;
  for (const auto &[name, bytes] : torrent->Files) {
    if (!WritePayload(torrent->Data + "/" + name, bytes, seed++)) return false;
    torrent->Bytes += bytes;
  }
  torrent->Metainfo = folder + "/" + torrent->Name + ".torrent";
  std::string announce = "http://" + std::string(kSwarmHost) + ":" + std::to_string(kSwarmTrackerPort) + "/announce";
  std::string out;
  if (!Shell("mktorrent -l " + std::to_string(pieceExponent) + " -a " + announce + " -o " + Quote(torrent->Metainfo) + " " +
                 Quote(torrent->Data + "/" + torrent->Name),
             &out)) {
    ADD_FAILURE() << "mktorrent: " << out;
    return false;
  }
  std::string hash = RunCommand("/usr/bin/python3 -c 'import sys, libtorrent as lt; print(lt.torrent_info(sys.argv[1]).info_hash())' " +
                                Quote(torrent->Metainfo));
  // Keeps the 40 hex digits of a SHA-1 hash and drops the newline. Output shorter than that, as
  // when the command prints nothing, makes the function return false.
  torrent->Hash = hash.substr(0, 40);
  return torrent->Hash.size() == 40;
}

// Reports every difference instead of stopping at the first. With emptyOptional a missing file of
// zero length is accepted, but one that exists is still checked.
void Swarm_ExpectSameFiles(const SwarmTorrent &torrent, const std::string &folder, bool emptyOptional) {
  for (const auto &[name, bytes] : torrent.Files) {
    std::string got = folder + "/" + name;
    std::error_code error;
    if (bytes == 0 && emptyOptional && !fs::exists(got, error)) continue;
    EXPECT_TRUE(fs::is_regular_file(got, error)) << got << " is missing";
    // EXPECT_TRUE doesn't leave the loop, so a missing file is skipped here before its size and
    // hash are asked for.
    if (!fs::is_regular_file(got, error)) continue;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(got, error)), bytes) << got;
    EXPECT_EQ(Sha1(got), Sha1(torrent.Data + "/" + name)) << got << " differs from the payload";
  }
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    // The length is tested first because size() - 8 would wrap around for a shorter name and make
    // compare throw.
    EXPECT_FALSE(name.size() >= 8 && name.compare(name.size() - 8, 8, ".partial") == 0) << it->path() << " left behind";
  }
}

std::string Swarm_CopyData(const SwarmTorrent &torrent, const std::string &folder) {
  fs::create_directories(folder);
  fs::copy(torrent.Data, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return folder;
}

bool OpenTracker::Start() {
  const std::string &root = Process.Folder;
  // opentracker drops to nobody inside its root, which must be able to read the whitelist.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  // Starts with an empty list, so no torrent is served until Allow() adds its hash.
  std::ofstream(root + "/whitelist.txt").close();
  fs::permissions(root + "/whitelist.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read);
  std::ofstream config(root + "/opentracker.conf");
  config << "listen.tcp_udp " << kSwarmHost << ":" << kSwarmTrackerPort << "\n"
         << "tracker.rootdir " << root << "\n"
         << "tracker.user nobody\n"
         // The path is inside the root it changes into.
         << "access.whitelist /whitelist.txt\n";
  // Closing flushes the text to disk before opentracker reads it.
  config.close();
  return Process.Start("opentracker", {"/usr/bin/opentracker", "-f", root + "/opentracker.conf"},
                       [] { return Swarm_IsListening(kSwarmHost, kSwarmTrackerPort); }, 10000);
}

// Needs a started tracker. SIGHUP makes opentracker read its whitelist again, but in its own time,
// so this returns only once the tracker knows the hash or 30 s have passed.
bool OpenTracker::Allow(const std::string &hash) {
  std::ofstream(Process.Folder + "/whitelist.txt", std::ios::app) << hash << "\n";
  // The test on Pid also keeps kill() from getting 0 or a negative number, which would signal
  // whole groups of processes.
  if (Process.Pid <= 0 || kill(Process.Pid, SIGHUP) != 0) return false;
  return Peer_WaitForTrackerToKnow("http://" + std::string(kSwarmHost) + ":" + std::to_string(kSwarmTrackerPort) +
                                       "/announce",
                                   hash, 30000);
}

// libtorrent adds no tools to the list and so passes here; SwarmTest::SetUp checks for it on its
// own.
bool Swarm_HaveClient(SwarmClient client, std::string *why) {
  std::vector<std::string> tools;
  if (client == kSwarmAria2) tools = {"aria2c"};
  if (client == kSwarmTransmission) tools = {"transmission-daemon", "transmission-remote"};
  for (const std::string &tool : tools) {
    if (!Peer_HaveProgram(tool)) {
      *why = tool + " is missing";
      return false;
    }
  }
  return true;
}

const char *Swarm_ClientName(SwarmClient client) {
  switch (client) {
    case kSwarmLibtorrent: return "libtorrent";
    case kSwarmAria2: return "aria2";
    case kSwarmTransmission: return "transmission";
  }
  return "?";
}

// Address and port follow from the client kind, so one seed of each kind can run side by side, but
// not two of the same kind. Leech() uses other addresses, ports and an RPC port of its own, which
// lets a seed and a leech of the same client share a test.
bool SwarmPeer::Seed(SwarmClient client, const SwarmTorrent &torrent, bool encrypted, int64_t upLimit) {
  Ip = "10.77.0." + std::to_string(11 + client);
  Port = 20011 + client;
  RpcPort = 9091;
  return StartClient(client, torrent, true, encrypted, upLimit);
}

bool SwarmPeer::Leech(SwarmClient client, const SwarmTorrent &torrent) {
  Ip = "10.77.2." + std::to_string(11 + client);
  Port = 20021 + client;
  RpcPort = 9092;
  return StartClient(client, torrent, false, false, 0);
}

// The arguments go to the shell as they are, so callers quote paths themselves. Error output is
// part of the result, which lets StartClient show why an add failed.
std::string SwarmPeer::Remote(const std::string &arguments) const {
  return RunCommand("transmission-remote 127.0.0.1:" + std::to_string(RpcPort) + " " + arguments + " 2>&1");
}

// A seed serves the payload folder in place, while a leech gets its own download folder. Only
// libtorrent applies upLimit; the other two ignore it.
bool SwarmPeer::StartClient(SwarmClient client, const SwarmTorrent &torrent, bool seed, bool encrypted,
                            int64_t upLimit) {
  Client = client;
  std::string folder = seed ? torrent.Data : Download();
  fs::create_directories(folder);
  std::string port = std::to_string(Port);
  if (client == kSwarmLibtorrent) {
    std::vector<std::string> argv = {"/usr/bin/python3", Swarm_Script("swarm_lt.py"), seed ? "seed" : "get",
                                     torrent.Metainfo, folder, "--ip", Ip, "--port", port};
    if (encrypted) argv.insert(argv.end(), {"--enc", "forced", "--rc4"});
    if (upLimit > 0) argv.insert(argv.end(), {"--up-limit", std::to_string(upLimit)});
    std::string want = seed ? "SEEDING" : "";
    return Process.Start("libtorrent", argv, [&] { return Process.ReadLog().find(want) != std::string::npos; }, 30000);
  }
  if (client == kSwarmAria2) {
    // DHT, local discovery and peer exchange are off, so peers are found through the tracker
    // alone.
    std::vector<std::string> argv = {"aria2c", "--interface=" + Ip, "--listen-port=" + port, "--enable-dht=false",
                                     "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                                     "--disable-ipv6=true", "--file-allocation=none", "--summary-interval=0",
                                     "--console-log-level=notice", "--dir=" + folder, "--bt-stop-timeout=0"};
    if (seed) {
      // The integrity check makes aria2 hash the files already there, and a ratio of 0.0 lets it
      // seed without end.
      argv.insert(argv.end(), {"--check-integrity=true", "--seed-ratio=0.0"});
    } else {
      // No seeding time makes aria2 exit when the download is done, which WaitComplete() relies
      // on.
      argv.insert(argv.end(), {"--seed-time=0"});
    }
    if (encrypted) argv.insert(argv.end(), {"--bt-require-crypto=true", "--bt-min-crypto-level=arc4"});
    argv.push_back(torrent.Metainfo);
    if (!seed) return Process.Start("aria2", argv, [] { return true; }, 1000);
    // aria2 never says it seeds: it says the check passed, then opens its port.
    return Process.Start("aria2", argv,
                         [&] {
                           return Process.ReadLog().find("Verification finished successfully") != std::string::npos &&
                                  Swarm_IsListening(Ip, Port);
                         },
                         30000);
  }
  std::string config = Process.Folder + "/config";
  fs::create_directories(config);
  std::ofstream settings(config + "/settings.json");
  // The daemon reads these settings as it starts, so they are written and closed first. Encryption
  // 2 requires it and 1 only prefers it. Partial files keep their final names.
  settings << "{\n"
           << "  \"bind-address-ipv4\": \"" << Ip << "\",\n"
           << "  \"peer-port\": " << Port << ",\n"
           << "  \"peer-port-random-on-start\": false,\n"
           << "  \"rpc-enabled\": true,\n"
           << "  \"rpc-bind-address\": \"127.0.0.1\",\n"
           << "  \"rpc-port\": " << RpcPort << ",\n"
           << "  \"rpc-authentication-required\": false,\n"
           << "  \"rpc-whitelist-enabled\": false,\n"
           << "  \"rpc-host-whitelist-enabled\": false,\n"
           << "  \"dht-enabled\": false,\n"
           << "  \"lpd-enabled\": false,\n"
           << "  \"pex-enabled\": false,\n"
           << "  \"utp-enabled\": false,\n"
           << "  \"port-forwarding-enabled\": false,\n"
           << "  \"encryption\": " << (encrypted ? 2 : 1) << ",\n"
           << "  \"download-dir\": \"" << folder << "\",\n"
           << "  \"incomplete-dir-enabled\": false,\n"
           << "  \"rename-partial-files\": false,\n"
           << "  \"ratio-limit-enabled\": false,\n"
           << "  \"idle-seeding-limit-enabled\": false,\n"
           << "  \"start-added-torrents\": true,\n"
           << "  \"message-level\": 2\n"
           << "}\n";
  settings.close();
  int rpc = RpcPort;
  // With -f the daemon stays in the foreground, so Process holds the daemon itself and not a
  // parent that exits at once.
  if (!Process.Start("transmission", {"transmission-daemon", "-f", "-g", config},
                     [rpc] { return Swarm_IsListening("127.0.0.1", rpc); }, 20000)) {
    return false;
  }
  std::string added = Remote("-a " + Quote(torrent.Metainfo) + " -w " + Quote(folder));
  if (added.find("success") == std::string::npos) {
    ADD_FAILURE() << "transmission-remote -a: " << added;
    return false;
  }
  // A leech is ready once its torrent is added; WaitComplete() follows its progress.
  if (!seed) return true;
  // A seed has checked its data once it reports all of it, and then opens its port.
  return WaitFor([&] { return Remote("-t 1 -i").find("Percent Done: 100%") != std::string::npos && Swarm_IsListening(Ip, Port); },
                 30000);
}

// transmission-daemon keeps running after a download, so its progress is polled; torrent 1 is the
// only one added. The other clients must exit by themselves with code 0.
bool SwarmPeer::WaitComplete(int timeoutMs) {
  if (Client == kSwarmTransmission) {
    return WaitFor([&] { return Remote("-t 1 -i").find("Percent Done: 100%") != std::string::npos; }, timeoutMs);
  }
  int code = -1;
  return Process.Wait(timeoutMs, &code) && code == 0;
}

bool SwarmFetch::Start(const std::string &fetcher, int number, const SwarmTorrent &torrent, const std::string &folder,
                       const std::vector<std::string> &options, int port) {
  StandIn = fetcher.size() > 3 && fetcher.compare(fetcher.size() - 3, 3, ".py") == 0;
  Ip = StandIn ? "10.77.1." + std::to_string(number) : kSwarmHost;
  // The fetcher keeps its resume files below $TMPDIR; one folder per download keeps tests and
  // fetchers of the same torrent apart, and the same one for a restart into the same folder.
  std::string temp = folder + ".tmp";
  fs::create_directories(temp);
  std::vector<std::string> argv = {"env", "TMPDIR=" + temp};
  if (StandIn) argv.insert(argv.end(), {"/usr/bin/python3", fetcher, "--ip", Ip});
  else argv.push_back(fetcher);
  argv.insert(argv.end(), {"--port", std::to_string(port)});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {torrent.Metainfo, folder});
  // Standard output gets its own file, so the "complete" lines that Out() returns aren't mixed
  // with the progress text.
  Process.OutPath = Process.Folder + "/fetch.out";
  return Process.Start("fetch", argv, [] { return true; }, 1000);
}

bool SwarmFetch::WaitExit(int timeoutMs, int *exitCode) { return Process.Wait(timeoutMs, exitCode); }

std::string SwarmFetch::Out() const { return ReadFileText(Process.OutPath); }

int SwarmFetch::CompleteLines() const {
  std::istringstream lines(Out());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) count += line.rfind("complete ", 0) == 0;
  return count;
}

// Takes the first percentage of each line in the order printed: a line with "40.5 %" gives 40.5,
// and a line without one adds nothing.
std::vector<double> SwarmFetch::Percents() const {
  std::vector<double> found;
  std::istringstream lines(Err());
  std::string line;
  static const std::regex percent("([0-9]+(\\.[0-9]+)?) ?%");
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_search(line, match, percent)) found.push_back(std::stod(match[1]));
  }
  return found;
}

// Gives -1 before the first progress line, so a wait for "at least 40" simply goes on.
double SwarmFetch::LastPercent() const {
  std::vector<double> found = Percents();
  return found.empty() ? -1 : found.back();
}

void Swarm_ExpectFetched(SwarmFetch &fetch, const SwarmTorrent &torrent, const std::string &folder) {
  EXPECT_EQ(fetch.CompleteLines(), 1) << "stdout:\n" << fetch.Out();
  std::string out = fetch.Out();
  // Only a "complete " at the start of a line counts. The second form finds the newline before it,
  // so the search below starts at that newline and then skips the 9 characters of the word and its
  // space.
  size_t at = out.rfind("complete ", 0) == 0 ? 0 : out.find("\ncomplete ");
  // Both values stay -1 if there is no such line, and then both checks below fail.
  int64_t bytes = -1;
  double seconds = -1;
  if (at != std::string::npos) {
    std::istringstream line(out.substr(out.find("complete ", at) + 9));
    line >> bytes >> seconds;
  }
  EXPECT_EQ(bytes, torrent.Bytes) << out;
  EXPECT_GE(seconds, 0) << out;
  Swarm_ExpectSameFiles(torrent, folder);
}

// Looks for the tools before entering the namespace. A fatal failure here keeps googletest from
// running the test body.
void SwarmTest::SetUp() {
  FAIL_WITHOUT(Swarm_HaveLibtorrent(), "python3-libtorrent");
  for (const char *tool : {"opentracker", "mktorrent"}) {
    FAIL_WITHOUT(Peer_HaveProgram(tool), tool);
  }
  std::string why;
  fetcher = Swarm_FetcherPath(&why);
  if (fetcher.empty()) GTEST_FAIL() << why;
  ASSERT_TRUE(Swarm_EnterNamespace(&why)) << why;
}

// The torrent comes first because Allow() needs its hash. Without a tracker the announce address
// stays free, and a test can put a tracker of its own there.
void SwarmTest::Make(SwarmLayout layout, int64_t singleBytes, bool withTracker) {
  ASSERT_TRUE(Swarm_MakeTorrent(files.Path, layout, singleBytes, &torrent));
  if (!withTracker) return;
  ASSERT_TRUE(tracker.Start()) << tracker.Process.ReadLog();
  ASSERT_TRUE(tracker.Allow(torrent.Hash));
}
