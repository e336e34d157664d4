// The "Dialog" control type. The fade is a level 0..255 recomputed on every tick from the time
// since the last activation change, so a change of direction halfway continues from the level
// reached; the overlay darkens (or grays, or clears) every painted pixel after the children.
#include "skin/bdialog.h"

#include <cmath>

#include "runtime/str.h"
#include "skin/bitmap.h"
#include "skin/canvas.h"
#include "skin/controltype.h"
#include "skin/maskedimage.h"
#include "skin/mstring.h"
#include "skin/property.h"

// Runs one dialog control through a single message callback. Creation allocates the state record
// and registers its properties with that record as context, so property setters and message
// handlers work on the same fields. Setters that change a picture reload it at once and ask for a
// repaint where it is visible. Activation messages only move the start time of the fade; timer
// ticks turn that time into a level, and the post-paint step applies the level to the pixels on
// the canvas. Mouse messages drag the control while it holds the capture, and minimize, restore
// and close messages hand over to skin scripts named after the control.
static const char kDialogTag[] = "DialogStruct";
// The order must match DialogFadeMode, because the position of a name in this table is the number
// stored in FadeMode.
static const char *const kFadeModes[] = {"None", "Black", "Color", "Transparent"};
constexpr int32_t kFadeModeCount = 4;
// Room for the control's name plus a suffix such as "_OnMinimize"; the buffers of this size live
// on the stack.
constexpr int kScriptNameSize = 320;
// Lowest alpha of the move image that starts a drag: a pixel of 128 grabs the window, one of 127
// does not.
constexpr uint8_t kDragAlpha = 128;

// Every property accessor and every message except create gets its record here, so a pointer
// without the dialog's tag is stopped before a field is used.
static DialogStruct *StateOf(void *context) {
  auto *dialog = static_cast<DialogStruct *>(context);
  CORE_CHECK_HANDLE(dialog, kDialogTag);
  return dialog;
}

// ---- properties ------------------------------------------------------------------------------

static void ReloadBackground(DialogStruct *dialog) {
  // Without a container there is nothing to load from, yet the resize and repaint below still
  // happen.
  FFSStruct *container = ControlType_Container(dialog->Control, CORE_SITE);
  BitmapStruct *bitmap = nullptr;
  if (container != nullptr) MaskedImage_Load(dialog->Background, container, kMaskedImagePremultiply, &bitmap);
  // The zeros are not the size wanted: with AutoSize on, Sizing writes the background's own size
  // over the requested one. This has to follow the load, or the old picture would be measured.
  if (dialog->AutoSize) Control_SetSize(dialog->Control, 0, 0);
  Control_Invalidate(dialog->Control, nullptr);
}

// No repaint here, unlike the background: the move image is never drawn, and only its alpha is
// read, by Mouse, to decide where a drag may start.
static void ReloadMoveImage(DialogStruct *dialog) {
  FFSStruct *container = ControlType_Container(dialog->Control, CORE_SITE);
  BitmapStruct *bitmap = nullptr;
  if (container != nullptr) MaskedImage_Load(dialog->MoveImage, container, kMaskedImageAlphaByGray, &bitmap);
}

static int GetBackgroundImage(void *context, PropertyStruct *property) {
  return MaskedImage_GetImageName(StateOf(context)->Background, property);
}
static int SetBackgroundImage(void *context, PropertyStruct *property) {
  DialogStruct *dialog = StateOf(context);
  MaskedImage_SetImageName(dialog->Background, property);
  ReloadBackground(dialog);
  return 1;
}
static int GetBackgroundMask(void *context, PropertyStruct *property) {
  return MaskedImage_GetMaskName(StateOf(context)->Background, property);
}
// Image and mask names are set separately and each setter reloads, so setting both loads the pair
// twice, the first time with one old name.
static int SetBackgroundMask(void *context, PropertyStruct *property) {
  DialogStruct *dialog = StateOf(context);
  MaskedImage_SetMaskName(dialog->Background, property);
  ReloadBackground(dialog);
  return 1;
}

