// Bencode documents. A parse is one linear pass that checks the input and records each value
// (where it stands, where a list or dictionary ends) in a token table over the document's own
// copy of the input; members are made from the tokens when a reader first reaches them, and a
// list's or dictionary's SHA-1 is taken over its bytes in that copy when first asked for. So a
// parse costs the same whatever is read of it later, and hashing never goes over a byte twice
// unless a reader asks for nested hashes. Used by the content (metainfo), the tracker (replies),
// the DHT (packets both ways) and the client. No lock: one document belongs to one owner.
#include "BASE/metafile.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "BASE/alert.h"
#include "runtime/file.h"
#include "runtime/pool.h"
#include "runtime/sha1.h"

// Create stores this pointer in ClassCheck, CORE_CHECK_HANDLE is given it beside the document, and
// Destroy clears it before the memory goes back.
static const char kMetaFileTag[] = "MetaFileStruct";

constexpr int kMemberChunk = 100;
constexpr int kStringStoreBlock = 51200;
// Limits a string's length prefix and an integer's text, sign included. Sixteen digits stay below
// 10^16, so the uint64_t that gathers a prefix in Tokenize cannot wrap.
constexpr int kMaxDigits = 16;
// WriteChain wants more than this many bytes free before it starts a member, so a string's prefix
// or a container's opening letter needs no space test of its own.
constexpr int kEncodeReserve = 100;
// Far above any real torrent (100,000 files take about 800,000); keeps a hostile input from
// asking for unbounded token memory.
constexpr int64_t kMaxTokens = 8 * 1024 * 1024;
// One below INT32_MAX, so the input and its terminating zero still count within 31 bits, and
// offsets fit the 32-bit token fields.
constexpr int64_t kMaxInput = INT32_MAX - 1;

// The type shares Kind with the closed bit, so type values must stay within 0 to 7.
constexpr uint32_t kTokenTypeMask = 0x7;
// Set when the matching 'e' is read. A list or dictionary without it was cut short, and
// ComputeHash refuses it.
constexpr uint32_t kTokenClosed = 0x8;

// Keeps EnsureChildren from appending the same children a second time.
constexpr int kMemberChildrenMade = 0x1;
// Hash already holds the digest of the bytes that were read; later edits to the member or its
// children do not enter it.
constexpr int kMemberHashed = 0x2;
constexpr int kMemberBorrowed = 0x4;  // data set by MetaFile_SetData: the caller's, maybe unterminated
constexpr int kLongestShown = 999;

// ---- small helpers --------------------------------------------------------------------------

static bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
static bool IsContainer(int type) { return type == kMetaFileDictionary || type == kMetaFileList; }
// Log lines show a byte of the input as itself only when it is printable.
static int Printable(int c) { return c >= 32 && c < 127 ? c : '?'; }
// Keeps the low 32 bits of the address, enough to match log lines with each other but not a unique
// handle on a 64-bit build.
static uint32_t HandleText(const void *member) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(member));
}

// Posts whatever LogErrors says; the callers that honour that flag test it themselves.
template <typename... Args>
static void MetaFile_Error(FormatOf<Args...> format, Args... args) {
  Alert_Post(kAlertError, kAlertLevelNormal, format, args...);
}

// Allocates one byte more for a terminator, so even a zero-length value gets a non-null pointer to
// an empty text. With length 0, bytes may be null. The copy lives until the string pool is reset;
// replacing a member's data does not give the old copy back.
static char *StoreBytes(MetaFileStruct *document, const void *bytes, int length) {
  char *copy = static_cast<char *>(Pool_Alloc(document->StringStore, length + 1, CORE_SITE));
  if (length > 0) memcpy(copy, bytes, length);
  copy[length] = 0;
  return copy;
}

static MetaFileMemberStruct *NewMember(MetaFileStruct *document) {
  auto *member =
      static_cast<MetaFileMemberStruct *>(Pool_Alloc(document->MemberPool, sizeof(MetaFileMemberStruct), CORE_SITE));
  memset(member, 0, sizeof(*member));
  // -1 marks a member with no token behind it, one built by a caller; MakeChain overwrites it for
  // members that were read. EnsureChildren and ComputeHash rely on the difference.
  member->Token = -1;
  Linked_Init(MetaFileMemberStruct, &member->Children);
  document->MemberCount++;
  return member;
}

// ---- create, reset, destroy -----------------------------------------------------------------

int MetaFile_Create(MetaFileStruct **document) {
  CORE_CHECK_POINTER(document);
  MetaFileStruct *created = MEMORY_NEW(MetaFileStruct);
  created->ClassCheck = kMetaFileTag;
  created->PathSeparator = '/';
  created->LogErrors = 1;
  File_Create(&created->File);
  SHA1_Create(&created->Sha1);
  // Members and strings come from two pools, so Reset can drop a whole document without walking
  // its tree or freeing single values.
  Pool_Create(&created->MemberPool, CORE_SITE);
  Pool_SetMemberSize(created->MemberPool, sizeof(MetaFileMemberStruct));
  Pool_SetChunkMembers(created->MemberPool, kMemberChunk);
  Pool_Create(&created->StringStore, CORE_SITE);
  Pool_SetMemberSize(created->StringStore, kStringStoreBlock);
  Pool_SetChunkMembers(created->StringStore, 1);
  Pool_SetStringMode(created->StringStore, 1);
  Linked_Init(MetaFileMemberStruct, &created->Root);
  *document = created;
  return 1;
}

