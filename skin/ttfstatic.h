// The "TTFStatic" control type: a text label in the canvas's system text. Clicks pass through.
#pragma once
#include <cstdint>

#include "skin/bcontrol.h"

struct TTFStaticStruct {
  const char *ClassCheck;
  ControlStruct *Control;
  uint32_t BackgroundColor;
  uint32_t ForegroundColor;
  char *Caption;   // managed string
  char *FontName;  // managed string
  int32_t FontWidth;
  int32_t FontHeight;
  uint32_t StyleFlags;
  uint32_t AlignFlags;
};

int TTFStatic_Callback(echandle handle, uint32_t message, void *arguments);
