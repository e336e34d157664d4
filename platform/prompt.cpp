// Headless and scripted prompts. A scripted answer is looked up by the prompt's key.
#include "platform/prompt.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Finds "key=value" in a ';'-separated list; copies the value.
static bool FindAnswer(const char *answers, const char *key, char *value, size_t size) {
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

static int DefaultButton(unsigned flags) {
  if ((flags & 0xF) == kPromptYesNo) return (flags & kPromptDefaultSecond) ? kPromptResultNo : kPromptResultYes;
  return kPromptResultOk;
}

int Platform_MessageBox(const char *key, const char *text, const char *title, unsigned flags) {
  int result = DefaultButton(flags);
  const char *mode = getenv("KORVANE_UI");
  const char *answers = getenv("KORVANE_UI_ANSWERS");
  char answer[64];
  if (mode && strcmp(mode, "script") == 0 && answers && key && FindAnswer(answers, key, answer, sizeof(answer))) {
    if (strcmp(answer, "yes") == 0) result = kPromptResultYes;
    else if (strcmp(answer, "no") == 0) result = kPromptResultNo;
    else if (strcmp(answer, "ok") == 0) result = kPromptResultOk;
    else if (strcmp(answer, "cancel") == 0) result = kPromptResultCancel;
  }
  // The notice itself always reaches stderr: it is the only trace a headless run keeps.
  char line[8192];
  int length = snprintf(line, sizeof(line), "[%s] %s\n", title ? title : "", text ? text : "");
  if (length > 0) {
    if (length > static_cast<int>(sizeof(line)) - 1) length = sizeof(line) - 1;
    ssize_t ignored = write(2, line, static_cast<size_t>(length));
    (void)ignored;
  }
  return result;
}
