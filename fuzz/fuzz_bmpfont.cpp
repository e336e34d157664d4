// Bitmap-font descriptions under hostile input: the input is an info text, a 0 byte, then the
// glyph sheet's BMP. A font either loads whole or stays empty, and text laid out with a loaded
// font stays inside the canvas.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_start.h"
#include "runtime/core.h"
#include "skin/bmpfont.h"
#include "skin/canvas.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Fuzz_StartQuietRuntime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  const auto *split = static_cast<const uint8_t *>(memchr(data, 0, size));
  if (split == nullptr) return 0;
  int infoLength = static_cast<int>(split - data);
  std::vector<uint8_t> bmp(split + 1, data + size);
  if (bmp.empty()) bmp.push_back(0);
  BitmapFontStruct *font = nullptr;
  BitmapFont_Create(&font);
  int loaded = BitmapFont_LoadFromBuffers(font, reinterpret_cast<const char *>(data), infoLength, bmp.data(),
                                          static_cast<int>(bmp.size()));
  if (loaded != BitmapFont_IsLoaded(font)) __builtin_trap();
  if (loaded) {
    // The first line of the info text doubles as the text to draw, in every layout.
    std::vector<char> text(data, data + std::min(infoLength, 200));
    text.push_back(0);
    std::vector<uint32_t> pixels(32 * 16 + 1, 0xA5A5A5A5);  // one guard word after the buffer
    CanvasStruct *canvas = nullptr;
    Canvas_Create(&canvas);
    Canvas_SetBuffer(canvas, reinterpret_cast<uint8_t *>(pixels.data()), 32, 16, 128);
    for (uint32_t align : {0u, 1u | 2u, 4u | 8u, 16u, 16u | 32u | 1u, 16u | 32u | 4u}) {
      Canvas_DrawFontText(canvas, -3, -2, 40, 20, text.data(), font, align, 0xC0FFFFFF);
    }
    if (pixels[32 * 16] != 0xA5A5A5A5) __builtin_trap();
    Canvas_Destroy(&canvas);
  } else if (font->Pixels != nullptr || font->KerningPairs != nullptr || font->Ascent != 0) {
    __builtin_trap();
  }
  BitmapFont_Destroy(&font);
  return 0;
}
