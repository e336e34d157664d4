// Managed strings: heap texts handed around as a plain char pointer, readable by any code as a
// zero-terminated text, with a hidden header (length, capacity, check word) before the first
// character and a guard word after the terminator. Operations that may move the characters take
// the address of the one variable that holds the string and update it.
//
// Every operation takes the caller's file and line first (CORE_SITE): blocks are booked to them
// and every fatal check names them. Every failure here is a programming error and fatal.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "runtime/core.h"

// The hidden header just before the characters. The check word is the header's address XOR the
// address of the fixed text "ManagedString"; the same word follows the terminator as the guard.
struct ManagedStringHeader {
  int32_t Length;    // characters in use, without the terminator
  int32_t Capacity;  // characters that fit without growing (terminator and guard not counted)
  echandle ClassCheck;
};

// Bytes of a block besides its capacity: header, terminator and guard. Blocks are multiples of
// kManagedStringGranule bytes, so the empty string has a capacity of 64 - this.
constexpr int kManagedStringOverhead = static_cast<int>(sizeof(ManagedStringHeader) + 1 + sizeof(echandle));
constexpr int kManagedStringGranule = 64;

// Makes an empty string and stores its characters in *string.
int ManagedString_Create(const char *file, int line, char **string);
// Frees the string and sets *string to null; the old characters read "BAADF00D" until reused.
int ManagedString_Free(const char *file, int line, char **string);

// Replace the whole content with a text or with length bytes. The source may lie inside the
// string itself.
int ManagedString_Set(const char *file, int line, char **string, const char *text);
int ManagedString_SetBuffer(const char *file, int line, char **string, const void *bytes, int length);
// Append a text or length bytes; the source may lie inside the string itself.
int ManagedString_Append(const char *file, int line, char **string, const char *text);
int ManagedString_AppendBuffer(const char *file, int line, char **string, const void *bytes, int length);

// Replace the content with formatted text; returns the count of characters the print engine
// reports. The arguments must not point into the string being formatted.
int ManagedString_FormatV(const char *file, int line, char **string, const char *format, va_list arguments);
int ManagedString_FormatUnchecked(const char *file, int line, char **string, const char *format, ...);
template <typename... Args>
inline int ManagedString_Format(const char *file, int line, char **string, FormatOf<Args...> format, Args... args) {
  return ManagedString_FormatUnchecked(file, line, string, format.Text, orvo_format::Pass(args)...);
}

// Truncates to length, or pads with blanks up to it.
int ManagedString_SetLength(const char *file, int line, char **string, int length);

// Checks the string (header word, terminator, guard) and returns its header; fatal when broken.
ManagedStringHeader *ManagedString_Validate(const char *file, int line, const char *string);
// The length held in the header, after the same checks.
int ManagedString_GetLength(const char *file, int line, const char *string);
