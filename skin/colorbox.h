// The "ColorBox" control type: a rectangle of one colour.
#pragma once
#include <cstdint>

#include "skin/bcontrol.h"

struct ColorBoxStruct {
  const char *ClassCheck;
  ControlStruct *Control;
  uint32_t Color;
};

int ColorBox_Callback(echandle handle, uint32_t message, void *arguments);