// Ends the life of the member and data pointers handed out so far, since both pools are reset. The
// input buffer and token table keep their memory for the next parse, and Name, Strict, Trace and
// LogErrors keep their values.
int MetaFile_Reset(MetaFileStruct *document) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  Pool_Reset(document->MemberPool);
  Pool_Reset(document->StringStore);
  Linked_Init(MetaFileMemberStruct, &document->Root);
  document->MemberCount = 0;
  document->TokenCount = 0;
  document->InputLength = 0;
  document->TopLevelClosed = 0;
  return 1;
}

int MetaFile_Destroy(MetaFileStruct **document) {
  CORE_CHECK_POINTER(document);
  MetaFileStruct *doomed = *document;
  CORE_CHECK_HANDLE(doomed, kMetaFileTag);
  MetaFile_Reset(doomed);
  Pool_Destroy(&doomed->MemberPool);
  Pool_Destroy(&doomed->StringStore);
  SHA1_Destroy(&doomed->Sha1);
  File_Destroy(&doomed->File);
  // The size given back is the capacity that was allocated, not InputLength, which Reset has just
  // set to zero. The token table below follows the same rule.
  if (doomed->Input != nullptr) Memory_Free(doomed->Input, doomed->InputCapacity, 1, CORE_SITE);
  if (doomed->Tokens != nullptr) {
    Memory_Free(doomed->Tokens, doomed->TokenCapacity * static_cast<int64_t>(sizeof(MetaFileTokenStruct)), 1,
                CORE_SITE);
  }
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *document = nullptr;
  return 1;
}

// The input buffer is kept between parses; only a larger input replaces it.
static uint8_t *EnsureInput(MetaFileStruct *document, int64_t size) {
  // Old contents are not carried over, because both callers reset the document first and then fill
  // the buffer. The old block is freed before the new one is allocated, so two large inputs are
  // not held at once.
  if (document->InputCapacity < size) {
    if (document->Input != nullptr) Memory_Free(document->Input, document->InputCapacity, 1, CORE_SITE);
    document->Input = static_cast<uint8_t *>(Memory_Alloc(size, 1, CORE_SITE));
    document->InputCapacity = size;
  }
  return document->Input;
}

// Raises the token table to at least `wanted` entries (doubling), never above the bound.
static bool GrowTokens(MetaFileStruct *document, int64_t wanted) {
  // Doubling starts at 64: with an empty table, a wish for 1,000 entries gives 1,024.
  int64_t capacity = document->TokenCapacity < 64 ? 64 : document->TokenCapacity;
  while (capacity < wanted) capacity *= 2;
  if (capacity > kMaxTokens) capacity = kMaxTokens;
  // At the bound nothing more can be gained, and this false is what makes Tokenize stop with an
  // error. It also comes back when the table is already large enough, so callers ask only when
  // they need more.
  if (capacity <= document->TokenCapacity) return false;
  auto *tokens = static_cast<MetaFileTokenStruct *>(
      Memory_Alloc(capacity * static_cast<int64_t>(sizeof(MetaFileTokenStruct)), 1, CORE_SITE));
  if (document->Tokens != nullptr) {
    // Just the entries in use are copied; the rest of the new table stays unset until Tokenize
    // writes it.
    memcpy(tokens, document->Tokens, document->TokenCount * sizeof(MetaFileTokenStruct));
    Memory_Free(document->Tokens, document->TokenCapacity * static_cast<int64_t>(sizeof(MetaFileTokenStruct)), 1,
                CORE_SITE);
  }
  document->Tokens = tokens;
  document->TokenCapacity = capacity;
  return true;
}

// ---- reading --------------------------------------------------------------------------------

