// BMP images under hostile input: a refusal leaves the bitmap as it was, a success gives a
// bitmap whose every pixel lies inside its block, and nothing reads past the buffer.
#include <cstdint>

#include "fuzz/fuzz_start.h"
#include "runtime/core.h"
#include "skin/bitmap.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Fuzz_StartQuietRuntime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  BitmapStruct *bitmap = nullptr;
  Bitmap_Create(&bitmap);
  bitmap->Verbose = 1;
  bitmap->AcceptHeaderless = data[size - 1] & 1;
  Bitmap_Resize(bitmap, 3, 2);
  Bitmap_Fill(bitmap, 1, 2, 3, 4);
  if (Bitmap_LoadBMP(bitmap, data, static_cast<int>(size))) {
    if (bitmap->Stride != 4 * bitmap->Width) __builtin_trap();
    if (int64_t{bitmap->Stride} * bitmap->Height > bitmap->Allocated) __builtin_trap();
    if (!Bitmap_IsWithinCeiling(bitmap->Width, bitmap->Height)) __builtin_trap();
    uint8_t *first = nullptr, *last = nullptr;
    if (bitmap->Pixels != nullptr) {
      Bitmap_GetPixelAddress(bitmap, 0, 0, &first);
      Bitmap_GetPixelAddress(bitmap, bitmap->Width - 1, bitmap->Height - 1, &last);
      if (first == nullptr || last == nullptr) __builtin_trap();
      volatile uint8_t touched = static_cast<uint8_t>(first[0] ^ last[3]);  // both ends lie in the block
      (void)touched;
    }
    Bitmap_Premultiply(bitmap);
  } else {
    uint8_t *pixel = nullptr;
    if (!Bitmap_GetPixelAddress(bitmap, 2, 1, &pixel) || pixel[kBitmapAlpha] != 4) __builtin_trap();
  }
  Bitmap_Destroy(&bitmap);
  return 0;
}
