// Integer rectangles for clipping and dirty areas. Right and bottom edges (X + Width,
// Y + Height) are exclusive; a rectangle is empty when Width or Height is below 1. A negative
// source Width or Height is a programming error and fatal.
#pragma once
#include <cstdint>

struct RectangleStruct {
  int32_t X;
  int32_t Y;
  int32_t Width;
  int32_t Height;
};

// 1 when Width < 1 or Height < 1, else 0.
int Rectangle_IsEmpty(const RectangleStruct *rectangle);
// The result is always written (and may be either source): 1 when it is not empty, else 0.
int Rectangle_Intersect(RectangleStruct *result, const RectangleStruct *source1, const RectangleStruct *source2);
// The bounding box; empty sources still extend it to their position.
int Rectangle_Union(RectangleStruct *result, const RectangleStruct *source1, const RectangleStruct *source2);
// Rectangle_Intersect on loose coordinates.
int Rectangle_IntersectCoords(int32_t x1, int32_t y1, int32_t width1, int32_t height1, int32_t x2, int32_t y2,
                              int32_t width2, int32_t height2, int32_t *x, int32_t *y, int32_t *width,
                              int32_t *height);
