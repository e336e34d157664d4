// Bitmap fonts: glyphs cut from one BMP image (light on dark) placed by a ".info" text of
// metrics, glyph rectangles and kerning pairs. The canvas draws text with them.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct PoolStruct;

constexpr int kBitmapFontCodes = 65535;      // codes 0..65534; 65535 never has a glyph
constexpr int64_t kBitmapFontMaxPixels = 16777216;  // coverage bytes of all glyphs together

struct BitmapFontGlyphStruct {
  uint8_t *Coverage;  // Width x Height bytes, rows from the top, 0 transparent to 255 full
  int32_t Width;
  int32_t Height;
  int32_t XOffset;
  int32_t YOffset;
  int32_t XAdvance;
  int32_t YAdvance;
};

struct BitmapFontKerningStruct {
  uint16_t First;
  uint16_t Second;
  int32_t Amount;
};
static_assert(sizeof(BitmapFontKerningStruct) == 8);

struct BitmapFontStruct {
  const char *ClassCheck;
  PoolStruct *GlyphPool;  // owned, 64 glyphs a chunk
  uint8_t *Pixels;        // owned: every glyph's coverage in one block
  int32_t PixelBytes;
  int32_t Ascent;
  int32_t Descent;
  int32_t AverageWidth;
  BitmapFontGlyphStruct *Glyphs[kBitmapFontCodes];
  BitmapFontKerningStruct *KerningPairs;  // owned
  int32_t KerningPairCount;
};

extern const char kBitmapFontTag[];  // "BitmapFontStruct"

int BitmapFont_Create(BitmapFontStruct **font);
int BitmapFont_Destroy(BitmapFontStruct **font);
// Builds the font from an info text and BMP bytes: 1 when built, else 0 with one log line for
// the reason and an empty font (no partial font is ever kept).
int BitmapFont_LoadFromBuffers(BitmapFontStruct *font, const char *info, int infoLength, const void *bmp,
                               int bmpLength);
// 1 after a successful load.
int BitmapFont_IsLoaded(BitmapFontStruct *font);
int BitmapFont_GetHeight(BitmapFontStruct *font, int *height);
int BitmapFont_GetAscent(BitmapFontStruct *font, int *ascent);
int BitmapFont_GetAverageWidth(BitmapFontStruct *font, int *width);
// 1 with the glyph of code; 0 (null) when code is 65535 or above or has no glyph.
int BitmapFont_GetGlyph(BitmapFontStruct *font, uint32_t code, BitmapFontGlyphStruct **glyph);
// 1 with the amount of the first listed pair (first, second); 0 (amount 0) when either code has
// no glyph or the pair is not listed.
int BitmapFont_GetKerning(BitmapFontStruct *font, uint32_t first, uint32_t second, int *amount);
