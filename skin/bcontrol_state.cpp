// Control messages, state changes, activation, capture, minimizing, invalidation, the tick,
// modal runs and the window callbacks of top-level controls.
//
// Two rules keep the manager's roles in step with the windows: deactivating a control first
// releases a capture held inside its tree (the window drops the capture with the activation),
// and hiding the active control first deactivates it (the window does so when hidden). Without
// them a later release would meet a window state the verifying layer refuses.
#include "skin/bcontrol.h"

// This expands to a check followed by an if with a bare return, so it must stand as its own
// statement in a function returning int. The caller supplies the final semicolon. It must not be
// the body of an unbraced if, because only the first statement would then be conditional.
#define CONTROL_CHECK(control)              \
  CORE_CHECK_HANDLE(control, kControlTag);  \
  if (Control_ReportDisposed(control)) return 0

// The answer is whatever the callback returns, and 0 when there is no callback, so callers can't
// tell "no callback" from "not handled". A disposed control is reported and yields 0 as well,
// which is why callers that may have lost their control test Disposed before sending again.
int Control_SendMessage(ControlStruct *control, uint32_t message, void *arguments) {
  CONTROL_CHECK(control);
  if (control->Callback == nullptr) return 0;
  return control->Callback(control->Handle, message, arguments);
}

static ControlStruct *TopLevelOf(ControlStruct *control) {
  while (control->Parent != nullptr) control = control->Parent;
  return control;
}

// A null candidate counts as outside, so callers can pass the manager's CaptureControl unchecked.
// Since the candidate's root is compared with top, this is true only when top is itself a
// top-level control.
static bool IsInTree(ControlStruct *candidate, ControlStruct *top) {
  return candidate != nullptr && TopLevelOf(candidate) == top;
}

// Carries a rectangle in the control's coordinates up to its window; an invisible control on
// the way (below the top level) or an empty clip ends it without effect.
static int InvalidateUpward(ControlStruct *control, RectangleStruct area) {
  ControlStruct *current = control;
  while (current->Parent != nullptr) {
    if (current->Visible == 0) return 1;
    ControlStruct *parent = current->Parent;
    // The shift comes before the clip because the bounds are in the parent's coordinates. A
    // control at (10, 20) in a 100 by 50 parent with area {0, 0, 30, 40} gives {10, 20, 30, 40},
    // which is clipped to {10, 20, 30, 30}.
    area.X += current->X;
    area.Y += current->Y;
    RectangleStruct bounds = {0, 0, parent->Width, parent->Height};
    if (!Rectangle_Intersect(&area, &area, &bounds)) return 1;
    current = parent;
  }
  // Only the top-level control's window is told, with the area now in that control's coordinates.
  // Without a window there is nothing to notify, and the call still succeeds.
  if (current->IWindowHandle != nullptr) current->IWindowHandle->Table->Invalidate(current->IWindowHandle, &area);
  return 1;
}

int Control_Invalidate(ControlStruct *control, const RectangleStruct *rectangle) {
  CONTROL_CHECK(control);
  // A null rectangle stands for the whole control, taken in its own coordinates and therefore
  // starting at 0, 0.
  RectangleStruct area = rectangle != nullptr ? *rectangle : RectangleStruct{0, 0, control->Width, control->Height};
  return InvalidateUpward(control, area);
}

