// The "TTFStatic" control type. Every setter repaints the whole label, changed or not.
#include "skin/ttfstatic.h"

#include "skin/canvas.h"
#include "skin/controltype.h"
#include "skin/mstring.h"
#include "skin/property.h"

// Implements a text label as a single control callback. The create message allocates the label's
// state, fills in defaults and registers eight properties, each with a getter, a setter and that
// state as their context. A property write stores into the state and invalidates the control; the
// paint message later draws the background and text from the stored values. Getters, setters and
// every message after creation reach the state through StateOf, which checks its tag. The destroy
// message frees the two strings and then the state that holds them.
static const char kTTFStaticTag[] = "TTFStaticStruct";
// Each name has a bit of its own, so styles combine: Bold with Italic is 2 + 1 = 3. GetStyle and
// SetStyle share this table, which keeps the text read and the text written in the same
// vocabulary.
static const ControlFlagName kStyleFlags[] = {{"Bold", 2}, {"Italic", 1}, {"Thin", 8}, {"Underline", 4}};
// Must equal the number of rows above, since it is handed on as the table's length.
constexpr int32_t kStyleFlagCount = 4;

static TTFStaticStruct *StateOf(void *context) {
  auto *label = static_cast<TTFStaticStruct *>(context);
  CORE_CHECK_HANDLE(label, kTTFStaticTag);
  return label;
}

static int Changed(TTFStaticStruct *label) { return Control_Invalidate(label->Control, nullptr); }

// The member pointer is a template argument, so each field gets a plain function of the signature
// that registration takes, and the context need carry only the label.
template <char *TTFStaticStruct::*Field>
static int GetText(void *context, PropertyStruct *property) {
  return Property_SetString(property, StateOf(context)->*Field);
}
template <char *TTFStaticStruct::*Field>
static int SetText(void *context, PropertyStruct *property) {
  TTFStaticStruct *label = StateOf(context);
  // Takes the address of the field, because the label owns the string and the call replaces it in
  // place.
  ManagedString_Set(CORE_SITE, &(label->*Field), ControlType_Text(property));
  return Changed(label);
}

template <int32_t TTFStaticStruct::*Field>
static int GetInt(void *context, PropertyStruct *property) {
  return Property_SetInt32(property, StateOf(context)->*Field);
}
template <int32_t TTFStaticStruct::*Field>
static int SetInt(void *context, PropertyStruct *property) {
  TTFStaticStruct *label = StateOf(context);
  Property_GetInt32(property, &(label->*Field));
  return Changed(label);
}

template <uint32_t TTFStaticStruct::*Field>
static int GetColor(void *context, PropertyStruct *property) {
  return Property_SetUInt32(property, StateOf(context)->*Field);
}
template <uint32_t TTFStaticStruct::*Field>
static int SetColor(void *context, PropertyStruct *property) {
  TTFStaticStruct *label = StateOf(context);
  Property_GetUInt32(property, &(label->*Field));
  return Changed(label);
}

static int GetAlign(void *context, PropertyStruct *property) {
  return ControlType_FormatFlags(kControlAlignFlags, kControlAlignFlagCount, StateOf(context)->AlignFlags, property);
}
static int SetAlign(void *context, PropertyStruct *property) {
  TTFStaticStruct *label = StateOf(context);
  label->AlignFlags = ControlType_ParseFlags(kControlAlignFlags, kControlAlignFlagCount, ControlType_Text(property));
  return Changed(label);
}
static int GetStyle(void *context, PropertyStruct *property) {
  return ControlType_FormatFlags(kStyleFlags, kStyleFlagCount, StateOf(context)->StyleFlags, property);
}
static int SetStyle(void *context, PropertyStruct *property) {
  TTFStaticStruct *label = StateOf(context);
  label->StyleFlags = ControlType_ParseFlags(kStyleFlags, kStyleFlagCount, ControlType_Text(property));
  return Changed(label);
}

