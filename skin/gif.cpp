// GIF reader. Parses the whole file into members in one pass (the LZW image data straight into
// each image's index buffer) and composes images onto a bitmap on request. Skins use the first
// image as a mask or shape and every image as an animation frame. Every size comes from the file,
// so each is checked before it is allocated or written.
#include "skin/gif.h"

#include <cstring>

#include "runtime/core.h"
#include "skin/bitmap.h"

// ClassCheck points at one of these tags while the object lives and is set to null just before the
// object is freed.
static const char kGifTag[] = "GIFStruct";
static const char kGifMemberTag[] = "GIFMemberStruct";

constexpr uint8_t kGifImageSeparator = 0x2C;
constexpr uint8_t kGifExtensionIntroducer = 0x21;
constexpr uint8_t kGifTrailer = 0x3B;
constexpr uint8_t kGifLabelGraphicControl = 0xF9;
constexpr uint8_t kGifLabelPlainText = 0x01;
constexpr uint8_t kGifLabelComment = 0xFE;
constexpr uint8_t kGifLabelApplication = 0xFF;
// The two descriptor sizes are read directly. The three extension sizes below are also the exact
// value the block's own size byte must have.
constexpr int kGifScreenDescriptorSize = 7;
constexpr int kGifImageDescriptorSize = 9;
constexpr int kGifGraphicControlSize = 4;
constexpr int kGifPlainTextSize = 12;
constexpr int kGifApplicationSize = 11;
// 4096 is 1 << 12, one entry for each code that fits the widest code of 12 bits.
constexpr int kGifLzwTableSize = 4096;
constexpr int kGifLzwMaxWidth = 12;

namespace {

// Cursor over the caller's bytes, which it does not own. Position stays between 0 and Length, and
// the remaining-byte checks depend on that.
struct GifReader {
  const uint8_t *Data;
  int Length;
  int Position;
};

// The graphic control that the next image or plain-text member takes.
struct GifGraphicControl {
  // -1 means no transparency. Pixel indices are bytes, 0 to 255, so -1 can never match one.
  int32_t TransparentIndex;
  uint16_t Delay;
  uint8_t Disposal;
};

}  // namespace

static void GifResetControl(GifGraphicControl *control) {
  control->TransparentIndex = -1;
  control->Delay = 0;
  control->Disposal = 0;
}

// Compares with the bytes remaining rather than adding count to Position, so the test cannot
// overflow. A short read copies nothing and leaves Position where it was.
static int GifRead(GifReader *reader, void *out, int count) {
  if (count > reader->Length - reader->Position) {
    Core_Print("Unexpected end of stream\n");
    return 0;
  }
  memcpy(out, reader->Data + reader->Position, count);
  reader->Position += count;
  return 1;
}

static int GifReadByte(GifReader *reader, uint8_t *value) { return GifRead(reader, value, 1); }

