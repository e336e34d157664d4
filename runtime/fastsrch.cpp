// Horspool search with one skip byte per byte value. Without case both cases of a pattern byte
// get its skip; for bytes that are not lower-case letters "the other case" is the byte plus 32,
// which can only shorten a skip, never miss a match.
#include "runtime/fastsrch.h"

#include <cstring>

#include "runtime/core.h"

namespace {

uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

int Matches(const FastSearchStruct *search, const uint8_t *window) {
  if (search->CaseSensitive == 1) return FastSearch_CompareExact(window, search->Pattern, search->Length);
  return FastSearch_CompareNoCase(window, search->Pattern, search->Length);
}

}  // namespace

int FastSearch_Init(FastSearchStruct *search, const char *pattern, uint32_t caseSensitive) {
  CORE_CHECK_POINTER(search);
  CORE_CHECK_POINTER(pattern);
  search->CaseSensitive = caseSensitive;
  search->Length = 0;
  int length = String_Length(pattern);
  if (length == 0 || length > kFastSearchMaxPattern) return 0;
  // Cleared whole first, so the terminator needs no store of its own.
  memset(search->Pattern, 0, sizeof(search->Pattern));
  memcpy(search->Pattern, pattern, static_cast<size_t>(length));
  for (int v = 0; v < 256; v++) search->Skip[v] = static_cast<uint8_t>(length);
  for (int i = 0; i < length; i++) {
    uint8_t c = search->Pattern[i];
    uint8_t skip = static_cast<uint8_t>(length - 1 - i);
    search->Skip[c] = skip;
    if (caseSensitive != 1) {
      uint8_t other = c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : static_cast<uint8_t>(c + 32);
      search->Skip[other] = skip;
    }
  }
  search->Length = length;
  return 1;
}

int FastSearch_Find(const FastSearchStruct *search, const uint8_t *start, const uint8_t *end,
                    const uint8_t **position) {
  CORE_CHECK_POINTER(search);
  CORE_CHECK_POINTER(start);
  CORE_CHECK_POINTER(end);
  CORE_CHECK_POINTER(position);
  *position = nullptr;
  int length = search->Length;
  if (length <= 0 || end - start < length) return 0;
  if (length == 1) {
    uint8_t want = search->Pattern[0];
    for (const uint8_t *p = start; p < end; p++) {
      if (search->CaseSensitive == 1 ? *p == want : Upper(*p) == Upper(want)) {
        *position = p;
        return 1;
      }
    }
    return 0;
  }
  const uint8_t *p = start + length - 1;
  while (p < end) {
    uint8_t skip = search->Skip[*p];
    if (skip == 0) {
      const uint8_t *window = p - (length - 1);
      if (Matches(search, window)) {
        *position = window;
        return 1;
      }
      p++;
    } else {
      // Compare as distances: p + skip may lie past the end of the range.
      if (end - p <= skip) return 0;
      p += skip;
    }
  }
  return 0;
}

int FastSearch_CompareExact(const uint8_t *a, const uint8_t *b, int n) {
  for (int i = 0; i < n; i++) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

int FastSearch_CompareNoCase(const uint8_t *a, const uint8_t *b, int n) {
  for (int i = 0; i < n; i++) {
    if (Upper(a[i]) != Upper(b[i])) return 0;
  }
  return 1;
}
