// The window manager: one native window per top-level control, each a borderless window with
// per-pixel alpha whose whole image is composed in memory and handed to the native window layer
// (platform/nativewindow.h). It keeps each window's state (position, size, visible, disabled,
// active, capture, minimized) itself, applies the state rules to every change the control tree
// asks for, reconciles the events of the outside world with that state before they reach the
// owner's IWindowCallback, limits repainting to dirty rectangles and pumps the events.
#pragma once
#include <cstdint>

#include "runtime/linked.h"
#include "skin/wininterface.h"

struct CanvasStruct;
struct DirtyRectangleManagerStruct;
struct PlatformDisplay;
struct PlatformWindow;
struct WindowManagerStruct;

struct WindowStruct {
  const char *ClassCheck;
  IWindow Interface;
  WindowStruct *Next;
  WindowStruct *Previous;
  WindowManagerStruct *Manager;
  IWindowCallback *Callback;
  DirtyRectangleManagerStruct *DirtyRectangles;
  PlatformWindow *NativeWindow;
  char *Title;  // managed string
  CanvasStruct *Canvas;
  uint8_t *Pixels;  // the window image, premultiplied BGRA, rows bottom-up
  int32_t PixelWidth;
  int32_t PixelHeight;
  uint64_t Serial;  // the word the native window's events carry
  int32_t X, Y, Width, Height;
  uint32_t Visible, Disabled, Active, Capture, Minimized;
};

struct WindowManagerStruct {
  const char *ClassCheck;
  IWindowManager Interface;
  LinkedListStruct WindowList;  // "WindowStructLinked", creation order
  const char *ClassName;
  uint32_t ActivationEcho;  // 1 while the program itself changes activation
  PlatformDisplay *Display;
  uint64_t NextSerial;
  int Watched;  // descriptor whose readiness ends a wait, or -1
  uint32_t OwnsDisplay;
};

// Opens the backend the environment asks for (headless without DISPLAY or with
// KORVANE_WM=headless, else X11).
int WindowManager_Create(WindowManagerStruct **manager);
// Over a display opened by the caller, who closes it after the manager is destroyed.
int WindowManager_CreateOn(WindowManagerStruct **manager, PlatformDisplay *display);
// Fatal while a window is left.
int WindowManager_Destroy(WindowManagerStruct **manager);
int WindowManager_GetInterface(WindowManagerStruct *manager, IWindowManager **interface);
int WindowManager_GetDisplay(WindowManagerStruct *manager, PlatformDisplay **display);
// The screen's size (headless: 1024 x 768), for centring windows.
int WindowManager_GetScreenSize(WindowManagerStruct *manager, int32_t *width, int32_t *height);
// The native window behind a window of this manager (for scripted input and screenshots).
int WindowManager_GetNativeWindow(IWindow *window, PlatformWindow **native);
