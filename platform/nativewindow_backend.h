// What each backend of the native window layer provides (private to platform/).
#pragma once
#include <cstdint>

#include "platform/nativewindow.h"

struct PlatformDisplayBackend {
  int (*Close)(PlatformDisplay *display);
  int (*NextEvent)(PlatformDisplay *display, double seconds, int watched, PlatformWindowEvent *event);
  int (*CreateWindow)(PlatformDisplay *display, PlatformWindow *window);
  void (*DestroyWindow)(PlatformDisplay *display, PlatformWindow *window);
  int (*SetRect)(PlatformWindow *window);
  int (*SetVisible)(PlatformWindow *window);
  int (*SetActive)(PlatformWindow *window, uint32_t flag);
  int (*SetCapture)(PlatformWindow *window, uint32_t flag);
  int (*SetMinimized)(PlatformWindow *window, uint32_t flag);
  int (*SetTitle)(PlatformWindow *window, const char *text);
  int (*Present)(PlatformWindow *window);
  int (*SetIcons)(PlatformWindow *window);
  void (*PumpModal)(PlatformDisplay *display);
};

struct PlatformDisplay {
  const PlatformDisplayBackend *Backend;
  PlatformWindow *Windows;  // creation order, singly linked
  int32_t WindowCount;
  int32_t ScreenWidth;
  int32_t ScreenHeight;
  uint32_t Headless;
  uint32_t Prompt;        // a prompt's own display: its input is never blocked
  uint32_t OwnerThread;   // the thread that opened it, the only one that may use it
  char WindowClass[64];   // the class new windows carry ("" : the program's name)
  void *Native;  // the backend's own connection
};

struct PlatformWindow {
  PlatformDisplay *Display;
  PlatformWindow *Next;
  void *User;
  int32_t X, Y, Width, Height;
  uint32_t Visible, Disabled, Minimized;
  uint8_t *Image;  // the last presented image, top-down BGRA premultiplied
  int64_t ImageBytes;
  int32_t ImageWidth, ImageHeight;
  uint64_t Stacking;  // headless z-order: higher is on top
  uintptr_t Native;   // the backend's window id
  void *NativeData;   // the backend's per-window data
  uint32_t *Icons[2];  // small and big icon: straight ARGB words, rows top-down; null for none
  int32_t IconWidth[2], IconHeight[2];
};

// 1 while a prompt is up and the windows of other displays must take no input.
int PlatformDisplay_IsModal();

// 0 when the build has no Xlib or the display cannot be opened.
int PlatformX11_Open(PlatformDisplay *display, const char *name);

// The system's own windows: X11 on Linux (the display of that name), the desktop on Windows.
// 0 when none can be made here.
int PlatformSystem_Open(PlatformDisplay *display, const char *name);
// The name of the system display to use when the headless backend is not asked for (Linux: the
// DISPLAY environment variable); null when there is none.
const char *PlatformSystem_DisplayName();
// The system backend's name in logs ("X11", "Win32").
const char *PlatformSystem_BackendName();
