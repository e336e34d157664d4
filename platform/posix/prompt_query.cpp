// Whether a prompt can reach someone: callers that would ask the same question again need to
// know that an answer can change, else a run nobody answers repeats it without end.
#include <cstdlib>
#include <cstring>

#include "platform/nativewindow.h"
#include "platform/prompt.h"

static bool ScriptMode() {
  const char *mode = getenv("KORVANE_UI");
  return mode != nullptr && strcmp(mode, "script") == 0;
}

static bool Scripted(const char *key) {
  const char *answers = getenv("KORVANE_UI_ANSWERS");
  if (!ScriptMode() || answers == nullptr || answers[0] == 0) return false;
  if (key == nullptr) return true;
  size_t length = strlen(key);
  for (const char *at = answers; at != nullptr && *at != 0;) {
    if (strncmp(at, key, length) == 0 && at[length] == '=') return true;
    at = strchr(at, ';');
    if (at != nullptr) at++;
  }
  return false;
}

static bool DisplayOpens() {
  const char *name = PlatformDisplay_WantedName();
  if (name == nullptr) return false;
  PlatformDisplay *display = nullptr;
  if (!PlatformDisplay_OpenX11(&display, name)) return false;
  PlatformDisplay_Close(&display);
  return true;
}

// A scripted run never shows a prompt on the display: only its answers count there.
int Platform_CanPromptUser(const char *key) { return Scripted(key) || (!ScriptMode() && DisplayOpens()) ? 1 : 0; }
