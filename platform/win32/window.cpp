// The native window layer's Win32 backend: each skin window is a borderless popup with per-pixel
// alpha (WS_EX_LAYERED) whose whole image goes to the system with UpdateLayeredWindow from a DIB
// section of premultiplied 32-bit pixels. The window procedure turns the system's messages into
// the layer's events, queued until the display hands them out; activation the program itself
// asks for is not reported back. The icons reach a window with WM_SETICON.
#include "platform/nativewindow_backend.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <windowsx.h>

#include <cstring>
#include <deque>
#include <new>

namespace {

constexpr wchar_t kDefaultClass[] = L"NativeRenderSiteClass";

struct Win32Display {
  std::deque<PlatformWindowEvent> Events;
  int Echo = 0;  // while the program itself changes activation
  std::wstring ClassName;
};

struct Win32Window {
  HBITMAP Bitmap = nullptr;
  void *Bits = nullptr;
  int32_t Width = 0, Height = 0;
  HICON Icons[2] = {nullptr, nullptr};
};

Win32Display *StateOf(PlatformDisplay *display) { return static_cast<Win32Display *>(display->Native); }
HWND HandleOf(PlatformWindow *window) { return reinterpret_cast<HWND>(window->Native); }
Win32Window *DataOf(PlatformWindow *window) { return static_cast<Win32Window *>(window->NativeData); }

void Queue(PlatformWindow *window, int32_t kind, int32_t code = 0, int32_t x = 0, int32_t y = 0) {
  StateOf(window->Display)->Events.push_back({kind, window->User, code, x, y});
}

// The mouse messages as the layer numbers them: a double click is a second press.
int MouseCode(UINT message) {
  switch (message) {
    case WM_MOUSEMOVE: return 0;
    case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: return 1;
    case WM_LBUTTONUP: return 2;
    case WM_RBUTTONDOWN: case WM_RBUTTONDBLCLK: return 3;
    case WM_RBUTTONUP: return 4;
    case WM_MBUTTONDOWN: case WM_MBUTTONDBLCLK: return 5;
    case WM_MBUTTONUP: return 6;
    default: return -1;
  }
}

LRESULT CALLBACK WindowProcedure(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *window = reinterpret_cast<PlatformWindow *>(GetWindowLongPtrW(handle, GWLP_USERDATA));
  if (window == nullptr) return DefWindowProcW(handle, message, wParam, lParam);
  switch (message) {
    case WM_NCHITTEST: return HTCLIENT;  // the whole window is client area
    case WM_NCPAINT: return 0;
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      // The image comes only from rendering.
      PAINTSTRUCT paint;
      BeginPaint(handle, &paint);
      EndPaint(handle, &paint);
      return 0;
    }
    case WM_CLOSE: return 0;  // the system's close command arrives as WM_SYSCOMMAND
    case WM_ACTIVATE: {
      WORD state = LOWORD(wParam);
      if (StateOf(window->Display)->Echo) return 0;
      if (state == WA_ACTIVE || state == WA_CLICKACTIVE) Queue(window, kPlatformEventFocusIn);
      if (state == WA_INACTIVE) Queue(window, kPlatformEventFocusOut);
      return 0;
    }
    case WM_SYSCOMMAND:
      switch (wParam & 0xFFF0) {
        case SC_MINIMIZE: Queue(window, kPlatformEventMinimize); return 0;
        case SC_RESTORE: Queue(window, kPlatformEventRestore); return 0;
        case SC_CLOSE: Queue(window, kPlatformEventClose); return 0;
        default: break;
      }
      break;
    default: {
      int code = MouseCode(message);
      if (code < 0) break;
      // Client coordinates to the screen, then relative to the window's own rectangle.
      POINT point = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      RECT area;
      if (!ClientToScreen(handle, &point) || !GetWindowRect(handle, &area)) return 0;
      Queue(window, kPlatformEventMouse, code, point.x - area.left, point.y - area.top);
      return 0;
    }
  }
  return DefWindowProcW(handle, message, wParam, lParam);
}

bool RegisterClassOf(const std::wstring &name) {
  WNDCLASSEXW existing;
  if (GetClassInfoExW(GetModuleHandleW(nullptr), name.c_str(), &existing)) return true;
  WNDCLASSEXW kind;
  memset(&kind, 0, sizeof(kind));
  kind.cbSize = sizeof(kind);
  kind.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  kind.lpfnWndProc = WindowProcedure;
  kind.cbWndExtra = sizeof(void *);
  kind.hInstance = GetModuleHandleW(nullptr);
  kind.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  kind.lpszClassName = name.c_str();
  return RegisterClassExW(&kind) != 0;
}

// ---- the backend -------------------------------------------------------------------------------

