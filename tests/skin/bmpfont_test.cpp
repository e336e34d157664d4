/*
 * Loads bitmap fonts from a text description and a BMP sheet and checks metrics, glyph lookup,
 * kerning, limits and the state a failed load leaves. The description is a header of ascent,
 * descent, average width, character count and pair count, then a line per glyph, then a line per
 * pair. Several tests load repeatedly into the fixture's one font, so a load has to replace or
 * empty what was there before. The last test runs the built-in fonts through the same lookup
 * calls.
 */
#include "skin/bmpfont.h"

#include <gtest/gtest.h>

#include "skin/systemfont.h"
#include "tests/skin/font_fixture.h"
#include "tests/support/support.h"

namespace {

struct FontFixture : testing::Test {
  BitmapFontStruct *Font = nullptr;
  void SetUp() override { BitmapFont_Create(&Font); }
  void TearDown() override { BitmapFont_Destroy(&Font); }
};

}  // namespace

TEST_F(FontFixture, LoadsMetricsGlyphsAndKerning) {
  ASSERT_EQ(LoadTestFont(Font), 1);
  EXPECT_EQ(BitmapFont_IsLoaded(Font), 1);
  int height = 0, ascent = 0, average = 0;
  BitmapFont_GetHeight(Font, &height);
  BitmapFont_GetAscent(Font, &ascent);
  BitmapFont_GetAverageWidth(Font, &average);
  EXPECT_EQ(height, 5);
  EXPECT_EQ(ascent, 4);
  EXPECT_EQ(average, 3);

  BitmapFontGlyphStruct *glyph = nullptr;
  ASSERT_EQ(BitmapFont_GetGlyph(Font, 'b', &glyph), 1);
  EXPECT_EQ(glyph->Width, 3);
  EXPECT_EQ(glyph->Height, 4);
  EXPECT_EQ(glyph->XAdvance, 4);
  EXPECT_EQ(glyph->YOffset, 4);
  for (int k = 0; k < 12; k++) EXPECT_EQ(glyph->Coverage[k], 60) << k;  // (B + G + R) / 3
  // The coverage was copied into the font's own block.
  EXPECT_GE(glyph->Coverage, Font->Pixels);
  EXPECT_LT(glyph->Coverage, Font->Pixels + Font->PixelBytes);
  // One byte per glyph pixel, added up over five glyphs: 2 x 4 for 'a', 3 x 4 for 'b', 4 for code
  // 233 and two of a single pixel.
  EXPECT_EQ(Font->PixelBytes, 8 + 12 + 1 + 1 + 4);
  ASSERT_EQ(BitmapFont_GetGlyph(Font, 233, &glyph), 1);
  // Its rectangle is the top two rows of the sheet: rows from the top, all lit.
  EXPECT_EQ(std::vector<uint8_t>(glyph->Coverage, glyph->Coverage + 4), std::vector<uint8_t>(4, 255));
  EXPECT_EQ(BitmapFont_GetGlyph(Font, 'z', &glyph), 0);
  EXPECT_EQ(glyph, nullptr);
  EXPECT_EQ(BitmapFont_GetGlyph(Font, 65535, &glyph), 0);

  int amount = 7;
  EXPECT_EQ(BitmapFont_GetKerning(Font, 'a', 'b', &amount), 1);
  EXPECT_EQ(amount, -1);
  // A pair without an entry returns 0 and also sets the amount to 0, replacing the -1 left by the
  // call before.
  EXPECT_EQ(BitmapFont_GetKerning(Font, 'b', 'a', &amount), 0);  // both have glyphs, not listed
  EXPECT_EQ(amount, 0);
  EXPECT_EQ(BitmapFont_GetKerning(Font, 'a', 'z', &amount), 0);
  EXPECT_EQ(BitmapFont_GetKerning(Font, 65535, 'a', &amount), 0);
}

TEST_F(FontFixture, FirstListingOfAPairWinsAndNoPairsMeansNoArray) {
  std::string info = TestFontInfo();
  // The nine new characters promise 5 glyphs and 3 pairs, so the a-b pair appended below is read
  // and meets the earlier listing of -1.
  info.replace(0, 9, "4 1 3 5 3");
  info += "97 98 5\n";
  ASSERT_EQ(LoadTestFont(Font, info), 1);
  int amount = 0;
  BitmapFont_GetKerning(Font, 'a', 'b', &amount);
  EXPECT_EQ(amount, -1);

  std::string plain = "4 1 3 1 0\n97 0 0 2 4 0 4 3 0\n";
  ASSERT_EQ(LoadTestFont(Font, plain), 1);
  EXPECT_EQ(Font->KerningPairs, nullptr);
  EXPECT_EQ(BitmapFont_GetKerning(Font, 'a', 'a', &amount), 0);
  // A reload started from empty: 'b' of the first load is gone.
  BitmapFontGlyphStruct *glyph = nullptr;
  EXPECT_EQ(BitmapFont_GetGlyph(Font, 'b', &glyph), 0);
}