// One pass over document->Input: the token table. 1 when the input was read.
static int Tokenize(MetaFileStruct *document) {
  // For "d1:ai5ee" the table becomes: token 0, the dictionary, Offset 0, Extent 8, Next 3; token
  // 1, the key, Offset 3, Extent 1, Next 2; token 2, the integer, Offset 5, Extent 1, Next 3.
  // Extent is a byte count for strings and integers but an end offset for lists and dictionaries.
  const uint8_t *input = document->Input;
  const int64_t end = document->InputLength;
  // A stack of token indexes, not pointers, because the table may move when it grows while
  // containers are open.
  uint32_t open[kMetaFileMaxNesting];
  int depth = 0;
  int64_t p = 0;
  int result = 1;
  // A first guess from the input's size saves most regrowing.
  if (document->TokenCapacity < end / 16 + 64) GrowTokens(document, end / 16 + 64);
  // Running out of input is not an error: "l1:a" returns 1 with its list marked as cut. After an
  // error, the tokens recorded so far remain in the table.
  while (p < end) {
    if (document->TokenCount == document->TokenCapacity && !GrowTokens(document, document->TokenCount + 1)) {
      MetaFile_Error("Metafile holds too many values [%I64d]", document->TokenCount);
      result = 0;
      break;
    }
    // Must be taken after the growth test above, which may have moved the table.
    MetaFileTokenStruct *token = &document->Tokens[document->TokenCount];
    uint8_t c = input[p];
    if (IsDigit(c)) {
      int64_t q = p;
      uint64_t value = 0;
      while (q < end && IsDigit(input[q])) {
        // Digits past the sixteenth are counted but not added in, so value cannot overflow and the
        // count alone refuses the prefix below.
        if (q - p < kMaxDigits) value = value * 10 + (input[q] - '0');
        q++;
      }
      int digits = static_cast<int>(q - p);  // the input is shorter than 2^31 bytes
      if (q >= end || input[q] != ':' || digits > kMaxDigits) {
        MetaFile_Error("Failed on string read [%d:%c]", digits, q < end ? Printable(input[q]) : ' ');
        result = 0;
        break;
      }
      int64_t data = q + 1;
      // Compared with the bytes left rather than by adding value to data. Since q is before end
      // here, data is at most end and the difference cannot be negative.
      if (value > static_cast<uint64_t>(end - data)) {
        char text[kMaxDigits + 1];
        memcpy(text, input + p, digits);
        text[digits] = 0;
        // The prefix may run to sixteen digits, more than the int in the message can hold; the
        // text beside it shows the digits as they stood.
        int shown = value > INT32_MAX ? INT32_MAX : static_cast<int>(value);
        MetaFile_Error("Field length invalid [%d:%s]", shown, text);
        result = 0;
        break;
      }
      *token = {static_cast<uint32_t>(data), static_cast<uint32_t>(value),
                static_cast<uint32_t>(document->TokenCount + 1), static_cast<uint32_t>(kMetaFileString)};
      document->TokenCount++;
      p = data + static_cast<int64_t>(value);
    } else if (c == 'i') {
      // The text between 'i' and 'e' is kept as written, not converted to a number. A minus sign
      // counts toward the length, so a negative value has room for fifteen digits.
      int64_t q = p + 1;
      if (q < end && input[q] == '-') q++;
      while (q < end && IsDigit(input[q])) q++;
      int length = static_cast<int>(q - (p + 1));
      if (q >= end || input[q] != 'e' || length > kMaxDigits) {
        MetaFile_Error("Failed on integer read [%d:%c]", length, q < end ? Printable(input[q]) : ' ');
        result = 0;
        break;
      }
      *token = {static_cast<uint32_t>(p + 1), static_cast<uint32_t>(length),
                static_cast<uint32_t>(document->TokenCount + 1), static_cast<uint32_t>(kMetaFileInteger)};
      document->TokenCount++;
      p = q + 1;
    } else if (c == 'l' || c == 'd') {
      // Tested before the push, so open[] cannot be overrun. The same limit bounds the recursion
      // of the functions that later walk a tree that was read.
      if (depth == kMetaFileMaxNesting) {
        MetaFile_Error("Metafile nested too deeply at %I64d (%d > %d)", p, depth + 1, kMetaFileMaxNesting);
        result = 0;
        break;
      }
      *token = {static_cast<uint32_t>(p), 0, 0,
                static_cast<uint32_t>(c == 'l' ? kMetaFileList : kMetaFileDictionary)};
      // Extent and Next stay 0 until the matching 'e' or the closing loop at the end fills them
      // in.
      open[depth++] = static_cast<uint32_t>(document->TokenCount);
      document->TokenCount++;
      p++;
    } else if (c == 'e') {
      p++;
      // Closing a top-level container does not stop the loop: further values are read as its
      // siblings in Root. It is an 'e' with nothing open that ends the parse.
      if (depth == 0) {
        document->TopLevelClosed = 1;
        break;  // the end of the top level ends the parse; what follows is ignored
      }
      MetaFileTokenStruct *closed = &document->Tokens[open[--depth]];
      // p is already past the 'e', so Offset to Extent spans the opening letter through the
      // closing one, the range ComputeHash takes.
      closed->Extent = static_cast<uint32_t>(p);
      // The next token to be recorded gets this index, so following Next steps over everything
      // inside the container.
      closed->Next = static_cast<uint32_t>(document->TokenCount);
      closed->Kind |= kTokenClosed;
    } else {
      MetaFile_Error("Unknown field type at %d [%d:%c] %d", static_cast<int>(p), c, Printable(c), depth);
      // Strict mode fails the parse here. Otherwise the message is logged, reading ends, and the
      // values before this byte count as a successful parse.
      if (document->Strict) {
        result = 0;
        break;
      }
      p = end;
    }
  }
  // Lists and dictionaries still open end where reading stopped; they stay marked as cut.
  while (depth > 0) {
    // Next must be filled in even for a cut container: MakeChain follows it, and a 0 left there
    // would send it back to the first token without end.
    MetaFileTokenStruct *cut = &document->Tokens[open[--depth]];
    cut->Extent = static_cast<uint32_t>(p < end ? p : end);
    cut->Next = static_cast<uint32_t>(document->TokenCount);
  }
  return result;
}

// The member's data as text for the log. The document's own bytes are terminated; a caller's
// bytes (MetaFile_SetData) may not be, so at most kLongestShown of them are copied out.
static const char *ShownData(const MetaFileMemberStruct *member, char (&scratch)[kLongestShown + 1]) {
  if (member->Data == nullptr) return "";
  if (!(member->Flags & kMemberBorrowed)) return member->Data;
  int length = member->Length < kLongestShown ? member->Length : kLongestShown;
  memcpy(scratch, member->Data, length);
  scratch[length] = 0;
  return scratch;
}

// Data is printed directly as text, which holds because TraceTree runs right after a parse, when
// the data are terminated copies from StoreBytes. A zero byte inside a value ends what is shown.
static void TraceMember(const MetaFileMemberStruct *member, int depth) {
  Core_Print("%d - Member [%.8X] %d:%7d[%s]\n", depth, HandleText(member), member->Type, member->Length,
             member->Data != nullptr ? member->Data : "");
}

