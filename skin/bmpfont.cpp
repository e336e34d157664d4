// Bitmap-font loader. The info text is read line by line and every line must hold exactly its
// count of integers; the glyph rectangles are checked against the image and the coverage total
// against a ceiling in 64 bits before the one coverage block is allocated. Any bad line discards
// the whole font.
#include "skin/bmpfont.h"

#include "runtime/pool.h"
#include "runtime/textlist.h"
#include "skin/bitmap.h"

// Turns an info text and a BMP image into a table of glyph records indexed by character code.
// BitmapFont_LoadFromBuffers empties the font, decodes the image, hands the text to a line reader
// and lets BuildFont do the rest; a failed build goes through ResetFont again. Glyph records live
// in the font's pool and their coverage in one shared block, so the decoded image is needed only
// while loading. A non-null Pixels marks a loaded font, and the getters only read what the last
// load left.
const char kBitmapFontTag[] = "BitmapFontStruct";

namespace {

constexpr int kGlyphChunk = 64;
constexpr int kInfoLineSize = 256;
// In order: ascent, descent, average width, glyph count, kerning pair count.
constexpr int kHeaderFields = 5;
// In order: code, x, y, width, height, x offset, y offset, x advance, y advance. This is the
// largest of the three counts, so it also sizes BuildFont's value array.
constexpr int kGlyphFields = 9;
constexpr int kKerningFields = 3;
constexpr int kShortestKerningLine = 5;
// The loader is not told its file names; the messages that name the INFO file show this.
constexpr const char kInfoName[] = "";

// Exactly count integers: each after blanks or line feeds, one optional '-', digits, within
// 32 bits; nothing after the last. Tabs and '+' do not parse.
int ParseIntegers(const char *line, int32_t *values, int count) {
  // Values are written as they are parsed, so after a 0 the first entries may already be
  // overwritten. No separator is demanded before a '-': "5-3" read with count 2 gives 5 and -3.
  const char *at = line;
  for (int k = 0; k < count; k++) {
    while (*at == ' ' || *at == '\n') at++;
    int negative = 0;
    if (*at == '-') {
      negative = 1;
      at++;
    }
    if (*at < '0' || *at > '9') return 0;
    int64_t value = 0;
    while (*at >= '0' && *at <= '9') {
      value = value * 10 + (*at - '0');
      // Checked after every digit, so value never exceeds 2147483648 before the next
      // multiplication and the 64-bit sum cannot overflow however long the digit run is. The one
      // extra unit lets "-2147483648" through; without the sign the same digits fail the range
      // test below.
      if (value > int64_t{INT32_MAX} + 1) return 0;
      at++;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return 0;
    values[k] = static_cast<int32_t>(value);
  }
  return *at == 0;
}

// Returns the font to its empty state from any stage of a load, which is why each block is tested
// for null. The freed sizes come from PixelBytes and KerningPairCount, so those must match their
// blocks whenever a pointer is set.
void ResetFont(BitmapFontStruct *font) {
  Pool_Reset(font->GlyphPool);
  if (font->Pixels != nullptr) Memory_Free(font->Pixels, font->PixelBytes, 1, CORE_SITE);
  if (font->KerningPairs != nullptr) {
    Memory_Free(font->KerningPairs, static_cast<int64_t>(sizeof(BitmapFontKerningStruct)) * font->KerningPairCount, 1,
                CORE_SITE);
  }
  font->Pixels = nullptr;
  font->PixelBytes = 0;
  font->KerningPairs = nullptr;
  font->KerningPairCount = 0;
  font->Ascent = 0;
  font->Descent = 0;
  font->AverageWidth = 0;
  // The records these entries point to went with the pool reset, so a stale entry would dangle and
  // would also make the next load report a repeated code.
  for (BitmapFontGlyphStruct *&glyph : font->Glyphs) glyph = nullptr;
}

// Steps 4 to 7 of a load; the caller owns the bitmap and the reader and resets on 0.
int BuildFont(BitmapFontStruct *font, BitmapStruct *image, TextListStruct *reader, int infoLength) {
  char line[kInfoLineSize];
  int32_t v[kGlyphFields];
  if (!TextList_ReadLine(reader, line, sizeof(line))) {
    Core_Print("Failed to read header from INFO file (%s)\n", kInfoName);
    return 0;
  }
  if (!ParseIntegers(line, v, kHeaderFields)) {
    Core_Print("Failed to parse header line from INFO file (%s)\n", kInfoName);
    return 0;
  }
  if (v[0] <= 0) return Core_Print("Invalid bitmap font ascent (%d)\n", v[0]), 0;
  if (v[1] <= 0) return Core_Print("Invalid bitmap font descent (%d)\n", v[1]), 0;
  if (v[2] <= 0) return Core_Print("Invalid bitmap font average character width (%d)\n", v[2]), 0;
  if (v[3] < 1 || v[3] > kBitmapFontCodes) {
    return Core_Print("Invalid bitmap font character count (%d)\n", v[3]), 0;
  }
  // A kerning line takes at least 5 bytes ("0 0 0"), so a count the text cannot hold is refused
  // before its array is allocated.
  if (v[4] < 0 || static_cast<int64_t>(v[4]) * kShortestKerningLine > infoLength) {
    return Core_Print("Invalid bitmap kerning pair count (%d)\n", v[4]), 0;
  }
  font->Ascent = v[0];
  font->Descent = v[1];
  font->AverageWidth = v[2];
  int characters = v[3];
  int pairs = v[4];
  if (pairs > 0) {
    // The array and its count are set together because any later refusal leads to ResetFont, which
    // computes the size to free from the count.
    font->KerningPairs = static_cast<BitmapFontKerningStruct *>(
        Memory_Alloc(static_cast<int64_t>(sizeof(BitmapFontKerningStruct)) * pairs, 1, CORE_SITE));
    font->KerningPairCount = pairs;
  }

  int64_t total = 0;
  for (int n = 1; n <= characters; n++) {
    if (!TextList_ReadLine(reader, line, sizeof(line))) {
      Core_Print("Failed to read glyph info from INFO file (%s)\n", kInfoName);
      return 0;
    }
    if (!ParseIntegers(line, v, kGlyphFields)) {
      Core_Print("Failed to parse char line from INFO file (%s)\n", kInfoName);
      return 0;
    }
    int32_t code = v[0];
    if (code < 0 || code >= kBitmapFontCodes) {
      Core_Print("Invalid character code (%d) at (%s, %d)\n", code, kInfoName, n + 1);
      return 0;
    }
    // The copy loop walks the table and would find only the later of two glyphs with one code,
    // while total would have counted both.
    if (font->Glyphs[code] != nullptr) {
      Core_Print("Repeated character code (%d) at (%s, %d)\n", code, kInfoName, n + 1);
      return 0;
    }
    auto *glyph = static_cast<BitmapFontGlyphStruct *>(Pool_Alloc(font->GlyphPool, sizeof(BitmapFontGlyphStruct), CORE_SITE));
    *glyph = BitmapFontGlyphStruct{nullptr, v[3], v[4], v[5], v[6], v[7], v[8]};
    // The record enters the table before its rectangle is checked; a refusal below is undone by
    // the caller's ResetFont.
    font->Glyphs[code] = glyph;
    int64_t x = v[1], y = v[2], width = v[3], height = v[4];
    // The sums are 64-bit, so an x and width near the 32-bit limit cannot wrap around and pass.
    // For an image 100 wide, x 90 with width 10 is accepted and width 11 refused.
    if (x < 0 || y < 0 || width < 1 || height < 1 || x + width > image->Width || y + height > image->Height) {
      Core_Print("Glyph (%d) rectangle(%d,%d,%d,%d) is out of bitmap(%d,%d)\n", code, v[1], v[2], v[3], v[4],
                 image->Width, image->Height);
      return 0;
    }
    // Coverage temporarily holds the address of the glyph's top left pixel in the image; the copy
    // loop replaces it with the final address.
    Bitmap_GetPixelAddress(image, v[1], v[2], &glyph->Coverage);
    total += width * height;
    // Rectangles may overlap, so many glyphs can each cover the whole image and the sum is not
    // bounded by the image size. The ceiling also makes the later cast to 32 bits lossless.
    if (total > kBitmapFontMaxPixels) {
      Core_Print("Bitmap font glyphs exceed %d coverage bytes (code %d)\n", static_cast<int>(kBitmapFontMaxPixels), code);
      return 0;
    }
  }
  for (int k = 0; k < pairs; k++) {
    if (!TextList_ReadLine(reader, line, sizeof(line))) {
      Core_Print("Failed to read kerning pair info from INFO file (%s)\n", kInfoName);
      return 0;
    }
    if (!ParseIntegers(line, v, kKerningFields)) {
      Core_Print("Failed to parse kerning pair line from INFO file (%s)\n", kInfoName);
      return 0;
    }
    font->KerningPairs[k] = BitmapFontKerningStruct{static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), v[2]};
  }

  // Allocated only after all lines have passed. With at least one glyph of at least one pixel,
  // total is 1 or more.
  font->Pixels = static_cast<uint8_t *>(Memory_Alloc(total, 1, CORE_SITE));
  font->PixelBytes = static_cast<int32_t>(total);
  uint8_t *out = font->Pixels;
  int stride = image->Stride;
  // Glyphs are packed in code order, not in the order of the text. Each takes Width x Height bytes
  // without padding, so a reader steps from row to row by Width.
  for (BitmapFontGlyphStruct *glyph : font->Glyphs) {
    if (glyph == nullptr) continue;
    const uint8_t *row = glyph->Coverage;  // image pixel (x, y); the next row down is one stride lower
    glyph->Coverage = out;
    for (int32_t r = 0; r < glyph->Height; r++, row -= stride) {
      for (int32_t c = 0; c < glyph->Width; c++) {
        const uint8_t *p = row + 4 * c;
        *out++ = static_cast<uint8_t>((p[kBitmapBlue] + p[kBitmapGreen] + p[kBitmapRed]) / 3);
      }
    }
  }
  return 1;
}

}  // namespace

