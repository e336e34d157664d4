// Windows only: the POSIX calls the tests use, over the runtime library's own. The Windows test
// build includes this in every test source (see tests/CMakeLists.txt).
#pragma once
#include <direct.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

inline int setenv(const char *name, const char *value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable.
inline int unsetenv(const char *name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

inline int mkdir(const char *path, int) { return _mkdir(path); }

// The runtime library's usleep waits whole milliseconds, rounded down: below one it does not
// wait at all, and the tests' polling loops, which count their rounds, would end before anything
// could happen. Their pauses take the real time they ask for.
inline int Compat_PauseMicroseconds(unsigned microseconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  if (microseconds >= 2000) std::this_thread::sleep_for(std::chrono::microseconds(microseconds - 1000));
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return 0;
}
#define usleep(microseconds) Compat_PauseMicroseconds(static_cast<unsigned>(microseconds))
