// korvane-orvo: the download client. The skin comes from the resource container appended to this
// executable, or, while a skin is being made, from the folder that KORVANE_SKIN_DIR names.
//
//   korvane-orvo [-SavePath FOLDER] [-Port N] [-MaxPeers N] [-UpThrottle KB] [-DownThrottle KB]
//                [-NoReliable] [-NoPeer] [-debug] [-window] ...
//
// -debug writes debug.log beside the executable (or in the per-user temporary folder), -window
// copies every log line to standard error. SIGTERM, SIGINT and SIGHUP ask the skin to close, as
// its Close button does (the exit prompt may still refuse; KORVANE_UI_ANSWERS answers it).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CLIENT/winmain.h"
#include "platform/process.h"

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
    if (sigwait(&set, &signal) == 0) WinMain_RequestClose();
  }
  return nullptr;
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
  const char *skinFolder = getenv("KORVANE_SKIN_DIR");
  if (skinFolder != nullptr && skinFolder[0] != 0) {
    if (chdir(skinFolder) != 0) {
      fprintf(stderr, "korvane-orvo: cannot open the skin folder %s: %s\n", skinFolder, strerror(errno));
      return 0;
    }
  } else {
    skinFolder = nullptr;
  }
  return WinMain_Run(commandLine, skinFolder, start.c_str());
}
