// The "Progress" control type. Each paint composes Empty, Full and Edge pixel by pixel from the
// Flow value and the fill level, then blends the result over the canvas; the range setters
// repaint only when the fill level changes.
#include "skin/bprogress.h"

#include "skin/bitmap.h"
#include "skin/canvas.h"
#include "skin/controltype.h"
#include "skin/maskedimage.h"
#include "skin/property.h"

// Draws a progress control whose fill follows an arbitrary shape: each pixel's Flow value is
// compared with thresholds derived from the current level. Progress_Callback receives the
// messages; creation allocates one state record and registers the property accessors with that
// record as their context. Image setters pass through CheckImages, whose ready flags and rectangle
// Paint relies on. SetRange leaves Minimum <= Value <= Maximum, which Progress_FillLevel needs.
// Paint computes the thresholds once through BoundsOf and lets Compose choose each pixel's source
// before blending.
static const char kProgressTag[] = "ProgressStruct";

static ProgressStruct *StateOf(void *context) {
  auto *progress = static_cast<ProgressStruct *>(context);
  CORE_CHECK_HANDLE(progress, kProgressTag);
  return progress;
}

uint8_t Progress_FillLevel(int32_t minimum, int32_t maximum, int32_t value) {
  if (value == minimum) return 0;
  if (value == maximum) return 255;
  double level = (static_cast<double>(value) - minimum) * 255 / (static_cast<double>(maximum) - minimum) + 0.5;
  return static_cast<uint8_t>(static_cast<int32_t>(level));
}

static uint8_t LevelOf(ProgressStruct *progress) {
  return Progress_FillLevel(progress->Minimum, progress->Maximum, progress->Value);
}

// Both flags are cleared first, so each early return leaves the control not ready. Empty, Full and
// Flow are required and must have equal sizes, since Paint addresses them with the same
// coordinates. Edge is optional: when it is absent or of another size the control still paints,
// without an edge.
static void CheckImages(ProgressStruct *progress) {
  progress->ImagesReady = 0;
  progress->EdgeReady = 0;
  BitmapStruct *empty = ControlType_BitmapOf(progress->Images[kProgressEmpty]);
  BitmapStruct *full = ControlType_BitmapOf(progress->Images[kProgressFull]);
  BitmapStruct *flow = ControlType_BitmapOf(progress->Images[kProgressFlow]);
  if (empty == nullptr || full == nullptr || flow == nullptr) return;
  int w = 0, h = 0, w2 = 0, h2 = 0, w3 = 0, h3 = 0;
  Bitmap_GetSize(empty, &w, &h);
  Bitmap_GetSize(full, &w2, &h2);
  Bitmap_GetSize(flow, &w3, &h3);
  if (w2 != w || h2 != h || w3 != w || h3 != h) return;
  progress->ImageRectangle = {0, 0, w, h};
  progress->ImagesReady = 1;
  BitmapStruct *edge = ControlType_BitmapOf(progress->Images[kProgressEdge]);
  if (edge == nullptr) return;
  Bitmap_GetSize(edge, &w2, &h2);
  if (w2 == w && h2 == h) progress->EdgeReady = 1;
}

// ---- properties ------------------------------------------------------------------------------

template <int Slot, int Mask>
static int GetImage(void *context, PropertyStruct *property) {
  ProgressStruct *progress = StateOf(context);
  return Mask ? MaskedImage_GetMaskName(progress->Images[Slot], property)
              : MaskedImage_GetImageName(progress->Images[Slot], property);
}

template <int Slot, int Mask>
static int SetImage(void *context, PropertyStruct *property) {
  ProgressStruct *progress = StateOf(context);
  // Compose reads only the alpha of Flow, so that image gets its alpha from gray. The other three
  // are premultiplied, the form that Mix and the final blend in Paint expect.
  uint32_t flags = Slot == kProgressFlow ? kMaskedImageAlphaByGray : kMaskedImagePremultiply;
  ControlType_SetImageName(progress->Control, progress->Images[Slot], property, Mask, flags);
  // Must follow the image change and precede the repaint, or Paint would run with flags and a
  // rectangle belonging to the old images.
  CheckImages(progress);
  // The zeros are only a placeholder: with AutoSize set, Sizing overwrites the requested size with
  // that of the Empty image.
  if (progress->AutoSize) Control_SetSize(progress->Control, 0, 0);
  Control_Invalidate(progress->Control, nullptr);
  return 1;
}

template <uint8_t ProgressStruct::*Field>
static int GetByte(void *context, PropertyStruct *property) {
  return Property_SetUInt8(property, StateOf(context)->*Field);
}
template <uint8_t ProgressStruct::*Field>
static int SetByte(void *context, PropertyStruct *property) {
  // The directions cross: setting the control's property means reading the property's value into
  // the field.
  return Property_GetUInt8(property, &(StateOf(context)->*Field));
}

