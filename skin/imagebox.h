// The "ImageBox" control type: one skin image.
#pragma once
#include <cstdint>

#include "skin/bcontrol.h"

struct BitmapStruct;
struct MaskedImageStruct;

struct ImageBoxStruct {
  const char *ClassCheck;
  ControlStruct *Control;
  uint32_t AutoSize;
  MaskedImageStruct *Image;
  BitmapStruct *Bitmap;  // the image's, or null
};

int ImageBox_Callback(echandle handle, uint32_t message, void *arguments);
