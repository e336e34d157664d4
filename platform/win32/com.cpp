// COM and OLE for the process, the common controls, the debugger's output and the thread's
// message pump.
#include "platform/winsys.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <commctrl.h>
#include <ole2.h>

void Platform_InitCOM(int32_t *com, int32_t *ole) {
  *com = static_cast<int32_t>(CoInitialize(nullptr));
  *ole = static_cast<int32_t>(OleInitialize(nullptr));
}

void Platform_ExitCOM() {
  OleUninitialize();
  CoUninitialize();
}

int Platform_InitCommonControls() {
  INITCOMMONCONTROLSEX controls = {sizeof(controls), 0x1FFF};
  return InitCommonControlsEx(&controls) ? 1 : 0;
}

// In the code page every debugger reads: the wide call is only converted to it, and under wine
// it reaches no debugger at all.
void Platform_DebugOutput(const char *text) {
  std::wstring wide;
  if (text == nullptr || !Win32_Widen(text, &wide)) return;
  int size = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return;
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, narrow.data(), size, nullptr, nullptr);
  OutputDebugStringA(narrow.c_str());
}

// The skin's windows only queue what their messages bring, so dispatching here, inside a wait of
// the main thread, runs nothing of the program; it answers the messages other threads send.
void Platform_PumpWindowMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE)) {
    if (message.message == WM_CLOSE || message.message == WM_QUIT) return;
    if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}
