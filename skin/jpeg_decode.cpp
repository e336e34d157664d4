// JPEG reader, second half: the entropy-coded data of the first scan, decoded one MCU row at a
// time, the floating-point inverse DCT, the YCbCr to RGB conversion and the delivery of rows
// into the decoder's 24-bit pixels and from there into a bitmap. Hostile data can ask for any
// bit count and any coefficient value, so every size and sum here is bounded or wraps on
// purpose.
#include <cstring>

#include "runtime/core.h"
#include "skin/bitmap.h"
#include "skin/jpeg.h"

constexpr int kJpegRestartSearchBudget = 1536;
constexpr int kJpegMaxDcBits = 16;
constexpr int kJpegMarkerRst0 = 0xD0;

// Natural (row by row) position of each zig-zag index.
static constexpr uint8_t kJpegZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// By fill mark m: how many rows, from the top, hold the zig-zag indices 1 to m - 1 (0 when
// there are none: the DC coefficient is written anyway).
static constexpr auto kJpegRowsBelowMark = [] {
  struct {
    uint8_t Rows[65];
    constexpr uint8_t operator[](int m) const { return Rows[m]; }
  } table{};
  int rows = 0;
  for (int m = 2; m <= 64; m++) {
    const int row = kJpegZigZag[m - 1] / 8 + 1;
    rows = row > rows ? row : rows;
    table.Rows[m] = static_cast<uint8_t>(rows);
  }
  return table;
}();

// The bit reader's state stays in registers only while nothing takes its address out of line.
#define JPEG_INLINE __attribute__((always_inline)) static inline

// ---- entropy-data bit reader ----------------------------------------------------------------

namespace {

// The reader's state in locals while an MCU row is decoded; BitWindow holds Count bits at its top.
struct JpegBits {
  uint64_t Window;
  int Count;
  const uint8_t *Data;
  int Length;
  int Position;
  int PastEndToggle;
};

}  // namespace

static void JpegBitsLoad(const JPEGStruct *jpeg, JpegBits *bits) {
  *bits = JpegBits{jpeg->BitWindow, jpeg->BitCount, jpeg->Data, jpeg->DataLength, jpeg->Position,
                   jpeg->PastEndToggle};
}

static void JpegBitsStore(JPEGStruct *jpeg, const JpegBits *bits) {
  jpeg->BitWindow = bits->Window;
  jpeg->BitCount = bits->Count;
  jpeg->Position = bits->Position;
  jpeg->PastEndToggle = bits->PastEndToggle;
}

// Stuffed 0xFF 0x00 gives 0xFF; at a marker the position stays on it and 1-bits are delivered,
// so the restart and end-of-scan steps find it in place.
JPEG_INLINE uint32_t JpegEntropyByte(JpegBits *bits) {
  const int position = bits->Position;
  if (position < bits->Length) {
    const uint8_t byte = bits->Data[position];
    if (byte != 0xFF) {
      bits->Position = position + 1;
      return byte;
    }
    if (position + 1 < bits->Length) {
      if (bits->Data[position + 1] == 0) bits->Position = position + 2;
      return 0xFF;
    }
    bits->PastEndToggle ^= 1;  // the look past the end at what follows the last 0xFF
    return 0xFF;
  }
  const uint32_t byte = bits->PastEndToggle ? 0xD9 : 0xFF;
  bits->PastEndToggle ^= 1;
  return byte;
}

// 1 when none of the eight bytes is 0xFF.
static inline bool JpegPlainBytes(uint64_t bytes) {
  const uint64_t inverted = ~bytes;
  return ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0;
}

// Tops the window up to more than 56 bits. A run of bytes without 0xFF (no stuffing, no
// marker) is taken whole; the rest goes through the byte filter.
JPEG_INLINE void JpegFill(JpegBits *bits) {
  while (bits->Count <= 56) {
    if (bits->Position + 8 <= bits->Length) {
      const uint8_t *p = bits->Data + bits->Position;
      const uint64_t next = (uint64_t{p[0]} << 56) | (uint64_t{p[1]} << 48) | (uint64_t{p[2]} << 40) |
                            (uint64_t{p[3]} << 32) | (uint64_t{p[4]} << 24) | (uint64_t{p[5]} << 16) |
                            (uint64_t{p[6]} << 8) | uint64_t{p[7]};
      if (JpegPlainBytes(next)) {
        const int take = (64 - bits->Count) / 8;
        bits->Window |= (next >> (64 - 8 * take)) << (64 - bits->Count - 8 * take);
        bits->Position += take;
        bits->Count += 8 * take;
        return;
      }
    }
    bits->Window |= uint64_t{JpegEntropyByte(bits)} << (56 - bits->Count);
    bits->Count += 8;
  }
}

