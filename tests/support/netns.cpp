// Linux only: network namespaces are the Linux kernel's.
// Test namespaces: unshare(CLONE_NEWNET) on a thread of its own, and named namespaces through ip.
#include "tests/support/netns.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tests/support/support.h"

// Drives the ip tool through Shell, which folds stderr into the captured text so a failure reason
// can carry the tool's own message. NetnsEnter moves the calling thread and never moves it back,
// so NetnsThread spends a new thread on it. NamedNetns ties a namespace to an object's lifetime
// instead.
bool Shell(const std::string &command, std::string *output) {
  int status = 0;
  std::string text = RunCommand(command + " 2>&1", &status);
  if (output != nullptr) *output = text;
  return status == 0;
}

bool NetnsEnter(const char *extraRange, std::string *why) {
  // Must come first: the ip commands below are forked from this thread and so act on the new
  // namespace.
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return false;
  }
  std::string out;
  if (!Shell("ip link set lo up", &out)) {
    *why = "ip link set lo up: " + out;
    return false;
  }
  if (extraRange != nullptr && !Shell(std::string("ip addr add ") + extraRange + " dev lo", &out)) {
    *why = std::string("ip addr add ") + extraRange + ": " + out;
    return false;
  }
  return true;
}

bool NetnsThread(const std::function<void()> &body, std::string *why) {
  bool made = false;
  std::string reason;
  std::thread thread([&] {
    if (!NetnsEnter(nullptr, &reason)) return;
    made = true;
    body();
  });
  // After the join, made and reason, written by the thread through references, can be read without
  // a lock.
  thread.join();
  if (why != nullptr) *why = reason;
  return made;
}

NamedNetns::NamedNetns(const std::string &prefix) {
  Name = prefix + "-" + std::to_string(getpid());
  // Clears a leftover of the same name, which would make the add fail; usually there is none, so
  // the result is ignored.
  Shell("ip netns del " + Name);
  Made = Shell("ip netns add " + Name) && Shell("ip netns exec " + Name + " ip link set lo up");
}

NamedNetns::~NamedNetns() {
  if (Made) Shell("ip netns del " + Name);
}

std::string NamedNetns::Exec(const std::string &command, int *status) const {
  int code = 0;
  std::string text = RunCommand("ip netns exec " + Name + " sh -c '" + command + "' 2>&1", &code);
  if (status != nullptr) *status = code;
  return text;
}
