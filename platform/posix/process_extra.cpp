// The process services that stand beside /proc: the local time of any calendar time, the
// descriptor limit, and close requests as signals.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include "platform/process.h"
#include "platform/process_backend.h"

namespace {

void (*gOnClose)() = nullptr;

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
    if (sigwait(&set, &signal) == 0 && gOnClose != nullptr) gOnClose();
  }
  return nullptr;
}

}  // namespace

int Platform_GetLocalTimeOf(int64_t seconds, PlatformLocalTime *time) {
  time_t moment = static_cast<time_t>(seconds);
  struct tm local;
  if (localtime_r(&moment, &local) == nullptr) return 0;
  PlatformProcess_TakeLocalTime(local, time);
  return 1;
}

void Platform_RaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Every thread inherits the mask, so only the watcher receives the close signals.
void Platform_WatchCloseRequests(void (*onClose)()) {
  gOnClose = onClose;
  sigset_t set = CloseSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t watcher;
  if (pthread_create(&watcher, nullptr, WatchSignals, nullptr) == 0) pthread_detach(watcher);
}
