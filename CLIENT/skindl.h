// The download controller: the client's spine. It owns the skin and its window manager, the one
// transfer (the download the skin names), the user parameters and the client options a tracker
// sends; it registers the client's control types and script commands, moves the transfer through
// its states, runs the skin's state scripts and refreshes the main dialog from the engine.
//
// The skin is used only on the thread that created the controller. A state change made on the
// open worker or the engine thread stores the state there and reaches the skin's scripts through
// the skin's post queue, in the order of the changes; while a change's scripts run, the skin sees
// that change's state.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"
#include "runtime/linked.h"

struct BaseStruct;
struct ControlManagerStruct;
struct ControlStruct;
struct IWindow;
struct IWindowManager;
struct ManagerMemberStruct;
struct ManagerStruct;
struct PropertyStruct;
struct RandomStruct;
struct SkinStruct;
struct StringListStruct;
struct TorrentOptionsStruct;
struct TrackerStruct;
struct TrafficShapeClientStruct;
struct WindowManagerStruct;
struct XMLScriptStruct;
struct XMLStruct;

enum SkinDownloadState : int32_t {
  kSkinStateInitializing = 0,
  kSkinStateCreating = 1,
  kSkinStateScanning = 2,
  kSkinStateDownloading = 3,
  kSkinStateCompleted = 4,
  kSkinStateUnnamed = 5,
  kSkinStateFailure = 6,
};

enum SkinDownloadWindowEvent : int32_t {
  kSkinEventInitialized = 0,
  kSkinEventClose = 1,
  kSkinEventMinimize = 2,
  kSkinEventRestore = 3,
};

constexpr int kSkinNameSize = 80;
constexpr int kSkinValueSize = 320;
constexpr int kSkinTextSize = 320;
constexpr int kSkinURLSize = 1024;
constexpr int kSkinCommandLineSize = 10240;
constexpr double kSkinTimeUnknown = 604800;  // one week stands for "unknown"
constexpr int32_t kSkinMaxPeers = 50;

struct SkinDownloadStruct;
typedef int (*SkinDownloadWindowCallback)(SkinDownloadStruct *controller, void *context, int32_t event);

struct SkinUserParamStruct {
  char Name[kSkinNameSize];
  char Value[kSkinValueSize];
  SkinUserParamStruct *Next;
  SkinUserParamStruct *Previous;
};

struct SkinTransferStruct {
  ManagerStruct *Manager;
  // Set by the open worker (Base first), read by the skin's thread and the engine's callbacks.
  std::atomic<ManagerMemberStruct *> Member;
  std::atomic<BaseStruct *> Base;
  TrafficShapeClientStruct *ShapeClient;
  char CommandLine[kSkinCommandLineSize];
  TorrentOptionsStruct *Options;  // owned
  std::atomic<int32_t> State;
  uint32_t AcceleratorAllowed;
  uint32_t Failed;
  uint32_t CheckResult;
  void *OwnerWindow;
  double TimeLeft;
  std::atomic<double> DownloadStart;
  std::atomic<uint32_t> Stopping;  // set first by the stop at exit: an open that ends then stops at once
};

// A program started by "ShellExecute"; "IsProcessOpen" answers only for these.
struct SkinProcessStruct {
  SkinProcessStruct *Next;
  SkinProcessStruct *Previous;
  int Pid;
  uint32_t Ended;
};

// A state change made off the skin's thread, waiting for its scripts there.
struct SkinStateChangeStruct {
  SkinStateChangeStruct *Next;
  SkinStateChangeStruct *Previous;
  int32_t State;
  int32_t Error;  // the torrent helper's last error when the state was stored
};

// A worker thread started by "StartDownload"; every one is joined at exit.
struct SkinWorkerStruct {
  SkinWorkerStruct *Next;
  SkinWorkerStruct *Previous;
  echandle Thread;
};

struct SkinDownloadStruct {
  void *MainWindow;
  void *AppContext;
  WindowManagerStruct *WindowManager;
  SkinStruct *Skin;
  RandomStruct *Random;
  LinkedListStruct Workers;  // "SkinWorkerStructLinked"
  PropertyStruct *Scratch;
  StringListStruct *ClientOptions;
  TrafficShapeClientStruct *ShapeClient;
  int32_t FakeCounter;
  char MetaURL[kSkinURLSize];
  char DownloadURL[kSkinURLSize];
  char URLUniqueID[kSkinURLSize];
  double DampedSpeed;
  void *WindowCallbackContext;
  SkinDownloadWindowCallback WindowCallback;
  uint32_t FakeDownload;
  LinkedListStruct UserParameters;  // "SkinUserParamStructLinked"
  SkinTransferStruct *Transfer;
  // Ours beyond the record: the thread that owns the skin, the worker guard, the main dialog's
  // window for its title, the started programs and the full command line for {Arguments}.
  uint32_t MainThread;
  std::atomic<uint32_t> WorkerRunning;
  IWindow *MainIWindow;
  LinkedListStruct Processes;  // "SkinProcessStructLinked"
  char ProcessCommandLine[1024];
  // A state is stored and, off the skin's thread, queued in one step under StateLock, so the
  // queue keeps the order of the stores. ShownState is the state of the change whose scripts
  // run now on the skin's thread (-1 between changes); only that thread touches it.
  MutexStruct *StateLock;
  LinkedListStruct StateChanges;  // "SkinStateChangeStructLinked"
  int32_t ShownState;
  // The screenshot hook (KORVANE_SCREENSHOT_DIR, see winmain.h): the state of the last frame
  // written (-1 before the first) and when it was written.
  int32_t FrameState;
  double FrameTime;
};