int Control_SetVisible(ControlStruct *control, uint32_t flag) {
  CONTROL_CHECK(control);
  if (flag == control->Visible) return 1;
  ControlManagerStruct *manager = control->Manager;
  // This runs while the control still counts as visible, and it also sends
  // CONTROL_MESSAGEDEACTIVATE. That handler may dispose the control, hence the second disposed
  // check before the flag is written.
  if (flag == 0 && manager->ActiveControl == control) ControlManager_SetActiveControl(manager, nullptr);
  if (Control_IsDisposed(control)) return 0;
  // The flag is stored before the window call and the message, so a show or hide handler that
  // reads Visible sees the new state.
  control->Visible = flag;
  if (control->IWindowHandle != nullptr) WinInterface_SetVisible(control->IWindowHandle, flag);
  Control_SendMessage(control, flag == 1 ? CONTROL_MESSAGESHOW : CONTROL_MESSAGEHIDE, nullptr);
  if (control->Parent == nullptr || control->Disposed) return 1;
  // A child's own area is repainted; its own flag no longer decides, its ancestors' do.
  RectangleStruct area = {control->X, control->Y, control->Width, control->Height};
  // The walk starts at the parent instead of going through InvalidateUpward, which would stop at
  // once on a control that has just been hidden and leave its old picture on screen.
  ControlStruct *current = control->Parent;
  while (current->Parent != nullptr) {
    if (current->Visible == 0) return 1;
    // These bounds include current's position because area is shifted by the same amount before
    // the clip. With a 50 by 50 parent at (5, 5) and a child area {40, 10, 20, 20}, the shift
    // gives {45, 15, 20, 20} and the clip leaves {45, 15, 10, 20}.
    RectangleStruct bounds = {current->X, current->Y, current->Width, current->Height};
    area.X += current->X;
    area.Y += current->Y;
    if (!Rectangle_Intersect(&area, &area, &bounds)) return 1;
    current = current->Parent;
  }
  if (current->IWindowHandle != nullptr) current->IWindowHandle->Table->Invalidate(current->IWindowHandle, &area);
  return 1;
}

int Control_SetDisabled(ControlStruct *control, uint32_t flag) {
  CONTROL_CHECK(control);
  if (flag == control->Disabled) return 1;
  ControlManagerStruct *manager = control->Manager;
  // The active role is given up before the flag changes, since ControlManager_SetActiveControl
  // refuses disabled controls and an active one must not become disabled. The deactivation handler
  // may dispose the control, so that is checked again next.
  if (manager->ActiveControl == control) ControlManager_SetActiveControl(manager, nullptr);
  if (Control_IsDisposed(control)) return 0;
  control->Disabled = flag;
  if (control->IWindowHandle != nullptr) WinInterface_SetDisabled(control->IWindowHandle, flag);
  Control_SendMessage(control, flag == 1 ? CONTROL_MESSAGEDISABLE : CONTROL_MESSAGEENABLE, nullptr);
  return 1;
}

int Control_SetPosition(ControlStruct *control, int32_t x, int32_t y) {
  CONTROL_CHECK(control);
  // The handler receives pointers to the local x and y and may rewrite them, for instance to keep
  // the control within limits. The comparison with the current position comes afterwards, so a
  // handler can cancel the move by writing the old position back.
  ControlMovingArgs moving = {&x, &y};
  Control_SendMessage(control, CONTROL_MESSAGEMOVING, &moving);
  if (control->Disposed) return 0;
  if (x == control->X && y == control->Y) return 1;
  control->X = x;
  control->Y = y;
  if (control->IWindowHandle != nullptr) {
    WinInterface_SetRect(control->IWindowHandle, x, y, control->Width, control->Height);
  }
  ControlPointArgs moved = {x, y};
  Control_SendMessage(control, CONTROL_MESSAGEMOVE, &moved);
  return 1;
}

int Control_SetSize(ControlStruct *control, int32_t width, int32_t height) {
  CONTROL_CHECK(control);
  if (width < 1) width = 0;
  if (height < 1) height = 0;
  // As with moving, the handler can rewrite both values through these pointers. Writing the
  // current size back makes the call return 1 with no size change and no CONTROL_MESSAGESIZE.
  ControlSizingArgs sizing = {&width, &height};
  Control_SendMessage(control, CONTROL_MESSAGESIZING, &sizing);
  if (control->Disposed) return 0;
  // A type may answer anything; a negative size would break every clip below.
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  if (width == control->Width && height == control->Height) return 1;
  // The fields are updated before the window and the handler hear of it, so code run from
  // CONTROL_MESSAGESIZE can lay out children from Width and Height.
  control->Width = width;
  control->Height = height;
  if (control->IWindowHandle != nullptr) {
    WinInterface_SetRect(control->IWindowHandle, control->X, control->Y, width, height);
    control->IWindowHandle->Table->Invalidate(control->IWindowHandle, nullptr);
  }
  ControlSizeArgs size = {width, height};
  Control_SendMessage(control, CONTROL_MESSAGESIZE, &size);
  return 1;
}

