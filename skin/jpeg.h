// JPEG reader: baseline and extended sequential Huffman-coded JPEG (8-bit, three components
// Y, Cb, Cr with luma sampled 1x1, 2x1, 1x2 or 2x2) held in memory, decoded one MCU row at a
// time into 24-bit pixels and copied into a 32-bit bitmap. Progressive, arithmetic, 12-bit,
// grayscale and four-component images are refused with a log line.
#pragma once
#include <cstdint>

struct BitmapStruct;

extern const char kJpegTag[];  // "jpeg.c", the decoder's ClassCheck

constexpr int JPEG_MAXBLOCKSPERROW = 1572;
constexpr int kJpegMaxDimension = 4096;
constexpr int kJpegHuffmanSlots = 8;
constexpr int kJpegQuantSlots = 4;
constexpr int kJpegMaxComponents = 4;
constexpr int kJpegMaxBlocksPerMcu = 10;
constexpr int kJpegTreePairs = 256;
constexpr int kJpegFastBits = 9;
constexpr int kJpegFastWindows = 1 << kJpegFastBits;

// Symbols of up to 8 bits in one look-up of the next 8 bits; longer codes walk the tree.
struct JPEGHuffmanLookupStruct {
  int32_t Direct[256];         // symbol when >= 0, else -(pair index + 1)
  uint8_t CodeLength[256];     // by symbol
  int32_t Tree[kJpegTreePairs * 2];  // same encoding as Direct
  int32_t PairCount;
  // By the next kJpegFastBits bits: a code and its value bits all within them, as code length
  // (bits 0-3), value size (4-7), run (8-11, AC only), code length plus size (12-15) and the
  // extended value (16-31); 0 when the code or its value reach further.
  int32_t Fast[kJpegFastWindows];
};

struct JPEGStruct {
  const char *ClassCheck;
  int32_t BottomUp;
  uint8_t *Pixels;  // Width x Height x 3, rows packed (see JPEG_Decode)
  int64_t PixelsSize;
  int32_t Width, Height;
  uint8_t HuffmanCounts[kJpegHuffmanSlots][17];
  uint8_t HuffmanValues[kJpegHuffmanSlots][256];
  uint16_t QuantTables[kJpegQuantSlots][64];  // zig-zag order, as in the file
  JPEGHuffmanLookupStruct Lookups[kJpegHuffmanSlots];
  uint8_t *HuffmanCountPointers[kJpegHuffmanSlots];  // null while undefined
  uint8_t *HuffmanValuePointers[kJpegHuffmanSlots];
  uint16_t *QuantPointers[kJpegQuantSlots];
  int32_t SamplingMode;  // 1 to 4
  int32_t FrameComponentCount;
  int32_t ComponentH[kJpegMaxComponents], ComponentV[kJpegMaxComponents];
  int32_t ComponentQuant[kJpegMaxComponents], ComponentId[kJpegMaxComponents];
  int32_t ComponentBlocksWide[kJpegMaxComponents], ComponentBlocksHigh[kJpegMaxComponents];
  int32_t ScanComponentCount;
  int32_t ScanComponents[kJpegMaxComponents];
  int32_t DcSlot[kJpegMaxComponents], AcSlot[kJpegMaxComponents];
  int32_t Ss, Se, Al, Ah;
  int32_t McuWidth, McuHeight;
  int32_t MaxBlocksPerRow;
  int32_t ScanMcusPerRow, ScanBlocksPerMcu;
  int32_t McusPerRow, BlocksPerMcu;
  int32_t BlockComponents[kJpegMaxBlocksPerMcu];
  int32_t RowsLeft;
  int32_t RowsLeftInMcuRow;
  int32_t RowBufferSize;
  int32_t PixelStride;
  JPEGHuffmanLookupStruct *LookupPointers[kJpegHuffmanSlots];
  // input
  const uint8_t *Data;
  int32_t DataLength;
  int32_t Position;
  int32_t PastEndToggle;
  // bit reader: BitWindow holds BitCount valid bits at its top (at least 16 before a symbol)
  int32_t BitCount;
  uint64_t BitWindow;
  int32_t RestartInterval;
  int32_t McusToGo;
  int32_t NextRestart;
  int32_t DcPredictor[kJpegMaxComponents];
  int16_t *BlockPointers[JPEG_MAXBLOCKSPERROW];
  uint8_t FillMarks[JPEG_MAXBLOCKSPERROW];
  // MaxBlocksPerRow x 64 samples of the MCU row, kept as three planes so that converting one
  // image row reads each plane row in one sweep: Y (McuHeight rows of McusPerRow x McuWidth),
  // then Cb and Cr (8 rows of McusPerRow x 8 each).
  uint8_t *SampleBlocks;
  float CrToRed[256], CbToBlue[256], CrToGreen[256], CbToGreen[256];
  int32_t CrToRedWhole[256], CbToBlueWhole[256];  // the red and blue tables truncated once
  int16_t *Coefficients;  // MaxBlocksPerRow x 64, natural order
  int32_t CoefficientCount;
  uint8_t *RowBuffers[2];
  int16_t IdctScratch[64];
};