// Makes the members of the tokens first, Next(first), ... before stop, appended to list.
static void MakeChain(MetaFileStruct *document, LinkedListStruct *list, uint32_t first, uint32_t stop) {
  // Makes one level. For "d1:ai5ee", the range 0 to 3 yields the dictionary alone, since its Next
  // is 3; the range 1 to 3 yields the key and the integer as two neighbours.
  for (uint32_t index = first; index < stop; index = document->Tokens[index].Next) {
    const MetaFileTokenStruct *token = &document->Tokens[index];
    MetaFileMemberStruct *member = NewMember(document);
    member->Type = static_cast<int>(token->Kind & kTokenTypeMask);
    member->Token = static_cast<int>(index);
    // Lists and dictionaries keep a null Data and Length 0; their content is reached through
    // Children.
    if (!IsContainer(member->Type)) {
      member->Length = static_cast<int>(token->Extent);
      // Copied because the byte after a value in the input belongs to what follows it, while
      // readers get a terminated text. Input itself stays as read, which the hashes depend on.
      member->Data = StoreBytes(document, document->Input + token->Offset, member->Length);
    }
    Linked_AddTail(MetaFileMemberStruct, list, member);
  }
}

// The children of a member that was read are made when a reader first reaches them.
static void EnsureChildren(MetaFileStruct *document, MetaFileMemberStruct *member) {
  // Built members have no token to expand, and a member already expanded must keep its list,
  // including children added since.
  if (member->Token < 0 || (member->Flags & kMemberChildrenMade) || !IsContainer(member->Type)) return;
  member->Flags |= kMemberChildrenMade;
  const MetaFileTokenStruct *token = &document->Tokens[member->Token];
  // A container's content begins at the token right after its own and stops before Next, so an
  // empty list gives an empty range.
  MakeChain(document, &member->Children, static_cast<uint32_t>(member->Token) + 1, token->Next);
}

// With tracing on, the whole tree is made at once and listed in reading order.
static void TraceTree(MetaFileStruct *document, LinkedListStruct *chain, int depth) {
  for (auto *member = Linked_First(MetaFileMemberStruct, chain); member != nullptr; member = member->Next) {
    if (!IsContainer(member->Type)) {
      TraceMember(member, depth);
      continue;
    }
    if (member->Type == kMetaFileList) {
      Core_Print("<Open list:%d>\n", depth + 1);
    } else {
      Core_Print("<Open dictionary:%d>\n", depth + 1);
    }
    EnsureChildren(document, member);
    TraceTree(document, &member->Children, depth + 1);
    // A cut container prints no close line, which is how the listing shows that its end was
    // missing.
    if (document->Tokens[member->Token].Kind & kTokenClosed) Core_Print("<Close:%d>\n", depth + 1);
  }
}

// Parses document->Input[0, length), which the document owns.
static int ParseInput(MetaFileStruct *document, int64_t length) {
  document->InputLength = length;
  // Callers pass a length of at least 1, so this byte belongs to the input.
  uint8_t first = document->Input[0];
  if (!IsDigit(first) && first != 'i' && first != 'd' && first != 'l') {
    if (document->LogErrors) {
      Alert_Post(kAlertWarning, kAlertLevelNormal, "Metafile appears to be corrupt [%d]", static_cast<int>(first));
    }
    return 0;
  }
  int result = Tokenize(document);
  // Done even when Tokenize failed, so after a result of 0 the values read before the error can
  // still be walked from the root.
  MakeChain(document, &document->Root, 0, static_cast<uint32_t>(document->TokenCount));
  if (document->Trace) {
    TraceTree(document, &document->Root, 0);
    if (document->TopLevelClosed) Core_Print("<Close:%d>\n", 0);
  }
  return result;
}

// The old content is dropped first, so a refused input leaves the document empty. For that reason
// bytes must not point into this document: its strings are gone before the copy, and EnsureInput
// may free the old input. A length of 0 or less returns before bytes is tested, so null may go
// with it.
int MetaFile_Parse(MetaFileStruct *document, const void *bytes, int64_t length) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  MetaFile_Reset(document);
  if (length <= 0) return 0;
  CORE_CHECK_POINTER(bytes);
  if (length > kMaxInput) {
    MetaFile_Error("Metafile too large [%I64d]", length);
    return 0;
  }
  uint8_t *input = EnsureInput(document, length + 1);
  memcpy(input, bytes, length);
  input[length] = 0;
  return ParseInput(document, length);
}

int MetaFile_Load(MetaFileStruct *document, const char *path) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(path);
  double started = Time_GetPreciseSeconds();
  MetaFile_Reset(document);
  // Kept even when the file cannot be opened. Parse leaves the name alone, so one set earlier
  // survives it.
  String_CopyN(document->Name, path, kMetaFileNameSize);
  if (!File_Open(document->File, path, kFileRead | kFileShareRead | kFileShareWrite)) {
    if (document->LogErrors) MetaFile_Error("Unable to open datafile [%s]", path);
    return 0;
  }
  int64_t size = 0;
  File_GetSize(document->File, &size);
  if (size > kMaxInput) {
    File_Close(document->File);
    MetaFile_Error("Metafile too large [%I64d]", size);
    return 0;
  }
  uint8_t *input = EnsureInput(document, size + 1);
  memset(input, 0, size + 1);
  int64_t got = 0;
  int read = 0;
  // A read may deliver less than was asked, so this repeats until the size is reached, a read
  // fails or nothing more comes. The cast holds because size is at most kMaxInput.
  while (got < size && File_Read(document->File, input + got, static_cast<int>(size - got), &read) && read > 0) {
    got += read;
  }
  File_Close(document->File);
  // Reset does not clear this, so later Parse and Find calls on the same document print their
  // traces too. It also makes ParseInput build the whole tree at once.
  document->Trace = 1;
  // A short read leaves zeros, which the first-byte test refuses when nothing came in.
  int result = size > 0 ? ParseInput(document, size) : 0;
  Core_Print("MetaFile-overall [%.4f secs]\n", Time_GetPreciseSeconds() - started);
  return result;
}

