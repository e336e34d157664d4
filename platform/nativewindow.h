// Linux stand-in for the native windows under the skin's window manager: borderless top-level
// windows that show a premultiplied 32-bit image, and the events the user causes on them. Two
// backends stand behind one set of calls: headless (windows composed in memory, screenshots,
// scripted mouse input; the default, and whenever DISPLAY is unset or KORVANE_WM=headless) and
// X11 (when a display is there and the build has Xlib).
//
// The layer keeps no window state of its own that the caller must trust: requests are sent,
// events are reported raw, and the caller reconciles them with the state it holds.
#pragma once
#include <cstdint>

struct PlatformDisplay;
struct PlatformWindow;

enum PlatformWindowEventKind : int32_t {
  kPlatformEventNone = 0,
  kPlatformEventMouse = 1,       // Code 0 move .. 6 middle up, X and Y relative to the window
  kPlatformEventFocusIn = 2,     // the window became the active one from outside
  kPlatformEventFocusOut = 3,
  kPlatformEventMinimize = 4,    // the system iconified it
  kPlatformEventRestore = 5,     // the system mapped it again
  kPlatformEventClose = 6,       // the system asked to close it
  kPlatformEventMoved = 7,       // the system moved it (X and Y are the new screen position)
  kPlatformEventKey = 8,         // a key pressed: Code the keysym, X its Latin-1 character (0: none),
                                 // Y the modifiers (kPlatformKeyShift, kPlatformKeyControl)
};

constexpr int32_t kPlatformKeyShift = 1;
constexpr int32_t kPlatformKeyControl = 4;

struct PlatformWindowEvent {
  int32_t Kind;
  void *User;  // the user word of the window the event is for
  int32_t Code;
  int32_t X;
  int32_t Y;
};

// The display DISPLAY names, unless the headless backend is asked for (no DISPLAY, or
// KORVANE_WM=headless): then null.
const char *PlatformDisplay_WantedName();
// Opens the backend the environment asks for; falls back to headless (with a log line) when the
// display cannot be opened. 1 always.
int PlatformDisplay_Open(PlatformDisplay **display);
int PlatformDisplay_OpenHeadless(PlatformDisplay **display);
// 0 with a log line when the display cannot be opened or the build has no Xlib.
int PlatformDisplay_OpenX11(PlatformDisplay **display, const char *name);
// Fatal while a window exists.
int PlatformDisplay_Close(PlatformDisplay **display);
int PlatformDisplay_IsHeadless(PlatformDisplay *display);
// The backend's name for the log: "headless", or the system's ("X11", "Win32").
const char *PlatformDisplay_BackendName(PlatformDisplay *display);
// The class the windows made from now on carry (X11: WM_CLASS, beside the program's name).
int PlatformDisplay_SetWindowClass(PlatformDisplay *display, const char *className);
int PlatformDisplay_GetScreenSize(PlatformDisplay *display, int32_t *width, int32_t *height);
// The next event: at once when one waits; otherwise waits up to the seconds (negative: until
// one comes; headless gives up after a second, since nothing outside can send it one). A
// watched descriptor that becomes readable ends the wait. 1 with an event, 0 without.
int PlatformDisplay_NextEvent(PlatformDisplay *display, double seconds, int watched, PlatformWindowEvent *event);

// A hidden window at (0, 0) of size 0 whose events carry the user word.
int PlatformDisplay_CreateWindow(PlatformDisplay *display, void *user, PlatformWindow **window);
int PlatformDisplay_DestroyWindow(PlatformDisplay *display, PlatformWindow **window);

int PlatformWindow_SetRect(PlatformWindow *window, int32_t x, int32_t y, int32_t width, int32_t height);
// Shows without taking the focus, or hides.
int PlatformWindow_SetVisible(PlatformWindow *window, uint32_t flag);
// A disabled window gets no mouse input.
int PlatformWindow_SetDisabled(PlatformWindow *window, uint32_t flag);
// Raises and focuses, or gives the focus up. Never reported back as a focus event.
int PlatformWindow_SetActive(PlatformWindow *window, uint32_t flag);
int PlatformWindow_SetCapture(PlatformWindow *window, uint32_t flag);
int PlatformWindow_SetMinimized(PlatformWindow *window, uint32_t flag);
int PlatformWindow_SetTitle(PlatformWindow *window, const char *text);
// Hands over the whole image: premultiplied BGRA, rows bottom-up, 4 x width bytes a row.
int PlatformWindow_Present(PlatformWindow *window, const uint8_t *bits, int32_t width, int32_t height);
int PlatformWindow_GetHandle(PlatformWindow *window, void **handle);

// The window's big (1) or small (0) icon from straight-alpha BGRA pixels, rows bottom-up, given
// by the window's native handle, on the thread that runs its display. Every window made later
// (other dialogs, prompts) starts with the same icons. 0 when no window of this process has
// the handle or the size is not 1..256.
int Platform_SetWindowIcon(void *handle, int big, const uint8_t *pixels, int32_t width, int32_t height);

// ---- modal prompts ---------------------------------------------------------------------------
// While a prompt is up, the windows of every display but a prompt's own take no input: their
// mouse, key and close events are dropped. Begin and end nest; any thread may call them.
void PlatformDisplay_BeginModal();
void PlatformDisplay_EndModal();
// A display of a prompt's own, whose windows keep their input while prompts are up.
int PlatformDisplay_MarkPrompt(PlatformDisplay *display);
// For a prompt waiting on the thread that runs other displays: their exposed windows are shown
// again from their last image, and their input is dropped; nothing else is taken from them.
void PlatformDisplay_PumpModal();

// ---- headless only ---------------------------------------------------------------------------

// Queues a mouse event at a screen point: it goes to the capturing window, else to the topmost
// shown, enabled window under the point; a button press on a window that is not the focused
// one first moves the focus to it (focus events for both). 0 when no window takes it.
int PlatformHeadless_PostMouse(PlatformDisplay *display, int32_t x, int32_t y, int32_t code);
// Queues an event from outside (focus out, minimize, restore, close) for the window.
int PlatformHeadless_PostEvent(PlatformDisplay *display, PlatformWindow *window, int32_t kind);
// The screen as top-down BGRA rows (opaque black under the windows), width x height x 4 bytes.
int PlatformHeadless_Screenshot(PlatformDisplay *display, uint8_t *pixels, int32_t width, int32_t height);
// The screen written as a 24-bit BMP file. 0 with a log line when the file cannot be written.
int PlatformHeadless_SaveScreenshot(PlatformDisplay *display, const char *path);
