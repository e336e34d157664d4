// The system's own windows on Linux are the X11 backend's, on the display DISPLAY names.
#include <cstdlib>

#include "platform/nativewindow_backend.h"

int PlatformSystem_Open(PlatformDisplay *display, const char *name) { return PlatformX11_Open(display, name); }

const char *PlatformSystem_DisplayName() {
  const char *name = getenv("DISPLAY");
  return name != nullptr && name[0] != 0 ? name : nullptr;
}

const char *PlatformSystem_BackendName() { return "X11"; }
