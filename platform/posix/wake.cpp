// Wake descriptors over eventfd: signalling adds to the counter, clearing reads it to zero.
#include "platform/wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

// Uses an eventfd counter as a wake flag: signals that arrive before a clear merge into one wake.
// Waiting only polls, so the descriptor stays readable until it is cleared. It is non-blocking, so
// clearing one that was never signalled returns at once.
int PlatformWake_Create() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void PlatformWake_Destroy(int descriptor) {
  if (descriptor >= 0) close(descriptor);
}

void PlatformWake_Signal(int descriptor) {
  if (descriptor < 0) return;
  uint64_t one = 1;
  while (write(descriptor, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void PlatformWake_Clear(int descriptor) {
  if (descriptor < 0) return;
  uint64_t count = 0;
  while (read(descriptor, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
}

int PlatformWake_Wait(int descriptor, int64_t timeoutMs) {
  if (descriptor < 0) return 0;
  pollfd entry = {descriptor, POLLIN, 0};
  // poll takes an int, so longer waits are cut to INT32_MAX; any negative value waits without
  // limit.
  int timeout = timeoutMs < 0 ? -1 : (timeoutMs > INT32_MAX ? INT32_MAX : static_cast<int>(timeoutMs));
  int ready;
  do {
    ready = poll(&entry, 1, timeout);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (entry.revents & POLLIN) ? 1 : 0;
}
