// Bounded texts, comparisons, conversions, CRC-32 and the program's own printf-style engine.
// Every formatted text of the system goes through String_FormatEngine; the templates below
// check each format literal against its arguments at compile time, so a wrong argument width
// (a 64-bit value for "%d", an int for "%I64d") cannot compile.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// ---- compile-time checked front end -------------------------------------------------------

namespace orvo_format {

enum class Kind { Int32, Int64, Double, Text, Pointer, Null, Other };

template <typename T>
constexpr Kind KindOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return Kind::Null;
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (std::is_same_v<P, char> || std::is_same_v<P, signed char> || std::is_same_v<P, unsigned char>) {
      return Kind::Text;
    } else {
      return Kind::Pointer;
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    return Kind::Double;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return sizeof(U) <= 4 ? Kind::Int32 : Kind::Int64;
  } else {
    return Kind::Other;
  }
}

// Not constexpr: reaching one of these while checking a format stops the compilation, and the
// function's name says why.
void FormatError_ArgumentDoesNotMatchConversion();
void FormatError_TooFewArguments();
void FormatError_TooManyArguments();

constexpr bool Accepts(Kind want, Kind have) {
  switch (want) {
    case Kind::Int32: return have == Kind::Int32;
    case Kind::Int64: return have == Kind::Int64;
    case Kind::Double: return have == Kind::Double;
    case Kind::Text: return have == Kind::Text || have == Kind::Null;
    case Kind::Pointer: return have == Kind::Pointer || have == Kind::Text || have == Kind::Null;
    default: return false;
  }
}

// Walks the format exactly as the engine does and returns the argument kinds it will read.
template <typename... Args>
consteval void Check(const char *f) {
  constexpr int count = sizeof...(Args);
  constexpr Kind kinds[count + 1] = {KindOf<Args>()..., Kind::Other};
  int next = 0;
  auto take = [&](Kind want) {
    if (next >= count) FormatError_TooFewArguments();
    if (!Accepts(want, kinds[next])) FormatError_ArgumentDoesNotMatchConversion();
    next++;
  };
  constexpr char kFlags[] = "#-+'0";
  int i = 0;
  while (f[i] != 0) {
    if (f[i] != '%') {
      i++;
      continue;
    }
    i++;
    if (f[i] == 0) break;
    if (f[i] == '%') {
      i++;
      continue;
    }
    for (int k = 0; k < 5; k++) {
      if (f[i] == kFlags[k]) i++;
    }
    if (f[i] == '*') {
      take(Kind::Int32);
      i++;
    } else {
      while (f[i] >= '0' && f[i] <= '9') i++;
    }
    if (f[i] == '.') {
      i++;
      if (f[i] == '*') {
        take(Kind::Int32);
        i++;
      } else {
        while (f[i] >= '0' && f[i] <= '9') i++;
      }
    }
    char c = f[i];
    if (c == 0) break;
    i++;
    switch (c) {
      case 'i':
        if (f[i] == 'p' && f[i + 1] == 'v' && f[i + 2] == '4') {
          take(Kind::Pointer);
          i += 3;
        } else {
          take(Kind::Int32);
        }
        break;
      case 'u':
        if (f[i] == 'n' && f[i + 1] == 'i' && f[i + 2] == 'c' && f[i + 3] == 'o' && f[i + 4] == 'd' &&
            f[i + 5] == 'e') {
          take(Kind::Pointer);
          i += 6;
        } else {
          take(Kind::Int32);
        }
        break;
      case 'd': case 'U': case 'x': case 'X': case 'o': case 'O': case 'b': case 'c': case 'a':
        take(Kind::Int32);
        break;
      case 'p':
        take(Kind::Pointer);
        break;
      case 's': case 'S':
        take(Kind::Text);
        break;
      case 'f':
        take(Kind::Double);
        break;
      case 'I':
        if (f[i] == '6' && f[i + 1] == '4' &&
            (f[i + 2] == 'd' || f[i + 2] == 'u' || f[i + 2] == 'x' || f[i + 2] == 'D' || f[i + 2] == 'U' ||
             f[i + 2] == 'X')) {
          take(Kind::Int64);
          i += 3;
        }
        break;
      case 'l':
        if (f[i] == 'l') {
          take(Kind::Int64);
          i++;
        } else {
          take(Kind::Int32);
        }
        if (f[i] != 0) i++;  // the character after "l" or "ll" is plain text
        break;
      case 'h': case 'H':
        if ((f[i] == 'e' && f[i + 1] == 'x') || (f[i] == 'E' && f[i + 1] == 'X')) {
          take(Kind::Pointer);
          i += 2;
        }
        break;
      default:
        break;
    }
  }
  if (next != count) FormatError_TooManyArguments();
}

// What the engine reads with va_arg for each kind of argument.
template <typename T>
inline auto Pass(T value) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_enum_v<U>) {
    using B = std::underlying_type_t<U>;
    if constexpr (sizeof(B) <= 4) {
      return static_cast<std::conditional_t<std::is_signed_v<B>, int, unsigned>>(value);
    } else {
      return static_cast<std::conditional_t<std::is_signed_v<B>, long long, unsigned long long>>(value);
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    return static_cast<int>(value);
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (sizeof(U) <= 4) {
      return static_cast<std::conditional_t<std::is_signed_v<U>, int, unsigned>>(value);
    } else {
      return static_cast<std::conditional_t<std::is_signed_v<U>, long long, unsigned long long>>(value);
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return static_cast<const void *>(nullptr);
  } else {
    return value;
  }
}

}  // namespace orvo_format

