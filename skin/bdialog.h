// The "Dialog" control type: the top-level window of a skin. It paints a background whose mask
// shapes the window, drags the window by the opaque parts of a move image, titles the window
// from its caption, fades the whole window while it is inactive, and runs the
// "<name>_OnMinimize" and "<name>_OnRestore" scripts.
#pragma once
#include <cstdint>

#include "skin/bcontrol.h"

struct MaskedImageStruct;

enum DialogFadeMode : uint32_t {
  kDialogFadeNone = 0,
  kDialogFadeBlack = 1,
  kDialogFadeColor = 2,
  kDialogFadeTransparent = 3,
};

struct DialogStruct {
  const char *ClassCheck;
  ControlStruct *Control;
  uint32_t AutoSize;
  double FadeRate;
  double FadePercent;
  char *Caption;  // managed string
  MaskedImageStruct *Background;
  MaskedImageStruct *MoveImage;
  uint32_t Active;
  uint32_t Minimized;
  uint32_t FadeMode;
  uint8_t FadeLevel;
  double FadeStart;
  int32_t GrabX;
  int32_t GrabY;
};

int Dialog_Callback(echandle handle, uint32_t message, void *arguments);
