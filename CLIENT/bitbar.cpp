// The "BitFieldBar" control type. Each paint reads a copy of the bit field, taken under the lock
// its owner changes it with; a bit set meanwhile shows at the next tick, which repaints the bar.
#include "CLIENT/bitbar.h"

#include "CLIENT/availbar.h"
#include "runtime/bitfield.h"
#include "skin/canvas.h"
#include "skin/controltype.h"

// Draws a column for each piece whose bit is set, blended over the bar's background. The timer
// message invalidates the control, and the paint message copies the bit field into Painted, then
// walks the strip and columns from CLIENT/availbar.h over that copy. The bar owns the copy but not
// the field it is taken from.
static const char kBitFieldBarTag[] = "BitFieldBarStruct";

static BitFieldBarStruct *StateOf(void *context) {
  auto *bar = static_cast<BitFieldBarStruct *>(context);
  CORE_CHECK_HANDLE(bar, kBitFieldBarTag);
  return bar;
}

int BitFieldBar_Paint(BitFieldBarStruct *bar, CanvasStruct *canvas) {
  Bar_PaintFrame(canvas, bar->BackgroundColor, bar->BorderColor, bar->BorderWidth, 1);
  if (bar->BitField == nullptr) return 1;
  // Made at the first paint and reused by later ones; destroying the control frees it.
  if (bar->Painted == nullptr) BitField_Create(&bar->Painted);
  BitField_Snapshot(bar->Painted, bar->BitField);
  int count = 0;
  BitField_GetSize(bar->Painted, &count);
  if (count <= 0) return 1;
  // The block colour is multiplied by its alpha once, outside the pixel loops. At alpha 128 a
  // channel of 60 becomes 30; over a background of 230 the pixel is 230 - 115 + 30 = 145. Alpha
  // 255 replaces the background, alpha 0 leaves it unchanged.
  uint32_t alpha = bar->BlockColor >> 24;
  uint8_t source[4];
  for (int c = 0; c < 3; c++) {
    source[c] = static_cast<uint8_t>(ControlType_Div255(((bar->BlockColor >> (8 * c)) & 0xFF) * alpha));
  }
  source[3] = static_cast<uint8_t>(alpha);
  BarStrip strip;
  if (!BarStrip_Open(canvas, bar->BorderWidth, &strip)) return 1;
  BarColumns columns;
  BarColumns_Start(&columns, strip.Width, count);
  for (int i = 0; i < count; i++) {
    int32_t from = 0, to = 0;
    BarColumns_Next(&columns, &from, &to);
    if (to > strip.Width) to = strip.Width;
    // BarColumns_Next runs before this test, so an unset piece still takes up its width.
    if (from >= to || !BitField_IsSet(bar->Painted, i)) continue;
    for (int32_t x = from; x < to; x++) {
      for (int32_t row = 0; row < strip.Rows; row++) {
        uint8_t *pixel = BarStrip_Pixel(&strip, x, row);
        for (int c = 0; c < 4; c++) {
          pixel[c] = static_cast<uint8_t>(pixel[c] - ControlType_Div255(pixel[c] * alpha) + source[c]);
        }
      }
    }
  }
  return 1;
}

static int GetBitField(void *context, PropertyStruct *property) {
  return Property_SetHandle(property, StateOf(context)->BitField);
}
static int SetBitField(void *context, PropertyStruct *property) {
  void *handle = nullptr;
  Property_GetHandle(property, &handle);
  // Just the pointer is kept, so the bit field must outlive the bar or be cleared here first; a
  // null handle leaves the background and frame. No repaint is asked for: the next tick shows the
  // change.
  StateOf(context)->BitField = static_cast<BitFieldStruct *>(handle);
  return 1;
}

template <uint32_t BitFieldBarStruct::*Field>
static void RegisterWord(BitFieldBarStruct *bar, const char *name) {
  ControlType_Register(bar->Control, name, PROPERTY_TYPEUINT32, ControlWord_Get<BitFieldBarStruct, StateOf, Field>,
                       ControlWord_SetRepaint<BitFieldBarStruct, StateOf, Field>, bar);
}

int BitFieldBar_Callback(echandle handle, uint32_t message, void *arguments) {
  // Create comes before there is a bar, so it is handled ahead of StateOf.
  if (message == CONTROL_MESSAGECREATE) {
    auto *create = static_cast<ControlCreateArgs *>(arguments);
    ControlType_CheckCreate(handle, create);
    auto *bar = static_cast<BitFieldBarStruct *>(
        ControlType_AllocateState(create, sizeof(BitFieldBarStruct), kBitFieldBarTag));
    bar->Control = create->OwnerControlHandle;
    bar->BorderColor = kBarDefaultBorderColor;
    bar->BackgroundColor = kBarDefaultBackgroundColor;
    bar->BlockColor = kBarDefaultBlockColor;
    RegisterWord<&BitFieldBarStruct::BorderColor>(bar, "BorderColor");
    RegisterWord<&BitFieldBarStruct::BorderWidth>(bar, "BorderWidth");
    RegisterWord<&BitFieldBarStruct::BackgroundColor>(bar, "BackgroundColor");
    RegisterWord<&BitFieldBarStruct::BlockColor>(bar, "BlockColor");
    ControlType_Register(bar->Control, "BitFieldHandle", PROPERTY_TYPEHANDLE, GetBitField, SetBitField, bar);
    return 1;
  }
  BitFieldBarStruct *bar = StateOf(reinterpret_cast<void *>(handle));
  switch (message) {
    case CONTROL_MESSAGEDESTROY:
      if (bar->Painted != nullptr) BitField_Destroy(&bar->Painted);
      ControlType_FreeState(bar, sizeof(BitFieldBarStruct), arguments);
      return 1;
    case CONTROL_MESSAGETIMER:
      return AvailabilityBar_OnTimer(bar->Control);
    case CONTROL_MESSAGEPAINT:
      return BitFieldBar_Paint(bar, static_cast<ControlPaintArgs *>(arguments)->Canvas);
    default:
      return 0;
  }
}