JPEG_INLINE void JpegConsume(JpegBits *bits, int count) {
  bits->Window <<= count;
  bits->Count -= count;
}

void JPEG_RestartBits(JPEGStruct *jpeg) {
  JpegBits bits;
  JpegBitsLoad(jpeg, &bits);
  bits.Window = 0;
  bits.Count = 0;
  JpegFill(&bits);
  JpegBitsStore(jpeg, &bits);
}

// At least 16 bits are held before each symbol, enough for the longest code.
JPEG_INLINE int JpegDecodeSymbol(JpegBits *bits, const JPEGHuffmanLookupStruct *lookup) {
  if (bits->Count < 16) JpegFill(bits);
  int entry = lookup->Direct[bits->Window >> 56];
  if (entry >= 0) {
    JpegConsume(bits, lookup->CodeLength[entry]);
    return entry;
  }
  JpegConsume(bits, 8);
  for (;;) {
    entry = lookup->Tree[2 * (-entry - 1) + static_cast<int>(bits->Window >> 63)];
    JpegConsume(bits, 1);
    if (entry >= 0) return entry;
  }
}

// size 1 to 16 bits, extended to a signed value.
JPEG_INLINE int32_t JpegReceiveExtend(JpegBits *bits, int size) {
  if (bits->Count < 16) JpegFill(bits);
  const uint32_t value = static_cast<uint32_t>(bits->Window >> (64 - size));
  JpegConsume(bits, size);
  if (value < (1u << (size - 1))) return static_cast<int32_t>(value) - (1 << size) + 1;
  return static_cast<int32_t>(value);
}

// The low 16 bits of a product, as the coefficient storage keeps it.
static inline int16_t JpegDequantise(uint16_t quant, int32_t value) {
  return static_cast<int16_t>(static_cast<uint32_t>(quant) * static_cast<uint32_t>(value));
}

// ---- one MCU row ------------------------------------------------------------------------------

static int JpegRestart(JPEGStruct *jpeg) {
  int budget = kJpegRestartSearchBudget;
  int byte = 0;
  while (budget > 0) {
    budget--;
    byte = JPEG_ReadByte(jpeg);
    if (byte == 0xFF) break;
  }
  if (byte != 0xFF) {
    Core_Print("Bad restart marker 1\n");
    return 0;
  }
  byte = JPEG_ReadByte(jpeg);
  while (byte == 0xFF) {
    if (budget <= 0) {
      Core_Print("Bad restart marker 2\n");
      return 0;
    }
    budget--;
    byte = JPEG_ReadByte(jpeg);
  }
  const int expected = kJpegMarkerRst0 + jpeg->NextRestart;
  if (byte != expected) {
    Core_Print("Invalid restart marker (%d != %d)\n", byte, expected);
    return 0;
  }
  for (int32_t &predictor : jpeg->DcPredictor) predictor = 0;
  jpeg->McusToGo = jpeg->RestartInterval;
  jpeg->NextRestart = (jpeg->NextRestart + 1) & 7;
  JPEG_RestartBits(jpeg);
  return 1;
}

// Takes the bits of a fast entry: its code, then its value, filling between the two where the
// two steps would (a code with no value is taken alone).
JPEG_INLINE void JpegTakeFast(JpegBits *bits, int32_t fast) {
  const int length = fast & 15;
  const int total = (fast >> 12) & 15;
  if (total == length || bits->Count - length >= 16) {
    JpegConsume(bits, total);
    return;
  }
  JpegConsume(bits, length);
  JpegFill(bits);
  JpegConsume(bits, total - length);
}

namespace {

// What one block of an MCU decodes with.
struct JpegBlockTables {
  const JPEGHuffmanLookupStruct *Dc, *Ac;
  const uint16_t *Quant;
  int Component;
};

}  // namespace

