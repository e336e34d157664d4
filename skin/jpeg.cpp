// JPEG reader, first half: the decoder record and its life, the input, the markers and table
// segments, the frame and scan headers, the sampling layout, and the Huffman lookups and colour
// tables prepared before the first entropy-coded byte. jpeg_decode.cpp decodes the scan and
// delivers the pixels. Every count and size comes from the file, so each is checked before it
// indexes a table or sizes an allocation.
#include "skin/jpeg.h"

#include <cstring>

#include "runtime/core.h"

// Turns the bytes before the scan into the tables, sizes and buffers that decoding works from. The
// order is reset, then setting the input, then headers, sampling setup and first scan, since each
// step reads fields filled by the one before. All reading moves one shared position through the
// data. A step that fails logs a line and returns 0, and whatever was allocated by then stays in
// the record until the next reset or destroy.
const char kJpegTag[] = "jpeg.c";

// Only start offsets 0 to 511 are tried, which tolerates a limited amount of data ahead of the
// image.
constexpr int kJpegSoiSearchLimit = 512;
constexpr int kJpegTablesPerClass = 4;  // DC or AC table selectors 0 to 3
constexpr int kJpegMarkerDht = 0xC4;
constexpr int kJpegMarkerDqt = 0xDB;
constexpr int kJpegMarkerDri = 0xDD;
constexpr int kJpegMarkerDac = 0xCC;
constexpr int kJpegMarkerSof0 = 0xC0;
constexpr int kJpegMarkerSof1 = 0xC1;
constexpr int kJpegMarkerSof2 = 0xC2;
constexpr int kJpegMarkerSof9 = 0xC9;
constexpr int kJpegMarkerSoi = 0xD8;
constexpr int kJpegMarkerEoi = 0xD9;
constexpr int kJpegMarkerSos = 0xDA;
constexpr int kJpegMarkerTem = 0x01;
constexpr int kJpegMarkerJpg = 0xC8;
constexpr int kJpegMarkerRst0 = 0xD0;
constexpr int kJpegMarkerRst7 = 0xD7;

// Sets nothing but the tag. The colour tables are filled by JPEG_Reset, so a reset has to come
// before any colour conversion.
int JPEG_Create(JPEGStruct **jpeg) {
  CORE_CHECK_POINTER(jpeg);
  JPEGStruct *created = MEMORY_NEW(JPEGStruct);
  created->ClassCheck = kJpegTag;
  *jpeg = created;
  return 1;
}

int JPEG_Destroy(JPEGStruct **jpeg) {
  CORE_CHECK_POINTER(jpeg);
  JPEGStruct *doomed = *jpeg;
  CORE_CHECK_HANDLE(doomed, kJpegTag);
  // Runs while the tag is still set, as the reset checks it, and while the record still holds the
  // buffer sizes.
  JPEG_Reset(doomed);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *jpeg = nullptr;
  return 1;
}

// Only the value 1 turns this on; 2, for example, counts as off. The setting survives a reset.
int JPEG_SetBottomUp(JPEGStruct *jpeg, int value) {
  CORE_CHECK_HANDLE(jpeg, kJpegTag);
  jpeg->BottomUp = value == 1 ? 1 : 0;
  return 1;
}

static void JpegBuildColorTables(JPEGStruct *jpeg) {
  for (int k = 0; k < 256; k++) {
    // This is twice the distance from the neutral chroma value 128, so the factors are half the
    // usual ones. Cr 228 gives x = 200 and a red shift of 140.2, stored as 140.7 and as 140 in the
    // whole-number table.
    const double x = 2.0 * k - 256.0;
    jpeg->CrToRed[k] = static_cast<float>(x * 0.701 + 0.5);
    jpeg->CbToBlue[k] = static_cast<float>(x * 0.886 + 0.5);
    // The green shift is the sum of two tables, so only the Cb one carries the 0.5 for rounding.
    jpeg->CrToGreen[k] = static_cast<float>(x * -0.35707);
    jpeg->CbToGreen[k] = static_cast<float>(0.5 - x * 0.17207);
    jpeg->CrToRedWhole[k] = static_cast<int32_t>(jpeg->CrToRed[k]);
    jpeg->CbToBlueWhole[k] = static_cast<int32_t>(jpeg->CbToBlue[k]);
  }
}

