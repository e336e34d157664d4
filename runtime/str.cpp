// Texts in fixed buffers and the program's own print engine. Every formatted text and log
// line of the system goes through String_FormatEngine; its output is fixed down to the quirks
// that logs and peers have always seen (tabs to multiples of 4, "%l" eating one letter, ...).
// Nothing here allocates; every function may run on any thread.
#include "runtime/str.h"

#include <cmath>
#include <cstring>

#include "runtime/core.h"

namespace {

// Engine size used when only the length is wanted. It only has to exceed the length of the texts
// measured, since no buffer of this size exists.
constexpr int kLengthModeSize = 999999999;
// Shared by every numeric conversion. The longest text built here is a 32-bit value in binary with
// separators: 32 digits and 10 commas, 42 characters. A new radix or a wider type needs this sum
// done again.
constexpr int kDigitBufferSize = 60;
// Kept below kDigitBufferSize, so a text that grows too long is reported by CheckDigitLength
// before it could fill the whole buffer.
constexpr int kDigitLimit = 55;
// Longest run of number characters CopyRun accepts. Its callers declare work buffers one longer,
// for the terminator.
constexpr int kNumericRunLimit = 69;

// Print context flags.
constexpr int kNegative = 1;
// Set by default for each conversion and removed by "-" or by a negative "*" width.
constexpr int kRightJustify = 2;
constexpr int kZeroPad = 4;
constexpr int kUpperCase = 8;
constexpr int kPlusSign = 16;
// Groups of three whatever the radix, so hexadecimal and binary digits are grouped too.
constexpr int kThousands = 32;

// State of one engine run. Buffer to Stop live for the whole text, while Width to Alternate are
// set afresh for each "%". It sits on the caller's stack, which lets formatting run on several
// threads at once.
struct PrintContext {
  // Null in length mode: characters are then counted but not stored.
  char *Buffer;
  int Position;
  // Size of the buffer, terminator included. A text that reaches it has left no room for the
  // terminator and is cut by one character at the end of the engine.
  int End;
  int Count;
  // Ends the engine's main loop once a converted character did not fit.
  bool Stop;
  // Minimum column count, except for "hex", where it is the number of bytes to print.
  int Width;
  int Flags;
  // -1 or another negative value means none was given. It is the minimum digit count for integers,
  // the decimals for "f" and the maximum length for texts.
  int Precision;
  bool Alternate;
  // Filled from its end towards its start, as digits come out lowest first.
  char Digits[kDigitBufferSize];
};

inline bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
// Plain ASCII without the C locale: bytes above 127, such as those of UTF-8 sequences, pass
// through unchanged.
inline char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The single place where output is stored. Position and Count move together, and a full buffer
// changes neither, so the result stays consistent however often a caller tries again.
bool String_PutChar(PrintContext *context, char c) {
  if (context->Position >= context->End) return false;
  if (context->Buffer) context->Buffer[context->Position] = c;
  context->Position++;
  context->Count++;
  return true;
}

// Writes one converted text with its sign, prefix, padding and inserted zeros; a character
// that does not fit stops the whole engine. charAt(i) gives the text's characters, so texts of
// 16-bit units are written without a copy. The room is reckoned in 64 bits: widths and
// precisions taken from "*" arguments may be as large as an int holds.
template <typename CharAt>
void String_PutPaddedWith(PrintContext *context, CharAt charAt, int length, int64_t zeros, const char *prefix) {
  char sign = 0;
  if (context->Flags & kNegative) {
    sign = '-';
  } else if (context->Flags & kPlusSign) {
    sign = '+';
  }
  int prefixLength = prefix ? static_cast<int>(strlen(prefix)) : 0;
  // Columns left for padding. It may be negative when the text is wider than the width, and then
  // the padding loops do not run.
  int64_t room = static_cast<int64_t>(context->Width) - length - zeros - prefixLength;
  bool zeroPad = (context->Flags & kZeroPad) != 0;
  // The sign takes one column of the width, padded or not: "%05d" of -42 is "-0042", as in C,
  // so a width stays the minimum that log columns line up on.
  if (sign) room--;
  // The upper-case flag acts here on every character, prefix included: "%#X" of 255 builds "ff"
  // with "0x" and prints "0XFF". Once stopped, further calls do nothing.
  auto put = [context](char c) {
    if (context->Stop) return;
    if (!String_PutChar(context, (context->Flags & kUpperCase) ? ToUpperAscii(c) : c)) context->Stop = true;
  };
  // With zero padding the sign and prefix must come before the zeros, with blanks after them: -42
  // in width 5 is "-0042" or "  -42".
  if (zeroPad) {
    if (sign) put(sign);
    for (int i = 0; i < prefixLength; i++) put(prefix[i]);
  }
  if (context->Flags & kRightJustify) {
    for (int64_t i = 0; i < room && !context->Stop; i++) put(zeroPad ? '0' : ' ');
  }
  if (!zeroPad) {
    if (sign) put(sign);
    for (int i = 0; i < prefixLength; i++) put(prefix[i]);
  }
  // Zeros asked for by the precision stand between prefix and digits: "%#.4x" of 255 gives
  // "0x00ff".
  for (int64_t i = 0; i < zeros && !context->Stop; i++) put('0');
  for (int i = 0; i < length && !context->Stop; i++) put(charAt(i));
  if (!(context->Flags & kRightJustify)) {
    for (int64_t i = 0; i < room && !context->Stop; i++) put(' ');
  }
}

// The length is passed in, so the text needs no terminator. This is what lets digits be printed
// straight from the end of the digit buffer.
void String_PutPadded(PrintContext *context, const char *text, int length, int64_t zeros, const char *prefix = nullptr) {
  String_PutPaddedWith(context, [text](int i) { return text[i]; }, length, zeros, prefix);
}

// Builds the digits of value backwards, ending just before at, with the "'" groups; returns
// the first character built. The digit buffer holds every value a conversion can pass.
char *BuildDigits(PrintContext *context, char *at, uint64_t value, int radix, bool upperDigits) {
  const char *kDigitChars = upperDigits ? "0123456789ABCDEF" : "0123456789abcdef";
  int digits = 0;
  // The digit is built before the test, so a value of 0 still gives "0".
  do {
    // A comma goes in before the 4th, 7th and later digits, counted from the right: 1234567
    // becomes "1,234,567". Only digits built in this call count, so decimals already in the buffer
    // do not shift the groups.
    if ((context->Flags & kThousands) && digits > 0 && digits % 3 == 0) *--at = ',';
    *--at = kDigitChars[value % static_cast<uint64_t>(radix)];
    value /= static_cast<uint64_t>(radix);
    digits++;
  } while (value != 0 && at > context->Digits + 1);
  return at;
}

// Digits in a built number text, without its separators.
int CountDigits(const char *text, int length) {
  int digits = 0;
  for (int i = 0; i < length; i++) digits += text[i] != ',' && text[i] != '.';
  return digits;
}

void CheckDigitLength(int length) {
  if (length >= kDigitLimit) {
    CORE_FAIL("Value exceeds buffer size (%d > %d)\n", length, kDigitLimit);
  }
}

// A number text built in the digit buffer, with the precision's leading zeros.
void PutBuiltNumber(PrintContext *context, const char *text, int length, const char *prefix) {
  CheckDigitLength(length);
  int digits = CountDigits(text, length);
  int64_t zeros = context->Precision > digits ? static_cast<int64_t>(context->Precision) - digits : 0;
  String_PutPadded(context, text, length, zeros, prefix);
}

// The digits point into the context's own buffer, so they must be printed before another number is
// built.
void PutNumber(PrintContext *context, uint64_t magnitude, int radix, const char *prefix, bool upperDigits = false) {
  if (context->Precision == 0 && magnitude == 0) return;  // nothing at all, not even padding
  char *end = context->Digits + kDigitBufferSize;
  const char *text = BuildDigits(context, end, magnitude, radix, upperDigits);
  PutBuiltNumber(context, text, static_cast<int>(end - text), prefix);
}

void PutSigned(PrintContext *context, int64_t value, int radix) {
  uint64_t magnitude = static_cast<uint64_t>(value);
  // The negation is done unsigned, so the lowest 64-bit value, which has no positive counterpart,
  // also gives its right magnitude. The sign travels as a flag, letting the padding place it.
  if (value < 0) {
    context->Flags |= kNegative;
    magnitude = 0 - magnitude;
  }
  PutNumber(context, magnitude, radix, nullptr);
}

// 16.16 fixed point: the upper half in decimal, ".", the lower half as six decimals.
void PutFixed(PrintContext *context, uint32_t value) {
  if (context->Precision == 0 && value == 0) return;
  char *end = context->Digits + kDigitBufferSize;
  char *at = end;
  // The product can pass 32 bits, so it is taken in 64. The division cuts rather than rounds: a
  // lower half of 1 gives 15, printed as "0.000015".
  uint32_t fraction = static_cast<uint32_t>((static_cast<uint64_t>(value & 0xFFFF) * 1000000u) / 65536u);
  // Exactly six digits are written, which keeps the leading zeros of small fractions.
  for (int i = 0; i < 6; i++) {
    *--at = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  *--at = '.';
  at = BuildDigits(context, at, value >> 16, 10, false);
  PutBuiltNumber(context, at, static_cast<int>(end - at), nullptr);
}

void PutFloat(PrintContext *context, double value) {
  // Tested first because every comparison with NaN is false; it would slip past the sign test and
  // reach the conversion to an integer.
  if (std::isnan(value)) {
    String_PutPadded(context, "1.#QNAN0", 8, 0);
    return;
  }
  // Negative zero is not below 0 and so prints without a minus, while -0.001 with two decimals
  // prints "-0.00", because the sign is taken before rounding.
  if (value < 0) {
    context->Flags |= kNegative;
    value = -value;
  }
  if (std::isinf(value)) {
    String_PutPadded(context, "1.#INF00", 8, 0);
    return;
  }
  int precision = context->Precision < 0 ? 6 : context->Precision;
  // Nine decimals at most, without filling up: "%.12f" also prints nine.
  if (precision > 9) precision = 9;
  // The integer part is a 64-bit integer; larger magnitudes print as its largest value.
  constexpr double kLimit = 9223372036854775807.0;
  char *end = context->Digits + kDigitBufferSize;
  char *at = end;
  uint64_t integer;
  if (precision == 0) {
    // Halves round away from zero, as the sign is already off: 2.5 prints "3" and -2.5 prints
    // "-3".
    double rounded = value + 0.5;
    integer = rounded >= kLimit ? static_cast<uint64_t>(INT64_MAX) : static_cast<uint64_t>(rounded);
  } else {
    double whole = std::floor(value);
    // The limit is tested before the cast, since converting a double too large for the integer
    // type is undefined. As a double, kLimit is 2 to the 63rd, so everything below it fits.
    integer = whole >= kLimit ? static_cast<uint64_t>(INT64_MAX) : static_cast<uint64_t>(whole);
    uint64_t scale = 1;
    for (int i = 0; i < precision; i++) scale *= 10;
    double fractionPart = value - whole;
    uint64_t fraction = static_cast<uint64_t>(std::floor(fractionPart * static_cast<double>(scale) + 0.5));
    // Rounding can fill the fraction up to a whole: 1.999 with two decimals gives 100 of 100, so
    // the fraction becomes 0, the integer 2 and the text "2.00".
    if (fraction >= scale) {
      fraction -= scale;
      integer++;
    }
    for (int i = 0; i < precision; i++) {
      *--at = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    *--at = '.';
  }
  at = BuildDigits(context, at, integer, 10, false);
  // No precision zeros are passed here, as the precision has been spent on the decimals.
  String_PutPadded(context, at, static_cast<int>(end - at), 0);
}

// A text for "s" and "ipv4": counts up to the terminator or DEL, cut by the precision.
void PutText(PrintContext *context, const char *text) {
  int length = 0;
  while (text[length] != 0 && text[length] != 127) length++;
  // With "#", a DEL in the text replaces the whole text by a marker; without it, the text is
  // simply printed up to the DEL.
  if (context->Alternate && text[length] == 127) {
    String_PutPadded(context, "NONASCII", 8, 0);
    return;
  }
  if (context->Precision >= 0 && length > context->Precision) length = context->Precision;
  String_PutPadded(context, text, length, 0);
}

// "unicode": the low byte of each 16-bit unit is the character, for the count as for the output.
void PutUnits(PrintContext *context, const uint16_t *units) {
  auto charAt = [units](int i) { return static_cast<char>(units[i] & 0xFF); };
  int length = 0;
  while (charAt(length) != 0 && charAt(length) != 127) length++;
  if (context->Alternate && charAt(length) == 127) {
    String_PutPadded(context, "NONASCII", 8, 0);
    return;
  }
  if (context->Precision >= 0 && length > context->Precision) length = context->Precision;
  String_PutPaddedWith(context, charAt, length, 0, nullptr);
}

// Stands in for a null pointer argument. It ignores width and precision, so "%10s" of null takes
// four columns.
void PutNull(PrintContext *context) {
  for (const char *p = "NULL"; *p; p++) {
    if (!String_PutChar(context, *p)) {
      context->Stop = true;
      return;
    }
  }
}

}  // namespace

// Returns the number of characters stored, or in length mode needed, without the terminator.
// Arguments are taken strictly in format order, with "*" widths and precisions ahead of the value
// they apply to.
int String_FormatEngine(char *buffer, int size, const char *format, va_list arguments) {
  if (format == nullptr) {
    CORE_FAIL("Pointer is NULL\n");
  }
  // There is no room even for a terminator, so the buffer is left untouched. The raw format is
  // logged, without passing through this engine again.
  if (size <= 0) {
    Core_WriteRaw("\n\nERROR: The next string too small to contain anything!\nLINE: ");
    Core_WriteRaw(format);
    return 0;
  }
  va_list args;
  // Works on a copy, so the caller's list is not advanced and can be used for another pass, such
  // as one to measure and one to write.
  va_copy(args, arguments);
  PrintContext context;
  memset(&context, 0, sizeof(context));
  context.Buffer = buffer;
  context.End = size;
  const char *f = format;
  while (*f != 0 && !context.Stop) {
    char c = *f++;
    if (c == '\t') {
      // Columns count from the start of the text, and a newline does not reset them. At column 5
      // three blanks lead to 8; at column 8 a full four lead to 12.
      int blanks = 4 - context.Count % 4;
      for (int i = 0; i < blanks; i++) String_PutChar(&context, ' ');
      continue;
    }
    if (c != '%') {
      String_PutChar(&context, c);
      continue;
    }
    // A lone "%" at the end of the format is dropped.
    if (*f == 0) break;
    if (*f == '%') {
      String_PutChar(&context, '%');
      f++;
      continue;
    }
    // Reset for every conversion, so that no flag, width or precision leaks from the one before.
    context.Width = 0;
    context.Flags = kRightJustify;
    context.Precision = -1;
    context.Alternate = false;
    // Each flag is looked for once and in this order. "%-+5d" works, but in "%+-5d" the "-" is
    // taken as the conversion, so "-5d" is printed and no argument is read.
    if (*f == '#') { context.Alternate = true; f++; }
    if (*f == '-') { context.Flags &= ~kRightJustify; f++; }
    if (*f == '+') { context.Flags |= kPlusSign; f++; }
    if (*f == '\'') { context.Flags |= kThousands; f++; }
    if (*f == '0') { context.Flags |= kZeroPad; f++; }
    if (*f == '*') {
      context.Width = va_arg(args, int);
      // A negative width means left-justified, as in C. The lowest int cannot be negated, so it
      // becomes 0.
      if (context.Width < 0) {
        context.Flags &= ~kRightJustify;
        context.Width = context.Width == INT32_MIN ? 0 : -context.Width;
      }
      f++;
    } else {
      while (*f >= '0' && *f <= '9') {
        // Further digits are skipped once the number reaches 100000, which bounds it to 999999 and
        // keeps the int from overflowing.
        if (context.Width < 100000) context.Width = context.Width * 10 + (*f - '0');
        f++;
      }
    }
    if (*f == '.') {
      f++;
      // A point without digits means precision 0, which prints nothing for an integer of 0.
      context.Precision = 0;
      if (*f == '*') {
        // A negative argument stays negative and so counts as no precision.
        context.Precision = va_arg(args, int);
        f++;
      } else {
        while (*f >= '0' && *f <= '9') {
          if (context.Precision < 100000) context.Precision = context.Precision * 10 + (*f - '0');
          f++;
        }
      }
    }
    char conversion = *f;
    if (conversion == 0) break;
    f++;
    // Applies to any upper-case letter, so "%S" prints its text in capitals and "%I64x" prints
    // capital digits.
    if (IsUpper(conversion)) context.Flags |= kUpperCase;
    auto noPlus = [&context] { context.Flags &= ~kPlusSign; };
    auto noPlusNoZero = [&context] { context.Flags &= ~(kPlusSign | kZeroPad); };
    switch (conversion) {
      case 'i':
        // The long names are tested before the plain letter, so "%i" followed by the literal text
        // "pv4" cannot be written. The tests stop at the first mismatch and never read past the
        // format's end.
        if (f[0] == 'p' && f[1] == 'v' && f[2] == '4') {
          f += 3;
          noPlusNoZero();
          const uint8_t *address = va_arg(args, const uint8_t *);
          if (address == nullptr) {
            PutNull(&context);
            break;
          }
          char text[20];
          // The address is first built as one text of at most 15 characters, so that width and
          // precision apply to it as a whole. The nested call has its own context and leaves this
          // one alone.
          String_FormatUnchecked(text, sizeof(text), "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
          PutText(&context, text);
          break;
        }
        [[fallthrough]];
      case 'd':
        PutSigned(&context, va_arg(args, int), 10);
        break;
      case 'u':
        if (strncmp(f, "nicode", 6) == 0) {
          f += 6;
          noPlusNoZero();
          const uint16_t *units = va_arg(args, const uint16_t *);
          if (units == nullptr) {
            PutNull(&context);
            break;
          }
          PutUnits(&context, units);
          break;
        }
        [[fallthrough]];
      case 'U':
        noPlus();
        PutNumber(&context, va_arg(args, unsigned), 10, nullptr);
        break;
      case 'x':
      case 'X':
        noPlus();
        PutNumber(&context, va_arg(args, unsigned), 16, context.Alternate ? "0x" : nullptr);
        break;
      case 'o':
      case 'O':
        noPlus();
        PutNumber(&context, va_arg(args, unsigned), 8, context.Alternate ? "0" : nullptr);
        break;
      case 'b':
        noPlus();
        PutNumber(&context, va_arg(args, unsigned), 2, nullptr);
        break;
      case 'p': {
        noPlus();
        // At least eight digits, whatever was given: "%#p" of 0x1234 gives "0x00001234". The
        // digits are built in capitals rather than raised by the flag, which keeps the "x" small.
        context.Precision = 8;
        uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(args, const void *));
        PutNumber(&context, value, 16, context.Alternate ? "0x" : nullptr, true);
        break;
      }
      case 'c': {
        noPlusNoZero();
        char one = static_cast<char>(va_arg(args, int) & 0xFF);
        String_PutPadded(&context, &one, 1, 0);
        break;
      }
      case 's':
      case 'S': {
        noPlusNoZero();
        const char *text = va_arg(args, const char *);
        if (text == nullptr) {
          PutNull(&context);
        } else {
          PutText(&context, text);
        }
        break;
      }
      case 'f':
        PutFloat(&context, va_arg(args, double));
        break;
      case 'a':
        PutFixed(&context, va_arg(args, unsigned));
        break;
      case 'I':
        if (f[0] == '6' && f[1] == '4' && (f[2] == 'd' || f[2] == 'u' || f[2] == 'x' || f[2] == 'D' || f[2] == 'U' || f[2] == 'X')) {
          char kind = ToLowerAscii(f[2]);
          f += 3;
          if (kind == 'd') {
            PutSigned(&context, va_arg(args, long long), 10);
          } else if (kind == 'u') {
            noPlus();
            PutNumber(&context, va_arg(args, unsigned long long), 10, nullptr);
          } else {
            // Hexadecimal here is signed: -255 prints as "-FF", not as sixteen digits.
            PutSigned(&context, va_arg(args, long long), 16);
          }
        } else {
          String_PutChar(&context, conversion);
        }
        break;
      case 'l':
        // Two "l" read a 64-bit argument, a single one reads an int. The argument passed must
        // match, or all later ones are read wrongly.
        if (*f == 'l') {
          f++;
          PutSigned(&context, va_arg(args, long long), 10);
        } else {
          PutSigned(&context, va_arg(args, int), 10);
        }
        // The letter after "l" or "ll" is plain text.
        if (*f != 0 && !context.Stop) String_PutChar(&context, *f++);
        break;
      case 'h':
      case 'H':
        if ((f[0] == 'e' && f[1] == 'x') || (f[0] == 'E' && f[1] == 'X')) {
          f += 2;
          const uint8_t *bytes = va_arg(args, const uint8_t *);
          if (bytes == nullptr) {
            PutNull(&context);
            break;
          }
          const char *digits = (conversion == 'H') ? "0123456789ABCDEF" : "0123456789abcdef";
          // The width counts bytes, so "%20hex" prints 40 characters. Without a width nothing is
          // printed.
          for (int i = 0; i < context.Width && !context.Stop; i++) {
            if (!String_PutChar(&context, digits[bytes[i] >> 4]) || !String_PutChar(&context, digits[bytes[i] & 15])) {
              context.Stop = true;
            }
          }
        } else {
          String_PutChar(&context, conversion);
        }
        break;
      default:
        // An unknown letter is printed as it stands and takes no argument.
        String_PutChar(&context, conversion);
        break;
    }
  }
  va_end(args);
  // The last character gives its place to the terminator. With size 4 and "abcd", Position goes
  // from 4 back to 3, "d" is overwritten, and 3 is returned.
  bool cut = context.Position >= context.End || context.Stop;
  if (cut) {
    context.Position--;
    context.Count--;
  }
  String_PutChar(&context, 0);
  // Length mode has no buffer to overrun, so it stays silent.
  if (cut && buffer != nullptr) {
    Core_WriteRaw("\n\nERROR: The next string overran the print buffer!\nLINE: ");
    Core_WriteRaw(format);
  }
  return context.Count - 1;
}

int String_FormatV(char *buffer, int size, const char *format, va_list arguments) {
  return String_FormatEngine(buffer, size, format, arguments);
}

// Add one to the result for the terminator when sizing a buffer with it.
int String_FormatLengthV(const char *format, va_list arguments) {
  return String_FormatEngine(nullptr, kLengthModeSize, format, arguments);
}

// The size still holds: output is cut to it by the engine.
int String_FormatUnchecked(char *buffer, int size, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int length = String_FormatEngine(buffer, size, format, arguments);
  va_end(arguments);
  return length;
}

// ---- copy and append ------------------------------------------------------------------------

int String_Length(const char *text) {
  CORE_CHECK_POINTER(text);
  return static_cast<int>(strlen(text));
}

// No size is known here, so the caller must provide room for the whole text and its terminator,
// and the two must not overlap.
int String_Copy(char *dest, const char *src) {
  CORE_CHECK_POINTER(dest);
  CORE_CHECK_POINTER(src);
  strcpy(dest, src);
  return 1;
}

// The result is terminated whenever size is at least 1. It returns 1 only if room is left over:
// with size 4, "ab" gives 1, while "abc" is stored whole and gives 0.
int String_CopyN(char *dest, const char *src, int size) {
  CORE_CHECK_POINTER(dest);
  CORE_CHECK_POINTER(src);
  if (size < 1) return 0;
  int i = 0;
  for (; i < size - 1 && src[i] != 0; i++) dest[i] = src[i];
  dest[i] = 0;
  return (i < size - 1) ? 1 : 0;
}

int String_Append(char *dest, const char *src) {
  CORE_CHECK_POINTER(dest);
  CORE_CHECK_POINTER(src);
  strcat(dest, src);
  return 1;
}

// The size is that of the whole buffer, not of the room left. A longer text is cut and still
// returns 1.
int String_AppendN(char *dest, const char *src, int size) {
  CORE_CHECK_POINTER(dest);
  CORE_CHECK_POINTER(src);
  // The bounded count keeps a buffer without a terminator from being read past its end; such a
  // buffer is left as it is.
  int used = static_cast<int>(strnlen(dest, size > 0 ? static_cast<size_t>(size) : 0));
  if (used >= size) return 1;
  String_CopyN(dest + used, src, size - used);
  return 1;
}

// ---- case and order -------------------------------------------------------------------------

int String_ToUpper(char *text) {
  CORE_CHECK_POINTER(text);
  for (; *text; text++) *text = ToUpperAscii(*text);
  return 1;
}

int String_ToLower(char *text) {
  CORE_CHECK_POINTER(text);
  for (; *text; text++) *text = ToLowerAscii(*text);
  return 1;
}

int String_Reverse(char *text) {
  CORE_CHECK_POINTER(text);
  int length = static_cast<int>(strlen(text));
  // The ends swap until they meet. An empty text gives j of -1, so nothing is touched.
  for (int i = 0, j = length - 1; i < j; i++, j--) {
    char c = text[i];
    text[i] = text[j];
    text[j] = c;
  }
  return 1;
}

// ---- comparisons ----------------------------------------------------------------------------

int String_Equal(const char *a, const char *b) {
  CORE_CHECK_POINTER(a);
  CORE_CHECK_POINTER(b);
  return strcmp(a, b) == 0;
}

int String_EqualNoCase(const char *a, const char *b) {
  CORE_CHECK_POINTER(a);
  CORE_CHECK_POINTER(b);
  for (;; a++, b++) {
    if (ToLowerAscii(*a) != ToLowerAscii(*b)) return 0;
    // Both characters are equal at this point, so one test for the terminator covers both texts.
    if (*a == 0) return 1;
  }
}

// Compares exactly n bytes and does not stop at a terminator, so both sides must have n readable
// bytes. An n below 1 counts as equal.
int String_EqualN(const char *a, const char *b, int n) {
  CORE_CHECK_POINTER(a);
  CORE_CHECK_POINTER(b);
  if (n < 1) return 1;
  return memcmp(a, b, static_cast<size_t>(n)) == 0;
}

// Stops at the first difference. If b has no terminator within n, a shorter a is read no further
// than its own terminator; the searches below rely on this.
int String_EqualNNoCase(const char *a, const char *b, int n) {
  CORE_CHECK_POINTER(a);
  CORE_CHECK_POINTER(b);
  for (int i = 0; i < n; i++) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return 0;
  }
  return 1;
}

int String_StartsWith(const char *text, const char *prefix) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(prefix);
  // A text shorter than the prefix differs at its terminator, which ends the loop. An empty prefix
  // matches every text.
  for (; *prefix; text++, prefix++) {
    if (*text != *prefix) return 0;
  }
  return 1;
}

