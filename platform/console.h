// Terminal output for the log's console switch, and the runtime library's descriptor calls
// that the debug log uses (open, write, commit, close).
#pragma once
#include <cstdint>

// Writes a text to standard output (the terminal stands in for the console window).
void Platform_ConsoleWrite(const char *text, int length);

// Opens a log file write-only, created 0600 when missing; appended or emptied.
// Returns the descriptor (> 0) or 0, with the error number in *error.
int Platform_LogOpen(const char *path, int append, int *error);
int Platform_LogWrite(int descriptor, const char *text, int length);
void Platform_LogCommit(int descriptor);
void Platform_LogClose(int descriptor);