// ---- flags and names ------------------------------------------------------------------------

int MetaFile_SetStrict(MetaFileStruct *document, int on) {
  // Takes effect at the next parse, where it decides whether an unknown type byte fails the parse
  // or just ends it.
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  document->Strict = on;
  return 1;
}

int MetaFile_SetName(MetaFileStruct *document, const char *text) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(text);
  String_CopyN(document->Name, text, kMetaFileNameSize);
  return 1;
}

int MetaFile_GetName(MetaFileStruct *document, char *buffer, int size) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(buffer);
  if (size > 0) String_CopyN(buffer, document->Name, size);
  return 1;
}

// ---- walking --------------------------------------------------------------------------------

int MetaFile_GetRoot(MetaFileStruct *document, MetaFileMemberStruct **member) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(member);
  *member = Linked_First(MetaFileMemberStruct, &document->Root);
  return *member != nullptr;
}

// Returns 0 and leaves *child as it was when there are no children, unlike GetRoot and GetNext,
// which write null at the end. The first call on a container that was read builds its children.
int MetaFile_GetChild(MetaFileStruct *document, MetaFileMemberStruct *member, MetaFileMemberStruct **child) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(child);
  EnsureChildren(document, member);
  MetaFileMemberStruct *first = Linked_First(MetaFileMemberStruct, &member->Children);
  if (first == nullptr) return 0;
  *child = first;
  return 1;
}

int MetaFile_GetNext(MetaFileStruct *document, MetaFileMemberStruct *member, MetaFileMemberStruct **next) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(next);
  *next = member->Next;
  return *next != nullptr;
}

int MetaFile_GetType(MetaFileStruct *document, MetaFileMemberStruct *member, int *type) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(type);
  *type = member->Type;
  return 1;
}

// Hands out the member's own pointer, not a copy; for data the document stores, it lasts until
// Reset, Parse, Load or Destroy. Integers come as their decimal text. Use length rather than the
// terminator, because a string may hold zero bytes and data from SetData may have no terminator.
int MetaFile_GetData(MetaFileStruct *document, MetaFileMemberStruct *member, const char **data, int *length) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(data);
  CORE_CHECK_POINTER(length);
  *data = member->Data;
  *length = member->Length;
  return 1;
}

// 1 with the member's hash in member->Hash; 0 for a cut list or dictionary.
static int ComputeHash(MetaFileStruct *document, MetaFileMemberStruct *member) {
  // Strings, integers and built members also return 1; their Hash is still the zeros NewMember put
  // there. A container already hashed returns its stored digest.
  if ((member->Flags & kMemberHashed) || member->Token < 0 || !IsContainer(member->Type)) return 1;
  const MetaFileTokenStruct *token = &document->Tokens[member->Token];
  if (!(token->Kind & kTokenClosed)) return 0;
  SHA1_Reset(document->Sha1);
  // Covers the container with its opening letter and closing 'e', eight bytes for "d1:ai5ee".
  // Taken over the bytes as received, it holds for input whose keys are out of order; for a
  // torrent's info dictionary this is the info-hash.
  SHA1_Update(document->Sha1, document->Input + token->Offset, static_cast<int64_t>(token->Extent) - token->Offset);
  SHA1_Final(document->Sha1);
  SHA1_GetDigest(document->Sha1, member->Hash, kMetaFileHashSize);
  member->Flags |= kMemberHashed;
  return 1;
}

int MetaFile_GetHash(MetaFileStruct *document, MetaFileMemberStruct *member, void *buffer, int size) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(buffer);
  // A buffer that is too small is refused without a log line.
  if (size < kMetaFileHashSize) return 0;
  if (!ComputeHash(document, member)) {
    MetaFile_Error("Member is cut short, no hash [%d]", member->Type);
    return 0;
  }
  memcpy(buffer, member->Hash, kMetaFileHashSize);
  return 1;
}

// ---- searching ------------------------------------------------------------------------------

struct FindState {
  const char *Key;
  int KeyLength;
  // Deepest level where a match still counts. It shrinks to the depth of the latest match, so the
  // rest of the search can only find one as shallow or shallower.
  int Bound;
  const MetaFileMemberStruct *Skip;
  MetaFileMemberStruct *Result;
};

