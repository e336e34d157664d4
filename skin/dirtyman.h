// Dirty rectangles of one window: the parts that must be painted again at the next render.
// At most 32 rectangles in window coordinates, never partly overlapping: a rectangle that meets
// a stored one is merged with it into their bounding box, and the 33rd disjoint one is merged
// with the last stored one.
#pragma once
#include <cstdint>

#include "runtime/core.h"
#include "skin/rectangle.h"

constexpr int kDirtyRectangleCapacity = 32;

struct DirtyRectangleManagerStruct {
  const char *ClassCheck;
  RectangleStruct Area;  // {0, 0, width, height}
  RectangleStruct Rectangles[kDirtyRectangleCapacity];
  int32_t Count;
  int32_t Capacity;
  int32_t Position;  // iteration
};

int DirtyRectangleManager_Create(DirtyRectangleManagerStruct **manager);
int DirtyRectangleManager_Destroy(DirtyRectangleManagerStruct **manager);
// The area becomes {0, 0, width, height}; stored rectangles are cut to it, empty ones dropped.
// Marks nothing dirty by itself.
int DirtyRectangleManager_SetSize(DirtyRectangleManagerStruct *manager, int32_t width, int32_t height);
// Adds the rectangle cut to the area (an empty result is dropped); null marks the whole area.
int DirtyRectangleManager_Add(DirtyRectangleManagerStruct *manager, const RectangleStruct *rectangle);
int DirtyRectangleManager_GetCount(DirtyRectangleManagerStruct *manager, int32_t *count);
// Iteration first to last: 1 with the next rectangle, 0 at the end.
int DirtyRectangleManager_GetFirst(DirtyRectangleManagerStruct *manager, RectangleStruct *rectangle);
int DirtyRectangleManager_GetNext(DirtyRectangleManagerStruct *manager, RectangleStruct *rectangle);
int DirtyRectangleManager_Clear(DirtyRectangleManagerStruct *manager);
