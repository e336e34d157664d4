// Field splitting and URL decoding for query strings, used by the HTTP client for file names
// and by the engine and client for their parameter texts.
#include "net/cgi.h"

#include "runtime/core.h"

namespace {

// Gives -1 for the terminating zero too, which DecodeRound relies on to stay inside the text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One decoding round; returns the number of %-escapes decoded.
int DecodeRound(const char *source, char *destination, int size, int plusIsBlank) {
  int escapes = 0;
  int out = 0;
  int in = 0;
  while (source[in] != 0 && out < size - 1) {
    char c = source[in];
    // The second digit is read only once the first proved to be one, so a text ending in "%" or
    // "%4" is not read past its end. Incomplete or invalid escapes are copied as they stand.
    if (c == '%' && source[in + 1] != 0 && HexValue(source[in + 1]) >= 0 && HexValue(source[in + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      destination[out++] = static_cast<char>(HexValue(source[in + 1]) * 16 + HexValue(source[in + 2]));
      in += 3;
      escapes++;
    } else if (c == '+' && plusIsBlank) {
      destination[out++] = ' ';
      in++;
    } else {
      destination[out++] = c;
      in++;
    }
  }
  destination[out] = 0;
  return escapes;
}

}  // namespace

// Copies the next field without its quotes; a separator between quotes belongs to the field. The
// whole run of separators after it is consumed, so "a&&b" yields "a" with 3 consumed, while a
// leading separator yields an empty field. Callers advance by *consumed.
int Cgi_NextField(char *field, int fieldSize, int separator, const char *source, uint32_t *consumed) {
  CORE_CHECK_POINTER(field);
  CORE_CHECK_POINTER(source);
  CORE_CHECK_POINTER(consumed);
  *consumed = 0;
  if (source[0] == 0) return 0;
  int quoted = 0;
  int copied = 0;
  int at = 0;
  for (; source[at] != 0; at++) {
    char c = source[at];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && c == separator) break;
    // A field that doesn't fit is cut to fieldSize - 1 characters and reported as 0, with
    // *consumed still 0.
    if (copied >= fieldSize - 1) {
      if (fieldSize > 0) field[fieldSize - 1] = 0;
      return 0;
    }
    field[copied++] = c;
  }
  while (source[at] != 0 && source[at] == separator) at++;
  field[copied] = 0;
  *consumed = static_cast<uint32_t>(at);
  return 1;
}

// Splits at the first separator only: "a=b=c" gives "a" and "b=c". Without a separator it returns
// 0 and leaves both outputs untouched. The name buffer needs room for kCgiNameSize characters,
// since longer names are cut to that size.
int Cgi_SplitPair(char *name, char *value, int valueSize, int separator, const char *source) {
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(value);
  CORE_CHECK_POINTER(source);
  const char *at = nullptr;
  if (source[0] == 0 || !String_FindChar(source, separator, &at)) return 0;
  int n = static_cast<int>(at - source);
  if (n > kCgiNameSize - 1) n = kCgiNameSize - 1;
  for (int i = 0; i < n; i++) name[i] = source[i];
  name[n] = 0;
  String_CopyN(value, at + 1, valueSize);
  return 1;
}

// Trims only the front of the value, counting '+' as a blank because it stands for one in an
// encoded query.
int Cgi_SplitPairTrim(char *name, char *value, int valueSize, int separator, const char *source) {
  if (!Cgi_SplitPair(name, value, valueSize, separator, source)) return 0;
  int skip = 0;
  while (value[skip] != 0 && (String_IsBlank(static_cast<unsigned char>(value[skip])) || value[skip] == '+')) skip++;
  if (skip > 0) {
    int i = 0;
    while (value[skip + i] != 0) {
      value[i] = value[skip + i];
      i++;
    }
    value[i] = 0;
  }
  return 1;
}

// With repeat 1, rounds go on until one finds no escape: "%2541" becomes "%41", then "A". This
// ends because each escape shortens the text by two. Only the first round turns '+' into a blank,
// so a plus decoded from "%2B" survives the later ones.
int Cgi_URLDecode(const char *source, char *destination, int destinationSize, int repeat) {
  CORE_CHECK_POINTER(source);
  CORE_CHECK_POINTER(destination);
  if (destinationSize <= 0) return 1;
  // Decoding never lengthens a text, so working in place is safe.
  int escapes = DecodeRound(source, destination, destinationSize, 1);
  while (repeat == 1 && escapes > 0) escapes = DecodeRound(destination, destination, destinationSize, 0);
  return 1;
}
