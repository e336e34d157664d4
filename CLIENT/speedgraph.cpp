// The "SpeedGraph" control type (see the header). Everything runs on the main thread; the rates
// are the figures the engine thread left at its last tick, read without a lock.
#include "CLIENT/speedgraph.h"

#include <algorithm>
#include <cstring>

#include "CLIENT/availbar.h"
#include "SHARED/engine_source.h"
#include "runtime/timerqueue.h"
#include "skin/bitmap.h"
#include "skin/canvas.h"
#include "skin/controltype.h"
#include "skin/graph.h"

// Keeps a scrolling record of transfer rates and turns it into a bitmap that painting merely
// copies. The callback builds the state on the create message, and after that every message and
// property accessor reaches it through the tag check. Each sample moves the four histories on,
// recomputes the figures, refits the buffers if the control's size has changed and plots only when
// visible. The byte counts handed to Memory_Free are worked out again from ArraySize, LastWidth
// and LastHeight, so these fields may change only after the memory they describe has been
// released.
static const char kSpeedGraphTag[] = "SpeedGraphStruct";

static SpeedGraphStruct *StateOf(void *context) {
  auto *graph = static_cast<SpeedGraphStruct *>(context);
  CORE_CHECK_HANDLE(graph, kSpeedGraphTag);
  return graph;
}

// ---- histories and buffers -----------------------------------------------------------------

static int64_t HistoryBytes(int32_t length) { return static_cast<int64_t>(sizeof(double)) * length; }

// Leaves ArraySize as it was, with null pointers behind it. The caller must set the length
// straight afterwards, as SetArraySize does through MakeHistories and Release does by storing 0,
// or the next sample would write through null.
static void FreeHistories(SpeedGraphStruct *graph) {
  if (graph->ArraySize > 0) {
    int64_t bytes = HistoryBytes(graph->ArraySize);
    Memory_Free(graph->PeerHistory, bytes, 1, CORE_SITE);
    Memory_Free(graph->WebHistory, bytes, 1, CORE_SITE);
    Memory_Free(graph->TotalHistory, bytes, 1, CORE_SITE);
    Memory_Free(graph->AverageHistory, bytes, 1, CORE_SITE);
  }
  graph->PeerHistory = graph->WebHistory = graph->TotalHistory = graph->AverageHistory = nullptr;
}

// Overwrites the four pointers without releasing what they held, so FreeHistories must have run
// first unless the state is new. A length of 0 allocates nothing, and sampling then stops at its
// own length test.
static void MakeHistories(SpeedGraphStruct *graph, int32_t length) {
  graph->ArraySize = length;
  if (length <= 0) return;
  int64_t bytes = HistoryBytes(length);
  graph->PeerHistory = static_cast<double *>(Memory_Alloc(bytes, 1, CORE_SITE));
  graph->WebHistory = static_cast<double *>(Memory_Alloc(bytes, 1, CORE_SITE));
  graph->TotalHistory = static_cast<double *>(Memory_Alloc(bytes, 1, CORE_SITE));
  graph->AverageHistory = static_cast<double *>(Memory_Alloc(bytes, 1, CORE_SITE));
}

// The width is widened before multiplying, because a product such as 40000 x 40000 x 3 =
// 4,800,000,000 does not fit in 32 bits.
static int64_t BufferBytes(int32_t width, int32_t height) { return int64_t{width} * height * 3; }

static void FreeBuffer(SpeedGraphStruct *graph) {
  if (graph->DrawingBuffer != nullptr) {
    Memory_Free(graph->DrawingBuffer, BufferBytes(graph->LastWidth, graph->LastHeight), 1, CORE_SITE);
  }
  graph->DrawingBuffer = nullptr;
}

// A control of no area, or a border that leaves none, keeps no buffer and an empty image.
static void Resize(SpeedGraphStruct *graph, int32_t width, int32_t height) {
  // Must come before the two assignments below, since the old size is needed to release the old
  // buffer.
  FreeBuffer(graph);
  graph->LastWidth = width;
  graph->LastHeight = height;
  // Computed in 64 bits because BorderWidth is an unsigned property value: doubling 0x80000000 in
  // 32 bits would wrap to 0 and pass for no border at all.
  int64_t border = 2 * int64_t{graph->BorderWidth};
  int64_t innerWidth = width - border, innerHeight = height - border;
  if (width <= 0 || height <= 0 || !Bitmap_IsWithinCeiling(width, height) || innerWidth <= 0 || innerHeight <= 0) {
    Bitmap_Resize(graph->Image, 0, 0);
    return;
  }
  // The buffer is sized for the whole control, while the image covers only the part inside the
  // border. A 100 x 50 control with a border of 2 gets 15000 bytes and a 96 x 46 image, of which
  // Draw uses 96 x 46 x 3 = 13248.
  graph->DrawingBuffer = static_cast<uint8_t *>(Memory_Alloc(BufferBytes(width, height), 1, CORE_SITE));
  // If the image cannot be made it is emptied, and Draw then returns early although the buffer
  // exists.
  if (!Bitmap_Resize(graph->Image, static_cast<int>(innerWidth), static_cast<int>(innerHeight))) {
    Bitmap_Resize(graph->Image, 0, 0);
  }
}