TEST_F(FontFixture, EdgesOfTheRectangleAndTheCodes) {
  // The sheet is 16 x 4 pixels. Width 2 at x = 14 ends at 16 and fits, at x = 15 it would end at
  // 17; height 2 at y = 2 ends at 4 and fits, at y = 3 it does not. Character codes stop at 65534.
  struct Case {
    const char *Line;
    int Loads;
  } cases[] = {
      {"65534 0 0 2 4 0 4 3 0", 1},
      {"97 14 0 2 4 0 4 3 0", 1},  // ends at the right edge
      {"97 0 2 2 2 0 4 3 0", 1},   // ends at the bottom edge
      {"97 15 0 2 4 0 4 3 0", 0},
      {"97 0 3 2 2 0 4 3 0", 0},
      {"97 0 0 0 4 0 4 3 0", 0},
      {"97 -1 0 2 4 0 4 3 0", 0},
      {"97 2147483647 0 2 4 0 4 3 0", 0},  // x + width beyond 32 bits
      {"65535 0 0 2 4 0 4 3 0", 0},
      {"-1 0 0 2 4 0 4 3 0", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Line);
    LogCapture log;
    EXPECT_EQ(LoadTestFont(Font, std::string("4 1 3 1 0\n") + c.Line + "\n"), c.Loads) << log.Text;
    EXPECT_EQ(BitmapFont_IsLoaded(Font), c.Loads);
  }
}

