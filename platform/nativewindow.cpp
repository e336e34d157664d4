// The native window layer's shared half and its headless backend. The shared half keeps each
// window's geometry and last image (the X11 backend draws from it, the headless one composes
// screenshots from it) and dispatches to the backend; the headless backend is an in-memory
// screen with a queue of scripted events.
#include "platform/nativewindow.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "platform/clock.h"
#include "platform/nativewindow_backend.h"
#include "platform/process.h"
#include "platform/wake.h"

// Window calls record the new state in the shared PlatformWindow, then go through the function
// table that the display received when it was opened. Opening also registers the display under the
// calling thread, and the icon setter and the modal pump reach only the displays of their own
// thread. On a headless display the Post functions fill the event queue and
// PlatformDisplay_NextEvent drains it. Stacking numbers, handed out from one rising counter,
// decide which window a mouse event hits and which image covers another in a screenshot. A display
// can be closed only after its windows have been destroyed.
constexpr int32_t kHeadlessScreenWidth = 1024;
constexpr int32_t kHeadlessScreenHeight = 768;
// Upper limit of one headless wait. A negative timeout gets this limit too, so a caller that wants
// to wait longer has to call again.
constexpr int64_t kHeadlessLongestWaitMs = 1000;

// Hangs off PlatformDisplay::Native and is deleted by HeadlessClose. Focus and Capture are
// borrowed pointers, so hiding or destroying a window must clear them. A higher stacking number is
// nearer the top.
struct HeadlessState {
  std::deque<PlatformWindowEvent> Events;
  PlatformWindow *Focus = nullptr;
  PlatformWindow *Capture = nullptr;
  uint64_t NextStacking = 1;
};

static HeadlessState *HeadlessOf(PlatformDisplay *display) { return static_cast<HeadlessState *>(display->Native); }

// Every open display, so that calls by native handle (icons) and the modal pump find them; a
// display is used only by the thread that opened it.
static std::mutex gDisplaysLock;
static std::vector<PlatformDisplay *> gDisplays;
// A count rather than a flag, so nested prompts keep the modal state until the outermost one ends.
static std::atomic<int> gModal{0};

// The icons every new window starts with: the last ones set on any window.
static std::mutex gIconsLock;
// Index 1 is the big icon and index 0 the other one. Pixels are ARGB words, top row first, and an
// empty vector means that no icon has been set yet. gIconsLock guards these and the sizes below.
static std::vector<uint32_t> gProcessIcons[2];
static int32_t gProcessIconWidth[2], gProcessIconHeight[2];

// The owner is filled in before the display enters the list, because DisplaysOfThisThread compares
// it for every entry it finds there.
static void Register(PlatformDisplay *display) {
  display->OwnerThread = Platform_GetThreadId();
  std::lock_guard<std::mutex> hold(gDisplaysLock);
  gDisplays.push_back(display);
}

