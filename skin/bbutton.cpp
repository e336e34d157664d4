// The "Button" control type. Its visual state follows the control tree's facts (disabled,
// capture, mouse over) and, for a check box, its checked flag; the shown image is the first
// slot with a bitmap along the state's fallback row. The pulse and switch properties are kept
// and read back only: nothing draws with them.
#include "skin/bbutton.h"

#include "runtime/str.h"
#include "skin/bitmap.h"
#include "skin/canvas.h"
#include "skin/controltype.h"
#include "skin/maskedimage.h"
#include "skin/mstring.h"
#include "skin/property.h"

// Draws a button from up to twelve state images and runs scripts on click and on mouse enter and
// leave. Messages about the mouse, capture and enabling lead to UpdateState, which works out one
// state number from the control's present condition; painting and hit testing then both choose
// their bitmap from that number. Property setters store into the same state and ask for a repaint
// where the look can change. A script may dispose the control while it runs, so the code around a
// script holds a reference and checks before it touches the state again.
static const char kButtonTag[] = "ButtonStruct";
// Lies past the last state, 5 + 6 = 11, and appears in no fallback row, so its bitmap is never the
// shown one, though it does count in Sizing.
constexpr int kPulseSlot = 12;
// The index of "CheckBox" in kButtonTypes; the two must stay in step.
constexpr uint32_t kButtonCheckBox = 1;

// The stored value is the index into this table, so reordering the names changes what existing
// values mean.
static const char *const kButtonTypes[] = {"PushButton", "CheckBox"};
// PulseBlend and SwitchBlend store an index into this table. kBlendCount must equal the number of
// names.
static const char *const kBlends[] = {
    "None",      "Combine",    "Add",      "Average",  "Color Dodge", "Color Burn", "Darken",  "Difference",
    "Exclusion", "Glow",       "Hard Light", "Hard Mix", "Lighten",   "Multiply",   "Negation", "Opacity",
    "Overlay",   "Phoenix",    "Pin Light", "Reflect",  "Screen",    "Soft Light", "Subtract", "Vivid Light",
};
static const char *const kTransitions[] = {"Unknown", "Square", "Sawtooth", "Triangle", "Random"};
constexpr int32_t kButtonTypeCount = 2;
constexpr int32_t kBlendCount = 24;
constexpr int32_t kTransitionCount = 5;
constexpr uint32_t kDefaultTransition = 3;  // "Triangle"

// Row s: the slots tried for state s, ending at slot 0.
static constexpr uint8_t kFallback[12][kButtonSlotCount] = {
    {0},          {1, 0},          {2, 4, 0},         {3, 4, 0},
    {4, 3, 2, 0}, {5, 4, 3, 2, 0}, {6, 0},            {7, 6, 0},
    {8, 10, 6, 0}, {9, 10, 6, 0},  {10, 9, 8, 6, 0},  {11, 10, 9, 8, 6, 0},
};

// Also serves as a template argument for the shared AutoSize accessors, which use it to get from
// the context to the state.
static ButtonStruct *StateOf(void *context) {
  auto *button = static_cast<ButtonStruct *>(context);
  CORE_CHECK_HANDLE(button, kButtonTag);
  return button;
}

// ---- state -----------------------------------------------------------------------------------

static void UpdateState(ButtonStruct *button) {
  ControlStruct *control = button->Control;
  // The state is worked out afresh from these four answers, not from the message that arrived, so
  // the order of messages does not matter.
  uint32_t disabled = 0, capture = 0, over = 0, focus = 0;
  Control_IsDisabled(control, &disabled);
  Control_HasCapture(control, &capture);
  Control_IsMouseOver(control, &over);
  Control_HasFocus(control, &focus);
  uint32_t state;
  // The first match wins: disabled hides everything else, and capture comes before focus.
  if (disabled) {
    state = 1;
  } else if (capture) {
    // A button held down with the mouse dragged off it falls back to the focus look, 2, and
    // returns to pressed, 5, when the mouse comes back.
    state = over ? 5 : 2;
  } else if (focus) {
    state = over ? 4 : 2;
  } else {
    state = over ? 3 : 0;
  }
  // The checked states repeat the first six in the same order, 6 higher: focus with the mouse over
  // is 4, and 10 when checked. A push button keeps its Checked value but ignores it here.
  if (button->ButtonType == kButtonCheckBox && button->Checked) state += 6;
  // Repaints just on a change, so calling this more often than needed costs little.
  if (state != button->CurrentState) {
    button->CurrentState = state;
    Control_Invalidate(control, nullptr);
  }
}