// Frees the buffers with the sizes they were allocated with, then zeroes the record. That clears
// the input pointer and position too, so the data is set after a reset, not before.
int JPEG_Reset(JPEGStruct *jpeg) {
  CORE_CHECK_HANDLE(jpeg, kJpegTag);
  for (uint8_t *&buffer : jpeg->RowBuffers) {
    if (buffer != nullptr) Memory_Free(buffer, jpeg->RowBufferSize, 1, CORE_SITE);
  }
  if (jpeg->Pixels != nullptr) Memory_Free(jpeg->Pixels, jpeg->PixelsSize, 1, CORE_SITE);
  if (jpeg->SampleBlocks != nullptr) Memory_Free(jpeg->SampleBlocks, int64_t{jpeg->MaxBlocksPerRow} * 64, 1, CORE_SITE);
  if (jpeg->Coefficients != nullptr) {
    Memory_Free(jpeg->Coefficients, int64_t{jpeg->CoefficientCount} * 2, 1, CORE_SITE);
  }
  // The tag and the row direction are saved across the clearing; without the tag, every later
  // handle check would fail.
  const char *tag = jpeg->ClassCheck;
  const int32_t bottomUp = jpeg->BottomUp;
  memset(static_cast<void *>(jpeg), 0, sizeof(*jpeg));
  jpeg->ClassCheck = tag;
  jpeg->BottomUp = bottomUp;
  // The clearing also wiped the colour tables, so they are built again each time.
  JpegBuildColorTables(jpeg);
  return 1;
}

// ---- input --------------------------------------------------------------------------------

int JPEG_ReadByte(JPEGStruct *jpeg) {
  if (jpeg->Position < jpeg->DataLength) return jpeg->Data[jpeg->Position++];
  // Past the end the input reads as 0xFF, 0xD9, 0xFF, 0xD9 and so on. A marker search in a
  // truncated file therefore ends with an end-of-image marker instead of looping forever.
  const int byte = jpeg->PastEndToggle ? kJpegMarkerEoi : 0xFF;
  jpeg->PastEndToggle ^= 1;
  return byte;
}

static int JpegReadWord(JPEGStruct *jpeg) {
  // The high byte gets its own statement, because the order of two reads inside one expression is
  // not fixed. Bytes 0x01 0x2C give 300.
  const int high = JPEG_ReadByte(jpeg);
  return (high << 8) | JPEG_ReadByte(jpeg);
}

// Moves on by count bytes, stopping at the end (where the input reads as end-of-image markers).
static void JpegSkip(JPEGStruct *jpeg, int count) {
  const int left = jpeg->DataLength - jpeg->Position;
  // Compares with the bytes left, so the position cannot run beyond the data.
  jpeg->Position += count < left ? count : left;
}

static int JpegFindStartOfImage(JPEGStruct *jpeg) {
  const uint8_t *data = jpeg->Data;
  const int length = jpeg->DataLength;
  int start = -1;
  for (int i = 0; i < kJpegSoiSearchLimit && i + 1 < length; i++) {
    if (data[i] == 0xFF && data[i + 1] == kJpegMarkerSoi) {
      start = i;
      break;
    }
  }
  if (start < 0) {
    Core_Print("Unable to locate StartOfImage\n");
    return 0;
  }
  jpeg->Position = start + 2;
  // Another marker must follow directly, so its 0xFF is checked but not consumed. If the data ends
  // here it counts as 0xFF, and the header reader then meets an end-of-image marker and refuses
  // it. The first match decides; no later one is tried.
  const int next = jpeg->Position < length ? data[jpeg->Position] : 0xFF;
  if (next != 0xFF) {
    Core_Print("Unable to locate StartOfImage (%d)\n", next);
    return 0;
  }
  return 1;
}

// Skips to an 0xFF, passes over repeated fill bytes and returns the code behind them. 0xFF 0x00 is
// a data byte in disguise, so the search goes on: 12 FF 00 FF FF DB gives 0xDB.
static int JpegNextMarker(JPEGStruct *jpeg) {
  for (;;) {
    int byte;
    do {
      byte = JPEG_ReadByte(jpeg);
    } while (byte != 0xFF);
    do {
      byte = JPEG_ReadByte(jpeg);
    } while (byte == 0xFF);
    if (byte != 0) return byte;
  }
}

