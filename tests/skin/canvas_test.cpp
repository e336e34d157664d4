#include "skin/canvas.h"

#include <gtest/gtest.h>

#include "skin/bitmap.h"
#include "skin/bmpfont.h"
#include "skin/systemfont.h"
#include "tests/skin/font_fixture.h"
#include "tests/support/support.h"

namespace {

struct Box {
  int Left, Top, Right, Bottom;  // inclusive; Left -1 when nothing is lit
  bool operator==(const Box &o) const {
    return Left == o.Left && Top == o.Top && Right == o.Right && Bottom == o.Bottom;
  }
};

std::ostream &operator<<(std::ostream &out, const Box &b) {
  return out << "{" << b.Left << ", " << b.Top << ", " << b.Right << ", " << b.Bottom << "}";
}

struct CanvasFixture : testing::Test {
  static constexpr int W = 20, H = 10;
  std::vector<uint32_t> Buffer;
  CanvasStruct *Canvas = nullptr;
  BitmapFontStruct *Font = nullptr;
  void SetUp() override { Attach(W, H); }
  void TearDown() override {
    if (Font) BitmapFont_Destroy(&Font);
    Canvas_Destroy(&Canvas);
    SystemFont_Release();
  }
  void Attach(int width, int height) {
    if (Canvas == nullptr) Canvas_Create(&Canvas);
    Buffer.assign(static_cast<size_t>(width) * height, 0);
    Canvas_SetBuffer(Canvas, reinterpret_cast<uint8_t *>(Buffer.data()), width, height, 4 * width);
  }
  void UseFont() {
    BitmapFont_Create(&Font);
    ASSERT_EQ(LoadTestFont(Font), 1);
  }
  int Width() const { return Canvas->Width; }
  int Height() const { return Canvas->Height; }
  // Pixel (x, y), y from the top, as 0xAARRGGBB.
  uint32_t &At(int x, int y) { return Buffer[static_cast<size_t>(Height() - 1 - y) * Width() + x]; }
  Box Lit() {
    Box b{-1, -1, -1, -1};
    for (int y = 0; y < Height(); y++) {
      for (int x = 0; x < Width(); x++) {
        if (At(x, y) == 0) continue;
        if (b.Left < 0) b = Box{x, y, x, y};
        b.Left = std::min(b.Left, x);
        b.Top = std::min(b.Top, y);
        b.Right = std::max(b.Right, x);
        b.Bottom = std::max(b.Bottom, y);
      }
    }
    return b;
  }
  int CountLit() {
    int n = 0;
    for (uint32_t p : Buffer) n += p != 0;
    return n;
  }
};

}  // namespace

TEST_F(CanvasFixture, FillsBlendSourceOverOnPremultipliedPixels) {
  RectangleStruct r{2, 2, 3, 3};
  Canvas_FillRect(Canvas, &r, 0x00FFFFFF);  // alpha 0: nothing
  EXPECT_EQ(CountLit(), 0);
  Canvas_FillRect(Canvas, &r, 0xFF102030);  // alpha 255: stored as it is
  EXPECT_EQ(At(2, 2), 0xFF102030u);
  EXPECT_EQ(At(4, 4), 0xFF102030u);
  EXPECT_EQ(At(5, 5), 0u);
  EXPECT_EQ(CountLit(), 9);
  Canvas_Clear(Canvas, nullptr);
  Canvas_FillRect(Canvas, &r, 0x80FFFFFF);  // white at 128 over transparent black
  EXPECT_EQ(At(3, 3), 0x80808080u);
  Canvas_FillRect(Canvas, &r, 0x80000000);  // black at 128 over it: 0 + 128 - Mul(128, 128) = 64
  EXPECT_EQ(At(3, 3), 0xC0404040u);
  // Every fill keeps each channel within its alpha.
  Canvas_FillRect(Canvas, &r, 0x7FFF00FF);
  uint32_t p = At(3, 3);
  for (int shift = 0; shift < 24; shift += 8) EXPECT_LE((p >> shift) & 255, p >> 24);
}

