// The peer fixture itself: a test binary that dies without running a destructor leaves none of
// its peers running, their own children included.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/interop/peer_fixture.h"
#include "tests/support/support.h"

namespace {

constexpr char kChildFlag[] = "ORVO_PEER_FIXTURE_CHILD";

// Gone, or a zombie that nothing runs any more.
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(PeerFixture, APeerAndItsChildrenEndWithATestBinaryThatAborts) {
  if (const char *pids = getenv(kChildFlag)) {
    // The child run: a peer whose shell starts a child of its own, then an abort, as a failed
    // check in code built without exceptions ends a test binary.
    PeerProcess peer;
    std::string file = pids;
    ASSERT_TRUE(peer.Start("sleeper", {"/bin/sh", "-c", "sleep 300 & echo $$ $! > '" + file + ".tmp'; mv '" + file +
                                                            ".tmp' '" + file + "'; wait"},
                           [&] { return access(file.c_str(), F_OK) == 0; }, 10000));
    abort();
  }
  TempFolder folder;
  std::string file = folder.File("pids");
  int status = 0;
  RunCommand(std::string(kChildFlag) + "='" + file + "' '" + Test_BuildPath("tests/orvo_interop_tests") +
                 "' --gtest_filter=PeerFixture.APeerAndItsChildrenEndWithATestBinaryThatAborts >/dev/null 2>&1",
             &status);
  EXPECT_NE(status, 0) << "the child run aborts";
  std::vector<pid_t> started;
  std::istringstream words(ReadFileText(file));
  for (pid_t pid = 0; words >> pid;) started.push_back(pid);
  ASSERT_EQ(started.size(), 2u) << "the peer and its child";
  for (pid_t pid : started) {
    bool ended = false;
    for (int wait = 0; wait < 100 && !(ended = Ended(pid)); wait++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ended) << pid << " outlived the test binary";
    if (!ended) kill(pid, SIGKILL);
  }
}

}  // namespace