// Null when no slot in the row has a bitmap. For state 9 with images in slots 0 and 6, the row is
// tried as 9, 10, 6 and the normal checked image is shown.
static BitmapStruct *ShownBitmap(ButtonStruct *button) {
  const uint8_t *row = kFallback[button->CurrentState];
  for (int i = 0; i < kButtonSlotCount; i++) {
    if (button->Bitmaps[row[i]] != nullptr) return button->Bitmaps[row[i]];
    // Slot 0 ends the row; the entries after it are zero padding.
    if (row[i] == 0) break;
  }
  return nullptr;
}

// ---- properties ------------------------------------------------------------------------------

template <int Slot, int Mask>
static int GetImage(void *context, PropertyStruct *property) {
  // Slot and Mask are fixed at compile time, so each image property gets its own plain function
  // and the context can stay the button.
  ButtonStruct *button = StateOf(context);
  return Mask ? MaskedImage_GetMaskName(button->Images[Slot], property)
              : MaskedImage_GetImageName(button->Images[Slot], property);
}

template <int Slot, int Mask>
static int SetImage(void *context, PropertyStruct *property) {
  ButtonStruct *button = StateOf(context);
  // Image and mask of a slot share one MaskedImage, so setting either one replaces the slot's
  // bitmap pointer.
  button->Bitmaps[Slot] =
      ControlType_SetImageName(button->Control, button->Images[Slot], property, Mask, kMaskedImagePremultiply);
  if (button->AutoSize) Control_SetSize(button->Control, 0, 0);
  // Asked for directly because UpdateState repaints only when the state number changes, and a new
  // image leaves that as it was.
  Control_Invalidate(button->Control, nullptr);
  return 1;
}

static int GetChecked(void *context, PropertyStruct *property) {
  return Property_SetBoolean(property, StateOf(context)->Checked);
}
static int SetChecked(void *context, PropertyStruct *property) {
  ButtonStruct *button = StateOf(context);
  Property_GetBoolean(property, &button->Checked);
  // Needed at once, since Checked moves a check box between the two sets of six states.
  UpdateState(button);
  return 1;
}

static int GetType(void *context, PropertyStruct *property) {
  return ControlType_GetEnumerated(property, kButtonTypes, kButtonTypeCount, StateOf(context)->ButtonType);
}
static int SetType(void *context, PropertyStruct *property) {
  ButtonStruct *button = StateOf(context);
  ControlType_SetEnumerated(button->Control, property, kButtonTypes, kButtonTypeCount, "Type", &button->ButtonType,
                            CORE_SITE);
  // A change of type can add or remove the 6 for a checked box, even though Checked itself stays
  // the same.
  UpdateState(button);
  return 1;
}

template <double ButtonStruct::*Field>
static int GetDouble(void *context, PropertyStruct *property) {
  // The member pointer is a template argument, so one body serves both rates and each still has
  // its own function address to register.
  return Property_SetFloat64(property, StateOf(context)->*Field);
}
template <double ButtonStruct::*Field>
static int SetDouble(void *context, PropertyStruct *property) {
  return Property_GetFloat64(property, &(StateOf(context)->*Field));
}

static int GetPulseBlend(void *context, PropertyStruct *property) {
  return ControlType_GetEnumerated(property, kBlends, kBlendCount, StateOf(context)->PulseBlend);
}
static int SetPulseBlend(void *context, PropertyStruct *property) {
  ButtonStruct *button = StateOf(context);
  return ControlType_SetEnumerated(button->Control, property, kBlends, kBlendCount, "PulseBlend", &button->PulseBlend,
                                   CORE_SITE);
}
static int GetSwitchBlend(void *context, PropertyStruct *property) {
  return ControlType_GetEnumerated(property, kBlends, kBlendCount, StateOf(context)->SwitchBlend);
}
static int SetSwitchBlend(void *context, PropertyStruct *property) {
  ButtonStruct *button = StateOf(context);
  return ControlType_SetEnumerated(button->Control, property, kBlends, kBlendCount, "SwitchBlend",
                                   &button->SwitchBlend, CORE_SITE);
}
static int GetSwitchTransition(void *context, PropertyStruct *property) {
  return ControlType_GetEnumerated(property, kTransitions, kTransitionCount, StateOf(context)->SwitchTransition);
}
static int SetSwitchTransition(void *context, PropertyStruct *property) {
  ButtonStruct *button = StateOf(context);
  return ControlType_SetEnumerated(button->Control, property, kTransitions, kTransitionCount, "SwitchTransition",
                                   &button->SwitchTransition, CORE_SITE);
}
static int GetSwitchReverse(void *context, PropertyStruct *property) {
  return Property_SetBoolean(property, StateOf(context)->SwitchReverse);
}
static int SetSwitchReverse(void *context, PropertyStruct *property) {
  return Property_GetBoolean(property, &StateOf(context)->SwitchReverse);
}

