// Top-level windows of the X desktop, for the single-instance guard and the window utilities:
// finding one by class and title, bringing it forward, reading and setting its place. Each call
// opens a connection of its own, so it may run on any thread and needs no window of ours. With a
// reparenting window manager a top-level window is the client inside its frame (the one carrying
// WM_STATE); the window manager's own list is read first where it keeps one.
#include "platform/winsys.h"

#ifndef ORVO_HAVE_X11
int Platform_FindWindow(const char *, const char *, void **window) {
  if (window != nullptr) *window = nullptr;
  return 0;
}
int Platform_ActivateWindow(void *) { return 0; }
int Platform_GetWindowRect(void *, PlatformWindowRect *) { return 0; }
int Platform_MoveWindow(void *, int32_t, int32_t, int32_t, int32_t) { return 0; }
#else

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/latin1.h"
#include "platform/nativewindow.h"
#include "platform/x11/x11internal.h"

namespace {

constexpr int kFrameDepth = 3;     // frames nest the client this deep at most
constexpr long kLongestList = 4096;
constexpr long kSourcePager = 2;   // _NET_ACTIVE_WINDOW: asked for on the user's behalf

// The desktop's connection, or null headless.
Display *OpenDesktop() {
  const char *name = PlatformDisplay_WantedName();
  return name != nullptr ? static_cast<Display *>(PlatformX11_OpenConnection(name)) : nullptr;
}

struct Desktop {
  Display *Dpy = OpenDesktop();
  ~Desktop() {
    if (Dpy != nullptr) XCloseDisplay(Dpy);
  }
  Atom Intern(const char *name) const { return XInternAtom(Dpy, name, False); }
};

bool HasProperty(Display *dpy, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *value = nullptr;
  if (XGetWindowProperty(dpy, window, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                         &value) != Success) {
    return false;
  }
  if (value != nullptr) XFree(value);
  return type != None;
}

// A list of windows or atoms from a property of the root (format 32).
std::vector<unsigned long> ReadList(Display *dpy, Window window, Atom property, Atom kind) {
  std::vector<unsigned long> list;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *value = nullptr;
  if (XGetWindowProperty(dpy, window, property, 0, kLongestList, False, kind, &type, &format, &count, &after,
                         &value) == Success &&
      value != nullptr) {
    if (type == kind && format == 32) {
      auto *words = reinterpret_cast<unsigned long *>(value);
      list.assign(words, words + count);
    }
    XFree(value);
  }
  return list;
}

// The client window inside a frame: the first descendant carrying WM_STATE.
Window ClientOf(Display *dpy, Window window, Atom wmState, int depth) {
  if (HasProperty(dpy, window, wmState)) return window;
  if (depth == 0) return 0;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, window, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; i++) found = ClientOf(dpy, children[i], wmState, depth - 1);
  if (children != nullptr) XFree(children);
  return found;
}

// The top-level windows, bottom of the stack first.
std::vector<Window> TopLevels(const Desktop &desktop) {
  Display *dpy = desktop.Dpy;
  Window root = DefaultRootWindow(dpy);
  std::vector<Window> windows;
  for (const char *name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
    for (unsigned long id : ReadList(dpy, root, desktop.Intern(name), XA_WINDOW)) windows.push_back(id);
    if (!windows.empty()) return windows;
  }
  Atom wmState = desktop.Intern("WM_STATE");
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, root, &rootReturn, &parent, &children, &count)) return windows;
  for (unsigned int i = 0; i < count; i++) {
    Window client = ClientOf(dpy, children[i], wmState, kFrameDepth);
    windows.push_back(client != 0 ? client : children[i]);
  }
  if (children != nullptr) XFree(children);
  return windows;
}

bool EqualNoCase(const char *a, const char *b) {
  for (; *a != 0 && *b != 0; a++, b++) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return *a == *b;
}

bool ClassMatches(Display *dpy, Window window, const char *wanted) {
  XClassHint hint = {};
  if (!XGetClassHint(dpy, window, &hint)) return false;
  bool match = (hint.res_class != nullptr && EqualNoCase(hint.res_class, wanted)) ||
               (hint.res_name != nullptr && EqualNoCase(hint.res_name, wanted));
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return match;
}