// Low byte first: the bytes 0x40 0x01 give 0x0140, which is 320.
static uint16_t GifWord(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

// A block whose size byte must be exactly expected.
static int GifReadFixedBlock(GifReader *reader, uint8_t *out, int expected) {
  uint8_t size;
  if (!GifReadByte(reader, &size)) return 0;
  if (size != expected) {
    Core_Print("Block of %d bytes appear, while expecting (%d)\n", static_cast<int>(size), expected);
    return 0;
  }
  return GifRead(reader, out, expected);
}

// Sub-blocks up to the terminator, appended into one owned buffer. The sizes are walked first
// so the data is allocated once.
static int GifReadSubBlocks(GifReader *reader, uint8_t **data, int32_t *dataSize) {
  // This pass only measures, and checks every sub-block against the end of the data. For 03 a b c
  // 02 d e 00 total becomes 5, scan stops at offset 7 on the terminator, and the reader ends at
  // offset 8.
  int scan = reader->Position;
  int64_t total = 0;
  for (;;) {
    if (scan >= reader->Length) {
      reader->Position = reader->Length;
      Core_Print("Unexpected end of stream\n");
      return 0;
    }
    int size = reader->Data[scan];
    if (size == 0) break;
    // The 1 is the size byte itself. A sub-block may end exactly at the end of the data; the next
    // turn then fails for want of a terminator.
    if (size > reader->Length - scan - 1) {
      reader->Position = reader->Length;
      Core_Print("Unexpected end of stream\n");
      return 0;
    }
    total += size;
    scan += 1 + size;
  }
  *data = nullptr;
  *dataSize = 0;
  // An empty chain succeeds with a null pointer and size 0, which is why the code that frees such
  // data tests for null first.
  if (total > 0) {
    *data = static_cast<uint8_t *>(Memory_Alloc(total, 1, CORE_SITE));
    *dataSize = static_cast<int32_t>(total);
    // The copy repeats the walk without bounds checks, because the first pass has already proved
    // that every size byte and its data lie inside the buffer.
    int filled = 0;
    while (reader->Data[reader->Position] != 0) {
      int size = reader->Data[reader->Position];
      memcpy(*data + filled, reader->Data + reader->Position + 1, size);
      filled += size;
      reader->Position += 1 + size;
    }
  }
  // Steps over the terminator. This also serves the empty chain, where scan never moved from
  // Position.
  reader->Position = scan + 1;
  return 1;
}

// Skipping goes through the same reader, so the sub-blocks get the same bounds checks; the
// gathered bytes are freed at once. A failed read has allocated nothing, so the early return leaks
// nothing.
static int GifSkipSubBlocks(GifReader *reader) {
  uint8_t *data = nullptr;
  int32_t size = 0;
  if (!GifReadSubBlocks(reader, &data, &size)) return 0;
  if (data != nullptr) Memory_Free(data, size, 1, CORE_SITE);
  return 1;
}

// The member must already be off its list. DataSize is handed to Memory_Free as the block's size,
// so it has to keep the value used for the allocation.
static void GifFreeMember(GIFMemberStruct *member) {
  if (member->Data != nullptr) Memory_Free(member->Data, member->DataSize, 1, CORE_SITE);
  member->ClassCheck = nullptr;
  MEMORY_DELETE(member);
}

// Frees every member and forgets the screen and its table.
static void GifEmpty(GIFStruct *gif) {
  GIFMemberStruct *member = Linked_First(GIFMemberStruct, &gif->Members);
  while (member != nullptr) {
    // The next pointer is taken before the member is unlinked and freed, since it cannot be read
    // afterwards.
    GIFMemberStruct *next = member->Next;
    Linked_Remove(GIFMemberStruct, &gif->Members, member);
    GifFreeMember(member);
    member = next;
  }
  gif->ScreenWidth = 0;
  gif->ScreenHeight = 0;
  gif->GlobalColorTableSize = 0;
  memset(gif->GlobalColorTable, 0, sizeof(gif->GlobalColorTable));
  gif->BackgroundColorIndex = 0;
}

// The member joins the list before its contents are read. If a later read fails, the caller can
// simply return 0, and GIF_Decode frees the half-filled member through GifEmpty. Fields not set
// here are relied on to start as zero, for instance LocalColorTableSize for an image without its
// own table.
static GIFMemberStruct *GifAddMember(GIFStruct *gif, int type) {
  GIFMemberStruct *member = MEMORY_NEW(GIFMemberStruct);
  member->ClassCheck = kGifMemberTag;
  member->Type = type;
  member->Owner = gif;
  member->TransparentIndex = -1;
  Linked_AddTail(GIFMemberStruct, &gif->Members, member);
  return member;
}

// Moves the pending control into the member and resets it, so one graphic control applies to one
// member and the next image does not inherit its delay or transparency.
static void GifTakeControl(GIFMemberStruct *member, GifGraphicControl *control) {
  member->TransparentIndex = control->TransparentIndex;
  member->Delay = control->Delay;
  member->Disposal = control->Disposal;
  GifResetControl(control);
}

int GIF_Create(GIFStruct **gif) {
  CORE_CHECK_POINTER(gif);
  GIFStruct *created = MEMORY_NEW(GIFStruct);
  created->ClassCheck = kGifTag;
  Linked_Init(GIFMemberStruct, &created->Members);
  *gif = created;
  return 1;
}

// Frees the members along with the object, so member pointers obtained earlier become invalid. The
// caller's handle is set to null.
int GIF_Destroy(GIFStruct **gif) {
  CORE_CHECK_POINTER(gif);
  GIFStruct *doomed = *gif;
  CORE_CHECK_HANDLE(doomed, kGifTag);
  GifEmpty(doomed);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *gif = nullptr;
  return 1;
}

// ---- LZW image data -----------------------------------------------------------------------

namespace {

// Codes least significant bit first across the data sub-blocks.
struct GifCodeReader {
  // Bits holds BitCount unread bits, the oldest at the bottom. A byte is added only while fewer
  // than 12 bits are held, so at most 19 are ever present and 32 bits suffice.
  GifReader *Reader;
  int BlockLeft;  // bytes left in the current sub-block
  int Ended;      // the terminator was reached
  uint32_t Bits;
  int BitCount;
};

// Where the next decoded index goes: rows in order, or in the four interlace passes.
struct GifPixelSink {
  // Borrows the member's index buffer of Width * Height bytes. Row and Column always name the next
  // free pixel until Done is set.
  uint8_t *Indices;
  int Width, Height;
  int Interlaced;
  int Pass;
  int Row, Column;
  int Done;
};

}  // namespace

// 1 with a code, 0 at the terminator (*failed stays 0) or on a short buffer (*failed 1).
static int GifNextCode(GifCodeReader *codes, int width, int *code, int *failed) {
  // Gathers bytes until one whole code is available. With width 9 and 3 bits held, one more byte
  // makes 11; the code takes the low 9 and 2 remain for the next call. Bits too few for a code at
  // the terminator are dropped.
  while (codes->BitCount < width) {
    if (codes->Ended) return 0;
    // Sub-block boundaries have nothing to do with code boundaries, so the bits already held are
    // kept while the next size byte is read.
    if (codes->BlockLeft == 0) {
      uint8_t size;
      if (!GifReadByte(codes->Reader, &size)) {
        *failed = 1;
        return 0;
      }
      if (size == 0) {
        codes->Ended = 1;
        return 0;
      }
      codes->BlockLeft = size;
    }
    uint8_t byte;
    if (!GifReadByte(codes->Reader, &byte)) {
      *failed = 1;
      return 0;
    }
    codes->BlockLeft--;
    codes->Bits |= static_cast<uint32_t>(byte) << codes->BitCount;
    codes->BitCount += 8;
  }
  *code = static_cast<int>(codes->Bits & ((1u << width) - 1));
  codes->Bits >>= width;
  codes->BitCount -= width;
  return 1;
}

// First row and row step of each interlace pass. For a height of 10 the rows arrive as 0, 8, then
// 4, then 2, 6, then 1, 3, 5, 7, 9.
static constexpr int kGifPassStart[4] = {0, 4, 2, 1};
static constexpr int kGifPassStep[4] = {8, 8, 4, 2};

static void GifSinkPut(GifPixelSink *sink, uint8_t index) {
  // Image data may decode to more pixels than the image holds. The surplus is dropped here, which
  // keeps the write below inside the buffer.
  if (sink->Done) return;
  sink->Indices[static_cast<int64_t>(sink->Row) * sink->Width + sink->Column] = index;
  if (++sink->Column < sink->Width) return;
  sink->Column = 0;
  if (!sink->Interlaced) {
    if (++sink->Row >= sink->Height) sink->Done = 1;
    return;
  }
  sink->Row += kGifPassStep[sink->Pass];
  // A loop, because a low image can have passes with no rows. With height 3, after row 0 the
  // second pass would start at row 4 and is skipped, so row 2 comes next, then row 1, and then the
  // sink is done.
  while (sink->Row >= sink->Height) {
    if (++sink->Pass >= 4) {
      sink->Done = 1;
      return;
    }
    sink->Row = kGifPassStart[sink->Pass];
  }
}

// Decodes into member->Data, which must already hold Width * Height bytes. On success the reader
// stands just past the sub-block terminator, where the next block begins.
static int GifDecodeImageData(GifReader *reader, GIFMemberStruct *member) {
  uint8_t minimum;
  if (reader->Position >= reader->Length) {
    Core_Print("Unable to read image data\n");
    return 0;
  }
  GifReadByte(reader, &minimum);
  // The upper limit of 8 keeps every root code within a byte of suffix; the clear code is then at
  // most 256, well inside the table.
  if (minimum < 2 || minimum > 8) {
    Core_Print("Invalid Start Code (%d)\n", static_cast<int>(minimum));
    return 0;
  }
  // Each table entry is a string stored as a shorter string's code in prefix plus one last
  // character in suffix. Codes below clear stand for themselves and end every chain.
  uint16_t prefix[kGifLzwTableSize];
  uint8_t suffix[kGifLzwTableSize];
  uint8_t stack[kGifLzwTableSize];
  const int clear = 1 << minimum;
  const int end = clear + 1;
  for (int code = 0; code < clear; code++) {
    prefix[code] = 0;
    suffix[code] = static_cast<uint8_t>(code);
  }
  // One bit more than the minimum, so the clear and end codes fit. With a minimum of 8, clear is
  // 256, end is 257, the first free entry is 258 and codes start at 9 bits.
  int width = minimum + 1;
  int nextFree = clear + 2;
  // -1 means no code has come since the start or the last clear, so there is no string to extend
  // and the next code adds no entry.
  int previous = -1;
  GifCodeReader codes{reader, 0, 0, 0, 0};
  GifPixelSink sink{member->Data, member->Width, member->Height, member->Interlaced, 0, 0, 0, 0};
  int ended = 0;
  for (;;) {
    int code = 0;
    int failed = 0;
    if (!GifNextCode(&codes, width, &code, &failed)) {
      if (failed) return 0;
      return 1;  // the terminator: unfilled pixels stay 0
    }
    // Resetting nextFree is enough to forget the table: old entries stay in memory, but the range
    // check below refuses codes beyond nextFree.
    if (code == clear) {
      width = minimum + 1;
      nextFree = clear + 2;
      previous = -1;
      continue;
    }
    if (code == end) {
      ended = 1;
      break;
    }
    // Clear and end codes were handled above, so they are still accepted with a full table. Any
    // other code is refused here, which also keeps the entry written at nextFree inside the
    // arrays.
    if (nextFree >= kGifLzwTableSize) {
      Core_Print("No clear code afer CodeSize overrun\n");
      return 0;
    }
    // A code equal to nextFree names the entry this very step will add. It can be resolved from
    // the previous string, so it is valid only when there is one.
    if (code > nextFree || (code == nextFree && previous < 0)) {
      Core_Print("Unexpected code (%d)\n", code);
      return 0;
    }
    // The string is pushed last character first; a chain only ever points to smaller codes,
    // and no string is longer than the table, so the stack cannot overflow.
    int depth = 0;
    int walk = code;
    // The entry being added is the previous string plus its own first character. With a minimum of
    // 2, the codes clear, 1, 6 show it: 6 is nextFree, the walk from 1 finds first character 1,
    // the placeholder becomes 1, and the output is 1 1.
    if (code == nextFree) {
      stack[depth++] = 0;  // the first character, filled in below
      walk = previous;
    }
    while (walk >= clear) {
      stack[depth++] = suffix[walk];
      walk = prefix[walk];
    }
    stack[depth++] = static_cast<uint8_t>(walk);
    const uint8_t first = static_cast<uint8_t>(walk);
    if (code == nextFree) stack[0] = first;
    while (depth > 0) GifSinkPut(&sink, stack[--depth]);
    // The new entry is the previous string followed by the first character of the current one. It
    // is added after output, because that character is known only once the chain has been walked.
    if (previous >= 0) {
      prefix[nextFree] = static_cast<uint16_t>(previous);
      suffix[nextFree] = first;
      nextFree++;
      // The width grows as soon as the next entry needs another bit: at width 3, nextFree reaching
      // 8 makes the next code 4 bits wide. At 12 bits it stays put until a clear code.
      if (nextFree > (1 << width) - 1 && width < kGifLzwMaxWidth) width++;
    }
    previous = code;
  }
  // After the end code: the rest of its sub-block is padding, and the terminator follows.
  if (ended && !codes.Ended) {
    // BlockLeft counts the unread bytes of the current sub-block. They must be passed first, or
    // GifSkipSubBlocks would take a data byte for a size byte.
    if (codes.BlockLeft > 0) {
      if (codes.BlockLeft > reader->Length - reader->Position) {
        Core_Print("Unexpected end of stream\n");
        return 0;
      }
      reader->Position += codes.BlockLeft;
    }
    return GifSkipSubBlocks(reader);
  }
  return 1;
}

// ---- blocks -------------------------------------------------------------------------------

static int GifReadImage(GIFStruct *gif, GifReader *reader, GifGraphicControl *control) {
  uint8_t descriptor[kGifImageDescriptorSize];
  if (!GifRead(reader, descriptor, sizeof(descriptor))) return 0;
  GIFMemberStruct *member = GifAddMember(gif, GIF_TYPEIMAGE);
  GifTakeControl(member, control);
  member->Left = GifWord(descriptor);
  member->Top = GifWord(descriptor + 2);
  member->Width = GifWord(descriptor + 4);
  member->Height = GifWord(descriptor + 6);
  const uint8_t flags = descriptor[8];
  // Refuses the image rather than clipping it. Touching the edge is allowed: on a screen 100 wide,
  // Left 60 with Width 40 passes and Width 41 fails.
  if (member->Left + member->Width > gif->ScreenWidth || member->Top + member->Height > gif->ScreenHeight) {
    Core_Print("GIF Image (%d, %d, %d, %d) not fits to logical screen boundary (%d, %d)\n",
               static_cast<int>(member->Left), static_cast<int>(member->Top), static_cast<int>(member->Width),
               static_cast<int>(member->Height), static_cast<int>(gif->ScreenWidth),
               static_cast<int>(gif->ScreenHeight));
    return 0;
  }
  if (member->Width == 0 || member->Height == 0) {
    Core_Print("GIF Image has invalid size (%d, %d)\n", static_cast<int>(member->Width),
               static_cast<int>(member->Height));
    return 0;
  }
  member->Interlaced = (flags & 0x40) != 0;
  if (flags & 0x80) {
    // The low three bits give the table size as a power of two, from 2 entries for 0 to 256
    // entries, or 768 bytes, for 7.
    member->LocalColorTableSize = 1 << ((flags & 7) + 1);
    if (!GifRead(reader, member->LocalColorTable, member->LocalColorTableSize * 3)) return 0;
  }
  // Fits the screen, which is within the ceiling, so the product cannot overflow.
  member->DataSize = static_cast<int32_t>(member->Width) * member->Height;
  member->Data = static_cast<uint8_t *>(Memory_Alloc(member->DataSize, 1, CORE_SITE));
  return GifDecodeImageData(reader, member);
}

static int GifReadExtension(GIFStruct *gif, GifReader *reader, GifGraphicControl *control) {
  // Offset of the label byte, kept for the error message; the introducer has already been
  // consumed.
  const int position = reader->Position;
  uint8_t label;
  if (!GifReadByte(reader, &label)) return 0;
  switch (label) {
    case kGifLabelGraphicControl: {
      uint8_t block[kGifGraphicControlSize];
      if (!GifReadFixedBlock(reader, block, sizeof(block))) return 0;
      // The index byte counts only when bit 0 is set, and the disposal sits in bits 2 to 4. A
      // first byte of 0x09 therefore means transparency is on and disposal is 2. A second control
      // before the next image overwrites the first.
      control->TransparentIndex = (block[0] & 1) ? block[3] : -1;
      control->Delay = GifWord(block + 1);
      control->Disposal = static_cast<uint8_t>((block[0] >> 2) & 7);
      return GifSkipSubBlocks(reader);
    }
    case kGifLabelPlainText: {
      uint8_t block[kGifPlainTextSize];
      if (!GifReadFixedBlock(reader, block, sizeof(block))) return 0;
      GIFMemberStruct *member = GifAddMember(gif, GIF_TYPETEXT);
      // Plain text uses up the pending control even though it is never drawn, so an image after it
      // starts with the defaults.
      GifTakeControl(member, control);
      member->Left = GifWord(block);
      member->Top = GifWord(block + 2);
      member->Width = GifWord(block + 4);
      member->Height = GifWord(block + 6);
      member->CellWidth = block[8];
      member->CellHeight = block[9];
      member->ForegroundIndex = block[10];
      member->BackgroundIndex = block[11];
      return GifReadSubBlocks(reader, &member->Data, &member->DataSize);
    }
    case kGifLabelComment: {
      // Comment and application members do not take the control, so one that stands before them
      // still reaches the following image.
      GIFMemberStruct *member = GifAddMember(gif, GIF_TYPECOMMENT);
      return GifReadSubBlocks(reader, &member->Data, &member->DataSize);
    }
    case kGifLabelApplication: {
      uint8_t block[kGifApplicationSize];
      if (!GifReadFixedBlock(reader, block, sizeof(block))) return 0;
      GIFMemberStruct *member = GifAddMember(gif, GIF_TYPEAPPLICATION);
      memcpy(member->Identifier, block, sizeof(member->Identifier));
      memcpy(member->Authentication, block + sizeof(member->Identifier), sizeof(member->Authentication));
      return GifReadSubBlocks(reader, &member->Data, &member->DataSize);
    }
    // An unknown label fails the whole decode instead of being skipped.
    default:
      Core_Print("Unknown secondary operator 0x%.2X (%d)\n", static_cast<int>(label), position);
      return 0;
  }
}

// Succeeds only on reaching the trailer byte; data that stops before it fails, even after complete
// images. Bytes after the trailer are ignored.
static int GifParse(GIFStruct *gif, GifReader *reader) {
  uint8_t header[6];
  if (!GifRead(reader, header, sizeof(header))) return 0;
  if (memcmp(header, "GIF", 3) != 0) {
    Core_Print("Invalid GIF Signature [%c%c%c]\n", static_cast<int>(header[0]), static_cast<int>(header[1]),
               static_cast<int>(header[2]));
    return 0;
  }
  if (memcmp(header + 3, "87a", 3) != 0 && memcmp(header + 3, "89a", 3) != 0) {
    Core_Print("GIF Version not supported [%c%c%c]\n", static_cast<int>(header[3]), static_cast<int>(header[4]),
               static_cast<int>(header[5]));
    return 0;
  }
  uint8_t screen[kGifScreenDescriptorSize];
  if (!GifRead(reader, screen, sizeof(screen))) return 0;
  gif->ScreenWidth = GifWord(screen);
  gif->ScreenHeight = GifWord(screen + 2);
  // A screen beyond the image ceiling is refused: every frame of an animation is that large.
  if (!Bitmap_IsWithinCeiling(gif->ScreenWidth, gif->ScreenHeight)) {
    Core_Print("GIF Image has invalid size (%d, %d)\n", static_cast<int>(gif->ScreenWidth),
               static_cast<int>(gif->ScreenHeight));
    return 0;
  }
  const uint8_t flags = screen[4];
  // Stored without a range check. GIF_RenderImage checks it against the global table when it needs
  // the colour.
  gif->BackgroundColorIndex = screen[5];
  if (flags & 0x80) {
    gif->GlobalColorTableSize = 1 << ((flags & 7) + 1);
    if (!GifRead(reader, gif->GlobalColorTable, gif->GlobalColorTableSize * 3)) return 0;
  }
  // Lives outside the loop because a control and the image it belongs to are separate blocks,
  // possibly with comments between them.
  GifGraphicControl control;
  GifResetControl(&control);
  for (;;) {
    const int position = reader->Position;
    uint8_t block;
    if (!GifReadByte(reader, &block)) return 0;
    switch (block) {
      case kGifTrailer:
        return 1;
      case kGifImageSeparator:
        if (!GifReadImage(gif, reader, &control)) return 0;
        break;
      case kGifExtensionIntroducer:
        if (!GifReadExtension(gif, reader, &control)) return 0;
        break;
      default:
        Core_Print("Unknown primary operator 0x%.2X (%d)\n", static_cast<int>(block), position);
        return 0;
    }
  }
}

// Replaces whatever was decoded before, so earlier member pointers become invalid whether or not
// this succeeds. On failure the object is left empty but usable, with no partial images.
int GIF_Decode(GIFStruct *gif, const uint8_t *data, int length) {
  CORE_CHECK_HANDLE(gif, kGifTag);
  GifEmpty(gif);
  // Null data or a negative length becomes an empty stream, so the first header read fails in the
  // ordinary way.
  if (data == nullptr || length < 0) length = 0;
  GifReader reader{data, length, 0};
  if (!GifParse(gif, &reader)) {
    GifEmpty(gif);
    return 0;
  }
  return 1;
}

// ---- members ------------------------------------------------------------------------------

static void GifCheckMember(GIFStruct *gif, GIFMemberStruct *member) {
  // Checks the tag before reading Owner, then refuses a member of another GIF, whose screen size
  // and global table would not match its pixels.
  CORE_CHECK_HANDLE(member, kGifMemberTag);
  if (member->Owner != gif) {
    Core_SetFailSite(CORE_SITE);
    Core_Abort("Assertion failed ((GIFMember)->Owner == (GIF))\nMember (%p) belongs to GIF(%p), not to GIF (%p)\n",
               static_cast<const void *>(member), static_cast<const void *>(member->Owner),
               static_cast<const void *>(gif));
  }
}

int GIF_GetFirstMember(GIFStruct *gif, GIFMemberStruct **member) {
  CORE_CHECK_HANDLE(gif, kGifTag);
  CORE_CHECK_POINTER(member);
  *member = Linked_First(GIFMemberStruct, &gif->Members);
  return *member != nullptr;
}

// A null member starts the walk at the first one, so a loop can begin with null. Members of every
// type are returned in file order; the result is 0, with *next null, at the end.
int GIF_GetNextMember(GIFStruct *gif, GIFMemberStruct *member, GIFMemberStruct **next) {
  CORE_CHECK_HANDLE(gif, kGifTag);
  CORE_CHECK_POINTER(next);
  if (member == nullptr) return GIF_GetFirstMember(gif, next);
  GifCheckMember(gif, member);
  *next = member->Next;
  return *next != nullptr;
}

int GIF_GetMemberType(GIFStruct *gif, GIFMemberStruct *member, int *type) {
  CORE_CHECK_HANDLE(gif, kGifTag);
  GifCheckMember(gif, member);
  CORE_CHECK_POINTER(type);
  *type = member->Type;
  return 1;
}

int GIF_GetMemberDelay(GIFStruct *gif, GIFMemberStruct *member, int *hundredths) {
  CORE_CHECK_HANDLE(gif, kGifTag);
  GifCheckMember(gif, member);
  CORE_CHECK_POINTER(hundredths);
  // Images and plain text are the two types that take a graphic control, so other members have no
  // delay to report.
  if (member->Type != GIF_TYPEIMAGE && member->Type != GIF_TYPETEXT) {
    Core_SetFailSite(CORE_SITE);
    Core_Abort("Assertion failed ((GIFMember->Type == GIF_TYPEIMAGE) || (GIFMember->Type == GIF_TYPETEXT))\n"
               "Invalid GIF member type (%d)\n",
               static_cast<int>(member->Type));
  }
  *hundredths = member->Delay;
  return 1;
}

int GIF_GetScreenSize(GIFStruct *gif, int *width, int *height) {
  CORE_CHECK_HANDLE(gif, kGifTag);
  CORE_CHECK_POINTER(width);
  CORE_CHECK_POINTER(height);
  *width = gif->ScreenWidth;
  *height = gif->ScreenHeight;
  return 1;
}

// ---- rendering ----------------------------------------------------------------------------

// Draws one image member. Its transparent pixels clear the alpha only for the first image, so
// the shape skins rely on comes out; a later frame's transparent pixels leave what the frames
// before it drew, as animations are meant to be seen.
static int GifDrawMember(GIFStruct *gif, GIFMemberStruct *member, BitmapStruct *bitmap, int first) {
  // An image's own colour table takes precedence over the global one.
  const uint8_t *table = member->LocalColorTable;
  int tableSize = member->LocalColorTableSize;
  if (tableSize == 0) {
    if (gif->GlobalColorTableSize == 0) {
      Core_Print("GIF file does not contain Global Color Table\n");
      return 0;
    }
    table = gif->GlobalColorTable;
    tableSize = gif->GlobalColorTableSize;
  }
  // The image already fits the GIF's screen; this clips it to the bitmap as well, so the writes
  // stay inside the bitmap's width and height.
  const int right = member->Left + member->Width < bitmap->Width ? member->Left + member->Width : bitmap->Width;
  const int bottom = member->Top + member->Height < bitmap->Height ? member->Top + member->Height : bitmap->Height;
  for (int y = member->Top; y < bottom; y++) {
    const uint8_t *indices = member->Data + static_cast<int64_t>(y - member->Top) * member->Width;
    // Bitmap rows are stored bottom up, so the GIF's row 0 goes to row Height - 1 of the bitmap.
    uint8_t *row = bitmap->Pixels + static_cast<int64_t>(bitmap->Height - 1 - y) * bitmap->Stride;
    for (int x = member->Left; x < right; x++) {
      const int index = indices[x - member->Left];
      uint8_t *pixel = row + 4 * x;
      // Tested before the range check, so a transparent index may lie beyond the colour table:
      // index 255 with a table of 4 is accepted.
      if (index == member->TransparentIndex) {
        if (first) pixel[3] = 0;
        continue;
      }
      if (index >= tableSize) {
        Core_Print("Invalid Color Index (%d), Color Table Size (%d)\n", index, tableSize);
        return 0;
      }
      // Table entries are red, green, blue, while the bitmap holds blue, green, red, alpha.
      pixel[0] = table[3 * index + 2];
      pixel[1] = table[3 * index + 1];
      pixel[2] = table[3 * index];
      pixel[3] = 255;
    }
  }
  return 1;
}

// Rebuilds the picture from the background by drawing each image from the first up to the
// requested one, so the result does not depend on earlier calls. The cost grows with the member's
// place in the file. On failure the bitmap may be partly drawn.
int GIF_RenderImage(GIFStruct *gif, GIFMemberStruct *member, BitmapStruct *bitmap) {
  CORE_CHECK_HANDLE(gif, kGifTag);
  GifCheckMember(gif, member);
  if (member->Type != GIF_TYPEIMAGE) {
    Core_SetFailSite(CORE_SITE);
    Core_Abort("Assertion failed (GIFMember->Type == GIF_TYPEIMAGE)\nUnexpected GIF Member type (%d)\n",
               static_cast<int>(member->Type));
  }
  if (!Bitmap_Resize(bitmap, gif->ScreenWidth, gif->ScreenHeight)) return 0;
  if (gif->ScreenWidth == 0 || gif->ScreenHeight == 0) return 1;
  if (gif->GlobalColorTableSize != 0) {
    const int background = gif->BackgroundColorIndex;
    // Reached only when there is a global table. Without one the background index has nothing to
    // refer to, so the bitmap is cleared instead.
    if (background >= gif->GlobalColorTableSize) {
      Core_Print("Invalid BackgroundColorIndex (%d), GlobalColorTableSize (%d)\n", background,
                 static_cast<int>(gif->GlobalColorTableSize));
      return 0;
    }
    const uint8_t *color = gif->GlobalColorTable + 3 * background;
    Bitmap_Fill(bitmap, color[0], color[1], color[2], 255);
  } else {
    Bitmap_Clear(bitmap);
  }
  int first = 1;
  for (GIFMemberStruct *drawn = Linked_First(GIFMemberStruct, &gif->Members); drawn != nullptr; drawn = drawn->Next) {
    if (drawn->Type != GIF_TYPEIMAGE) continue;
    if (!GifDrawMember(gif, drawn, bitmap, first)) return 0;
    // Cleared after the first image in the file, not the first one requested, so rendering a later
    // frame still lets the first image cut the shape.
    first = 0;
    if (drawn == member) return 1;
  }
  // The member passed the owner and type checks, so the loop must have met it unless the list
  // itself is damaged.
  Core_SetFailSite(CORE_SITE);
  Core_Abort("Internal error\n");
}