// Searches depth first and prefers the shallowest match. Within one chain the first match wins,
// but a later chain at the same depth replaces it. Keys and values are members of the same chain,
// so a value with the same text matches too; a key's value is its next sibling.
static void FindInChain(MetaFileStruct *document, MetaFileMemberStruct *first, int depth, FindState *state) {
  for (MetaFileMemberStruct *member = first; member != nullptr; member = member->Next) {
    if (document->Trace) {
      char scratch[kLongestShown + 1];
      Core_Print("Eval %.8X: %s\n", HandleText(member), ShownData(member, scratch));
    }
    // The length test excludes empty keys and members without data. Comparison ignores case, so
    // "Info" finds "info".
    if (member != state->Skip && member->Length > 0 && member->Length == state->KeyLength && depth <= state->Bound &&
        member->Data != nullptr && String_EqualNNoCase(member->Data, state->Key, state->KeyLength)) {
      state->Result = member;
      state->Bound = depth;
      return;
    }
    // Strictly less, because the children stand one level deeper and must still lie within Bound.
    if (IsContainer(member->Type) && depth < state->Bound) {
      EnsureChildren(document, member);
      MetaFileMemberStruct *child = Linked_First(MetaFileMemberStruct, &member->Children);
      if (child != nullptr) {
        if (document->Trace) Core_Print("Nesting----\n");
        FindInChain(document, child, depth + 1, state);
      }
    }
  }
}

// The search covers start and its later siblings with what lies below them, or the whole document
// when start is null. maxDepth 0 stays in that first chain and a negative value sets no limit.
// skipStart keeps start itself from matching, yet its children are still searched.
int MetaFile_Find(MetaFileStruct *document, const char *key, int maxDepth, int skipStart,
                  MetaFileMemberStruct *start, MetaFileMemberStruct **member) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(key);
  CORE_CHECK_POINTER(member);
  *member = nullptr;
  MetaFileMemberStruct *first = start != nullptr ? start : Linked_First(MetaFileMemberStruct, &document->Root);
  if (first == nullptr) return 0;
  if (document->Trace) Core_Print("Find [%s]\n", key);
  FindState state{key, String_Length(key), maxDepth < 0 ? INT_MAX : maxDepth, skipStart ? first : nullptr, nullptr};
  FindInChain(document, first, 0, &state);
  *member = state.Result;
  return state.Result != nullptr;
}

int MetaFile_GetPath(MetaFileStruct *document, MetaFileMemberStruct *list, char *buffer, int size) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(list);
  CORE_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = 0;
  if (list->Type != kMetaFileList) {
    MetaFile_Error("Member is not a list");
    return 0;
  }
  // Joins the list's strings with PathSeparator: "dir" and "a.txt" with '/' give "dir/a.txt",
  // which needs a size of 10. An empty list gives an empty text and 1; the failures below empty
  // the buffer again when it has room.
  EnsureChildren(document, list);
  int used = 0;
  for (auto *element = Linked_First(MetaFileMemberStruct, &list->Children); element != nullptr;
       element = element->Next) {
    if (element->Type != kMetaFileString) {
      if (size > 0) buffer[0] = 0;
      MetaFile_Error("Invalid member type in path [%d]", element->Type);
      return 0;
    }
    int needed = (used > 0 ? 1 : 0) + element->Length;
    // Counts the separator and the terminator, and adds in 64 bits so that a long element cannot
    // overflow the sum.
    if (static_cast<int64_t>(used) + needed + 1 > size) {
      if (size > 0) buffer[0] = 0;
      MetaFile_Error("Out of path space");
      return 0;
    }
    if (used > 0) buffer[used++] = document->PathSeparator;
    if (element->Length > 0) memcpy(buffer + used, element->Data, element->Length);
    used += element->Length;
    buffer[used] = 0;
  }
  return 1;
}

// ---- listing --------------------------------------------------------------------------------

static void PrintChain(MetaFileStruct *document, LinkedListStruct *chain, int depth) {
  for (auto *member = Linked_First(MetaFileMemberStruct, chain); member != nullptr; member = member->Next) {
    if (IsContainer(member->Type)) {
      uint8_t hash[kMetaFileHashSize] = {};
      // A cut or built container prints zeros here. Listing hashes nested containers as well, so
      // inner bytes are hashed again for each container around them.
      if (ComputeHash(document, member)) memcpy(hash, member->Hash, sizeof(hash));
      char hex[2 * kMetaFileHashSize + 1];
      String_BytesToHex(hash, kMetaFileHashSize, hex, sizeof(hex));
      Core_PrintIndented(depth, "[%.8X] %d:%7d SHA1:%s\n", HandleText(member), member->Type, member->Length, hex);
      EnsureChildren(document, member);
      PrintChain(document, &member->Children, depth + 1);
    } else if (member->Data == nullptr || member->Length > kLongestShown) {
      Core_PrintIndented(depth, "[%.8X] %d:%7d\n", HandleText(member), member->Type, member->Length);
    } else {
      char scratch[kLongestShown + 1];
      Core_PrintIndented(depth, "[%.8X] %d:%7d[%s]\n", HandleText(member), member->Type, member->Length,
                         ShownData(member, scratch));
    }
  }
}

// Returns 0 for an empty document. Otherwise the listing builds the members that had not been
// reached yet.
int MetaFile_Print(MetaFileStruct *document) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  Core_Print("\nListing of [%s] ----\n", document->Name);
  if (document->Root.Count == 0) {
    Core_Print("MetaFile is empty\n");
    return 0;
  }
  PrintChain(document, &document->Root, 0);
  return 1;
}

// ---- building -------------------------------------------------------------------------------

int MetaFile_AddMember(MetaFileStruct *document, MetaFileMemberStruct *parent, MetaFileMemberStruct *after,
                       MetaFileMemberStruct **member) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(member);
  LinkedListStruct *list = &document->Root;
  if (parent != nullptr) {
    // The children that were read must exist before one is added. Otherwise a later EnsureChildren
    // would append them behind the new member.
    EnsureChildren(document, parent);
    list = &parent->Children;
  }
  MetaFileMemberStruct *fresh = NewMember(document);
  // after must already be in the same list: the parent's children, or the root chain when parent
  // is null. Null appends at the end.
  if (after != nullptr) {
    Linked_InsertAfter(MetaFileMemberStruct, list, after, fresh);
  } else {
    Linked_AddTail(MetaFileMemberStruct, list, fresh);
  }
  *member = fresh;
  return 1;
}

