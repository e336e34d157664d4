// Base64 (RFC 4648 alphabet, "=" padding) for resume files and HTTP credentials. Both directions
// keep four bytes of room free at the end of their output and report 0 when they reach it.
#pragma once
#include <cstdint>

// 1 when the whole input is encoded; 0 when the output reached size - 4 characters first (even
// when the input ended right there) or holds no room for a group. The text is always terminated
// when size >= 1; written counts the characters plus the terminator.
int Base64_Encode(const void *bytes, int length, char *text, int size, int *written);
// Reads the text up to its terminator (length is not used). 1 when the text ends after a whole
// group; 0 for a malformed text or when count reached size - 4. count excludes the padding; a 0
// byte follows the data. Nothing is written at or beyond size.
int Base64_Decode(const char *text, int length, void *bytes, int size, int *count);
// (length / 3 + 1) * 4.
int Base64_EncodedSize(int length, int *size);
// length / 4 * 3.
int Base64_DecodedSize(int length, int *size);
