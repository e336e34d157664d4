// The boxes of our own on a display: a message box (the caption as its title, the text wrapped,
// the buttons of the flags with the default one focused) and a path box (an editable path with
// OK and Cancel). Each runs wholly on the calling thread over a display connection of its own,
// so a prompt asked on a worker never waits on the main thread, which may be joining it. A box
// is transient for and centred over its owner and modal: the windows of other displays take no
// input meanwhile, and those run by the calling thread keep painting. The look comes from the
// painter the skin toolkit registered; without one (or without Xlib) nothing is shown here.
#include "platform/prompt_backend.h"

#ifndef ORVO_HAVE_X11
int PlatformX11_MessageBox(void *, const char *, const char *, unsigned, int *) { return 0; }
int PlatformX11_PathBox(void *, const char *, const char *, const char *, int, char *, int, int *) { return 0; }
#else

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/nativewindow.h"
#include "platform/x11/x11internal.h"

namespace {

constexpr double kBoxWaitSeconds = 0.05;
constexpr uintptr_t kLargestWindowId = 0xFFFFFFFFu;

// A prompt raised while a box is up on the same thread (a fatal report from the painter) stays
// headless instead of nesting.
thread_local bool tInBox = false;

struct Box {
  PlatformDisplay *Display = nullptr;
  PlatformWindow *Window = nullptr;
  const PlatformPromptPainter *Painter = nullptr;
  PlatformPromptScene Scene = {};
  PromptButtons Buttons = {};
  ::Window Owner = 0;
  bool OwnerShown = false;
  // The path box: the field's bytes, its caret as a byte offset, and the text shown.
  bool HasField = false;
  int Kind = kPromptPathFolder;
  std::string Path;
  size_t Caret = 0;
  std::string Shown;
  std::vector<uint8_t> Pixels;
  bool Done = false;
  int Result = 0;
};

Display *ConnectionOf(Box &box) { return static_cast<Display *>(PlatformX11_Connection(box.Display)); }

// The field as the painter shows it: Latin-1, where a UTF-8 sequence of U+0080..U+00FF becomes its
// one byte and any other sequence a '?'; a byte that starts no valid sequence stands for itself.
void SyncField(Box &box) {
  if (!box.HasField) return;
  box.Shown.clear();
  int32_t caret = -1;
  const std::string &p = box.Path;
  for (size_t i = 0; i < p.size();) {
    if (i >= box.Caret && caret < 0) caret = static_cast<int32_t>(box.Shown.size());
    auto c = static_cast<unsigned char>(p[i]);
    size_t length = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 1;
    bool valid = i + length <= p.size();
    for (size_t k = 1; valid && k < length; k++) valid = (static_cast<unsigned char>(p[i + k]) & 0xC0) == 0x80;
    if (!valid) length = 1;
    if (length == 1) {
      box.Shown += static_cast<char>(c);
    } else if (length == 2 && c <= 0xC3) {
      box.Shown += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(p[i + 1]) & 0x3F));
    } else {
      box.Shown += '?';
    }
    i += length;
  }
  if (caret < 0) caret = static_cast<int32_t>(box.Shown.size());
  box.Scene.Field = box.Shown.c_str();
  box.Scene.Caret = caret;
}

void Paint(Box &box) {
  SyncField(box);
  int32_t width = box.Scene.Width, height = box.Scene.Height;
  box.Pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  box.Painter->Paint(&box.Scene, box.Pixels.data(), width, height);
  PlatformWindow_Present(box.Window, box.Pixels.data(), width, height);
}

// The owner when it is a window of the display, with where it lies on the screen.
Window ValidOwner(Display *dpy, void *owner, PlatformPromptRect *rect, bool *shown) {
  auto id = reinterpret_cast<uintptr_t>(owner);
  if (id == 0 || id > kLargestWindowId) return 0;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(dpy, id, &attributes)) return 0;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, id, attributes.root, 0, 0, &x, &y, &child);
  *rect = {x, y, attributes.width, attributes.height};
  *shown = attributes.map_state == IsViewable;
  return id;
}

// Centred over the area, and kept on the screen where it fits.
int32_t PlaceOver(int32_t start, int32_t extent, int32_t size, int32_t screen) {
  int32_t at = start + (extent - size) / 2;
  if (at + size > screen) at = screen - size;
  return at < 0 ? 0 : at;
}

