// The X11 backend of the native window layer. Without Xlib in the build it opens nothing.
#include "platform/nativewindow_backend.h"

#if 1  // pending
int PlatformX11_Open(PlatformDisplay *, const char *) { return 0; }
#endif
