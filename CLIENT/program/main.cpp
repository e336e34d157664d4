// korvane-orvo: the download client. The skin comes from the resource container appended to this
// executable, or, while a skin is being made, from the folder that KORVANE_SKIN_DIR names: that
// folder is packed at start into a container of its own in the per-user temporary folder, so it
// is read exactly as the packed skin would be.
//
//   korvane-orvo [-SavePath FOLDER] [-Port N] [-MaxPeers N] [-UpThrottle KB] [-DownThrottle KB]
//                [-NoReliable] [-NoPeer] [-debug] [-window] ...
//
// -debug writes debug.log beside the executable (or in the per-user temporary folder), -window
// copies every log line to standard error. SIGTERM, SIGINT and SIGHUP stop the program in order
// (resume file written, files closed, exit 0) without the exit question: the system or the user
// at a terminal wants it to stop.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CLIENT/winmain.h"
#include "platform/process.h"
#include "platform/winsys.h"
#include "skin/ffs-pack.h"

namespace {

sigset_t CloseSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void *WatchSignals(void *) {
  sigset_t set = CloseSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) WinMain_RequestStop();
  }
  return nullptr;
}

// Packs every regular file of the folder into a container file (0600) in the private temporary
// folder. The path, or "" with the reason on stderr.
std::string PackSkinFolder(const char *folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> contents;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    names.push_back(fs::relative(it->path(), folder, error).generic_string());
  }
  if (error) {
    fprintf(stderr, "korvane-orvo: cannot read the skin folder %s: %s\n", folder, error.message().c_str());
    return "";
  }
  std::vector<FFSPackFile> files;
  for (size_t i = 0; i < names.size(); i++) {
    files.push_back({names[i].c_str(), contents[i].data(), static_cast<uint32_t>(contents[i].size())});
  }
  std::vector<uint8_t> container;
  if (!FFSPack_Build(files.data(), static_cast<int>(files.size()), 0, &container)) {
    fprintf(stderr, "korvane-orvo: the skin folder %s cannot be packed\n", folder);
    return "";
  }
  char temp[4096];
  int code = 0;
  if (!Platform_GetTempFolderName(temp, sizeof(temp)) || !Platform_PreparePrivateFolder(temp, &code)) {
    fprintf(stderr, "korvane-orvo: no private temporary folder\n");
    return "";
  }
  std::string path = std::string(temp) + "/skin-" + std::to_string(getpid()) + ".ffs";
  int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = descriptor >= 0 && write(descriptor, container.data(), container.size()) ==
                                        static_cast<ssize_t>(container.size());
  if (descriptor >= 0) close(descriptor);
  if (!written) {
    fprintf(stderr, "korvane-orvo: cannot write %s\n", path.c_str());
    unlink(path.c_str());
    return "";
  }
  return path;
}

}  // namespace

int main() {
  // Every thread inherits the mask, so only the watcher receives the close signals.
  sigset_t set = CloseSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t watcher;
  if (pthread_create(&watcher, nullptr, WatchSignals, nullptr) == 0) pthread_detach(watcher);

  static char commandLine[1024];
  if (!Platform_GetCommandLine(commandLine, sizeof(commandLine))) {
    fprintf(stderr, "korvane-orvo: the command line is too long\n");
    return 0;
  }
  char here[4096];
  std::string start = getcwd(here, sizeof(here)) != nullptr ? here : "/";
  if (start.back() != '/') start += '/';
  std::string skin;
  const char *skinFolder = getenv("KORVANE_SKIN_DIR");
  if (skinFolder != nullptr && skinFolder[0] != 0) {
    skin = PackSkinFolder(skinFolder);
    if (skin.empty()) return kWinMainSkinFailed;
  }
  int code = WinMain_Run(commandLine, skin.empty() ? nullptr : skin.c_str(), start.c_str());
  if (!skin.empty()) unlink(skin.c_str());
  return code;
}