// Starts empty. Key and value are then added as two members in turn, the order that SortDictionary
// and the encoded form count on.
int MetaFile_AddDictionary(MetaFileStruct *document, MetaFileMemberStruct *parent, MetaFileMemberStruct *after,
                           MetaFileMemberStruct **member) {
  MetaFile_AddMember(document, parent, after, member);
  (*member)->Type = kMetaFileDictionary;
  return 1;
}

// Takes text up to its terminator; data that may hold zero bytes goes through AddBytes.
int MetaFile_AddString(MetaFileStruct *document, MetaFileMemberStruct *parent, MetaFileMemberStruct *after,
                       MetaFileMemberStruct **member, const char *text) {
  CORE_CHECK_POINTER(text);
  MetaFile_AddMember(document, parent, after, member);
  return MetaFile_SetString(document, *member, text);
}

int MetaFile_AddBytes(MetaFileStruct *document, MetaFileMemberStruct *parent, MetaFileMemberStruct *after,
                      MetaFileMemberStruct **member, const void *bytes, int length) {
  CORE_ASSERT(length >= 0, "Negative byte count\n");
  if (length > 0) CORE_CHECK_POINTER(bytes);
  MetaFile_AddMember(document, parent, after, member);
  (*member)->Type = kMetaFileString;
  (*member)->Data = StoreBytes(document, bytes, length);
  (*member)->Length = length;
  return 1;
}

int MetaFile_AddInteger(MetaFileStruct *document, MetaFileMemberStruct *parent, MetaFileMemberStruct *after,
                        MetaFileMemberStruct **member, int64_t value) {
  MetaFile_AddMember(document, parent, after, member);
  return MetaFile_SetInteger(document, *member, value);
}

// Changes the type alone and leaves data and children untouched. A list can be built with
// AddMember followed by this call.
int MetaFile_SetType(MetaFileStruct *document, MetaFileMemberStruct *member, int type) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(member);
  member->Type = type;
  return 1;
}

// Stores the caller's pointer without copying, so the bytes must stay valid while the document may
// find, print or encode this member. The type is not set here; the flag makes ShownData bound what
// it prints.
int MetaFile_SetData(MetaFileStruct *document, MetaFileMemberStruct *member, char *data, int length) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(member);
  CORE_ASSERT(length >= 0, "Negative byte count\n");
  member->Data = data;
  member->Length = length;
  member->Flags |= kMemberBorrowed;
  return 1;
}

int MetaFile_SetString(MetaFileStruct *document, MetaFileMemberStruct *member, const char *text) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(member);
  CORE_CHECK_POINTER(text);
  int length = String_Length(text);
  // The copy is made before Data changes, so text may be the member's own current data.
  member->Data = StoreBytes(document, text, length);
  member->Length = length;
  member->Type = kMetaFileString;
  member->Flags &= ~kMemberBorrowed;
  return 1;
}

// Stored as decimal text, the form WriteChain copies out. The 32-byte buffer holds the longest
// value, -9223372036854775808, with its 20 characters. Tokenize takes at most sixteen characters,
// so longer numbers cannot be read back by this parser.
int MetaFile_SetInteger(MetaFileStruct *document, MetaFileMemberStruct *member, int64_t value) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(member);
  char text[32];
  int length = String_Format(text, sizeof(text), "%I64d", value);
  member->Data = StoreBytes(document, text, length);
  member->Length = length;
  member->Type = kMetaFileInteger;
  member->Flags &= ~kMemberBorrowed;
  return 1;
}

// Gives exactly size bytes, without the extra terminator byte StoreBytes adds. The memory belongs
// to the document's string pool and goes with Reset or Destroy.
int MetaFile_AllocData(MetaFileStruct *document, void **pointer, int size) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(pointer);
  CORE_ASSERT(size >= 0, "Negative byte count\n");
  *pointer = Pool_Alloc(document->StringStore, size, CORE_SITE);
  return 1;
}

// ---- writing --------------------------------------------------------------------------------

struct KeyPair {
  MetaFileMemberStruct *Key;
  // Null when the dictionary holds an odd number of children and its last key has no value.
  MetaFileMemberStruct *Value;
};

// Unsigned byte order; a key that begins a longer one comes first.
static bool KeyBefore(const MetaFileMemberStruct *a, const MetaFileMemberStruct *b) {
  int common = a->Length < b->Length ? a->Length : b->Length;
  // A member without data has Length 0, so memcmp is not handed its null pointer. "name" and
  // "name.utf-8" agree over four bytes, and the shorter then comes first.
  int order = common > 0 ? memcmp(a->Data, b->Data, common) : 0;
  return order != 0 ? order < 0 : a->Length < b->Length;
}