template <char *ButtonStruct::*Field>
static int GetScript(void *context, PropertyStruct *property) {
  return Property_SetString(property, StateOf(context)->*Field);
}
template <char *ButtonStruct::*Field>
static int SetScript(void *context, PropertyStruct *property) {
  // This frees or replaces the string that a running script came from, which is why RunScript
  // works on a copy.
  return ManagedString_Set(CORE_SITE, &(StateOf(context)->*Field), ControlType_Text(property));
}

// One row of the table that Create registers in a loop.
struct ImageProperty {
  const char *Name;
  PropertyGetter Getter;
  PropertySetter Setter;
};

// Names the slot once for getter and setter, so the pair cannot disagree. The slot must be the
// state number that shows the image, with the checked variant 6 higher: HoverImage is 3 and
// HoverCheckedImage is 9.
#define BUTTON_IMAGE(name, slot, mask) {name, GetImage<slot, mask>, SetImage<slot, mask>}
static const ImageProperty kImageProperties[] = {
    BUTTON_IMAGE("NormalImage", 0, 0),          BUTTON_IMAGE("NormalCheckedImage", 6, 0),
    BUTTON_IMAGE("DisabledImage", 1, 0),        BUTTON_IMAGE("DisabledCheckedImage", 7, 0),
    BUTTON_IMAGE("FocusImage", 2, 0),           BUTTON_IMAGE("FocusCheckedImage", 8, 0),
    BUTTON_IMAGE("HoverImage", 3, 0),           BUTTON_IMAGE("HoverCheckedImage", 9, 0),
    BUTTON_IMAGE("FocusHoverImage", 4, 0),      BUTTON_IMAGE("FocusHoverCheckedImage", 10, 0),
    BUTTON_IMAGE("PressedImage", 5, 0),         BUTTON_IMAGE("PressedCheckedImage", 11, 0),
    BUTTON_IMAGE("NormalMask", 0, 1),           BUTTON_IMAGE("NormalCheckedMask", 6, 1),
    BUTTON_IMAGE("DisabledMask", 1, 1),         BUTTON_IMAGE("DisabledCheckedMask", 7, 1),
    BUTTON_IMAGE("FocusMask", 2, 1),            BUTTON_IMAGE("FocusCheckedMask", 8, 1),
    BUTTON_IMAGE("HoverMask", 3, 1),            BUTTON_IMAGE("HoverCheckedMask", 9, 1),
    BUTTON_IMAGE("FocusHoverMask", 4, 1),       BUTTON_IMAGE("FocusHoverCheckedMask", 10, 1),
    BUTTON_IMAGE("PressedMask", 5, 1),          BUTTON_IMAGE("PressedCheckedMask", 11, 1),
    BUTTON_IMAGE("PulseImage", kPulseSlot, 0),  BUTTON_IMAGE("PulseMask", kPulseSlot, 1),
};
#undef BUTTON_IMAGE

// ---- messages --------------------------------------------------------------------------------

