// The scripted answers, looked up by the prompt's key in a ';'-separated list of key=value.
#include "platform/prompt_answers.h"

#include <cstdlib>
#include <cstring>

#include "platform/prompt.h"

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

int PlatformPrompt_ResultOf(const char *answer, int fallback) {
  if (strcmp(answer, "yes") == 0) return kPromptResultYes;
  if (strcmp(answer, "no") == 0) return kPromptResultNo;
  if (strcmp(answer, "ok") == 0) return kPromptResultOk;
  if (strcmp(answer, "cancel") == 0) return kPromptResultCancel;
  return fallback;
}