int String_StartsWithNoCase(const char *text, const char *prefix) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(prefix);
  for (; *prefix; text++, prefix++) {
    if (ToLowerAscii(*text) != ToLowerAscii(*prefix)) return 0;
  }
  return 1;
}

int String_EndsWithNoCase(const char *text, const char *suffix) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(suffix);
  size_t textLength = strlen(text);
  size_t suffixLength = strlen(suffix);
  if (textLength < suffixLength) return 0;
  return String_EqualNoCase(text + textLength - suffixLength, suffix);
}

int String_HasChar(const char *text, int c) {
  CORE_CHECK_POINTER(text);
  for (; *text; text++) {
    if (*text == static_cast<char>(c)) return 1;
  }
  return 0;
}

// Finds the word only where it stands alone: in "gzip, deflate" with separator ',' the word "gzip"
// is found, but not in "xgzip". A match inside a longer word does not end the search.
int String_FindWord(const char *text, int separator, const char *word) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(word);
  int wordLength = static_cast<int>(strlen(word));
  if (wordLength == 0) return 0;
  auto bounds = [separator](unsigned char c) { return String_IsBlank(c) || c == static_cast<unsigned char>(separator); };
  for (const char *at = text; *at; at++) {
    if (!String_EqualNNoCase(at, word, wordLength)) continue;
    // Readable, because all characters of the word matched and so the text's terminator lies here
    // or later.
    unsigned char after = static_cast<unsigned char>(at[wordLength]);
    bool startOk = at == text || bounds(static_cast<unsigned char>(at[-1]));
    bool endOk = after == 0 || bounds(after);
    if (startOk && endOk) return 1;
  }
  return 0;
}