// ---- activation and capture -----------------------------------------------------------------

static void Deactivate(ControlManagerStruct *manager) {
  ControlStruct *previous = manager->ActiveControl;
  if (previous == nullptr) return;
  if (IsInTree(manager->CaptureControl, previous)) ControlManager_SetCaptureControl(manager, nullptr);
  // The role is cleared before the window call and the message, so a deactivation handler that
  // looks at the manager finds no active control.
  manager->ActiveControl = nullptr;
  if (previous->IWindowHandle != nullptr) WinInterface_SetActive(previous->IWindowHandle, 0);
  Control_SendMessage(previous, CONTROL_MESSAGEDEACTIVATE, nullptr);
}

int ControlManager_SetActiveControl(ControlManagerStruct *manager, ControlStruct *control) {
  CORE_CHECK_POINTER(manager);
  if (control != nullptr) CORE_CHECK_HANDLE(control, kControlTag);
  // Activating the control that is already active changes nothing and sends no messages.
  if (control != nullptr && manager->ActiveControl == control) return 1;
  // The old control is deactivated before the new one is examined, so a refusal below leaves no
  // control active; the previous one is not brought back. The disposed check has to follow,
  // because the handlers run here may dispose the new control.
  Deactivate(manager);
  if (control == nullptr) return 1;
  if (Control_ReportDisposed(control)) return 0;
  if (control->Parent != nullptr) return CONTROL_REFUSE(control, "Only top-level controls can be activated\n");
  if (control->Visible == 0) return CONTROL_REFUSE(control, "You can't activate invisible control\n");
  if (control->Disabled == 1) return CONTROL_REFUSE(control, "You can't activate disabled control\n");
  manager->ActiveControl = control;
  WinInterface_SetActive(control->IWindowHandle, 1);
  Control_SendMessage(control, CONTROL_MESSAGEACTIVATE, nullptr);
  return 1;
}

int ControlManager_ActivateOther(ControlManagerStruct *manager, ControlStruct *control) {
  CORE_CHECK_POINTER(manager);
  // Giving up the role first means that no control stays active when the search finds no
  // candidate.
  ControlManager_SetActiveControl(manager, nullptr);
  // The search runs from the end of the list and takes the first visible, enabled control. With A,
  // B and C in the list, C passed in and B hidden, A becomes active.
  for (auto *candidate = Linked_Last(ControlStruct, &manager->ControlList); candidate != nullptr;
       candidate = candidate->Previous) {
    if (candidate != control && candidate->Visible == 1 && candidate->Disabled == 0) {
      return ControlManager_SetActiveControl(manager, candidate);
    }
  }
  return 1;
}

