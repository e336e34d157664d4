// Window painting: a dirty part of a window is painted by drawing the top-level control and its
// visible descendants into the window's canvas, each clipped to its share of the part, then the
// top-level control's post-paint over all of them. A control whose type does not paint shows
// opaque white.
//
// A paint handler may dispose controls; the walk holds a reference on the control it paints and
// on the next sibling it visits, and sends nothing more to a disposed one.
#include "skin/bcontrol.h"
#include "skin/canvas.h"

constexpr uint32_t kUnpaintedColour = 0xFFFFFFFF;

int Control_PaintTree(ControlStruct *control, CanvasStruct *canvas, int32_t originX, int32_t originY,
                      const RectangleStruct *rectangle) {
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(canvas);
  CORE_CHECK_POINTER(rectangle);
  if (control->Disposed || !control->Visible) return 1;
  Control_AddRef(control);
  RectangleStruct area = *rectangle;
  ControlPaintArgs paint = {canvas, &area};
  if (Control_SendMessage(control, CONTROL_MESSAGEPAINT, &paint) != 1 && !control->Disposed) {
    Canvas_FillRect(canvas, nullptr, kUnpaintedColour);
  }
  ControlStruct *child = control->Disposed ? nullptr : Linked_First(ControlStruct, &control->Children);
  if (child != nullptr) Control_AddRef(child);
  while (child != nullptr) {
    ControlStruct *next = child->Disposed ? nullptr : child->Next;
    if (next != nullptr) Control_AddRef(next);
    RectangleStruct shared;
    if (!child->Disposed && child->Visible &&
        Rectangle_IntersectCoords(child->X, child->Y, child->Width, child->Height, rectangle->X, rectangle->Y,
                                  rectangle->Width, rectangle->Height, &shared.X, &shared.Y, &shared.Width,
                                  &shared.Height)) {
      Canvas_SetOrigin(canvas, originX + child->X, originY + child->Y);
      RectangleStruct clip = {shared.X + originX, shared.Y + originY, shared.Width, shared.Height};
      Canvas_SetClip(canvas, &clip);
      RectangleStruct local = {shared.X - child->X, shared.Y - child->Y, shared.Width, shared.Height};
      Control_PaintTree(child, canvas, originX + child->X, originY + child->Y, &local);
    }
    Control_Release(&child);
    child = next;
  }
  Control_Release(&control);
  return 1;
}

int Control_PaintWindow(ControlStruct *control, CanvasStruct *canvas) {
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(canvas);
  int32_t originX = 0, originY = 0;
  RectangleStruct savedClip;
  Canvas_GetOrigin(canvas, &originX, &originY);
  Canvas_GetClip(canvas, &savedClip);
  RectangleStruct area;
  if (!Rectangle_IntersectCoords(originX, originY, control->Width, control->Height, savedClip.X, savedClip.Y,
                                 savedClip.Width, savedClip.Height, &area.X, &area.Y, &area.Width, &area.Height)) {
    return 1;
  }
  Canvas_SetClip(canvas, &area);
  RectangleStruct local = {area.X - originX, area.Y - originY, area.Width, area.Height};
  Control_PaintTree(control, canvas, originX, originY, &local);
  if (!control->Disposed) {
    Canvas_SetOrigin(canvas, originX, originY);
    Canvas_SetClip(canvas, &area);
    ControlPaintArgs post = {canvas, &local};
    Control_SendMessage(control, CONTROL_MESSAGEPOSTPAINT, &post);
  }
  Canvas_SetOrigin(canvas, originX, originY);
  Canvas_SetClip(canvas, &savedClip);
  return 1;
}