static void Unregister(PlatformDisplay *display) {
  std::lock_guard<std::mutex> hold(gDisplaysLock);
  for (size_t i = 0; i < gDisplays.size(); i++) {
    if (gDisplays[i] == display) {
      gDisplays.erase(gDisplays.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
}

// The displays the calling thread opened.
static std::vector<PlatformDisplay *> DisplaysOfThisThread() {
  uint32_t self = Platform_GetThreadId();
  std::vector<PlatformDisplay *> found;
  std::lock_guard<std::mutex> hold(gDisplaysLock);
  for (PlatformDisplay *display : gDisplays) {
    if (display->OwnerThread == self) found.push_back(display);
  }
  return found;
}

// ---- headless backend -------------------------------------------------------------------------

static int HeadlessClose(PlatformDisplay *display) {
  delete HeadlessOf(display);
  display->Native = nullptr;
  return 1;
}

// Takes a queued event at once, whatever the timeout. With an empty queue it waits once and
// returns 0 without looking at the queue again, so an event posted during the wait is delivered by
// the next call.
static int HeadlessNextEvent(PlatformDisplay *display, double seconds, int watched, PlatformWindowEvent *event) {
  HeadlessState *state = HeadlessOf(display);
  if (!state->Events.empty()) {
    *event = state->Events.front();
    state->Events.pop_front();
    return 1;
  }
  // A timeout under one millisecond is a plain poll. Longer ones are cut to whole milliseconds:
  // 0.0165 seconds waits 16 ms, and 5 seconds is capped at 1000 ms.
  if (seconds >= 0 && seconds < 0.001) return 0;
  int64_t ms = seconds < 0 ? kHeadlessLongestWaitMs : static_cast<int64_t>(seconds * 1000);
  if (ms > kHeadlessLongestWaitMs) ms = kHeadlessLongestWaitMs;
  if (watched >= 0) {
    PlatformWake_Wait(watched, ms);
  } else {
    // Through the clock hook, so a test's virtual clock moves instead of real time passing.
    Platform_Sleep(static_cast<uint32_t>(ms));
  }
  return 0;
}

// The window's own address serves as its native handle, which is unique among live windows and is
// what Platform_SetWindowIcon compares against.
static int HeadlessCreateWindow(PlatformDisplay *, PlatformWindow *window) {
  window->Native = reinterpret_cast<uintptr_t>(window);
  return 1;
}

static void HeadlessDestroyWindow(PlatformDisplay *display, PlatformWindow *window) {
  HeadlessState *state = HeadlessOf(display);
  if (state->Focus == window) state->Focus = nullptr;
  if (state->Capture == window) state->Capture = nullptr;
  // Queued events must not reach a window that is gone.
  for (auto it = state->Events.begin(); it != state->Events.end();) {
    // Events carry the user pointer and not the window, so that is what they are matched by.
    // Erasing from a deque invalidates iterators, hence the walk continues from the one erase
    // returns.
    it = it->User == window->User ? state->Events.erase(it) : it + 1;
  }
}

static int HeadlessSetRect(PlatformWindow *) { return 1; }

// Showing a window puts it on top, even if it was visible already. Hiding it gives up focus and
// capture silently: no focus-out event is queued.
static int HeadlessSetVisible(PlatformWindow *window) {
  HeadlessState *state = HeadlessOf(window->Display);
  if (window->Visible) {
    window->Stacking = state->NextStacking++;
  } else {
    if (state->Focus == window) state->Focus = nullptr;
    if (state->Capture == window) state->Capture = nullptr;
  }
  return 1;
}

// Activation takes the focus and raises the window without queuing focus events, unlike a press
// posted through PlatformHeadless_PostMouse. Deactivating a window that lacks the focus changes
// nothing.
static int HeadlessSetActive(PlatformWindow *window, uint32_t flag) {
  HeadlessState *state = HeadlessOf(window->Display);
  if (flag) {
    state->Focus = window;
    window->Stacking = state->NextStacking++;
  } else if (state->Focus == window) {
    state->Focus = nullptr;
  }
  return 1;
}

static int HeadlessSetCapture(PlatformWindow *window, uint32_t flag) {
  HeadlessState *state = HeadlessOf(window->Display);
  if (flag) {
    state->Capture = window;
  } else if (state->Capture == window) {
    state->Capture = nullptr;
  }
  return 1;
}

static int HeadlessSetMinimized(PlatformWindow *window, uint32_t flag) {
  HeadlessState *state = HeadlessOf(window->Display);
  // PlatformHeadless_PostMouse sends everything to the capturing window without checking that it
  // shows, so a minimized window must not keep the capture. Restoring the window does not bring
  // the capture back.
  if (flag && state->Capture == window) state->Capture = nullptr;
  return 1;
}

static int HeadlessSetTitle(PlatformWindow *, const char *) { return 1; }
static int HeadlessPresent(PlatformWindow *) { return 1; }
static int HeadlessSetIcons(PlatformWindow *) { return 1; }
static void HeadlessPumpModal(PlatformDisplay *) {}

// The entries are positional and must stay in the member order of PlatformDisplayBackend.
static const PlatformDisplayBackend kHeadlessBackend = {
    HeadlessClose,      HeadlessNextEvent,  HeadlessCreateWindow, HeadlessDestroyWindow,
    HeadlessSetRect,    HeadlessSetVisible, HeadlessSetActive,    HeadlessSetCapture,
    HeadlessSetMinimized, HeadlessSetTitle, HeadlessPresent,      HeadlessSetIcons,
    HeadlessPumpModal,
};

// ---- opening and closing -----------------------------------------------------------------------

static PlatformDisplay *NewDisplay() {
  auto *display = new (std::nothrow) PlatformDisplay();
  if (display == nullptr) std::abort();
  return display;
}

int PlatformDisplay_OpenHeadless(PlatformDisplay **display) {
  if (display == nullptr) return 0;
  PlatformDisplay *created = NewDisplay();
  created->Backend = &kHeadlessBackend;
  created->Headless = 1;
  created->ScreenWidth = kHeadlessScreenWidth;
  created->ScreenHeight = kHeadlessScreenHeight;
  created->Native = new HeadlessState();
  Register(created);
  *display = created;
  return 1;
}

int PlatformDisplay_OpenX11(PlatformDisplay **display, const char *name) {
  if (display == nullptr) return 0;
  PlatformDisplay *created = NewDisplay();
  // The display is registered only after the system connection succeeded, so a failed open needs
  // no more than the delete and the thread lookup never finds a half-opened display.
  if (!PlatformSystem_Open(created, name)) {
    delete created;
    return 0;
  }
  Register(created);
  *display = created;
  return 1;
}

// Null means headless: either the environment variable asks for it, or the system layer itself
// returned no name.
const char *PlatformDisplay_WantedName() {
  const char *mode = getenv("KORVANE_WM");
  if (mode != nullptr && strcmp(mode, "headless") == 0) return nullptr;
  return PlatformSystem_DisplayName();
}

// Falls back to the headless display both when no name is wanted and when the named display cannot
// be opened. Success therefore does not prove that there is a real screen;
// PlatformDisplay_IsHeadless tells.
int PlatformDisplay_Open(PlatformDisplay **display) {
  const char *name = PlatformDisplay_WantedName();
  if (name != nullptr && PlatformDisplay_OpenX11(display, name)) return 1;
  return PlatformDisplay_OpenHeadless(display);
}

int PlatformDisplay_Close(PlatformDisplay **display) {
  if (display == nullptr || *display == nullptr) return 0;
  PlatformDisplay *doomed = *display;
  // Windows keep a pointer to their display and call through its backend, so closing is refused
  // while one exists, and the caller's pointer is left as it was.
  if (doomed->WindowCount != 0) return 0;
  // Taken out of the list first, so that no lookup can return a display whose native state is
  // being torn down.
  Unregister(doomed);
  doomed->Backend->Close(doomed);
  delete doomed;
  *display = nullptr;
  return 1;
}

int PlatformDisplay_IsHeadless(PlatformDisplay *display) { return display != nullptr && display->Headless; }

const char *PlatformDisplay_BackendName(PlatformDisplay *display) {
  return PlatformDisplay_IsHeadless(display) ? "headless" : PlatformSystem_BackendName();
}

int PlatformDisplay_SetWindowClass(PlatformDisplay *display, const char *className) {
  // A name that does not fit together with its terminating zero is refused, not shortened, and the
  // earlier class name stays.
  if (display == nullptr || className == nullptr || strlen(className) >= sizeof(display->WindowClass)) return 0;
  strcpy(display->WindowClass, className);
  return 1;
}

int PlatformDisplay_GetScreenSize(PlatformDisplay *display, int32_t *width, int32_t *height) {
  *width = display->ScreenWidth;
  *height = display->ScreenHeight;
  return 1;
}

// The event is cleared before the backend runs, so after a result of 0 the caller sees an empty
// event and not the previous one.
int PlatformDisplay_NextEvent(PlatformDisplay *display, double seconds, int watched, PlatformWindowEvent *event) {
  *event = PlatformWindowEvent{};
  return display->Backend->NextEvent(display, seconds, watched, event);
}

// ---- windows ---------------------------------------------------------------------------------

int PlatformDisplay_CreateWindow(PlatformDisplay *display, void *user, PlatformWindow **window) {
  auto *created = new (std::nothrow) PlatformWindow();
  if (created == nullptr) return 0;
  created->Display = display;
  created->User = user;
  {
    std::lock_guard<std::mutex> hold(gIconsLock);
    for (int which = 0; which < 2; which++) {
      if (gProcessIcons[which].empty()) continue;
      created->Icons[which] = static_cast<uint32_t *>(malloc(gProcessIcons[which].size() * sizeof(uint32_t)));
      // A missing icon is no reason to fail: the window is created without it.
      if (created->Icons[which] == nullptr) continue;
      memcpy(created->Icons[which], gProcessIcons[which].data(), gProcessIcons[which].size() * sizeof(uint32_t));
      created->IconWidth[which] = gProcessIconWidth[which];
      created->IconHeight[which] = gProcessIconHeight[which];
    }
  }
  if (!display->Backend->CreateWindow(display, created)) {
    free(created->Icons[0]);
    free(created->Icons[1]);
    delete created;
    return 0;
  }
  // New windows go to the end, so the list keeps creation order. Screenshots fall back on that
  // order for equal stacking numbers.
  PlatformWindow **tail = &display->Windows;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = created;
  display->WindowCount++;
  *window = created;
  return 1;
}

int PlatformDisplay_DestroyWindow(PlatformDisplay *display, PlatformWindow **window) {
  if (window == nullptr || *window == nullptr) return 0;
  PlatformWindow *doomed = *window;
  // The backend goes first, while the window's fields are still valid. The headless one needs them
  // to drop the focus, the capture and the queued events.
  display->Backend->DestroyWindow(display, doomed);
  for (PlatformWindow **link = &display->Windows; *link != nullptr; link = &(*link)->Next) {
    if (*link == doomed) {
      *link = doomed->Next;
      break;
    }
  }
  display->WindowCount--;
  free(doomed->Image);
  free(doomed->Icons[0]);
  free(doomed->Icons[1]);
  delete doomed;
  *window = nullptr;
  return 1;
}

int PlatformWindow_SetRect(PlatformWindow *window, int32_t x, int32_t y, int32_t width, int32_t height) {
  window->X = x;
  window->Y = y;
  window->Width = width;
  window->Height = height;
  return window->Display->Backend->SetRect(window);
}

int PlatformWindow_SetVisible(PlatformWindow *window, uint32_t flag) {
  window->Visible = flag;
  return window->Display->Backend->SetVisible(window);
}

// Only the flag is stored and the backend is not told. On a headless display the mouse hit test
// reads it and passes over disabled windows.
int PlatformWindow_SetDisabled(PlatformWindow *window, uint32_t flag) {
  window->Disabled = flag;
  return 1;
}

int PlatformWindow_SetActive(PlatformWindow *window, uint32_t flag) {
  return window->Display->Backend->SetActive(window, flag);
}

int PlatformWindow_SetCapture(PlatformWindow *window, uint32_t flag) {
  return window->Display->Backend->SetCapture(window, flag);
}

int PlatformWindow_SetMinimized(PlatformWindow *window, uint32_t flag) {
  window->Minimized = flag;
  return window->Display->Backend->SetMinimized(window, flag);
}

int PlatformWindow_SetTitle(PlatformWindow *window, const char *text) {
  return window->Display->Backend->SetTitle(window, text);
}

// Takes 4 bytes per pixel with the bottom row first and copies them, so the caller may reuse its
// buffer afterwards. In an image of height 3, source row 2 becomes stored row 0.
int PlatformWindow_Present(PlatformWindow *window, const uint8_t *bits, int32_t width, int32_t height) {
  if (width < 0 || height < 0) return 0;
  // Widened before multiplying, because 30000 x 30000 x 4 is 3,600,000,000 and exceeds 32 bits.
  int64_t bytes = static_cast<int64_t>(width) * height * 4;
  if (bytes != window->ImageBytes) {
    // Reallocates only when the byte count changes, so going from 2 x 8 to 4 x 4 reuses the block.
    // At least one byte is requested, because realloc with size 0 may free the block and return
    // null. On failure the old image and its size stay in place.
    auto *image = static_cast<uint8_t *>(realloc(window->Image, bytes > 0 ? static_cast<size_t>(bytes) : 1));
    if (image == nullptr) return 0;
    window->Image = image;
    window->ImageBytes = bytes;
  }
  window->ImageWidth = width;
  window->ImageHeight = height;
  // Kept top-down: both backends read it row by row from the top.
  for (int32_t row = 0; row < height; row++) {
    memcpy(window->Image + static_cast<int64_t>(row) * width * 4,
           bits + static_cast<int64_t>(height - 1 - row) * width * 4, static_cast<size_t>(width) * 4);
  }
  return window->Display->Backend->Present(window);
}

int PlatformWindow_GetHandle(PlatformWindow *window, void **handle) {
  *handle = reinterpret_cast<void *>(window->Native);
  return 1;
}

constexpr int32_t kLargestIconSide = 256;

// Stores the icon for windows created later, then applies it to the window with this handle if the
// calling thread's displays have one. The result is 0 when no such window is found, although the
// stored icon has changed by then.
int Platform_SetWindowIcon(void *handle, int big, const uint8_t *pixels, int32_t width, int32_t height) {
  if (pixels == nullptr || width < 1 || height < 1 || width > kLargestIconSide || height > kLargestIconSide) return 0;
  int which = big ? 1 : 0;
  std::vector<uint32_t> argb(static_cast<size_t>(width) * height);
  for (int32_t row = 0; row < height; row++) {
    const uint8_t *p = pixels + static_cast<int64_t>(height - 1 - row) * width * 4;
    for (int32_t col = 0; col < width; col++, p += 4) {
      // Flips the rows to top first and packs the bytes, which arrive as blue, green, red, alpha,
      // into one word: 10 20 30 FF in hex becomes 0xFF302010.
      argb[static_cast<size_t>(row) * width + col] =
          static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
    }
  }
  {
    std::lock_guard<std::mutex> hold(gIconsLock);
    gProcessIcons[which] = argb;
    gProcessIconWidth[which] = width;
    gProcessIconHeight[which] = height;
  }
  for (PlatformDisplay *display : DisplaysOfThisThread()) {
    for (PlatformWindow *w = display->Windows; w != nullptr; w = w->Next) {
      if (reinterpret_cast<void *>(w->Native) != handle) continue;
      // The copy is made before the old icon is freed, so the window keeps its old icon when
      // memory runs out. It comes from malloc because the window's destruction releases it with
      // free.
      auto *copy = static_cast<uint32_t *>(malloc(argb.size() * sizeof(uint32_t)));
      if (copy == nullptr) return 0;
      memcpy(copy, argb.data(), argb.size() * sizeof(uint32_t));
      free(w->Icons[which]);
      w->Icons[which] = copy;
      w->IconWidth[which] = width;
      w->IconHeight[which] = height;
      return display->Backend->SetIcons(w);
    }
  }
  return 0;
}

// ---- modal prompts -----------------------------------------------------------------------------

void PlatformDisplay_BeginModal() { gModal.fetch_add(1); }

void PlatformDisplay_EndModal() { gModal.fetch_sub(1); }

int PlatformDisplay_IsModal() { return gModal.load() > 0 ? 1 : 0; }

int PlatformDisplay_MarkPrompt(PlatformDisplay *display) {
  if (display == nullptr) return 0;
  display->Prompt = 1;
  return 1;
}

// Serves the calling thread's other displays while a prompt is up. Displays marked as prompts are
// skipped.
void PlatformDisplay_PumpModal() {
  for (PlatformDisplay *display : DisplaysOfThisThread()) {
    if (!display->Prompt) display->Backend->PumpModal(display);
  }
}

// ---- headless input and screenshots -------------------------------------------------------------

static bool Shows(const PlatformWindow *window) { return window->Visible && !window->Minimized; }

// The capturing window receives the event wherever the pointer is, even if it is disabled.
// Otherwise the topmost enabled, showing window under the point gets it, and the result is 0 when
// there is none.
int PlatformHeadless_PostMouse(PlatformDisplay *display, int32_t x, int32_t y, int32_t code) {
  if (display == nullptr || !display->Headless) return 0;
  HeadlessState *state = HeadlessOf(display);
  PlatformWindow *target = state->Capture;
  if (target == nullptr) {
    for (PlatformWindow *w = display->Windows; w != nullptr; w = w->Next) {
      if (!Shows(w) || w->Disabled) continue;
      // Right and bottom edges are exclusive: a window at X 100 with width 50 takes x from 100 to
      // 149.
      if (x < w->X || y < w->Y || x >= w->X + w->Width || y >= w->Y + w->Height) continue;
      if (target == nullptr || w->Stacking > target->Stacking) target = w;
    }
  }
  if (target == nullptr) return 0;
  // These codes count as presses and move the focus. The focus-out and focus-in events are queued
  // ahead of the mouse event, so the program learns of the change before it handles the click.
  bool press = code == 1 || code == 3 || code == 5;
  if (press && state->Focus != target) {
    if (state->Focus != nullptr) state->Events.push_back({kPlatformEventFocusOut, state->Focus->User, 0, 0, 0});
    state->Focus = target;
    target->Stacking = state->NextStacking++;
    state->Events.push_back({kPlatformEventFocusIn, target->User, 0, 0, 0});
  }
  // Screen coordinates become relative to the window: x 120 on a window at X 100 arrives as 20.
  // With capture they can be negative or lie beyond the window's size.
  state->Events.push_back({kPlatformEventMouse, target->User, code, x - target->X, y - target->Y});
  return 1;
}

// Queues a scripted event carrying the window's current position. Focus kinds also update the
// recorded focus, but unlike a press this neither raises the window nor queues a focus-out for the
// previous holder.
int PlatformHeadless_PostEvent(PlatformDisplay *display, PlatformWindow *window, int32_t kind) {
  if (display == nullptr || !display->Headless || window == nullptr) return 0;
  HeadlessState *state = HeadlessOf(display);
  if (kind == kPlatformEventFocusOut && state->Focus == window) state->Focus = nullptr;
  if (kind == kPlatformEventFocusIn) state->Focus = window;
  state->Events.push_back({kind, window->User, 0, window->X, window->Y});
  return 1;
}

// Composes the stored images over opaque black, top row first, clipping whatever lies outside the
// given size. It reads only the shared window fields and never the headless state.
int PlatformHeadless_Screenshot(PlatformDisplay *display, uint8_t *pixels, int32_t width, int32_t height) {
  if (display == nullptr || pixels == nullptr || width < 0 || height < 0) return 0;
  for (int64_t i = 0; i < static_cast<int64_t>(width) * height; i++) {
    pixels[4 * i] = pixels[4 * i + 1] = pixels[4 * i + 2] = 0;
    pixels[4 * i + 3] = 255;
  }
  std::vector<PlatformWindow *> order;
  for (PlatformWindow *w = display->Windows; w != nullptr; w = w->Next) {
    if (Shows(w) && w->Image != nullptr) order.push_back(w);
  }
  // Insertion sort, lowest stacking first, so that higher windows are painted over lower ones.
  // Equal numbers are not swapped and keep creation order.
  for (size_t i = 1; i < order.size(); i++) {
    for (size_t j = i; j > 0 && order[j - 1]->Stacking > order[j]->Stacking; j--) std::swap(order[j - 1], order[j]);
  }
  for (PlatformWindow *w : order) {
    for (int32_t row = 0; row < w->ImageHeight; row++) {
      int32_t sy = w->Y + row;
      if (sy < 0 || sy >= height) continue;
      for (int32_t col = 0; col < w->ImageWidth; col++) {
        int32_t sx = w->X + col;
        if (sx < 0 || sx >= width) continue;
        const uint8_t *s = w->Image + (static_cast<int64_t>(row) * w->ImageWidth + col) * 4;
        uint8_t *d = pixels + (static_cast<int64_t>(sy) * width + sx) * 4;
        // Colour 100 with alpha 128 over 200 gives inverse 127 and 100 + (200 * 127 + 127) / 255 =
        // 200. The sum fits a byte as long as no colour exceeds its own alpha, which premultiplied
        // pixels guarantee.
        uint32_t inverse = 255u - s[3];
        // Premultiplied source over, as the compositor shows a per-pixel alpha window.
        for (int c = 0; c < 3; c++) d[c] = static_cast<uint8_t>(s[c] + (d[c] * inverse + 127) / 255);
        d[3] = 255;
      }
    }
  }
  return 1;
}

// Appends the lowest byte first whatever the machine's byte order: 54 in 4 bytes becomes 36 00 00
// 00 in hex.
static void PutLE(std::vector<uint8_t> &out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Writes the composed screen as an uncompressed 24-bit BMP, built in memory first so that the file
// is written in one call.
int PlatformHeadless_SaveScreenshot(PlatformDisplay *display, const char *path) {
  if (display == nullptr || path == nullptr) return 0;
  int32_t width = display->ScreenWidth, height = display->ScreenHeight;
  std::vector<uint8_t> screen(static_cast<size_t>(width) * height * 4);
  PlatformHeadless_Screenshot(display, screen.data(), width, height);
  // BMP rows are padded to a multiple of 4 bytes: width 5 needs 15 bytes and takes 16, while width
  // 1024 needs exactly 3072.
  uint32_t rowBytes = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
  uint32_t dataBytes = rowBytes * static_cast<uint32_t>(height);
  std::vector<uint8_t> file;
  file.push_back('B');
  file.push_back('M');
  // The pixels start after 54 bytes of headers, 14 for the file header and 40 for the image
  // header.
  PutLE(file, 54 + dataBytes, 4);
  PutLE(file, 0, 4);
  PutLE(file, 54, 4);
  PutLE(file, 40, 4);
  PutLE(file, static_cast<uint32_t>(width), 4);
  PutLE(file, static_cast<uint32_t>(height), 4);
  PutLE(file, 1, 2);
  PutLE(file, 24, 2);
  PutLE(file, 0, 4);
  PutLE(file, dataBytes, 4);
  PutLE(file, 2835, 4);
  PutLE(file, 2835, 4);
  PutLE(file, 0, 4);
  PutLE(file, 0, 4);
  // A positive height in the header means that the bottom row comes first, so the top-down screen
  // is walked backwards. The first three bytes of each pixel are already in BMP order, and alpha
  // is left out.
  for (int32_t row = height - 1; row >= 0; row--) {
    size_t start = file.size();
    for (int32_t col = 0; col < width; col++) {
      const uint8_t *p = screen.data() + (static_cast<size_t>(row) * width + col) * 4;
      file.insert(file.end(), p, p + 3);
    }
    file.resize(start + rowBytes, 0);
  }
  FILE *out = fopen(path, "wb");
  if (out == nullptr) return 0;
  bool written = fwrite(file.data(), 1, file.size(), out) == file.size();
  // fclose flushes buffered data and can fail even when fwrite reported every byte, so both must
  // succeed. It is called first so that the file is closed after a short write too.
  return (fclose(out) == 0 && written) ? 1 : 0;
}