int BitmapFont_Create(BitmapFontStruct **font) {
  CORE_CHECK_POINTER(font);
  BitmapFontStruct *made = MEMORY_NEW(BitmapFontStruct);
  made->ClassCheck = kBitmapFontTag;
  Pool_Create(&made->GlyphPool, CORE_SITE);
  Pool_SetMemberSize(made->GlyphPool, sizeof(BitmapFontGlyphStruct));
  Pool_SetChunkMembers(made->GlyphPool, kGlyphChunk);
  *font = made;
  return 1;
}

// ResetFont must run before the pool is destroyed, since it resets that pool.
int BitmapFont_Destroy(BitmapFontStruct **font) {
  CORE_CHECK_POINTER(font);
  BitmapFontStruct *doomed = *font;
  CORE_CHECK_HANDLE(doomed, kBitmapFontTag);
  ResetFont(doomed);
  Pool_Destroy(&doomed->GlyphPool);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *font = nullptr;
  return 1;
}

int BitmapFont_LoadFromBuffers(BitmapFontStruct *font, const char *info, int infoLength, const void *bmp,
                               int bmpLength) {
  CORE_CHECK_HANDLE(font, kBitmapFontTag);
  CORE_CHECK_POINTER(info);
  CORE_CHECK_POINTER(bmp);
  // The previous font is given up before the new input is examined, so a failed load leaves an
  // empty font, not the old one.
  ResetFont(font);
  BitmapStruct *image = nullptr;
  TextListStruct *reader = nullptr;
  Bitmap_Create(&image);
  TextList_Create(&reader);
  int built = 0;
  // The length test comes first because Bitmap_LoadBMP treats a size below 1 as a fatal report,
  // whereas here it is an ordinary refusal.
  if (bmpLength < 1 || !Bitmap_LoadBMP(image, bmp, bmpLength)) {
    Core_Print("Failed to load BMP file from buffer\n");
  } else if (infoLength < 0 || !TextList_LoadString(reader, info, infoLength)) {
    Core_Print("Failed to load INFO file from buffer\n");
  } else {
    built = BuildFont(font, image, reader, infoLength);
  }
  if (!built) ResetFont(font);
  TextList_Destroy(&reader);
  // Safe to drop the image here: after a successful build every Coverage points into the font's
  // own block, and after a failure the glyph table is empty.
  Bitmap_Destroy(&image);
  return built;
}

