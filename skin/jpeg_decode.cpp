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

// ---- entropy-data bit reader ----------------------------------------------------------------

namespace {

// The reader's state in locals while an MCU row is decoded; BitWindow holds Count bits at its top.
struct JpegBits {
  uint32_t Window;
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
static inline uint32_t JpegEntropyByte(JpegBits *bits) {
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

static inline void JpegFill(JpegBits *bits) {
  while (bits->Count <= 24) {
    bits->Window |= JpegEntropyByte(bits) << (24 - bits->Count);
    bits->Count += 8;
  }
}

static inline void JpegConsume(JpegBits *bits, int count) {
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
static inline int JpegDecodeSymbol(JpegBits *bits, const JPEGHuffmanLookupStruct *lookup) {
  if (bits->Count < 16) JpegFill(bits);
  int entry = lookup->Direct[bits->Window >> 24];
  if (entry >= 0) {
    JpegConsume(bits, lookup->CodeLength[entry]);
    return entry;
  }
  JpegConsume(bits, 8);
  for (;;) {
    entry = lookup->Tree[2 * (-entry - 1) + (bits->Window >> 31)];
    JpegConsume(bits, 1);
    if (entry >= 0) return entry;
  }
}

// size 1 to 16 bits, extended to a signed value.
static inline int32_t JpegReceiveExtend(JpegBits *bits, int size) {
  if (bits->Count < 16) JpegFill(bits);
  const uint32_t value = bits->Window >> (32 - size);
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

static int JpegDecodeBlock(JPEGStruct *jpeg, JpegBits *bits, int block, int component) {
  int16_t *coefficients = jpeg->BlockPointers[block];
  // Only what the block's last use may have left non-zero is cleared.
  const int mark = jpeg->FillMarks[block];
  for (int k = 1; k < mark; k++) coefficients[kJpegZigZag[k]] = 0;
  const uint16_t *quant = jpeg->QuantPointers[jpeg->ComponentQuant[component]];
  const int size = JpegDecodeSymbol(bits, jpeg->LookupPointers[jpeg->DcSlot[component]]);
  if (size > kJpegMaxDcBits) {
    Core_Print("DC difference of %d bits\n", size);
    return 0;
  }
  const int32_t difference = size == 0 ? 0 : JpegReceiveExtend(bits, size);
  const int32_t predictor = static_cast<int32_t>(static_cast<uint32_t>(jpeg->DcPredictor[component]) +
                                                 static_cast<uint32_t>(difference));
  jpeg->DcPredictor[component] = predictor;
  coefficients[0] = JpegDequantise(quant[0], predictor);
  const JPEGHuffmanLookupStruct *ac = jpeg->LookupPointers[jpeg->AcSlot[component]];
  int k = 1;
  while (k < 64) {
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

int JPEG_DecodeMcuRow(JPEGStruct *jpeg) {
  const int blocksPerMcu = jpeg->ScanBlocksPerMcu;
  for (int mcu = 0; mcu < jpeg->ScanMcusPerRow; mcu++) {
    if (jpeg->RestartInterval != 0) {
      if (jpeg->McusToGo == 0 && !JpegRestart(jpeg)) return 0;
      jpeg->McusToGo--;
    }
    JpegBits bits;
    JpegBitsLoad(jpeg, &bits);
    for (int b = 0; b < blocksPerMcu; b++) {
      if (!JpegDecodeBlock(jpeg, &bits, mcu * blocksPerMcu + b, jpeg->BlockComponents[b])) {
        JpegBitsStore(jpeg, &bits);
        return 0;
      }
    }
    JpegBitsStore(jpeg, &bits);
  }
  return 1;
}

// ---- inverse DCT ------------------------------------------------------------------------------

namespace {

struct JpegIdctOut {
  double O[8];
};

}  // namespace

static inline JpegIdctOut JpegIdct1D(double d0, double d1, double d2, double d3, double d4, double d5, double d6,
                                     double d7) {
  double z1 = (d2 + d6) * 0.5411961;
  const double t2 = z1 + d6 * -1.847759065;
  const double t3 = z1 + d2 * 0.765366865;
  const double t0 = d0 + d4;
  const double t1 = d0 - d4;
  const double t10 = t0 + t3;
  const double t13 = t0 - t3;
  const double t11 = t1 + t2;
  const double t12 = t1 - t2;
  double p0 = d7, p1 = d5, p2 = d3, p3 = d1;
  z1 = p0 + p3;
  double z2 = p1 + p2;
  double z3 = p0 + p2;
  double z4 = p1 + p3;
  const double z5 = (z3 + z4) * 1.175875602;
  p0 = p0 * 0.298631336;
  p1 = p1 * 2.053119869;
  p2 = p2 * 3.072711026;
  p3 = p3 * 1.50132111;
  z1 = z1 * -0.899976223;
  z2 = z2 * -2.562915447;
  z3 = z3 * -1.96157056 + z5;
  z4 = z4 * -0.390180644 + z5;
  p0 = p0 + z1 + z3;
  p1 = p1 + z2 + z4;
  p2 = p2 + z2 + z3;
  p3 = p3 + z1 + z4;
  return JpegIdctOut{{t10 + p3, t11 + p2, t12 + p1, t13 + p0, t13 - p0, t12 - p1, t11 - p2, t10 - p3}};
}

// A row-pass output truncated toward zero and kept as its low 16 bits; the clamp makes the
// conversion defined for any double.
static inline int16_t JpegRowValue(double value) {
  if (value > 2147483647.0) value = 2147483647.0;
  if (value < -2147483648.0) value = -2147483648.0;
  return static_cast<int16_t>(static_cast<int32_t>(value));
}

// 128 + (value / 8 truncated toward zero), clamped to 0..255. Clamping the quotient first to a
// range wider than the samples gives the same sample and keeps the conversion defined.
static inline uint8_t JpegSample(double value) {
  double eighth = value / 8.0;
  if (eighth > 512.0) eighth = 512.0;
  if (eighth < -512.0) eighth = -512.0;
  const int sample = 128 + static_cast<int>(eighth);
  return static_cast<uint8_t>(sample < 0 ? 0 : (sample > 255 ? 255 : sample));
}

void JPEG_IdctBlock(uint8_t *output, const int16_t *coefficients, int16_t *scratch) {
  memcpy(scratch, coefficients, 64 * sizeof(int16_t));
  for (int row = 0; row < 8; row++) {
    int16_t *d = scratch + 8 * row;
    if ((d[1] | d[2] | d[3] | d[4] | d[5] | d[6] | d[7]) == 0) {
      for (int i = 1; i < 8; i++) d[i] = d[0];
      continue;
    }
    const JpegIdctOut out = JpegIdct1D(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    for (int i = 0; i < 8; i++) d[i] = JpegRowValue(out.O[i]);
  }
  for (int column = 0; column < 8; column++) {
    const int16_t *d = scratch + column;
    if ((d[8] | d[16] | d[24] | d[32] | d[40] | d[48] | d[56]) == 0) {
      const uint8_t flat = JpegSample(d[0]);
      for (int i = 0; i < 8; i++) output[8 * i + column] = flat;
      continue;
    }
    const JpegIdctOut out = JpegIdct1D(d[0], d[8], d[16], d[24], d[32], d[40], d[48], d[56]);
    for (int i = 0; i < 8; i++) output[8 * i + column] = JpegSample(out.O[i]);
  }
}

// A block with nothing but its DC coefficient is flat; the full transform gives the same samples.
static void JpegIdctRow(JPEGStruct *jpeg) {
  for (int block = 0; block < jpeg->MaxBlocksPerRow; block++) {
    uint8_t *output = jpeg->SampleBlocks + 64 * block;
    if (jpeg->FillMarks[block] <= 1) {
      memset(output, JpegSample(jpeg->BlockPointers[block][0]), 64);
      continue;
    }
    JPEG_IdctBlock(output, jpeg->BlockPointers[block], jpeg->IdctScratch);
  }
}

// ---- colour conversion and rows ---------------------------------------------------------------

static inline uint8_t JpegClamp(int value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Row r of the current MCU row, MCU by MCU, into a row buffer of 4 bytes a pixel. Each chroma
// sample serves the one, two or four luma samples it covers.
static void JpegConvertRow(JPEGStruct *jpeg, int r, uint8_t *out) {
  const int mode = jpeg->SamplingMode;
  const int wide = (mode == 2 || mode == 4) ? 2 : 1;
  const int tall = mode >= 3 ? 2 : 1;
  const int blocks = jpeg->BlocksPerMcu;
  const int chromaRow = r / tall;
  const int lumaBlockRow = r / 8;
  const int lumaRow = r % 8;
  for (int mcu = 0; mcu < jpeg->McusPerRow; mcu++) {
    const uint8_t *base = jpeg->SampleBlocks + 64 * mcu * blocks;
    const uint8_t *cb = base + 64 * (blocks - 2) + 8 * chromaRow;
    const uint8_t *cr = base + 64 * (blocks - 1) + 8 * chromaRow;
    const uint8_t *luma = base + 64 * (lumaBlockRow * wide) + 8 * lumaRow;
    for (int cx = 0; cx < 8; cx++) {
      const int red = static_cast<int>(jpeg->CrToRed[cr[cx]]);
      const int green =
          static_cast<int>(static_cast<double>(jpeg->CbToGreen[cb[cx]]) + static_cast<double>(jpeg->CrToGreen[cr[cx]]));
      const int blue = static_cast<int>(jpeg->CbToBlue[cb[cx]]);
      for (int s = 0; s < wide; s++) {
        const int lx = cx * wide + s;
        const int y = lx < 8 ? luma[lx] : luma[64 + lx - 8];
        out[0] = JpegClamp(y + red);
        out[1] = JpegClamp(y + green);
        out[2] = JpegClamp(y + blue);
        out += 4;
      }
    }
  }
}

int JPEG_NextRow(JPEGStruct *jpeg, uint8_t **row) {
  if (jpeg->RowsLeftInMcuRow == 0) {
    if (!JPEG_DecodeMcuRow(jpeg)) return 0;
    if (jpeg->RowsLeft <= jpeg->McuHeight) {
      int marker = 0;
      if (!JPEG_ReadTables(jpeg, &marker)) return 0;
    }
    JpegIdctRow(jpeg);
    jpeg->RowsLeftInMcuRow = jpeg->McuHeight;
  }
  const int r = jpeg->McuHeight - jpeg->RowsLeftInMcuRow;
  if (jpeg->SamplingMode <= 2) {
    JpegConvertRow(jpeg, r, jpeg->RowBuffers[0]);
    *row = jpeg->RowBuffers[0];
  } else if ((r & 1) == 0) {
    JpegConvertRow(jpeg, r, jpeg->RowBuffers[0]);
    JpegConvertRow(jpeg, r + 1, jpeg->RowBuffers[1]);
    *row = jpeg->RowBuffers[0];
  } else {
    *row = jpeg->RowBuffers[1];
  }
  jpeg->RowsLeft--;
  jpeg->RowsLeftInMcuRow--;
  return 1;
}

// ---- whole decode and output -------------------------------------------------------------------

int JPEG_Decode(JPEGStruct *jpeg, const uint8_t *data, int length) {
  CORE_CHECK_HANDLE(jpeg, kJpegTag);
  CORE_CHECK_POINTER(data);
  JPEG_Reset(jpeg);
  jpeg->Data = data;
  jpeg->DataLength = length > 0 ? length : 0;
  jpeg->Position = 0;
  if (!JPEG_ReadHeaders(jpeg) || !JPEG_SetupSampling(jpeg) || !JPEG_ReadFirstScan(jpeg)) return 0;
  const int width = jpeg->Width;
  const int height = jpeg->Height;
  jpeg->PixelsSize = int64_t{width} * height * 3;
  jpeg->Pixels = static_cast<uint8_t *>(Memory_Alloc(jpeg->PixelsSize, 1, CORE_SITE));
  for (int y = 0; y < height; y++) {
    uint8_t *row = nullptr;
    if (!JPEG_NextRow(jpeg, &row)) return 0;
    if (jpeg->BottomUp == 1) {
      uint8_t *out = jpeg->Pixels + int64_t{height - 1 - y} * width * 3;
      for (int x = 0; x < width; x++, row += 4, out += 3) {
        out[0] = row[2];
        out[1] = row[1];
        out[2] = row[0];
      }
    } else {
      uint8_t *out = jpeg->Pixels + int64_t{y} * width * 3;
      for (int x = 0; x < width; x++, row += 4, out += 3) {
        out[0] = row[0];
        out[1] = row[1];
        out[2] = row[2];
      }
    }
  }
  return 1;
}

int JPEG_ToBitmap(JPEGStruct *jpeg, BitmapStruct *bitmap) {
  CORE_CHECK_HANDLE(jpeg, kJpegTag);
  CORE_CHECK_HANDLE(bitmap, kBitmapTag);
  const int width = jpeg->Pixels != nullptr ? jpeg->Width : 0;
  const int height = jpeg->Pixels != nullptr ? jpeg->Height : 0;
  if (!Bitmap_Resize(bitmap, width, height)) return 0;
  for (int memoryRow = 0; memoryRow < height; memoryRow++) {
    uint8_t *out = bitmap->Pixels + int64_t{memoryRow} * bitmap->Stride;
    if (jpeg->BottomUp == 1) {
      const uint8_t *in = jpeg->Pixels + int64_t{memoryRow} * width * 3;
      for (int x = 0; x < width; x++, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 255;
      }
    } else {
      const uint8_t *in = jpeg->Pixels + int64_t{height - 1 - memoryRow} * width * 3;
      for (int x = 0; x < width; x++, in += 3, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 255;
      }
    }
  }
  return 1;
}