bool Open(Box &box, const char *title, void *owner) {
  const char *name = PlatformDisplay_WantedName();
  box.Painter = Prompt_GetPainter();
  if (box.Painter == nullptr || name == nullptr) return false;
  if (!PlatformDisplay_OpenX11(&box.Display, name)) return false;
  PlatformDisplay_MarkPrompt(box.Display);
  PlatformDisplay_SetWindowClass(box.Display, "PromptBox");
  SyncField(box);
  if (!box.Painter->Layout(&box.Scene) || box.Scene.Width < 1 || box.Scene.Height < 1) {
    PlatformDisplay_Close(&box.Display);
    return false;
  }
  int32_t screenWidth = 0, screenHeight = 0;
  PlatformDisplay_GetScreenSize(box.Display, &screenWidth, &screenHeight);
  PlatformPromptRect over = {0, 0, screenWidth, screenHeight};
  PlatformPromptRect ownerRect = {};
  box.Owner = ValidOwner(ConnectionOf(box), owner, &ownerRect, &box.OwnerShown);
  if (box.Owner != 0 && box.OwnerShown) over = ownerRect;
  int32_t x = PlaceOver(over.X, over.Width, box.Scene.Width, screenWidth);
  int32_t y = PlaceOver(over.Y, over.Height, box.Scene.Height, screenHeight);
  if (!PlatformDisplay_CreateWindow(box.Display, &box, &box.Window)) {
    PlatformDisplay_Close(&box.Display);
    return false;
  }
  PlatformWindow_SetRect(box.Window, x, y, box.Scene.Width, box.Scene.Height);
  PlatformWindow_SetTitle(box.Window, title != nullptr ? title : "");
  PlatformX11_MakeDialog(box.Window, box.Owner);
  Paint(box);
  PlatformWindow_SetVisible(box.Window, 1);
  return true;
}

void Close(Box &box) {
  // The owner takes the focus back, as it gave it to the box.
  if (box.Owner != 0 && box.OwnerShown) XSetInputFocus(ConnectionOf(box), box.Owner, RevertToParent, CurrentTime);
  PlatformDisplay_DestroyWindow(box.Display, &box.Window);
  PlatformDisplay_Close(&box.Display);
}

void Finish(Box &box, int result) {
  box.Result = result;
  box.Done = true;
}

