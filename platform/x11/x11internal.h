// What the X11 prompts need of the X11 window backend (private to platform/x11/).
#pragma once
#include "platform/nativewindow_backend.h"

// A new Xlib connection (a Display *) to the named display, with the layer's error handling (a
// refused request is ignored, never the end of the process); null when it cannot be opened.
void *PlatformX11_OpenConnection(const char *name);
// The Xlib connection (a Display *) of an X11 display of the layer.
void *PlatformX11_Connection(PlatformDisplay *display);
// Makes the window a modal dialog of the owner (0: none): transient for it, of the dialog type,
// framed by the window manager, of the size it has now and no other.
int PlatformX11_MakeDialog(PlatformWindow *window, unsigned long owner);