int ControlManager_SetCaptureControl(ControlManagerStruct *manager, ControlStruct *control) {
  CORE_CHECK_POINTER(manager);
  if (control != nullptr) CORE_CHECK_HANDLE(control, kControlTag);
  if (control != nullptr && manager->CaptureControl == control) return 1;
  ControlStruct *previous = manager->CaptureControl;
  if (previous != nullptr) {
    // The previous holder loses the capture before the new one is checked, so a refused request
    // leaves nobody holding it. Clearing the field before the message also lets a capture-lost
    // handler see the capture as free.
    manager->CaptureControl = nullptr;
    ControlStruct *top = TopLevelOf(previous);
    if (top->IWindowHandle != nullptr) WinInterface_SetCapture(top->IWindowHandle, 0);
    Control_SendMessage(previous, CONTROL_MESSAGECAPTURELOST, nullptr);
  }
  if (control == nullptr) return 1;
  if (Control_ReportDisposed(control)) return 0;
  // The whole chain up to the top level must be visible and enabled, since a control with a hidden
  // or disabled ancestor can't be used even if its own flags allow it.
  for (ControlStruct *c = control; c != nullptr; c = c->Parent) {
    if (c->Visible == 0) return CONTROL_REFUSE(control, "You can't set capture to invisible control\n");
    if (c->Disabled == 1) return CONTROL_REFUSE(control, "You can't set capture to disabled control\n");
  }
  ControlStruct *top = TopLevelOf(control);
  // The window takes the capture only while active; a capture of an inactive tree is refused
  // rather than reported by the window layer as a broken state.
  if (manager->ActiveControl != top) return CONTROL_REFUSE(control, "You can't set capture to non-active control\n");
  // The capture is set on the top-level window, while CaptureControl records which control inside
  // it is the real holder. Control_OnWindowMouse uses that record to send the window's mouse
  // events to the holder in its own coordinates.
  WinInterface_SetCapture(top->IWindowHandle, 1);
  manager->CaptureControl = control;
  Control_SendMessage(control, CONTROL_MESSAGECAPTURE, nullptr);
  return 1;
}

int Control_SetActive(ControlStruct *control, uint32_t flag) {
  CONTROL_CHECK(control);
  ControlManagerStruct *manager = control->Manager;
  if (flag == 1) return ControlManager_SetActiveControl(manager, control);
  // Giving up activation passes it on to another top-level control where one qualifies. For a
  // control that isn't active the call does nothing, so it can't take the role from someone else.
  if (manager->ActiveControl == control) return ControlManager_ActivateOther(manager, control);
  return 1;
}

int Control_SetCapture(ControlStruct *control, uint32_t flag) {
  CONTROL_CHECK(control);
  ControlManagerStruct *manager = control->Manager;
  if (flag == 1) return ControlManager_SetCaptureControl(manager, control);
  // Only the present holder can let go of the capture this way, and unlike activation it is not
  // handed to another control.
  if (manager->CaptureControl == control) return ControlManager_SetCaptureControl(manager, nullptr);
  return 1;
}

int Control_SetFocus(ControlStruct *control, uint32_t) {
  CORE_CHECK_HANDLE(control, kControlTag);
  return 0;
}

int Control_HasCapture(ControlStruct *control, uint32_t *flag) {
  // The out pointer is checked first. For a disposed control the function returns 0 and leaves the
  // flag unwritten, so callers must look at the result before reading it.
  CORE_CHECK_POINTER(flag);
  CONTROL_CHECK(control);
  *flag = control->Manager->CaptureControl == control ? 1 : 0;
  return 1;
}

int Control_HasFocus(ControlStruct *control, uint32_t *flag) {
  CORE_CHECK_POINTER(flag);
  CONTROL_CHECK(control);
  *flag = control->Manager->FocusControl == control ? 1 : 0;
  return 1;
}

int Control_IsMouseOver(ControlStruct *control, uint32_t *flag) {
  CORE_CHECK_POINTER(flag);
  CONTROL_CHECK(control);
  *flag = control->Manager->MouseOverControl == control ? 1 : 0;
  return 1;
}

// ---- minimize and restore -------------------------------------------------------------------

static uint32_t IsWindowMinimized(ControlStruct *control) {
  // The state is asked of the window each time and not kept in the control. IWindowHandle must not
  // be null here; Control_SetMinimized checks that before either caller runs.
  uint32_t minimized = 0;
  control->IWindowHandle->Table->IsMinimized(control->IWindowHandle, &minimized);
  return minimized;
}

