// GIF files under hostile input: decoding, walking the members and composing every image must
// stay inside the buffers, and a composed screen is exactly the logical screen's size.
#include <cstdint>

#include "fuzz/fuzz_start.h"
#include "runtime/core.h"
#include "skin/bitmap.h"
#include "skin/gif.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Fuzz_StartQuietRuntime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  static GIFStruct *gif = [] {
    GIFStruct *created = nullptr;
    GIF_Create(&created);
    return created;
  }();
  static BitmapStruct *bitmap = [] {
    BitmapStruct *created = nullptr;
    Bitmap_Create(&created);
    return created;
  }();
  if (!GIF_Decode(gif, data, static_cast<int>(size))) {
    GIFMemberStruct *member = nullptr;
    if (GIF_GetFirstMember(gif, &member)) __builtin_trap();  // a failed decode leaves it empty
    return 0;
  }
  int width = 0, height = 0;
  GIF_GetScreenSize(gif, &width, &height);
  int images = 0;
  GIFMemberStruct *member = nullptr;
  while (GIF_GetNextMember(gif, member, &member)) {
    int type = 0;
    GIF_GetMemberType(gif, member, &type);
    if (type == GIF_TYPEIMAGE || type == GIF_TYPETEXT) {
      int delay = 0;
      GIF_GetMemberDelay(gif, member, &delay);
    }
    // Composing is quadratic in the images; a few show every rule.
    if (type == GIF_TYPEIMAGE && images++ < 4 && GIF_RenderImage(gif, member, bitmap)) {
      if (bitmap->Width != width || bitmap->Height != height) __builtin_trap();
    }
  }
  return 0;
}