int BitmapFont_IsLoaded(BitmapFontStruct *font) {
  CORE_CHECK_HANDLE(font, kBitmapFontTag);
  return font->Pixels != nullptr;
}

int BitmapFont_GetHeight(BitmapFontStruct *font, int *height) {
  CORE_CHECK_HANDLE(font, kBitmapFontTag);
  CORE_CHECK_POINTER(height);
  *height = font->Ascent + font->Descent;
  return 1;
}

int BitmapFont_GetAscent(BitmapFontStruct *font, int *ascent) {
  CORE_CHECK_HANDLE(font, kBitmapFontTag);
  CORE_CHECK_POINTER(ascent);
  *ascent = font->Ascent;
  return 1;
}

int BitmapFont_GetAverageWidth(BitmapFontStruct *font, int *width) {
  CORE_CHECK_HANDLE(font, kBitmapFontTag);
  CORE_CHECK_POINTER(width);
  *width = font->AverageWidth;
  return 1;
}

int BitmapFont_GetGlyph(BitmapFontStruct *font, uint32_t code, BitmapFontGlyphStruct **glyph) {
  CORE_CHECK_HANDLE(font, kBitmapFontTag);
  CORE_CHECK_POINTER(glyph);
  *glyph = code < kBitmapFontCodes ? font->Glyphs[code] : nullptr;
  return *glyph != nullptr;
}

int BitmapFont_GetKerning(BitmapFontStruct *font, uint32_t first, uint32_t second, int *amount) {
  CORE_CHECK_HANDLE(font, kBitmapFontTag);
  CORE_CHECK_POINTER(amount);
  *amount = 0;
  if (first >= kBitmapFontCodes || second >= kBitmapFontCodes) return 0;
  // Pair codes are not matched against the glyphs during loading, so a listed pair may name a code
  // without a glyph; such a pair is turned away here.
  if (font->Glyphs[first] == nullptr || font->Glyphs[second] == nullptr) return 0;
  // A linear search in text order, so each lookup costs up to KerningPairCount steps and the
  // earlier of two equal pairs wins.
  for (int k = 0; k < font->KerningPairCount; k++) {
    const BitmapFontKerningStruct &pair = font->KerningPairs[k];
    if (pair.First == first && pair.Second == second) {
      *amount = pair.Amount;
      return 1;
    }
  }
  return 0;
}