// Every broken description fails with its line and leaves an empty font.
TEST_F(FontFixture, BrokenDescriptionsLeaveAnEmptyFont) {
  // A glyph line that loads by itself, so a case built on it fails for the part it changes.
  const std::string glyph = "97 0 0 2 4 0 4 3 0\n";
  struct Case {
    const char *Name;
    std::string Info;
    const char *Line;
  } cases[] = {
      {"trailing blank", "4 1 3 1 0\n97 0 0 2 4 0 4 3 0 \n", "Failed to parse char line from INFO file ()"},
      {"tab between", "4 1 3 1 0\n97\t0 0 2 4 0 4 3 0\n", "Failed to parse char line"},
      {"plus sign", "4 1 3 1 0\n+97 0 0 2 4 0 4 3 0\n", "Failed to parse char line"},
      {"too few numbers", "4 1 3 1 0\n97 0 0 2 4 0 4 3\n", "Failed to parse char line"},
      {"above 32 bits", "4 1 3 1 0\n97 0 0 2 4 0 4 2147483648 0\n", "Failed to parse char line"},
      {"below 32 bits", "4 1 3 1 0\n97 0 0 2 4 0 4 -2147483649 0\n", "Failed to parse char line"},
      {"empty", "", "Failed to read header from INFO file ()"},
      {"header", "4 1 3 1\n" + glyph, "Failed to parse header line from INFO file ()"},
      {"ascent", "0 1 3 1 0\n" + glyph, "Invalid bitmap font ascent (0)"},
      {"descent", "4 -1 3 1 0\n" + glyph, "Invalid bitmap font descent (-1)"},
      {"average", "4 1 0 1 0\n" + glyph, "Invalid bitmap font average character width (0)"},
      {"no characters", "4 1 3 0 0\n", "Invalid bitmap font character count (0)"},
      {"65536 characters", "4 1 3 65536 0\n", "Invalid bitmap font character count (65536)"},
      {"negative pairs", "4 1 3 1 -1\n" + glyph, "Invalid bitmap kerning pair count (-1)"},
      {"pairs the text cannot hold", "4 1 3 1 2000000000\n" + glyph, "Invalid bitmap kerning pair count (2000000000)"},
      {"missing glyph line", "4 1 3 2 0\n" + glyph, "Failed to read glyph info from INFO file ()"},
      {"repeated", "4 1 3 2 0\n" + glyph + glyph, "Repeated character code (97) at (, 3)"},
      {"invalid code", "4 1 3 2 0\n" + glyph + "65535 0 0 1 1 0 0 1 0\n", "Invalid character code (65535) at (, 3)"},
      {"out of the sheet", "4 1 3 1 0\n97 15 0 2 4 0 4 3 0\n", "Glyph (97) rectangle(15,0,2,4) is out of bitmap(16,4)"},
      {"missing pair line", "4 1 3 1 2\n" + glyph + "97 97 1\n", "Failed to read kerning pair info from INFO file ()"},
      {"bad pair line", "4 1 3 1 1\n" + glyph + "97 97\n", "Failed to parse kerning pair line from INFO file ()"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // A good font goes in first; otherwise the empty state checked below could simply be left over
    // from the previous failure.
    ASSERT_EQ(LoadTestFont(Font), 1);
    LogCapture log;
    EXPECT_EQ(LoadTestFont(Font, c.Info), 0);
    EXPECT_TRUE(log.Contains(c.Line)) << log.Text;
    EXPECT_EQ(BitmapFont_IsLoaded(Font), 0);
    // Neither a real height nor the expected 0, so the getter has to write its result.
    int height = -1;
    BitmapFont_GetHeight(Font, &height);
    EXPECT_EQ(height, 0);
    BitmapFontGlyphStruct *g = nullptr;
    EXPECT_EQ(BitmapFont_GetGlyph(Font, 'a', &g), 0);
    EXPECT_EQ(Font->KerningPairs, nullptr);
  }
  LogCapture log;
  std::string info = TestFontInfo();
  // Long enough for the 54 header bytes but not starting with BM, next to a valid description, so
  // the failure comes from the sheet alone.
  uint8_t junk[60] = {'X'};
  EXPECT_EQ(BitmapFont_LoadFromBuffers(Font, info.data(), static_cast<int>(info.size()), junk, sizeof(junk)), 0);
  EXPECT_TRUE(log.Contains("Failed to load BMP file from buffer"));
}

// Glyphs that each cover a whole 4096 x 4096 sheet would need 32 MB of coverage: refused before
// that block is allocated.
TEST_F(FontFixture, CoverageTotalIsBounded) {
  TestBmp sheet;
  sheet.Width = 4096;
  sheet.Height = 4096;
  sheet.Bits = 8;
  sheet.Compression = 1;
  sheet.Pixels = {0, 1};  // all palette colour 0
  std::vector<uint8_t> bmp = MakeBmp(sheet);
  // Two glyphs of 4096 x 4096 = 16 MB each, though the sheet holds that area once. Rectangles may
  // overlap, so staying inside the sheet does not limit the total.
  std::string info = "4 1 3 2 0\n0 0 0 4096 4096 0 0 1 0\n1 0 0 4096 4096 0 0 1 0\n";
  int64_t blocks, bytes, peakBlocks, peakBefore, peakAfter;
  Memory_GetUsage(&blocks, &bytes, &peakBlocks, &peakBefore);
  LogCapture log;
  EXPECT_EQ(BitmapFont_LoadFromBuffers(Font, info.data(), static_cast<int>(info.size()), bmp.data(),
                                       static_cast<int>(bmp.size())),
            0);
  EXPECT_TRUE(log.Contains("coverage bytes")) << log.Text;
  Memory_GetUsage(&blocks, &bytes, &peakBlocks, &peakAfter);
  // Only the sheet itself (64 MB) was decoded; no 32 MB block on top of it.
  EXPECT_LT(peakAfter - bytes, int64_t{64} * 1024 * 1024 + (1 << 20));
}

// The built-in text fonts are bitmap fonts too: every size loads through this loader.
TEST(SystemFont, EveryBuiltInSizeLoads) {
  for (int k = 0; k < kSystemFontDataCount; k++) {
    SCOPED_TRACE(kSystemFontData[k].EmSize);
    // A negative size selects by em size, a positive one by cell height.
    BitmapFontStruct *font = SystemFont_Select(-kSystemFontData[k].EmSize);
    ASSERT_NE(font, nullptr);
    BitmapFontGlyphStruct *glyph = nullptr;
    ASSERT_EQ(BitmapFont_GetGlyph(font, 'W', &glyph), 1);
    int lit = 0;
    for (int i = 0; i < glyph->Width * glyph->Height; i++) lit += glyph->Coverage[i] > 128;
    // More solid pixels than one row could hold, so a blank or single-row glyph fails.
    EXPECT_GT(lit, glyph->Width);
    EXPECT_EQ(BitmapFont_GetGlyph(font, 0xE9, &glyph), 1);  // Latin-1 letters are there
  }
  // A cell height picks the font whose ascent + descent is nearest.
  BitmapFontStruct *font = SystemFont_Select(15);
  int height = 0;
  BitmapFont_GetHeight(font, &height);
  EXPECT_LE(std::abs(height - 15), 1);
  SystemFont_Release();
}