// ---- table segments -----------------------------------------------------------------------

// 1 when the counts give canonical codes that fit their lengths.
static int JpegCountsFit(const uint8_t *counts) {
  uint32_t code = 0;
  for (int length = 1; length <= 16; length++) {
    // Three codes of length 1 give 3, more than the 2 that one bit can tell apart, and are
    // refused. One code each of lengths 1 and 2 gives 1, then 2 + 1 = 3 of 4, and fits.
    code += counts[length];
    if (code > (1u << length)) return 0;
    code <<= 1;
  }
  return 1;
}

static int JpegReadHuffmanTables(JPEGStruct *jpeg) {
  const int length = JpegReadWord(jpeg);
  if (length < 2) {
    Core_Print("DHT marker was incorrect (%d)\n", length);
    return 0;
  }
  // The length counts its own two bytes. One segment may hold several tables, each taking 1
  // selector byte, 16 counts and its symbols.
  int rest = length - 2;
  while (rest > 0) {
    const int selector = JPEG_ReadByte(jpeg);
    uint8_t counts[17] = {0};
    int sum = 0;
    for (int i = 1; i <= 16; i++) {
      counts[i] = static_cast<uint8_t>(JPEG_ReadByte(jpeg));
      sum += counts[i];
    }
    // Counts that over-fill the code space would make the lookup write past its tables.
    if (sum > 255 || !JpegCountsFit(counts)) {
      Core_Print("DHT Count was too high (%d)\n", sum);
      return 0;
    }
    if (rest < 17 + sum) {
      Core_Print("DHT marker was incorrect (%d < %d)\n", rest, 17 + sum);
      return 0;
    }
    // DC tables take the slots from 0 and AC tables those from 4, so selector 0x01 is slot 1 and
    // 0x11 is slot 5. JpegReadScan numbers its AC tables the same way.
    const int slot = (selector & 15) + ((selector & 0x10) ? 4 : 0);
    if (slot >= kJpegHuffmanSlots) {
      Core_Print("DHT Index is too large (%d >= %d)\n", slot, kJpegHuffmanSlots);
      return 0;
    }
    memcpy(jpeg->HuffmanCounts[slot], counts, sizeof(counts));
    // Clears what an earlier, longer table may have left in this slot.
    memset(jpeg->HuffmanValues[slot], 0, sizeof(jpeg->HuffmanValues[slot]));
    for (int i = 0; i < sum; i++) jpeg->HuffmanValues[slot][i] = static_cast<uint8_t>(JPEG_ReadByte(jpeg));
    // A pointer that is not null marks the slot as defined; JpegSetupScan tests it before using
    // the table.
    jpeg->HuffmanCountPointers[slot] = jpeg->HuffmanCounts[slot];
    jpeg->HuffmanValuePointers[slot] = jpeg->HuffmanValues[slot];
    rest -= 17 + sum;
  }
  return 1;
}

static int JpegReadQuantTables(JPEGStruct *jpeg) {
  const int length = JpegReadWord(jpeg);
  if (length < 2) {
    Core_Print("Quantization marker was incorrect (%d)\n", length);
    return 0;
  }
  int rest = length - 2;
  while (rest > 0) {
    const int header = JPEG_ReadByte(jpeg);
    // A nonzero high half of the header byte means two-byte entries.
    const int wide = (header >> 4) != 0;
    const int slot = header & 15;
    if (slot >= kJpegQuantSlots) {
      Core_Print("Quantization table too large (%d >= %d)\n", slot, kJpegQuantSlots);
      return 0;
    }
    for (int i = 0; i < 64; i++) {
      jpeg->QuantTables[slot][i] = static_cast<uint16_t>(wide ? JpegReadWord(jpeg) : JPEG_ReadByte(jpeg));
    }
    // One header byte plus 64 entries of one or two bytes. A segment length of 132 leaves 130,
    // which is exactly two narrow tables.
    const int size = wide ? 129 : 65;
    if (rest < size) {
      Core_Print("Quantization length is invalid (%d < %d)\n", rest, size);
      return 0;
    }
    // Set only once the segment proved long enough, as this pointer marks the slot usable for the
    // scan setup.
    jpeg->QuantPointers[slot] = jpeg->QuantTables[slot];
    rest -= size;
  }
  return 1;
}

