// Windows only: the reference programs are the host's, started through wine's launcher of host
// programs ("start /unix"). The command runs in a host shell from a script file, which writes the
// output and the exit code into files beside it, since the launcher hands neither back.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/support.h"

std::string Support_TempRoot() { return "/tmp"; }

std::string RunCommand(const std::string &command, int *status) {
  namespace fs = std::filesystem;
  if (status) *status = -1;
  std::random_device random;
  char name[64];
  snprintf(name, sizeof(name), "/tmp/orvo-command-%08x", static_cast<unsigned>(random()));
  std::string folder = name;
  std::error_code error;
  if (!fs::create_directory(folder, error)) return "";
  std::string script = folder + "/run.sh", output = folder + "/output", code = folder + "/status";
  std::ofstream(script, std::ios::binary) << "( " << command << "\n) >" << output << "\necho $? >" << code << "\n";
  std::string launch = "start /wait /unix /bin/sh " + script;
  int launched = system(launch.c_str());
  std::ifstream in(output, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::ifstream codeIn(code);
  int exitCode = -1;
  if (launched == 0 && (codeIn >> exitCode) && status) *status = exitCode;
  fs::remove_all(folder, error);
  return text.str();
}