// ---- records and states (skindl.cpp) --------------------------------------------------------

// Over a window manager the environment chooses (headless or X11).
int SkinDownload_Create(SkinDownloadStruct **controller);
// Stops the transfer and joins every worker first; 0 (nothing freed, the handle kept) when a
// worker outlived the stop's wait.
int SkinDownload_Destroy(SkinDownloadStruct **controller);
int SkinDownload_SetAppContext(SkinDownloadStruct *controller, void *context);
int SkinDownload_SetWindowCallback(SkinDownloadStruct *controller, void *context, SkinDownloadWindowCallback function);
// The skin's list file from the container (null: the process-wide one, or the disk when the
// path names a file there); on failure the skin is destroyed.
int SkinDownload_LoadSkin(SkinDownloadStruct *controller, struct FFSStruct *container, const char *listFile);
int SkinDownload_AttachManager(SkinDownloadStruct *controller, ManagerStruct *manager);
// On the skin's thread while a change's scripts run: that change's state; else the stored one.
int SkinDownload_GetState(SkinDownloadStruct *controller, int32_t *state);
// Runs the state scripts on the skin's thread, after those of the changes queued before; called
// elsewhere it posts them there.
int SkinDownload_SetState(SkinDownloadStruct *controller, int32_t state);
// The same unless the stored state is the one named: the test and the change are one step, so
// a change made meanwhile on another thread is never overwritten. 1 when the state changed.
int SkinDownload_SetStateUnless(SkinDownloadStruct *controller, int32_t state, int32_t unless);
// Runs the scripts of every queued change, in order (the post queue does this). 1 when any ran.
int SkinDownload_RunQueuedStates(SkinDownloadStruct *controller);
int SkinDownload_GetBase(SkinDownloadStruct *controller, BaseStruct **base);
int SkinDownload_GetTrafficShapeClient(SkinDownloadStruct *controller, TrafficShapeClientStruct **client);
int SkinDownload_OnComplete(BaseStruct *base, echandle controller);
// The controller behind a script's "SkinDownloadHandle" variable.
int SkinDownload_FromScript(XMLScriptStruct *script, PropertyStruct *property, SkinDownloadStruct **controller);

int SkinDownload_SetControlText(ControlManagerStruct *manager, const char *path, const char *text, PropertyStruct *property);
int SkinDownload_SetControlVisible(ControlManagerStruct *manager, const char *path, uint32_t flag, PropertyStruct *property);
int SkinDownload_SetControlValue(ControlManagerStruct *manager, const char *path, int32_t value, PropertyStruct *property);
// The refresh of the main dialog ("Update"); it also writes the screenshot hook's frames.
int SkinDownload_Update(SkinDownloadStruct *controller, PropertyStruct *scratch);

// Transfer figures: 1, or 0 without a transfer. Direction 1 is download, 0 upload.
int SkinDownload_GetSpeed(SkinDownloadStruct *controller, int direction, uint64_t *speed);
int SkinDownload_GetAverageSpeed(SkinDownloadStruct *controller, int direction, uint64_t *speed);
int SkinDownload_GetDampedSpeed(SkinDownloadStruct *controller, uint64_t *speed);
int SkinDownload_GetTotalBytes(SkinDownloadStruct *controller, uint64_t *bytes);
int SkinDownload_GetBytesLeft(SkinDownloadStruct *controller, uint64_t *bytes);
int SkinDownload_GetShareRatio(SkinDownloadStruct *controller, double *ratio);
int SkinDownload_CountPeers(SkinDownloadStruct *controller, int32_t *seeds, int32_t *leechers);
int SkinDownload_GetDownloadPercent(SkinDownloadStruct *controller, double *percent);
int SkinDownload_GetScanningPercent(SkinDownloadStruct *controller, double *percent);
int SkinDownload_CheckTimeLeft(SkinDownloadStruct *controller, double *seconds);
int SkinDownload_FormatTimeLeft(SkinDownloadStruct *controller, char *buffer, int size);
int SkinDownload_TimeLeftText(SkinDownloadStruct *controller, char *buffer, int size);
// The steps behind them: the estimate from bytes received and left, seconds since Downloading
// began and the average rate (kSkinTimeUnknown while at most 1 MB came in); the duration text
// of {TransferTime}; the language text for a time left.
double SkinDownload_EstimateTimeLeft(uint64_t received, uint64_t left, double elapsed, double averageRate);
int SkinDownload_FormatDuration(double seconds, char *buffer, int size);
void SkinDownload_TimeLeftKey(double seconds, const char **key, const char **defaultText);

// ---- settings, parameters, texts (skindl.cpp) -----------------------------------------------