static int GetCaption(void *context, PropertyStruct *property) {
  return Property_SetString(property, StateOf(context)->Caption);
}
static int SetCaption(void *context, PropertyStruct *property) {
  DialogStruct *dialog = StateOf(context);
  // The text is stored before the window is looked up, so the caption can be read back even while
  // the control has no window to title.
  ManagedString_Set(CORE_SITE, &dialog->Caption, ControlType_Text(property));
  IWindow *window = nullptr;
  Control_GetWindow(dialog->Control, &window);
  if (window != nullptr) window->Table->SetTitle(window, dialog->Caption);
  return 1;
}

static int GetMoveImage(void *context, PropertyStruct *property) {
  return MaskedImage_GetImageName(StateOf(context)->MoveImage, property);
}
static int SetMoveImage(void *context, PropertyStruct *property) {
  DialogStruct *dialog = StateOf(context);
  MaskedImage_SetImageName(dialog->MoveImage, property);
  ReloadMoveImage(dialog);
  return 1;
}
static int GetMoveMask(void *context, PropertyStruct *property) {
  return MaskedImage_GetMaskName(StateOf(context)->MoveImage, property);
}
static int SetMoveMask(void *context, PropertyStruct *property) {
  DialogStruct *dialog = StateOf(context);
  MaskedImage_SetMaskName(dialog->MoveImage, property);
  ReloadMoveImage(dialog);
  return 1;
}

static int GetFadeMode(void *context, PropertyStruct *property) {
  return ControlType_GetEnumerated(property, kFadeModes, kFadeModeCount, StateOf(context)->FadeMode);
}
static int SetFadeMode(void *context, PropertyStruct *property) {
  DialogStruct *dialog = StateOf(context);
  // Starts from the current mode, so if the call leaves index alone the comparison below sees no
  // change and nothing is repainted.
  uint32_t index = dialog->FadeMode;
  ControlType_SetEnumerated(dialog->Control, property, kFadeModes, kFadeModeCount, "FadeMode", &index, CORE_SITE);
  if (index != dialog->FadeMode) {
    dialog->FadeMode = index;
    // At level 0 PostPaint draws nothing in any mode, so a new mode would not show and needs no
    // repaint.
    if (dialog->FadeLevel != 0) Control_Invalidate(dialog->Control, nullptr);
  }
  return 1;
}

static int GetFadeRate(void *context, PropertyStruct *property) {
  return Property_SetFloat64(property, StateOf(context)->FadeRate);
}
// The rate is the duration of a full fade in seconds, not a speed; 0 makes the fade jump to its
// end on the next tick. FadeStart is not adjusted, so a change during a fade moves the level: one
// second into a fade-out to 1.0, going from 4 to 2 seconds takes the level from 64 to 128.
static int SetFadeRate(void *context, PropertyStruct *property) {
  DialogStruct *dialog = StateOf(context);
  double value = 0;
  Property_GetFloat64(property, &value);
  dialog->FadeRate = value > 0 ? value : 0;  // NaN too
  return 1;
}

static int GetFadePercent(void *context, PropertyStruct *property) {
  return Property_SetFloat64(property, StateOf(context)->FadePercent);
}
static int SetFadePercent(void *context, PropertyStruct *property) {
  DialogStruct *dialog = StateOf(context);
  double value = 0;
  Property_GetFloat64(property, &value);
  // Written as a negated test so that NaN also becomes 0; the result is kept within 0..1, which
  // keeps the level within a byte.
  if (!(value > 0)) value = 0;
  if (value >= 1) value = 1;
  if (value != dialog->FadePercent) {
    dialog->FadePercent = value;
    // FadeLevel is left as it is here; the next FadeStep works out the level for the new
    // percentage.
    if (dialog->FadeLevel != 0) Control_Invalidate(dialog->Control, nullptr);
  }
  return 1;
}

// ---- messages --------------------------------------------------------------------------------

