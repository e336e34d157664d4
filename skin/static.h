// The "Static" control type: a text label in a bitmap font over a background colour with a
// border. The skin also uses it as a plain panel. Clicks pass through it.
#pragma once
#include <cstdint>

#include "skin/bcontrol.h"

struct BitmapFontStruct;

struct StaticStruct {
  const char *ClassCheck;
  ControlStruct *Control;
  char *FontName;  // managed string
  uint32_t BorderColor;
  uint32_t BorderWidth;
  uint32_t BackgroundColor;
  uint32_t ForegroundColor;
  uint32_t AlignFlags;
  char *Text;  // managed string
  BitmapFontStruct *Font;
};

int Static_Callback(echandle handle, uint32_t message, void *arguments);