// 1 with the text of xml.Application.User.<name>; 0 with the buffer untouched.
int SkinDownload_GetUserSetting(SkinStruct *skin, const char *name, char *buffer, int size);
// 1 when the option exists, flag its text equal to "TRUE"; else 0 and flag the default.
int SkinDownload_GetOption(SkinStruct *skin, const char *name, uint32_t defaultFlag, uint32_t *flag);
int SkinDownload_GetOptionText(SkinStruct *skin, const char *name, char *buffer, int size);
int SkinDownload_SetUserParameter(SkinDownloadStruct *controller, const char *name, const char *value);
int SkinDownload_GetUserParameter(SkinDownloadStruct *controller, const char *name, char *buffer, int size);
int SkinDownload_RemoveUserParameter(SkinDownloadStruct *controller, const char *name);
int SkinDownload_GetLanguageText(void *controller, const char *key, char *buffer, int size, const char *defaultText);
// Macros in braces, in place. Inserted values are never expanded again.
int SkinDownload_ExpandText(SkinDownloadStruct *controller, char *buffer, int size);
int SkinDownload_MessageBox(void *owner, const char *key, const char *text, const char *caption, unsigned style,
                            void *controller);

// ---- commands and tracker options (skindl_commands.cpp) -------------------------------------

int SkinDownload_RegisterCommands(SkinDownloadStruct *controller);
int SkinDownload_OnClientOptions(BaseStruct *base, TrackerStruct *tracker, echandle controller, const char *text);
int SkinDownload_SplitOption(const char *text, char *name, int nameSize, char *value, int valueSize);
int SkinDownload_ApplyClientOption(SkinDownloadStruct *controller, BaseStruct *base, const char *name, const char *value);
int SkinDownload_FreeProcesses(SkinDownloadStruct *controller);
// Files of the open download start only in state Completed: 1 unless the path, with links,
// "." and ".." resolved, lies in its output folder before then (logged). resolved gets the path
// to start: the resolved one when it exists.
int SkinDownload_MayStart(SkinDownloadStruct *controller, const char *path, char *resolved, int size);
// Makes the toolkit's "ShellOpen" ask SkinDownload_MayStart.
int SkinDownload_InstallOpenGate(SkinDownloadStruct *controller);
// "ShellExecute": the process record or null, under the rule of SkinDownload_MayStart.
SkinProcessStruct *SkinDownload_ShellExecute(SkinDownloadStruct *controller, const char *file, const char *parameters,
                                             const char *folder);
int SkinDownload_IsProcessOpen(SkinDownloadStruct *controller, void *handle);

// ---- starting, checking, pausing and stopping (skindl_open.cpp) -----------------------------

int SkinDownload_Restart(SkinDownloadStruct *controller);
int SkinDownload_Start(SkinDownloadStruct *controller);
uint32_t SkinDownload_OpenThread(void *controller);
uint32_t SkinDownload_CheckThread(void *controller);
int SkinDownload_FindBaseUrl(SkinStruct *skin, const char *url, char *buffer, int size);
int SkinDownload_HasBaseUrl(SkinStruct *skin, const char *url);
// Resume files in "KorvaneCache" under the per-user temporary folder, only while that folder is
// the user's own and closed to others. 1 when they are on.
int SkinDownload_EnableResumeFiles(ManagerStruct *manager);
// Before a check: a resume file that is not a regular file of this user switches resume files
// off (0); 1 otherwise.
int SkinDownload_CheckResumeFile(ManagerStruct *manager, BaseStruct *base);
int SkinDownload_StartTransfer(SkinDownloadStruct *controller, uint32_t on);
int SkinDownload_Stop(SkinDownloadStruct *controller);
int SkinDownload_SetMaxPeers(SkinDownloadStruct *controller, int32_t count);
int SkinDownload_SetThrottle(SkinDownloadStruct *controller, int direction, int32_t kilobytes);
int SkinDownload_SetSpeedLimit(SkinDownloadStruct *controller, int direction, uint64_t bytes);
int SkinDownload_GetSpeedLimit(SkinDownloadStruct *controller, int direction, uint64_t *bytes);
int SkinDownload_StopTransfer(SkinDownloadStruct *controller);
// The option record's defaults into a new record.
int SkinDownload_CreateOptions(SkinTransferStruct *transfer);
int SkinDownload_DestroyOptions(SkinTransferStruct *transfer);
// Through the option record's message box (owner MainWindow) with the style, once an open has
// copied the override into the record; before that the system's box with plainStyle.
int SkinDownload_OptionsMessageBox(SkinDownloadStruct *controller, const char *key, const char *text,
                                   const char *caption, unsigned style, unsigned plainStyle);
// The record's PromptOnExit, 0 without a record.
int SkinDownload_GetPromptOnExit(SkinDownloadStruct *controller, uint32_t *flag);
// Joins every ended worker; with wait, waits for the running one first (bounded). report 0
// keeps a missed bound out of the log, for a caller that waits again.
int SkinDownload_JoinWorkers(SkinDownloadStruct *controller, uint32_t timeoutMs, int report = 1);
