// The two interfaces between the control tree and the window layer, and the verifying state
// layer through which the tree changes a window's state.
//
// Interfaces are tables of functions. An object keeps the address of its table in the word
// right after its ClassCheck and hands out the address of that word as the interface pointer;
// every operation receives that pointer first. IWindowManager makes windows and pumps their
// events; IWindow is one top-level window; IWindowCallback is what a window reports to its
// owner (the control tree implements it, the window layer calls it).
#pragma once
#include <cstdint>

#include "skin/rectangle.h"

struct CanvasStruct;
struct IWindow;
struct IWindowCallback;
struct IWindowManager;

struct IWindowTable {
  // Destroys the native window and everything the window object owns, then frees the object.
  int (*Destroy)(IWindow *window);
  int (*SetTitle)(IWindow *window, const char *text);
  // Copies the title, cut to size - 1 bytes.
  int (*GetTitle)(IWindow *window, char *buffer, int size);
  int (*GetTitlePointer)(IWindow *window, const char **text);
  // Width and height are at least 0 (fatal otherwise); moves without activating.
  int (*SetRect)(IWindow *window, int32_t x, int32_t y, int32_t width, int32_t height);
  int (*GetRect)(IWindow *window, int32_t *x, int32_t *y, int32_t *width, int32_t *height);
  int (*SetVisible)(IWindow *window, uint32_t flag);
  int (*IsVisible)(IWindow *window, uint32_t *flag);
  int (*SetDisabled)(IWindow *window, uint32_t flag);
  int (*IsDisabled)(IWindow *window, uint32_t *flag);
  // An activation change the owner asks for is never reported back through slots 2 and 3.
  int (*SetActive)(IWindow *window, uint32_t flag);
  int (*IsActive)(IWindow *window, uint32_t *flag);
  int (*SetCapture)(IWindow *window, uint32_t flag);
  int (*HasCapture)(IWindow *window, uint32_t *flag);
  int (*SetMinimized)(IWindow *window, uint32_t flag);
  int (*IsMinimized)(IWindow *window, uint32_t *flag);
  int (*GetNativeHandle)(IWindow *window, void **handle);
  // Adds the rectangle (window coordinates) to the dirty area; null marks the whole window.
  int (*Invalidate)(IWindow *window, const RectangleStruct *rectangle);
};

struct IWindow {
  const IWindowTable *Table;
};

// Mouse codes of slot 0 (a double click counts as a down).
enum WindowMouseCode : int32_t {
  kWindowMouseMove = 0,
  kWindowMouseLeftDown = 1,
  kWindowMouseLeftUp = 2,
  kWindowMouseRightDown = 3,
  kWindowMouseRightUp = 4,
  kWindowMouseMiddleDown = 5,
  kWindowMouseMiddleUp = 6,
};

struct IWindowCallbackTable {
  // x and y relative to the window's top-left corner.
  int (*OnMouse)(IWindowCallback *callback, IWindow *window, int32_t code, int32_t x, int32_t y);
  // The canvas has origin (0, 0) and its clip set to the area, already cleared to transparent.
  int (*OnPaint)(IWindowCallback *callback, IWindow *window, CanvasStruct *canvas);
  // Activation and deactivation that came from outside the program.
  int (*OnActivate)(IWindowCallback *callback, IWindow *window);
  int (*OnDeactivate)(IWindowCallback *callback, IWindow *window);
  int (*OnMinimize)(IWindowCallback *callback, IWindow *window);
  int (*OnRestore)(IWindowCallback *callback, IWindow *window);
  int (*OnClose)(IWindowCallback *callback, IWindow *window);
};

struct IWindowCallback {
  const IWindowCallbackTable *Table;
};

struct IWindowManagerTable {
  // A new hidden window of size 0 at (0, 0) whose events go to the callback.
  int (*CreateWindow)(IWindowManager *manager, IWindowCallback *callback, IWindow **window);
  // Handles at most one event: at once when one waits; a negative wait blocks until one comes;
  // a wait below 0.001 s returns at once; otherwise waits up to the whole milliseconds of it.
  // 1 when an event was handled. A descriptor given to WatchDescriptor that becomes readable
  // ends the wait too (result 0 when no event came with it).
  int (*ProcessMessages)(IWindowManager *manager, double seconds);
  // Renders every window with dirty rectangles, in creation order.
  int (*RenderAll)(IWindowManager *manager);
  // The descriptor (or -1 for none) whose readiness must end a wait in ProcessMessages: the
  // skin's wake-up for work posted from other threads. May be null in a table: the tick then
  // bounds the delay of posted work.
  int (*WatchDescriptor)(IWindowManager *manager, int descriptor);
};

struct IWindowManager {
  const IWindowManagerTable *Table;
};

// The owner record behind an interface pointer: the interface word follows the ClassCheck.
template <typename Record, typename Interface>
inline Record *WinInterface_RecordOf(Interface *interface) {
  return reinterpret_cast<Record *>(reinterpret_cast<char *>(interface) - sizeof(const char *));
}

// ---- the verifying state layer --------------------------------------------------------------

// A window's state as the layer reads it through the getters.
struct WindowStateStruct {
  int32_t PositionX;
  int32_t PositionY;
  int32_t Width;
  int32_t Height;
  uint32_t Visible;
  uint32_t Disabled;
  uint32_t Active;
  uint32_t Capture;
  uint32_t Minimized;
};

// Each reads the state, checks the invariants it finds, calls the window's setter (SetRect
// always, the others only when the state differs), reads the state again and checks the result.
// Every failed check is a fatal report.
int WinInterface_GetState(IWindow *window, WindowStateStruct *state);
int WinInterface_SetRect(IWindow *window, int32_t x, int32_t y, int32_t width, int32_t height);
int WinInterface_SetVisible(IWindow *window, uint32_t flag);
int WinInterface_SetDisabled(IWindow *window, uint32_t flag);
int WinInterface_SetActive(IWindow *window, uint32_t flag);
int WinInterface_SetCapture(IWindow *window, uint32_t flag);
int WinInterface_SetMinimized(IWindow *window, uint32_t flag);
