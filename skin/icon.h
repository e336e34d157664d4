// The icon loader: reads Windows icon files (directory, entries, each a 40-byte info header,
// palette, colour rows and AND-mask rows) into entries, and makes the ARGB image that stands in
// for a Windows icon handle (the window layer hands it on as the window's icon).
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BitmapStruct;

extern const char kIconLoaderTag[];  // "icon.c"

constexpr int kIconWorkBufferSize = 10240;

struct IconEntryStruct {
  uint8_t Width;     // from the directory; 0 gives an entry without pixels
  uint8_t Height;
  uint8_t BitCount;  // the image header's bit count once loaded (1, 2, 4, 8, 24 or 32)
  uint32_t ImageOffset;
  uint32_t ImageBytes;
  uint8_t *Colour;   // Width x Height x (1, 3 or 4) bytes, top row first: indexes or B, G, R(, A)
  uint8_t *Mask;     // Width x Height bytes, top row first, 1 where the AND mask is set
  int64_t BufferBytes;  // the one allocation behind Colour and Mask
  uint8_t Palette[256][3];  // red, green, blue
  int32_t PaletteSize;
  IconEntryStruct *Next;
};

struct IconLoaderStruct {
  const char *ClassCheck;
  uint8_t *WorkBuffer;
  int32_t WorkBufferSize;
  IconEntryStruct *First;
};

int Icon_Create(IconLoaderStruct **loader);
// Frees every entry, the work buffer and the loader, and clears the handle.
int Icon_Destroy(IconLoaderStruct **loader);
// Appends the entries of an icon file: 1 when every entry read, 0 with a log line on the first
// that does not (entries appended before it stay). A file with no entries loads with 1.
int Icon_Load(IconLoaderStruct *loader, const void *data, int length);
int Icon_GetFirstEntry(IconLoaderStruct *loader, IconEntryStruct **entry);
// Replaces *entry with the one after it; 0 at the end.
int Icon_GetNextEntry(IconLoaderStruct *loader, IconEntryStruct **entry);
int Icon_GetEntrySize(IconLoaderStruct *loader, IconEntryStruct *entry, int *width, int *height, int *bitCount);
// A new bitmap of the entry's size, straight alpha: masked pixels transparent black, the others
// the palette colour (up to 8 bits) or the pixel's own colour, opaque. The caller destroys it.
// 0 (null) for an entry without pixels.
int Icon_CreateHandle(IconLoaderStruct *loader, IconEntryStruct *entry, BitmapStruct **icon);
