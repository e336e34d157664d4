// Icon files under hostile input: every entry the loader keeps has buffers that hold its rows,
// and making its image reads only them.
#include <cstdint>

#include "fuzz/fuzz_start.h"
#include "runtime/core.h"
#include "skin/bitmap.h"
#include "skin/icon.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Fuzz_StartQuietRuntime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  IconLoaderStruct *loader = nullptr;
  Icon_Create(&loader);
  Icon_Load(loader, size ? data : reinterpret_cast<const uint8_t *>(""), static_cast<int>(size));
  IconEntryStruct *entry = nullptr;
  for (int more = Icon_GetFirstEntry(loader, &entry); more; more = Icon_GetNextEntry(loader, &entry)) {
    BitmapStruct *image = nullptr;
    if (Icon_CreateHandle(loader, entry, &image)) {
      if (image->Width != entry->Width || image->Height != entry->Height) __builtin_trap();
      Bitmap_Destroy(&image);
    }
  }
  Icon_Destroy(&loader);
  return 0;
}
