// The X11 backend of the native window layer: one top-level window per skin window with a
// 32-bit ARGB visual where the server has one, borderless through the Motif hints, its image
// sent with XPutImage and sent again on exposure. Requests are never waited for; events that
// are stale (older than our last request of their kind on that window) are dropped here, and
// the window manager above reconciles the rest with the state it holds, so an echo of our own
// request never reaches the control tree. Every window says whose it is (WM_CLASS, _NET_WM_PID,
// WM_CLIENT_MACHINE) and carries the icons set for it. While a prompt is up, the input of windows
// outside the prompt's own display is dropped. Without Xlib in the build it opens nothing.
#include "platform/nativewindow_backend.h"
#include "platform/x11/x11internal.h"

#ifndef ORVO_HAVE_X11
int PlatformX11_Open(PlatformDisplay *, const char *) { return 0; }
#else

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/latin1.h"
#include "platform/process.h"

namespace {

struct X11Connection {
  Display *Dpy;
  int Screen;
  Window Root;
  Visual *View;
  int Depth;
  Colormap Colors;
  GC Gc;
  Atom Protocols, DeleteWindow, NetWmName, Utf8, MotifHints, WmState, NetWmPid, NetWmIcon, WindowType,
      WindowTypeDialog, NetWmState, NetWmStateModal;
};

struct X11Window {
  Window Id;
  unsigned long MapSerial;    // serial of our last map or unmap request
  unsigned long FocusSerial;  // serial of our last focus request
  int Mapped;                 // as we last asked
};

std::atomic<int> gLastError{0};
int IgnoreErrors(Display *, XErrorEvent *event) {
  // Focus and grab requests race the window manager's mapping; a refused one changes nothing
  // the layer relies on.
  gLastError = event->error_code;
  return 0;
}

X11Connection *ConnectionOf(PlatformDisplay *display) { return static_cast<X11Connection *>(display->Native); }
X11Window *DataOf(PlatformWindow *window) { return static_cast<X11Window *>(window->NativeData); }

int Close(PlatformDisplay *display) {
  X11Connection *x = ConnectionOf(display);
  XFreeGC(x->Dpy, x->Gc);
  XFreeColormap(x->Dpy, x->Colors);
  XCloseDisplay(x->Dpy);
  delete x;
  display->Native = nullptr;
  return 1;
}

PlatformWindow *FindWindow(PlatformDisplay *display, Window id) {
  for (PlatformWindow *w = display->Windows; w != nullptr; w = w->Next) {
    if (DataOf(w)->Id == id) return w;
  }
  return nullptr;
}

int Draw(PlatformWindow *window) {
  X11Connection *x = ConnectionOf(window->Display);
  if (window->Image == nullptr || window->ImageWidth == 0 || window->ImageHeight == 0) return 1;
  XImage *image = XCreateImage(x->Dpy, x->View, static_cast<unsigned>(x->Depth), ZPixmap, 0,
                               reinterpret_cast<char *>(window->Image), static_cast<unsigned>(window->ImageWidth),
                               static_cast<unsigned>(window->ImageHeight), 32, window->ImageWidth * 4);
  if (image == nullptr) return 0;
  image->byte_order = LSBFirst;  // our bytes are B, G, R, A
  XPutImage(x->Dpy, DataOf(window)->Id, x->Gc, image, 0, 0, 0, 0, static_cast<unsigned>(window->ImageWidth),
            static_cast<unsigned>(window->ImageHeight));
  image->data = nullptr;  // the layer owns the pixels
  XDestroyImage(image);
  XFlush(x->Dpy);
  return 1;
}

int MouseCode(unsigned button, bool press) {
  switch (button) {
    case Button1: return press ? 1 : 2;
    case Button3: return press ? 3 : 4;
    case Button2: return press ? 5 : 6;
    default: return -1;  // the wheel is not handled
  }
}

// Input a prompt withholds from the other windows while it is up.
bool IsInput(const X11Connection *x, const XEvent &xe) {
  switch (xe.type) {
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify:
    case KeyPress:
    case KeyRelease:
      return true;
    case ClientMessage:
      return xe.xclient.message_type == x->Protocols;
    default:
      return false;
  }
}

// One X event into at most one layer event; 0 when it gives none.
int Translate(PlatformDisplay *display, XEvent &xe, PlatformWindowEvent *event) {
  PlatformWindow *window = FindWindow(display, xe.xany.window);
  if (window == nullptr) return 0;
  X11Window *data = DataOf(window);
  X11Connection *x = ConnectionOf(display);
  if (!display->Prompt && PlatformDisplay_IsModal() && IsInput(x, xe)) return 0;
  *event = PlatformWindowEvent{};
  event->User = window->User;
  switch (xe.type) {
    case Expose:
      if (xe.xexpose.count == 0) Draw(window);
      return 0;
    case MotionNotify:
      event->Kind = kPlatformEventMouse;
      event->X = xe.xmotion.x;
      event->Y = xe.xmotion.y;
      return 1;
    case ButtonPress:
    case ButtonRelease: {
      int code = MouseCode(xe.xbutton.button, xe.type == ButtonPress);
      if (code < 0) return 0;
      event->Kind = kPlatformEventMouse;
      event->Code = code;
      event->X = xe.xbutton.x;
      event->Y = xe.xbutton.y;
      return 1;
    }
    case KeyPress: {
      char text[8] = {};
      KeySym key = NoSymbol;
      int length = XLookupString(&xe.xkey, text, sizeof(text), &key, nullptr);
      event->Kind = kPlatformEventKey;
      event->Code = static_cast<int32_t>(key);
      event->X = length == 1 ? static_cast<unsigned char>(text[0]) : 0;
      event->Y = ((xe.xkey.state & ShiftMask) ? kPlatformKeyShift : 0) |
                 ((xe.xkey.state & ControlMask) ? kPlatformKeyControl : 0);
      return 1;
    }
    case FocusIn:
    case FocusOut:
      if (xe.xfocus.mode == NotifyGrab || xe.xfocus.mode == NotifyUngrab) return 0;
      if (xe.xfocus.detail == NotifyPointer || xe.xfocus.detail == NotifyInferior) return 0;
      if (xe.xany.serial < data->FocusSerial) return 0;
      event->Kind = xe.type == FocusIn ? kPlatformEventFocusIn : kPlatformEventFocusOut;
      return 1;
    case UnmapNotify:
      if (xe.xany.serial < data->MapSerial || xe.xunmap.event != data->Id) return 0;
      event->Kind = kPlatformEventMinimize;
      return 1;
    case MapNotify:
      if (xe.xany.serial < data->MapSerial || xe.xmap.event != data->Id) return 0;
      event->Kind = kPlatformEventRestore;
      return 1;
    case PropertyNotify: {
      if (xe.xproperty.atom != x->WmState || xe.xany.serial < data->MapSerial) return 0;
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char *value = nullptr;
      if (XGetWindowProperty(x->Dpy, data->Id, x->WmState, 0, 2, False, x->WmState, &type, &format, &count, &after,
                             &value) != Success || value == nullptr) {
        return 0;
      }
      long state = count > 0 && format == 32 ? reinterpret_cast<long *>(value)[0] : 0;
      XFree(value);
      if (state != IconicState && state != NormalState) return 0;
      event->Kind = state == IconicState ? kPlatformEventMinimize : kPlatformEventRestore;
      return 1;
    }
    case ClientMessage:
      if (xe.xclient.message_type != x->Protocols || static_cast<Atom>(xe.xclient.data.l[0]) != x->DeleteWindow) {
        return 0;
      }
      event->Kind = kPlatformEventClose;
      return 1;
    default:
      return 0;
  }
}

int NextEvent(PlatformDisplay *display, double seconds, int watched, PlatformWindowEvent *event) {
  X11Connection *x = ConnectionOf(display);
  XFlush(x->Dpy);
  int64_t deadline = seconds < 0 ? -1 : Platform_GetPreciseCounter() + static_cast<int64_t>(seconds * 1e9);
  bool waited = false;
  for (;;) {
    while (XPending(x->Dpy) > 0) {
      XEvent xe;
      XNextEvent(x->Dpy, &xe);
      if (Translate(display, xe, event)) return 1;
    }
    if (seconds >= 0 && seconds < 0.001 && !waited) return 0;
    int timeout = -1;
    if (deadline >= 0) {
      int64_t left = deadline - Platform_GetPreciseCounter();
      if (left <= 0) return 0;
      timeout = static_cast<int>(left / 1000000);
      if (timeout == 0) timeout = 1;
    }
    struct pollfd fds[2] = {{ConnectionNumber(x->Dpy), POLLIN, 0}, {watched, POLLIN, 0}};
    int ready = poll(fds, watched >= 0 ? 2 : 1, timeout);
    waited = true;
    if (ready == 0) return 0;
    if (watched >= 0 && (fds[1].revents & POLLIN)) {
      // Posted work waits; one more look at the queue, then the caller drains it.
      while (XPending(x->Dpy) > 0) {
        XEvent xe;
        XNextEvent(x->Dpy, &xe);
        if (Translate(display, xe, event)) return 1;
      }
      return 0;
    }
  }
}

// The program's file name, as WM_CLASS names the program.
std::string ProgramName() {
  char path[4096];
  if (!Platform_GetExecutablePath(path, sizeof(path))) return "korvane-orvo";
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Whose window it is: the program and the class, the process and its host.
void SetIdentity(PlatformDisplay *display, Window id) {
  X11Connection *x = ConnectionOf(display);
  std::string name = ProgramName();
  std::string className = display->WindowClass[0] != 0 ? display->WindowClass : name;
  XClassHint hint;
  hint.res_name = name.data();
  hint.res_class = className.data();
  XSetClassHint(x->Dpy, id, &hint);
  long pid = getpid();
  XChangeProperty(x->Dpy, id, x->NetWmPid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char *>(&pid),
                  1);
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != 0) {
    char *list[] = {host};
    XTextProperty machine;
    if (XStringListToTextProperty(list, 1, &machine)) {
      XSetWMClientMachine(x->Dpy, id, &machine);
      XFree(machine.value);
    }
  }
}

// _NET_WM_ICON holds every size the window has: width, height, then the ARGB words, each in a
// long as format 32 properties are passed.
int SetIcons(PlatformWindow *window) {
  X11Connection *x = ConnectionOf(window->Display);
  std::vector<unsigned long> words;
  for (int which = 1; which >= 0; which--) {
    if (window->Icons[which] == nullptr) continue;
    int64_t count = int64_t{window->IconWidth[which]} * window->IconHeight[which];
    words.push_back(static_cast<unsigned long>(window->IconWidth[which]));
    words.push_back(static_cast<unsigned long>(window->IconHeight[which]));
    for (int64_t i = 0; i < count; i++) words.push_back(window->Icons[which][i]);
  }
  if (words.empty()) return 1;
  XChangeProperty(x->Dpy, DataOf(window)->Id, x->NetWmIcon, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(words.data()), static_cast<int>(words.size()));
  XFlush(x->Dpy);
  return 1;
}

// Exposed windows get their image again; input is taken off the queue and dropped. Every other
// event stays queued for the owner's own loop.
Bool ModalPicks(Display *, XEvent *xe, XPointer argument) {
  auto *display = reinterpret_cast<PlatformDisplay *>(argument);
  if (FindWindow(display, xe->xany.window) == nullptr) return False;
  return xe->type == Expose || IsInput(ConnectionOf(display), *xe) ? True : False;
}

void PumpModal(PlatformDisplay *display) {
  X11Connection *x = ConnectionOf(display);
  XEvent xe;
  while (XCheckIfEvent(x->Dpy, &xe, ModalPicks, reinterpret_cast<XPointer>(display))) {
    if (xe.type != Expose || xe.xexpose.count != 0) continue;
    PlatformWindow *window = FindWindow(display, xe.xany.window);
    if (window != nullptr) Draw(window);
  }
  XFlush(x->Dpy);
}

int CreateWindow(PlatformDisplay *display, PlatformWindow *window) {
  X11Connection *x = ConnectionOf(display);
  auto *data = new (std::nothrow) X11Window();
  if (data == nullptr) return 0;
  XSetWindowAttributes attributes = {};
  attributes.colormap = x->Colors;
  attributes.border_pixel = 0;
  attributes.background_pixel = 0;
  attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | FocusChangeMask |
                          StructureNotifyMask | PropertyChangeMask | KeyPressMask;
  data->Id = XCreateWindow(x->Dpy, x->Root, 0, 0, 1, 1, 0, x->Depth, InputOutput, x->View,
                           CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attributes);
  if (data->Id == 0) {
    delete data;
    return 0;
  }
  Atom protocols[] = {x->DeleteWindow};
  XSetWMProtocols(x->Dpy, data->Id, protocols, 1);
  // Motif hints without decorations: a borderless window the window manager still manages.
  long hints[5] = {2, 0, 0, 0, 0};
  XChangeProperty(x->Dpy, data->Id, x->MotifHints, x->MotifHints, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(hints), 5);
  XSizeHints size = {};
  size.flags = USPosition | PPosition;
  XSetWMNormalHints(x->Dpy, data->Id, &size);
  SetIdentity(display, data->Id);
  window->NativeData = data;
  window->Native = data->Id;
  if (window->Icons[0] != nullptr || window->Icons[1] != nullptr) SetIcons(window);
  return 1;
}

void DestroyWindow(PlatformDisplay *display, PlatformWindow *window) {
  X11Connection *x = ConnectionOf(display);
  X11Window *data = DataOf(window);
  XDestroyWindow(x->Dpy, data->Id);
  XFlush(x->Dpy);
  delete data;
  window->NativeData = nullptr;
}

int SetRect(PlatformWindow *window) {
  X11Connection *x = ConnectionOf(window->Display);
  unsigned w = window->Width > 0 ? static_cast<unsigned>(window->Width) : 1;
  unsigned h = window->Height > 0 ? static_cast<unsigned>(window->Height) : 1;
  XMoveResizeWindow(x->Dpy, DataOf(window)->Id, window->X, window->Y, w, h);
  XSizeHints size = {};
  size.flags = USPosition | PPosition | USSize;
  size.x = window->X;
  size.y = window->Y;
  size.width = static_cast<int>(w);
  size.height = static_cast<int>(h);
  XSetWMNormalHints(x->Dpy, DataOf(window)->Id, &size);
  XFlush(x->Dpy);
  return 1;
}

int SetVisible(PlatformWindow *window) {
  X11Connection *x = ConnectionOf(window->Display);
  X11Window *data = DataOf(window);
  data->MapSerial = NextRequest(x->Dpy);
  if (window->Visible) {
    XMapWindow(x->Dpy, data->Id);
  } else {
    XUnmapWindow(x->Dpy, data->Id);
  }
  data->Mapped = window->Visible ? 1 : 0;
  XFlush(x->Dpy);
  return 1;
}

int SetActive(PlatformWindow *window, uint32_t flag) {
  X11Connection *x = ConnectionOf(window->Display);
  X11Window *data = DataOf(window);
  data->FocusSerial = NextRequest(x->Dpy);
  if (flag) {
    XRaiseWindow(x->Dpy, data->Id);
    XSetInputFocus(x->Dpy, data->Id, RevertToPointerRoot, CurrentTime);
  } else {
    XSetInputFocus(x->Dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
  }
  XFlush(x->Dpy);
  return 1;
}

int SetCapture(PlatformWindow *window, uint32_t flag) {
  X11Connection *x = ConnectionOf(window->Display);
  if (flag) {
    XGrabPointer(x->Dpy, DataOf(window)->Id, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                 GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  } else {
    XUngrabPointer(x->Dpy, CurrentTime);
  }
  XFlush(x->Dpy);
  return 1;
}

int SetMinimized(PlatformWindow *window, uint32_t flag) {
  X11Connection *x = ConnectionOf(window->Display);
  X11Window *data = DataOf(window);
  data->MapSerial = NextRequest(x->Dpy);
  if (flag) {
    XIconifyWindow(x->Dpy, data->Id, x->Screen);
  } else {
    XMapWindow(x->Dpy, data->Id);
  }
  XFlush(x->Dpy);
  return 1;
}

int SetTitle(PlatformWindow *window, const char *text) {
  X11Connection *x = ConnectionOf(window->Display);
  // Titles are Latin-1; the window manager reads UTF-8.
  std::string utf8 = Platform_Utf8FromLatin1(text);
  XChangeProperty(x->Dpy, DataOf(window)->Id, x->NetWmName, x->Utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(utf8.data()), static_cast<int>(utf8.size()));
  XStoreName(x->Dpy, DataOf(window)->Id, text);
  return 1;
}

const PlatformDisplayBackend kX11Backend = {
    Close, NextEvent, CreateWindow, DestroyWindow, SetRect, SetVisible, SetActive, SetCapture, SetMinimized, SetTitle,
    Draw, SetIcons, PumpModal,
};

}  // namespace

void *PlatformX11_Connection(PlatformDisplay *display) { return ConnectionOf(display)->Dpy; }

int PlatformX11_MakeDialog(PlatformWindow *window, unsigned long owner) {
  X11Connection *x = ConnectionOf(window->Display);
  Window id = DataOf(window)->Id;
  if (owner != 0) XSetTransientForHint(x->Dpy, id, owner);
  XChangeProperty(x->Dpy, id, x->WindowType, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(&x->WindowTypeDialog), 1);
  XChangeProperty(x->Dpy, id, x->NetWmState, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(&x->NetWmStateModal), 1);
  // A dialog keeps the window manager's frame (its title bar shows the caption) and its size.
  XDeleteProperty(x->Dpy, id, x->MotifHints);
  XSizeHints size = {};
  size.flags = USPosition | PPosition | USSize | PMinSize | PMaxSize;
  size.x = window->X;
  size.y = window->Y;
  size.width = size.min_width = size.max_width = window->Width > 0 ? window->Width : 1;
  size.height = size.min_height = size.max_height = window->Height > 0 ? window->Height : 1;
  XSetWMNormalHints(x->Dpy, id, &size);
  XFlush(x->Dpy);
  return 1;
}

void *PlatformX11_OpenConnection(const char *name) {
  // Prompts open connections of their own on other threads; Xlib must know before its first call.
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  Display *dpy = XOpenDisplay(name);
  if (dpy != nullptr) XSetErrorHandler(IgnoreErrors);
  return dpy;
}

int PlatformX11_Open(PlatformDisplay *display, const char *name) {
  auto *dpy = static_cast<Display *>(PlatformX11_OpenConnection(name));
  if (dpy == nullptr) return 0;
  auto *x = new (std::nothrow) X11Connection();
  if (x == nullptr) {
    XCloseDisplay(dpy);
    return 0;
  }
  x->Dpy = dpy;
  x->Screen = DefaultScreen(dpy);
  x->Root = RootWindow(dpy, x->Screen);
  XVisualInfo info;
  if (XMatchVisualInfo(dpy, x->Screen, 32, TrueColor, &info)) {
    x->View = info.visual;
    x->Depth = 32;
  } else {
    // No alpha channel on this server: the image shows as if over black.
    x->View = DefaultVisual(dpy, x->Screen);
    x->Depth = DefaultDepth(dpy, x->Screen);
  }
  x->Colors = XCreateColormap(dpy, x->Root, x->View, AllocNone);
  // A GC of the windows' depth: made on a scratch pixmap of that depth.
  Pixmap scratch = XCreatePixmap(dpy, x->Root, 1, 1, static_cast<unsigned>(x->Depth));
  x->Gc = XCreateGC(dpy, scratch, 0, nullptr);
  XFreePixmap(dpy, scratch);
  static const std::pair<Atom X11Connection::*, const char *> kAtoms[] = {
      {&X11Connection::Protocols, "WM_PROTOCOLS"},
      {&X11Connection::DeleteWindow, "WM_DELETE_WINDOW"},
      {&X11Connection::NetWmName, "_NET_WM_NAME"},
      {&X11Connection::Utf8, "UTF8_STRING"},
      {&X11Connection::MotifHints, "_MOTIF_WM_HINTS"},
      {&X11Connection::WmState, "WM_STATE"},
      {&X11Connection::NetWmPid, "_NET_WM_PID"},
      {&X11Connection::NetWmIcon, "_NET_WM_ICON"},
      {&X11Connection::WindowType, "_NET_WM_WINDOW_TYPE"},
      {&X11Connection::WindowTypeDialog, "_NET_WM_WINDOW_TYPE_DIALOG"},
      {&X11Connection::NetWmState, "_NET_WM_STATE"},
      {&X11Connection::NetWmStateModal, "_NET_WM_STATE_MODAL"},
  };
  for (const auto &[slot, atom] : kAtoms) x->*slot = XInternAtom(dpy, atom, False);
  display->Backend = &kX11Backend;
  display->Native = x;
  display->Headless = 0;
  display->ScreenWidth = DisplayWidth(dpy, x->Screen);
  display->ScreenHeight = DisplayHeight(dpy, x->Screen);
  return 1;
}

#endif
