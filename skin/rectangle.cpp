// Rectangles. Edges are computed in 64 bits so rectangles near the ends of the 32-bit range
// cannot wrap; every result stays within the sources' own edges.
#include "skin/rectangle.h"

#include <algorithm>

#include "runtime/core.h"

// Computes intersections, bounding boxes and emptiness of integer rectangles. The public calls
// check their pointers, use the size macro to stop on a negative width or height, then work in
// 64-bit values and narrow the results to 32 bits. Both intersect calls end in one shared helper,
// one passing two records and the other loose coordinates. No state is kept between calls.
#define RECTANGLE_CHECK_SIZE(name, width, height)                                             \
  do {                                                                                        \
    if ((width) < 0) {                                                                        \
      CORE_FAIL("Assertion failed (" name "Width >= 0)\nInvalid Width value (%d)\n", (width));   \
    }                                                                                         \
    if ((height) < 0) {                                                                       \
      CORE_FAIL("Assertion failed (" name "Height >= 0)\nInvalid Height value (%d)\n", (height));  \
    }                                                                                         \
  } while (0)

// Clamped to the i32 range the record can hold (only reachable for absurd inputs).
static int32_t Narrow(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Takes the larger left and top and the smaller right and bottom. For x 0, width 10 against x 6,
// width 10, left is 6 and the right edge is min(10, 16) = 10, so the width is 4.
static int IntersectValues(int64_t x1, int64_t y1, int64_t w1, int64_t h1, int64_t x2, int64_t y2, int64_t w2,
                           int64_t h2, int32_t *x, int32_t *y, int32_t *width, int32_t *height) {
  int64_t left = std::max(x1, x2);
  int64_t top = std::max(y1, y2);
  // Sources lying apart would give a negative size, which becomes 0: x 0, width 5 against x 8,
  // width 5 gives 5 - 8 = -3. The position is still written, here as 8.
  int64_t w = std::max<int64_t>(std::min(x1 + w1, x2 + w2) - left, 0);
  int64_t h = std::max<int64_t>(std::min(y1 + h1, y2 + h2) - top, 0);
  *x = Narrow(left);
  *y = Narrow(top);
  *width = Narrow(w);
  *height = Narrow(h);
  return (w != 0 && h != 0) ? 1 : 0;
}

int Rectangle_IsEmpty(const RectangleStruct *rectangle) {
  CORE_CHECK_POINTER(rectangle);
  RECTANGLE_CHECK_SIZE("Rectangle->", rectangle->Width, rectangle->Height);
  return (rectangle->Width < 1 || rectangle->Height < 1) ? 1 : 0;
}

int Rectangle_Intersect(RectangleStruct *result, const RectangleStruct *source1, const RectangleStruct *source2) {
  CORE_CHECK_POINTER(result);
  CORE_CHECK_POINTER(source1);
  CORE_CHECK_POINTER(source2);
  RECTANGLE_CHECK_SIZE("Source1->", source1->Width, source1->Height);
  RECTANGLE_CHECK_SIZE("Source2->", source2->Width, source2->Height);
  // All source values are read before anything is written, which is what lets result be one of the
  // sources.
  RectangleStruct a = *source1;
  RectangleStruct b = *source2;
  return IntersectValues(a.X, a.Y, a.Width, a.Height, b.X, b.Y, b.Width, b.Height, &result->X, &result->Y,
                         &result->Width, &result->Height);
}

int Rectangle_Union(RectangleStruct *result, const RectangleStruct *source1, const RectangleStruct *source2) {
  CORE_CHECK_POINTER(result);
  CORE_CHECK_POINTER(source1);
  CORE_CHECK_POINTER(source2);
  RECTANGLE_CHECK_SIZE("Source1->", source1->Width, source1->Height);
  RECTANGLE_CHECK_SIZE("Source2->", source2->Width, source2->Height);
  RectangleStruct a = *source1;
  RectangleStruct b = *source2;
  int64_t left = std::min(a.X, b.X);
  int64_t top = std::min(a.Y, b.Y);
  // Widened before adding, since the span can exceed 32 bits: zero-width sources at -2000000000
  // and 2000000000 span 4000000000, which Narrow cuts to 2147483647.
  int64_t w = std::max<int64_t>(std::max<int64_t>(int64_t{a.X} + a.Width, int64_t{b.X} + b.Width) - left, 0);
  int64_t h = std::max<int64_t>(std::max<int64_t>(int64_t{a.Y} + a.Height, int64_t{b.Y} + b.Height) - top, 0);
  result->X = Narrow(left);
  result->Y = Narrow(top);
  result->Width = Narrow(w);
  result->Height = Narrow(h);
  // Two empty sources can give a box that is not empty: zero-sized ones at (0, 0) and (10, 10)
  // give 10 by 10 and return 1.
  return (result->Width >= 1 && result->Height >= 1) ? 1 : 0;
}

int Rectangle_IntersectCoords(int32_t x1, int32_t y1, int32_t width1, int32_t height1, int32_t x2, int32_t y2,
                              int32_t width2, int32_t height2, int32_t *x, int32_t *y, int32_t *width,
                              int32_t *height) {
  CORE_CHECK_POINTER(x);
  CORE_CHECK_POINTER(y);
  CORE_CHECK_POINTER(width);
  CORE_CHECK_POINTER(height);
  RECTANGLE_CHECK_SIZE("Source1", width1, height1);
  RECTANGLE_CHECK_SIZE("Source2", width2, height2);
  return IntersectValues(x1, y1, width1, height1, x2, y2, width2, height2, x, y, width, height);
}