TEST_F(CanvasFixture, OriginClipAndBufferBoundEveryDrawing) {
  Canvas_SetOrigin(Canvas, -2, -3);
  RectangleStruct r{0, 0, 5, 5};
  Canvas_FillRect(Canvas, &r, 0xFFFFFFFF);
  EXPECT_EQ(Lit(), (Box{0, 0, 2, 1}));
  uint8_t *address = nullptr;
  EXPECT_EQ(Canvas_GetPixelAddress(Canvas, 2, 3, &address), 1);
  EXPECT_EQ(address, reinterpret_cast<uint8_t *>(&At(0, 0)));
  EXPECT_EQ(Canvas_GetPixelAddress(Canvas, 1, 3, &address), 0);  // (-1, 0) in the buffer
  EXPECT_EQ(address, nullptr);
  Canvas_SetOrigin(Canvas, 0, 0);
  EXPECT_EQ(Canvas_GetPixelAddress(Canvas, -1, 0, &address), 0);

  // A huge origin cannot wrap into the buffer.
  Canvas_Clear(Canvas, nullptr);
  Canvas_SetOrigin(Canvas, 2147483647, 2147483647);
  Canvas_FillRect(Canvas, &r, 0xFFFFFFFF);
  EXPECT_EQ(CountLit(), 0);
  Canvas_SetOrigin(Canvas, 0, 0);

  RectangleStruct clip{5, 2, 4, 3};
  Canvas_SetClip(Canvas, &clip);
  RectangleStruct got{};
  Canvas_GetClip(Canvas, &got);
  EXPECT_EQ(got.X, 5);
  Canvas_FillRect(Canvas, nullptr, 0xFF0000FF);  // null: the whole clip
  EXPECT_EQ(Lit(), (Box{5, 2, 8, 4}));
  RectangleStruct wide{0, 0, 20, 10};
  Canvas_FillRect(Canvas, &wide, 0xFFFFFFFF);
  EXPECT_EQ(Lit(), (Box{5, 2, 8, 4}));
  RectangleStruct part{4, 3, 2, 1};
  Canvas_Clear(Canvas, &part);
  EXPECT_EQ(At(5, 3), 0u);
  EXPECT_EQ(At(6, 3), 0xFFFFFFFFu);
}

TEST_F(CanvasFixture, FramesAreBandsOfTheClippedArea) {
  struct Case {
    RectangleStruct Rect;
    int Thickness;
    int Lit;
    Box Bounds;
  } cases[] = {
      {{1, 1, 5, 4}, 1, 14, {1, 1, 5, 4}},
      {{1, 1, 5, 4}, 2, 20, {1, 1, 5, 4}},   // more than half the height: all of it
      {{1, 1, 5, 4}, 0, 0, {-1, -1, -1, -1}},
      {{-3, 2, 6, 3}, 1, 8, {0, 2, 2, 4}},  // cut by the buffer: the band runs along the cut edge
  };
  for (const Case &c : cases) {
    Canvas_Clear(Canvas, nullptr);
    Canvas_DrawFrame(Canvas, &c.Rect, 0xFFFFFFFF, c.Thickness);
    EXPECT_EQ(CountLit(), c.Lit) << c.Thickness;
    EXPECT_EQ(Lit(), c.Bounds);
  }
  Canvas_Clear(Canvas, nullptr);
  RectangleStruct r{1, 1, 5, 4};
  Canvas_DrawFrame(Canvas, &r, 0xFFFFFFFF, 1);
  EXPECT_EQ(At(2, 2), 0u);  // the inside stays
  EXPECT_EQ(At(5, 2), 0xFFFFFFFFu);
}