// A format literal checked against the argument types Args.
template <typename... Args>
struct FormatText {
  const char *Text;
  consteval FormatText(const char *text) : Text(text) { orvo_format::Check<Args...>(text); }
};
template <typename... Args>
using FormatOf = FormatText<std::type_identity_t<Args>...>;

// ---- the engine ---------------------------------------------------------------------------

// buffer null: length mode (only counts). Returns the length written, without the terminator.
int String_FormatEngine(char *buffer, int size, const char *format, va_list arguments);
int String_FormatV(char *buffer, int size, const char *format, va_list arguments);
int String_FormatLengthV(const char *format, va_list arguments);
// For formats that are built at run time; the caller vouches for the argument widths.
int String_FormatUnchecked(char *buffer, int size, const char *format, ...);

template <typename... Args>
inline int String_Format(char *buffer, int size, FormatOf<Args...> format, Args... args) {
  return String_FormatUnchecked(buffer, size, format.Text, orvo_format::Pass(args)...);
}

// ---- copy and append ------------------------------------------------------------------------

int String_Length(const char *text);
int String_Copy(char *dest, const char *src);
// Copies at most size - 1 characters and always terminates; 1 only when the text is shorter
// than size - 1 characters.
int String_CopyN(char *dest, const char *src, int size);
int String_Append(char *dest, const char *src);
// size is that of the whole destination; always 1.
int String_AppendN(char *dest, const char *src, int size);

// ---- case, comparisons and searches (ASCII letters only fold) ------------------------------

int String_ToUpper(char *text);
int String_ToLower(char *text);
int String_Reverse(char *text);

int String_Equal(const char *a, const char *b);
int String_EqualNoCase(const char *a, const char *b);
int String_EqualN(const char *a, const char *b, int n);
int String_EqualNNoCase(const char *a, const char *b, int n);
int String_StartsWith(const char *text, const char *prefix);
int String_StartsWithNoCase(const char *text, const char *prefix);
// A text shorter than the suffix gives 0.
int String_EndsWithNoCase(const char *text, const char *suffix);
int String_HasChar(const char *text, int c);
int String_FindWord(const char *text, int separator, const char *word);

// Result 1 with the position, or 0 with a null position.
int String_FindChar(const char *text, int c, const char **position);
int String_FindLastChar(const char *text, int c, const char **position);
int String_Find(const char *text, const char *pattern, const char **position);
int String_FindNoCase(const char *text, const char *pattern, const char **position);
int String_FindLast(const char *text, const char *pattern, const char **position);
int String_FindLastNoCase(const char *text, const char *pattern, const char **position);

// A blank wherever text is split or trimmed: any byte from 1 to 32 or from 128 to 255.
inline bool String_IsBlank(unsigned char c) { return (c >= 1 && c <= 32) || c >= 128; }

// ---- byte buffers ---------------------------------------------------------------------------

int Memory_Compare(const void *a, const void *b, int64_t length);
// First occurrence lying wholly inside the buffer; the pattern has at least 2 bytes.
int Memory_Find(const void *bytes, int64_t length, const void *pattern, int patternLength, const void **position);
uint32_t Memory_Crc32(const void *bytes, int64_t length);
// Continues a CRC-32 over more bytes (crc is a previous result; start with 0).
uint32_t Memory_Crc32Update(uint32_t crc, const void *bytes, int64_t length);
int String_Crc32(const char *text, int caseSensitive, uint32_t *crc);

// ---- conversions ----------------------------------------------------------------------------

// The value of the leading run of decimal digits and signs, or of hex digits after "0x"; what
// follows the run is not read. 0 for a null text, no digits, or a run of 69 characters or more
// (that one with a log line). Values past 64 bits wrap. The alias is the same conversion.
int64_t String_ToInt(const char *text);
int64_t String_ToIntAlias(const char *text);
// The leading run of digits, points and signs read as String_ParseDouble reads it; 0.0 as
// String_ToInt gives 0. Never fatal.
double String_ToDouble(const char *text);
// The whole text must be the number: an optional sign, then decimal digits or "0x" and hex
// digits. 1 when it is; 0 when anything follows, with the value of the part read. Wraps past
// 64 bits.
int String_ToInt64(const char *text, int64_t *value);
// As String_ToInt64 with no "-" (0 at once, value untouched, for one).
int String_ToUInt64(const char *text, uint64_t *value);
// An optional sign, then digits and points (the last point counts) or "0x" and hex digits; no
// exponent. 1 when the whole text was read, else 0 with the value of the part read.
int String_ParseDouble(const char *text, double *value);
// "1", "TRUE", "YES", "ON" give 1 and "0", "FALSE", "NO", "OFF" give 0, in any case; an empty
// text gives the default. Anything else returns 0 with the default in value.
int String_ToBool(const char *text, uint32_t *value, uint32_t defaultValue);
// address: four bytes, the first part in the first byte. Digits and exactly three dots, else 0
// with the address untouched; each part is taken modulo 256 and an empty part is 0.
int String_ToIPv4(const char *text, uint8_t address[4]);
// Pairs of hex digits from the first length bytes, after an optional "0x"; an odd last digit is
// not read. 1 with every pair in buffer; 0 at a pair that is not hex or when size bytes are
// full, with count the bytes written so far.
int String_HexToBytes(const char *text, int length, uint8_t *buffer, int size, int *count);
// Upper-case digits, always terminated when size is 1 or more. 1 when every byte fit; else 0
// with as many whole bytes as fit (nothing written when size is below 1).
int String_BytesToHex(const void *bytes, int count, char *text, int size);
int String_FormatNumber(double value, char *buffer, int size, int commas, int decimals, int strip);
