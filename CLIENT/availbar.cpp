// The "AvailabilityBar" control type and the strip layout of both bars. Each tick repaints the
// whole bar: the peer set's figures come through the engine seam into the bar's own arrays,
// and the columns are written straight into the canvas buffer.
#include "CLIENT/availbar.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "SHARED/engine_source.h"
#include "skin/canvas.h"
#include "skin/controltype.h"

// Draws one column per piece of a download, shaded by how many peers have it, and supplies the
// strip geometry and frame drawing that a second bar reuses. A timer message only invalidates the
// control; the paint message that follows fills the background, sizes the arrays to the piece
// count, has the engine fill them and hands them to AvailabilityBar_PaintCounts. That method works
// out the mean and the range, then walks BarColumns across a BarStrip and writes pixels. The state
// made by the create message is the context of the later messages and property callbacks.
static const char kAvailabilityBarTag[] = "AvailabilityBarStruct";

static AvailabilityBarStruct *StateOf(void *context) {
  auto *bar = static_cast<AvailabilityBarStruct *>(context);
  CORE_CHECK_HANDLE(bar, kAvailabilityBarTag);
  return bar;
}

// ---- the strip ---------------------------------------------------------------------------------

int BarStrip_Open(CanvasStruct *canvas, uint32_t borderWidth, BarStrip *strip) {
  CORE_CHECK_POINTER(strip);
  *strip = {};
  uint8_t *bits = nullptr;
  int width = 0, height = 0, scanline = 0;
  Canvas_GetBuffer(canvas, &bits, &width, &height, &scanline);
  if (bits == nullptr) return 0;
  RectangleStruct clip{};
  Canvas_GetClip(canvas, &clip);
  // The border is a full unsigned 32-bit property value, so the edges are worked out in 64 bits: a
  // huge width then gives an empty rectangle instead of wrapping around. With clip X 10, width
  // 100, border 2 and a canvas 80 wide, left is 12 and right is min(108, 80) = 80, so 68 columns
  // stay.
  int64_t border = borderWidth;
  int64_t left = std::max<int64_t>(int64_t{clip.X} + border, 0);
  int64_t top = std::max<int64_t>(int64_t{clip.Y} + border, 0);
  int64_t right = std::min<int64_t>(int64_t{clip.X} + clip.Width - border, width);
  int64_t bottom = std::min<int64_t>(int64_t{clip.Y} + clip.Height - border, height);
  if (right <= left || bottom <= top) return 0;
  strip->Scanline = scanline;
  strip->Width = static_cast<int32_t>(right - left);
  strip->Rows = static_cast<int32_t>(bottom - top);
  // The buffer holds its bottom row first with four bytes a pixel, so in a canvas 50 high a strip
  // starting at y 2 begins in memory row 47, and BarStrip_Pixel goes down the screen by
  // subtracting scanlines.
  strip->TopRow = bits + (height - top - 1) * static_cast<int64_t>(scanline) + 4 * left;
  return 1;
}

void BarColumns_Start(BarColumns *columns, int32_t innerWidth, int32_t pieces) {
  columns->Step = pieces > 0 ? static_cast<double>(innerWidth) / pieces : 0.0;
  columns->Position = 0.0;
  columns->X = 0.0;
}

// Must be called once for each piece in order, even for one that isn't drawn, because the end of
// one column is the start of the next. For 3 pieces on 100 pixels the columns are 0-33, 33-67 and
// 67-100; for 40 pieces on 10 pixels the first piece gets nothing and the second gets pixel 0.
void BarColumns_Next(BarColumns *columns, int32_t *from, int32_t *to) {
  columns->Position += columns->Step;
  double end = std::floor(columns->Position + 0.5);
  *from = static_cast<int32_t>(columns->X);
  *to = static_cast<int32_t>(end);
  columns->X = end;
}

void Bar_PaintFrame(CanvasStruct *canvas, uint32_t background, uint32_t border, uint32_t borderWidth, int fill) {
  RectangleStruct clip{};
  Canvas_GetClip(canvas, &clip);
  RectangleStruct area{0, 0, clip.Width, clip.Height};
  if (fill) Canvas_FillRect(canvas, &area, background);
  int thickness = static_cast<int>(std::min<uint32_t>(borderWidth, INT32_MAX));
  Canvas_DrawFrame(canvas, &area, border, thickness);
}

int AvailabilityBar_OnTimer(ControlStruct *control) {
  Control_Invalidate(control, nullptr);
  return 1;
}

// ---- painting ------------------------------------------------------------------------------

