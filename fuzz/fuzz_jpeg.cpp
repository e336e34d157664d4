// JPEG files under hostile input: headers, tables, entropy-coded data, restarts and the pixel
// output must stay inside their buffers and end; a decoded image fills a bitmap of its size, in
// either row order. Every vector build the processor has decodes each input, and all must agree
// on the result, the pixels and the bitmap.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_start.h"
#include "runtime/core.h"
#include "skin/bitmap.h"
#include "skin/jpeg.h"

namespace {

JPEGStruct *gJpeg = nullptr;
BitmapStruct *gBitmap = nullptr;
int gTopLevel = 0;

// The decode's result, then its pixels and bitmap when it succeeded.
std::vector<uint8_t> DecodeAt(int level, const uint8_t *data, size_t size) {
  JPEG_SetVectorLevel(level);
  std::vector<uint8_t> result;
  const int decoded = JPEG_Decode(gJpeg, data, static_cast<int>(size));
  result.push_back(static_cast<uint8_t>(decoded));
  if (!decoded) return result;
  if (gJpeg->PixelsSize != int64_t{gJpeg->Width} * gJpeg->Height * 3) __builtin_trap();
  if (!JPEG_ToBitmap(gJpeg, gBitmap) || gBitmap->Width != gJpeg->Width || gBitmap->Height != gJpeg->Height) {
    __builtin_trap();
  }
  result.insert(result.end(), gJpeg->Pixels, gJpeg->Pixels + gJpeg->PixelsSize);
  result.insert(result.end(), gBitmap->Pixels, gBitmap->Pixels + int64_t{gBitmap->Stride} * gBitmap->Height);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Fuzz_StartQuietRuntime();
  JPEG_Create(&gJpeg);
  Bitmap_Create(&gBitmap);
  gTopLevel = JPEG_SetVectorLevel(2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  // The last byte chooses the row order, so both paths see every input.
  JPEG_SetBottomUp(gJpeg, data[size - 1] & 1);
  const std::vector<uint8_t> top = DecodeAt(gTopLevel, data, size);
  for (int level = gTopLevel - 1; level >= 0; level--) {
    if (DecodeAt(level, data, size) != top) __builtin_trap();
  }
  JPEG_SetVectorLevel(gTopLevel);
  return 0;
}
