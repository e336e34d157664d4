// Linux stand-ins for the kernel's process services: module file name, command line, thread
// identity, debugger break, process end and local time.
#pragma once
#include <cstdint>

// Full path of the executable (from /proc/self/exe); 0 when it cannot be read or does not fit.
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
// Calendar time in seconds since 1970.
int64_t Platform_GetCalendarSeconds();
