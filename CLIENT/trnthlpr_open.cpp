// The torrent helper's process-wide words and the folder record of the open step. The words are
// written at creation and at each open and read on the worker; the open runs on one worker at a
// time, so they take no lock beyond being atomic.
#include "CLIENT/trnthlpr_open.h"

#include <atomic>

#include "platform/file.h"
#include "platform/prompt.h"
#include "runtime/file.h"
#include "runtime/str.h"

namespace {
std::atomic<int32_t> gLastError{0};
std::atomic<void *> gTextContext{nullptr};
std::atomic<TorrentHelperTextCallback> gTextCallback{nullptr};
std::atomic<void *> gBoxContext{nullptr};
std::atomic<TorrentHelperMessageBox> gBox{nullptr};
}  // namespace

int TorrentHelper_GetText(const char *key, char *buffer, int size, const char *defaultText) {
  CORE_CHECK_POINTER(key);
  CORE_CHECK_POINTER(buffer);
  TorrentHelperTextCallback callback = gTextCallback;
  if (callback != nullptr) return callback(gTextContext, key, buffer, size, defaultText);
  String_CopyN(buffer, defaultText != nullptr ? defaultText : "", size);
  return 1;
}

int TorrentHelper_SetTextCallback(void *context, TorrentHelperTextCallback function) {
  gTextContext = context;
  gTextCallback = function;
  return 1;
}

int TorrentHelper_SetMessageBox(void *context, TorrentHelperMessageBox function) {
  gBoxContext = context;
  gBox = function;
  return 1;
}

int TorrentHelper_GetMessageBox(void **context, TorrentHelperMessageBox *function) {
  CORE_CHECK_POINTER(context);
  CORE_CHECK_POINTER(function);
  *context = gBoxContext;
  *function = gBox;
  return 1;
}

int TorrentHelper_MessageBox(void *owner, const char *key, const char *text, const char *caption, unsigned style) {
  TorrentHelperMessageBox box = gBox;
  if (box != nullptr) return box(owner, key, text, caption, style, gBoxContext);
  return Platform_MessageBox(key, text, caption, style);
}

int TorrentHelper_GetLastError(int32_t *error) {
  CORE_CHECK_POINTER(error);
  *error = gLastError;
  return 1;
}

int TorrentHelper_SetLastError(int32_t error) {
  gLastError = error;
  return 1;
}

int TorrentHelper_GetFreeSpace(int64_t *bytes, const char *folder) {
  CORE_CHECK_POINTER(bytes);
  CORE_CHECK_POINTER(folder);
  *bytes = 0;
  return File_GetFreeSpace(folder, bytes);
}

int TorrentHelper_IsCleanAbsolute(const char *path) {
  CORE_CHECK_POINTER(path);
  int root = PlatformFile_RootLength(path);
  if (root == 0) return 0;
  // Every component after the root, each behind its '/'.
  for (const char *at = path + root - 1; *at != 0; at++) {
    if (at[0] != '/' || at[1] != '.') continue;
    if (at[2] == 0 || at[2] == '/') return 0;
    if (at[2] == '.' && (at[3] == 0 || at[3] == '/')) return 0;
  }
  return 1;
}

int TorrentHelper_CreateFolder(TorrentHelperFolders *created, const char *folder) {
  CORE_CHECK_POINTER(created);
  CORE_CHECK_POINTER(folder);
  char path[kFilePathSize];
  if (!String_CopyN(path, folder, sizeof(path)) || !TorrentHelper_IsCleanAbsolute(path)) return 0;
  int length = String_Length(path);
  int root = PlatformFile_RootLength(path);
  while (length > root && path[length - 1] == '/') path[--length] = 0;
  // Each level below the root: the ones that exist are passed, the missing ones made and recorded.
  for (int at = root; at <= length; at++) {
    if (path[at] != '/' && path[at] != 0) continue;
    char saved = path[at];
    path[at] = 0;
    PlatformFileInfo info;
    int error = 0;
    if (PlatformFile_Stat(path, &info, &error)) {
      if (!info.IsFolder) {
        Core_Print("Not a folder [%s]\n", static_cast<const char *>(path));
        return 0;
      }
    } else if (PlatformFile_MakeFolder(path, &error)) {
      if (created->Count < kTorrentHelperMaxCreated) {
        String_CopyN(created->Path[created->Count++], path, sizeof(created->Path[0]));
      }
    } else {
      Core_Print("Unable to create folder [%s] (%d)\n", static_cast<const char *>(path), error);
      return 0;
    }
    path[at] = saved;
  }
  return 1;
}

int TorrentHelper_DeleteFolder(TorrentHelperFolders *created) {
  CORE_CHECK_POINTER(created);
  int all = 1;
  while (created->Count > 0) {
    const char *path = created->Path[created->Count - 1];
    int error = 0;
    Core_Print("Removing temp [%s]\n", path);
    if (!PlatformFile_RemoveFolder(path, &error)) {
      // Something is in it now: it and the levels above it stay.
      all = 0;
      break;
    }
    created->Count--;
  }
  created->Count = 0;
  return all;
}