TEST_F(CanvasFixture, BitmapsBlitOnlyTheOverlapAtTheirPlace) {
  BitmapStruct *bitmap = nullptr;
  Bitmap_Create(&bitmap);
  Bitmap_Resize(bitmap, 4, 3);
  Bitmap_Fill(bitmap, 255, 0, 0, 255);
  uint8_t *p = nullptr;
  Bitmap_GetPixelAddress(bitmap, 0, 0, &p);
  p[kBitmapAlpha] = 0;  // transparent: leaves the canvas
  p[kBitmapRed] = 0;
  Bitmap_GetPixelAddress(bitmap, 1, 0, &p);
  p[kBitmapRed] = 128;  // half: premultiplied red 128 at alpha 128
  p[kBitmapAlpha] = 128;
  Bitmap_GetPixelAddress(bitmap, 3, 2, &p);
  p[kBitmapGreen] = 255;  // marks the bottom-right corner

  RectangleStruct all{0, 0, 20, 10};
  Canvas_FillRect(Canvas, &all, 0xFF0000FF);
  Canvas_DrawBitmap(Canvas, bitmap, 5, 5, nullptr);
  EXPECT_EQ(At(5, 5), 0xFF0000FFu);  // untouched
  EXPECT_EQ(At(6, 5), 0xFF80007Fu);  // red 128, blue 255 - Mul(255, 128), alpha 128 + 255 - 128
  EXPECT_EQ(At(8, 7), 0xFFFFFF00u);
  EXPECT_EQ(At(9, 7), 0xFF0000FFu);

  // A source reaching outside the bitmap draws the overlap where it would have been.
  Canvas_FillRect(Canvas, &all, 0xFF0000FF);
  RectangleStruct source{2, 1, 5, 5};
  Canvas_DrawBitmap(Canvas, bitmap, 10, 2, &source);
  EXPECT_EQ(At(10, 2), 0xFFFF0000u);  // bitmap (2, 1)
  EXPECT_EQ(At(11, 3), 0xFFFFFF00u);  // bitmap (3, 2)
  EXPECT_EQ(At(12, 2), 0xFF0000FFu);
  EXPECT_EQ(At(10, 4), 0xFF0000FFu);
  RectangleStruct negative{-2, -1, 4, 3};  // cut at the top left: the overlap moves with it
  Canvas_FillRect(Canvas, &all, 0xFF0000FF);
  Canvas_DrawBitmap(Canvas, bitmap, 0, 0, &negative);
  EXPECT_EQ(At(2, 1), 0xFF0000FFu);  // bitmap (0, 0): transparent
  EXPECT_EQ(At(3, 1), 0xFF80007Fu);  // bitmap (1, 0)
  EXPECT_EQ(At(1, 1), 0xFF0000FFu);

  // Partly outside the buffer and the clip.
  Canvas_FillRect(Canvas, &all, 0xFF0000FF);
  RectangleStruct clip{0, 0, 19, 10};
  Canvas_SetClip(Canvas, &clip);
  Canvas_DrawBitmap(Canvas, bitmap, 16, 8, nullptr);
  EXPECT_EQ(At(18, 9), 0xFFFF0000u);
  EXPECT_EQ(At(19, 9), 0xFF0000FFu);
  Canvas_DrawBitmap(Canvas, bitmap, -3, -2, nullptr);
  EXPECT_EQ(At(0, 0), 0xFFFFFF00u);
  Bitmap_Destroy(&bitmap);
}

