// Canvas: fills, frames and bitmap blits on a premultiplied BGRA buffer (rows bottom-up). Every
// target is shifted by the origin and cut to the clip and the buffer in 64-bit coordinates, so
// no origin or size from a skin can reach a pixel outside. Text lives in canvas_text.cpp.
#include "skin/canvas.h"

#include <algorithm>

#include "skin/bitmap.h"
#include "skin/canvas_internal.h"

// Turns each drawing call into an area in buffer coordinates, then clears, fills or blends that
// area row by row as 32-bit words. Rectangle calls get their area from TargetArea, bitmap blits
// from Canvas_AreaOf directly. The pixel loops test no bounds themselves, so an area has to be cut
// to the buffer before it reaches them. Buffer, origin, clip and colour table are state in the
// canvas that later calls read: Canvas_SetBuffer resets the clip, so a narrower one is set after
// it, and Canvas_BuildColorTable has to run before Canvas_BlendCoverage.
const char kCanvasTag[] = "CanvasStruct";

// Areas that don't meet come out inverted, not as zeros: columns 0..10 and 20..30 give Left 20,
// Right 10. Further cuts only raise Left and lower Right, so an empty area stays empty and one
// Empty() test at the end is enough.
CanvasArea Canvas_Intersect(const CanvasArea &a, const CanvasArea &b) {
  return CanvasArea{std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
                    std::min(a.Bottom, b.Bottom)};
}

// Takes buffer coordinates, so the caller has already added the origin. A negative width or height
// gives an empty area.
CanvasArea Canvas_AreaOf(const CanvasStruct *canvas, int64_t x, int64_t y, int64_t width, int64_t height, int withClip) {
  CanvasArea area{x, y, x + width, y + height};
  area = Canvas_Intersect(area, CanvasArea{0, 0, canvas->Width, canvas->Height});
  if (withClip) {
    const RectangleStruct &c = canvas->Clip;
    // Widened before adding, because X + Width of a clip may not fit in 32 bits.
    area = Canvas_Intersect(area, CanvasArea{c.X, c.Y, int64_t{c.X} + c.Width, int64_t{c.Y} + c.Height});
  }
  return area;
}

// The area an operation given rect (or null: the clip) draws on.
static CanvasArea TargetArea(const CanvasStruct *canvas, const RectangleStruct *rect) {
  // With no buffer the area is empty, so callers stop before they compute a row address.
  if (canvas->Bits == nullptr) return CanvasArea{0, 0, 0, 0};
  if (rect == nullptr) {
    const RectangleStruct &c = canvas->Clip;
    // The clip is already in buffer coordinates; adding the origin here would shift it wrongly.
    return Canvas_AreaOf(canvas, c.X, c.Y, c.Width, c.Height, 1);
  }
  return Canvas_AreaOf(canvas, int64_t{rect->X} + canvas->OriginX, int64_t{rect->Y} + canvas->OriginY, rect->Width,
                       rect->Height, 1);
}

void Canvas_FillArea(CanvasStruct *canvas, const CanvasArea &area, uint32_t colour) {
  uint32_t alpha = colour >> 24;
  if (alpha == 0 || area.Empty()) return;
  // An opaque colour is stored as it is, without reading the pixel below; any other alpha is
  // premultiplied once here and blended per pixel.
  uint32_t source = alpha == 255 ? colour : Canvas_Premultiplied(colour);
  for (int64_t y = area.Top; y < area.Bottom; y++) {
    uint8_t *at = Canvas_Row(canvas, y) + 4 * area.Left;
    for (int64_t x = area.Left; x < area.Right; x++, at += 4) {
      Canvas_StorePixel(at, alpha == 255 ? source : Canvas_Over(source, Canvas_LoadPixel(at)));
    }
  }
}

void Canvas_BuildColorTable(CanvasStruct *canvas, uint32_t colour) {
  uint32_t p = Canvas_Premultiplied(colour);
  for (uint32_t c = 0; c < 256; c++) {
    uint32_t entry = 0;
    // Alpha is scaled along with the colour bytes, so each entry is itself a premultiplied pixel
    // that Canvas_Over can take directly.
    for (int shift = 0; shift < 32; shift += 8) entry |= Bitmap_Mul((p >> shift) & 255, c) << shift;
    canvas->ColorTable[c] = entry;
  }
}