static void SortDictionary(MetaFileMemberStruct *dictionary) {
  LinkedListStruct *children = &dictionary->Children;
  // Rounds up so that a last key without a value gets a table entry: five children make three
  // pairs.
  int pairs = (children->Count + 1) / 2;
  if (pairs < 2) return;
  // Input in proper order is the usual case, and this pass spares it the table and the relinking.
  // Equal keys count as in order, since KeyBefore is strict.
  bool sorted = true;
  const MetaFileMemberStruct *previous = nullptr;
  for (auto *key = Linked_First(MetaFileMemberStruct, children); key != nullptr;
       key = key->Next != nullptr ? key->Next->Next : nullptr) {
    if (previous != nullptr && KeyBefore(key, previous)) {
      sorted = false;
      break;
    }
    previous = key;
  }
  if (sorted) return;
  int64_t bytes = static_cast<int64_t>(sizeof(KeyPair)) * pairs;
  auto *table = static_cast<KeyPair *>(Memory_Alloc(bytes, 1, CORE_SITE));
  int count = 0;
  // The table must be complete before the list is emptied, because appending the members again
  // rewrites the Next links this loop follows.
  for (auto *key = Linked_First(MetaFileMemberStruct, children); key != nullptr;) {
    MetaFileMemberStruct *value = key->Next;
    table[count++] = {key, value};
    key = value != nullptr ? value->Next : nullptr;
  }
  // Stable, so duplicate keys keep their order.
  std::stable_sort(table, table + count, [](const KeyPair &a, const KeyPair &b) { return KeyBefore(a.Key, b.Key); });
  Linked_Init(MetaFileMemberStruct, children);
  for (int i = 0; i < count; i++) {
    Linked_AddTail(MetaFileMemberStruct, children, table[i].Key);
    if (table[i].Value != nullptr) Linked_AddTail(MetaFileMemberStruct, children, table[i].Value);
  }
  Memory_Free(table, bytes, 1, CORE_SITE);
}

// Lists keep their order, but dictionaries inside them are sorted. Members are relinked, not
// copied, so pointers to them stay valid while a walk after Encode may see a new order. Hashes are
// not affected, as they come from Input.
static void SortTree(MetaFileStruct *document, LinkedListStruct *chain) {
  for (auto *member = Linked_First(MetaFileMemberStruct, chain); member != nullptr; member = member->Next) {
    if (!IsContainer(member->Type)) continue;
    EnsureChildren(document, member);
    if (member->Type == kMetaFileDictionary) SortDictionary(member);
    SortTree(document, &member->Children);
  }
}

struct Writer {
  uint8_t *Out;
  int Size;
  int Used;
};

// Returns 0 so that WriteChain can log and fail in one statement.
static int OutOfSpace(int left, int wanted) {
  MetaFile_Error("Out of buffer space (%d <= %d)", left, wanted);
  return 0;
}

static int WriteChain(MetaFileStruct *document, LinkedListStruct *chain, Writer *writer) {
  for (auto *member = Linked_First(MetaFileMemberStruct, chain); member != nullptr; member = member->Next) {
    int left = writer->Size - writer->Used;
    // Applies to each member, so a buffer of 100 bytes or less is refused even for a document that
    // would encode to two.
    if (left <= kEncodeReserve) return OutOfSpace(left, kEncodeReserve);
    switch (member->Type) {
      case kMetaFileString: {
        char prefix[16];
        int prefixLength = String_Format(prefix, sizeof(prefix), "%d:", member->Length);
        int after = left - prefixLength;
        // Refuses an exact fit as well, so one byte is left after a string. With 105 bytes left, a
        // 100-byte string has the prefix "100:", leaving 101, and is written; one of 101 bytes is
        // refused.
        if (member->Length >= after) return OutOfSpace(after, member->Length);
        memcpy(writer->Out + writer->Used, prefix, prefixLength);
        writer->Used += prefixLength;
        if (member->Length > 0) memcpy(writer->Out + writer->Used, member->Data, member->Length);
        writer->Used += member->Length;
        break;
      }
      case kMetaFileInteger:
        // The two extra bytes are the 'i' and the 'e'. An exact fit is allowed here, and the
        // closing 'e' of a surrounding container has its own test.
        if (member->Length + 2 > left) return OutOfSpace(left, member->Length + 2);
        writer->Out[writer->Used++] = 'i';
        if (member->Length > 0) memcpy(writer->Out + writer->Used, member->Data, member->Length);
        writer->Used += member->Length;
        writer->Out[writer->Used++] = 'e';
        break;
      case kMetaFileDictionary:
      case kMetaFileList:
        writer->Out[writer->Used++] = member->Type == kMetaFileDictionary ? 'd' : 'l';
        EnsureChildren(document, member);
        if (!WriteChain(document, &member->Children, writer)) return 0;
        // The children may have used up the space that was tested before this container was
        // opened.
        if (writer->Used >= writer->Size) return OutOfSpace(0, 1);
        writer->Out[writer->Used++] = 'e';
        break;
      default:
        break;  // untyped members write nothing
    }
  }
  return 1;
}

// Writes from the members rather than from Input, with dictionary keys sorted as bencoding
// requires. Top-level values follow one another and no terminator is added. An empty document
// returns 0 with *length 0; when space runs out it also returns 0, but *length then tells how much
// of the unfinished output was written.
int MetaFile_Encode(MetaFileStruct *document, void *buffer, int size, int *length) {
  CORE_CHECK_HANDLE(document, kMetaFileTag);
  CORE_CHECK_POINTER(buffer);
  CORE_CHECK_POINTER(length);
  *length = 0;
  SortTree(document, &document->Root);
  if (document->Root.Count == 0) return 0;
  Writer writer{static_cast<uint8_t *>(buffer), size, 0};
  int result = WriteChain(document, &document->Root, &writer);
  *length = writer.Used;
  return result;
}