// The range 0xC0 to 0xCF holds the frame headers except for three codes with other meanings. Frame
// types that cannot be decoded end the loop too, so JPEG_ReadHeaders can name them in its message.
static int JpegEndsTableLoop(int marker) {
  if (marker >= 0xC0 && marker <= 0xCF) return marker != kJpegMarkerDht && marker != kJpegMarkerJpg && marker != kJpegMarkerDac;
  return marker == kJpegMarkerSoi || marker == kJpegMarkerEoi || marker == kJpegMarkerSos;
}

// Used both before the frame header and before the scan header. The marker that ends the loop is
// handed back with its segment still unread, for the caller to judge.
int JPEG_ReadTables(JPEGStruct *jpeg, int *marker) {
  for (;;) {
    const int code = JpegNextMarker(jpeg);
    if (code == kJpegMarkerDht) {
      if (!JpegReadHuffmanTables(jpeg)) return 0;
    } else if (code == kJpegMarkerDqt) {
      if (!JpegReadQuantTables(jpeg)) return 0;
    } else if (code == kJpegMarkerDri) {
      // Two bytes for the length itself and two for the interval.
      if (JpegReadWord(jpeg) != 4) {
        Core_Print("Restart length was invalid\n");
        return 0;
      }
      // An interval of 0 means there are no restart markers.
      jpeg->RestartInterval = JpegReadWord(jpeg);
    } else if (code == kJpegMarkerDac) {
      Core_Print("Arithmetic is not supported\n");
      return 0;
    } else if (JpegEndsTableLoop(code)) {
      *marker = code;
      // Temporary and restart markers have no length word, so they cannot be skipped like the
      // segments below.
      return 1;
    } else if (code == kJpegMarkerTem || code == kJpegMarkerJpg ||
               (code >= kJpegMarkerRst0 && code <= kJpegMarkerRst7)) {
      Core_Print("Unexpected marker (%d)\n", code);
      return 0;
    } else {
      // Application data, comments and other segments are passed over by their length, which
      // includes the length word: 16 skips 14 more bytes.
      const int length = JpegReadWord(jpeg);
      if (length < 2) {
        Core_Print("Unknown marker was incorrect (%d)\n", length);
        return 0;
      }
      JpegSkip(jpeg, length - 2);
    }
  }
}

// ---- frame ---------------------------------------------------------------------------------

static int JpegReadFrame(JPEGStruct *jpeg) {
  const int length = JpegReadWord(jpeg);
  const int precision = JPEG_ReadByte(jpeg);
  if (precision != 8) {
    Core_Print("StartOfFrame precision invalid (%d)\n", precision);
    return 0;
  }
  const int height = JpegReadWord(jpeg);
  if (height < 1 || height > kJpegMaxDimension) {
    Core_Print("StartOfFrame height invalid (%d)\n", height);
    return 0;
  }
  const int width = JpegReadWord(jpeg);
  if (width < 1 || width > kJpegMaxDimension) {
    Core_Print("StartOfFrame width invalid (%d)\n", width);
    return 0;
  }
  const int count = JPEG_ReadByte(jpeg);
  if (count > kJpegMaxComponents) {
    Core_Print("StartOfFrame count too large (%d)\n", count);
    return 0;
  }
  // The fixed fields take 8 bytes with the length word, and each component takes 3, so three
  // components need 17.
  if (length != 8 + 3 * count) {
    Core_Print("StartOfFrame length invalid (%d != %d)\n", length, 8 + 3 * count);
    return 0;
  }
  // Stored only after the checks above, so a refused header leaves the earlier frame fields
  // unchanged.
  jpeg->Height = height;
  jpeg->Width = width;
  jpeg->FrameComponentCount = count;
  for (int i = 0; i < count; i++) {
    jpeg->ComponentId[i] = JPEG_ReadByte(jpeg);
    // One byte holds both sampling factors: 0x21 is 2 across and 1 down.
    const int factors = JPEG_ReadByte(jpeg);
    jpeg->ComponentH[i] = factors >> 4;
    jpeg->ComponentV[i] = factors & 15;
    jpeg->ComponentQuant[i] = JPEG_ReadByte(jpeg);
  }
  return 1;
}