JPEG_INLINE int JpegDecodeBlock(JPEGStruct *jpeg, JpegBits *bits, int block, const JpegBlockTables &tables) {
  int16_t *coefficients = jpeg->BlockPointers[block];
  // Only what the block's last use may have left non-zero is cleared: the rows that hold a
  // zig-zag index below its fill mark, a row at a time (the rest of such a row is zero already).
  const int rows = kJpegRowsBelowMark[jpeg->FillMarks[block]];
  for (int r = 0; r < rows; r++) memset(coefficients + 8 * r, 0, 8 * sizeof(int16_t));
  const uint16_t *quant = tables.Quant;
  // Short codes with short values in one lookup, the rest symbol first, then value.
  if (bits->Count < 16) JpegFill(bits);
  const int32_t dcFast = tables.Dc->Fast[bits->Window >> (64 - kJpegFastBits)];
  int32_t difference = 0;
  if (dcFast != 0) {
    JpegTakeFast(bits, dcFast);
    difference = dcFast >> 16;
  } else {
    const int size = JpegDecodeSymbol(bits, tables.Dc);
    if (size > kJpegMaxDcBits) {
      Core_Print("DC difference of %d bits\n", size);
      return 0;
    }
    if (size != 0) difference = JpegReceiveExtend(bits, size);
  }
  int32_t *dcPredictor = &jpeg->DcPredictor[tables.Component];
  const int32_t predictor = static_cast<int32_t>(static_cast<uint32_t>(*dcPredictor) + static_cast<uint32_t>(difference));
  *dcPredictor = predictor;
  coefficients[0] = JpegDequantise(quant[0], predictor);
  const JPEGHuffmanLookupStruct *ac = tables.Ac;
  int k = 1;
  while (k < 64) {
    if (bits->Count < 16) JpegFill(bits);
    const int32_t fast = ac->Fast[bits->Window >> (64 - kJpegFastBits)];
    if (fast != 0) {
      const int run = (fast >> 8) & 15;
      if ((fast & 0xF0) != 0) {
        if (k + run > 63) {
          Core_Print("Decoder failed 1 (%d / %d)\n", k, run);
          return 0;
        }
        JpegTakeFast(bits, fast);
        k += run;
        coefficients[kJpegZigZag[k]] = JpegDequantise(quant[k], fast >> 16);
        k++;
        continue;
      }
      JpegTakeFast(bits, fast);
      if (run != 15) break;
      if (k + 15 > 63) {
        Core_Print("Decoder failed 2 (%d)\n", k);
        return 0;
      }
      k += 16;
      continue;
    }
    const int symbol = JpegDecodeSymbol(bits, ac);
    const int run = symbol >> 4;
    const int bitsOfValue = symbol & 15;
    if (bitsOfValue != 0) {
      if (k + run > 63) {
        Core_Print("Decoder failed 1 (%d / %d)\n", k, run);
        return 0;
      }
      k += run;
      coefficients[kJpegZigZag[k]] = JpegDequantise(quant[k], JpegReceiveExtend(bits, bitsOfValue));
      k++;
    } else if (run == 15) {
      if (k + 15 > 63) {
        Core_Print("Decoder failed 2 (%d)\n", k);
        return 0;
      }
      k += 16;
    } else {
      break;
    }
  }
  jpeg->FillMarks[block] = static_cast<uint8_t>(k);
  return 1;
}

static void JpegIdctBlocks(JPEGStruct *jpeg, int first, int count);

