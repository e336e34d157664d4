// orvo-fetch run as a program by the interop tests, with the real peers around it: opentracker
// with a whitelisted hash, and the info hash as libtorrent reads it.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/BASE/engine_fixture.h"
#include "tests/interop/lt_fixture.h"
#include "tests/interop/peer_fixture.h"
#include "tests/support/support.h"

namespace fetch_test {

using namespace engine_test;

inline std::string FetchProgram() { return Test_BuildPath("bench/orvo-fetch"); }

struct FetchRun {
  int Exit = -99;
  std::string Output;
};

// Runs orvo-fetch to its end with its own temporary folder (so its resume files stay apart).
inline FetchRun RunFetch(const std::string &temp, const std::vector<std::string> &arguments, int limitMs = 90000) {
  PeerProcess process;
  std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + temp, FetchProgram()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  FetchRun run;
  if (!process.Start("fetch", argv, [] { return true; }, 1000)) return run;
  if (!process.Wait(limitMs, &run.Exit)) run.Exit = -98;
  run.Output = process.ReadLog();
  return run;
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

inline std::string HashHex(const std::string &torrent) {
  return RunCommand("/usr/bin/python3 -c \"import libtorrent as lt; print(lt.torrent_info('" + torrent +
                    "').info_hash())\" | tr -d '\\n'");
}

}  // namespace fetch_test
