// The client's string helpers: token splitting for tracker options, leading-character edits for
// the time-left text and the in-place macro expansion, and the URL pattern match of the
// "TorrentBase" settings. Everything works inside the caller's buffer.
#include "SHARED/strhlpr.h"

#include <cstdint>
#include <cstring>

#include "runtime/core.h"

static bool IsDelimiter(char c, const char *delimiters) { return c != 0 && strchr(delimiters, c) != nullptr; }

char *StringHelper_NextToken(char *text, const char *delimiters, char **state) {
  CORE_CHECK_POINTER(delimiters);
  CORE_CHECK_POINTER(state);
  char *scan = text != nullptr ? text : *state;
  CORE_CHECK_POINTER(scan);
  while (IsDelimiter(*scan, delimiters)) scan++;
  if (*scan == 0) return nullptr;
  char *token = scan;
  while (*scan != 0 && !IsDelimiter(*scan, delimiters)) scan++;
  if (*scan != 0) {
    *scan = 0;
    *state = scan + 1;
  } else {
    *state = scan;
  }
  return token;
}

int StringHelper_StripLeading(char *text, char character) {
  CORE_CHECK_POINTER(text);
  if (text[0] == 0 || text[0] != character) return 1;
  size_t skip = 0;
  while (text[skip] == character) skip++;
  memmove(text, text + skip, strlen(text + skip) + 1);
  return 1;
}

int StringHelper_DeleteLeading(char *text, int count) {
  CORE_CHECK_POINTER(text);
  if (text[0] == 0 || count <= 0) return 0;
  int skip = 0;
  while (skip < count && text[skip] != 0) skip++;
  memmove(text, text + skip, strlen(text + skip) + 1);
  return 1;
}

int StringHelper_InsertLeading(char *text, int size, int count) {
  CORE_CHECK_POINTER(text);
  if (text[0] == 0 || count < 1) return 0;
  size_t length = strlen(text);
  if (static_cast<int64_t>(length) + count + 1 > size) return 0;
  memmove(text + 1 + count, text + 1, length);  // the second character through the terminator
  memset(text + 1, ' ', static_cast<size_t>(count));
  return 1;
}

static unsigned char Folded(char c, int ignoreCase) {
  auto byte = static_cast<unsigned char>(c);
  return ignoreCase && byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - 'a' + 'A') : byte;
}

// The recursive rule (each "*" tries one, two, ... characters of the rest) succeeds exactly when
// some prefix of the pattern that ends at a terminator, a ";" or a "*" matches the whole text with
// every "*" standing for one or more characters. Each such prefix is tried by backtracking to its
// latest "*" only (whatever an earlier "*" could absorb, the latest can absorb too), which gives
// the rule's answer without its exponential cost.
static int MatchesWhole(const char *text, const char *pattern, const char *patternEnd, int ignoreCase) {
  const char *star = nullptr;      // the latest "*" reached
  const char *starRest = nullptr;  // the text after what it absorbs so far
  for (;;) {
    if (pattern == patternEnd) {
      if (*text == 0) return 1;
    } else if (*text != 0) {
      if (*pattern == '*') {
        star = pattern;
        starRest = text + 1;
        pattern++;
        text = starRest;
        continue;
      }
      if (*pattern == '?' || Folded(*pattern, ignoreCase) == Folded(*text, ignoreCase)) {
        pattern++;
        text++;
        continue;
      }
    }
    if (star == nullptr || *starRest == 0) return 0;
    starRest++;
    pattern = star + 1;
    text = starRest;
  }
}

int StringHelper_WildcardMatch(const char *text, const char *pattern, int ignoreCase) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(pattern);
  for (const char *end = pattern;; end++) {
    if ((*end == 0 || *end == ';' || *end == '*') && MatchesWhole(text, pattern, end, ignoreCase)) return 1;
    if (*end == 0) return 0;
  }
}
