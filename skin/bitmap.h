// The one image type of the skin toolkit and the reader of BMP images held in memory. Every
// decoder fills a BitmapStruct, bitmap fonts keep their glyph sheet in one, the canvas draws
// them. Pixels are 32-bit blue, green, red, alpha, rows stored bottom-up.
#pragma once
#include <cstdint>

#include "runtime/core.h"

extern const char kBitmapTag[];  // "BitmapStruct"

constexpr int kBitmapDefaultResolution = 2880;  // pixels per metre after creation or reset

// The image ceiling: no image from a file may be wider or higher than kBitmapMaxSide or hold
// more than kBitmapMaxPixels pixels, so every size computed from a file fits easily in 64 bits
// and no decoder allocates without bound.
constexpr int32_t kBitmapMaxSide = 16384;
constexpr int64_t kBitmapMaxPixels = 16777216;

struct BitmapStruct {
  const char *ClassCheck;
  int32_t Verbose;           // 1: the BMP reader prints the reason of every refusal
  int32_t AcceptHeaderless;  // not 0: an image may begin directly with its info header
  int32_t Width;
  int32_t Height;
  int32_t Stride;      // bytes per row, always 4 x Width
  uint8_t *Pixels;     // owned; null when none
  int64_t Allocated;   // bytes in the pixel block
  int32_t XResolution; // pixels per metre
  int32_t YResolution;
};

// Pixel (x, y) with y from the top lives at Pixels + (Height - 1 - y) * Stride + 4 * x.
constexpr int kBitmapBlue = 0;
constexpr int kBitmapGreen = 1;
constexpr int kBitmapRed = 2;
constexpr int kBitmapAlpha = 3;

// Every function takes the bitmap first and returns 1 unless said otherwise; a null handle or a
// wrong ClassCheck is a fatal report.

// An empty bitmap: 0 x 0, no pixels, resolution 2880.
int Bitmap_Create(BitmapStruct **bitmap);
// Frees the pixels and the record and clears the handle.
int Bitmap_Destroy(BitmapStruct **bitmap);

// 1 when width x height is within the image ceiling (both at least 0), else 0. Decoders check
// every size from a file with it before they allocate.
int Bitmap_IsWithinCeiling(int64_t width, int64_t height);

// Decodes a BMP image held in memory: 1 on success, 0 on refusal (the bitmap is unchanged, and
// with Verbose set the reason is printed). A size below 1 is a fatal report.
int Bitmap_LoadBMP(BitmapStruct *bitmap, const void *buffer, int size);

// Negative sizes are fatal reports. The same size clears the pixels; otherwise with both
// dimensions non-zero the pixels are cleared, in a new block only when the old one is too small.
// A size beyond the image ceiling is refused (0, log line) and the bitmap is unchanged.
int Bitmap_Resize(BitmapStruct *bitmap, int width, int height);
int Bitmap_Clear(BitmapStruct *bitmap);
int Bitmap_Fill(BitmapStruct *bitmap, int red, int green, int blue, int alpha);
// Blue, green and red become Mul(channel, alpha); alpha is unchanged.
int Bitmap_Premultiply(BitmapStruct *bitmap);

int Bitmap_GetInfo(BitmapStruct *bitmap, int *width, int *height, int *stride, uint8_t **pixels);
int Bitmap_GetSize(BitmapStruct *bitmap, int *width, int *height);
int Bitmap_GetStride(BitmapStruct *bitmap, int *stride);
// 1 when the bitmap has pixels, 0 (with null) when not.
int Bitmap_GetPixels(BitmapStruct *bitmap, uint8_t **pixels);
// 1 with the address of pixel (x, y), y from the top; 0 (with null) when outside.
int Bitmap_GetPixelAddress(BitmapStruct *bitmap, int x, int y, uint8_t **address);

// The row size of a BMP pixel array, in 64 bits so that no width from a file can wrap it.
int64_t Bitmap_ScanlineSize(int bitsPerPixel, int64_t width);

// Little-endian fields of the BMP family's headers (BMP files, icon entries).
inline uint32_t Bitmap_ReadU16(const uint8_t *at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8);
}
inline uint32_t Bitmap_ReadU32(const uint8_t *at) { return Bitmap_ReadU16(at) | (Bitmap_ReadU16(at + 2) << 16); }

// Mul(x, a) of the premultiplied form: x * a / 255 rounded.
inline uint32_t Bitmap_Mul(uint32_t x, uint32_t a) {
  uint32_t t = x * a + 128;
  return (t + (t >> 8)) >> 8;
}