void Canvas_BlendCoverage(CanvasStruct *canvas, const uint8_t *coverage, int64_t stride, int64_t x, int64_t y,
                          int64_t width, int64_t height, const CanvasArea &area) {
  CanvasArea cut = Canvas_Intersect(CanvasArea{x, y, x + width, y + height}, area);
  if (cut.Empty()) return;
  for (int64_t row = cut.Top; row < cut.Bottom; row++) {
    // Skips the coverage rows and columns that were cut off: with x = -3 and cut.Left = 0, reading
    // starts at byte 3 of each row.
    const uint8_t *in = coverage + (row - y) * stride + (cut.Left - x);
    uint8_t *at = Canvas_Row(canvas, row) + 4 * cut.Left;
    for (int64_t col = cut.Left; col < cut.Right; col++, at += 4, in++) {
      if (*in == 0) continue;
      Canvas_StorePixel(at, Canvas_Over(canvas->ColorTable[*in], Canvas_LoadPixel(at)));
    }
  }
}

int Canvas_Create(CanvasStruct **canvas) {
  CORE_CHECK_POINTER(canvas);
  CanvasStruct *made = MEMORY_NEW(CanvasStruct);
  made->ClassCheck = kCanvasTag;
  *canvas = made;
  return 1;
}

int Canvas_Destroy(CanvasStruct **canvas) {
  CORE_CHECK_POINTER(canvas);
  CanvasStruct *doomed = *canvas;
  CORE_CHECK_HANDLE(doomed, kCanvasTag);
  // The tag goes before the memory does, so the freed struct no longer carries a valid one.
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *canvas = nullptr;
  return 1;
}

int Canvas_SetBuffer(CanvasStruct *canvas, uint8_t *bits, int width, int height, int scanline) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  if (width < 0) {
    Core_SetFailSite(CORE_SITE);
    Core_Abort("Assertion failed (Width >= 0)\nInvalid width (%d)", width);
  }
  if (height < 0) {
    Core_SetFailSite(CORE_SITE);
    Core_Abort("Assertion failed (Height >= 0)\nInvalid height (%d)", height);
  }
  // The product is 64-bit, since 4 * width can overflow an int. These three checks also apply to
  // calls that detach.
  if (scanline < 4 * static_cast<int64_t>(width)) {
    Core_SetFailSite(CORE_SITE);
    Core_Abort("Assertion failed (Scanline >= 4 * Width)\nInvalid scanline (%d), width (%d)\n", scanline, width);
  }
  if (bits != nullptr && width != 0 && height != 0) {
    canvas->Bits = bits;
    canvas->Width = width;
    canvas->Height = height;
    canvas->Scanline = scanline;
    // Any clip set for the previous buffer is dropped here.
    canvas->Clip = RectangleStruct{0, 0, width, height};
  } else {
    canvas->Bits = nullptr;
    canvas->Width = 0;
    canvas->Height = 0;
    canvas->Scanline = 0;
    canvas->Clip = RectangleStruct{0, 0, 0, 0};
  }
  return 1;
}

int Canvas_GetBuffer(CanvasStruct *canvas, uint8_t **bits, int *width, int *height, int *scanline) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  // All four pointers are checked before the first write.
  CORE_CHECK_POINTER(bits);
  CORE_CHECK_POINTER(width);
  CORE_CHECK_POINTER(height);
  CORE_CHECK_POINTER(scanline);
  *bits = canvas->Bits;
  *width = canvas->Width;
  *height = canvas->Height;
  *scanline = canvas->Scanline;
  return 1;
}

int Canvas_GetScanline(CanvasStruct *canvas, int *scanline) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  CORE_CHECK_POINTER(scanline);
  *scanline = canvas->Scanline;
  return 1;
}

int Canvas_SetOrigin(CanvasStruct *canvas, int x, int y) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  canvas->OriginX = x;
  canvas->OriginY = y;
  return 1;
}

int Canvas_GetOrigin(CanvasStruct *canvas, int *x, int *y) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  CORE_CHECK_POINTER(x);
  CORE_CHECK_POINTER(y);
  *x = canvas->OriginX;
  *y = canvas->OriginY;
  return 1;
}

int Canvas_SetClip(CanvasStruct *canvas, const RectangleStruct *rect) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  CORE_CHECK_POINTER(rect);
  // Stored unchecked, even if negative or larger than the buffer; Canvas_AreaOf cuts it at each
  // drawing.
  canvas->Clip = *rect;
  return 1;
}

int Canvas_GetClip(CanvasStruct *canvas, RectangleStruct *rect) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  CORE_CHECK_POINTER(rect);
  *rect = canvas->Clip;
  return 1;
}

int Canvas_GetPixelAddress(CanvasStruct *canvas, int x, int y, uint8_t **address) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  CORE_CHECK_POINTER(address);
  *address = nullptr;
  int64_t px = int64_t{x} + canvas->OriginX, py = int64_t{y} + canvas->OriginY;
  // The origin is added first, so a negative x can be valid: x = -10 with origin 10 is column 0.
  if (canvas->Bits == nullptr || px < 0 || py < 0 || px >= canvas->Width || py >= canvas->Height) return 0;
  *address = Canvas_Row(canvas, py) + 4 * px;
  return 1;
}

