// The firewall entry over an in-memory list that stands in for a host firewall: adding once,
// removing what is listed, and the line of each failed step.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "net/firewall.h"
#include "tests/support/support.h"

namespace {

// Replaces the host's firewall with a set of paths, so the entry's own rules can be tested without
// touching the system. The tests call the Firewall functions, which reach the set through the
// kMemory table, and then check return values, log lines and the set itself. Both globals are
// shared by the tests, so each test creates a MemoryBackend before it calls Firewall_Create.
std::set<std::string> gListed;
// Zero lets the open succeed; 1 to 3 make it fail and report that step.
int gFailStep = 0;

int32_t MemoryOpen(echandle *profile, int *step) {
  *profile = 1;
  if (gFailStep) {
    *step = gFailStep;
    return -2147467259;  // E_FAIL
  }
  return 0;
}
void MemoryClose(echandle) {}
int32_t MemoryIsListed(echandle, const char *path, int *listed) {
  *listed = gListed.count(path) ? 1 : 0;
  return 0;
}
int32_t MemoryAdd(echandle, const char *path, const char *, int *) {
  gListed.insert(path);
  return 0;
}
int32_t MemoryRemove(echandle, const char *path) {
  gListed.erase(path);
  return 0;
}
const FirewallBackend kMemory = {MemoryOpen, MemoryClose, MemoryIsListed, MemoryAdd, MemoryRemove};

// Clears what an earlier test left and installs the table for one scope. Declared first in a test,
// it is destroyed last, after the log capture.
struct MemoryBackend {
  MemoryBackend() {
    gListed.clear();
    gFailStep = 0;
    Firewall_SetBackend(&kMemory);
  }
  ~MemoryBackend() { Firewall_SetBackend(nullptr); }
};

}  // namespace

TEST(Firewall, AddsOnceAndRemovesWhatIsListed) {
  MemoryBackend memory;
  FirewallStruct *f = nullptr;
  ASSERT_EQ(Firewall_Create(&f), 1);
  LogCapture log;
  EXPECT_EQ(Firewall_IsAuthorized(f, "/opt/orvo/korvane-orvo"), 0);
  EXPECT_EQ(Firewall_AddApplication(f, "/opt/orvo/korvane-orvo", "Orvo"), 1);
  EXPECT_EQ(Firewall_IsAuthorized(f, "/opt/orvo/korvane-orvo"), 1);
  EXPECT_EQ(Firewall_AddApplication(f, "/opt/orvo/korvane-orvo", "Orvo"), 0);
  // The set would swallow a second insert anyway, so the 0 and this line are what show the
  // refusal.
  EXPECT_TRUE(log.Contains("Application is already in the system (/opt/orvo/korvane-orvo)"));
  EXPECT_EQ(gListed.size(), 1u);
  EXPECT_EQ(Firewall_RemoveApplication(f, "/opt/orvo/korvane-orvo"), 1);
  EXPECT_EQ(Firewall_RemoveApplication(f, "/opt/orvo/korvane-orvo"), 0);
  EXPECT_TRUE(log.Contains("Application is not in the system (/opt/orvo/korvane-orvo)"));
  // A path that does not fit is refused, never cut to name another program.
  std::string longPath = "/" + std::string(400, 'p');
  EXPECT_EQ(Firewall_AddApplication(f, longPath.c_str(), "Orvo"), 0);
  // The one entry was removed above, so a shortened path would show up here.
  EXPECT_TRUE(gListed.empty());
  Firewall_Destroy(&f);
  EXPECT_EQ(f, nullptr);
}

TEST(Firewall, EachFailedStepHasItsLine) {
  MemoryBackend memory;
  const char *lines[] = {"Failed to get firewall manager", "Failed to get firewall policy",
                         "Failed to get firewall profile"};
  for (int step = 1; step <= 3; step++) {
    gFailStep = step;
    // A fresh capture for each step keeps an earlier step's line from satisfying this check.
    LogCapture log;
    FirewallStruct *f = nullptr;
    EXPECT_EQ(Firewall_Create(&f), 0);
    EXPECT_TRUE(log.Contains(lines[step - 1])) << log.Text;
  }
}