// ---- searches -------------------------------------------------------------------------------

int String_FindChar(const char *text, int c, const char **position) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(position);
  *position = nullptr;
  // strchr would find the terminator for 0, so that case is answered first.
  if (c == 0) return 0;
  const char *found = strchr(text, c);
  if (found == nullptr) return 0;
  *position = found;
  return 1;
}

int String_FindLastChar(const char *text, int c, const char **position) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(position);
  *position = strrchr(text, c);
  return *position != nullptr;
}

// An empty text never matches, not even with an empty pattern; in any other text an empty pattern
// matches at the first character. On failure the position is null.
static int FindForward(const char *text, const char *pattern, const char **position, bool noCase) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(pattern);
  CORE_CHECK_POINTER(position);
  *position = nullptr;
  if (*text == 0) return 0;
  int length = static_cast<int>(strlen(pattern));
  for (const char *at = text; *at; at++) {
    if (noCase ? String_EqualNNoCase(at, pattern, length) : strncmp(at, pattern, static_cast<size_t>(length)) == 0) {
      *position = at;
      return 1;
    }
  }
  return 0;
}

static int FindBackward(const char *text, const char *pattern, const char **position, bool noCase) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(pattern);
  CORE_CHECK_POINTER(position);
  *position = nullptr;
  int textLength = static_cast<int>(strlen(text));
  int length = static_cast<int>(strlen(pattern));
  // Starts at the last place where the pattern still fits. A pattern longer than the text makes
  // this negative and the loop does not run.
  for (int at = textLength - length; at >= 0; at--) {
    if (noCase ? String_EqualNNoCase(text + at, pattern, length)
               : strncmp(text + at, pattern, static_cast<size_t>(length)) == 0) {
      *position = text + at;
      return 1;
    }
  }
  return 0;
}

