// Scripted answers to prompts (private to platform/): with KORVANE_UI=script, the answer to the
// prompt of a key is its value in KORVANE_UI_ANSWERS ("exit=yes;overwrite=no;select-folder=/x").
// The buttons of a box's flags are declared in prompt_backend.h.
#pragma once
#include <cstddef>

// true with the value when scripting is on and the key is answered.
bool PlatformPrompt_ScriptedAnswer(const char *key, char *value, size_t size);
// The result a scripted message-box answer names ("yes", "no", "ok", "cancel"); fallback otherwise.
int PlatformPrompt_ResultOf(const char *answer, int fallback);
// true when the script answers the prompt of key; with a null key, when it answers any prompt.
bool PlatformPrompt_IsScripted(const char *key);
// Copies path into chosen whole; false (chosen untouched) when it does not fit in size bytes.
bool PlatformPrompt_CopyPath(char *chosen, int size, const char *path);
