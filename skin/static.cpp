// The "Static" control type. A font is the BMP named by FontName plus its "<name>.info"
// description, both from the control's container; a font that fails to load leaves the label
// drawing only its background and border.
#include "skin/static.h"

#include "runtime/str.h"
#include "skin/bmpfont.h"
#include "skin/canvas.h"
#include "skin/controltype.h"
#include "skin/mstring.h"
#include "skin/property.h"

// Implements a label as one message callback over a StaticStruct. The create message allocates
// that state and registers the properties with the state as their context, so getters and setters
// reach it without going through the callback. Setters store a changed value and invalidate the
// control; the paint message later reads the stored values and draws them. The destroy message
// releases the font, the strings and finally the state.
static const char kStaticTag[] = "StaticStruct";
// Leaves room for a name of 314 characters: 320 less the five of ".info" and the terminator.
constexpr int kInfoNameSize = 320;

static StaticStruct *StateOf(void *context) {
  auto *label = static_cast<StaticStruct *>(context);
  CORE_CHECK_HANDLE(label, kStaticTag);
  return label;
}

// Expects FontName to be stored already. Both buffers start null, so the two frees at the end suit
// each path, including the one where the first load fails and the second is never tried.
static void LoadFont(StaticStruct *label) {
  ControlStruct *control = label->Control;
  char infoName[kInfoNameSize];
  // The suffix is added, not swapped: "a.bmp" is described by "a.bmp.info".
  String_Format(infoName, sizeof(infoName), "%s.info", label->FontName);
  uint8_t *bmp = nullptr, *info = nullptr;
  uint32_t bmpSize = 0, infoSize = 0;
  if (!ControlType_LoadFile(control, label->FontName, &bmp, &bmpSize, CORE_SITE) ||
      !ControlType_LoadFile(control, infoName, &info, &infoSize, CORE_SITE)) {
    Control_ReportRefusal(control, CORE_SITE);
    Core_Print("Failed to load font (%s)\n", label->FontName);
  } else if (!BitmapFont_LoadFromBuffers(label->Font, reinterpret_cast<const char *>(info), static_cast<int>(infoSize),
                                         bmp, static_cast<int>(bmpSize))) {
    Control_ReportRefusal(control, CORE_SITE);
    Core_Print("Failed to load font (%s)\n", label->FontName);
  }
  ControlType_FreeFile(&bmp, bmpSize);
  ControlType_FreeFile(&info, infoSize);
  // Reached after success and failure alike, because either can change what Paint finds in the
  // font.
  Control_Invalidate(control, nullptr);
}

static int GetText(void *context, PropertyStruct *property) { return Property_SetString(property, StateOf(context)->Text); }
static int SetText(void *context, PropertyStruct *property) {
  StaticStruct *label = StateOf(context);
  const char *text = ControlType_Text(property);
  // An unchanged text returns early, which spares a repaint when a script sets the same value over
  // and over.
  if (String_Equal(text, label->Text)) return 1;
  ManagedString_Set(CORE_SITE, &label->Text, text);
  Control_Invalidate(label->Control, nullptr);
  return 1;
}

static int GetFontName(void *context, PropertyStruct *property) {
  return Property_SetString(property, StateOf(context)->FontName);
}
static int SetFontName(void *context, PropertyStruct *property) {
  StaticStruct *label = StateOf(context);
  const char *name = ControlType_Text(property);
  // Setting the current name again does not read the files a second time.
  if (String_Equal(name, label->FontName)) return 1;
  ManagedString_Set(CORE_SITE, &label->FontName, name);
  // LoadFont takes the name from the label, so the string has to be set first. It also invalidates
  // the control, which is why this setter does not.
  LoadFont(label);
  return 1;
}

static int GetFontAlign(void *context, PropertyStruct *property) {
  return ControlType_FormatFlags(kControlAlignFlags, kControlAlignFlagCount, StateOf(context)->AlignFlags, property);
}
static int SetFontAlign(void *context, PropertyStruct *property) {
  StaticStruct *label = StateOf(context);
  uint32_t flags = ControlType_ParseFlags(kControlAlignFlags, kControlAlignFlagCount, ControlType_Text(property));
  // Compares the parsed flags, not the text, so a different spelling of the same flags causes no
  // repaint.
  if (flags != label->AlignFlags) {
    label->AlignFlags = flags;
    Control_Invalidate(label->Control, nullptr);
  }
  return 1;
}

template <uint32_t StaticStruct::*Field>
static int GetWord(void *context, PropertyStruct *property) {
  return Property_SetUInt32(property, StateOf(context)->*Field);
}
// The member pointer is a template argument, so each colour and the border width get their own
// plain function that fits the property callback signature, all from one body.
template <uint32_t StaticStruct::*Field>
static int SetWord(void *context, PropertyStruct *property) {
  StaticStruct *label = StateOf(context);
  uint32_t value = 0;
  Property_GetUInt32(property, &value);
  if (value != label->*Field) {
    label->*Field = value;
    Control_Invalidate(label->Control, nullptr);
  }
  return 1;
}