int String_Find(const char *text, const char *pattern, const char **position) {
  return FindForward(text, pattern, position, false);
}
int String_FindNoCase(const char *text, const char *pattern, const char **position) {
  return FindForward(text, pattern, position, true);
}
int String_FindLast(const char *text, const char *pattern, const char **position) {
  return FindBackward(text, pattern, position, false);
}
int String_FindLastNoCase(const char *text, const char *pattern, const char **position) {
  return FindBackward(text, pattern, position, true);
}

// ---- byte buffers ---------------------------------------------------------------------------

int Memory_Compare(const void *a, const void *b, int64_t length) {
  // Comes before the pointer checks, so null buffers of length 0 compare as equal.
  if (length <= 0) return 1;
  CORE_CHECK_POINTER(a);
  CORE_CHECK_POINTER(b);
  return memcmp(a, b, static_cast<size_t>(length)) == 0;
}

int Memory_Find(const void *bytes, int64_t length, const void *pattern, int patternLength, const void **position) {
  CORE_CHECK_POINTER(bytes);
  CORE_CHECK_POINTER(pattern);
  CORE_CHECK_POINTER(position);
  *position = nullptr;
  if (patternLength < 1 || length < patternLength) return 0;
  // The first byte by memchr, then the rest compared: memmem is not in every C library.
  const unsigned char *at = static_cast<const unsigned char *>(bytes);
  const unsigned char *first = static_cast<const unsigned char *>(pattern);
  // The last place a match can start: with 10 bytes and a pattern of 4 it is offset 6. It keeps
  // memcmp inside the buffer.
  const unsigned char *last = at + (length - patternLength);
  while (at <= last) {
    const void *hit = memchr(at, *first, static_cast<size_t>(last - at + 1));
    if (hit == nullptr) return 0;
    at = static_cast<const unsigned char *>(hit);
    if (memcmp(at + 1, first + 1, static_cast<size_t>(patternLength - 1)) == 0) {
      *position = at;
      return 1;
    }
    // Goes on one byte after the failed candidate, not after the pattern, so overlapping
    // candidates are tried too.
    at++;
  }
  return 0;
}