TEST_F(CanvasFixture, MeasuringBreakingAndFittingTheEllipsis) {
  UseFont();
  struct Measure {
    const char *Text;
    int Width;
  } measures[] = {{"", 0}, {"a", 2}, {"ab", 5}, {"a ", 4}, {"z", 3}, {"\t", 12}, {"aa", 5}};
  for (const Measure &m : measures) {
    int width = -1;
    Canvas_MeasureFontText(Canvas, m.Text, static_cast<int>(strlen(m.Text)), Font, &width);
    EXPECT_EQ(width, m.Width) << m.Text;
  }
  struct Break {
    const char *Text;
    int Words;
    int Width;
    int Count, Next, LineWidth;
  } breaks[] = {
      {"aaaa", 0, 7, 2, 2, 5},
      {"aaaa", 0, 8, 3, 3, 8},
      {"aa aa", 1, 7, 3, 3, 5},   // after the blank, its width before it
      {"aaaa", 1, 7, 2, 2, 5},    // no blank: a long word breaks inside
      {"a\nb", 0, 100, 1, 2, 2},  // a line feed ends the line and is passed over
      {"b", 0, 1, 1, 1, 3},       // the first character always stays
      {"ab", 0, 5, 2, 2, 5},      // kerning counts
  };
  for (const Break &b : breaks) {
    int count = -1, next = -1, lineWidth = -1;
    int length = static_cast<int>(strlen(b.Text));
    if (b.Words) {
      Canvas_BreakLineWords(Canvas, b.Text, length, Font, b.Width, &count, &next, &lineWidth);
    } else {
      Canvas_BreakLineChars(Canvas, b.Text, length, Font, b.Width, &count, &next, &lineWidth);
    }
    EXPECT_EQ(count, b.Count) << b.Text << " " << b.Width;
    EXPECT_EQ(next, b.Next) << b.Text << " " << b.Width;
    EXPECT_EQ(lineWidth, b.LineWidth) << b.Text << " " << b.Width;
  }
  // "..." takes 3 x 1 + 2 x 1 = 5.
  struct Fit {
    int Width;
    int Kept, At, LineWidth;
  } fits[] = {{10, 1, 3, 8}, {11, 2, 6, 11}, {5, 0, 0, 5}, {4, 0, 0, 5}};
  for (const Fit &f : fits) {
    int kept = -1, at = -1, lineWidth = -1;
    Canvas_FitEllipsis(Canvas, "aaaa", 4, Font, f.Width, &kept, &at, &lineWidth);
    EXPECT_EQ(kept, f.Kept) << f.Width;
    EXPECT_EQ(at, f.At) << f.Width;
    EXPECT_EQ(lineWidth, f.LineWidth) << f.Width;
  }
}

TEST_F(CanvasFixture, SingleLineFontTextIsAligned) {
  UseFont();
  struct Case {
    uint32_t Align;
    Box Expected;  // 'a' is 2 x 4
  } cases[] = {
      {kCanvasAlignTop, {0, 0, 1, 3}},
      {kCanvasAlignDown, {0, 5, 1, 8}},      // the line's top at 10 - 5
      {kCanvasAlignCenterY, {0, 3, 1, 6}},   // 10 / 2 - 5 / 2
      {kCanvasAlignTop | kCanvasAlignCenterY, {0, 0, 1, 3}},
      {kCanvasAlignTop | kCanvasAlignRight, {18, 0, 19, 3}},
      {kCanvasAlignTop | kCanvasAlignCenterX, {9, 0, 10, 3}},
      {kCanvasAlignTop | kCanvasAlignRight | kCanvasAlignCenterX, {18, 0, 19, 3}},
  };
  for (const Case &c : cases) {
    Canvas_Clear(Canvas, nullptr);
    Canvas_DrawFontText(Canvas, 0, 0, 20, 10, "a", Font, c.Align, 0xFFFFFFFF);
    EXPECT_EQ(Lit(), c.Expected) << c.Align;
  }
  // Coverage goes through the colour table: 'b' has coverage 60.
  Canvas_Clear(Canvas, nullptr);
  Canvas_DrawFontText(Canvas, 0, 0, 20, 10, "b", Font, kCanvasAlignTop, 0xFFFFFFFF);
  EXPECT_EQ(At(0, 0), 0x3C3C3C3Cu);
  Canvas_Clear(Canvas, nullptr);
  Canvas_DrawFontText(Canvas, 0, 0, 20, 10, "a", Font, kCanvasAlignTop, 0x80FF0000);
  EXPECT_EQ(At(0, 0), 0x80800000u);
  // The origin shifts the text, the clip cuts it.
  Canvas_Clear(Canvas, nullptr);
  Canvas_SetOrigin(Canvas, 3, 1);
  RectangleStruct clip{0, 0, 4, 10};
  Canvas_SetClip(Canvas, &clip);
  Canvas_DrawFontText(Canvas, 0, 0, 20, 10, "aa", Font, kCanvasAlignTop, 0xFFFFFFFF);
  EXPECT_EQ(Lit(), (Box{3, 1, 3, 4}));
}