// Needs a length of at least 1, because length - 1 is converted to an unsigned size. With 7 as the
// newest, {5, 3, 2} becomes {7, 5, 3} and the oldest value drops out.
static void Shift(double *history, int32_t length, double newest) {
  // The two ranges overlap, which memmove allows and memcpy does not.
  memmove(history + 1, history, static_cast<size_t>(length - 1) * sizeof(double));
  history[0] = newest;
}

// ---- drawing ---------------------------------------------------------------------------------

static void DrawSeries(SpeedGraphStruct *graph, int style, uint32_t colour, const double *samples, int count, int w,
                       int h) {
  Graph_SetDrawStyle(graph->Graph, style);
  // The colour is unpacked from its top byte down, and the top byte is passed inverted: 0xFF
  // becomes 0, and the default CurrentColor of 0 gives 255.
  Graph_Draw(graph->Graph, 0, 0, w, h, (colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF,
             255 - static_cast<int>(colour >> 24), samples, count);
}

// Gives a range top between 1 and 2147483647, so an idle graph never gets an empty range and a
// huge rate never overflows the cast or the added 1. For example 0 gives 1, 1500.7 gives 1501 and
// 5e9 gives 2147483647.
static int32_t UpperBound(double top) {
  constexpr double kHighest = 2147483646.0;
  return static_cast<int32_t>(std::min(std::max(top, 0.0), kHighest)) + 1;
}

// Plots with the newest sample at the left, the order in which the histories are stored, and then
// copies the result reversed into the image. AddSample calls it only with a non-empty history and
// after any resize.
static void Draw(SpeedGraphStruct *graph, double top) {
  int w = 0, h = 0, stride = 0;
  uint8_t *pixels = nullptr;
  Bitmap_GetInfo(graph->Image, &w, &h, &stride, &pixels);
  if (pixels == nullptr || w <= 0 || h <= 0 || graph->DrawingBuffer == nullptr) return;
  uint8_t *buffer = graph->DrawingBuffer;
  // The buffer still holds the previous chart, so it is filled again before plotting. The count is
  // 64-bit for the same reason as in BufferBytes.
  for (int64_t i = 0; i < int64_t{w} * h; i++) {
    buffer[3 * i] = static_cast<uint8_t>(graph->BackgroundColor >> 16);
    buffer[3 * i + 1] = static_cast<uint8_t>(graph->BackgroundColor >> 8);
    buffer[3 * i + 2] = static_cast<uint8_t>(graph->BackgroundColor);
  }
  Graph_SetSamplesPerPoint(graph->Graph, 1);
  Graph_SetRange(graph->Graph, 0, 0, 1, 0, UpperBound(top), 1, 1, 1, 0);
  // Rows are packed at w * 3 bytes without padding, and the mirroring loop below steps through the
  // buffer on that assumption.
  Graph_SetTarget(graph->Graph, w, h, w * 3, buffer);
  Graph_SetCombineMode(graph->Graph, kGraphCombineMaximum);
  // Samples older than the image is wide stay in the history but are not plotted: 20 samples in a
  // 96-pixel image are all passed on, while 200 samples are cut to the newest 96.
  int count = std::min(graph->ArraySize, w);
  DrawSeries(graph, kGraphStyleArea, graph->CurrentColor, graph->TotalHistory, count, w, h);
  DrawSeries(graph, kGraphStylePolyline, graph->AverageColor, graph->AverageHistory, count, w, h);
  DrawSeries(graph, kGraphStylePolyline, graph->CurrentBitColor, graph->PeerHistory, count, w, h);
  DrawSeries(graph, kGraphStylePolyline, graph->CurrentWebColor, graph->WebHistory, count, w, h);
  // Mirrored, so that the newest sample lies at the right edge.
  for (int row = 0; row < h; row++) {
    const uint8_t *from = buffer + int64_t{row} * w * 3;
    for (int column = 0; column < w; column++, from += 3) {
      uint8_t *to = nullptr;
      // In an image 96 wide, buffer column 0 goes to image column 95 and buffer column 95 to image
      // column 0.
      Bitmap_GetPixelAddress(graph->Image, w - 1 - column, row, &to);
      to[kBitmapRed] = from[0];
      to[kBitmapGreen] = from[1];
      to[kBitmapBlue] = from[2];
      // Each pixel is written opaque, whatever the top byte of BackgroundColor says.
      to[kBitmapAlpha] = 0xFF;
    }
  }
}

int SpeedGraph_AddSample(SpeedGraphStruct *graph, const SpeedSample *sample) {
  CORE_CHECK_POINTER(sample);
  // An ArraySize of 0 switches the graph off. This test also protects Shift and the division by n
  // below.
  if (graph->ArraySize <= 0) return 0;
  int32_t n = graph->ArraySize;
  Shift(graph->WebHistory, n, sample->WebCurrent);
  Shift(graph->PeerHistory, n, sample->PeerCurrent);
  Shift(graph->TotalHistory, n, sample->PeerCurrent + sample->WebCurrent);
  Shift(graph->AverageHistory, n, sample->PeerAverage + sample->WebAverage);
  graph->Value = sample->PeerCurrent + sample->WebCurrent;
  double sum = 0.0, highest = 0.0;
  for (int32_t i = 0; i < n; i++) {
    sum += graph->TotalHistory[i];
    highest = std::max(highest, graph->TotalHistory[i]);
  }
  // Divides by the full history length, not by the number of samples taken so far, so {400, 200,
  // 0, 0} averages 150.
  graph->Average = sum / n;
  // Keeps the highest total even after it has scrolled out of the history; only a change of
  // ArraySize sets it back to 0.
  graph->Maximum = std::max(graph->Maximum, highest);
  // With RescaleGraph the scale follows what the history still holds, otherwise it never shrinks.
  // Once a peak of 900 has scrolled out and 300 is the highest left, the top is 300 with the flag
  // and 900 without it.
  double top = graph->RescaleGraph ? highest : graph->Maximum;
  uint32_t visible = 0;
  int32_t width = 0, height = 0;
  Control_IsVisible(graph->Control, &visible);
  Control_GetSize(graph->Control, &width, &height);
  // A size change is noticed here, at the next sample, and not through a message. It has to
  // precede Draw, which writes into the buffer made for the current size.
  if (width != graph->LastWidth || height != graph->LastHeight) Resize(graph, width, height);
  // A hidden control skips only the plotting; its histories and figures stay up to date for when
  // it is shown.
  if (visible) Draw(graph, top);
  return 1;
}

int SpeedGraph_Sample(TimerStruct *, void *context) {
  SpeedGraphStruct *graph = StateOf(context);
  // Without a base the histories stand still instead of filling with zeros.
  if (graph->Base == nullptr || graph->ArraySize <= 0) return 1;
  EngineRates peer{}, web{};
  EngineSource_GetWebRates(graph->Base, graph->IsInbound == 1, &web);
  EngineSource_GetPeerRates(graph->Base, graph->IsInbound == 1, &peer);
  // The values are matched to SpeedSample by position, so their order must follow the order of its
  // fields.
  SpeedSample sample{peer.Current, peer.Average, web.Current, web.Average};
  SpeedGraph_AddSample(graph, &sample);
  return 1;
}

// ---- properties ------------------------------------------------------------------------------

static int GetArraySize(void *context, PropertyStruct *property) {
  return Property_SetInt32(property, StateOf(context)->ArraySize);
}
static int SetArraySize(void *context, PropertyStruct *property) {
  SpeedGraphStruct *graph = StateOf(context);
  int32_t length = 0;
  if (!Property_GetInt32(property, &length)) return 0;
  // Zero is accepted and turns sampling off. The check runs before anything is freed, so a refused
  // length leaves the current histories intact.
  if (length < 0 || length > kSpeedGraphMaxArraySize) {
    Control_ReportRefusal(graph->Control, CORE_SITE);
    Core_Print("Invalid ArraySize (%d)\n", length);
    return 0;
  }
  // Setting the same length again keeps the recorded samples and the maximum.
  if (length == graph->ArraySize) return 1;
  FreeHistories(graph);
  MakeHistories(graph, length);
  graph->Maximum = 0.0;
  return 1;
}

static int GetUpdateSpeed(void *context, PropertyStruct *property) {
  return Property_SetFloat32(property, StateOf(context)->UpdateSpeed);
}
static int SetUpdateSpeed(void *context, PropertyStruct *property) {
  SpeedGraphStruct *graph = StateOf(context);
  float seconds = 0;
  if (!Property_GetFloat32(property, &seconds)) return 0;
  // Written as a negation so that NaN is refused along with zero and negative values.
  if (!(seconds > 0)) {
    Control_ReportRefusal(graph->Control, CORE_SITE);
    Core_Print("Invalid UpdateSpeed (%f)\n", static_cast<double>(seconds));
    return 0;
  }
  graph->UpdateSpeed = seconds;
  TimerQueue_SetInterval(graph->Timer, seconds);
  return 1;
}

template <uint32_t SpeedGraphStruct::*Field>
static int GetFlag(void *context, PropertyStruct *property) {
  return Property_SetBoolean(property, StateOf(context)->*Field);
}
// Writes straight into the field, so a changed flag shows its effect at the next sample.
template <uint32_t SpeedGraphStruct::*Field>
static int SetFlag(void *context, PropertyStruct *property) {
  return Property_GetBoolean(property, &(StateOf(context)->*Field));
}

static int GetBase(void *context, PropertyStruct *property) { return Property_SetHandle(property, StateOf(context)->Base); }
static int SetBase(void *context, PropertyStruct *property) {
  SpeedGraphStruct *graph = StateOf(context);
  void *handle = nullptr;
  Property_GetHandle(property, &handle);
  // Null is accepted and detaches the graph. Any other handle must pass the base test, because it
  // is cast without further checks.
  if (handle != nullptr && !EngineSource_IsBase(handle)) {
    Control_ReportRefusal(graph->Control, CORE_SITE);
    Core_Print("BaseHandle is not a download\n");
    return 0;
  }
  // Only the pointer is stored, and Release does nothing with it. Samples of an earlier base stay
  // in the histories until newer ones push them out.
  graph->Base = static_cast<BaseStruct *>(handle);
  return 1;
}

// The fields hold bytes per second and are divided only on reading, so 1536 reads as 1.5.
template <double SpeedGraphStruct::*Field>
static int GetKilobytes(void *context, PropertyStruct *property) {
  return Property_SetFloat64(property, StateOf(context)->*Field / 1024);
}

// The setter is chosen at compile time. The four series colours are registered without a repaint,
// since they matter only when Draw plots the next sample.
template <uint32_t SpeedGraphStruct::*Field, bool Repaint>
static void RegisterWord(SpeedGraphStruct *graph, const char *name) {
  PropertySetter setter = Repaint ? ControlWord_SetRepaint<SpeedGraphStruct, StateOf, Field>
                                  : ControlWord_Store<SpeedGraphStruct, StateOf, Field>;
  ControlType_Register(graph->Control, name, PROPERTY_TYPEUINT32, ControlWord_Get<SpeedGraphStruct, StateOf, Field>,
                       setter, graph);
}

static void RegisterProperties(SpeedGraphStruct *graph) {
  graph->BorderColor = 0xFF808080;
  graph->BackgroundColor = 0xFF3F3F3F;
  graph->CurrentWebColor = 0xFFC8C8C8;
  graph->CurrentBitColor = 0xFFF7F7F7;
  graph->CurrentColor = 0;
  graph->AverageColor = 0xFFFFFFFF;
  graph->UpdateSpeed = 1.0f;
  MakeHistories(graph, kSpeedGraphDefaultArraySize);
  ControlStruct *c = graph->Control;
  ControlType_Register(c, "ArraySize", PROPERTY_TYPEINT32, GetArraySize, SetArraySize, graph);
  RegisterWord<&SpeedGraphStruct::BorderWidth, true>(graph, "BorderWidth");
  RegisterWord<&SpeedGraphStruct::BorderColor, true>(graph, "BorderColor");
  RegisterWord<&SpeedGraphStruct::BackgroundColor, true>(graph, "BackgroundColor");
  RegisterWord<&SpeedGraphStruct::CurrentBitColor, false>(graph, "CurrentBitColor");
  RegisterWord<&SpeedGraphStruct::CurrentWebColor, false>(graph, "CurrentWebColor");
  RegisterWord<&SpeedGraphStruct::CurrentColor, false>(graph, "CurrentColor");
  RegisterWord<&SpeedGraphStruct::AverageColor, false>(graph, "AverageColor");
  ControlType_Register(c, "IsInbound", PROPERTY_TYPEBOOLEAN, GetFlag<&SpeedGraphStruct::IsInbound>,
                       SetFlag<&SpeedGraphStruct::IsInbound>, graph);
  ControlType_Register(c, "RescaleGraph", PROPERTY_TYPEBOOLEAN, GetFlag<&SpeedGraphStruct::RescaleGraph>,
                       SetFlag<&SpeedGraphStruct::RescaleGraph>, graph);
  ControlType_Register(c, "UpdateSpeed", PROPERTY_TYPEFLOAT32, GetUpdateSpeed, SetUpdateSpeed, graph);
  ControlType_Register(c, "BaseHandle", PROPERTY_TYPEHANDLE, GetBase, SetBase, graph);
  // The three measured figures are registered without a setter, as each sample computes them.
  ControlType_Register(c, "Value", PROPERTY_TYPEFLOAT64, GetKilobytes<&SpeedGraphStruct::Value>, nullptr, graph);
  ControlType_Register(c, "ValueMaximum", PROPERTY_TYPEFLOAT64, GetKilobytes<&SpeedGraphStruct::Maximum>, nullptr,
                       graph);
  ControlType_Register(c, "ValueAverage", PROPERTY_TYPEFLOAT64, GetKilobytes<&SpeedGraphStruct::Average>, nullptr,
                       graph);
  Bitmap_Create(&graph->Image);
  Graph_Create(&graph->Graph);
  TimerQueue_Create(&graph->TimerQueue);
  // Comes last because the callback gets the whole state as its context, and so needs the
  // histories, image and graph to be in place.
  TimerQueue_CreateTimer(graph->TimerQueue, graph->UpdateSpeed, SpeedGraph_Sample, graph, 1, 1, &graph->Timer);
}

static void Release(SpeedGraphStruct *graph) {
  // The timer goes first, so that no callback can run on histories and buffers that are already
  // freed.
  TimerQueue_DeleteTimer(&graph->Timer);
  TimerQueue_Destroy(&graph->TimerQueue);
  FreeHistories(graph);
  graph->ArraySize = 0;
  Graph_Destroy(&graph->Graph);
  Bitmap_Destroy(&graph->Image);
  FreeBuffer(graph);
}

static int OnTimer(SpeedGraphStruct *graph) {
  double wait = 0;
  // The chart itself is not drawn here: an expired timer only asks for a repaint, which then shows
  // the image as the latest sample left it.
  if (TimerQueue_GetNextExpired(graph->TimerQueue, &wait)) Control_Invalidate(graph->Control, nullptr);
  return 1;
}

static int Paint(SpeedGraphStruct *graph, ControlPaintArgs *paint) {
  Bar_PaintFrame(paint->Canvas, 0, graph->BorderColor, graph->BorderWidth, 0);
  // Clamped before the cast, because a border width above INT32_MAX would otherwise turn into a
  // negative offset.
  int x = static_cast<int>(std::min<uint32_t>(graph->BorderWidth, INT32_MAX));
  Canvas_DrawBitmap(paint->Canvas, graph->Image, x, x, nullptr);
  return 1;
}

int SpeedGraph_Callback(echandle handle, uint32_t message, void *arguments) {
  // Handled before StateOf, because the handle stands for the state only once creation is over.
  if (message == CONTROL_MESSAGECREATE) {
    auto *create = static_cast<ControlCreateArgs *>(arguments);
    ControlType_CheckCreate(handle, create);
    auto *graph =
        static_cast<SpeedGraphStruct *>(ControlType_AllocateState(create, sizeof(SpeedGraphStruct), kSpeedGraphTag));
    // Must be set before RegisterProperties, which registers every property on this control.
    graph->Control = create->OwnerControlHandle;
    RegisterProperties(graph);
    return 1;
  }
  SpeedGraphStruct *graph = StateOf(reinterpret_cast<void *>(handle));
  switch (message) {
    case CONTROL_MESSAGEDESTROY:
      Release(graph);
      ControlType_FreeState(graph, sizeof(SpeedGraphStruct), arguments);
      return 1;
    case CONTROL_MESSAGETIMER:
      return OnTimer(graph);
    case CONTROL_MESSAGEPAINT:
      return Paint(graph, static_cast<ControlPaintArgs *>(arguments));
    default:
      return 0;
  }
}
