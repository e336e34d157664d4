// The "AvailabilityBar" control type: a download's pieces as a strip of columns, each piece
// shaded by how many good peers have it. Also the strip layout and the tick that the
// "BitFieldBar" shares with it.
#pragma once
#include <cstdint>

#include "skin/bcontrol.h"
#include "skin/property.h"

struct BaseStruct;
struct CanvasStruct;

struct AvailabilityBarStruct {
  const char *ClassCheck;
  ControlStruct *Control;
  uint32_t BorderColor;
  uint32_t BorderWidth;
  uint32_t BackgroundColor;
  uint32_t BlockColor;
  double Value;
  BaseStruct *Base;
  int32_t PieceCount;
  int32_t *Availability;
  int32_t *InFlight;
};

constexpr uint32_t kBarDefaultBorderColor = 0xFF808080;
constexpr uint32_t kBarDefaultBackgroundColor = 0xFFE6E6E6;
constexpr uint32_t kBarDefaultBlockColor = 0xFF3C3C3C;

int AvailabilityBar_Callback(echandle handle, uint32_t message, void *arguments);
// Message 3 of both bar types: the whole control is repainted on every tick.
int AvailabilityBar_OnTimer(ControlStruct *control);

// Paints from plain figures: the background and frame, then, with good peers, every piece
// with columns and availability above 0 in its shade. Value becomes the mean availability;
// without good peers only the frame is drawn again and Value keeps its figure.
int AvailabilityBar_PaintCounts(AvailabilityBarStruct *bar, CanvasStruct *canvas, int32_t goodPeers, int32_t members,
                                const int32_t *availability, int32_t count);

// ---- the strip layout both bars share -----------------------------------------------------------

// The inner rectangle of the canvas clip less the border, as a view on the canvas buffer.
struct BarStrip {
  uint8_t *TopRow;  // the pixel at the inner rectangle's left end of its top row
  int32_t Scanline;
  int32_t Width;
  int32_t Rows;  // 0 when the border leaves none
};
int BarStrip_Open(CanvasStruct *canvas, uint32_t borderWidth, BarStrip *strip);
// The columns of consecutive pieces from one running sum: piece i ends at
// floor(step x (i + 1) + 0.5), accumulated; a piece whose end equals the start has none.
struct BarColumns {
  double Step;
  double Position;
  double X;
};
void BarColumns_Start(BarColumns *columns, int32_t innerWidth, int32_t pieces);
void BarColumns_Next(BarColumns *columns, int32_t *from, int32_t *to);
// The pixel of column x in row r of the strip.
inline uint8_t *BarStrip_Pixel(const BarStrip *strip, int32_t x, int32_t row) {
  return strip->TopRow - static_cast<int64_t>(row) * strip->Scanline + 4 * static_cast<int64_t>(x);
}
// Fills the background and draws the frame of a bar on {0, 0, clip width, clip height}.
void Bar_PaintFrame(CanvasStruct *canvas, uint32_t background, uint32_t border, uint32_t borderWidth, int fill);

// Word properties of the client's controls: the getter, a setter that only stores, and one that
// repaints the whole control when the value changed.
template <typename State, State *(*StateOf)(void *), uint32_t State::*Field>
int ControlWord_Get(void *context, PropertyStruct *property) {
  return Property_SetUInt32(property, StateOf(context)->*Field);
}
template <typename State, State *(*StateOf)(void *), uint32_t State::*Field>
int ControlWord_Store(void *context, PropertyStruct *property) {
  return Property_GetUInt32(property, &(StateOf(context)->*Field));
}
template <typename State, State *(*StateOf)(void *), uint32_t State::*Field>
int ControlWord_SetRepaint(void *context, PropertyStruct *property) {
  State *state = StateOf(context);
  uint32_t value = 0;
  if (!Property_GetUInt32(property, &value)) return 0;
  if (value != state->*Field) {
    state->*Field = value;
    Control_Invalidate(state->Control, nullptr);
  }
  return 1;
}
