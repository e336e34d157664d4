// The kernel's process services: module file name, command line, thread identity, debugger
// break, process end, local time, the descriptor limit and the requests to close from outside.
#pragma once
#include <cstdint>

// Full path of the executable (GetModuleFileName; Linux: /proc/self/exe); 0 when it cannot be
// read or does not fit.
int Platform_GetExecutablePath(char *buffer, int size);
// 1 when this process may create files in the folder.
int Platform_IsFolderWritable(const char *folder);

// The command line rebuilt from argv: every argument holding a blank or a byte >= 128 is
// put in quotes, every '"' is doubled, so splitting the text gives back the same fields.
// An empty argument can only stand last (as a lone quote); elsewhere the join fails.
// 0 when the arguments cannot be read or do not fit.
int Platform_GetCommandLine(char *buffer, int size);
// Quotes one argv vector the same way (for tests and for the client's own command lines).
int Platform_JoinArguments(int count, const char *const *arguments, char *buffer, int size);

uint32_t Platform_GetThreadId();

// Breaks into a debugger only when one is attached; a lone SIGTRAP would end the process
// with another exit code than the one the caller is about to give.
void Platform_DebugBreak();

// Ends the process at once with the code: no static destructors, no atexit handlers.
[[noreturn]] void Platform_ExitNow(int code);

struct PlatformLocalTime {
  int Year;    // four digits
  int Month;   // 1-12
  int Day;     // 1-31
  int Hour, Minute, Second;
  int Weekday; // 0 = Sunday
};
void Platform_GetLocalTime(PlatformLocalTime *time);
// The local time of a calendar time; 0 when the system cannot place it.
int Platform_GetLocalTimeOf(int64_t seconds, PlatformLocalTime *time);
// Calendar time in seconds since 1970.
int64_t Platform_GetCalendarSeconds();

// Raises the number of files and sockets the process may hold at once to the most it is allowed
// (Linux: the soft RLIMIT_NOFILE to the hard one; Windows has no such limit).
void Platform_RaiseDescriptorLimit();

// Calls onClose, on a thread of its own, each time the system asks the process to end in order
// (Linux: SIGTERM, SIGINT, SIGHUP; Windows: the console's close, Ctrl-C and log-off events).
// Call before any other thread starts, so the request reaches no other thread.
void Platform_WatchCloseRequests(void (*onClose)());
