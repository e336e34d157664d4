// Splitting the command line into fields. Linux hands us argv; the platform layer joins it
// back into one text quoted so that these rules give the same fields again.
#include "runtime/cmdline.h"

#include "runtime/core.h"

namespace {

constexpr int kCountAll = 9999;

bool IsSeparator(char c) { return String_IsBlank(static_cast<unsigned char>(c)); }

const char *SkipSeparators(const char *at) {
  while (IsSeparator(*at)) at++;
  return at;
}

struct FieldWalk {
  const char *Start;  // first character of the field (after an opening quote)
  const char *End;    // last character of the field
  const char *Next;   // where the walk goes on, separators not yet skipped
};

// Walks one field beginning at `at` (not a separator, not the end).
FieldWalk WalkField(const char *at) {
  FieldWalk field;
  field.Start = *at == '"' ? at + 1 : at;
  bool inQuote = false;
  const char *p = at;
  for (;;) {
    char c = *p;
    if (c == 0) {
      // The end of the text ends the field; an unclosed quote keeps what it took, less
      // trailing blanks.
      const char *last = p - 1;
      while (last >= field.Start && IsSeparator(*last)) last--;
      field.End = last;
      field.Next = p;
      return field;
    }
    if (c == '"') {
      if (p[1] == '"') {  // a doubled quote is one literal quote
        p += 2;
        continue;
      }
      inQuote = !inQuote;
      if (!inQuote) {  // a closing quote always ends the field
        field.End = p - 1;
        field.Next = p + 1;
        return field;
      }
      p++;
      continue;
    }
    if (inQuote || !IsSeparator(c)) {
      p++;
      continue;
    }
    field.End = p - 1;
    field.Next = p;
    return field;
  }
}

}  // namespace

int Core_FindArgument(const char *text, int n, int *count, const char **start, const char **end) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(start);
  CORE_CHECK_POINTER(end);
  const char *at = SkipSeparators(text);
  int index = 0;
  int found = 0;
  *start = at;
  *end = at;  // an empty text: field 0 is empty and the copy stops at the terminator
  while (*at != 0) {
    FieldWalk field = WalkField(at);
    if (index == n) {
      *start = field.Start;
      *end = field.End;
      found = 1;
    }
    at = SkipSeparators(field.Next);
    if (*at == 0 || index == n) break;
    index++;
  }
  if (*SkipSeparators(text) == 0 && n == 0) found = 1;
  if (count) *count = index + 1;
  return found;
}

int Core_CopyArgument(const char *start, const char *end, char *buffer, int size) {
  CORE_CHECK_POINTER(start);
  CORE_CHECK_POINTER(end);
  CORE_CHECK_POINTER(buffer);
  if (size < 1) return 1;
  int out = 0;
  for (const char *p = start; p <= end && *p != 0 && out < size - 1; p++) {
    buffer[out++] = *p;
    if (*p == '"' && p < end && p[1] == '"') p++;
  }
  buffer[out] = 0;
  return 1;
}

int Core_CountArguments(const char *text, int *count) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(count);
  const char *start = nullptr;
  const char *end = nullptr;
  Core_FindArgument(text, kCountAll, count, &start, &end);
  return 1;
}

int Core_GetArgument(const char *text, int n, char *buffer, int size) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(buffer);
  const char *start = nullptr;
  const char *end = nullptr;
  if (!Core_FindArgument(text, n, nullptr, &start, &end)) {
    if (size > 0) buffer[0] = 0;
    return 0;
  }
  return Core_CopyArgument(start, end, buffer, size);
}

int Core_GetArgumentStart(const char *text, int n, const char **start) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(start);
  const char *end = nullptr;
  if (Core_FindArgument(text, n, nullptr, start, &end)) return 1;
  *start = nullptr;
  return 0;
}

int Core_GetSwitchValue(const char *text, const char *name, char *buffer, int size) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = 0;
  int nameLength = String_Length(name);
  bool matched = false;
  const char *at = SkipSeparators(text);
  while (*at != 0) {
    FieldWalk field = WalkField(at);
    if (matched) return Core_CopyArgument(field.Start, field.End, buffer, size);
    int length = static_cast<int>(field.End - field.Start + 1);
    if (length == nameLength + 1 && (*field.Start == '-' || *field.Start == '/') &&
        String_EqualNNoCase(field.Start + 1, name, nameLength)) {
      matched = true;
    }
    at = SkipSeparators(field.Next);
  }
  return 0;
}