static void StoreWord(uint8_t *pixel, uint32_t argb) {
  pixel[0] = static_cast<uint8_t>(argb);
  pixel[1] = static_cast<uint8_t>(argb >> 8);
  pixel[2] = static_cast<uint8_t>(argb >> 16);
  pixel[3] = static_cast<uint8_t>(argb >> 24);
}

// Blends linearly from background to block and returns an opaque colour. Channels 230 and 60 with
// t 0.5 give 230 - 85 = 145. The clamp matters when t passes 1: at t 2 the same channels give
// -110, which becomes 0.
static uint32_t Shade(uint32_t background, uint32_t block, float t) {
  uint32_t out = 0xFF000000;
  for (int shift = 0; shift <= 16; shift += 8) {
    float b = static_cast<float>((background >> shift) & 0xFF);
    float k = static_cast<float>((block >> shift) & 0xFF);
    auto channel = static_cast<int32_t>(b + (k - b) * t);
    out |= static_cast<uint32_t>(std::clamp(channel, 0, 255)) << shift;
  }
  return out;
}

int AvailabilityBar_PaintCounts(AvailabilityBarStruct *bar, CanvasStruct *canvas, int32_t goodPeers, int32_t members,
                                const int32_t *availability, int32_t count) {
  if (goodPeers <= 0 || count <= 0) {
    Bar_PaintFrame(canvas, bar->BackgroundColor, bar->BorderColor, bar->BorderWidth, 0);
    return 1;
  }
  CORE_CHECK_POINTER(availability);
  double value = 0.0;
  int32_t minimum = members, maximum = 0;
  for (int32_t i = 0; i < count; i++) {
    value += static_cast<double>(availability[i]) / count;
    minimum = std::min(minimum, availability[i]);
    maximum = std::max(maximum, availability[i]);
  }
  // Stored before the strip is opened, so a bar with no room inside its border still reports the
  // mean.
  bar->Value = value;
  BarStrip strip;
  if (!BarStrip_Open(canvas, bar->BorderWidth, &strip)) return 1;
  BarColumns columns;
  BarColumns_Start(&columns, strip.Width, count);
  // When the counts differ this is at least 1, since goodPeers is positive here, so the division
  // below cannot be by zero. With counts from 1 to 5 and 8 good peers it is 4, and a piece held by
  // 3 gets t 0.5. The rarest piece gets t 0 and looks like the background.
  int32_t span = std::min(goodPeers, maximum - minimum);
  for (int32_t i = 0; i < count; i++) {
    int32_t from = 0, to = 0;
    BarColumns_Next(&columns, &from, &to);
    to = std::min(to, strip.Width);
    int32_t a = availability[i];
    if (from >= to || a <= 0) continue;
    uint32_t colour;
    if (minimum == maximum) {
      colour = maximum > 0 ? bar->BlockColor : bar->BackgroundColor;
    } else {
      float t = static_cast<float>(a - minimum) / static_cast<float>(span);
      colour = Shade(bar->BackgroundColor, bar->BlockColor, t);
    }
    for (int32_t x = from; x < to; x++) {
      for (int32_t row = 0; row < strip.Rows; row++) StoreWord(BarStrip_Pixel(&strip, x, row), colour);
    }
  }
  return 1;
}

static void FreeArrays(AvailabilityBarStruct *bar) {
  // Memory_Free is given the same byte count as the allocation, and PieceCount is what remembers
  // it, so it is cleared after the arrays are freed.
  if (bar->PieceCount > 0) {
    int64_t bytes = static_cast<int64_t>(sizeof(int32_t)) * bar->PieceCount;
    Memory_Free(bar->Availability, bytes, 1, CORE_SITE);
    Memory_Free(bar->InFlight, bytes, 1, CORE_SITE);
  }
  bar->Availability = bar->InFlight = nullptr;
  bar->PieceCount = 0;
}

// The arrays always hold exactly the content's piece count, so a bar set before the metainfo
// was known, or moved to another download, sizes itself again when it paints.
static void SizeArrays(AvailabilityBarStruct *bar, int32_t count) {
  if (count == bar->PieceCount) return;
  FreeArrays(bar);
  if (count <= 0) return;
  int64_t bytes = static_cast<int64_t>(sizeof(int32_t)) * count;
  bar->Availability = static_cast<int32_t *>(Memory_Alloc(bytes, 1, CORE_SITE));
  bar->InFlight = static_cast<int32_t *>(Memory_Alloc(bytes, 1, CORE_SITE));
  bar->PieceCount = count;
}

