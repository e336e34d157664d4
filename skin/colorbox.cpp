// The "ColorBox" control type. Setting the colour does not repaint: the new colour shows at
// the next paint of the area.
#include "skin/colorbox.h"

#include "skin/canvas.h"
#include "skin/controltype.h"
#include "skin/property.h"

// Implements one control type as a message callback over a small state record that holds a single
// colour. The create message checks its arguments, allocates the record and registers the
// property; from then on the handle passed in is that record's address, which StateOf checks
// against the tag before use. Painting only reads the colour, and destroying frees the record.
static const char kColorBoxTag[] = "ColorBoxStruct";

static ColorBoxStruct *StateOf(void *context) {
  auto *box = static_cast<ColorBoxStruct *>(context);
  CORE_CHECK_HANDLE(box, kColorBoxTag);
  return box;
}

static int GetColor(void *context, PropertyStruct *property) { return Property_SetUInt32(property, StateOf(context)->Color); }
static int SetColor(void *context, PropertyStruct *property) {
  return Property_GetUInt32(property, &StateOf(context)->Color);
}

int ColorBox_Callback(echandle handle, uint32_t message, void *arguments) {
  if (message == CONTROL_MESSAGECREATE) {
    auto *create = static_cast<ControlCreateArgs *>(arguments);
    ControlType_CheckCreate(handle, create);
    auto *box = static_cast<ColorBoxStruct *>(ControlType_AllocateState(create, sizeof(ColorBoxStruct), kColorBoxTag));
    box->Control = create->OwnerControlHandle;
    box->Color = 0xFF000000;
    ControlType_Register(box->Control, "Color", PROPERTY_TYPEUINT32, GetColor, SetColor, box);
    return 1;
  }
  // This must stay below the create branch: while creating, the handle is still 0 and there is no
  // state to check.
  ColorBoxStruct *box = StateOf(reinterpret_cast<void *>(handle));
  switch (message) {
    case CONTROL_MESSAGEDESTROY: {
      ControlType_FreeState(box, sizeof(ColorBoxStruct), arguments);
      return 1;
    }
    case CONTROL_MESSAGEPAINT:
      Canvas_FillRect(static_cast<ControlPaintArgs *>(arguments)->Canvas, nullptr, box->Color);
      return 1;
    default:
      return 0;
  }
}