// Each MCU goes through the inverse DCT once the next one is decoded: its coefficients are still
// in the cache, and their many small stores have left the store queue, which a transform's
// row-wide loads would otherwise wait on. The samples are the same as when the whole row is
// transformed after it.
int JPEG_DecodeMcuRow(JPEGStruct *jpeg) {
  const int blocksPerMcu = jpeg->ScanBlocksPerMcu;
  JpegBlockTables tables[kJpegMaxBlocksPerMcu];
  for (int b = 0; b < blocksPerMcu; b++) {
    const int component = jpeg->BlockComponents[b];
    tables[b] = {jpeg->LookupPointers[jpeg->DcSlot[component]], jpeg->LookupPointers[jpeg->AcSlot[component]],
                 jpeg->QuantPointers[jpeg->ComponentQuant[component]], component};
  }
  for (int mcu = 0; mcu < jpeg->ScanMcusPerRow; mcu++) {
    if (jpeg->RestartInterval != 0) {
      if (jpeg->McusToGo == 0 && !JpegRestart(jpeg)) return 0;
      jpeg->McusToGo--;
    }
    JpegBits bits;
    JpegBitsLoad(jpeg, &bits);
    for (int b = 0; b < blocksPerMcu; b++) {
      if (!JpegDecodeBlock(jpeg, &bits, mcu * blocksPerMcu + b, tables[b])) {
        JpegBitsStore(jpeg, &bits);
        return 0;
      }
    }
    JpegBitsStore(jpeg, &bits);
    if (mcu > 0) JpegIdctBlocks(jpeg, (mcu - 1) * blocksPerMcu, blocksPerMcu);
  }
  if (jpeg->ScanMcusPerRow > 0) JpegIdctBlocks(jpeg, (jpeg->ScanMcusPerRow - 1) * blocksPerMcu, blocksPerMcu);
  return 1;
}

namespace {

// Where the samples of one plane row start and how far apart the rows are.
struct JpegPlanes {
  uint8_t *Luma, *Cb, *Cr;
  int LumaStride, ChromaStride;
};

}  // namespace

static JpegPlanes JpegGetPlanes(const JPEGStruct *jpeg) {
  JpegPlanes planes;
  planes.LumaStride = jpeg->McusPerRow * jpeg->McuWidth;
  planes.ChromaStride = jpeg->McusPerRow * 8;
  planes.Luma = jpeg->SampleBlocks;
  planes.Cb = planes.Luma + planes.LumaStride * jpeg->McuHeight;
  planes.Cr = planes.Cb + planes.ChromaStride * 8;
  return planes;
}

// Blocks of the MCU row through the inverse DCT into their places in the planes. A block with
// nothing but its DC coefficient is flat; the full transform gives the same samples.
static void JpegIdctBlocks(JPEGStruct *jpeg, int first, int count) {
  const JpegPlanes planes = JpegGetPlanes(jpeg);
  const int blocks = jpeg->BlocksPerMcu;
  const int lumaBlocks = blocks - 2;
  const int wide = jpeg->McuWidth / 8;
  for (int block = first; block < first + count; block++) {
    const int mcu = block / blocks;
    const int j = block % blocks;
    uint8_t *output;
    int stride;
    if (j < lumaBlocks) {
      stride = planes.LumaStride;
      output = planes.Luma + (j / wide) * 8 * stride + mcu * jpeg->McuWidth + (j % wide) * 8;
    } else {
      stride = planes.ChromaStride;
      output = (j == lumaBlocks ? planes.Cb : planes.Cr) + mcu * 8;
    }
    if (jpeg->FillMarks[block] <= 1) {
      const uint8_t flat = JPEG_Sample(jpeg->BlockPointers[block][0]);
      for (int i = 0; i < 8; i++) memset(output + i * stride, flat, 8);
      continue;
    }
    JPEG_IdctBlock(output, stride, jpeg->BlockPointers[block], jpeg->IdctScratch);
  }
}

// ---- colour conversion and rows ---------------------------------------------------------------

