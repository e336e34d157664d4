// Small text operations over query strings and lists of name-value pairs: the next field up
// to an unquoted separator, splitting a pair, and URL decoding. Zero-terminated 8-bit texts;
// the separator is a parameter. Null text pointers are fatal.
#pragma once
#include <cstdint>

// consumed = bytes taken (field, quotes, separators after it). 0 for an empty source or when the
// field does not fit in fieldSize - 1 characters.
int Cgi_NextField(char *field, int fieldSize, int separator, const char *source, uint32_t *consumed);
// The name buffers of the pair splitters hold this many bytes; longer names are cut.
constexpr int kCgiNameSize = 256;

// 0 for an empty source or one without the separator (name and value untouched). name must hold
// kCgiNameSize bytes; value is cut to valueSize - 1.
int Cgi_SplitPair(char *name, char *value, int valueSize, int separator, const char *source);
// As Cgi_SplitPair, then leading blanks and '+' are removed from the value.
int Cgi_SplitPairTrim(char *name, char *value, int valueSize, int separator, const char *source);
// "%XX" escapes and (first round only) '+' as a blank; repeat 1 decodes again while a round
// decoded an escape. Source and destination may be the same. Always 1.
int Cgi_URLDecode(const char *source, char *destination, int destinationSize, int repeat);