static int Create(echandle handle, ControlCreateArgs *create) {
  ControlType_CheckCreate(handle, create);
  auto *label =
      static_cast<TTFStaticStruct *>(ControlType_AllocateState(create, sizeof(TTFStaticStruct), kTTFStaticTag));
  label->Control = create->OwnerControlHandle;
  label->ForegroundColor = 0xFF000000;
  label->FontWidth = 6;
  label->FontHeight = 14;
  // Both strings exist before any property is registered, so a getter or setter finds a managed
  // string in the field.
  ManagedString_Create(CORE_SITE, &label->Caption);
  ManagedString_Create(CORE_SITE, &label->FontName);
  ManagedString_Set(CORE_SITE, &label->FontName, "Arial");
  ControlStruct *c = label->Control;
  // The property type has to agree with the accessor pair: strings with GetText or the flag
  // formatters, signed values with GetInt, colours with GetColor. The last argument is the context
  // that StateOf casts back.
  ControlType_Register(c, "Caption", PROPERTY_TYPESTRING, GetText<&TTFStaticStruct::Caption>,
                       SetText<&TTFStaticStruct::Caption>, label);
  ControlType_Register(c, "FontName", PROPERTY_TYPESTRING, GetText<&TTFStaticStruct::FontName>,
                       SetText<&TTFStaticStruct::FontName>, label);
  ControlType_Register(c, "FontWidth", PROPERTY_TYPEINT32, GetInt<&TTFStaticStruct::FontWidth>,
                       SetInt<&TTFStaticStruct::FontWidth>, label);
  ControlType_Register(c, "FontHeight", PROPERTY_TYPEINT32, GetInt<&TTFStaticStruct::FontHeight>,
                       SetInt<&TTFStaticStruct::FontHeight>, label);
  ControlType_Register(c, "FontAlign", PROPERTY_TYPESTRING, GetAlign, SetAlign, label);
  ControlType_Register(c, "FontStyle", PROPERTY_TYPESTRING, GetStyle, SetStyle, label);
  ControlType_Register(c, "ForegroundColor", PROPERTY_TYPEUINT32, GetColor<&TTFStaticStruct::ForegroundColor>,
                       SetColor<&TTFStaticStruct::ForegroundColor>, label);
  ControlType_Register(c, "BackgroundColor", PROPERTY_TYPEUINT32, GetColor<&TTFStaticStruct::BackgroundColor>,
                       SetColor<&TTFStaticStruct::BackgroundColor>, label);
  return 1;
}

int TTFStatic_Callback(echandle handle, uint32_t message, void *arguments) {
  // Creation is handled before StateOf, because the handle stands for the label's state only in
  // the later messages.
  if (message == CONTROL_MESSAGECREATE) return Create(handle, static_cast<ControlCreateArgs *>(arguments));
  TTFStaticStruct *label = StateOf(reinterpret_cast<void *>(handle));
  switch (message) {
    case CONTROL_MESSAGEDESTROY: {
      // The strings go before the state, since the pointers to them are stored in it.
      ManagedString_Free(CORE_SITE, &label->Caption);
      ManagedString_Free(CORE_SITE, &label->FontName);
      ControlType_FreeState(label, sizeof(TTFStaticStruct), arguments);
      return 1;
    }
    case CONTROL_MESSAGEPAINT: {
      auto *paint = static_cast<ControlPaintArgs *>(arguments);
      int32_t w = 0, h = 0;
      Control_GetSize(label->Control, &w, &h);
      // The background is filled first because the text is drawn over it.
      Canvas_FillRect(paint->Canvas, nullptr, label->BackgroundColor);
      Canvas_DrawSystemText(paint->Canvas, 0, 0, w, h, label->Caption, label->FontName, label->FontWidth,
                            label->FontHeight, label->StyleFlags, label->AlignFlags, label->ForegroundColor);
      return 1;
    }
    case CONTROL_MESSAGEHITTEST:
      *static_cast<ControlHitTestArgs *>(arguments)->Result = 1;
      return 1;
    default:
      return 0;
  }
}
