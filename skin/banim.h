// The "Animation" control type: an animated GIF from the skin, advanced by the toolkit's tick.
#pragma once
#include <cstdint>

#include "skin/bcontrol.h"

struct BitmapStruct;

struct AnimationFrameStruct {
  BitmapStruct *Bitmap;  // the logical screen composed up to this image, owned
  double Time;           // seconds shown
};

struct AnimationStruct {
  const char *ClassCheck;
  ControlStruct *Control;
  uint32_t AutoSize;
  char *GifFile;  // managed string
  AnimationFrameStruct *Frames;
  int32_t FrameCount;
  int32_t ScreenWidth;
  int32_t ScreenHeight;
  int32_t CurrentFrame;
  double FrameClock;
};

// Frames times screen pixels beyond this refuse the load.
constexpr int64_t kAnimationMaxPixels = 67108864;

int Animation_Callback(echandle handle, uint32_t message, void *arguments);