static int Create(echandle handle, ControlCreateArgs *create) {
  ControlType_CheckCreate(handle, create);
  auto *dialog = static_cast<DialogStruct *>(ControlType_AllocateState(create, sizeof(DialogStruct), kDialogTag));
  dialog->Control = create->OwnerControlHandle;
  // The property setters use both images and the caption, so these are created before the
  // properties are registered.
  MaskedImage_Create(&dialog->Background);
  MaskedImage_Create(&dialog->MoveImage);
  ManagedString_Create(CORE_SITE, &dialog->Caption);
  ControlStruct *control = dialog->Control;
  ControlType_Register(control, "AutoSize", PROPERTY_TYPEBOOLEAN, ControlType_GetAutoSize<DialogStruct, StateOf>, ControlType_SetAutoSize<DialogStruct, StateOf>, dialog);
  ControlType_Register(control, "BackgroundImage", PROPERTY_TYPESTRING, GetBackgroundImage, SetBackgroundImage, dialog);
  ControlType_Register(control, "BackgroundMask", PROPERTY_TYPESTRING, GetBackgroundMask, SetBackgroundMask, dialog);
  ControlType_Register(control, "Caption", PROPERTY_TYPESTRING, GetCaption, SetCaption, dialog);
  ControlType_Register(control, "MoveImage", PROPERTY_TYPESTRING, GetMoveImage, SetMoveImage, dialog);
  ControlType_Register(control, "MoveMask", PROPERTY_TYPESTRING, GetMoveMask, SetMoveMask, dialog);
  ControlType_Register(control, "FadeMode", PROPERTY_TYPESTRING, GetFadeMode, SetFadeMode, dialog);
  ControlType_Register(control, "FadeRate", PROPERTY_TYPEFLOAT64, GetFadeRate, SetFadeRate, dialog);
  ControlType_Register(control, "FadePercent", PROPERTY_TYPEFLOAT64, GetFadePercent, SetFadePercent, dialog);
  return 1;
}

// The members go first because their pointers are stored in the record; once ControlType_FreeState
// has run, dialog must not be used again.
static int Destroy(DialogStruct *dialog, ControlDestroyArgs *destroy) {
  MaskedImage_Destroy(&dialog->Background);
  MaskedImage_Destroy(&dialog->MoveImage);
  ManagedString_Free(CORE_SITE, &dialog->Caption);
  ControlType_FreeState(dialog, sizeof(DialogStruct), destroy);
  return 1;
}

// Works out the level from elapsed time alone, so late or missed ticks change the smoothness but
// not the length of the fade. With FadePercent 0.5 and FadeRate 2, an inactive dialog after 1
// second has v = 1 * 0.5 / 2 = 0.25, and 0.25 * 255 + 0.5 = 64.25 gives level 64.
static void FadeStep(DialogStruct *dialog) {
  double e = Time_GetSeconds() - dialog->FadeStart;
  double R = dialog->FadeRate, P = dialog->FadePercent;
  double v;
  // Also catches a rate of 0, which keeps the divisions below from dividing by zero.
  if (e >= R) {
    v = dialog->Active ? 0 : P;
  } else {
    v = dialog->Active ? (1 - e / R) * P : e * P / R;
  }
  if (!(v > 0)) v = 0;
  // Needed when FadePercent was lowered and the direction changed before a tick: the fraction
  // reached is then above 1, FadeStart lies in the future and the formula exceeds P.
  if (v > P) v = P;
  auto level = static_cast<uint8_t>(static_cast<int32_t>(v * 255 + 0.5));
  // Repainting only on a change of level means that ticks after the fade has finished cost no
  // drawing.
  if (level != dialog->FadeLevel) {
    dialog->FadeLevel = level;
    Control_Invalidate(dialog->Control, nullptr);
  }
}

// Moves FadeStart into the past so that the next FadeStep yields about the level now shown. A
// repeated message for the same direction therefore continues the fade instead of restarting it.
static void FadeDirection(DialogStruct *dialog, uint32_t active) {
  dialog->Active = active;
  dialog->FadeStart = Time_GetSeconds();
  double P = dialog->FadePercent, R = dialog->FadeRate;
  // There is no fade to continue, and the division below would be by zero.
  if (P == 0) return;
  double reached = dialog->FadeLevel / 255.0 / P;
  if (active) {
    // Fading in runs from P to 0, so the part already cleared is 1 - reached. Level 64 with P 0.5
    // and R 2 gives reached of about 0.502; FadeStart goes back 0.996 seconds, and FadeStep starts
    // from (1 - 0.498) * 0.5, which is level 64 again.
    dialog->FadeStart += (reached - 1) * R;
  } else {
    dialog->FadeStart -= reached * R;
  }
}

