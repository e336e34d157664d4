// A tiny bitmap font for the skin tests whose glyphs are solid blocks, so every drawn pixel
// can be predicted: ascent 4, descent 1, average width 3.
//   'a' 2x4 (xadvance 3)   'b' 3x4 (xadvance 4)   '.' 1x1 (xadvance 1)   ' ' 1x1 empty (xadvance 2)
//   233 (a byte above 0x7F) 2x2 at y offset 2 (xadvance 3)
// with kerning pairs (a, b) -1 and (., .) 1.
#pragma once
#include <string>

#include "skin/bitmap.h"
#include "skin/bmpfont.h"
#include "tests/skin/bmp_writer.h"

// The sheet: a 24-bit image 16 wide, 4 high; glyph cells at x 0 ('a'), 3 ('b'), 7 ('.'),
// 9 (' ', black), 11 (233). Lit pixels are white except 'b', which is (30, 60, 90) so its
// coverage is (30 + 60 + 90) / 3 = 60.
inline std::vector<uint8_t> TestFontSheet() {
  TestBmp layout;
  layout.Width = 16;
  layout.Height = 4;
  int row = static_cast<int>(Bitmap_ScanlineSize(24, 16));
  layout.Pixels.assign(static_cast<size_t>(row) * 4, 0);
  auto lit = [&](int x, int y, uint8_t b, uint8_t g, uint8_t r) {
    size_t at = static_cast<size_t>(3 - y) * row + 3 * x;  // bottom-up
    layout.Pixels[at] = b;
    layout.Pixels[at + 1] = g;
    layout.Pixels[at + 2] = r;
  };
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 2; x++) lit(x, y, 255, 255, 255);
    for (int x = 3; x < 6; x++) lit(x, y, 30, 60, 90);
  }
  lit(7, 0, 255, 255, 255);
  for (int y = 0; y < 2; y++)
    for (int x = 11; x < 13; x++) lit(x, y, 255, 255, 255);
  return MakeBmp(layout);
}

inline std::string TestFontInfo() {
  return "4 1 3 5 2\n"
         "97 0 0 2 4 0 4 3 0\n"
         "98 3 0 3 4 0 4 4 0\n"
         "46 7 0 1 1 0 1 1 0\n"
         "32 9 0 1 1 0 1 2 0\n"
         "233 11 0 2 2 0 2 3 0\n"
         "97 98 -1\n"
         "46 46 1\n";
}

inline int LoadTestFont(BitmapFontStruct *font, const std::string &info = TestFontInfo()) {
  std::vector<uint8_t> sheet = TestFontSheet();
  return BitmapFont_LoadFromBuffers(font, info.data(), static_cast<int>(info.size()), sheet.data(),
                                    static_cast<int>(sheet.size()));
}