bool IsFolder(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// What the path box accepts: an absolute path naming an existing folder, or a file name (not a
// folder) inside one.
bool Acceptable(const Box &box) {
  const std::string &p = box.Path;
  if (p.empty() || p[0] != '/') return false;
  if (box.Kind == kPromptPathFolder) return IsFolder(p);
  size_t slash = p.rfind('/');
  return slash + 1 < p.size() && IsFolder(p.substr(0, slash + 1)) && !IsFolder(p);
}

void PressButton(Box &box, int32_t index) {
  if (!box.HasField) {
    Finish(box, box.Buttons.Results[index]);
  } else if (index == 1) {
    Finish(box, 0);
  } else if (Acceptable(box)) {
    Finish(box, 1);
  } else {
    XBell(ConnectionOf(box), 0);
  }
}

void PressResult(Box &box, int result) {
  for (int32_t i = 0; i < box.Buttons.Count; i++) {
    if (box.Buttons.Results[i] == result) Finish(box, result);
  }
}

size_t PreviousCharacter(const std::string &p, size_t at) {
  if (at == 0) return 0;
  at--;
  while (at > 0 && (static_cast<unsigned char>(p[at]) & 0xC0) == 0x80) at--;
  return at;
}

size_t NextCharacter(const std::string &p, size_t at) {
  if (at >= p.size()) return p.size();
  at++;
  while (at < p.size() && (static_cast<unsigned char>(p[at]) & 0xC0) == 0x80) at++;
  return at;
}

// Editing keys of the field; false for a key the field does not take.
bool EditField(Box &box, int32_t key, int32_t character, int32_t modifiers) {
  std::string &p = box.Path;
  switch (key) {
    case XK_BackSpace: {
      size_t from = PreviousCharacter(p, box.Caret);
      p.erase(from, box.Caret - from);
      box.Caret = from;
      return true;
    }
    case XK_Delete:
    case XK_KP_Delete:
      p.erase(box.Caret, NextCharacter(p, box.Caret) - box.Caret);
      return true;
    case XK_Left:
    case XK_KP_Left:
      box.Caret = PreviousCharacter(p, box.Caret);
      return true;
    case XK_Right:
    case XK_KP_Right:
      box.Caret = NextCharacter(p, box.Caret);
      return true;
    case XK_Home:
    case XK_KP_Home:
      box.Caret = 0;
      return true;
    case XK_End:
    case XK_KP_End:
      box.Caret = p.size();
      return true;
    default:
      break;
  }
  if (character < 0x20 || character == 0x7F || (modifiers & kPlatformKeyControl)) return false;
  // Typed Latin-1 goes into the path as UTF-8, the file names' encoding.
  std::string typed;
  if (character < 0x80) {
    typed = static_cast<char>(character);
  } else {
    typed += static_cast<char>(0xC0 | (character >> 6));
    typed += static_cast<char>(0x80 | (character & 0x3F));
  }
  p.insert(box.Caret, typed);
  box.Caret += typed.size();
  return true;
}

void Key(Box &box, int32_t key, int32_t character, int32_t modifiers) {
  if (key == XK_Return || key == XK_KP_Enter) {
    PressButton(box, box.HasField ? 0 : box.Scene.Focused);
    return;
  }
  if (key == XK_Escape) {
    Finish(box, box.HasField ? 0 : Prompt_EscapeResult(box.Buttons));
    return;
  }
  if (box.HasField) {
    if (EditField(box, key, character, modifiers)) Paint(box);
    return;
  }
  if (key == XK_Tab || key == XK_ISO_Left_Tab) {
    int32_t step = (key == XK_ISO_Left_Tab || (modifiers & kPlatformKeyShift)) ? -1 : 1;
    int32_t count = box.Buttons.Count;
    box.Scene.Focused = (box.Scene.Focused + step + count) % count;
    Paint(box);
  } else if (character == 'y' || character == 'Y') {
    PressResult(box, kPromptResultYes);
  } else if (character == 'n' || character == 'N') {
    PressResult(box, kPromptResultNo);
  }
}

int32_t ButtonAt(const Box &box, int32_t x, int32_t y) {
  for (int32_t i = 0; i < box.Scene.ButtonCount; i++) {
    const PlatformPromptRect &r = box.Scene.ButtonRects[i];
    if (x >= r.X && y >= r.Y && x < r.X + r.Width && y < r.Y + r.Height) return i;
  }
  return -1;
}

void Mouse(Box &box, int32_t code, int32_t x, int32_t y) {
  constexpr int32_t kLeftDown = 1, kLeftUp = 2;
  if (code == kLeftDown) {
    box.Scene.Pressed = ButtonAt(box, x, y);
    if (box.Scene.Pressed >= 0) Paint(box);
  } else if (code == kLeftUp && box.Scene.Pressed >= 0) {
    int32_t pressed = box.Scene.Pressed;
    box.Scene.Pressed = -1;
    Paint(box);
    if (ButtonAt(box, x, y) == pressed) PressButton(box, pressed);
  }
}

void Handle(Box &box, const PlatformWindowEvent &event) {
  switch (event.Kind) {
    case kPlatformEventRestore:  // mapped: the box takes the focus
      PlatformWindow_SetActive(box.Window, 1);
      return;
    case kPlatformEventClose:
      Finish(box, box.HasField ? 0 : Prompt_EscapeResult(box.Buttons));
      return;
    case kPlatformEventKey:
      Key(box, event.Code, event.X, event.Y);
      return;
    case kPlatformEventMouse:
      Mouse(box, event.Code, event.X, event.Y);
      return;
    default:
      return;
  }
}

void Run(Box &box) {
  PlatformDisplay_BeginModal();
  while (!box.Done) {
    PlatformWindowEvent event;
    if (PlatformDisplay_NextEvent(box.Display, kBoxWaitSeconds, -1, &event)) Handle(box, event);
    PlatformDisplay_PumpModal();
    if (!box.Done && Prompt_Ended()) Finish(box, box.HasField ? 0 : Prompt_EscapeResult(box.Buttons));
  }
  PlatformDisplay_EndModal();
}

// Shows the box and runs it to its answer; false when it cannot be shown here.
bool Show(Box &box, const char *title, void *owner) {
  if (tInBox) return false;
  tInBox = true;
  bool shown = Open(box, title, owner);
  if (shown) {
    Run(box);
    Close(box);
  }
  tInBox = false;
  return shown;
}

void SetButtons(Box &box, const PromptButtons &buttons) {
  box.Buttons = buttons;
  box.Scene.ButtonCount = buttons.Count;
  for (int32_t i = 0; i < buttons.Count; i++) box.Scene.Buttons[i] = buttons.Labels[i];
  box.Scene.Focused = buttons.Default;
  box.Scene.Pressed = -1;
}

}  // namespace

int PlatformX11_MessageBox(void *owner, const char *text, const char *title, unsigned flags, int *result) {
  Box box;
  SetButtons(box, Prompt_ButtonsOf(flags));
  box.Scene.Text = text != nullptr ? text : "";
  box.Scene.Icon = flags & kPromptIconMask;
  if (!Show(box, title, owner)) return 0;
  *result = box.Result;
  return 1;
}

int PlatformX11_PathBox(void *owner, const char *caption, const char *text, const char *start, int kind,
                        char *chosen, int size, int *accepted) {
  Box box;
  SetButtons(box, Prompt_ButtonsOf(kPromptOkCancel));
  box.Scene.Text = text != nullptr ? text : "";
  box.HasField = true;
  box.Kind = kind;
  box.Path = start != nullptr ? start : "";
  box.Caret = box.Path.size();
  if (!Show(box, caption, owner)) return 0;
  *accepted = 0;
  if (box.Result == 1 && box.Path.size() < static_cast<size_t>(size)) {
    memcpy(chosen, box.Path.c_str(), box.Path.size() + 1);
    *accepted = 1;
  }
  return 1;
}

#endif
