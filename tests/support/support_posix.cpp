// Linux only: commands through the shell, and the temporary folder of the system.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/support.h"

// Collects a command's standard output through popen, reading to its end before pclose waits for
// the child, and names the folder for temporary files.
std::string RunCommand(const std::string &command, int *status) {
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return output;
  }
  char chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
  int result = pclose(pipe);
  // A command ending with exit 3 gives 3; a shell killed by a signal gives -1.
  if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

std::string Support_TempRoot() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  return error ? "/tmp" : base.generic_string();
}