static int Create(echandle handle, ControlCreateArgs *create) {
  ControlType_CheckCreate(handle, create);
  auto *button = static_cast<ButtonStruct *>(ControlType_AllocateState(create, sizeof(ButtonStruct), kButtonTag));
  button->Control = create->OwnerControlHandle;
  button->SwitchTransition = kDefaultTransition;
  // The images and strings are created before the properties are registered, because the accessors
  // work on them.
  for (auto &image : button->Images) MaskedImage_Create(&image);
  ManagedString_Create(CORE_SITE, &button->OnClick);
  ManagedString_Create(CORE_SITE, &button->OnMouseEnter);
  ManagedString_Create(CORE_SITE, &button->OnMouseLeave);
  ControlStruct *c = button->Control;
  ControlType_Register(c, "AutoSize", PROPERTY_TYPEBOOLEAN, ControlType_GetAutoSize<ButtonStruct, StateOf>, ControlType_SetAutoSize<ButtonStruct, StateOf>, button);
  ControlType_Register(c, "Checked", PROPERTY_TYPEBOOLEAN, GetChecked, SetChecked, button);
  ControlType_Register(c, "Type", PROPERTY_TYPESTRING, GetType, SetType, button);
  ControlType_Register(c, "PulseRate", PROPERTY_TYPEFLOAT64, GetDouble<&ButtonStruct::PulseRate>,
                       SetDouble<&ButtonStruct::PulseRate>, button);
  ControlType_Register(c, "PulseBlend", PROPERTY_TYPESTRING, GetPulseBlend, SetPulseBlend, button);
  ControlType_Register(c, "SwitchRate", PROPERTY_TYPEFLOAT64, GetDouble<&ButtonStruct::SwitchRate>,
                       SetDouble<&ButtonStruct::SwitchRate>, button);
  ControlType_Register(c, "SwitchBlend", PROPERTY_TYPESTRING, GetSwitchBlend, SetSwitchBlend, button);
  ControlType_Register(c, "SwitchTransition", PROPERTY_TYPESTRING, GetSwitchTransition, SetSwitchTransition, button);
  ControlType_Register(c, "SwitchReverse", PROPERTY_TYPEBOOLEAN, GetSwitchReverse, SetSwitchReverse, button);
  // The button is the context of each registration, so it has to stay at the same address until it
  // is destroyed.
  for (const ImageProperty &image : kImageProperties) {
    ControlType_Register(c, image.Name, PROPERTY_TYPESTRING, image.Getter, image.Setter, button);
  }
  ControlType_Register(c, "OnClick", PROPERTY_TYPESTRING, GetScript<&ButtonStruct::OnClick>,
                       SetScript<&ButtonStruct::OnClick>, button);
  ControlType_Register(c, "OnMouseEnter", PROPERTY_TYPESTRING, GetScript<&ButtonStruct::OnMouseEnter>,
                       SetScript<&ButtonStruct::OnMouseEnter>, button);
  ControlType_Register(c, "OnMouseLeave", PROPERTY_TYPESTRING, GetScript<&ButtonStruct::OnMouseLeave>,
                       SetScript<&ButtonStruct::OnMouseLeave>, button);
  return 1;
}

static int Destroy(ButtonStruct *button, ControlDestroyArgs *destroy) {
  // Destroys the images but not the entries of Bitmaps, which are plain pointers obtained through
  // them. The state itself goes last, as it holds the pointers being freed.
  for (auto &image : button->Images) MaskedImage_Destroy(&image);
  ManagedString_Free(CORE_SITE, &button->OnClick);
  ManagedString_Free(CORE_SITE, &button->OnMouseEnter);
  ManagedString_Free(CORE_SITE, &button->OnMouseLeave);
  ControlType_FreeState(button, sizeof(ButtonStruct), destroy);
  return 1;
}

// Runs one of the button's scripts; false when the script disposed the control, whose state
// is then gone.
static bool RunScript(ControlStruct *control, char *const *name) {
  // With no script to run, the result still tells whether the control is alive. The caller must
  // hold a reference, because the control is asked again after the script.
  if ((*name)[0] == 0) return !Control_IsDisposed(control);
  // A copy: the script may set the property and free the name it is running.
  char *script = nullptr;
  ManagedString_Create(CORE_SITE, &script);
  // From the script call on, name must not be read again: it points into the button's state, which
  // the script may have caused to be freed.
  ManagedString_Set(CORE_SITE, &script, *name);
  Control_RunScript(control, script);
  ManagedString_Free(CORE_SITE, &script);
  return !Control_IsDisposed(control);
}

static int EnterLeave(ButtonStruct *button, bool enter) {
  // Kept in a local because button may be gone after the script, while the reference still has to
  // be released.
  ControlStruct *control = button->Control;
  Control_AddRef(control);
  // The state is updated after the script, so it takes in whatever the script changed, and is
  // skipped if the control was disposed.
  if (RunScript(control, enter ? &button->OnMouseEnter : &button->OnMouseLeave)) UpdateState(button);
  Control_Release(&control);
  return 1;
}

static int Press(ButtonStruct *button) {
  uint32_t capture = 0, over = 0;
  Control_HasCapture(button->Control, &capture);
  Control_IsMouseOver(button->Control, &over);
  // A press while the button already holds the capture is ignored, as is one that arrives without
  // the mouse over the control.
  if (capture || !over) return 1;
  Control_SetFocus(button->Control, 1);
  // The capture marks a press in progress, and Release acts only if it is still held. The new look
  // comes from the capture message, which runs UpdateState.
  Control_SetCapture(button->Control, 1);
  return 1;
}

