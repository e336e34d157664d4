// Starting a child program (private to platform/posix/). The program blocks the stop signals in
// every thread for its signal watcher, and a child would inherit that mask and ignore them.
#pragma once
#include <spawn.h>

// posix_spawn (search 0) or posix_spawnp (search 1) of a child that starts with no signal
// blocked and the stop signals at their defaults. 0, or the error number as posix_spawn gives it.
int PlatformPosix_Spawn(pid_t *child, const char *file, int search, const posix_spawn_file_actions_t *actions,
                        char *const argv[]);
