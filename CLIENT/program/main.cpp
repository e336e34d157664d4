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
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CLIENT/winmain.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/winsys.h"
#include "skin/ffs-pack.h"

namespace {

// Packs every regular file of the folder into a container file in the private temporary
// folder. The path, or "" with the reason on stderr.
std::string PackSkinFolder(const char *folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> contents;
  // The folder's name is UTF-8, as every text of the program.
  const fs::path root(reinterpret_cast<const char8_t *>(folder));
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::u8string name = fs::relative(it->path(), root, error).generic_u8string();
    names.emplace_back(name.begin(), name.end());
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
  // A fresh random name: nothing another run left there is ever written into.
  uint8_t random[8] = {};
  Platform_GetRandomBytes(random, sizeof(random));
  char name[32];
  snprintf(name, sizeof(name), "skin-%02x%02x%02x%02x%02x%02x%02x%02x.ffs", random[0], random[1], random[2],
           random[3], random[4], random[5], random[6], random[7]);
  std::string path = std::string(temp) + "/" + name;
  int handle = -1;
  int64_t written = 0;
  bool done = PlatformFile_Open(path.c_str(), kPlatformFileWrite, 0, 1, &handle, &code) &&
              PlatformFile_Truncate(handle, 0, &code) &&
              PlatformFile_Write(handle, 0, container.data(), static_cast<int64_t>(container.size()), &written, &code);
  if (handle >= 0) PlatformFile_Close(handle, &code);
  if (!done) {
    fprintf(stderr, "korvane-orvo: cannot write %s\n", path.c_str());
    PlatformFile_Delete(path.c_str(), &code);
    return "";
  }
  return path;
}

void AskToStop() { WinMain_RequestStop(); }

}  // namespace

int main() {
  Platform_WatchCloseRequests(AskToStop);

  static char commandLine[1024];
  if (!Platform_GetCommandLine(commandLine, sizeof(commandLine))) {
    fprintf(stderr, "korvane-orvo: the command line is too long\n");
    return 0;
  }
  char here[4096];
  std::string start = Platform_GetCurrentFolder(here, sizeof(here)) ? here : "/";
  if (start.back() != '/') start += '/';
  std::string skin;
  char skinFolder[4096];
  if (Platform_GetEnvironment("KORVANE_SKIN_DIR", skinFolder, sizeof(skinFolder)) && skinFolder[0] != 0) {
    skin = PackSkinFolder(skinFolder);
    if (skin.empty()) return kWinMainSkinFailed;
  }
  int code = WinMain_Run(commandLine, skin.empty() ? nullptr : skin.c_str(), start.c_str());
  int error = 0;
  if (!skin.empty()) PlatformFile_Delete(skin.c_str(), &error);
  return code;
}
