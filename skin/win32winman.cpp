// The window manager over the native window layer. The state a window's getters report is the
// state held here, and every setter changes it at once: the native layer may apply a request
// later or not at all (X11 maps, focuses and iconifies asynchronously), and the verifying layer
// must never see such lag. Outside events are reconciled with the held state before they reach
// the owner, so an echo of our own request is never reported and focus changes arrive in order.
#include "skin/win32winman.h"

#include <cstring>

#include "platform/nativewindow.h"
#include "platform/winsys.h"
#include "runtime/str.h"
#include "skin/bitmap.h"
#include "skin/canvas.h"
#include "skin/dirtyman.h"
#include "skin/mstring.h"
#include "skin/promptpaint.h"

// Keeps a list of window records and stands between the control tree, the native windows and each
// window's owner. Requests come in through the window table, are checked against the state rules,
// go to the native layer and are then recorded. ProcessMessages takes one event, finds its window
// by serial and passes on only what the recorded state allows. RenderAll has owners paint their
// dirty rectangles into a memory image, which is then presented. Owner callbacks may destroy
// windows, so rendering and activation look the window up again by serial after calling one. All
// windows must be destroyed before the manager.
static const char kWindowManagerTag[] = "WindowManagerStruct";
static const char kWindowTag[] = "WindowStruct";
static const char kWindowClassName[] = "NativeRenderSiteClass";

// The interface handed out is embedded in the record, so the record is recovered from the
// interface pointer. The tag check then rejects a pointer whose record is not a window.
static WindowStruct *WindowOf(IWindow *window) {
  CORE_CHECK_POINTER(window);
  WindowStruct *record = WinInterface_RecordOf<WindowStruct>(window);
  CORE_CHECK_HANDLE(record, kWindowTag);
  return record;
}

static WindowManagerStruct *ManagerOf(IWindowManager *manager) {
  CORE_CHECK_POINTER(manager);
  WindowManagerStruct *record = WinInterface_RecordOf<WindowManagerStruct>(manager);
  CORE_CHECK_HANDLE(record, kWindowManagerTag);
  return record;
}

// A window by the serial its events carry; null once it is destroyed.
static WindowStruct *FindWindow(WindowManagerStruct *manager, uint64_t serial) {
  for (auto *w = Linked_First(WindowStruct, &manager->WindowList); w != nullptr; w = w->Next) {
    if (w->Serial == serial) return w;
  }
  return nullptr;
}

// The names passed in are those of Windows calls, whichever backend is running, and the code
// printed is always 0x00000000.
static void NativeFailed(const char *call) {
  CORE_FAIL("Failed to %s (0x%.8X)\n", call, 0u);
}

