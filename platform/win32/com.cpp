// COM and OLE for the process, the common controls, and the debugger's output.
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

void Platform_DebugOutput(const char *text) {
  std::wstring wide;
  if (text != nullptr && Win32_Widen(text, &wide)) OutputDebugStringW(wide.c_str());
}