int JPEG_ReadHeaders(JPEGStruct *jpeg) {
  if (!JpegFindStartOfImage(jpeg)) return 0;
  int marker = 0;
  if (!JPEG_ReadTables(jpeg, &marker)) return 0;
  switch (marker) {
    // Baseline and extended sequential frames share one header layout, so one reader serves both.
    case kJpegMarkerSof0:
    case kJpegMarkerSof1:
      return JpegReadFrame(jpeg);
    case kJpegMarkerSof2:
      Core_Print("Progressive is not supported\n");
      return 0;
    case kJpegMarkerSof9:
      Core_Print("Arithmetic is not supported\n");
      return 0;
    default:
      Core_Print("Unsupported marker (%d)\n", marker);
      return 0;
  }
}

// ---- sampling layout ------------------------------------------------------------------------

namespace {

// One supported sampling. H and V are the luma factors, and the two chroma components add one
// block each, so Blocks is H * V + 2. The MCU covers 8 * H by 8 * V pixels.
struct JpegLayout {
  int H, V, Mode, McuWidth, McuHeight, Blocks;
};

constexpr JpegLayout kJpegLayouts[] = {
    {1, 1, 1, 8, 8, 3},
    {2, 1, 2, 16, 8, 4},
    {1, 2, 3, 8, 16, 4},
    {2, 2, 4, 16, 16, 6},
};

}  // namespace

// Needs the frame header's fields and a freshly reset record, since it fills the buffer pointers
// without freeing earlier ones.
int JPEG_SetupSampling(JPEGStruct *jpeg) {
  if (jpeg->FrameComponentCount != 3) {
    Core_Print("Invalid colorspace (%d)\n", static_cast<int>(jpeg->FrameComponentCount));
    return 0;
  }
  const JpegLayout *layout = nullptr;
  // Both chroma components must be sampled 1 by 1; only the luma factors then choose the layout.
  const int chromaPlain = jpeg->ComponentH[1] == 1 && jpeg->ComponentV[1] == 1 && jpeg->ComponentH[2] == 1 &&
                          jpeg->ComponentV[2] == 1;
  for (const JpegLayout &candidate : kJpegLayouts) {
    if (chromaPlain && candidate.H == jpeg->ComponentH[0] && candidate.V == jpeg->ComponentV[0]) layout = &candidate;
  }
  if (layout == nullptr) {
    Core_Print("Invalid sample factor (%d:%d / %d:%d)\n", static_cast<int>(jpeg->ComponentH[1]),
               static_cast<int>(jpeg->ComponentV[1]), static_cast<int>(jpeg->ComponentH[2]),
               static_cast<int>(jpeg->ComponentV[2]));
    return 0;
  }
  jpeg->SamplingMode = layout->Mode;
  jpeg->McuWidth = layout->McuWidth;
  jpeg->McuHeight = layout->McuHeight;
  jpeg->BlocksPerMcu = layout->Blocks;
  // Rounds up so a partly covered MCU at the right edge still counts. Width 100 with 16-pixel MCUs
  // gives 115 / 16 = 7, and with six blocks each that makes 42 blocks in a row.
  jpeg->McusPerRow = (jpeg->Width + layout->McuWidth - 1) / layout->McuWidth;
  const int maxBlocks = jpeg->McusPerRow * jpeg->BlocksPerMcu;
  // Checked before anything is allocated and before the loop below fills one array entry per
  // block.
  if (maxBlocks > JPEG_MAXBLOCKSPERROW) {
    Core_Print("Assertion failed (JPEG->MaxBlocksPerRow <= JPEG_MAXBLOCKSPERROW)\nAssert");
    return 0;
  }
  // Kept because the reset works out the size of SampleBlocks from it.
  jpeg->MaxBlocksPerRow = maxBlocks;
  // The width is rounded up to a multiple of 16 and takes 4 bytes a pixel: 100 becomes 112, so 448
  // bytes.
  jpeg->RowBufferSize = ((jpeg->Width + 15) & ~15) * 4;
  jpeg->PixelStride = 4;
  for (uint8_t *&buffer : jpeg->RowBuffers) {
    buffer = static_cast<uint8_t *>(Memory_Alloc(jpeg->RowBufferSize, 1, CORE_SITE));
  }
  jpeg->CoefficientCount = maxBlocks * 64;
  jpeg->Coefficients = static_cast<int16_t *>(Memory_Alloc(int64_t{jpeg->CoefficientCount} * 2, 1, CORE_SITE));
  jpeg->SampleBlocks = static_cast<uint8_t *>(Memory_Alloc(int64_t{maxBlocks} * 64, 1, CORE_SITE));
  for (int i = 0; i < maxBlocks; i++) {
    // Block i owns the 64 coefficients from 64 * i, all within the one allocation.
    jpeg->BlockPointers[i] = jpeg->Coefficients + 64 * i;
    jpeg->FillMarks[i] = 64;
  }
  jpeg->RowsLeft = jpeg->Height;
  jpeg->RowsLeftInMcuRow = 0;
  return 1;
}