int String_Crc32(const char *text, int caseSensitive, uint32_t *crc) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(crc);
  // Only the value 1 keeps the case; any other folds the text to capitals, so "abc" and "ABC" give
  // the same sum.
  if (caseSensitive == 1) {
    *crc = Memory_Crc32(text, static_cast<int64_t>(strlen(text)));
    return 1;
  }
  uint32_t sum = 0;
  // The folded copy is made in pieces with the sum carried along, so a text of any length needs
  // neither an allocation nor a change to the caller's text.
  char piece[256];
  while (*text) {
    int n = 0;
    while (n < static_cast<int>(sizeof(piece)) && text[n]) {
      piece[n] = ToUpperAscii(text[n]);
      n++;
    }
    sum = Memory_Crc32Update(sum, piece, n);
    text += n;
  }
  *crc = sum;
  return 1;
}

// ---- conversions ----------------------------------------------------------------------------

static inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits after an optional "0x": the value wraps without an overflow check, as it always did.
static const char *ReadUnsigned(const char *text, uint64_t *value) {
  uint64_t result = 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text += 2;
    while (HexValue(*text) >= 0) result = result * 16 + static_cast<uint64_t>(HexValue(*text++));
  } else {
    while (*text >= '0' && *text <= '9') result = result * 10 + static_cast<uint64_t>(*text++ - '0');
  }
  *value = result;
  return text;
}