// Fields are written directly here, not through the setters, so no default triggers an invalidate
// or a font load.
static int Create(echandle handle, ControlCreateArgs *create) {
  ControlType_CheckCreate(handle, create);
  auto *label = static_cast<StaticStruct *>(ControlType_AllocateState(create, sizeof(StaticStruct), kStaticTag));
  label->Control = create->OwnerControlHandle;
  label->ForegroundColor = 0xFF000000;
  label->BackgroundColor = 0x00000000;
  label->BorderColor = 0xFF808080;
  ManagedString_Create(CORE_SITE, &label->FontName);
  ManagedString_Create(CORE_SITE, &label->Text);
  BitmapFont_Create(&label->Font);
  ControlStruct *c = label->Control;
  // Registration comes after the strings and the font exist, because the setters use them: SetText
  // replaces Text, and SetFontName loads into Font.
  ControlType_Register(c, "Text", PROPERTY_TYPESTRING, GetText, SetText, label);
  ControlType_Register(c, "FontName", PROPERTY_TYPESTRING, GetFontName, SetFontName, label);
  ControlType_Register(c, "FontAlign", PROPERTY_TYPESTRING, GetFontAlign, SetFontAlign, label);
  ControlType_Register(c, "ForegroundColor", PROPERTY_TYPEUINT32, GetWord<&StaticStruct::ForegroundColor>,
                       SetWord<&StaticStruct::ForegroundColor>, label);
  ControlType_Register(c, "BackgroundColor", PROPERTY_TYPEUINT32, GetWord<&StaticStruct::BackgroundColor>,
                       SetWord<&StaticStruct::BackgroundColor>, label);
  ControlType_Register(c, "BorderColor", PROPERTY_TYPEUINT32, GetWord<&StaticStruct::BorderColor>,
                       SetWord<&StaticStruct::BorderColor>, label);
  ControlType_Register(c, "BorderWidth", PROPERTY_TYPEUINT32, GetWord<&StaticStruct::BorderWidth>,
                       SetWord<&StaticStruct::BorderWidth>, label);
  return 1;
}

// Draws back to front: background, border, then text, so the text lies over the frame where they
// overlap.
static int Paint(StaticStruct *label, ControlPaintArgs *paint) {
  int32_t w = 0, h = 0;
  Control_GetSize(label->Control, &w, &h);
  RectangleStruct all = {0, 0, w, h};
  Canvas_FillRect(paint->Canvas, &all, label->BackgroundColor);
  // A width beyond any control's size draws the same as the whole control.
  int thickness = label->BorderWidth > 0x7FFF ? 0x7FFF : static_cast<int>(label->BorderWidth);
  // BorderWidth is unsigned: 0xFFFFFFFF cast straight to int would become -1, whereas the clamp
  // passes 32767.
  Canvas_DrawFrame(paint->Canvas, &all, label->BorderColor, thickness);
  // The text box is inset by one pixel on each side whatever BorderWidth is: a 100 by 20 label
  // gets 98 by 18 at (1, 1). At a width or height of 2 nothing would remain, so the text is
  // skipped.
  if (BitmapFont_IsLoaded(label->Font) && w > 2 && h > 2) {
    Canvas_DrawFontText(paint->Canvas, 1, 1, w - 2, h - 2, label->Text, label->Font, label->AlignFlags,
                        label->ForegroundColor);
  }
  return 1;
}

int Static_Callback(echandle handle, uint32_t message, void *arguments) {
  // Handled before StateOf, since on creation there is no state yet for the handle to lead to.
  if (message == CONTROL_MESSAGECREATE) return Create(handle, static_cast<ControlCreateArgs *>(arguments));
  StaticStruct *label = StateOf(reinterpret_cast<void *>(handle));
  switch (message) {
    // The font and strings go first, as their pointers live in the state that is freed last; label
    // must not be used afterwards.
    case CONTROL_MESSAGEDESTROY: {
      BitmapFont_Destroy(&label->Font);
      ManagedString_Free(CORE_SITE, &label->FontName);
      ManagedString_Free(CORE_SITE, &label->Text);
      ControlType_FreeState(label, sizeof(StaticStruct), arguments);
      return 1;
    }
    case CONTROL_MESSAGEPAINT:
      return Paint(label, static_cast<ControlPaintArgs *>(arguments));
    // The point is not looked at, so the answer is the same over the whole label, border included.
    case CONTROL_MESSAGEHITTEST:
      *static_cast<ControlHitTestArgs *>(arguments)->Result = 1;
      return 1;
    // 0 tells the caller that the message was not handled here; the handled ones return 1.
    default:
      return 0;
  }
}