static int Minimize(ControlStruct *control) {
  if (IsWindowMinimized(control)) return CONTROL_REFUSE(control, "You can't minimize a minimized control\n");
  if (control->Disabled) return CONTROL_REFUSE(control, "You can't minimize a disabled control\n");
  // The window can only be minimized while it shows: minimizing a hidden one is refused here
  // rather than reported by the window layer as a broken state.
  if (control->Visible == 0) return CONTROL_REFUSE(control, "You can't minimize an invisible control\n");
  ControlManagerStruct *manager = control->Manager;
  // The capture is released while the window is still shown and active, so the holder gets its
  // capture-lost message before the window is minimized.
  if (IsInTree(manager->CaptureControl, control)) ControlManager_SetCaptureControl(manager, nullptr);
  WinInterface_SetMinimized(control->IWindowHandle, 1);
  Control_SendMessage(control, CONTROL_MESSAGEMINIMIZE, nullptr);
  // The minimize handler may have disposed the control or moved the activation, so both are tested
  // again. The role is cleared directly, without the WinInterface_SetActive call that Deactivate
  // would make.
  if (!control->Disposed && manager->ActiveControl == control) {
    manager->ActiveControl = nullptr;
    Control_SendMessage(control, CONTROL_MESSAGEDEACTIVATE, nullptr);
  }
  return 1;
}

static int Restore(ControlStruct *control) {
  if (!IsWindowMinimized(control)) return CONTROL_REFUSE(control, "You can't restore a restored control\n");
  if (control->Disabled) return CONTROL_REFUSE(control, "You can't restore a disabled control\n");
  if (control->Visible == 0) return CONTROL_REFUSE(control, "You can't restore an invisible control\n");
  ControlManagerStruct *manager = control->Manager;
  WinInterface_SetMinimized(control->IWindowHandle, 0);
  Control_SendMessage(control, CONTROL_MESSAGERESTORE, nullptr);
  // The restored control takes the role only if it is free, so a control that became active in the
  // meantime keeps it. As in Minimize, only the manager and the handler are told.
  if (!control->Disposed && manager->ActiveControl == nullptr) {
    manager->ActiveControl = control;
    Control_SendMessage(control, CONTROL_MESSAGEACTIVATE, nullptr);
  }
  return 1;
}

int Control_SetMinimized(ControlStruct *control, uint32_t flag) {
  CONTROL_CHECK(control);
  CORE_CHECK_POINTER(control->IWindowHandle);
  // Minimize and Restore read Disposed after running handlers, so the record has to outlive a
  // disposal inside them. This reference guarantees that.
  Control_AddRef(control);
  int result = flag == 1 ? Minimize(control) : Restore(control);
  Control_Release(&control);
  return result;
}

// ---- the tick -------------------------------------------------------------------------------

// Depth first over a sibling list. The walk holds a reference on the control it handles and on
// the next one, so a handler that disposes either leaves the walk on valid records; a disposed
// next sibling ends this list's walk (its links are gone).
static void TickList(ControlStruct *first) {
  ControlStruct *current = first;
  if (current != nullptr) Control_AddRef(current);
  while (current != nullptr) {
    // The next sibling is read and held before the message goes out, because a handler that
    // disposes current would take its links away.
    ControlStruct *next = current->Next;
    if (next != nullptr) Control_AddRef(next);
    if (!current->Disposed) {
      Control_SendMessage(current, CONTROL_MESSAGETIMER, nullptr);
      // Children are ticked after their parent, and only if the parent survived its own handler.
      if (!current->Disposed) TickList(Linked_First(ControlStruct, &current->Children));
    }
    Control_Release(&current);
    // The assignment below relies on Control_Release having cleared next. If A's handler disposes
    // B in a list A, B, C, the walk stops after A and C gets no timer message in this pass.
    if (next != nullptr && next->Disposed) Control_Release(&next);
    current = next;
  }
}