// The value is stored even when 0 is returned: "12ab" stores 12. An empty text or a lone sign
// reads as 0 and returns 1.
int String_ToInt64(const char *text, int64_t *value) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(value);
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  uint64_t magnitude;
  const char *end = ReadUnsigned(text, &magnitude);
  *value = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
  return *end == 0;
}

int String_ToUInt64(const char *text, uint64_t *value) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(value);
  // Refused before anything is stored, so the value keeps what it held.
  if (*text == '-') return 0;
  if (*text == '+') text++;
  const char *end = ReadUnsigned(text, value);
  return *end == 0;
}

// Copies the first `start` characters and then the run of accepted characters into a work
// buffer; 0, with the "too large" line for the conversion `kind`, when the run is too long.
static int CopyRun(const char *text, int start, const char *accepted, char *work, const char *kind) {
  int n = 0;
  // The prefix length lets "0x" through, as "x" is not among the accepted characters. The
  // terminator is tested first because strchr would find it in any set.
  while (text[n] != 0 && (n < start || strchr(accepted, text[n]) != nullptr)) {
    if (n >= kNumericRunLimit) {
      Core_Print("Input %s string too large (%s)\n", kind, text);
      return 0;
    }
    work[n] = text[n];
    n++;
  }
  work[n] = 0;
  return 1;
}

