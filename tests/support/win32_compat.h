// Windows only: the POSIX calls the tests use, over the runtime library's own. The Windows test
// build includes this in every test source (see tests/CMakeLists.txt).
#pragma once
#include <direct.h>

#include <cstdlib>

inline int setenv(const char *name, const char *value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable.
inline int unsetenv(const char *name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

inline int mkdir(const char *path, int) { return _mkdir(path); }