// ---- Huffman lookups -------------------------------------------------------------------------

// Canonical codes: up to 8 bits fill every direct entry they prefix; longer ones walk a tree of
// pairs hung from the direct entry of their first 8 bits.
static int JpegBuildHuffmanLookup(JPEGStruct *jpeg, int slot) {
  JPEGHuffmanLookupStruct *lookup = &jpeg->Lookups[slot];
  memset(lookup, 0, sizeof(*lookup));
  const uint8_t *counts = jpeg->HuffmanCountPointers[slot];
  const uint8_t *values = jpeg->HuffmanValuePointers[slot];
  uint32_t code = 0;
  int next = 0;
  for (int length = 1; length <= 16; length++) {
    for (int i = 0; i < counts[length]; i++, code++) {
      // The symbols are stored in code order, so one running index over all lengths pairs them
      // with the codes.
      const int symbol = values[next++];
      lookup->CodeLength[symbol] = static_cast<uint8_t>(length);
      if (length <= 8) {
        // A short code owns every 8-bit value that begins with it. Code 101 of length 3 fills the
        // 32 entries from 160 to 191.
        const int first = static_cast<int>(code << (8 - length));
        for (int j = 0; j < (1 << (8 - length)); j++) lookup->Direct[first + j] = symbol;
        continue;
      }
      // A 10-bit code 1111111010 starts at direct entry 254 and then takes the branches 1 and 0
      // for its last two bits.
      int32_t *entry = &lookup->Direct[code >> (length - 8)];
      for (int bit = length - 9; bit >= 0; bit--) {
        // Negative means a link to a pair; zero or more here means no branch exists yet. Pair p is
        // stored as -(p + 1), so pair 0 still differs from an empty entry.
        if (*entry >= 0) {
          if (lookup->PairCount >= kJpegTreePairs) {
            Core_Print("Huffman table %d needs too many tree nodes\n", slot);
            return 0;
          }
          *entry = -(lookup->PairCount + 1);
          lookup->PairCount++;
        }
        const int pair = -*entry - 1;
        entry = &lookup->Tree[2 * pair + ((code >> bit) & 1)];
      }
      *entry = symbol;
    }
    // The next length continues from the last code with one more bit, which is what keeps any code
    // from being the start of another.
    code <<= 1;
  }
  // Derived from the direct entries and code lengths as they stand, so a lookup here always
  // gives what the symbol-then-value steps would (an unfilled entry too: symbol 0 with its
  // recorded length). A DC symbol is the size of its value; an AC one a run and a size, where
  // size 0 is the end of the block or, with run 15, sixteen zeros.
  const bool dc = slot < kJpegTablesPerClass;
  // Each window is one possible run of the next kJpegFastBits bits. Where the code and its value
  // bits both fit, the decoded result is stored ahead of time; otherwise the entry stays 0.
  for (int window = 0; window < kJpegFastWindows; window++) {
    const int symbol = lookup->Direct[window >> (kJpegFastBits - 8)];
    // A negative symbol is a link, so the code is longer than 8 bits. A DC symbol above 15 would
    // not fit the four bits kept for the size.
    if (symbol < 0 || (dc && symbol > 15)) continue;
    const int length = lookup->CodeLength[symbol];
    const int size = symbol & 15;
    const int run = dc ? 0 : symbol >> 4;
    if (length == 0 || length + size > kJpegFastBits) continue;
    int value = 0;
    if (size != 0) {
      const int raw = (window >> (kJpegFastBits - length - size)) & ((1 << size) - 1);
      // A value whose top bit is clear stands for a negative number. With size 3, raw 5 stays 5,
      // while raw 2 becomes 2 - 8 + 1 = -5.
      value = raw < (1 << (size - 1)) ? raw - (1 << size) + 1 : raw;
    }
    // From the top: the value, all bits used, run, size and code length. Value 5 with run 1, size
    // 3 and a 4-bit code packs to 0x57134. The shift is done unsigned because the value may be
    // negative.
    lookup->Fast[window] = static_cast<int32_t>(static_cast<uint32_t>(value) << 16) | ((length + size) << 12) |
                           (run << 8) | (size << 4) | length;
  }
  // Set last, so a table that ran out of tree pairs is not made available through this pointer.
  jpeg->LookupPointers[slot] = lookup;
  return 1;
}

