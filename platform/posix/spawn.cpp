// Child programs start as if from a shell: nothing blocked, the stop signals at their defaults.
#include "platform/posix/spawn.h"

#include <signal.h>

#include <initializer_list>

// Starts a child through posix_spawn or posix_spawnp with this process's environment, an empty
// signal mask and default handling of SIGTERM, SIGINT and SIGHUP, whatever the parent has blocked.
extern char **environ;

int PlatformPosix_Spawn(pid_t *child, const char *file, int search, const posix_spawn_file_actions_t *actions,
                        char *const argv[]) {
  posix_spawnattr_t attributes;
  int error = posix_spawnattr_init(&attributes);
  if (error != 0) return error;
  sigset_t none, stops;
  sigemptyset(&none);
  sigemptyset(&stops);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &stops);
  // The mask and the default set stored above take effect only through these two flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  error = search ? posix_spawnp(child, file, actions, &attributes, argv, environ)
                 : posix_spawn(child, file, actions, &attributes, argv, environ);
  // The result is already in error, so the attributes are released whether or not the child
  // started.
  posix_spawnattr_destroy(&attributes);
  return error;
}