// Reads the leading number and ignores what follows: "12abc" gives 12. Leading blanks give 0, and
// so does "-0x10", since the prefix is looked for only at the very start.
int64_t String_ToInt(const char *text) {
  if (text == nullptr) return 0;
  char work[kNumericRunLimit + 1];
  bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (!CopyRun(text, hex ? 2 : 0, hex ? "0123456789abcdefABCDEF" : "0123456789+-", work, "AtoI")) return 0;
  if (work[0] == 0) return 0;
  int64_t value = 0;
  // The return value is not needed: a run such as "12-3" is reported as incomplete but has already
  // stored 12.
  String_ToInt64(work, &value);
  return value;
}

int64_t String_ToIntAlias(const char *text) { return String_ToInt(text); }

int String_ParseDouble(const char *text, double *value) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(value);
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  double result = 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t whole;
    const char *end = ReadUnsigned(text, &whole);
    *value = negative ? -static_cast<double>(whole) : static_cast<double>(whole);
    return *end == 0;
  }
  // Counts digits after the point; -1 until one is seen. In "1.2.5" the digits make 125 and the
  // second point restarts the count, so one division gives 12.5.
  int afterPoint = -1;
  while ((*text >= '0' && *text <= '9') || *text == '.') {
    if (*text == '.') {
      afterPoint = 0;  // the last point counts
    } else {
      result = result * 10 + (*text - '0');
      if (afterPoint >= 0) afterPoint++;
    }
    text++;
  }
  for (int i = 0; i < afterPoint; i++) result /= 10;
  *value = negative ? -result : result;
  // Exponents are not read: "1e5" stores 1 and returns 0.
  return *text == 0;
}

double String_ToDouble(const char *text) {
  if (text == nullptr) return 0.0;
  char work[kNumericRunLimit + 1];
  // "x" is not accepted here, so "0x10" gives 0, although String_ParseDouble itself reads
  // hexadecimal.
  if (!CopyRun(text, 0, "0123456789.+-", work, "AtoF")) return 0.0;
  if (work[0] == 0) return 0.0;
  double value = 0;
  String_ParseDouble(work, &value);
  return value;
}