int Win32Close(PlatformDisplay *display) {
  delete StateOf(display);
  display->Native = nullptr;
  return 1;
}

// Hands out the oldest event; dispatches the messages waiting first, then waits for the next one
// (or for the watched wake-up) up to the time given.
int Win32NextEvent(PlatformDisplay *display, double seconds, int watched, PlatformWindowEvent *event) {
  Win32Display *state = StateOf(display);
  MSG message;
  for (;;) {
    while (state->Events.empty() && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (!state->Events.empty()) {
      *event = state->Events.front();
      state->Events.pop_front();
      return 1;
    }
    if (seconds >= 0 && seconds < 0.001) return 0;
    DWORD wait = seconds < 0 ? INFINITE : static_cast<DWORD>(seconds * 1000);
    HANDLE wake = Win32_WordHandle(watched);
    DWORD woke = MsgWaitForMultipleObjects(watched >= 0 ? 1 : 0, &wake, FALSE, wait, QS_ALLINPUT);
    if (woke == WAIT_TIMEOUT || woke == WAIT_FAILED) return 0;
    if (watched >= 0 && woke == WAIT_OBJECT_0) return 0;  // posted work waits for the caller
    seconds = 0;  // a message came: take what it brought, do not wait again
  }
}

int Win32CreateWindow(PlatformDisplay *display, PlatformWindow *window) {
  Win32Display *state = StateOf(display);
  std::wstring className = state->ClassName;
  if (display->WindowClass[0] != 0) Win32_Widen(display->WindowClass, &className);
  if (!RegisterClassOf(className)) return 0;
  auto *data = new (std::nothrow) Win32Window();
  if (data == nullptr) return 0;
  HWND handle = CreateWindowExW(WS_EX_LAYERED, className.c_str(), L"", WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0,
                                0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (handle == nullptr) {
    delete data;
    return 0;
  }
  window->Native = reinterpret_cast<uintptr_t>(handle);
  window->NativeData = data;
  SetWindowLongPtrW(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  return 1;
}

void Win32DestroyWindow(PlatformDisplay *display, PlatformWindow *window) {
  HWND handle = HandleOf(window);
  // Detached first: the messages of its end reach no record that is going.
  SetWindowLongPtrW(handle, GWLP_USERDATA, 0);
  DestroyWindow(handle);
  Win32Window *data = DataOf(window);
  if (data->Bitmap != nullptr) DeleteObject(data->Bitmap);
  for (HICON icon : data->Icons) {
    if (icon != nullptr) DestroyIcon(icon);
  }
  delete data;
  window->NativeData = nullptr;
  auto &events = StateOf(display)->Events;
  for (auto it = events.begin(); it != events.end();) {
    it = it->User == window->User ? events.erase(it) : it + 1;
  }
}

int Win32SetRect(PlatformWindow *window) {
  return SetWindowPos(HandleOf(window), nullptr, window->X, window->Y, window->Width, window->Height,
                      SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOOWNERZORDER)
             ? 1
             : 0;
}

int Win32SetVisible(PlatformWindow *window) {
  ShowWindow(HandleOf(window), window->Visible ? SW_SHOWNOACTIVATE : SW_HIDE);
  return 1;
}

int Win32SetActive(PlatformWindow *window, uint32_t flag) {
  Win32Display *state = StateOf(window->Display);
  state->Echo++;
  HWND handle = HandleOf(window);
  if (flag) {
    if (!IsWindowVisible(handle)) ShowWindow(handle, SW_SHOWNOACTIVATE);
    SetForegroundWindow(handle);
    SetActiveWindow(handle);
  } else if (GetForegroundWindow() == handle) {
    SetForegroundWindow(GetDesktopWindow());
  }
  state->Echo--;
  return 1;
}

int Win32SetCapture(PlatformWindow *window, uint32_t flag) {
  if (flag) {
    SetCapture(HandleOf(window));
  } else if (GetCapture() == HandleOf(window)) {
    ReleaseCapture();
  }
  return 1;
}

int Win32SetMinimized(PlatformWindow *window, uint32_t flag) {
  HWND handle = HandleOf(window);
  if (flag && GetCapture() == handle) ReleaseCapture();
  ShowWindow(handle, flag ? SW_MINIMIZE : SW_RESTORE);
  return 1;
}

int Win32SetTitle(PlatformWindow *window, const char *text) {
  std::wstring wide;
  Win32_Widen(text != nullptr ? text : "", &wide);
  return SetWindowTextW(HandleOf(window), wide.c_str()) ? 1 : 0;
}

// The last image, top-down and premultiplied as the layer keeps it, into the window's DIB
// section (made again when the size changes) and on to the system.
int Win32Present(PlatformWindow *window) {
  Win32Window *data = DataOf(window);
  int32_t width = window->ImageWidth, height = window->ImageHeight;
  if (width < 1 || height < 1) return 1;
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return 0;
  HDC memory = CreateCompatibleDC(screen);
  if (memory == nullptr) {
    ReleaseDC(nullptr, screen);
    return 0;
  }
  if (data->Bitmap == nullptr || data->Width != width || data->Height != height) {
    if (data->Bitmap != nullptr) DeleteObject(data->Bitmap);
    BITMAPINFO info;
    memset(&info, 0, sizeof(info));
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // rows top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    info.bmiHeader.biXPelsPerMeter = info.bmiHeader.biYPelsPerMeter = 2880;
    data->Bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &data->Bits, nullptr, 0);
    data->Width = data->Bitmap != nullptr ? width : 0;
    data->Height = data->Bitmap != nullptr ? height : 0;
  }
  int result = 0;
  if (data->Bitmap != nullptr) {
    memcpy(data->Bits, window->Image, static_cast<size_t>(width) * height * 4);
    HGDIOBJ previous = SelectObject(memory, data->Bitmap);
    POINT position = {window->X, window->Y}, source = {0, 0};
    SIZE size = {width, height};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    result = UpdateLayeredWindow(HandleOf(window), nullptr, &position, &size, memory, &source, 0, &blend, ULW_ALPHA)
                 ? 1
                 : 0;
    // Out of memory is not worth failing a frame for; the next one tries again.
    DWORD error = GetLastError();
    if (!result && (error == 0 || error == ERROR_NOT_ENOUGH_MEMORY)) result = 1;
    SelectObject(memory, previous);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return result;
}

// An icon from straight-alpha ARGB words, rows top-down: a 32-bit colour bitmap beside an empty
// mask, as CreateIconIndirect takes per-pixel alpha.
HICON MakeIcon(const uint32_t *pixels, int32_t width, int32_t height) {
  BITMAPV5HEADER header;
  memset(&header, 0, sizeof(header));
  header.bV5Size = sizeof(header);
  header.bV5Width = width;
  header.bV5Height = -height;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  HDC screen = GetDC(nullptr);
  void *bits = nullptr;
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO *>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  memcpy(bits, pixels, static_cast<size_t>(width) * height * 4);
  HBITMAP mask = CreateBitmap(width, height, 1, 1, nullptr);
  ICONINFO info = {TRUE, 0, 0, mask, colour};
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(colour);
  if (mask != nullptr) DeleteObject(mask);
  return icon;
}

int Win32SetIcons(PlatformWindow *window) {
  Win32Window *data = DataOf(window);
  int result = 1;
  for (int which = 0; which < 2; which++) {
    if (window->Icons[which] == nullptr) continue;
    HICON icon = MakeIcon(window->Icons[which], window->IconWidth[which], window->IconHeight[which]);
    if (icon == nullptr) {
      result = 0;
      continue;
    }
    SendMessageW(HandleOf(window), WM_SETICON, which ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    if (data->Icons[which] != nullptr) DestroyIcon(data->Icons[which]);
    data->Icons[which] = icon;
  }
  return result;
}

// A system message box runs its own loop over every window of its thread: nothing to do here.
void Win32PumpModal(PlatformDisplay *) {}

const PlatformDisplayBackend kWin32Backend = {
    Win32Close,      Win32NextEvent,     Win32CreateWindow, Win32DestroyWindow, Win32SetRect,
    Win32SetVisible, Win32SetActive,     Win32SetCapture,   Win32SetMinimized,  Win32SetTitle,
    Win32Present,    Win32SetIcons,      Win32PumpModal,
};

}  // namespace

// The desktop is there unless the program runs where no window can be made (wine without an X
// server): a probe window tells.
int PlatformSystem_Open(PlatformDisplay *display, const char *name) {
  (void)name;
  auto *state = new (std::nothrow) Win32Display();
  if (state == nullptr) return 0;
  state->ClassName = kDefaultClass;
  if (!RegisterClassOf(state->ClassName)) {
    delete state;
    return 0;
  }
  HWND probe = CreateWindowExW(WS_EX_LAYERED, state->ClassName.c_str(), L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr) {
    delete state;
    return 0;
  }
  DestroyWindow(probe);
  display->Backend = &kWin32Backend;
  display->Headless = 0;
  display->ScreenWidth = GetSystemMetrics(SM_CXSCREEN);
  display->ScreenHeight = GetSystemMetrics(SM_CYSCREEN);
  display->Native = state;
  return 1;
}

// The system's own windows are wanted unless the run asks for the headless backend.
const char *PlatformSystem_DisplayName() { return ""; }

const char *PlatformSystem_BackendName() { return "Win32"; }
