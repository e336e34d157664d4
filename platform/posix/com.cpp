// Linux has no COM, OLE or common controls: starting them succeeds and does nothing. The
// debugger's stand-in is the standard error stream.
#include <cstring>

#include "platform/console.h"
#include "platform/winsys.h"

void Platform_InitCOM(int32_t *com, int32_t *ole) {
  *com = 0;
  *ole = 0;
}

void Platform_ExitCOM() {}

int Platform_InitCommonControls() { return 1; }

void Platform_PumpWindowMessages() {}

void Platform_DebugOutput(const char *text) {
  if (text != nullptr) Platform_LogWrite(2, text, static_cast<int>(strlen(text)));
}
