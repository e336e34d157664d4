// Top-level windows of the desktop through User32: found by class and title, brought forward,
// measured and moved.
#include "platform/winsys.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <cstring>

namespace {

struct Search {
  std::wstring Title, Class;
  HWND Found;
};

// The class is tested first; an empty text matches any window.
BOOL CALLBACK Match(HWND window, LPARAM context) {
  auto *search = reinterpret_cast<Search *>(context);
  wchar_t text[312];
  if (!search->Class.empty()) {
    if (GetClassNameW(window, text, 312) == 0 || _wcsicmp(text, search->Class.c_str()) != 0) return TRUE;
  }
  if (!search->Title.empty()) {
    text[0] = 0;
    GetWindowTextW(window, text, 312);
    if (_wcsicmp(text, search->Title.c_str()) != 0) return TRUE;
  }
  search->Found = window;
  return FALSE;
}

}  // namespace

int Platform_FindWindow(const char *title, const char *windowClass, void **window) {
  *window = nullptr;
  Search search{{}, {}, nullptr};
  Win32_Widen(title != nullptr ? title : "", &search.Title);
  Win32_Widen(windowClass != nullptr ? windowClass : "", &search.Class);
  EnumWindows(Match, reinterpret_cast<LPARAM>(&search));
  *window = search.Found;
  return search.Found != nullptr ? 1 : 0;
}

int Platform_ActivateWindow(void *window) {
  HWND handle = static_cast<HWND>(window);
  if (handle == nullptr || !IsWindow(handle)) return 0;
  if (IsIconic(handle)) ShowWindow(handle, SW_RESTORE);
  return SetForegroundWindow(handle) ? 1 : 0;
}

int Platform_GetWindowRect(void *window, PlatformWindowRect *rect) {
  if (window == nullptr) {
    // The virtual screen; the desktop window's size where it has no extent.
    rect->X = GetSystemMetrics(SM_XVIRTUALSCREEN);
    rect->Y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    rect->Width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    rect->Height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (rect->Width < 1 || rect->Height < 1) {
      RECT desktop;
      if (!GetWindowRect(GetDesktopWindow(), &desktop)) return 0;
      rect->Width = desktop.right - desktop.left;
      rect->Height = desktop.bottom - desktop.top;
    }
    return 1;
  }
  RECT area;
  if (!GetWindowRect(static_cast<HWND>(window), &area)) return 0;
  rect->X = area.left;
  rect->Y = area.top;
  rect->Width = area.right - area.left;
  rect->Height = area.bottom - area.top;
  return 1;
}

int Platform_MoveWindow(void *window, int32_t x, int32_t y, int32_t width, int32_t height) {
  UINT flags = SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOACTIVATE;
  if (width < 1 || height < 1) flags |= SWP_NOSIZE;
  return SetWindowPos(static_cast<HWND>(window), nullptr, x, y, width, height, flags) ? 1 : 0;
}