int Canvas_Clear(CanvasStruct *canvas, const RectangleStruct *rect) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  CanvasArea area = TargetArea(canvas, rect);
  // Needed before the memset: an inverted area has a negative width, which would become a huge
  // size_t.
  if (area.Empty()) return 1;
  for (int64_t y = area.Top; y < area.Bottom; y++) {
    // Zeroes alpha too, leaving transparent pixels, whereas filling with an alpha 0 colour changes
    // nothing.
    memset(Canvas_Row(canvas, y) + 4 * area.Left, 0, static_cast<size_t>(4 * (area.Right - area.Left)));
  }
  return 1;
}

int Canvas_FillRect(CanvasStruct *canvas, const RectangleStruct *rect, uint32_t colour) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  Canvas_FillArea(canvas, TargetArea(canvas, rect), colour);
  return 1;
}

int Canvas_DrawFrame(CanvasStruct *canvas, const RectangleStruct *rect, uint32_t colour, int thickness) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  // The frame follows the edges of the cut area, so a rectangle reaching past the clip gets its
  // border along the clip.
  CanvasArea a = TargetArea(canvas, rect);
  if (thickness < 1 || a.Empty()) return 1;
  int64_t t = thickness;
  int64_t topEnd = std::min(a.Bottom, a.Top + t);
  // Keeps the bands from overlapping, which would blend a translucent colour twice. Height 5 with
  // thickness 3 gives rows 0..3 on top and 3..5 below.
  int64_t bottomStart = std::max(topEnd, a.Bottom - t);
  Canvas_FillArea(canvas, CanvasArea{a.Left, a.Top, a.Right, topEnd}, colour);
  Canvas_FillArea(canvas, CanvasArea{a.Left, bottomStart, a.Right, a.Bottom}, colour);
  int64_t leftEnd = std::min(a.Right, a.Left + t);
  int64_t rightStart = std::max(leftEnd, a.Right - t);
  // The sides run only between the two bands, which already cover the corners; if the bands meet,
  // nothing is left to fill here.
  Canvas_FillArea(canvas, CanvasArea{a.Left, topEnd, leftEnd, bottomStart}, colour);
  Canvas_FillArea(canvas, CanvasArea{rightStart, topEnd, a.Right, bottomStart}, colour);
  return 1;
}

int Canvas_DrawBitmap(CanvasStruct *canvas, BitmapStruct *bitmap, int x, int y, const RectangleStruct *source) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  CORE_CHECK_HANDLE(bitmap, kBitmapTag);
  if (canvas->Bits == nullptr || bitmap->Pixels == nullptr) return 1;
  CanvasArea from{0, 0, bitmap->Width, bitmap->Height};
  if (source != nullptr) {
    from = Canvas_Intersect(from, CanvasArea{source->X, source->Y, int64_t{source->X} + source->Width,
                                             int64_t{source->Y} + source->Height});
  }
  if (from.Empty()) return 1;
  // The destination moves as far as the source was cut.
  int64_t dx = int64_t{x} + canvas->OriginX + (source ? from.Left - source->X : 0);
  // For example, a source Y of -5 is cut to 0, so dy grows by 5 and the visible rows stay in
  // place.
  int64_t dy = int64_t{y} + canvas->OriginY + (source ? from.Top - source->Y : 0);
  CanvasArea to = Canvas_AreaOf(canvas, dx, dy, from.Right - from.Left, from.Bottom - from.Top, 1);
  if (to.Empty()) return 1;
  // The second cut, by clip and buffer, moves the source start: dx = -8 with to.Left = 0 starts 8
  // columns further in.
  int64_t sx = from.Left + (to.Left - dx), sy = from.Top + (to.Top - dy);
  int64_t count = to.Right - to.Left;
  for (int64_t row = to.Top; row < to.Bottom; row++, sy++) {
    // Bitmap rows are also stored bottom-up, so source row 0 is the last one in memory.
    const uint8_t *in = bitmap->Pixels + (bitmap->Height - 1 - sy) * static_cast<int64_t>(bitmap->Stride) + 4 * sx;
    uint8_t *at = Canvas_Row(canvas, row) + 4 * to.Left;
    for (int64_t k = 0; k < count; k++, in += 4, at += 4) {
      uint32_t s = Canvas_LoadPixel(in);
      uint32_t sa = s >> 24;
      // Opaque pixels overwrite without a read, and pixels with alpha 0 are skipped whatever their
      // colour bytes hold.
      if (sa == 255) {
        Canvas_StorePixel(at, s);
      } else if (sa != 0) {
        Canvas_StorePixel(at, Canvas_Over(s, Canvas_LoadPixel(at)));
      }
    }
  }
  return 1;
}
