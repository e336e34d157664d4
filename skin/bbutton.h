// The "Button" control type: an image button that shows one of twelve state images (falling
// back along a fixed table to a related image when the skin gives none), hit-tests on the shown
// image's alpha, and runs the scripts named by OnClick, OnMouseEnter and OnMouseLeave. With
// Type "CheckBox" a click also toggles Checked.
#pragma once
#include <cstdint>

#include "skin/bcontrol.h"

struct BitmapStruct;
struct MaskedImageStruct;

constexpr int kButtonSlotCount = 13;  // twelve states and the pulse image

struct ButtonStruct {
  const char *ClassCheck;
  ControlStruct *Control;
  uint32_t AutoSize;
  uint32_t Checked;
  uint32_t ButtonType;  // 0 "PushButton", 1 "CheckBox"
  MaskedImageStruct *Images[kButtonSlotCount];
  double PulseRate;
  uint32_t PulseBlend;
  double SwitchRate;
  uint32_t SwitchBlend;
  uint32_t SwitchTransition;
  uint32_t SwitchReverse;
  char *OnClick;  // managed strings
  char *OnMouseEnter;
  char *OnMouseLeave;
  BitmapStruct *Bitmaps[kButtonSlotCount];  // owned by the masked images
  uint32_t CurrentState;
};

int Button_Callback(echandle handle, uint32_t message, void *arguments);