static int PostPaint(DialogStruct *dialog, ControlPaintArgs *paint) {
  if (dialog->Minimized || dialog->FadeLevel == 0 || dialog->FadeMode == kDialogFadeNone) return 1;
  RectangleStruct *r = paint->Rectangle;
  uint8_t *corner = nullptr;
  if (!Canvas_GetPixelAddress(paint->Canvas, r->X, r->Y, &corner)) return 1;
  // The rectangle is the post-paint area, inside the canvas; cut it to the buffer all the same.
  int32_t originX = 0, originY = 0;
  Canvas_GetOrigin(paint->Canvas, &originX, &originY);
  uint8_t *bits = nullptr;
  int width = 0, height = 0, scanline = 0;
  Canvas_GetBuffer(paint->Canvas, &bits, &width, &height, &scanline);
  int32_t columns = r->Width, rows = r->Height;
  // The rectangle is relative to the canvas origin but width counts from the buffer's edge, so the
  // origin is added first. With origin 50, X 100, 80 columns and a width of 200, the end at 230 is
  // too far and 50 columns remain.
  if (originX + r->X + columns > width) columns = width - (originX + r->X);
  if (originY + r->Y + rows > height) rows = height - (originY + r->Y);
  uint32_t a = dialog->FadeLevel, n = 255 - a;
  for (int32_t row = 0; row < rows; row++) {
    // Rows are stored bottom-up, so the next row down the screen lies one scanline lower in
    // memory.
    uint8_t *p = corner - static_cast<int64_t>(row) * scanline;
    for (int32_t col = 0; col < columns; col++, p += 4) {
      switch (dialog->FadeMode) {
        case kDialogFadeBlack:
          // The fourth byte is left alone, so the window keeps its shape while it darkens. At
          // level 51 n is 204, and a channel of 200 becomes 160.
          for (int c = 0; c < 3; c++) p[c] = static_cast<uint8_t>(ControlType_Div255(p[c] * n));
          break;
        case kDialogFadeColor: {
          // A cheap gray in which the third byte counts for half and the first two for a quarter
          // each: 100, 50, 25 gives 50. At level 51 the channel of 100 then becomes 80 + 10 = 90.
          // The two parts cannot exceed n and a, so their sum stays within 255.
          uint32_t g = (((p[0] + p[1]) >> 1) + p[2]) >> 1;
          for (int c = 0; c < 3; c++) {
            p[c] = static_cast<uint8_t>(ControlType_Div255(p[c] * n) + ControlType_Div255(g * a));
          }
          break;
        }
        case kDialogFadeTransparent:
          // All four bytes are scaled together, so colour stays premultiplied by the reduced
          // alpha.
          for (int c = 0; c < 4; c++) p[c] = static_cast<uint8_t>(ControlType_Div255(p[c] * n));
          break;
        default:
          break;
      }
    }
  }
  return 1;
}

static int Paint(DialogStruct *dialog, ControlPaintArgs *paint) {
  if (dialog->Minimized) return 1;
  BitmapStruct *background = ControlType_BitmapOf(dialog->Background);
  // Returns 0 when there is no picture to draw, while a minimized dialog returns 1 without
  // drawing.
  if (background == nullptr) return 0;
  Canvas_DrawBitmap(paint->Canvas, background, 0, 0, nullptr);
  return 1;
}

// With AutoSize off the requested size stands. With it on, a dialog without a background gets size
// 0 by 0.
static int Sizing(DialogStruct *dialog, ControlSizingArgs *sizing) {
  if (!dialog->AutoSize) return 1;
  BitmapStruct *background = ControlType_BitmapOf(dialog->Background);
  int width = 0, height = 0;
  if (background != nullptr) Bitmap_GetSize(background, &width, &height);
  *sizing->Width = width;
  *sizing->Height = height;
  return 1;
}

