// The built-in fonts that stand in for the system's TrueType text: one face (DejaVu Sans) in a
// range of sizes, generated once into systemfont_data.cpp by tools/make_system_fonts.py and
// loaded through the bitmap-font loader on first use.
#pragma once

struct BitmapFontStruct;

struct SystemFontData {
  int EmSize;         // character height in pixels
  const char *Info;   // the ".info" text
  int InfoLength;
  const char *Sheet;  // the glyph sheet, a BMP, in Base64
  int SheetLength;    // bytes of the BMP
};

extern const SystemFontData kSystemFontData[];
extern const int kSystemFontDataCount;

// The built-in font nearest a Windows font height: negative is the character height, positive
// the cell height (ascent + descent), 0 the default. Null (with a log line) only when the
// built-in data fails to load. The font stays owned by this module.
BitmapFontStruct *SystemFont_Select(int fontHeight);
// Frees every font loaded so far (program end; tests that count blocks).
void SystemFont_Release();
