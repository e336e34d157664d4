// The "Progress" control type: an image bar that fills along any path. Empty and Full are the
// bar at 0 and 100 %, Flow's alpha says at which fill level each pixel turns full, and an
// optional Edge is drawn in a band at the front; AlphaWindow and EdgeWindow soften the edges.
#pragma once
#include <cstdint>

#include "skin/bcontrol.h"

struct MaskedImageStruct;

enum ProgressSlot : int { kProgressEmpty = 0, kProgressFull = 1, kProgressFlow = 2, kProgressEdge = 3 };

struct ProgressStruct {
  const char *ClassCheck;
  ControlStruct *Control;
  uint32_t AutoSize;
  uint8_t AlphaWindow;
  uint8_t EdgeWidth;
  uint8_t EdgeWindow;
  MaskedImageStruct *Images[4];
  int32_t Minimum;
  int32_t Maximum;
  int32_t Value;
  uint32_t ImagesReady;
  uint32_t EdgeReady;
  RectangleStruct ImageRectangle;
};

int Progress_Callback(echandle handle, uint32_t message, void *arguments);
// The fill level 0..255 of a value in a range (minimum <= value <= maximum).
uint8_t Progress_FillLevel(int32_t minimum, int32_t maximum, int32_t value);
