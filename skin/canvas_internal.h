// Shared by the canvas's own files only: clipped areas in 64-bit coordinates, pixel addresses
// and the source-over step on premultiplied BGRA words.
#pragma once
#include <cstdint>
#include <bit>
#include <cstring>

#include "skin/bitmap.h"
#include "skin/canvas.h"

// Pixels are handled as 32-bit words 0xAARRGGBB: the bytes blue, green, red, alpha in memory.
static_assert(std::endian::native == std::endian::little);

struct CanvasArea {
  int64_t Left;
  int64_t Top;
  int64_t Right;   // exclusive
  int64_t Bottom;  // exclusive
  bool Empty() const { return Right <= Left || Bottom <= Top; }
};

// The rectangle (already in buffer coordinates) within the buffer, and within the clip when
// withClip is set.
CanvasArea Canvas_AreaOf(const CanvasStruct *canvas, int64_t x, int64_t y, int64_t width, int64_t height, int withClip);
CanvasArea Canvas_Intersect(const CanvasArea &a, const CanvasArea &b);

inline uint8_t *Canvas_Row(const CanvasStruct *canvas, int64_t y) {
  return canvas->Bits + (canvas->Height - 1 - y) * static_cast<int64_t>(canvas->Scanline);
}

inline uint32_t Canvas_LoadPixel(const uint8_t *at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}
inline void Canvas_StorePixel(uint8_t *at, uint32_t v) { memcpy(at, &v, 4); }

// Source over of a premultiplied source on a premultiplied destination, all four bytes alike:
// s + d - Mul(d, sa).
inline uint32_t Canvas_Over(uint32_t source, uint32_t destination) {
  uint32_t sa = source >> 24;
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    uint32_t s = (source >> shift) & 255, d = (destination >> shift) & 255;
    out |= ((s + d - Bitmap_Mul(d, sa)) & 255) << shift;
  }
  return out;
}

// The premultiplied word of a 0xAARRGGBB colour.
inline uint32_t Canvas_Premultiplied(uint32_t colour) {
  uint32_t a = colour >> 24;
  return (a << 24) | (Bitmap_Mul((colour >> 16) & 255, a) << 16) | (Bitmap_Mul((colour >> 8) & 255, a) << 8) |
         Bitmap_Mul(colour & 255, a);
}

// Fills the canvas's colour table for colour: entry c is the premultiplied colour scaled by c.
void Canvas_BuildColorTable(CanvasStruct *canvas, uint32_t colour);
// Blends coverage bytes (rows from the top, stride bytes apart) placed at (x, y) through the
// colour table, within area.
void Canvas_BlendCoverage(CanvasStruct *canvas, const uint8_t *coverage, int64_t stride, int64_t x, int64_t y,
                          int64_t width, int64_t height, const CanvasArea &area);
// Source over of one colour on the area (alpha 255 stores, alpha 0 draws nothing).
void Canvas_FillArea(CanvasStruct *canvas, const CanvasArea &area, uint32_t colour);
