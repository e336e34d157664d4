// Hit testing and mouse routing: a window's mouse events go to the control under the pointer,
// or to the control holding the capture, and keep the manager's mouse-over control up to date.
//
// Handlers may dispose controls (a button's enter script, say). Routing holds a reference on
// every control it is about to message and sends nothing more to one that became disposed.
#include "skin/bcontrol.h"

int Control_HitTest(ControlStruct *control, int32_t x, int32_t y) {
  CORE_CHECK_HANDLE(control, kControlTag);
  if (x < 0 || y < 0 || x >= control->Width || y >= control->Height) return 0;
  uint32_t transparent = 0;
  ControlHitTestArgs args = {x, y, &transparent};
  int handled = Control_SendMessage(control, CONTROL_MESSAGEHITTEST, &args);
  return (handled == 1 && transparent == 1) ? 0 : 1;
}

int Control_FindAt(ControlStruct *control, int32_t x, int32_t y, ControlStruct **found, int32_t *foundX,
                   int32_t *foundY) {
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(found);
  CORE_CHECK_POINTER(foundX);
  CORE_CHECK_POINTER(foundY);
  *found = nullptr;
  if (control->Disposed || control->Visible == 0 || control->Disabled == 1) return 0;
  // A child is hit only inside its parent's rectangle.
  if (x < 0 || y < 0 || x >= control->Width || y >= control->Height) return 0;
  for (auto *child = Linked_Last(ControlStruct, &control->Children); child != nullptr; child = child->Previous) {
    if (Control_FindAt(child, x - child->X, y - child->Y, found, foundX, foundY)) return 1;
  }
  if (!Control_HitTest(control, x, y)) return 0;
  *found = control;
  *foundX = x;
  *foundY = y;
  return 1;
}

int Control_WindowToLocal(ControlStruct *control, ControlStruct *top, int32_t x, int32_t y, int32_t *localX,
                          int32_t *localY) {
  CORE_CHECK_HANDLE(control, kControlTag);
  CORE_CHECK_POINTER(localX);
  CORE_CHECK_POINTER(localY);
  for (ControlStruct *c = control; c != nullptr && c != top; c = c->Parent) {
    x -= c->X;
    y -= c->Y;
  }
  *localX = x;
  *localY = y;
  return 1;
}

// Sends the message to a referenced control unless it is gone; false once it is disposed.
static bool SendHeld(ControlStruct *control, uint32_t message, void *arguments) {
  if (control->Disposed) return false;
  Control_SendMessage(control, message, arguments);
  return !control->Disposed;
}

static void SetMouseOver(ControlManagerStruct *manager, ControlStruct *target) {
  ControlStruct *previous = manager->MouseOverControl;
  manager->MouseOverControl = nullptr;
  if (previous != nullptr) {
    Control_AddRef(previous);
    SendHeld(previous, CONTROL_MESSAGEMOUSELEAVE, nullptr);
    Control_Release(&previous);
  }
  if (target != nullptr && !target->Disposed) {
    manager->MouseOverControl = target;
    Control_SendMessage(target, CONTROL_MESSAGEMOUSEENTER, nullptr);
  }
}

int Control_OnWindowMouse(IWindowCallback *callback, IWindow *window, int32_t code, int32_t x, int32_t y) {
  ControlStruct *Control = Control_FromWindowCallback(callback, window);
  if (code < kWindowMouseMove || code > kWindowMouseMiddleUp) {
    CORE_FAIL("Unexpected mouse message (%d)\n", code);
  }
  uint32_t message = CONTROL_MESSAGEMOUSEMOVE + static_cast<uint32_t>(code);
  ControlManagerStruct *manager = Control->Manager;
  ControlStruct *target = nullptr;
  ControlPointArgs point = {x, y};
  if (manager->CaptureControl == nullptr) {
    Control_FindAt(Control, x, y, &target, &point.X, &point.Y);
    if (target != nullptr) Control_AddRef(target);
    if (target != manager->MouseOverControl) SetMouseOver(manager, target);
  } else {
    target = manager->CaptureControl;
    Control_AddRef(target);
    Control_WindowToLocal(target, Control, x, y, &point.X, &point.Y);
    int hit = Control_HitTest(target, point.X, point.Y);
    if (!target->Disposed && !hit && manager->MouseOverControl != nullptr) {
      manager->MouseOverControl = nullptr;
      SendHeld(target, CONTROL_MESSAGEMOUSELEAVE, nullptr);
    } else if (!target->Disposed && hit && manager->MouseOverControl == nullptr) {
      manager->MouseOverControl = target;
      SendHeld(target, CONTROL_MESSAGEMOUSEENTER, nullptr);
    }
  }
  if (target == nullptr) return 1;
  SendHeld(target, message, &point);
  Control_Release(&target);
  return 1;
}
