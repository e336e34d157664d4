// Windows only: the reference programs are the host's, started through wine's launcher of host
// programs ("start /unix"). The command runs in a host shell from a script file, which writes the
// output and, last, the exit code into files beside it, since the launcher hands neither back
// and does not wait: the exit code's file appearing is the end of the command.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/support.h"

std::string Support_TempRoot() { return "/tmp"; }

std::string RunCommand(const std::string &command, int *status) {
  namespace fs = std::filesystem;
  if (status) *status = -1;
  std::random_device random;
  char name[64];
  snprintf(name, sizeof(name), "/tmp/orvo-command-%08x%08x", static_cast<unsigned>(random()),
           static_cast<unsigned>(random()));
  std::string folder = name;
  std::error_code error;
  if (!fs::create_directory(folder, error)) return "";
  std::string script = folder + "/run.sh", output = folder + "/output", code = folder + "/status";
  // The host shell starts in the host's form of this process's folder (drive Z: is the host's root).
  std::string here = fs::current_path(error).generic_string();
  if (here.size() >= 2 && (here[0] == 'Z' || here[0] == 'z') && here[1] == ':') here = here.substr(2);
  std::ofstream(script, std::ios::binary) << "cd '" << here << "' || exit 99\n( " << command << "\n) >" << output
                                          << "\necho $? >" << code << ".part && mv " << code << ".part " << code
                                          << "\n";
  // The launcher itself fails now and then on a loaded machine ("File not found"): it is asked
  // again a few times.
  std::string launch = "start /unix /bin/sh " + script;
  int launched = -1;
  for (int attempt = 0; attempt < 5 && launched != 0; attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    launched = system(launch.c_str());
  }
  constexpr int kLongestCommandMs = 900000;
  for (int waited = 0; launched == 0 && !fs::exists(code, error) && waited < kLongestCommandMs; waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(output, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::ifstream codeIn(code);
  int exitCode = -1;
  if (launched == 0 && (codeIn >> exitCode) && status) *status = exitCode;
  fs::remove_all(folder, error);
  return text.str();
}