int String_ToBool(const char *text, uint32_t *value, uint32_t defaultValue) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(value);
  // Room for the longest word and more. A longer text is cut to seven characters, which is still
  // longer than any listed word and so cannot match by accident.
  char word[8];
  String_CopyN(word, text, sizeof(word));
  String_ToUpper(word);
  static const char *const kTrue[] = {"1", "TRUE", "YES", "ON"};
  static const char *const kFalse[] = {"0", "FALSE", "NO", "OFF"};
  *value = defaultValue;
  // An empty text takes the default and succeeds, whereas an unknown word also takes the default
  // but returns 0.
  if (word[0] == 0) return 1;
  for (int i = 0; i < 4; i++) {
    if (strcmp(word, kTrue[i]) == 0) {
      *value = 1;
      return 1;
    }
    if (strcmp(word, kFalse[i]) == 0) {
      *value = 0;
      return 1;
    }
  }
  return 0;
}

int String_ToIPv4(const char *text, uint8_t address[4]) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(address);
  char work[20];
  String_CopyN(work, text, sizeof(work));
  int dots = 0;
  for (const char *p = work; *p; p++) {
    if (*p == '.') {
      dots++;
    } else if (*p < '0' || *p > '9') {
      return 0;
    }
  }
  if (dots != 3) return 0;
  // Collected apart and copied at the end, so the caller's address is unchanged when the text is
  // refused.
  uint8_t parts[4];
  const char *at = work;
  for (int i = 0; i < 4; i++) {
    char part[20];
    int n = 0;
    while (at[n] != 0 && at[n] != '.') {
      part[n] = at[n];
      n++;
    }
    part[n] = 0;
    // An empty part reads as 0, and only the low byte of a part is kept.
    parts[i] = static_cast<uint8_t>(String_ToInt(part) & 0xFF);
    // Steps over the point but not over the terminator, so the last part ends at the end of the
    // text.
    at += n + (at[n] == '.' ? 1 : 0);
  }
  memcpy(address, parts, 4);
  return 1;
}

int String_HexToBytes(const char *text, int length, uint8_t *buffer, int size, int *count) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(buffer);
  CORE_CHECK_POINTER(count);
  *count = 0;
  if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text += 2;
    length -= 2;
  }
  // An odd last digit is left out: "abc" gives the single byte 0xAB.
  int pairs = length / 2;
  for (int i = 0; i < pairs; i++) {
    if (*count >= size) return 0;
    int high = HexValue(text[2 * i]);
    // The second digit is read only after a valid first one, so a text that ends before length is
    // not read past its terminator.
    int low = high < 0 ? -1 : HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return 0;
    // The count grows with each byte, so after a failure it tells how many were stored.
    buffer[(*count)++] = static_cast<uint8_t>(high * 16 + low);
  }
  return 1;
}

int String_BytesToHex(const void *bytes, int count, char *text, int size) {
  CORE_CHECK_POINTER(bytes);
  CORE_CHECK_POINTER(text);
  if (size < 1) return 0;
  static const char kDigits[] = "0123456789ABCDEF";
  const uint8_t *in = static_cast<const uint8_t *>(bytes);
  // Whole pairs only, after one place for the terminator: size 5 holds two bytes and size 4 just
  // one.
  int fit = (size - 1) / 2;
  int n = count < fit ? count : fit;
  for (int i = 0; i < n; i++) {
    text[2 * i] = kDigits[in[i] >> 4];
    text[2 * i + 1] = kDigits[in[i] & 15];
  }
  text[2 * (n > 0 ? n : 0)] = 0;
  // 0 tells that the text was cut to the bytes that fit.
  return n == count;
}

int String_FormatNumber(double value, char *buffer, int size, int commas, int decimals, int strip) {
  CORE_CHECK_POINTER(buffer);
  static const char *const kFormats[] = {"%.0f", "%.1f", "%.2f", "%.3f", "%.4f", "%.5f", "%.6f", "%.7f", "%.8f"};
  char work[40];
  // Decimals outside 1 to 8 select the format without decimals, which also keeps the index inside
  // the table.
  String_FormatUnchecked(work, sizeof(work), kFormats[(decimals >= 1 && decimals <= 8) ? decimals : 0], value);
  // Without a point the zeros belong to the integer, and 100 must not become 1. With one, "12.500"
  // becomes "12.5" and "3.000" becomes "3".
  if (strip == 1 && decimals > 0 && strchr(work, '.') != nullptr) {
    int length = static_cast<int>(strlen(work));
    while (length > 0 && work[length - 1] == '0') work[--length] = 0;
    if (length > 0 && work[length - 1] == '.') work[--length] = 0;
  }
  if (commas == 1) {
    char grouped[60];
    const char *point = strchr(work, '.');
    int integerEnd = point ? static_cast<int>(point - work) : static_cast<int>(strlen(work));
    // The sign is copied on its own, so that no comma can follow it: "-123456" becomes "-123,456".
    int integerStart = (work[0] == '-' || work[0] == '+') ? 1 : 0;
    int out = 0;
    for (int i = 0; i < integerStart; i++) grouped[out++] = work[i];
    for (int i = integerStart; i < integerEnd; i++) {
      // Commas are placed by the digits still to come: for "1234567" they go before indexes 1 and
      // 4, where 6 and 3 digits remain.
      if (i > integerStart && (integerEnd - i) % 3 == 0) grouped[out++] = ',';
      grouped[out++] = work[i];
    }
    for (int i = integerEnd; work[i] != 0 && out < static_cast<int>(sizeof(grouped)) - 1; i++) grouped[out++] = work[i];
    grouped[out] = 0;
    String_CopyN(buffer, grouped, size);
  } else {
    String_CopyN(buffer, work, size);
  }
  return 1;
}
