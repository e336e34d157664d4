// Linux stand-in for the shell's "open": a path is started with posix_spawn and an argument
// vector, never through a shell. An executable regular file runs directly; any other existing
// path goes to xdg-open as its one argument. With KORVANE_SHELL_EXECUTE=log nothing is started:
// the caller only logs the request (tests).
#pragma once

// The shell's result codes as the program reads them: above 32 on success.
constexpr int kShellOpenStarted = 33;
constexpr int kShellOpenFailed = 2;

// kShellOpenStarted when a process was started (or, in log mode, would have been); else
// kShellOpenFailed. *pid gets the started process (0 when none) and the caller then waits for
// it; with a null pid the child is reaped here once it ends.
int PlatformShell_Open(const char *path, int *pid);
// The same with further arguments after the path, each one argv entry as given, started in the
// folder when one is given (null or empty: this process's folder). Only an executable regular
// file takes arguments; for any other path they refuse the start.
int PlatformShell_OpenWithArguments(const char *path, const char *const *arguments, int count, const char *folder,
                                    int *pid);
// 1 when KORVANE_SHELL_EXECUTE=log asks for requests to be logged instead of started.
int PlatformShell_IsLogOnly();
// 1 while the started process runs; once it has ended it is reaped here and 0 is the answer.
int PlatformShell_IsRunning(int pid);
