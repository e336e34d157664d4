// The torrent helper's open and stop steps: the process-wide last error, text callback and
// message-box override, free space, the record of folders an open created (removed again only
// when empty), and the open, save-path check and stop of one download over the option record.
#pragma once
#include <cstdint>

#include "CLIENT/trnthlpr.h"
#include "runtime/core.h"

struct BaseStruct;
struct FileListStruct;
struct FileStruct;
struct ManagerMemberStruct;
struct ManagerStruct;
struct TorrentOptionsStruct;

enum TorrentHelperError : int32_t {
  kTorrentHelperNoError = 0,
  kTorrentHelperLoadFailed = 1001,
  kTorrentHelperDuplicate = 1002,
  kTorrentHelperCancelled = 1003,
};

// Text callback: (context, key, buffer, size, default text). Without one the default is copied.
typedef int (*TorrentHelperTextCallback)(void *context, const char *key, char *buffer, int size,
                                         const char *defaultText);
// Message-box override: (owner, prompt key, text, caption, style, context) -> the box's result.
// The prompt keys, as KORVANE_UI_ANSWERS answers them (platform/prompt.h): "exit" (yes/no),
// "overwrite" (yes/no), "disk-space" and "conflict" (ok/cancel), and for the dialogs
// "select-folder" and "save-file" (a path, or "cancel").
typedef TorrentHelperMessageBoxFunction TorrentHelperMessageBox;

constexpr unsigned kTorrentHelperOverwriteStyle = 0x1134;  // Yes/No, exclamation, second default, system-modal
constexpr unsigned kTorrentHelperNoticeStyle = 0x1030;     // OK, exclamation, system-modal
// How long the stop at exit waits for a worker that still runs.
constexpr uint32_t kThreadWaitBound = 120000;

int TorrentHelper_GetText(const char *key, char *buffer, int size, const char *defaultText);
int TorrentHelper_SetTextCallback(void *context, TorrentHelperTextCallback function);
int TorrentHelper_SetMessageBox(void *context, TorrentHelperMessageBox function);
// The override installed now (null when none).
int TorrentHelper_GetMessageBox(void **context, TorrentHelperMessageBox *function);
// The override's result, or the prompt layer's without one.
int TorrentHelper_MessageBox(void *owner, const char *key, const char *text, const char *caption, unsigned style);
int TorrentHelper_GetLastError(int32_t *error);
int TorrentHelper_SetLastError(int32_t error);
int TorrentHelper_GetFreeSpace(int64_t *bytes, const char *folder);

// The folder levels one open step created, deepest last.
constexpr int kTorrentHelperMaxCreated = 16;
struct TorrentHelperFolders {
  int32_t Count;
  char Path[kTorrentHelperMaxCreated][320];
};
// Creates the folder and its missing parents (0700 is not asked: the user's umask holds),
// recording every level it made. 1 when the folder exists afterwards.
int TorrentHelper_CreateFolder(TorrentHelperFolders *created, const char *folder);
// Removes the recorded levels deepest first with rmdir only: a level that is not empty stays,
// and so does every level above it. Nothing else is ever deleted.
int TorrentHelper_DeleteFolder(TorrentHelperFolders *created);
// 1 when the path is absolute and holds no "." or ".." component.
int TorrentHelper_IsCleanAbsolute(const char *path);

// Needs the option record of the transfer options module.
int TorrentHelper_Open(void *owner, const char *commandLine, ManagerStruct *manager, TorrentOptionsStruct *options,
                       ManagerMemberStruct **member, int64_t *existing);
// dialogs: the folder and save dialogs the open step asked so far (kept up to date), or null.
int TorrentHelper_CheckSavePath(FileListStruct *list, FileStruct *file, int64_t expected, char *folder, void *owner,
                                TorrentOptionsStruct *options, int64_t *freeBytes, int *dialogs = nullptr);
int TorrentHelper_Stop(ManagerStruct *manager, ManagerMemberStruct *member, TorrentOptionsStruct *options);
int TorrentHelper_LoadAccelerator(BaseStruct *base, const char *folder);