static int Paint(AvailabilityBarStruct *bar, ControlPaintArgs *paint) {
  Bar_PaintFrame(paint->Canvas, bar->BackgroundColor, bar->BorderColor, bar->BorderWidth, 1);
  if (bar->Base == nullptr) return 1;
  int32_t count = 0;
  EngineSource_GetPieceCount(bar->Base, &count);
  SizeArrays(bar, count);
  EngineDensity density{};
  // The count is tested first so that the engine is not handed null arrays. Good peers without
  // filled arrays are treated as no data: the frame is drawn again and Value stays.
  if (count <= 0 || !EngineSource_GetDensity(bar->Base, count, bar->Availability, bar->InFlight, &density) ||
      (density.GoodPeers > 0 && !density.Filled)) {
    return AvailabilityBar_PaintCounts(bar, paint->Canvas, 0, 0, nullptr, 0);
  }
  return AvailabilityBar_PaintCounts(bar, paint->Canvas, density.GoodPeers, density.Members, bar->Availability, count);
}

// ---- properties ------------------------------------------------------------------------------

static int GetBase(void *context, PropertyStruct *property) { return Property_SetHandle(property, StateOf(context)->Base); }

static int SetBase(void *context, PropertyStruct *property) {
  AvailabilityBarStruct *bar = StateOf(context);
  void *handle = nullptr;
  Property_GetHandle(property, &handle);
  // A refused handle leaves the old download in place.
  if (handle != nullptr && !EngineSource_IsBase(handle)) {
    Control_ReportRefusal(bar->Control, CORE_SITE);
    Core_Print("BaseHandle is not a download\n");
    return 0;
  }
  bar->Base = static_cast<BaseStruct *>(handle);
  // Clearing the download keeps the arrays and Value; the arrays go at the next size change or on
  // destroy.
  if (bar->Base == nullptr) return 1;
  int32_t count = 0;
  EngineSource_GetPieceCount(bar->Base, &count);
  SizeArrays(bar, count);
  return 1;
}

static int GetValue(void *context, PropertyStruct *property) { return Property_SetFloat64(property, StateOf(context)->Value); }

template <uint32_t AvailabilityBarStruct::*Field>
static void RegisterWord(AvailabilityBarStruct *bar, const char *name) {
  ControlType_Register(bar->Control, name, PROPERTY_TYPEUINT32, ControlWord_Get<AvailabilityBarStruct, StateOf, Field>,
                       ControlWord_SetRepaint<AvailabilityBarStruct, StateOf, Field>, bar);
}

static int Create(echandle handle, ControlCreateArgs *create) {
  ControlType_CheckCreate(handle, create);
  auto *bar = static_cast<AvailabilityBarStruct *>(
      ControlType_AllocateState(create, sizeof(AvailabilityBarStruct), kAvailabilityBarTag));
  bar->Control = create->OwnerControlHandle;
  bar->BorderColor = kBarDefaultBorderColor;
  bar->BackgroundColor = kBarDefaultBackgroundColor;
  bar->BlockColor = kBarDefaultBlockColor;
  RegisterWord<&AvailabilityBarStruct::BorderColor>(bar, "BorderColor");
  RegisterWord<&AvailabilityBarStruct::BorderWidth>(bar, "BorderWidth");
  RegisterWord<&AvailabilityBarStruct::BackgroundColor>(bar, "BackgroundColor");
  RegisterWord<&AvailabilityBarStruct::BlockColor>(bar, "BlockColor");
  ControlType_Register(bar->Control, "BaseHandle", PROPERTY_TYPEHANDLE, GetBase, SetBase, bar);
  ControlType_Register(bar->Control, "Value", PROPERTY_TYPEFLOAT64, GetValue, nullptr, bar);
  return 1;
}

int AvailabilityBar_Callback(echandle handle, uint32_t message, void *arguments) {
  // On create the handle is not yet a bar, so it must not go through StateOf; afterwards it is the
  // state pointer itself.
  if (message == CONTROL_MESSAGECREATE) return Create(handle, static_cast<ControlCreateArgs *>(arguments));
  AvailabilityBarStruct *bar = StateOf(reinterpret_cast<void *>(handle));
  switch (message) {
    case CONTROL_MESSAGEDESTROY:
      FreeArrays(bar);
      ControlType_FreeState(bar, sizeof(AvailabilityBarStruct), arguments);
      return 1;
    case CONTROL_MESSAGETIMER:
      return AvailabilityBar_OnTimer(bar->Control);
    case CONTROL_MESSAGEPAINT:
      return Paint(bar, static_cast<ControlPaintArgs *>(arguments));
    default:
      return 0;
  }
}
