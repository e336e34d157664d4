// Linux only: disks that fill up, for the tests of full disks: a small tmpfs in a mount namespace
// of a forked child (the namespace must not outlive the test).
#pragma once
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

// In a mount namespace this process enters, a tmpfs of `size` (such as "256k") on folder, which
// is made first: a disk that fills up. false when the kernel refuses.
inline bool MountSmallDisk(const std::string &folder, const std::string &size) {
  mkdir(folder.c_str(), 0700);
  return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

// Runs body in a child process (for a mount namespace of its own) and gives its exit status, or
// -1 when it did not exit.
inline int ExitOfChild(const std::function<int()> &body) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
