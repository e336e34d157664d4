// Dirty rectangles of one window. The merge keeps the stored rectangles free of partial
// overlaps, so a render paints no pixel twice and the count stays bounded by the capacity.
#include "skin/dirtyman.h"

// Collects the parts of a window that need repainting in a small fixed array. The area has to be
// set before rectangles are added, because additions are cut to it and then go through Merge,
// which joins them with what is stored. A reader walks the result with GetFirst and GetNext, which
// share one position in the manager, so only one walk can run at a time.
static const char kDirtyTag[] = "DirtyRectangleManagerStruct";

int DirtyRectangleManager_Create(DirtyRectangleManagerStruct **manager) {
  CORE_CHECK_POINTER(manager);
  DirtyRectangleManagerStruct *created = MEMORY_NEW(DirtyRectangleManagerStruct);
  created->ClassCheck = kDirtyTag;
  created->Capacity = kDirtyRectangleCapacity;
  *manager = created;
  return 1;
}

int DirtyRectangleManager_Destroy(DirtyRectangleManagerStruct **manager) {
  CORE_CHECK_POINTER(manager);
  DirtyRectangleManagerStruct *doomed = *manager;
  CORE_CHECK_HANDLE(doomed, kDirtyTag);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *manager = nullptr;
  return 1;
}

// The last rectangle fills the gap, so the stored order is not kept.
static void RemoveAt(DirtyRectangleManagerStruct *manager, int index) {
  manager->Count--;
  manager->Rectangles[index] = manager->Rectangles[manager->Count];
}

// Expects a non-empty rectangle already cut to the area. With {0, 0, 10, 10} stored, adding {5, 5,
// 10, 10} removes the stored one and continues with {0, 0, 15, 15}, which is compared with the
// rest again because the larger box may now touch others.
static void Merge(DirtyRectangleManagerStruct *manager, RectangleStruct r) {
  // Each round either stores r, drops it or shrinks the stored count by one, so it ends.
  for (;;) {
    int overlapping = -1;
    RectangleStruct common;
    for (int i = 0; i < manager->Count; i++) {
      if (Rectangle_Intersect(&common, &manager->Rectangles[i], &r)) {
        overlapping = i;
        break;
      }
    }
    if (overlapping >= 0) {
      const RectangleStruct &stored = manager->Rectangles[overlapping];
      // When the common part equals r, r lies wholly inside a stored rectangle and adds nothing.
      if (common.X == r.X && common.Y == r.Y && common.Width == r.Width && common.Height == r.Height) return;
      RectangleStruct box;
      // The union must be taken before RemoveAt, which may overwrite the slot that stored refers
      // to.
      Rectangle_Union(&box, &stored, &r);
      RemoveAt(manager, overlapping);
      r = box;
      continue;
    }
    if (manager->Count < manager->Capacity) {
      manager->Rectangles[manager->Count++] = r;
      return;
    }
    // The array is full, so the last entry is joined with r. The box goes round again, since it
    // may overlap other entries.
    RectangleStruct box;
    Rectangle_Union(&box, &manager->Rectangles[manager->Count - 1], &r);
    manager->Count--;
    r = box;
  }
}

int DirtyRectangleManager_SetSize(DirtyRectangleManagerStruct *manager, int32_t width, int32_t height) {
  CORE_CHECK_HANDLE(manager, kDirtyTag);
  CORE_ASSERT(width >= 0 && height >= 0, "Invalid dirty area size\n");
  manager->Area = {0, 0, width, height};
  // Going downwards matters: RemoveAt moves the last entry into the gap, and that entry has
  // already been cut.
  for (int i = manager->Count - 1; i >= 0; i--) {
    if (!Rectangle_Intersect(&manager->Rectangles[i], &manager->Rectangles[i], &manager->Area)) RemoveAt(manager, i);
  }
  return 1;
}

int DirtyRectangleManager_Add(DirtyRectangleManagerStruct *manager, const RectangleStruct *rectangle) {
  CORE_CHECK_HANDLE(manager, kDirtyTag);
  if (rectangle == nullptr) {
    manager->Count = 0;
    // The whole area replaces everything stored; an empty area leaves the list empty.
    if (!Rectangle_IsEmpty(&manager->Area)) manager->Rectangles[manager->Count++] = manager->Area;
    return 1;
  }
  // A caller's rectangle may be empty or negative in size; it then adds nothing.
  if (rectangle->Width < 1 || rectangle->Height < 1) return 1;
  RectangleStruct cut;
  if (!Rectangle_Intersect(&cut, rectangle, &manager->Area)) return 1;
  Merge(manager, cut);
  return 1;
}

int DirtyRectangleManager_GetCount(DirtyRectangleManagerStruct *manager, int32_t *count) {
  CORE_CHECK_HANDLE(manager, kDirtyTag);
  CORE_CHECK_POINTER(count);
  *count = manager->Count;
  return 1;
}

int DirtyRectangleManager_GetFirst(DirtyRectangleManagerStruct *manager, RectangleStruct *rectangle) {
  CORE_CHECK_HANDLE(manager, kDirtyTag);
  manager->Position = 0;
  return DirtyRectangleManager_GetNext(manager, rectangle);
}

int DirtyRectangleManager_GetNext(DirtyRectangleManagerStruct *manager, RectangleStruct *rectangle) {
  CORE_CHECK_HANDLE(manager, kDirtyTag);
  CORE_CHECK_POINTER(rectangle);
  if (manager->Position >= manager->Count) return 0;
  *rectangle = manager->Rectangles[manager->Position++];
  return 1;
}

int DirtyRectangleManager_Clear(DirtyRectangleManagerStruct *manager) {
  CORE_CHECK_HANDLE(manager, kDirtyTag);
  // The area is kept, so new rectangles can be added at once.
  manager->Count = 0;
  manager->Position = 0;
  return 1;
}
