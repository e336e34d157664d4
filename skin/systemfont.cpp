// Chooses and loads the built-in text fonts. Each size is decoded from its Base64 sheet and
// loaded as a bitmap font the first time a text asks for it, then kept until release. Question
// windows paint on any thread, so loading takes a lock; a loaded font is only read.
#include "skin/systemfont.h"

#include <cstdlib>
#include <mutex>

#include "runtime/base64.h"
#include "runtime/core.h"
#include "skin/bmpfont.h"

namespace {

constexpr int kDefaultEmSize = 12;
constexpr int kMostSizes = 32;

std::mutex gLoadLock;
BitmapFontStruct *gLoaded[kMostSizes];
int gFailed[kMostSizes];

BitmapFontStruct *LoadSize(int index) {
  if (gLoaded[index] != nullptr || gFailed[index]) return gLoaded[index];
  const SystemFontData &data = kSystemFontData[index];
  int textLength = 0;
  while (data.Sheet[textLength] != 0) textLength++;
  int room = 0;
  Base64_DecodedSize(textLength, &room);
  room += 8;  // the decoder keeps four bytes free and writes a terminator
  auto *sheet = static_cast<uint8_t *>(Memory_Alloc(room, 1, CORE_SITE));
  int count = 0;
  BitmapFontStruct *font = nullptr;
  BitmapFont_Create(&font);
  if (!Base64_Decode(data.Sheet, textLength, sheet, room, &count) || count != data.SheetLength ||
      !BitmapFont_LoadFromBuffers(font, data.Info, data.InfoLength, sheet, count)) {
    Core_Print("Unable to load the built-in font of size %d\n", data.EmSize);
    BitmapFont_Destroy(&font);
    gFailed[index] = 1;
  }
  Memory_Free(sheet, room, 1, CORE_SITE);
  gLoaded[index] = font;
  return font;
}

}  // namespace

BitmapFontStruct *SystemFont_Select(int fontHeight) {
  static_assert(kMostSizes >= 11);
  std::lock_guard<std::mutex> hold(gLoadLock);
  int count = kSystemFontDataCount < kMostSizes ? kSystemFontDataCount : kMostSizes;
  int best = -1;
  int64_t bestDistance = 0;
  for (int k = 0; k < count; k++) {
    int64_t distance;
    if (fontHeight > 0) {
      // A cell height is compared with each font's ascent + descent, which needs it loaded.
      BitmapFontStruct *font = LoadSize(k);
      if (font == nullptr) continue;
      int height = 0;
      BitmapFont_GetHeight(font, &height);
      distance = std::llabs(int64_t{height} - fontHeight);
    } else {
      int64_t em = fontHeight == 0 ? kDefaultEmSize : -int64_t{fontHeight};
      distance = std::llabs(em - kSystemFontData[k].EmSize);
    }
    if (best < 0 || distance < bestDistance) {
      best = k;
      bestDistance = distance;
    }
  }
  return best < 0 ? nullptr : LoadSize(best);
}

void SystemFont_Release() {
  std::lock_guard<std::mutex> hold(gLoadLock);
  for (int k = 0; k < kMostSizes; k++) {
    if (gLoaded[k] != nullptr) BitmapFont_Destroy(&gLoaded[k]);
    gFailed[k] = 0;
  }
}