enum RangeField { kRangeMinimum, kRangeMaximum, kRangeValue };

static int32_t Clamp(int32_t v, int32_t low, int32_t high) { return v < low ? low : (v > high ? high : v); }

template <RangeField Field>
static int GetRange(void *context, PropertyStruct *property) {
  ProgressStruct *progress = StateOf(context);
  int32_t v = Field == kRangeMinimum ? progress->Minimum : (Field == kRangeMaximum ? progress->Maximum : progress->Value);
  return Property_SetInt32(property, v);
}

template <RangeField Field>
static int SetRange(void *context, PropertyStruct *property) {
  ProgressStruct *progress = StateOf(context);
  int32_t v = 0;
  Property_GetInt32(property, &v);
  // Taken before any field changes, to be compared with the level afterwards. In a range of
  // 0..1000, going from 500 to 501 keeps level 128 and causes no repaint.
  uint8_t before = LevelOf(progress);
  if (Field == kRangeMinimum) {
    progress->Minimum = v;
    // The end just set wins and pushes the other along, so Clamp below gets low <= high. With
    // 0..100 and value 50, setting the minimum to 120 gives 120..120 and value 120, which is level
    // 0.
    if (progress->Maximum < progress->Minimum) progress->Maximum = progress->Minimum;
  } else if (Field == kRangeMaximum) {
    progress->Maximum = v;
    if (progress->Minimum > progress->Maximum) progress->Minimum = progress->Maximum;
  } else {
    progress->Value = v;
  }
  progress->Value = Clamp(progress->Value, progress->Minimum, progress->Maximum);
  if (LevelOf(progress) != before) Control_Invalidate(progress->Control, nullptr);
  return 1;
}

// ---- painting --------------------------------------------------------------------------------

struct Bounds {
  // Thresholds on the Flow scale, with Lo <= E0 <= E1 <= Hi <= Top. A and V keep the two window
  // sizes unclamped, as the divisors of the ramps in Compose.
  int32_t E0, E1, Lo, Hi, Top;
  uint32_t A, V;
};

