// Whole swarms for the fetcher tests: an opentracker, deterministic payloads and their metainfo,
// seeds and leechers of python3-libtorrent, aria2 and transmission, and the fetcher under test
// (orvo-fetch, or the program named by ORVO_FETCH). Each test moves into a network namespace of
// its own where 127.0.0.0/8 and 10.77.0.0/16 are loopback, so every peer has an address of its own
// and tests never meet each other's peers. Addresses: the tracker and the fetcher's own host
// 10.77.0.1, seeds 10.77.0.1x, leechers 10.77.2.1x, stand-in fetchers 10.77.1.n.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/interop/peer_fixture.h"
#include "tests/support/support.h"

constexpr const char *kSwarmHost = "10.77.0.1";
constexpr int kSwarmTrackerPort = 6969;
constexpr int kSwarmFetchPort = 6881;

// tests/interop/NAME beside this file.
std::string Swarm_Script(const std::string &name);
bool Swarm_HaveLibtorrent();
// The fetcher under test: $ORVO_FETCH, else build/release/bench/orvo-fetch beside the test
// binary's build. Empty (with why) when neither exists.
std::string Swarm_FetcherPath(std::string *why);
// 1 when a TCP socket listens on ip:port (read from /proc/net/tcp, so nothing connects to it).
bool Swarm_IsListening(const std::string &ip, int port);
// Moves the calling thread into a fresh namespace with the lab ranges on loopback.
bool Swarm_EnterNamespace(std::string *why);

struct SwarmTorrent {
  std::string Metainfo;  // the .torrent file
  std::string Data;      // the folder holding Name (a complete copy)
  std::string Name;
  std::string Hash;      // hex info-hash
  std::vector<std::pair<std::string, int64_t>> Files;  // paths below Data, and sizes
  int64_t Bytes = 0;
};

enum SwarmLayout { kSwarmSingle, kSwarmMulti };
// A deterministic payload under folder/data and its metainfo (made with mktorrent) announcing to
// the swarm's tracker. Single: one file of singleBytes; multi: files of odd sizes (one empty)
// in subfolders, pieces straddling the files.
bool Swarm_MakeTorrent(const std::string &folder, SwarmLayout layout, int64_t singleBytes, SwarmTorrent *torrent);
// Every file of the torrent under folder has the payload's SHA-1, and no file name anywhere
// under folder ends in ".partial". Reports mismatches as test failures. Transmission never makes
// empty files, so a check of its download passes emptyOptional.
void Swarm_ExpectSameFiles(const SwarmTorrent &torrent, const std::string &folder, bool emptyOptional = false);
// A complete copy of the payload in a fresh folder (for a fetcher that seeds).
std::string Swarm_CopyData(const SwarmTorrent &torrent, const std::string &folder);

struct OpenTracker {
  bool Start();  // on kSwarmHost:kSwarmTrackerPort, whitelist empty
  bool Allow(const std::string &hash);  // whitelists the info-hash and waits until it is loaded
  PeerProcess Process;
};

enum SwarmClient { kSwarmLibtorrent, kSwarmAria2, kSwarmTransmission };
const char *Swarm_ClientName(SwarmClient client);
// false (with why) when the client's programs are not installed; libtorrent is always there.
bool Swarm_HaveClient(SwarmClient client, std::string *why);

// One seed or leecher of a real client on its own address and port.
struct SwarmPeer {
  // Seeds the complete copy in torrent.Data; true once it is seeding (it has checked the data
  // and listens). encrypted forces MSE with RC4; upLimit (bytes/s, libtorrent only) caps it.
  bool Seed(SwarmClient client, const SwarmTorrent &torrent, bool encrypted, int64_t upLimit = 0);
  // Starts a download into Folder/get.
  bool Leech(SwarmClient client, const SwarmTorrent &torrent);
  // Waits for the leecher to finish; true when the client says it has every byte.
  bool WaitComplete(int timeoutMs);
  std::string Download() const { return Process.Folder + "/get"; }
  SwarmClient Client = kSwarmLibtorrent;
  std::string Ip;
  int Port = 0;
  int RpcPort = 0;  // transmission
  PeerProcess Process;

 private:
  bool StartClient(SwarmClient client, const SwarmTorrent &torrent, bool seed, bool encrypted, int64_t upLimit);
  std::string Remote(const std::string &arguments) const;
};

// One run of the fetcher under test. number picks the address of a stand-in (10.77.1.number);
// orvo-fetch takes no address and is always kSwarmHost.
struct SwarmFetch {
  bool Start(const std::string &fetcher, int number, const SwarmTorrent &torrent, const std::string &folder,
             const std::vector<std::string> &options, int port = kSwarmFetchPort);
  bool WaitExit(int timeoutMs, int *exitCode);
  std::string Out() const;  // stdout
  std::string Err() const { return Process.ReadLog(); }  // stderr
  int CompleteLines() const;  // lines of stdout that start "complete "
  double LastPercent() const;  // the last percentage on stderr (-1 when none yet)
  std::vector<double> Percents() const;
  PeerProcess Process;
  bool StandIn = false;
  std::string Ip;
};

// Expects exit code 0, exactly one "complete BYTES SECONDS" line with the torrent's size and the
// payload's bytes in folder.
void Swarm_ExpectFetched(SwarmFetch &fetch, const SwarmTorrent &torrent, const std::string &folder);

// A test in a namespace of its own with the fetcher found; Make adds a torrent and (unless the
// test brings its own tracker) a real tracker that accepts it. Skips when a tool is missing.
struct SwarmTest : testing::Test {
  void SetUp() override;
  void Make(SwarmLayout layout, int64_t singleBytes = (3 << 20) + 12345, bool withTracker = true);
  TempFolder files;
  OpenTracker tracker;
  SwarmTorrent torrent;
  std::string fetcher;
};
