// The native window layer's system backend on Windows (until layered windows are built here,
// every display is the headless one).
#include "platform/nativewindow_backend.h"

int PlatformX11_Open(PlatformDisplay *display, const char *name) {
  (void)display;
  (void)name;
  return 0;
}