TEST_F(CanvasFixture, MissingGlyphsAndHighBytes) {
  UseFont();
  LogCapture log;
  Canvas_DrawFontText(Canvas, 0, 0, 20, 10, "za", Font, kCanvasAlignTop, 0xFFFFFFFF);
  EXPECT_TRUE(log.Contains("Character (122) not found\n"));
  EXPECT_EQ(At(1, 1), 0xFFFF0000u);  // the box {x + 1, baseline - ascent + 1, average - 1, ascent - 1}
  EXPECT_EQ(At(2, 3), 0xFFFF0000u);
  EXPECT_EQ(At(1, 0), 0u);
  EXPECT_EQ(At(0, 1), 0u);
  EXPECT_EQ(At(3, 0), 0xFFFFFFFFu);  // and the text goes on after it
  // Bytes above 0x7F are codes 128..255.
  Canvas_Clear(Canvas, nullptr);
  log.Clear();
  Canvas_DrawFontText(Canvas, 0, 0, 20, 10, "\xE9\xC8", Font, kCanvasAlignTop, 0xFFFFFFFF);
  EXPECT_EQ(At(0, 2), 0xFFFFFFFFu);
  EXPECT_EQ(At(0, 1), 0u);
  EXPECT_TRUE(log.Contains("Character (200) not found\n")) << log.Text;
  // In single-line text a line feed is just another missing character.
  Canvas_Clear(Canvas, nullptr);
  log.Clear();
  Canvas_DrawFontText(Canvas, 0, 0, 20, 10, "a\na", Font, kCanvasAlignTop, 0xFFFFFFFF);
  EXPECT_TRUE(log.Contains("Character (10) not found\n"));
  EXPECT_EQ(At(4, 1), 0xFFFF0000u);
  EXPECT_EQ(Lit().Bottom, 3);
}