int ControlManager_Tick(ControlManagerStruct *manager) {
  CORE_CHECK_POINTER(manager);
  // Starting from the top-level list, the recursion reaches whole trees. Visibility and the
  // disabled flag are not consulted, so hidden and disabled controls are ticked too.
  TickList(Linked_First(ControlStruct, &manager->ControlList));
  return 1;
}

// ---- modal runs -----------------------------------------------------------------------------

int Control_ShowModal(ControlStruct *control, ControlStruct *parent, int32_t *code) {
  CORE_CHECK_POINTER(code);
  CONTROL_CHECK(control);
  if (control->Parent != nullptr) return CONTROL_REFUSE(control, "Modal should be top level control\n");
  if (control->Modal) return CONTROL_REFUSE(control, "Control is already modal\n");
  if (control->Disabled) return CONTROL_REFUSE(control, "Modal should be enabled\n");
  bool disabledParent = false;
  // The checks on the parent come before any count, flag or reference changes, so a refusal has
  // nothing to undo.
  if (parent != nullptr) {
    CORE_CHECK_HANDLE(parent, kControlTag);
    if (Control_ReportDisposed(parent)) return 0;
    if (parent->Parent != nullptr) return CONTROL_REFUSE(control, "Modal parent should be top level control\n");
    if (parent == control) return CONTROL_REFUSE(control, "Modal parent should be another control\n");
    Control_AddRef(parent);
    parent->ModalChildCount++;
    // Only the run that disabled the parent enables it again. If modal A and then B open over the
    // same parent, the count reaches 2 and only A has disabledParent set. When B ends, the count
    // is 1 and the parent stays disabled; when A ends, it is enabled and activated.
    if (!parent->Disabled) {
      Control_SetDisabled(parent, 1);
      disabledParent = true;
    }
  }
  Control_AddRef(control);
  // The host is fetched now because handlers called below may dispose the control before the loop
  // starts.
  ControlManagerScript *host = control->Manager->Script;
  // Modal is set before the control is shown, so a show or activate handler can already end the
  // run. The loop is then skipped.
  control->Modal = 1;
  Control_SetVisible(control, 1);
  Control_SetActive(control, 1);
  *code = -1;
  if (!control->Disposed && control->Modal) host->Table->RunLoop(host, control, code);
  if (parent != nullptr) {
    if (!parent->Disposed) {
      parent->ModalChildCount--;
      // Enabling must come before activating, since a disabled control is refused activation.
      if (disabledParent) Control_SetDisabled(parent, 0);
      if (parent->ModalChildCount == 0) Control_SetActive(parent, 1);
    }
    Control_Release(&parent);
  }
  Control_Release(&control);
  return 1;
}

int Control_EndModal(ControlStruct *control, int32_t code) {
  CONTROL_CHECK(control);
  if (!control->Modal) return CONTROL_REFUSE(control, "Control is not modal\n");
  // Clearing the flag first makes a second call for the same run a refusal. The control is not
  // hidden here, and the parent is restored by Control_ShowModal once its loop returns.
  control->Modal = 0;
  ControlManagerScript *host = control->Manager->Script;
  host->Table->EndLoop(host, control, code);
  return 1;
}

int Control_MinimizeModal(ControlStruct *control) {
  CONTROL_CHECK(control);
  if (!control->Modal) return CONTROL_REFUSE(control, "Control is not modal\n");
  return Control_SetMinimized(control, 1);
}

// ---- window callbacks -----------------------------------------------------------------------

ControlStruct *Control_FromWindowCallback(IWindowCallback *callback, IWindow *window) {
  CORE_CHECK_POINTER(callback);
  ControlStruct *Control = WinInterface_RecordOf<ControlStruct>(callback);
  CORE_CHECK_HANDLE(Control, kControlTag);
  // The control is recovered from the callback pointer alone, so comparing windows catches a
  // callback that arrives for a window the control doesn't own.
  if (Control->IWindowHandle != window) {
    CORE_FAIL("Assertion failed (Control->IWindowHandle == IWindowHandle)\nInternal error: (%p) != (%p)\n",
              static_cast<void *>(Control->IWindowHandle), static_cast<void *>(window));
  }
  if (Control->Disposed != 0) {
    CORE_FAIL("Assertion failed (Control->Disposed == FALSE)\nInternal error: control disposed\n");
  }
  return Control;
}