// Fatal for a null address.
int JPEG_Create(JPEGStruct **jpeg);
int JPEG_Destroy(JPEGStruct **jpeg);
// value 1: Pixels bottom-up in blue, green, red order; else top-down red, green, blue.
int JPEG_SetBottomUp(JPEGStruct *jpeg, int value);
// Frees everything a decode allocated; keeps BottomUp.
int JPEG_Reset(JPEGStruct *jpeg);
// 1 when the whole image was decoded into Pixels; 0 with a log line otherwise.
int JPEG_Decode(JPEGStruct *jpeg, const uint8_t *data, int length);
// Resizes the bitmap to the image and fills it from Pixels with alpha 255. 0 when the bitmap
// cannot take the size.
int JPEG_ToBitmap(JPEGStruct *jpeg, BitmapStruct *bitmap);

// ---- shared by the reader's two files (headers and tables; entropy data and pixels) -------

// The next input byte; past the end 0xFF and 0xD9 in turn, so the input seems to go on with
// end-of-image markers.
int JPEG_ReadByte(JPEGStruct *jpeg);
// Markers and their table segments until one that ends the loop (frames, SOI, EOI, SOS); 0
// with a log line on a bad or unsupported segment.
int JPEG_ReadTables(JPEGStruct *jpeg, int *marker);
int JPEG_ReadHeaders(JPEGStruct *jpeg);
int JPEG_SetupSampling(JPEGStruct *jpeg);
int JPEG_ReadFirstScan(JPEGStruct *jpeg);
// The entropy-data bit reader starts afresh at the read position.
void JPEG_RestartBits(JPEGStruct *jpeg);
// Delivers the next image row (a row buffer, 4 bytes a pixel); 0 on failure.
int JPEG_NextRow(JPEGStruct *jpeg, uint8_t **row);
int JPEG_DecodeMcuRow(JPEGStruct *jpeg);
// 8 x 8 samples into output, rows stride bytes apart.
void JPEG_IdctBlock(uint8_t *output, int stride, const int16_t *coefficients, int16_t *scratch);
// The red, green and blue terms of count chroma samples, from the colour tables.
void JPEG_ChromaRow(const JPEGStruct *jpeg, const uint8_t *cb, const uint8_t *cr, int count, int16_t *red,
                    int16_t *green, int16_t *blue);
// One row of pixels, 3 bytes each, red at byte redAt (0 or 2) and blue at the other end: each
// luma sample plus the terms of the chroma sample that covers it (wide pixels to a sample),
// clamped to 0..255.
void JPEG_PixelRow(uint8_t *out, const uint8_t *luma, const int16_t *red, const int16_t *green, const int16_t *blue,
                   int width, int wide, int redAt, bool stream);
// One row of 3-byte pixels (blue first when stored is 1, else red first) into a bitmap row of
// blue, green, red and alpha 255.
void JPEG_CopyRow(uint8_t *out, const uint8_t *in, int width, int stored, bool stream);
// Whether rows of an output of that many bytes, the first at first and each stride bytes after
// the one before, are written with streaming stores (stream in the calls above), which bypass
// the cache: only for outputs far larger than it, with every row 16-byte aligned. After the
// last such row, JPEG_StreamDone orders those stores before what follows.
constexpr int64_t kJpegStreamBytes = int64_t{16} << 20;
bool JPEG_StreamRows(const void *first, int64_t stride, int64_t bytes);
void JPEG_StreamDone();
// The decoder takes the widest vector instructions the processor has: level 2 AVX-512 (the
// inverse DCT), 1 AVX2, 0 the code built for any processor; every level gives the same pixels.
// Setting a level caps it (tests compare them); the level in use afterwards is returned.
int JPEG_SetVectorLevel(int level);
int JPEG_VectorLevel();

// 128 + (value / 8 truncated toward zero), clamped to 0..255. Clamping the quotient first to a
// range wider than the samples gives the same sample and keeps the conversion defined.
inline uint8_t JPEG_Sample(double value) {
  double eighth = value / 8.0;
  if (eighth > 512.0) eighth = 512.0;
  if (eighth < -512.0) eighth = -512.0;
  const int sample = 128 + static_cast<int>(eighth);
  return static_cast<uint8_t>(sample < 0 ? 0 : (sample > 255 ? 255 : sample));
}