// Titles are Latin-1 here: _NET_WM_NAME holds UTF-8, WM_NAME the Latin-1 text.
bool TitleMatches(const Desktop &desktop, Window window, const char *wanted) {
  Display *dpy = desktop.Dpy;
  Atom utf8 = desktop.Intern("UTF8_STRING");
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *value = nullptr;
  if (XGetWindowProperty(dpy, window, desktop.Intern("_NET_WM_NAME"), 0, kLongestList, False, utf8, &type, &format,
                         &count, &after, &value) == Success &&
      value != nullptr) {
    std::string name(reinterpret_cast<char *>(value), count);
    XFree(value);
    if (type == utf8) return EqualNoCase(name.c_str(), Platform_Utf8FromLatin1(wanted).c_str());
  }
  char *name = nullptr;
  if (!XFetchName(dpy, window, &name) || name == nullptr) return false;
  bool match = EqualNoCase(name, wanted);
  XFree(name);
  return match;
}

}  // namespace

int Platform_FindWindow(const char *title, const char *windowClass, void **window) {
  if (window == nullptr) return 0;
  *window = nullptr;
  Desktop desktop;
  if (desktop.Dpy == nullptr) return 0;
  bool anyClass = windowClass == nullptr || windowClass[0] == 0;
  bool anyTitle = title == nullptr || title[0] == 0;
  for (Window candidate : TopLevels(desktop)) {
    // The class is tested first.
    if (!anyClass && !ClassMatches(desktop.Dpy, candidate, windowClass)) continue;
    if (!anyTitle && !TitleMatches(desktop, candidate, title)) continue;
    *window = reinterpret_cast<void *>(static_cast<uintptr_t>(candidate));
    return 1;
  }
  return 0;
}

int Platform_ActivateWindow(void *window) {
  Desktop desktop;
  auto id = static_cast<Window>(reinterpret_cast<uintptr_t>(window));
  if (desktop.Dpy == nullptr || id == 0) return 0;
  Display *dpy = desktop.Dpy;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(dpy, id, &attributes)) return 0;
  Window root = DefaultRootWindow(dpy);
  // A window manager that says it is there, and is.
  std::vector<unsigned long> check = ReadList(dpy, root, desktop.Intern("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW);
  XWindowAttributes manager;
  bool managed = !check.empty() && XGetWindowAttributes(dpy, check[0], &manager);
  Atom active = desktop.Intern("_NET_ACTIVE_WINDOW");
  bool supported = false;
  if (managed) {
    for (unsigned long atom : ReadList(dpy, root, desktop.Intern("_NET_SUPPORTED"), XA_ATOM)) {
      supported = supported || atom == active;
    }
  }
  if (supported) {
    // The window manager de-iconifies and raises it.
    XEvent message = {};
    message.xclient.type = ClientMessage;
    message.xclient.window = id;
    message.xclient.message_type = active;
    message.xclient.format = 32;
    message.xclient.data.l[0] = kSourcePager;
    message.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
  } else {
    XMapRaised(dpy, id);
    XSetInputFocus(dpy, id, RevertToParent, CurrentTime);
  }
  XSync(dpy, False);
  return 1;
}

int Platform_GetWindowRect(void *window, PlatformWindowRect *rect) {
  if (rect == nullptr) return 0;
  Desktop desktop;
  if (desktop.Dpy == nullptr) return 0;
  Display *dpy = desktop.Dpy;
  auto id = static_cast<Window>(reinterpret_cast<uintptr_t>(window));
  if (id == 0) {
    int screen = DefaultScreen(dpy);
    *rect = {0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
    return 1;
  }
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(dpy, id, &attributes)) return 0;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, id, attributes.root, 0, 0, &x, &y, &child);
  *rect = {x, y, attributes.width, attributes.height};
  return 1;
}

int Platform_MoveWindow(void *window, int32_t x, int32_t y, int32_t width, int32_t height) {
  Desktop desktop;
  auto id = static_cast<Window>(reinterpret_cast<uintptr_t>(window));
  if (desktop.Dpy == nullptr || id == 0) return 0;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(desktop.Dpy, id, &attributes)) return 0;
  if (width >= 1 && height >= 1) {
    XMoveResizeWindow(desktop.Dpy, id, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  } else {
    XMoveWindow(desktop.Dpy, id, x, y);
  }
  XSync(desktop.Dpy, False);
  return 1;
}

#endif
