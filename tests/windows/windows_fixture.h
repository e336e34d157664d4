// The Windows build as the Linux side meets it: its folder (ORVO_WINDOWS_BUILD, set by
// tools/windows-test to the 64-bit or the 32-bit build), its programs started under wine by
// tests/windows/wine-run, and the Linux build's programs beside this test binary.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/support.h"

namespace windows_test {

inline std::string WindowsBuild() {
  const char *folder = getenv("ORVO_WINDOWS_BUILD");
  return folder != nullptr ? folder : "";
}

// The folder of wine-run.
inline std::string Here() { return Test_SourcePath("tests/windows"); }

// A shell command that runs the Windows build's program (a path below the build) with arguments.
inline std::string WindowsCommand(const std::string &program, const std::string &arguments) {
  return "ORVO_WINE_PREFIX='" + WindowsBuild() + "/wineprefix' '" + Here() + "/wine-run' '" + WindowsBuild() + "/" +
         program + "' " + arguments;
}

// The prefix wine-run gave this thread's network namespace, and its server, go when the scope
// ends (after the programs it holds): a later namespace may be given the same number.
struct NamespacePrefix {
  ~NamespacePrefix() {
    struct stat info;
    if (WindowsBuild().empty() || stat("/proc/thread-self/ns/net", &info) != 0) return;
    std::string prefix = WindowsBuild() + "/wineprefix-ns/" + std::to_string(info.st_ino);
    RunCommand("WINEPREFIX='" + prefix + "' /usr/lib/wine/wineserver -k 2>/dev/null");
    std::error_code ignored;
    std::filesystem::remove_all(prefix, ignored);
  }
};

// Fails the test unless tools/windows-test named the Windows build.
#define REQUIRE_WINDOWS_BUILD()                                                                    \
  ASSERT_FALSE(windows_test::WindowsBuild().empty())                                               \
      << "ORVO_WINDOWS_BUILD must name the Windows build (tools/windows-test runs these tests)"

}  // namespace windows_test