// The condition's source text is printed as part of the message, for example
// "Window_IsActiveInt(Window) == FALSE". Renaming the helpers or constants used in a condition
// therefore changes the message.
#define WINDOW_REQUIRE(condition, explanation)                                       \
  do {                                                                               \
    if (!(condition)) {                                                              \
      CORE_FAIL("Assertion failed (%s)\n%s", #condition, explanation);               \
    }                                                                                \
  } while (0)

// The state the rules read, under the names the rules are written with.
static uint32_t Window_IsActiveInt(WindowStruct *window) { return window->Active; }
static uint32_t Window_HasCaptureInt(WindowStruct *window) { return window->Capture; }
static uint32_t Window_IsDisabledInt(WindowStruct *window) { return window->Disabled; }
static uint32_t Window_IsVisibleInt(WindowStruct *window) { return window->Visible; }
static constexpr uint32_t TRUE = 1;
static constexpr uint32_t FALSE = 0;

// ---- state rules -----------------------------------------------------------------------------

static void ReleaseCapture(WindowStruct *Window) {
  // A window without the capture is left alone, so callers need not test first.
  if (!Window->Capture) return;
  if (!PlatformWindow_SetCapture(Window->NativeWindow, 0)) NativeFailed("ReleaseCapture");
  Window->Capture = 0;
}

static void Deactivate(WindowStruct *Window) {
  // The capture goes first and even when the window is not active, because SetCapture grants it
  // only to an active window and the two flags must not drift apart.
  ReleaseCapture(Window);
  if (!Window->Active) return;
  // While this is set, Dispatch drops every event. An echo that arrives after it is cleared is
  // stopped by the held flag instead: a focus-out finds Active already 0 and is ignored.
  Window->Manager->ActivationEcho = 1;
  if (!PlatformWindow_SetActive(Window->NativeWindow, 0)) NativeFailed("SetForegroundWindow");
  Window->Manager->ActivationEcho = 0;
  Window->Active = 0;
}

static int SetVisible(IWindow *window, uint32_t flag) {
  WindowStruct *Window = WindowOf(window);
  // Any nonzero flag becomes 1, so that it compares equal to the stored value; 5 on a visible
  // window is no change.
  flag = flag ? 1 : 0;
  if (flag == Window->Visible) return 1;
  if (flag) {
    // Hiding has already removed activation and capture, so a hidden window that still has either
    // means the held state is broken.
    WINDOW_REQUIRE(Window_IsActiveInt(Window) == FALSE, "Internal error\n");
    WINDOW_REQUIRE(Window_HasCaptureInt(Window) == FALSE, "Internal error\n");
    // Shown again in its last size and place, as the system shows a hidden minimized window.
    if (Window->Minimized) {
      if (!PlatformWindow_SetMinimized(Window->NativeWindow, 0)) NativeFailed("ShowWindow");
      Window->Minimized = 0;
    }
  } else {
    // Must come before the window is hidden, so that a hidden window never keeps the activation or
    // the capture.
    Deactivate(Window);
  }
  if (!PlatformWindow_SetVisible(Window->NativeWindow, flag)) NativeFailed("ShowWindow");
  Window->Visible = flag;
  return 1;
}

static int SetDisabled(IWindow *window, uint32_t flag) {
  WindowStruct *Window = WindowOf(window);
  flag = flag ? 1 : 0;
  if (flag == Window->Disabled) return 1;
  if (flag) {
    // A disabled window may hold neither activation nor capture, and enabling it again gives
    // neither back.
    Deactivate(Window);
  } else {
    WINDOW_REQUIRE(Window_IsActiveInt(Window) == FALSE, "Internal error\n");
    WINDOW_REQUIRE(Window_HasCaptureInt(Window) == FALSE, "Internal error\n");
  }
  if (!PlatformWindow_SetDisabled(Window->NativeWindow, flag)) NativeFailed("EnableWindow");
  Window->Disabled = flag;
  return 1;
}

static int SetActive(IWindow *window, uint32_t flag) {
  WindowStruct *Window = WindowOf(window);
  flag = flag ? 1 : 0;
  if (flag == Window->Active) return 1;
  // Disabling has already cleared Active, so a request to deactivate a disabled window returns
  // above as no change. Only a request to activate one can fail here.
  WINDOW_REQUIRE(Window_IsDisabledInt(Window) == FALSE, "You can't activate disabled window\n");
  if (!flag) {
    Deactivate(Window);
    return 1;
  }
  WINDOW_REQUIRE(Window_HasCaptureInt(Window) == FALSE, "Internal error\n");
  WindowManagerStruct *manager = Window->Manager;
  // Raised before the window is shown, because showing it may move the focus too, and lowered only
  // once Active is set.
  manager->ActivationEcho = 1;
  // Has to run while Active is still 0, since SetVisible insists on that when showing. Showing
  // leaves ActivationEcho alone, whereas hiding would reset it through Deactivate.
  if (!Window->Visible) window->Table->SetVisible(window, 1);
  // One active window at a time: the one that loses the foreground is told nothing, as for any
  // change the program makes itself.
  for (auto *other = Linked_First(WindowStruct, &manager->WindowList); other != nullptr; other = other->Next) {
    if (other != Window && other->Active) {
      ReleaseCapture(other);
      other->Active = 0;
    }
  }
  if (!PlatformWindow_SetActive(Window->NativeWindow, 1)) NativeFailed("SetForegroundWindow");
  Window->Active = 1;
  manager->ActivationEcho = 0;
  return 1;
}

static int SetCapture(IWindow *window, uint32_t flag) {
  WindowStruct *Window = WindowOf(window);
  flag = flag ? 1 : 0;
  if (flag == Window->Capture) return 1;
  // The order of the three checks decides which message appears. A disabled window is also
  // inactive, but it is reported as disabled.
  WINDOW_REQUIRE(Window_IsDisabledInt(Window) == FALSE, "You can't set capture to disabled window\n");
  WINDOW_REQUIRE(Window_IsVisibleInt(Window) == TRUE, "You can't set capture to invisible window\n");
  WINDOW_REQUIRE(Window_IsActiveInt(Window) == TRUE, "You can't set capture to non-active window\n");
  if (!PlatformWindow_SetCapture(Window->NativeWindow, flag)) NativeFailed(flag ? "SetCapture" : "ReleaseCapture");
  Window->Capture = flag;
  return 1;
}

static int SetMinimized(IWindow *window, uint32_t flag) {
  WindowStruct *Window = WindowOf(window);
  flag = flag ? 1 : 0;
  if (flag == Window->Minimized) return 1;
  WINDOW_REQUIRE(Window_IsDisabledInt(Window) == FALSE, "You can't minimize a disabled window\n");
  WINDOW_REQUIRE(Window_IsVisibleInt(Window) == TRUE, "You can't minimize an invisible window\n");
  // The capture is released while the window is still in its normal state, as a minimized window
  // gets no mouse events from Dispatch.
  if (flag) ReleaseCapture(Window);
  if (!PlatformWindow_SetMinimized(Window->NativeWindow, flag)) NativeFailed("ShowWindow");
  Window->Minimized = flag;
  // As the system does: a minimized window loses the activation, a restored one takes it back
  // when no other window holds it. The owner makes the same change itself, so neither is reported.
  WindowManagerStruct *manager = Window->Manager;
  // Only the held flag is cleared, with no native call. A focus-out that follows finds Active at 0
  // and is not reported.
  if (flag) {
    Window->Active = 0;
    return 1;
  }
  // If some window is active, the restored one comes back without taking the activation from it.
  for (auto *other = Linked_First(WindowStruct, &manager->WindowList); other != nullptr; other = other->Next) {
    if (other->Active) return 1;
  }
  manager->ActivationEcho = 1;
  if (!PlatformWindow_SetActive(Window->NativeWindow, 1)) NativeFailed("SetForegroundWindow");
  manager->ActivationEcho = 0;
  Window->Active = 1;
  return 1;
}

// ---- the rest of IWindow ----------------------------------------------------------------------

static int Destroy(IWindow *window) {
  WindowStruct *Window = WindowOf(window);
  WindowManagerStruct *manager = Window->Manager;
  if (!PlatformDisplay_DestroyWindow(manager->Display, &Window->NativeWindow)) NativeFailed("DestroyWindow");
  if (Window->Pixels != nullptr) {
    // The size comes from PixelWidth and PixelHeight, not Width and Height, which SetRect changes
    // at once while the block stays as it was until the next draw. After 100 x 50 becomes 200 x
    // 100 the block is still 100 * 50 * 4 = 20000 bytes. The cast makes the product 64 bits wide.
    Memory_Free(Window->Pixels, static_cast<int64_t>(Window->PixelWidth) * Window->PixelHeight * 4, 0, CORE_SITE);
  }
  if (Window->Canvas != nullptr) Canvas_Destroy(&Window->Canvas);
  ManagedString_Free(CORE_SITE, &Window->Title);
  DirtyRectangleManager_Destroy(&Window->DirtyRectangles);
  // From here FindWindow returns null for this serial, which is how code that has just run a
  // callback learns that the window is gone.
  Linked_Remove(WindowStruct, &manager->WindowList, Window);
  Window->ClassCheck = nullptr;
  MEMORY_DELETE(Window);
  return 1;
}

static int SetTitle(IWindow *window, const char *text) {
  WindowStruct *Window = WindowOf(window);
  CORE_CHECK_POINTER(text);
  ManagedString_Set(CORE_SITE, &Window->Title, text);
  if (!PlatformWindow_SetTitle(Window->NativeWindow, Window->Title)) NativeFailed("SetWindowTextA");
  return 1;
}

static int GetTitle(IWindow *window, char *buffer, int size) {
  WindowStruct *Window = WindowOf(window);
  CORE_CHECK_POINTER(buffer);
  // A size of zero or less leaves the buffer untouched, and the call still reports success.
  if (size > 0) String_CopyN(buffer, Window->Title, size);
  return 1;
}

// Hands out the window's own string, not a copy, so the pointer should not be kept across a
// SetTitle or Destroy.
static int GetTitlePointer(IWindow *window, const char **text) {
  WindowStruct *Window = WindowOf(window);
  CORE_CHECK_POINTER(text);
  *text = Window->Title;
  return 1;
}

static int SetRect(IWindow *window, int32_t x, int32_t y, int32_t Width, int32_t Height) {
  WindowStruct *Window = WindowOf(window);
  // Zero is allowed; RenderWindow simply skips a window without area.
  if (!(Width >= 0)) {
    CORE_FAIL("Assertion failed (Width >= 0)\nInvalid window width (%d)\n", Width);
  }
  if (!(Height >= 0)) {
    CORE_FAIL("Assertion failed (Height >= 0)\nInvalid window height (%d)\n", Height);
  }
  // A pure move leaves the dirty rectangles as they are. The pixel surface is not touched here
  // either; PrepareSurface notices the new size at the next draw.
  if (Width != Window->Width || Height != Window->Height) {
    DirtyRectangleManager_SetSize(Window->DirtyRectangles, Width, Height);
  }
  if (!PlatformWindow_SetRect(Window->NativeWindow, x, y, Width, Height)) NativeFailed("SetWindowPos");
  Window->X = x;
  Window->Y = y;
  Window->Width = Width;
  Window->Height = Height;
  return 1;
}

static int GetRect(IWindow *window, int32_t *x, int32_t *y, int32_t *width, int32_t *height) {
  WindowStruct *Window = WindowOf(window);
  CORE_CHECK_POINTER(x);
  CORE_CHECK_POINTER(y);
  CORE_CHECK_POINTER(width);
  CORE_CHECK_POINTER(height);
  *x = Window->X;
  *y = Window->Y;
  *width = Window->Width;
  *height = Window->Height;
  return 1;
}

static int GetFlag(uint32_t value, uint32_t *flag) {
  CORE_CHECK_POINTER(flag);
  *flag = value;
  return 1;
}

static int IsVisible(IWindow *window, uint32_t *flag) { return GetFlag(WindowOf(window)->Visible, flag); }
static int IsDisabled(IWindow *window, uint32_t *flag) { return GetFlag(WindowOf(window)->Disabled, flag); }
static int IsActive(IWindow *window, uint32_t *flag) { return GetFlag(WindowOf(window)->Active, flag); }
static int HasCapture(IWindow *window, uint32_t *flag) { return GetFlag(WindowOf(window)->Capture, flag); }
static int IsMinimized(IWindow *window, uint32_t *flag) { return GetFlag(WindowOf(window)->Minimized, flag); }

static int GetNativeHandle(IWindow *window, void **handle) {
  WindowStruct *Window = WindowOf(window);
  CORE_CHECK_POINTER(handle);
  return PlatformWindow_GetHandle(Window->NativeWindow, handle);
}

static int Invalidate(IWindow *window, const RectangleStruct *rectangle) {
  WindowStruct *Window = WindowOf(window);
  // Only records the area; the painting waits for the next RenderAll.
  return DirtyRectangleManager_Add(Window->DirtyRectangles, rectangle);
}

// The entries are matched by position with the members of IWindowTable. Several share a signature,
// such as SetVisible and SetDisabled, so a swapped pair would compile without complaint.
static const IWindowTable kWindowTable = {
    Destroy,     SetTitle,   GetTitle,     GetTitlePointer, SetRect,         GetRect,
    SetVisible,  IsVisible,  SetDisabled,  IsDisabled,      SetActive,       IsActive,
    SetCapture,  HasCapture, SetMinimized, IsMinimized,     GetNativeHandle, Invalidate,
};

// ---- rendering -------------------------------------------------------------------------------

static void PrepareSurface(WindowStruct *Window) {
  // The canvas is made at the first draw and kept across resizes; only its buffer is exchanged.
  if (Window->Canvas == nullptr) Canvas_Create(&Window->Canvas);
  // A surface of the right size is kept with its contents, which is what allows only the dirty
  // rectangles to be painted again.
  if (Window->Pixels != nullptr && Window->PixelWidth == Window->Width && Window->PixelHeight == Window->Height) return;
  if (Window->Pixels != nullptr) {
    Memory_Free(Window->Pixels, static_cast<int64_t>(Window->PixelWidth) * Window->PixelHeight * 4, 0, CORE_SITE);
    Window->Pixels = nullptr;
  }
  Window->PixelWidth = Window->Width;
  Window->PixelHeight = Window->Height;
  Window->Pixels = static_cast<uint8_t *>(
      Memory_Alloc(static_cast<int64_t>(Window->Width) * Window->Height * 4, 0, CORE_SITE));
  CORE_CHECK_POINTER(Window->Pixels);
  // In premultiplied BGRA zero is fully transparent, so parts not painted yet do not show.
  memset(Window->Pixels, 0, static_cast<size_t>(Window->Width) * Window->Height * 4);
  // The canvas must be pointed at the new block, as the old one has been freed. Rows have no
  // padding: a width of 300 gives a stride of 1200 bytes.
  Canvas_SetBuffer(Window->Canvas, Window->Pixels, Window->Width, Window->Height, 4 * Window->Width);
}

// The window may be destroyed by a paint callback; then nothing more is done with it.
static void RenderWindow(WindowManagerStruct *manager, uint64_t serial) {
  WindowStruct *Window = FindWindow(manager, serial);
  // Returns without clearing the dirty rectangles, so what was invalidated while hidden or
  // minimized is painted once the window can be seen.
  if (Window == nullptr || !Window->Visible || Window->Minimized) return;
  int32_t count = 0;
  DirtyRectangleManager_GetCount(Window->DirtyRectangles, &count);
  if (count == 0 || Window->Width == 0 || Window->Height == 0) return;
  // A skin may ask for any size; a surface beyond the largest image is refused, not allocated.
  if (!Bitmap_IsWithinCeiling(Window->Width, Window->Height)) {
    Core_Print("Window too large to draw (%d x %d)\n", Window->Width, Window->Height);
    // Without this the message would be printed on every pass; now it returns only after something
    // is invalidated again.
    DirtyRectangleManager_Clear(Window->DirtyRectangles);
    return;
  }
  PrepareSurface(Window);
  RectangleStruct rects[kDirtyRectangleCapacity];
  int32_t n = 0;
  for (int more = DirtyRectangleManager_GetFirst(Window->DirtyRectangles, &rects[n]); more && n < count;
       more = DirtyRectangleManager_GetNext(Window->DirtyRectangles, &rects[n])) {
    n++;
  }
  // Cleared before the callbacks run, so that an area invalidated inside OnPaint stays recorded
  // for the next pass. The rectangles were copied out above for this reason.
  DirtyRectangleManager_Clear(Window->DirtyRectangles);
  for (int32_t i = 0; i < n; i++) {
    // Origin and clip are set again for each rectangle, since the previous OnPaint may have left
    // them changed.
    Canvas_SetOrigin(Window->Canvas, 0, 0);
    Canvas_SetClip(Window->Canvas, &rects[i]);
    Canvas_Clear(Window->Canvas, nullptr);
    Window->Callback->Table->OnPaint(Window->Callback, &Window->Interface, Window->Canvas);
    // Only the pointer is compared, as the record may already be freed.
    if (FindWindow(manager, serial) != Window) return;
    // A callback that resized the window dropped the old surface's remaining rectangles.
    if (Window->PixelWidth != Window->Width || Window->PixelHeight != Window->Height) break;
  }
  // The whole image is presented, not just the painted rectangles, and at the surface's own size.
  // After a resize in a callback that differs from the window's size until the window is next
  // drawn.
  if (!PlatformWindow_Present(Window->NativeWindow, Window->Pixels, Window->PixelWidth, Window->PixelHeight)) {
    NativeFailed("UpdateLayeredWindow");
  }
}

static int RenderAll(IWindowManager *interface) {
  WindowManagerStruct *manager = ManagerOf(interface);
  // Serials first: a paint callback may destroy any window of the list.
  uint64_t serials[256];
  int32_t total = 0;
  for (auto *w = Linked_First(WindowStruct, &manager->WindowList); w != nullptr; w = w->Next) {
    if (total == 256) {
      for (int32_t i = 0; i < total; i++) RenderWindow(manager, serials[i]);
      total = 0;
    }
    serials[total++] = w->Serial;
  }
  for (int32_t i = 0; i < total; i++) RenderWindow(manager, serials[i]);
  return 1;
}

// ---- events ----------------------------------------------------------------------------------

static void ReportActivate(WindowStruct *Window) {
  // Set before the callback, so an owner that asks sees the window active and an owner that calls
  // SetActive(1) gets an immediate return.
  Window->Active = 1;
  Window->Callback->Table->OnActivate(Window->Callback, &Window->Interface);
}

static void ReportDeactivate(WindowStruct *Window) {
  // Unlike in ReleaseCapture, a failed native call is not fatal here. Both flags are cleared
  // before the owner is told, so it sees the final state.
  if (Window->Capture) {
    PlatformWindow_SetCapture(Window->NativeWindow, 0);
    Window->Capture = 0;
  }
  Window->Active = 0;
  Window->Callback->Table->OnDeactivate(Window->Callback, &Window->Interface);
}

// An activation from outside: the window held active before hears of its loss first. False
// when a callback destroyed the window.
static bool ActivateFromOutside(WindowManagerStruct *manager, uint64_t serial) {
  WindowStruct *Window = FindWindow(manager, serial);
  for (auto *other = Linked_First(WindowStruct, &manager->WindowList); other != nullptr; other = other->Next) {
    if (other != Window && other->Active) {
      ReportDeactivate(other);
      // At most one window is held active, so the search can end. It also has to end here, because
      // the callback may have destroyed the record that the loop would step from.
      break;
    }
  }
  // OnDeactivate of the other window may have destroyed this one.
  Window = FindWindow(manager, serial);
  if (Window == nullptr) return false;
  // True says only that the window still exists. The callback may have hidden or disabled it, or
  // activated it already, so callers must read Active themselves.
  if (Window->Active || !Window->Visible || Window->Disabled) return true;
  ReportActivate(Window);
  return FindWindow(manager, serial) != nullptr;
}

static void Dispatch(WindowManagerStruct *manager, const PlatformWindowEvent &event) {
  uint64_t serial = reinterpret_cast<uintptr_t>(event.User);
  WindowStruct *Window = FindWindow(manager, serial);
  if (Window == nullptr || manager->ActivationEcho) return;
  IWindowCallback *callback = Window->Callback;
  IWindow *window = &Window->Interface;
  switch (event.Kind) {
    case kPlatformEventMouse: {
      // The held state decides, whatever the native window shows, so a press on a disabled window
      // does not activate it either.
      if (!Window->Visible || Window->Disabled || Window->Minimized) return;
      // Relies on the mouse codes being contiguous from the move to the middle button's release.
      if (event.Code < kWindowMouseMove || event.Code > kWindowMouseMiddleUp) return;
      bool press = event.Code == kWindowMouseLeftDown || event.Code == kWindowMouseRightDown ||
                   event.Code == kWindowMouseMiddleDown;
      // A press activates an inactive window before it is delivered, whenever the window
      // system's own focus change arrives.
      if (press && !Window->Active) {
        // After a false result the record is gone, and neither it nor its callback may be touched.
        if (!ActivateFromOutside(manager, serial)) return;
        Window = FindWindow(manager, serial);
        // The owner has been told already; now the native focus is made to follow. The focus-in
        // this causes finds Active set and is ignored, so the activation is reported once.
        if (Window->Active) {
          manager->ActivationEcho = 1;
          PlatformWindow_SetActive(Window->NativeWindow, 1);
          manager->ActivationEcho = 0;
        }
        // Checked a second time because the activation callbacks may have hidden, disabled or
        // minimized the window; the press is then dropped.
        if (!Window->Visible || Window->Disabled || Window->Minimized) return;
      }
      callback->Table->OnMouse(callback, window, event.Code, event.X, event.Y);
      return;
    }
    case kPlatformEventFocusIn:
      // An active window has already been reported or was activated by the program, so its
      // focus-in is an echo.
      if (Window->Active || !Window->Visible || Window->Disabled) return;
      ActivateFromOutside(manager, serial);
      return;
    case kPlatformEventFocusOut:
      if (Window->Active) ReportDeactivate(Window);
      return;
    case kPlatformEventMinimize:
      // The toolkit's answer sets the held flag through SetMinimized.
      if (!Window->Minimized && Window->Visible && !Window->Disabled) callback->Table->OnMinimize(callback, window);
      return;
    case kPlatformEventRestore:
      // The held flag stays set until the owner answers with SetMinimized(0).
      if (Window->Minimized && Window->Visible && !Window->Disabled) callback->Table->OnRestore(callback, window);
      return;
    case kPlatformEventClose:
      // This only asks: the window lives on until its owner calls Destroy.
      callback->Table->OnClose(callback, window);
      return;
    default:
      return;
  }
}

static int ProcessMessages(IWindowManager *interface, double seconds) {
  WindowManagerStruct *manager = ManagerOf(interface);
  PlatformWindowEvent event;
  // Handles at most one event a call. Zero means that none was taken, so a caller can empty the
  // queue by repeating until it gets zero.
  if (!PlatformDisplay_NextEvent(manager->Display, seconds, manager->Watched, &event)) return 0;
  Dispatch(manager, event);
  return 1;
}

static int CreateWindow(IWindowManager *interface, IWindowCallback *callback, IWindow **window) {
  WindowManagerStruct *manager = ManagerOf(interface);
  CORE_CHECK_POINTER(callback);
  CORE_CHECK_POINTER(window);
  WindowStruct *created = MEMORY_NEW(WindowStruct);
  created->ClassCheck = kWindowTag;
  created->Interface.Table = &kWindowTable;
  Linked_AddTail(WindowStruct, &manager->WindowList, created);
  created->Manager = manager;
  created->Callback = callback;
  // The counter only goes up, so a serial is not given out twice and an event still queued for a
  // destroyed window cannot reach a newer one.
  created->Serial = ++manager->NextSerial;
  ManagedString_Create(CORE_SITE, &created->Title);
  DirtyRectangleManager_Create(&created->DirtyRectangles);
  // The serial travels as the native window's user word and Dispatch casts it back, so it must be
  // assigned before this call.
  if (!PlatformDisplay_CreateWindow(manager->Display, reinterpret_cast<void *>(static_cast<uintptr_t>(created->Serial)),
                                    &created->NativeWindow)) {
    NativeFailed("CreateWindowExA");
  }
  *window = &created->Interface;
  return 1;
}

static int WatchDescriptor(IWindowManager *interface, int descriptor) {
  // One descriptor is held at a time; a new one replaces the last, and -1 watches none.
  ManagerOf(interface)->Watched = descriptor;
  return 1;
}

static const IWindowManagerTable kWindowManagerTable = {CreateWindow, ProcessMessages, RenderAll, WatchDescriptor};

// ---- the manager -----------------------------------------------------------------------------

int WindowManager_CreateOn(WindowManagerStruct **manager, PlatformDisplay *display) {
  CORE_CHECK_POINTER(manager);
  CORE_CHECK_POINTER(display);
  WindowManagerStruct *created = MEMORY_NEW(WindowManagerStruct);
  created->ClassCheck = kWindowManagerTag;
  created->Interface.Table = &kWindowManagerTable;
  Linked_Init(WindowStruct, &created->WindowList);
  created->ClassName = kWindowClassName;
  created->Display = display;
  // Zero would be a valid descriptor, so "none" has to be set explicitly.
  created->Watched = -1;
  PlatformDisplay_SetWindowClass(display, kWindowClassName);
  *manager = created;
  return 1;
}

int WindowManager_Create(WindowManagerStruct **manager) {
  CORE_CHECK_POINTER(manager);
  PlatformDisplay *display = nullptr;
  PlatformDisplay_Open(&display);
  if (display == nullptr) {
    CORE_FAIL("Unable to register window class (0x%.8X)\n", 0u);
  }
  char name[256] = "", mode[32] = "";
  Platform_GetEnvironment("DISPLAY", name, sizeof(name));
  Platform_GetEnvironment("KORVANE_WM", mode, sizeof(mode));
  // Reports the case where DISPLAY names a display and headless mode was not requested, yet the
  // headless backend is running.
  if (PlatformDisplay_IsHeadless(display) && name[0] != 0 && !String_Equal(mode, "headless")) {
    Core_Print("Unable to open display (%s)\n", name);
  }
  Core_Print("Window manager: %s backend\n", PlatformDisplay_BackendName(display));
  // The question windows are drawn as the skin's windows are.
  PromptPainter_Install();
  // CreateOn treats the display as the caller's. Setting OwnsDisplay afterwards makes
  // WindowManager_Destroy close this one.
  WindowManager_CreateOn(manager, display);
  (*manager)->OwnsDisplay = 1;
  return 1;
}

int WindowManager_Destroy(WindowManagerStruct **manager) {
  CORE_CHECK_POINTER(manager);
  WindowManagerStruct *WindowManager = *manager;
  CORE_CHECK_HANDLE(WindowManager, kWindowManagerTag);
  // Each window points back to the manager and needs its display to destroy the native window, so
  // none may outlive either.
  WINDOW_REQUIRE(Linked_IsEmpty(WindowStruct, &WindowManager->WindowList) == TRUE, "Not all windows were removed\n");
  if (WindowManager->OwnsDisplay) PlatformDisplay_Close(&WindowManager->Display);
  WindowManager->ClassCheck = nullptr;
  MEMORY_DELETE(WindowManager);
  *manager = nullptr;
  return 1;
}

// The interface is part of the manager record, so it is valid only until WindowManager_Destroy.
int WindowManager_GetInterface(WindowManagerStruct *manager, IWindowManager **interface) {
  CORE_CHECK_HANDLE(manager, kWindowManagerTag);
  CORE_CHECK_POINTER(interface);
  *interface = &manager->Interface;
  return 1;
}

int WindowManager_GetDisplay(WindowManagerStruct *manager, PlatformDisplay **display) {
  CORE_CHECK_HANDLE(manager, kWindowManagerTag);
  CORE_CHECK_POINTER(display);
  *display = manager->Display;
  return 1;
}

int WindowManager_GetScreenSize(WindowManagerStruct *manager, int32_t *width, int32_t *height) {
  CORE_CHECK_HANDLE(manager, kWindowManagerTag);
  CORE_CHECK_POINTER(width);
  CORE_CHECK_POINTER(height);
  return PlatformDisplay_GetScreenSize(manager->Display, width, height);
}

// The native window still belongs to the window record and goes away with Destroy.
int WindowManager_GetNativeWindow(IWindow *window, PlatformWindow **native) {
  CORE_CHECK_POINTER(native);
  *native = WindowOf(window)->NativeWindow;
  return 1;
}