static Bounds BoundsOf(uint8_t level, uint32_t alphaWindow, uint32_t width, uint32_t window) {
  Bounds b;
  auto clamp = [](int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
  // The odd unit of the width goes to the lower side. Level 100, width 5, window 10 and
  // alphaWindow 20 give E0 97, E1 102, Lo 87, Hi 112 and Top 132; the edge then covers the five
  // values 98 to 102.
  b.E0 = clamp(level - static_cast<int32_t>(width >> 1) - static_cast<int32_t>(width & 1));
  b.E1 = clamp(level + static_cast<int32_t>(width >> 1));
  b.Lo = clamp(b.E0 - static_cast<int32_t>(window));
  b.Hi = clamp(b.E1 + static_cast<int32_t>(window));
  b.Top = clamp(static_cast<int32_t>(alphaWindow) + b.Hi);
  b.A = alphaWindow;
  b.V = window;
  return b;
}

// Weighted sum of two pixels, alpha included, so premultiplied input gives premultiplied output.
// The callers pass weights that add up to 255.
static void Mix(uint8_t *out, const uint8_t *x, uint32_t kx, const uint8_t *y, uint32_t ky) {
  for (int c = 0; c < 4; c++) {
    out[c] = static_cast<uint8_t>(ControlType_Div255(x[c] * kx) + ControlType_Div255(y[c] * ky));
  }
}

// Tests the bands from the top down, so each branch needs only its lower bound. From low to high
// Flow values the result is Full, a ramp from Full to Edge, Edge, a ramp back to Full, a ramp from
// Full to Empty, then Empty. A Flow value of 0 exceeds no bound and therefore takes Full even at
// level 0.
static void Compose(const Bounds &b, int32_t f, const uint8_t *E, const uint8_t *F, const uint8_t *D, uint8_t *S) {
  if (f > b.Top) {
    for (int c = 0; c < 4; c++) S[c] = E[c];
  } else if (f > b.Hi) {
    // Empty's share grows with the distance above Hi. With Hi 112 and A 20, f 122 gives 10 * 255 /
    // 21 = 121 for Empty and 134 for Full. The + 1 keeps the share below 255 inside the band and
    // the divisor above zero.
    uint32_t k = static_cast<uint32_t>(f - b.Hi) * 255 / (b.A + 1);
    Mix(S, E, k, F, 255 - k);
  } else if (f > b.E1) {
    uint32_t k = static_cast<uint32_t>(f - b.E1) * 255 / (b.V + 1);
    Mix(S, D, 255 - k, F, k);
  } else if (f > b.E0) {
    for (int c = 0; c < 4; c++) S[c] = D[c];
  } else if (f > b.Lo) {
    // Mirror image of the ramp above the edge: the distance is measured downwards from E0, so f
    // equal to E0 is pure Edge and Full gains as f falls towards Lo.
    uint32_t k = static_cast<uint32_t>(b.E0 - f) * 255 / (b.V + 1);
    Mix(S, D, 255 - k, F, k);
  } else {
    for (int c = 0; c < 4; c++) S[c] = F[c];
  }
}

static int Paint(ProgressStruct *progress, ControlPaintArgs *paint) {
  // Without a usable set of images the answer is 0, the same as for a message the control does not
  // handle. A paint that merely has nothing to draw returns 1.
  if (!progress->ImagesReady) return 0;
  RectangleStruct r;
  // ImageRectangle starts at 0, 0, so the clipped r serves both as the control area to paint and
  // as the position inside the images.
  if (!Rectangle_Intersect(&r, paint->Rectangle, &progress->ImageRectangle)) return 1;
  uint8_t *target = nullptr;
  if (!Canvas_GetPixelAddress(paint->Canvas, r.X, r.Y, &target)) return 1;
  int32_t originX = 0, originY = 0;
  Canvas_GetOrigin(paint->Canvas, &originX, &originY);
  uint8_t *bits = nullptr;
  int canvasWidth = 0, canvasHeight = 0, scanline = 0;
  Canvas_GetBuffer(paint->Canvas, &bits, &canvasWidth, &canvasHeight, &scanline);
  // Never past the buffer, whatever the rectangle says.
  if (originX + r.X + r.Width > canvasWidth) r.Width = canvasWidth - (originX + r.X);
  // Only width and height shrink, so the start address stays valid. If nothing remains, the value
  // is zero or negative and the loops below do not run.
  if (originY + r.Y + r.Height > canvasHeight) r.Height = canvasHeight - (originY + r.Y);
  BitmapStruct *images[4];
  uint8_t *pixels[4] = {};
  int strides[4] = {};
  // The edge is the last slot, so leaving it out just shortens the loop; its entry in images then
  // stays unset and must not be read.
  int used = progress->EdgeReady ? 4 : 3;
  for (int i = 0; i < used; i++) {
    images[i] = ControlType_BitmapOf(progress->Images[i]);
    Bitmap_GetPixelAddress(images[i], r.X, r.Y, &pixels[i]);
    Bitmap_GetStride(images[i], &strides[i]);
  }
  // Zero width and window make Lo, E0, E1 and Hi all equal to the level. The edge bands are then
  // empty and Compose never picks kNoEdge, which only supplies a readable address.
  uint32_t width = progress->EdgeReady ? progress->EdgeWidth : 0;
  uint32_t window = progress->EdgeReady ? progress->EdgeWindow : 0;
  Bounds b = BoundsOf(LevelOf(progress), progress->AlphaWindow, width, window);
  static const uint8_t kNoEdge[4] = {0, 0, 0, 0};
  for (int32_t row = 0; row < r.Height; row++) {
    // Rows are stored bottom-up, so the next row down is one scanline lower in memory. The same
    // holds for the images, each with its own stride.
    uint8_t *p = target - static_cast<int64_t>(row) * scanline;
    for (int32_t col = 0; col < r.Width; col++, p += 4) {
      const uint8_t *E = pixels[kProgressEmpty] - static_cast<int64_t>(row) * strides[0] + 4 * col;
      const uint8_t *F = pixels[kProgressFull] - static_cast<int64_t>(row) * strides[1] + 4 * col;
      const uint8_t *W = pixels[kProgressFlow] - static_cast<int64_t>(row) * strides[2] + 4 * col;
      const uint8_t *D = used == 4 ? pixels[kProgressEdge] - static_cast<int64_t>(row) * strides[3] + 4 * col : kNoEdge;
      uint8_t S[4];
      Compose(b, W[kBitmapAlpha], E, F, D, S);
      uint32_t a = S[3];
      // An opaque result replaces the canvas pixel and a fully transparent one leaves it
      // untouched; only alphas in between need the blend.
      if (a == 255) {
        for (int c = 0; c < 4; c++) p[c] = S[c];
      } else if (a != 0) {
        // Source over destination with a premultiplied source, so S is added without another
        // multiplication by a. Canvas 200, a 128 and S 64 give 200 - 100 + 64 = 164.
        for (int c = 0; c < 3; c++) p[c] = static_cast<uint8_t>(p[c] - ControlType_Div255(p[c] * a) + S[c]);
        p[3] = static_cast<uint8_t>(p[3] - ControlType_Div255(p[3] * a) + a);
      }
    }
  }
  return 1;
}

// With AutoSize off the requested size stands. With it on, the Empty image alone decides, whether
// or not the other images fit; without an Empty image the size becomes 0 x 0.
static int Sizing(ProgressStruct *progress, ControlSizingArgs *sizing) {
  if (!progress->AutoSize) return 1;
  int width = 0, height = 0;
  BitmapStruct *empty = ControlType_BitmapOf(progress->Images[kProgressEmpty]);
  if (empty != nullptr) Bitmap_GetSize(empty, &width, &height);
  *sizing->Width = width;
  *sizing->Height = height;
  return 1;
}

// ---- messages --------------------------------------------------------------------------------

static int Create(echandle handle, ControlCreateArgs *create) {
  ControlType_CheckCreate(handle, create);
  auto *progress =
      static_cast<ProgressStruct *>(ControlType_AllocateState(create, sizeof(ProgressStruct), kProgressTag));
  progress->Control = create->OwnerControlHandle;
  // All four holders must exist before the accessors are registered, because these pass them on
  // without a test.
  for (auto &image : progress->Images) MaskedImage_Create(&image);
  ControlStruct *c = progress->Control;
  ControlType_Register(c, "AutoSize", PROPERTY_TYPEBOOLEAN, ControlType_GetAutoSize<ProgressStruct, StateOf>, ControlType_SetAutoSize<ProgressStruct, StateOf>, progress);
  ControlType_Register(c, "AlphaWindow", PROPERTY_TYPEUINT8, GetByte<&ProgressStruct::AlphaWindow>,
                       SetByte<&ProgressStruct::AlphaWindow>, progress);
  ControlType_Register(c, "EdgeWidth", PROPERTY_TYPEUINT8, GetByte<&ProgressStruct::EdgeWidth>,
                       SetByte<&ProgressStruct::EdgeWidth>, progress);
  ControlType_Register(c, "EdgeWindow", PROPERTY_TYPEUINT8, GetByte<&ProgressStruct::EdgeWindow>,
                       SetByte<&ProgressStruct::EdgeWindow>, progress);
  // The template arguments are the image slot (0 Empty, 1 Full, 2 Flow, 3 Edge) and whether the
  // name is that of the mask.
  ControlType_Register(c, "EmptyImage", PROPERTY_TYPESTRING, GetImage<0, 0>, SetImage<0, 0>, progress);
  ControlType_Register(c, "FullImage", PROPERTY_TYPESTRING, GetImage<1, 0>, SetImage<1, 0>, progress);
  ControlType_Register(c, "FlowImage", PROPERTY_TYPESTRING, GetImage<2, 0>, SetImage<2, 0>, progress);
  ControlType_Register(c, "EdgeImage", PROPERTY_TYPESTRING, GetImage<3, 0>, SetImage<3, 0>, progress);
  ControlType_Register(c, "EmptyMask", PROPERTY_TYPESTRING, GetImage<0, 1>, SetImage<0, 1>, progress);
  ControlType_Register(c, "FullMask", PROPERTY_TYPESTRING, GetImage<1, 1>, SetImage<1, 1>, progress);
  ControlType_Register(c, "FlowMask", PROPERTY_TYPESTRING, GetImage<2, 1>, SetImage<2, 1>, progress);
  ControlType_Register(c, "EdgeMask", PROPERTY_TYPESTRING, GetImage<3, 1>, SetImage<3, 1>, progress);
  ControlType_Register(c, "MinValue", PROPERTY_TYPEINT32, GetRange<kRangeMinimum>, SetRange<kRangeMinimum>, progress);
  ControlType_Register(c, "MaxValue", PROPERTY_TYPEINT32, GetRange<kRangeMaximum>, SetRange<kRangeMaximum>, progress);
  ControlType_Register(c, "Value", PROPERTY_TYPEINT32, GetRange<kRangeValue>, SetRange<kRangeValue>, progress);
  return 1;
}

int Progress_Callback(echandle handle, uint32_t message, void *arguments) {
  // Handled before StateOf because no state exists yet. For every later message the handle is the
  // state record itself.
  if (message == CONTROL_MESSAGECREATE) return Create(handle, static_cast<ControlCreateArgs *>(arguments));
  ProgressStruct *progress = StateOf(reinterpret_cast<void *>(handle));
  switch (message) {
    case CONTROL_MESSAGEDESTROY: {
      // The image holders belong to the state and must go first; after ControlType_FreeState the
      // record may not be touched.
      for (auto &image : progress->Images) MaskedImage_Destroy(&image);
      ControlType_FreeState(progress, sizeof(ProgressStruct), arguments);
      return 1;
    }
    case CONTROL_MESSAGEPAINT:
      return Paint(progress, static_cast<ControlPaintArgs *>(arguments));
    case CONTROL_MESSAGESIZING:
      return Sizing(progress, static_cast<ControlSizingArgs *>(arguments));
    default:
      return 0;
  }
}