static inline uint8_t JpegClamp(int value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// The chroma terms of row r of the current MCU row, one per chroma sample (which covers one,
// two or four luma samples): what the red, green and blue tables give for it. Only the samples
// under the image's own columns are worked out. Returns the pixels per sample across.
static int JpegChromaTerms(const JPEGStruct *jpeg, int r, int16_t *red, int16_t *green, int16_t *blue) {
  const JpegPlanes planes = JpegGetPlanes(jpeg);
  const int mode = jpeg->SamplingMode;
  const int tall = mode >= 3 ? 2 : 1;
  const int wide = (mode == 2 || mode == 4) ? 2 : 1;
  const uint8_t *cb = planes.Cb + (r / tall) * planes.ChromaStride;
  const uint8_t *cr = planes.Cr + (r / tall) * planes.ChromaStride;
  JPEG_ChromaRow(jpeg, cb, cr, (jpeg->Width + wide - 1) / wide, red, green, blue);
  return wide;
}

// Rows r (and r + 1 when second is not null: the rows that share a chroma row) of the current
// MCU row into row buffers of 4 bytes a pixel. Only the image's own columns are converted: the
// rest of a row buffer is never delivered.
static void JpegConvertRows(JPEGStruct *jpeg, int r, uint8_t *first, uint8_t *second) {
  const JpegPlanes planes = JpegGetPlanes(jpeg);
  const uint8_t *luma = planes.Luma + r * planes.LumaStride;
  const uint8_t *below = luma + planes.LumaStride;
  int16_t red[kJpegMaxDimension], green[kJpegMaxDimension], blue[kJpegMaxDimension];
  const int wide = JpegChromaTerms(jpeg, r, red, green, blue);
  for (int x = 0; x < jpeg->Width; x++) {
    const int c = x / wide;
    uint8_t *out = first + 4 * x;
    out[0] = JpegClamp(luma[x] + red[c]);
    out[1] = JpegClamp(luma[x] + green[c]);
    out[2] = JpegClamp(luma[x] + blue[c]);
    if (second != nullptr) {
      out = second + 4 * x;
      out[0] = JpegClamp(below[x] + red[c]);
      out[1] = JpegClamp(below[x] + green[c]);
      out[2] = JpegClamp(below[x] + blue[c]);
    }
  }
}

// Decodes the next MCU row into the sample blocks; at the image's last MCU row the end of the
// scan is read first.
static int JpegStartMcuRow(JPEGStruct *jpeg) {
  if (!JPEG_DecodeMcuRow(jpeg)) return 0;
  if (jpeg->RowsLeft <= jpeg->McuHeight) {
    int marker = 0;
    if (!JPEG_ReadTables(jpeg, &marker)) return 0;
  }
  const int decoded = jpeg->ScanMcusPerRow * jpeg->ScanBlocksPerMcu;
  JpegIdctBlocks(jpeg, decoded, jpeg->MaxBlocksPerRow - decoded);
  jpeg->RowsLeftInMcuRow = jpeg->McuHeight;
  return 1;
}

int JPEG_NextRow(JPEGStruct *jpeg, uint8_t **row) {
  if (jpeg->RowsLeftInMcuRow == 0 && !JpegStartMcuRow(jpeg)) return 0;
  const int r = jpeg->McuHeight - jpeg->RowsLeftInMcuRow;
  if (jpeg->SamplingMode <= 2) {
    JpegConvertRows(jpeg, r, jpeg->RowBuffers[0], nullptr);
    *row = jpeg->RowBuffers[0];
  } else if ((r & 1) == 0) {
    JpegConvertRows(jpeg, r, jpeg->RowBuffers[0], jpeg->RowBuffers[1]);
    *row = jpeg->RowBuffers[0];
  } else {
    *row = jpeg->RowBuffers[1];
  }
  jpeg->RowsLeft--;
  jpeg->RowsLeftInMcuRow--;
  return 1;
}

// The same conversion as JpegConvertRows, straight into Pixels rows of 3 bytes a pixel (second
// may be null: a row below the image), in the byte order the decoder stores.
template <bool Flip>
static void JpegConvertToPixels(const JPEGStruct *jpeg, int r, uint8_t *first, uint8_t *second, bool stream) {
  const JpegPlanes planes = JpegGetPlanes(jpeg);
  const uint8_t *luma = planes.Luma + r * planes.LumaStride;
  int16_t red[kJpegMaxDimension], green[kJpegMaxDimension], blue[kJpegMaxDimension];
  const int wide = JpegChromaTerms(jpeg, r, red, green, blue);
  const int redAt = Flip ? 2 : 0;
  JPEG_PixelRow(first, luma, red, green, blue, jpeg->Width, wide, redAt, stream);
  if (second != nullptr) {
    JPEG_PixelRow(second, luma + planes.LumaStride, red, green, blue, jpeg->Width, wide, redAt, stream);
  }
}

// ---- whole decode and output -------------------------------------------------------------------

int JPEG_Decode(JPEGStruct *jpeg, const uint8_t *data, int length) {
  CORE_CHECK_HANDLE(jpeg, kJpegTag);
  CORE_CHECK_POINTER(data);
  // The last picture's block is kept for a picture of the same size: a fresh block of tens of
  // megabytes costs a page fault on every page, clearing a warm one does not.
  uint8_t *kept = jpeg->Pixels;
  const int64_t keptSize = jpeg->PixelsSize;
  jpeg->Pixels = nullptr;
  jpeg->PixelsSize = 0;
  JPEG_Reset(jpeg);
  jpeg->Data = data;
  jpeg->DataLength = length > 0 ? length : 0;
  jpeg->Position = 0;
  const int ready = JPEG_ReadHeaders(jpeg) && JPEG_SetupSampling(jpeg) && JPEG_ReadFirstScan(jpeg);
  const int width = jpeg->Width;
  const int height = jpeg->Height;
  const int64_t size = int64_t{width} * height * 3;
  if (kept != nullptr && (!ready || size != keptSize)) {
    Memory_Free(kept, keptSize, 1, CORE_SITE);
    kept = nullptr;
  }
  if (!ready) return 0;
  jpeg->PixelsSize = size;
  if (kept != nullptr) {
    // Every row is written below; only rows left behind by a failure are cleared, as a fresh
    // block would have them.
    jpeg->Pixels = kept;
  } else {
    jpeg->Pixels = static_cast<uint8_t *>(Memory_Alloc(size, 1, CORE_SITE));
  }
  // Rows go from the sample blocks straight into Pixels; the row buffers serve JPEG_NextRow.
  const int flip = jpeg->BottomUp == 1;
  const int pairs = jpeg->SamplingMode >= 3;
  const auto pixelRow = [&](int y) { return jpeg->Pixels + int64_t{flip ? height - 1 - y : y} * width * 3; };
  const bool stream = JPEG_StreamRows(jpeg->Pixels, int64_t{width} * 3, size);
  for (int y = 0; y < height;) {
    if (!JpegStartMcuRow(jpeg)) {
      if (stream) JPEG_StreamDone();
      for (; y < height; y++) memset(pixelRow(y), 0, static_cast<size_t>(width) * 3);
      return 0;
    }
    const int rows = jpeg->RowsLeft < jpeg->McuHeight ? jpeg->RowsLeft : jpeg->McuHeight;
    for (int r = 0; r < rows; r += 1 + pairs, y += 1 + pairs) {
      uint8_t *second = pairs && r + 1 < rows ? pixelRow(y + 1) : nullptr;
      if (flip) {
        JpegConvertToPixels<true>(jpeg, r, pixelRow(y), second, stream);
      } else {
        JpegConvertToPixels<false>(jpeg, r, pixelRow(y), second, stream);
      }
    }
    jpeg->RowsLeft -= rows;
    jpeg->RowsLeftInMcuRow = 0;
  }
  if (stream) JPEG_StreamDone();
  return 1;
}

int JPEG_ToBitmap(JPEGStruct *jpeg, BitmapStruct *bitmap) {
  CORE_CHECK_HANDLE(jpeg, kJpegTag);
  CORE_CHECK_HANDLE(bitmap, kBitmapTag);
  const int width = jpeg->Pixels != nullptr ? jpeg->Width : 0;
  const int height = jpeg->Pixels != nullptr ? jpeg->Height : 0;
  // Every byte of the bitmap is written below, so one of the same size is not cleared first.
  const int same = width > 0 && height > 0 && bitmap->Width == width && bitmap->Height == height &&
                   bitmap->Stride == 4 * width && bitmap->Pixels != nullptr;
  if (!same && !Bitmap_Resize(bitmap, width, height)) return 0;
  const int stored = jpeg->BottomUp == 1;
  const bool stream = JPEG_StreamRows(bitmap->Pixels, bitmap->Stride, int64_t{bitmap->Stride} * height);
  for (int memoryRow = 0; memoryRow < height; memoryRow++) {
    uint8_t *out = bitmap->Pixels + int64_t{memoryRow} * bitmap->Stride;
    const uint8_t *in = jpeg->Pixels + int64_t{stored ? memoryRow : height - 1 - memoryRow} * width * 3;
    JPEG_CopyRow(out, in, width, stored, stream);
  }
  if (stream) JPEG_StreamDone();
  return 1;
}
