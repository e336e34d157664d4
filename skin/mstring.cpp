// Managed strings. A block holds the header, Capacity + 1 characters and the guard word, and is
// always a whole number of 64-byte granules; growth adds ten percent headroom so a text built by
// appends is copied only a few times. The guard follows the text (index Length + 1), so it moves
// with every change of length and catches a write past the end at the next operation.
#include "skin/mstring.h"

#include <cstring>

// Keeps growable texts in heap blocks and checks a block for damage before working on it. An
// operation that changes a text follows one path: validate the string, Reserve room, write the
// characters, set Length, WriteGuard, then Release the block that was outgrown. The old block goes
// last because the source may lie in it. The caller's variable is updated at the end, so other
// copies of the pointer go stale when the block moves.
static const char kManagedStringTag[] = "ManagedString";
static const char kFreedText[] = "BAADF00D";
static_assert(sizeof(kFreedText) <= kManagedStringGranule - kManagedStringOverhead + 1,
              "every block has room for the freed marker");

static char *CharactersOf(ManagedStringHeader *header) { return reinterpret_cast<char *>(header + 1); }

// The word depends on the block's own address, so a header copied byte for byte to another place
// fails the check.
static echandle CheckWordOf(const ManagedStringHeader *header) {
  return reinterpret_cast<echandle>(kManagedStringTag) ^ reinterpret_cast<echandle>(header);
}

static int64_t BlockSizeOf(const ManagedStringHeader *header) { return header->Capacity + kManagedStringOverhead; }

ManagedStringHeader *ManagedString_Validate(const char *file, int line, const char *string) {
  if (string == nullptr) {
    CORE_FAIL_AT(file, line, "Pointer is NULL\n");
  }
  auto *header = reinterpret_cast<ManagedStringHeader *>(const_cast<char *>(string)) - 1;
  // Checked first: Length is used as an index below, and means something only once the header is
  // known to be one.
  if (header->ClassCheck != CheckWordOf(header)) {
    CORE_FAIL_AT(file, line,
        "Assertion failed (InternalString->ClassCheck == ((echandle)\"ManagedString\" ^ (echandle)InternalString))\n"
        "Invalid pointer to ManagedString at %s:%d\n",
        file, line);
  }
  if (string[header->Length] != 0) {
    CORE_FAIL_AT(file, line,
                 "Assertion failed (Buffer[InternalString->Length] == 0)\nTerminating zero was corrupted at %s:%d\n",
                 file, line);
  }
  if (Memory_Compare(&header->ClassCheck, &string[header->Length + 1], sizeof(echandle)) != 1) {
    CORE_FAIL_AT(file, line,
        "Assertion failed (Memory_Compare(&InternalString->ClassCheck, &Buffer[InternalString->Length + 1], "
        "sizeof(echandle)) == TRUE)\nManaged string guard corrupted at %s:%d\n",
        file, line);
  }
  return header;
}

static ManagedStringHeader *ValidateVariable(const char *file, int line, char **string) {
  if (string == nullptr) {
    CORE_FAIL_AT(file, line, "Pointer is NULL\n");
  }
  return ManagedString_Validate(file, line, *string);
}

static void CheckSource(const char *file, int line, const void *source) {
  if (source == nullptr) {
    CORE_FAIL_AT(file, line, "Pointer is NULL\n");
  }
}

static void CheckLength(const char *file, int line, int length) {
  if (length < 0) {
    CORE_FAIL_AT(file, line, "Assertion failed (Length >= 0)\nString length should not be negative\n");
  }
}

// Rounds the block up to whole granules and gives the slack to Capacity. With an echandle of 8
// bytes the overhead is 16 + 1 + 8 = 25, so capacity 0 yields a 64-byte block with room for 39
// characters, and 110 yields 192 bytes with room for 167. The text itself is not yet valid:
// WriteGuard must follow.
static ManagedStringHeader *Allocate(const char *file, int line, int64_t capacity) {
  int64_t total = capacity + kManagedStringOverhead;
  if (total % kManagedStringGranule != 0) total = (total / kManagedStringGranule + 1) * kManagedStringGranule;
  auto *header = static_cast<ManagedStringHeader *>(Memory_Alloc(total, 1, file, line));
  header->Length = 0;
  header->Capacity = static_cast<int32_t>(total - kManagedStringOverhead);
  header->ClassCheck = CheckWordOf(header);
  return header;
}

// Length must already hold the new value, since it places both the terminator and the guard. The
// guard is copied as bytes because its offset need not be aligned.
static void WriteGuard(ManagedStringHeader *header) {
  char *characters = CharactersOf(header);
  characters[header->Length] = 0;
  memcpy(&characters[header->Length + 1], &header->ClassCheck, sizeof(echandle));
}

static void FreeHeader(const char *file, int line, ManagedStringHeader *header) {
  // The marker overwrites the start of the text; even the smallest block has room for it, as the
  // static_assert proves.
  memcpy(CharactersOf(header), kFreedText, sizeof(kFreedText));
  Memory_Free(header, BlockSizeOf(header), 1, file, line);
}