static int Release(ButtonStruct *button) {
  ControlStruct *control = button->Control;
  uint32_t capture = 0;
  Control_HasCapture(control, &capture);
  // Without the capture the press did not start here or was already ended, so this is no click.
  if (!capture) return 1;
  Control_AddRef(control);
  Control_SetCapture(control, 0);
  uint32_t over = 0;
  // Giving up the capture may dispose the control. Then over stays 0 and the freed state is not
  // touched.
  if (!Control_IsDisposed(control)) Control_IsMouseOver(control, &over);
  // Letting go away from the button cancels the click: no toggle and no script.
  if (over) {
    if (button->ButtonType == kButtonCheckBox) {
      // Toggled before the script runs, so that OnClick sees the new value.
      button->Checked = button->Checked ? 0 : 1;
      UpdateState(button);
    }
    // The result can be ignored because button is not used after this.
    RunScript(control, &button->OnClick);
  }
  Control_Release(&control);
  return 1;
}

// Tests against the bitmap now shown, so the area that reacts follows the state. The result is 1
// where the point is outside the bitmap or its alpha is 0, and 0 for a pixel with even slight
// opacity. With no bitmap the result is left as it was passed in.
static int HitTest(ButtonStruct *button, ControlHitTestArgs *hit) {
  BitmapStruct *shown = ShownBitmap(button);
  if (shown == nullptr) return 1;
  uint8_t *pixel = nullptr;
  if (!Bitmap_GetPixelAddress(shown, hit->X, hit->Y, &pixel)) {
    *hit->Result = 1;
  } else {
    *hit->Result = pixel[kBitmapAlpha] == 0 ? 1 : 0;
  }
  return 1;
}

static int Sizing(ButtonStruct *button, ControlSizingArgs *sizing) {
  if (!button->AutoSize) return 1;
  int width = 0, height = 0;
  // Takes the largest width and the largest height separately over all slots, so the control keeps
  // its size when the state changes. Images of 80 x 20 and 60 x 30 give 80 x 30; with no images
  // the size is 0 by 0.
  for (BitmapStruct *bitmap : button->Bitmaps) {
    if (bitmap == nullptr) continue;
    int w = 0, h = 0;
    Bitmap_GetSize(bitmap, &w, &h);
    if (w > width) width = w;
    if (h > height) height = h;
  }
  *sizing->Width = width;
  *sizing->Height = height;
  return 1;
}

int Button_Callback(echandle handle, uint32_t message, void *arguments) {
  // Comes before StateOf because the handle does not yet refer to a button's state.
  if (message == CONTROL_MESSAGECREATE) return Create(handle, static_cast<ControlCreateArgs *>(arguments));
  ButtonStruct *button = StateOf(reinterpret_cast<void *>(handle));
  switch (message) {
    case CONTROL_MESSAGEDESTROY:
      return Destroy(button, static_cast<ControlDestroyArgs *>(arguments));
    case CONTROL_MESSAGEPAINT: {
      BitmapStruct *shown = ShownBitmap(button);
      if (shown == nullptr) return 0;
      Canvas_DrawBitmap(static_cast<ControlPaintArgs *>(arguments)->Canvas, shown, 0, 0, nullptr);
      return 1;
    }
    case CONTROL_MESSAGESIZING:
      return Sizing(button, static_cast<ControlSizingArgs *>(arguments));
    // These messages share one answer: UpdateState asks the control for its condition, so it need
    // not know which of them arrived.
    case CONTROL_MESSAGEENABLE:
    case CONTROL_MESSAGEDISABLE:
    case CONTROL_MESSAGECAPTURE:
    case CONTROL_MESSAGECAPTURELOST:
    case 19:
    case 20:
      UpdateState(button);
      return 1;
    case CONTROL_MESSAGEHITTEST:
      return HitTest(button, static_cast<ControlHitTestArgs *>(arguments));
    case CONTROL_MESSAGEMOUSEENTER:
      return EnterLeave(button, true);
    case CONTROL_MESSAGEMOUSELEAVE:
      return EnterLeave(button, false);
    case CONTROL_MESSAGELBUTTONDOWN:
      return Press(button);
    case CONTROL_MESSAGELBUTTONUP:
      return Release(button);
    default:
      return 0;
  }
}
