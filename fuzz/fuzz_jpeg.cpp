// JPEG files under hostile input: headers, tables, entropy-coded data, restarts and the pixel
// output must stay inside their buffers and end; a decoded image fills a bitmap of its size, in
// either row order.
#include <cstdint>

#include "fuzz/fuzz_start.h"
#include "runtime/core.h"
#include "skin/bitmap.h"
#include "skin/jpeg.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Fuzz_StartQuietRuntime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static JPEGStruct *jpeg = [] {
    JPEGStruct *created = nullptr;
    JPEG_Create(&created);
    return created;
  }();
  static BitmapStruct *bitmap = [] {
    BitmapStruct *created = nullptr;
    Bitmap_Create(&created);
    return created;
  }();
  // The last byte chooses the row order, so both paths see every input.
  JPEG_SetBottomUp(jpeg, data[size - 1] & 1);
  if (!JPEG_Decode(jpeg, data, static_cast<int>(size))) return 0;
  if (jpeg->PixelsSize != int64_t{jpeg->Width} * jpeg->Height * 3) __builtin_trap();
  if (!JPEG_ToBitmap(jpeg, bitmap) || bitmap->Width != jpeg->Width || bitmap->Height != jpeg->Height) __builtin_trap();
  return 0;
}
