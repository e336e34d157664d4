// The private swarm of tools/demo_swarm.py (opentracker, a python3-libtorrent seed, the metainfo
// over HTTP) as a child process, and the screenshot goldens of the default skin: what the tests
// of the program, on Linux and under wine, meet it with.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/peer_fixture.h"
#include "tests/support/support.h"

namespace demo_test {

namespace fs = std::filesystem;

constexpr int kSwarmStartMs = 60000;

inline bool WaitFor(const std::function<bool()> &condition, int timeoutMs, int stepMs = 100) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return condition();
}

// The swarm of tools/demo_swarm.py, as a child process.
struct Swarm {
  bool Start(int mib, int upLimit) {
    std::vector<std::string> argv = {"/usr/bin/python3", Test_SourcePath("tools/demo_swarm.py"), "swarm",
                                     Process.Folder + "/swarm", "--mib", std::to_string(mib)};
    if (upLimit > 0) {
      argv.push_back("--up-limit");
      argv.push_back(std::to_string(upLimit));
    }
    std::string env = Process.Folder + "/swarm/swarm.env";
    if (!Process.Start("swarm", argv, [&] { return fs::exists(env); }, kSwarmStartMs)) return false;
    std::ifstream in(env);
    for (std::string line; std::getline(in, line);) {
      size_t equal = line.find('=');
      if (equal != std::string::npos) Values[line.substr(0, equal)] = line.substr(equal + 1);
    }
    return !Values["metainfo_url"].empty();
  }
  std::string Get(const std::string &key) { return Values[key]; }
  bool MetainfoFetched(const std::string &path) const {
    return Process.ReadLog().find("\"GET " + path) != std::string::npos;
  }
  // Every payload file in folder with its SHA-1 and no ".partial" left.
  bool Verified(const std::string &folder, std::string *problems = nullptr) {
    int status = 0;
    std::string out = RunCommand("/usr/bin/python3 " + Test_SourcePath("tools/demo_swarm.py") + " verify " + Process.Folder +
                                     "/swarm '" + folder + "' 2>&1",
                                 &status);
    if (problems != nullptr) *problems = out;
    return status == 0;
  }
  // The bytes the seed has sent over every connection so far (-1 before its first report).
  long long Sent() {
    std::istringstream fields(LastReport());
    std::string time;
    long long sent = -1;
    fields >> time >> sent;
    return sent;
  }
  // The connected peer's pieces as its handshake announced them (we send no Have to a seed);
  // false while none is connected.
  bool PeerProgress(double *progress) {
    std::istringstream fields(LastReport());
    std::string time, sent, peer;
    if (!(fields >> time >> sent >> peer)) return false;
    size_t equal = peer.find('=');
    *progress = equal == std::string::npos ? 0 : atof(peer.c_str() + equal + 1);
    return true;
  }
  std::string LastReport() {
    std::ifstream in(Process.Folder + "/swarm/peers.log");
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    return last;
  }
  void Signal(int number) { kill(Process.Pid, number); }
  PeerProcess Process;
  std::map<std::string, std::string> Values;
};

// The number of pixels in which the shot's region at (x, y) differs from the small golden
// tests/fixtures/client/NAME.png, as ImageMagick's compare prints it ("0" when equal); a region
// that differs is kept beside the shot as NAME-seen.png.
inline std::string RegionDifference(const std::string &shot, int x, int y, const std::string &name) {
  std::string golden = Test_SourcePath("tests/fixtures/client/" + name + ".png");
  std::string size = RunCommand("/usr/bin/identify -format '%wx%h' '" + golden + "'");
  std::string seen = fs::path(shot).parent_path().string() + "/" + name + "-seen.png";
  RunCommand("/usr/bin/convert '" + shot + "' -crop " + size + "+" + std::to_string(x) + "+" + std::to_string(y) +
             " +repage -strip '" + seen + "'");
  std::string difference = RunCommand("/usr/bin/compare -metric AE '" + seen + "' '" + golden + "' null: 2>&1");
  if (difference == "0") fs::remove(seen);
  return difference;
}

inline void ExpectRegionIs(const std::string &shot, int x, int y, const std::string &name) {
  EXPECT_EQ("0", RegionDifference(shot, x, y, name))
      << name << " differs from what the window shows at " << x << "," << y << " (see "
      << fs::path(shot).parent_path().string() + "/" + name + "-seen.png)";
}

}  // namespace demo_test
