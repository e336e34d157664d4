// The scripted answers, looked up by the prompt's key in a ';'-separated list of key=value, the
// buttons a message box's flags name, and the prompt calls that are the same on every system.
#include "platform/prompt_answers.h"

#include <cstdlib>
#include <cstring>

#include "platform/prompt.h"
#include "platform/prompt_backend.h"

namespace {

bool FindAnswer(const char *answers, const char *key, char *value, size_t size) {
  size_t keyLength = strlen(key);
  const char *at = answers;
  while (at && *at) {
    const char *end = strchr(at, ';');
    size_t length = end ? static_cast<size_t>(end - at) : strlen(at);
    if (length > keyLength && strncmp(at, key, keyLength) == 0 && at[keyLength] == '=') {
      size_t valueLength = length - keyLength - 1;
      if (valueLength >= size) valueLength = size - 1;
      memcpy(value, at + keyLength + 1, valueLength);
      value[valueLength] = 0;
      return true;
    }
    at = end ? end + 1 : nullptr;
  }
  return false;
}

}  // namespace

bool PlatformPrompt_ScriptedAnswer(const char *key, char *value, size_t size) {
  const char *mode = getenv("KORVANE_UI");
  const char *answers = getenv("KORVANE_UI_ANSWERS");
  return key && size > 0 && mode && strcmp(mode, "script") == 0 && answers && FindAnswer(answers, key, value, size);
}

bool PlatformPrompt_IsScripted(const char *key) {
  char value[64];  // only whether there is an answer counts; a longer one is cut, still answered
  const char *mode = getenv("KORVANE_UI");
  const char *answers = getenv("KORVANE_UI_ANSWERS");
  if (key != nullptr) return PlatformPrompt_ScriptedAnswer(key, value, sizeof(value));
  return mode != nullptr && strcmp(mode, "script") == 0 && answers != nullptr && answers[0] != 0;
}

int PlatformPrompt_ResultOf(const char *answer, int fallback) {
  if (strcmp(answer, "yes") == 0) return kPromptResultYes;
  if (strcmp(answer, "no") == 0) return kPromptResultNo;
  if (strcmp(answer, "ok") == 0) return kPromptResultOk;
  if (strcmp(answer, "cancel") == 0) return kPromptResultCancel;
  return fallback;
}

bool PlatformPrompt_CopyPath(char *chosen, int size, const char *path) {
  size_t length = strlen(path);
  if (size < 1 || length >= static_cast<size_t>(size)) return false;
  memcpy(chosen, path, length + 1);
  return true;
}

PromptButtons Prompt_ButtonsOf(unsigned flags) {
  PromptButtons buttons = {};
  switch (flags & kPromptButtonMask) {
    case kPromptOkCancel:
      buttons = {2, {"OK", "Cancel"}, {kPromptResultOk, kPromptResultCancel}, 0};
      break;
    case kPromptYesNoCancel:
      buttons = {3, {"Yes", "No", "Cancel"}, {kPromptResultYes, kPromptResultNo, kPromptResultCancel}, 0};
      break;
    case kPromptYesNo:
      buttons = {2, {"Yes", "No"}, {kPromptResultYes, kPromptResultNo}, 0};
      break;
    default:
      buttons = {1, {"OK"}, {kPromptResultOk}, 0};
      break;
  }
  // A default the set does not have falls back to the first button, as the system's box does.
  int wanted = (flags & kPromptDefaultThird) ? 2 : (flags & kPromptDefaultSecond) ? 1 : 0;
  buttons.Default = wanted < buttons.Count ? wanted : 0;
  return buttons;
}

int Prompt_EscapeResult(const PromptButtons &buttons) {
  int result = buttons.Results[0];
  for (int i = 0; i < buttons.Count; i++) {
    if (buttons.Results[i] == kPromptResultCancel) return kPromptResultCancel;
    if (buttons.Results[i] == kPromptResultNo) result = kPromptResultNo;
  }
  return result;
}

int Platform_MessageBox(const char *key, const char *text, const char *title, unsigned flags) {
  return Platform_MessageBoxFor(nullptr, key, text, title, flags);
}