TEST_F(CanvasFixture, MultilineFontTextWrapsAndEndsInAnEllipsis) {
  UseFont();
  // Two lines fit in 10 rows; the text needs three.
  Canvas_DrawFontText(Canvas, 0, 0, 8, 10, "aa aa aa", Font, kCanvasAlignMultiline | kCanvasAlignWordbreak,
                      0xFFFFFFFF);
  std::string rows;
  for (int y = 0; y < H; y++) {
    for (int x = 0; x < 10; x++) rows += At(x, y) ? '#' : '.';
    rows += '\n';
  }
  EXPECT_EQ(rows,
            "##.##.....\n"
            "##.##.....\n"
            "##.##.....\n"
            "##.##.....\n"
            "..........\n"
            "##........\n"
            "##........\n"
            "##........\n"
            "##.#.#.#..\n"
            "..........\n");
  // A line feed starts a new line; vertical flags do not move multi-line text.
  Canvas_Clear(Canvas, nullptr);
  Canvas_DrawFontText(Canvas, 0, 0, 20, 10, "a\nb", Font, kCanvasAlignMultiline | kCanvasAlignCenterY, 0xFFFFFFFF);
  EXPECT_EQ(At(0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(At(0, 5), 0x3C3C3C3Cu);
  // Each line starts where the one before it ended.
  Attach(20, 15);
  Canvas_DrawFontText(Canvas, 0, 0, 20, 15, "a\nb\naa", Font, kCanvasAlignMultiline, 0xFFFFFFFF);
  EXPECT_EQ(At(0, 5), 0x3C3C3C3Cu);
  EXPECT_EQ(At(3, 10), 0xFFFFFFFFu);
  Attach(W, H);
  // Right-aligned lines each take their own width.
  Canvas_Clear(Canvas, nullptr);
  Canvas_DrawFontText(Canvas, 0, 0, 20, 10, "aa\na", Font, kCanvasAlignMultiline | kCanvasAlignRight, 0xFFFFFFFF);

  EXPECT_EQ(At(15, 0), 0xFFFFFFFFu);
  EXPECT_EQ(At(14, 0), 0u);
  EXPECT_EQ(At(18, 5), 0xFFFFFFFFu);
  EXPECT_EQ(At(17, 5), 0u);
  // Without word breaking a line is cut between characters.
  Canvas_Clear(Canvas, nullptr);
  Canvas_DrawFontText(Canvas, 0, 0, 8, 5, "aaaa", Font, kCanvasAlignMultiline, 0xFFFFFFFF);
  // One line: three 'a' fit but not with "...", so one 'a' and the dots.
  EXPECT_EQ(At(0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(At(3, 0), 0u);
  for (int x : {3, 5, 7}) EXPECT_EQ(At(x, 3), 0xFFFFFFFFu) << x;
  // Less than one whole line draws nothing.
  Canvas_Clear(Canvas, nullptr);
  Canvas_DrawFontText(Canvas, 0, 0, 20, 4, "a", Font, kCanvasAlignMultiline, 0xFFFFFFFF);
  EXPECT_EQ(CountLit(), 0);
}

TEST_F(CanvasFixture, SystemTextStaysInsideTheClip) {
  Attach(120, 40);
  Canvas_DrawSystemText(Canvas, 5, 5, 100, 20, "Hello World", "Tahoma", 0, -12, 0, kCanvasAlignTop, 0xFFFFFFFF);
  Box full = Lit();
  ASSERT_GE(full.Left, 5);
  EXPECT_LE(full.Right, 104);
  EXPECT_GE(full.Top, 5);
  EXPECT_LE(full.Bottom, 24);
  EXPECT_GT(full.Right - full.Left, 40);
  std::vector<uint32_t> whole = Buffer;
  // A repaint clipped to the left half touches nothing else and blends the same pixels there.
  Canvas_Clear(Canvas, nullptr);
  RectangleStruct clip{0, 0, 30, 40};
  Canvas_SetClip(Canvas, &clip);
  Canvas_DrawSystemText(Canvas, 5, 5, 100, 20, "Hello World", "Tahoma", 0, -12, 0, kCanvasAlignTop, 0xFFFFFFFF);
  EXPECT_LE(Lit().Right, 29);
  for (int y = 0; y < 40; y++)
    for (int x = 0; x < 30; x++) ASSERT_EQ(At(x, y), whole[static_cast<size_t>(39 - y) * 120 + x]) << x << "," << y;
}

TEST_F(CanvasFixture, SystemTextLayout) {
  Attach(200, 60);
  BitmapFontStruct *font = SystemFont_Select(-12);
  int ascent = 0, height = 0;
  BitmapFont_GetAscent(font, &ascent);
  BitmapFont_GetHeight(font, &height);
  // "CenterY" centres a single line (and wins over "Top").
  Canvas_DrawSystemText(Canvas, 0, 0, 200, 60, "HHHH", "Arial", 0, -12, 0,
                        kCanvasAlignCenterY | kCanvasAlignTop | kCanvasAlignCenterX | kCanvasAlignRight, 0xFFFFFFFF);
  Box b = Lit();
  EXPECT_NEAR((b.Top + b.Bottom) / 2.0, 30, 3);
  // "CenterX" wins over "Right".
  EXPECT_NEAR((b.Left + b.Right) / 2.0, 100, 3);

  // Bold is wider, underline lights a whole row under the baseline.
  Canvas_Clear(Canvas, nullptr);
  Canvas_DrawSystemText(Canvas, 0, 0, 200, 60, "HHHH", "Arial", 0, -12, 0, kCanvasAlignTop, 0xFFFFFFFF);
  Box plain = Lit();
  Canvas_Clear(Canvas, nullptr);
  Canvas_DrawSystemText(Canvas, 0, 0, 200, 60, "HHHH", "Arial", 0, -12, kCanvasStyleBold | kCanvasStyleUnderline,
                        kCanvasAlignTop, 0xFFFFFFFF);
  Box bold = Lit();
  EXPECT_GT(bold.Right, plain.Right);
  for (int x = bold.Left + 1; x < bold.Right - 1; x++) EXPECT_EQ(At(x, ascent + 1), 0xFFFFFFFFu) << x;

  // Italic leans right about the baseline: the foot of an 'I' stays, its top moves right.
  auto leftmost = [&](int y) {
    for (int x = 0; x < 200; x++)
      if (At(x, y)) return x;
    return -1;
  };
  Canvas_Clear(Canvas, nullptr);
  Canvas_DrawSystemText(Canvas, 0, 0, 200, 60, "I", "Arial", 0, -12, 0, kCanvasAlignTop, 0xFFFFFFFF);
  Box upright = Lit();
  int foot = leftmost(upright.Bottom);
  Canvas_Clear(Canvas, nullptr);
  Canvas_DrawSystemText(Canvas, 0, 0, 200, 60, "I", "Arial", 0, -12, kCanvasStyleItalic, kCanvasAlignTop, 0xFFFFFFFF);
  Box slanted = Lit();
  EXPECT_EQ(slanted.Bottom, ascent - 1);
  EXPECT_EQ(leftmost(slanted.Bottom), foot);
  EXPECT_GE(leftmost(slanted.Top) - foot, 2);

  // Multi-line text wraps at words, shows whole lines only, and the last one ends in "...":
  // its last lit columns hold only pixels just above the baseline.
  Canvas_Clear(Canvas, nullptr);
  Canvas_DrawSystemText(Canvas, 0, 0, 70, 2 * height + height / 2, "one two three four five six seven eight", "Arial",
                        0, -12, 0, kCanvasAlignMultiline, 0xFFFFFFFF);
  Box wrapped = Lit();
  EXPECT_LT(wrapped.Bottom, 2 * height);
  EXPECT_GE(wrapped.Bottom, height);
  EXPECT_LE(wrapped.Right, 69);
  int lastColumn = -1;
  for (int x = 0; x < 70; x++)
    for (int y = height; y < 2 * height; y++)
      if (At(x, y)) lastColumn = x;
  ASSERT_GT(lastColumn, 0);
  for (int x = lastColumn - 1; x <= lastColumn; x++)
    for (int y = height; y < height + ascent - 3; y++) EXPECT_EQ(At(x, y), 0u) << x << "," << y;
}

TEST(CanvasDeath, FatalReports) {
  CanvasStruct *canvas = nullptr;
  Canvas_Create(&canvas);
  uint32_t pixels[4] = {};
  auto *bits = reinterpret_cast<uint8_t *>(pixels);
  EXPECT_EXIT(Canvas_SetBuffer(canvas, bits, -1, 1, 4), testing::ExitedWithCode(1), "ABORT: .*Invalid width \\(-1\\)");
  EXPECT_EXIT(Canvas_SetBuffer(canvas, bits, 1, -1, 4), testing::ExitedWithCode(1), "ABORT: .*Invalid height \\(-1\\)");
  EXPECT_EXIT(Canvas_SetBuffer(canvas, bits, 2, 2, 7), testing::ExitedWithCode(1),
              "ABORT: .*Invalid scanline \\(7\\), width \\(2\\)");
  Canvas_SetBuffer(canvas, bits, 2, 2, 8);
  EXPECT_EXIT(Canvas_DrawSystemText(canvas, 0, 0, 2, 2, nullptr, "A", 0, 0, 0, 0, 0), testing::ExitedWithCode(1),
              "ABORT: .*Pointer is NULL");
  EXPECT_EXIT(Canvas_DrawSystemText(canvas, 0, 0, 2, 2, "x", nullptr, 0, 0, 0, 0, 0), testing::ExitedWithCode(1),
              "ABORT: .*Pointer is NULL");
  // A null buffer or a zero size detaches, keeping the origin.
  Canvas_SetOrigin(canvas, 3, 4);
  Canvas_SetBuffer(canvas, nullptr, 2, 2, 8);
  uint8_t *got = bits;
  int width = -1, height = -1, scanline = -1;
  Canvas_GetBuffer(canvas, &got, &width, &height, &scanline);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(width + height + scanline, 0);
  RectangleStruct clip{1, 1, 1, 1};
  Canvas_GetClip(canvas, &clip);
  EXPECT_EQ(clip.Width, 0);
  int x = 0, y = 0;
  Canvas_GetOrigin(canvas, &x, &y);
  EXPECT_EQ(x, 3);
  Canvas_FillRect(canvas, nullptr, 0xFFFFFFFF);  // nothing to draw on: still 1, no crash
  Canvas_Destroy(&canvas);
  EXPECT_EQ(canvas, nullptr);
}