// The capture doubles as the "dragging" state: only a press on a solid part of the move image
// takes it, and moves and releases without it are ignored.
static int Mouse(DialogStruct *dialog, uint32_t message, ControlPointArgs *point) {
  uint32_t captured = 0;
  Control_HasCapture(dialog->Control, &captured);
  if (message == CONTROL_MESSAGELBUTTONDOWN) {
    BitmapStruct *move = ControlType_BitmapOf(dialog->MoveImage);
    uint8_t *pixel = nullptr;
    if (captured || move == nullptr || !Bitmap_GetPixelAddress(move, point->X, point->Y, &pixel)) return 1;
    if (pixel[kBitmapAlpha] < kDragAlpha) return 1;
    dialog->GrabX = point->X;
    dialog->GrabY = point->Y;
    Control_SetCapture(dialog->Control, 1);
    return 1;
  }
  if (!captured) return 1;
  if (message == CONTROL_MESSAGEMOUSEMOVE) {
    int32_t px = 0, py = 0;
    Control_GetPosition(dialog->Control, &px, &py);
    // The point is relative to the control, so the grabbed spot is brought back under the pointer:
    // at position 300, grabbed at 20 with the pointer now at 26, the control moves to 306. That is
    // why GrabX and GrabY stay fixed during the drag.
    Control_SetPosition(dialog->Control, px - dialog->GrabX + point->X, py - dialog->GrabY + point->Y);
  } else {
    // Only the button-up message gets here, since the callback passes three messages to this
    // function.
    Control_SetCapture(dialog->Control, 0);
  }
  return 1;
}

// The script may dispose the control; the reference keeps the record alive until it returns.
static int MinimizeRestore(DialogStruct *dialog, uint32_t minimized) {
  // Set before the script runs, so a paint during the script already follows the new state.
  dialog->Minimized = minimized;
  ControlStruct *control = dialog->Control;
  const char *name = "";
  Control_GetName(control, &name);
  char script[kScriptNameSize];
  if (minimized) {
    String_Format(script, sizeof(script), "%s_OnMinimize", name);
  } else {
    String_Format(script, sizeof(script), "%s_OnRestore", name);
  }
  Control_AddRef(control);
  Control_RunScript(control, script);
  Control_Release(&control);
  return 1;
}

// The window's close request runs the skin's "<Name>_OnClose" script when it has one, which then
// decides whether the dialog ends, as the skin's own Close button does. 0 without one: the close
// request itself ends a modal run.
static int Close(DialogStruct *dialog) {
  ControlStruct *control = dialog->Control;
  const char *name = "";
  Control_GetName(control, &name);
  char script[kScriptNameSize];
  String_Format(script, sizeof(script), "%s_OnClose", name);
  ControlManagerScript *host = control->Manager->Script;
  Control_AddRef(control);
  // The result is held in a local because after the release neither control nor dialog may still
  // exist.
  int ran = host->Table->RunScript(host, control, script);
  Control_Release(&control);
  return ran;
}

int Dialog_Callback(echandle handle, uint32_t message, void *arguments) {
  // Handled before StateOf, because no record exists yet and the handle is not a dialog's state.
  if (message == CONTROL_MESSAGECREATE) return Create(handle, static_cast<ControlCreateArgs *>(arguments));
  DialogStruct *dialog = StateOf(reinterpret_cast<void *>(handle));
  switch (message) {
    case CONTROL_MESSAGEDESTROY:
      return Destroy(dialog, static_cast<ControlDestroyArgs *>(arguments));
    case CONTROL_MESSAGETIMER:
      FadeStep(dialog);
      return 1;
    case CONTROL_MESSAGEPAINT:
      return Paint(dialog, static_cast<ControlPaintArgs *>(arguments));
    case CONTROL_MESSAGEPOSTPAINT:
      return PostPaint(dialog, static_cast<ControlPaintArgs *>(arguments));
    case CONTROL_MESSAGECLOSE:
      return Close(dialog);
    case CONTROL_MESSAGEACTIVATE:
      FadeDirection(dialog, 1);
      return 1;
    case CONTROL_MESSAGEDEACTIVATE:
      FadeDirection(dialog, 0);
      return 1;
    case CONTROL_MESSAGESIZING:
      return Sizing(dialog, static_cast<ControlSizingArgs *>(arguments));
    case CONTROL_MESSAGEMOUSEMOVE:
    case CONTROL_MESSAGELBUTTONDOWN:
    case CONTROL_MESSAGELBUTTONUP:
      return Mouse(dialog, message, static_cast<ControlPointArgs *>(arguments));
    case CONTROL_MESSAGEMINIMIZE:
      return MinimizeRestore(dialog, 1);
    case CONTROL_MESSAGERESTORE:
      return MinimizeRestore(dialog, 0);
    default:
      return 0;
  }
}