// ---- first scan ------------------------------------------------------------------------------

static int JpegReadScan(JPEGStruct *jpeg) {
  const int length = JpegReadWord(jpeg);
  const int count = JPEG_ReadByte(jpeg);
  // The header takes 6 bytes plus 2 for each component, so three components need a length of 12.
  if (length - 3 != 2 * count + 3 || count < 1 || count > kJpegMaxComponents) {
    Core_Print("StartOfScan length invalid (%d / %d)\n", length - 3, count);
    return 0;
  }
  jpeg->ScanComponentCount = count;
  const int frameCount = jpeg->FrameComponentCount;
  for (int i = 0; i < count; i++) {
    const int id = JPEG_ReadByte(jpeg);
    int match = -1;
    for (int c = 0; c < frameCount && match < 0; c++) {
      if (jpeg->ComponentId[c] == id) match = c;
    }
    // The blocks are laid out for Y, Cb, Cr interleaved in frame order; any other scan would
    // decode into the wrong places.
    if (match != i || count != frameCount) {
      Core_Print("StartOfScan component frame count bad (%d >= %d)\n", frameCount, frameCount);
      return 0;
    }
    jpeg->ScanComponents[i] = match;
    const int selectors = JPEG_ReadByte(jpeg);
    if ((selectors >> 4) >= kJpegTablesPerClass) {
      Core_Print("No huffman table available 1 (%d)\n", 0);
      return 0;
    }
    if ((selectors & 15) >= kJpegTablesPerClass) {
      Core_Print("No huffman table available 2 (%d)\n", 63);
      return 0;
    }
    // The high half selects the DC table and the low half the AC table: 0x11 means slots 1 and 5.
    jpeg->DcSlot[match] = selectors >> 4;
    jpeg->AcSlot[match] = (selectors & 15) + kJpegTablesPerClass;
  }
  // These bytes are read to move past them; the first two are then replaced by the full range 0 to
  // 63.
  jpeg->Ss = JPEG_ReadByte(jpeg);
  jpeg->Se = JPEG_ReadByte(jpeg);
  const int approximation = JPEG_ReadByte(jpeg);
  jpeg->Ah = approximation >> 4;
  jpeg->Al = approximation & 15;
  // Only sequential scans are decoded, whatever the header says.
  jpeg->Ss = 0;
  jpeg->Se = 63;
  return 1;
}

