// The drawing surface of the skin: a view on a premultiplied BGRA pixel buffer it does not own
// (rows bottom-up), with a drawing origin and a clip rectangle. Controls paint through it: clear,
// fill, frame, bitmap blits, system text and bitmap-font text.
#pragma once
#include <cstdint>

#include "runtime/core.h"
#include "skin/rectangle.h"

struct BitmapStruct;
struct BitmapFontStruct;

extern const char kCanvasTag[];  // "CanvasStruct"

struct CanvasStruct {
  const char *ClassCheck;
  uint8_t *Bits;  // not owned; null when no buffer is attached
  int32_t OriginX;
  int32_t OriginY;
  int32_t Width;
  int32_t Height;
  int32_t Scanline;        // bytes from one row to the next, at least 4 x Width
  RectangleStruct Clip;    // buffer coordinates; the origin does not apply
  uint32_t ColorTable[256];  // the text colour scaled by each coverage, premultiplied BGRA
};

// Alignment flags (the skin's words for them).
constexpr uint32_t kCanvasAlignLeft = 0;
constexpr uint32_t kCanvasAlignDown = 0;
constexpr uint32_t kCanvasAlignRight = 1;
constexpr uint32_t kCanvasAlignTop = 2;
constexpr uint32_t kCanvasAlignCenterX = 4;
constexpr uint32_t kCanvasAlignCenterY = 8;
constexpr uint32_t kCanvasAlignMultiline = 16;
constexpr uint32_t kCanvasAlignWordbreak = 32;

// Style flags of system text.
constexpr uint32_t kCanvasStyleItalic = 1;
constexpr uint32_t kCanvasStyleBold = 2;
constexpr uint32_t kCanvasStyleUnderline = 4;

// Every operation takes the canvas first and returns 1; null handles, null texts and
// out-pointers, negative sizes and a short scanline are fatal reports. Colours are 0xAARRGGBB,
// not premultiplied; rectangles are {x, y, width, height}.

int Canvas_Create(CanvasStruct **canvas);
// Frees the canvas, never its buffer, and clears the handle.
int Canvas_Destroy(CanvasStruct **canvas);
// Attaches the buffer and sets the clip to all of it; null bits or a zero size detach instead.
// The origin is kept.
int Canvas_SetBuffer(CanvasStruct *canvas, uint8_t *bits, int width, int height, int scanline);
int Canvas_GetBuffer(CanvasStruct *canvas, uint8_t **bits, int *width, int *height, int *scanline);
int Canvas_GetScanline(CanvasStruct *canvas, int *scanline);
int Canvas_SetOrigin(CanvasStruct *canvas, int x, int y);
int Canvas_GetOrigin(CanvasStruct *canvas, int *x, int *y);
int Canvas_SetClip(CanvasStruct *canvas, const RectangleStruct *rect);
int Canvas_GetClip(CanvasStruct *canvas, RectangleStruct *rect);
// 1 with the address of the pixel at (x, y) plus the origin; 0 (null) outside the buffer. The
// clip is not consulted; the next row down lies Scanline bytes lower.
int Canvas_GetPixelAddress(CanvasStruct *canvas, int x, int y, uint8_t **address);

// rect null: the whole clip. Otherwise rect shifted by the origin, within clip and buffer.
int Canvas_Clear(CanvasStruct *canvas, const RectangleStruct *rect);
int Canvas_FillRect(CanvasStruct *canvas, const RectangleStruct *rect, uint32_t colour);
// The band of the clipped area within thickness pixels of its edges; below 1 draws nothing.
int Canvas_DrawFrame(CanvasStruct *canvas, const RectangleStruct *rect, uint32_t colour, int thickness);
// The source rectangle (null: all) of a premultiplied bitmap, its top-left corner at (x, y) plus
// the origin, source over.
int Canvas_DrawBitmap(CanvasStruct *canvas, BitmapStruct *bitmap, int x, int y, const RectangleStruct *source);

// Text in the built-in system fonts: height as a Windows font gives it (negative: character
// height, positive: cell height, 0: the default); one face stands in for every face name.
int Canvas_DrawSystemText(CanvasStruct *canvas, int x, int y, int width, int height, const char *text,
                          const char *faceName, int fontWidth, int fontHeight, uint32_t style, uint32_t align,
                          uint32_t colour);
// Text in a bitmap font with kerning, alignment, wrapping and a trailing "..." ellipsis. Text
// bytes are character codes 0..255.
int Canvas_DrawFontText(CanvasStruct *canvas, int x, int y, int width, int height, const char *text,
                        BitmapFontStruct *font, uint32_t align, uint32_t colour);

// The width the first length bytes of text take in the font: the largest right edge reached.
int Canvas_MeasureFontText(CanvasStruct *canvas, const char *text, int length, BitmapFontStruct *font, int *width);
// One line of at most width pixels from text: count bytes stay on it (a line feed ends it and is
// not counted), next is where the following line begins, lineWidth what the kept bytes take.
int Canvas_BreakLineChars(CanvasStruct *canvas, const char *text, int length, BitmapFontStruct *font, int width,
                          int *count, int *next, int *lineWidth);
// The same, breaking after the last blank, tab or carriage return when there is one.
int Canvas_BreakLineWords(CanvasStruct *canvas, const char *text, int length, BitmapFontStruct *font, int width,
                          int *count, int *next, int *lineWidth);
// How many of the count bytes stay before a "..." within width (kept), and where the ellipsis
// goes (ellipsisX, from the line's start); kept 0 with ellipsisX 0 when only "..." fits or
// not even that. lineWidth is the kept bytes plus the ellipsis.
int Canvas_FitEllipsis(CanvasStruct *canvas, const char *text, int count, BitmapFontStruct *font, int width, int *kept,
                       int *ellipsisX, int *lineWidth);
