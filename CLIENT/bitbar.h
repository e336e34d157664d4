// The "BitFieldBar" control type: the pieces whose bit is set in a bit field (verified or
// reserved pieces, say) as columns of the block colour blended over the background.
#pragma once
#include <cstdint>

#include "skin/bcontrol.h"

struct BitFieldStruct;
struct CanvasStruct;

struct BitFieldBarStruct {
  const char *ClassCheck;
  ControlStruct *Control;
  uint32_t BorderColor;
  uint32_t BorderWidth;
  uint32_t BackgroundColor;
  uint32_t BlockColor;
  BitFieldStruct *BitField;  // not owned
  BitFieldStruct *Painted;   // owned: the copy of BitField each paint reads
};

int BitFieldBar_Callback(echandle handle, uint32_t message, void *arguments);
// The paint of message 4: background, frame, then the set bits' columns.
int BitFieldBar_Paint(BitFieldBarStruct *bar, CanvasStruct *canvas);
