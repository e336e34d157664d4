// Headless and scripted prompts. A scripted answer is looked up by the prompt's key.
#include "platform/prompt.h"

#include <sys/stat.h>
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

// A scripted answer for the key, when scripting is on and the key is answered.
static bool ScriptedAnswer(const char *key, char *value, size_t size) {
  const char *mode = getenv("KORVANE_UI");
  const char *answers = getenv("KORVANE_UI_ANSWERS");
  return mode && strcmp(mode, "script") == 0 && answers && FindAnswer(answers, key, value, size);
}

static void Note(const char *title, const char *what, const char *path) {
  char line[8192];
  int length = snprintf(line, sizeof(line), "[%s] %s: %s\n", title ? title : "", what, path);
  if (length > 0) {
    if (length > static_cast<int>(sizeof(line)) - 1) length = sizeof(line) - 1;
    ssize_t ignored = write(2, line, static_cast<size_t>(length));
    (void)ignored;
  }
}

static bool CopyPath(char *chosen, int size, const char *path) {
  size_t length = strlen(path);
  if (size < 1 || length >= static_cast<size_t>(size)) return false;
  memcpy(chosen, path, length + 1);
  return true;
}

// The path a dialog ends with: the scripted answer for its key, else the fallback; null when
// the script cancels.
static const char *DialogChoice(const char *title, const char *key, const char *fallback, char *answer,
                                size_t size) {
  if (ScriptedAnswer(key, answer, size)) {
    if (strcmp(answer, "cancel") == 0) {
      Note(title, key, "cancel");
      return nullptr;
    }
    return answer;
  }
  return fallback ? fallback : "";
}

int Platform_SaveFileDialog(const char *title, const char *proposedPath, char *chosen, int size) {
  if (chosen == nullptr || size < 1) return 0;
  chosen[0] = 0;
  char answer[4096];
  const char *path = DialogChoice(title, "save-file", proposedPath, answer, sizeof(answer));
  if (path == nullptr) return 0;
  if (path[0] == 0 || path[strlen(path) - 1] == '/') {
    Note(title, "save-file", "no file name");
    return 0;
  }
  Note(title, "save-file", path);
  return CopyPath(chosen, size, path) ? 1 : 0;
}

int Platform_FolderDialog(const char *title, const char *startFolder, char *chosen, int size) {
  if (chosen == nullptr || size < 1) return 0;
  chosen[0] = 0;
  char answer[4096];
  const char *path = DialogChoice(title, "select-folder", startFolder, answer, sizeof(answer));
  if (path == nullptr) return 0;
  struct stat status;
  if (path[0] == 0 || stat(path, &status) != 0 || !S_ISDIR(status.st_mode)) {
    Note(title, "select-folder", path[0] ? "not a folder" : "nothing chosen");
    return 0;
  }
  Note(title, "select-folder", path);
  return CopyPath(chosen, size, path) ? 1 : 0;
}