static int OnWindowPaint(IWindowCallback *callback, IWindow *window, CanvasStruct *canvas) {
  ControlStruct *control = Control_FromWindowCallback(callback, window);
  ControlManagerStruct *manager = control->Manager;
  if (manager->PaintWindow == nullptr) return 1;
  // Paint handlers may dispose the control, so it is held until the painter returns.
  Control_AddRef(control);
  manager->PaintWindow(control, canvas);
  Control_Release(&control);
  return 1;
}

static int OnWindowActivate(IWindowCallback *callback, IWindow *window) {
  ControlStruct *Control = Control_FromWindowCallback(callback, window);
  // The previous control must have lost the role before another window reports activation; two
  // active controls would break the manager's single record.
  if (Control->Manager->ActiveControl != nullptr) {
    CORE_FAIL("Assertion failed (Control->Manager->ActiveControl == NULL)\nInternal error: control (%p) active\n",
              static_cast<void *>(Control->Manager->ActiveControl));
  }
  // Only the manager's record is updated, because the window is already active and needs no
  // WinInterface_SetActive call.
  Control->Manager->ActiveControl = Control;
  Control_SendMessage(Control, CONTROL_MESSAGEACTIVATE, nullptr);
  return 1;
}

static int OnWindowDeactivate(IWindowCallback *callback, IWindow *window) {
  ControlStruct *Control = Control_FromWindowCallback(callback, window);
  CORE_ASSERT(Control == Control->Manager->ActiveControl, "Internal error: control is not active\n");
  ControlManagerStruct *manager = Control->Manager;
  // The window has let the capture go with the activation.
  if (IsInTree(manager->CaptureControl, Control)) {
    ControlStruct *holder = manager->CaptureControl;
    // The field is cleared by hand because ControlManager_SetCaptureControl would ask the window
    // to release a capture it no longer has.
    manager->CaptureControl = nullptr;
    Control_SendMessage(holder, CONTROL_MESSAGECAPTURELOST, nullptr);
  }
  manager->ActiveControl = nullptr;
  Control_SendMessage(Control, CONTROL_MESSAGEDEACTIVATE, nullptr);
  return 1;
}

static int OnWindowMinimize(IWindowCallback *callback, IWindow *window) {
  // A request from the window passes the same checks as one from code. A refusal isn't passed on,
  // as the window gets 1 either way.
  Control_SetMinimized(Control_FromWindowCallback(callback, window), 1);
  return 1;
}

static int OnWindowRestore(IWindowCallback *callback, IWindow *window) {
  Control_SetMinimized(Control_FromWindowCallback(callback, window), 0);
  return 1;
}

static int OnWindowClose(IWindowCallback *callback, IWindow *window) {
  ControlStruct *control = Control_FromWindowCallback(callback, window);
  Control_AddRef(control);
  // A type that handled the request (a skin script that asks first) decides itself.
  int handled = Control_SendMessage(control, CONTROL_MESSAGECLOSE, nullptr);
  // An unhandled close ends a modal run with code 1. For a control that isn't modal, nothing more
  // happens here, so closing it is left to its handler.
  if (!handled && !control->Disposed && control->Modal) Control_EndModal(control, 1);
  Control_Release(&control);
  return 1;
}

// The entries are matched by position, so their order must follow the members of
// IWindowCallbackTable.
const IWindowCallbackTable kControlWindowCallbackTable = {
    Control_OnWindowMouse, OnWindowPaint,    OnWindowActivate, OnWindowDeactivate,
    OnWindowMinimize,      OnWindowRestore, OnWindowClose,
};
