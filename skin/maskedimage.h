// Masked images: an image file and an optional mask file from the resource container, decoded
// by their endings (".jpg", ".gif", ".bmp"), the mask's gray level moved into the image's alpha.
// Every image property of the controls is one.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BitmapStruct;
struct FFSStruct;
struct PropertyStruct;

extern const char kMaskedImageTag[];  // "MaskedImageStruct"

// Load flags.
constexpr uint32_t kMaskedImageIgnoreMask = 1;    // no mask even when a mask name is set
constexpr uint32_t kMaskedImageAlphaByGray = 2;   // then each alpha times the pixel's own gray
constexpr uint32_t kMaskedImagePremultiply = 4;   // then premultiplied for the canvas

struct MaskedImageStruct {
  const char *ClassCheck;
  char *ImageName;  // managed strings, empty at creation
  char *MaskName;
  BitmapStruct *Bitmap;  // owned; null until a load succeeds
};

int MaskedImage_Create(MaskedImageStruct **image);
// Frees both names and the bitmap and clears the handle.
int MaskedImage_Destroy(MaskedImageStruct **image);
// Store a name into the property (as a string).
int MaskedImage_GetImageName(MaskedImageStruct *image, PropertyStruct *property);
int MaskedImage_GetMaskName(MaskedImageStruct *image, PropertyStruct *property);
// Copy the property's string (fatal for another type); setting a name does not load.
int MaskedImage_SetImageName(MaskedImageStruct *image, PropertyStruct *property);
int MaskedImage_SetMaskName(MaskedImageStruct *image, PropertyStruct *property);
// 1 with the bitmap of the last successful load, or null.
int MaskedImage_GetBitmap(MaskedImageStruct *image, BitmapStruct **bitmap);
// Discards the old bitmap, then decodes image and mask from the container: 1 with the new
// bitmap (owned by the image), 0 with null and log lines when anything fails.
int MaskedImage_Load(MaskedImageStruct *image, FFSStruct *container, uint32_t flags, BitmapStruct **bitmap);
