// The command line's field quoting, the same on every system: the fields the program's splitter
// reads back are the arguments given.
#include <cstring>

#include "platform/process.h"

// Only blanks and bytes >= 128 need the surrounding quotes: a quote alone is written doubled,
// because a field that begins with a doubled quote is a literal quote, not an opening one.
static bool NeedsQuotes(const char *argument) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(argument); *p; p++) {
    if (*p <= 32 || *p >= 128) return true;
  }
  return false;
}

int Platform_JoinArguments(int count, const char *const *arguments, char *buffer, int size) {
  if (buffer == nullptr || size < 1) return 0;
  int at = 0;
  auto put = [&](char c) {
    if (at >= size - 1) return false;
    buffer[at++] = c;
    return true;
  };
  for (int i = 0; i < count; i++) {
    if (i > 0 && !put(' ')) goto full;
    {
      const char *argument = arguments[i];
      if (*argument == 0) {
        // An empty field exists only as a lone quote at the very end of the line.
        if (i != count - 1 || !put('"')) goto full;
        continue;
      }
      bool quoted = NeedsQuotes(argument);
      if (quoted && !put('"')) goto full;
      for (const char *p = argument; *p; p++) {
        if (*p == '"' && !put('"')) goto full;
        if (!put(*p)) goto full;
      }
      if (quoted && !put('"')) goto full;
    }
  }
  buffer[at] = 0;
  return 1;
full:
  buffer[at] = 0;
  return 0;
}
