// Fast search: a fixed pattern found in a byte range with a simplified Boyer-Moore-Horspool skip
// table, exactly or without regard to ASCII case. The caller owns the record (no tag, no
// allocation); the HTTP client finds response headers with it.
#pragma once
#include <cstdint>

constexpr int kFastSearchMaxPattern = 254;

struct FastSearchStruct {
  uint32_t CaseSensitive;  // 1 exact, any other value without case
  int Length;
  uint8_t Pattern[kFastSearchMaxPattern + 1];
  uint8_t Skip[256];
};

// 0 (with length 0) for an empty pattern or one of 255 bytes or more.
int FastSearch_Init(FastSearchStruct *search, const char *pattern, uint32_t caseSensitive);
// The first occurrence lying wholly in [start, end); 0 with a null position otherwise.
int FastSearch_Find(const FastSearchStruct *search, const uint8_t *start, const uint8_t *end,
                    const uint8_t **position);
// n bytes equal (n below 1 is equal).
int FastSearch_CompareExact(const uint8_t *a, const uint8_t *b, int n);
int FastSearch_CompareNoCase(const uint8_t *a, const uint8_t *b, int n);