static int JpegSetupScan(JPEGStruct *jpeg) {
  int hMax = 1;
  int vMax = 1;
  for (int c = 0; c < jpeg->FrameComponentCount; c++) {
    if (jpeg->ComponentH[c] > hMax) hMax = jpeg->ComponentH[c];
    if (jpeg->ComponentV[c] > vMax) vMax = jpeg->ComponentV[c];
  }
  for (int c = 0; c < jpeg->FrameComponentCount; c++) {
    // The first rounding gives the component's own width in samples, the second its blocks. At
    // width 100 with luma doubled across, luma gets 100 samples in 13 blocks and chroma 50 in 7.
    jpeg->ComponentBlocksWide[c] = ((jpeg->ComponentH[c] * jpeg->Width + hMax - 1) / hMax + 7) / 8;
    jpeg->ComponentBlocksHigh[c] = ((jpeg->ComponentV[c] * jpeg->Height + vMax - 1) / vMax + 7) / 8;
  }
  if (jpeg->ScanComponentCount == 1) {
    jpeg->ScanMcusPerRow = jpeg->ComponentBlocksWide[jpeg->ScanComponents[0]];
    jpeg->ScanBlocksPerMcu = 1;
    jpeg->BlockComponents[0] = jpeg->ScanComponents[0];
  } else {
    // Width 100 has 13 blocks across, which makes 7 MCUs of two, the same number the sampling
    // layout found.
    jpeg->ScanMcusPerRow = ((jpeg->Width + 7) / 8 + hMax - 1) / hMax;
    int blocks = 0;
    for (int i = 0; i < jpeg->ScanComponentCount; i++) {
      const int c = jpeg->ScanComponents[i];
      const int many = jpeg->ComponentH[c] * jpeg->ComponentV[c];
      if (blocks + many > kJpegMaxBlocksPerMcu) {
        Core_Print("StartOfScan component frame count bad (%d >= %d)\n", static_cast<int>(jpeg->FrameComponentCount),
                   static_cast<int>(jpeg->FrameComponentCount));
        return 0;
      }
      // Records which component each block of an MCU belongs to. Sampling 2 by 2 gives 0, 0, 0, 0,
      // 1, 2.
      for (int b = 0; b < many; b++) jpeg->BlockComponents[blocks++] = c;
    }
    jpeg->ScanBlocksPerMcu = blocks;
  }
  // The coefficient buffer was sized by JPEG_SetupSampling, so a scan row with more blocks would
  // run past it.
  CORE_ASSERT(jpeg->ScanMcusPerRow * jpeg->ScanBlocksPerMcu <= jpeg->MaxBlocksPerRow,
              "A scan MCU row holds more blocks than the sampling layout\n");
  for (int i = 0; i < jpeg->ScanComponentCount; i++) {
    const int c = jpeg->ScanComponents[i];
    // Tables may arrive before or after the frame header, so whether the chosen ones exist can
    // only be judged now.
    if (jpeg->HuffmanCountPointers[jpeg->DcSlot[c]] == nullptr) {
      Core_Print("No huffman table available 1 (%d)\n", 0);
      return 0;
    }
    if (jpeg->HuffmanCountPointers[jpeg->AcSlot[c]] == nullptr) {
      Core_Print("No huffman table available 2 (%d)\n", 63);
      return 0;
    }
  }
  // Builds every defined slot, including those this scan does not select.
  for (int slot = 0; slot < kJpegHuffmanSlots; slot++) {
    if (jpeg->HuffmanCountPointers[slot] != nullptr && !JpegBuildHuffmanLookup(jpeg, slot)) return 0;
  }
  for (int i = 0; i < jpeg->ScanComponentCount; i++) {
    const int c = jpeg->ScanComponents[i];
    // The index comes straight from the frame header, so its range is tested before it is used to
    // look up the pointer.
    if (jpeg->ComponentQuant[c] >= kJpegQuantSlots || jpeg->QuantPointers[jpeg->ComponentQuant[c]] == nullptr) {
      Core_Print("No quantization table available (%d / %d)\n", i, c);
      return 0;
    }
  }
  // DC values are coded as differences from the previous block of the same component, and the
  // first one counts from 0.
  for (int32_t &predictor : jpeg->DcPredictor) predictor = 0;
  if (jpeg->RestartInterval != 0) {
    jpeg->McusToGo = jpeg->RestartInterval;
    jpeg->NextRestart = 0;
  }
  JPEG_RestartBits(jpeg);
  return 1;
}

// Reads the tables between the frame header and the scan, then the scan header, then prepares
// decoding. A second frame header before the scan is refused as an unexpected marker.
int JPEG_ReadFirstScan(JPEGStruct *jpeg) {
  int marker = 0;
  if (!JPEG_ReadTables(jpeg, &marker)) return 0;
  if (marker == kJpegMarkerEoi) {
    Core_Print("Unexpected EndOfImage\n");
    return 0;
  }
  if (marker != kJpegMarkerSos) {
    Core_Print("Unexpected marker (%d)\n", marker);
    return 0;
  }
  if (!JpegReadScan(jpeg)) return 0;
  return JpegSetupScan(jpeg);
}