// Room for needed characters. When the block must grow, the new one is returned and the old one
// is handed out in *old so the caller can still copy from it before releasing it; the content is
// carried over only when keep is 1.
static ManagedStringHeader *Reserve(const char *file, int line, ManagedStringHeader *header, int64_t needed,
                                    int keep, ManagedStringHeader **old) {
  *old = nullptr;
  if (needed <= header->Capacity) return header;
  // Keeps the block size within 32 bits: the ten percent headroom is counted in, and the two
  // granules cover the overhead and the rounding.
  if (needed > INT32_MAX - kManagedStringGranule * 2 - needed / 10) {
    CORE_FAIL_AT(file, line, "Assertion failed (Length >= 0)\nString length should not be negative\n");
  }
  // A need of 100 characters asks for 110, which Allocate rounds up further.
  ManagedStringHeader *grown = Allocate(file, line, needed + needed / 10);
  if (keep == 1) {
    memcpy(CharactersOf(grown), CharactersOf(header), static_cast<size_t>(header->Length));
    grown->Length = header->Length;
  }
  *old = header;
  return grown;
}

static void Release(const char *file, int line, ManagedStringHeader *old) {
  if (old != nullptr) FreeHeader(file, line, old);
}

int ManagedString_Create(const char *file, int line, char **string) {
  CheckSource(file, line, string);
  ManagedStringHeader *header = Allocate(file, line, 0);
  WriteGuard(header);
  *string = CharactersOf(header);
  return 1;
}

int ManagedString_Free(const char *file, int line, char **string) {
  // Validation comes first, so freeing through a variable already set to null is fatal, not
  // ignored.
  ManagedStringHeader *header = ValidateVariable(file, line, string);
  FreeHeader(file, line, header);
  *string = nullptr;
  return 1;
}

int ManagedString_SetBuffer(const char *file, int line, char **string, const void *bytes, int length) {
  ManagedStringHeader *header = ValidateVariable(file, line, string);
  CheckSource(file, line, bytes);
  CheckLength(file, line, length);
  ManagedStringHeader *old = nullptr;
  header = Reserve(file, line, header, length, 0, &old);
  // memmove, because without growth the source may overlap the target; after growth it may still
  // lie in the old block, which lives until Release.
  memmove(CharactersOf(header), bytes, static_cast<size_t>(length));
  header->Length = length;
  WriteGuard(header);
  Release(file, line, old);
  *string = CharactersOf(header);
  return 1;
}

int ManagedString_Set(const char *file, int line, char **string, const char *text) {
  CheckSource(file, line, text);
  return ManagedString_SetBuffer(file, line, string, text, static_cast<int>(strlen(text)));
}

int ManagedString_AppendBuffer(const char *file, int line, char **string, const void *bytes, int length) {
  ManagedStringHeader *header = ValidateVariable(file, line, string);
  CheckSource(file, line, bytes);
  CheckLength(file, line, length);
  ManagedStringHeader *old = nullptr;
  // The sum is taken in 64 bits, so two large lengths reach the limit test in Reserve instead of
  // wrapping to a negative need.
  header = Reserve(file, line, header, static_cast<int64_t>(header->Length) + length, 1, &old);
  memmove(CharactersOf(header) + header->Length, bytes, static_cast<size_t>(length));
  header->Length += length;
  WriteGuard(header);
  Release(file, line, old);
  *string = CharactersOf(header);
  return 1;
}

int ManagedString_Append(const char *file, int line, char **string, const char *text) {
  CheckSource(file, line, text);
  // The length is measured before anything moves. Appending a string to itself overwrites its
  // terminator, which strlen could no longer find afterwards.
  return ManagedString_AppendBuffer(file, line, string, text, static_cast<int>(strlen(text)));
}

int ManagedString_FormatV(const char *file, int line, char **string, const char *format, va_list arguments) {
  ManagedStringHeader *header = ValidateVariable(file, line, string);
  CheckSource(file, line, format);
  va_list measuring;
  // Measuring consumes a va_list, and the arguments are needed again for the real formatting.
  va_copy(measuring, arguments);
  int length = String_FormatLengthV(format, measuring);
  va_end(measuring);
  CheckLength(file, line, length);
  ManagedStringHeader *old = nullptr;
  header = Reserve(file, line, header, length, 0, &old);
  // The buffer size includes the terminator, which Capacity leaves out, so length + 1 fits.
  int written = String_FormatV(CharactersOf(header), length + 1, format, arguments);
  header->Length = length;
  WriteGuard(header);
  Release(file, line, old);
  *string = CharactersOf(header);
  return written;
}

int ManagedString_FormatUnchecked(const char *file, int line, char **string, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = ManagedString_FormatV(file, line, string, format, arguments);
  va_end(arguments);
  return written;
}

int ManagedString_SetLength(const char *file, int line, char **string, int length) {
  ManagedStringHeader *header = ValidateVariable(file, line, string);
  CheckLength(file, line, length);
  if (length == header->Length) return 1;
  ManagedStringHeader *old = nullptr;
  header = Reserve(file, line, header, length, 1, &old);
  // Reserve leaves Length at the old value, so the padding starts right after the old text: "abc"
  // set to 5 becomes "abc" and two blanks.
  if (length > header->Length) memset(CharactersOf(header) + header->Length, ' ', static_cast<size_t>(length - header->Length));
  header->Length = length;
  WriteGuard(header);
  Release(file, line, old);
  *string = CharactersOf(header);
  return 1;
}

int ManagedString_GetLength(const char *file, int line, const char *string) {
  return ManagedString_Validate(file, line, string)->Length;
}
