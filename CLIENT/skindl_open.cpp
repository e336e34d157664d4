// Starting, opening, checking, pausing and stopping the transfer. Everything that touches the
// transfer options record lives in this file, which needs the transfer options module.
#include "CLIENT/skindl.h"

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/manager.h"
#include "CLIENT/trnthlpr_open.h"
#include "runtime/thread.h"
#include "BASE/alert.h"
#include "SHARED/strhlpr.h"
#include "runtime/bitfield.h"

#include <cstring>

#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/kickstrt.h"
#include "BASE/cache.h"
#include "BASE/dht.h"
#include "BASE/picker.h"
#include "BASE/tracker.h"
#include "BASE/urllist.h"
#include "BASE/webbase.h"
#include "BASE/webpeer.h"
#include "CLIENT/trafshcl.h"
#include "CLIENT/trnthlpr.h"
#include "SHARED/tshlpr.h"
#include "platform/file.h"
#include "platform/prompt.h"
#include "platform/winsys.h"
#include "runtime/cmdline.h"
#include "runtime/file.h"
#include "runtime/str.h"
#include "runtime/winsys.h"
#include "runtime/xml.h"
#include "skin/skin.h"

namespace {

constexpr int kPathSize = kFilePathSize;
// The length of one wait in SkinDownload_StopTransfer. The abort events are set again between two
// waits, so this also bounds how long a download made late in an open runs before it is aborted.
constexpr uint32_t kStopSliceMs = 100;

// Makes the folder end with '/'; 0 when it does not fit.
int EndWithSeparator(char *folder, int size) {
  int length = String_Length(folder);
  // An empty folder counts as done and stays empty: a separator here would turn "no folder" into
  // the root "/". The callers that need a real folder test the text again.
  if (length == 0 || folder[length - 1] == '/') return 1;
  // Room is needed for the separator and the terminator. With a size of 8, six characters still
  // fit (written at 6 and 7), while seven are refused and the text stays as it was.
  if (length + 2 > size) return 0;
  folder[length] = '/';
  folder[length + 1] = 0;
  return 1;
}

// The save folder as the open will use it: macros expanded when the skin's setting may hold
// them, '/'-normalised, with a trailing separator, and absolute. 0 (with a log line) for
// anything else.
int PrepareFolder(SkinDownloadStruct *c, const char *from, char *folder, int size, int expand = 1) {
  char text[kPathSize];
  String_CopyN(text, from, sizeof(text));
  // Macros are expanded before the path is normalised, so separators that come in with a macro's
  // value are normalised too, and the checks below see the final text.
  if (expand) SkinDownload_ExpandText(c, text, sizeof(text));
  File_NormalizePath(text, 1);
  if (!TorrentHelper_IsCleanAbsolute(text) || !EndWithSeparator(text, sizeof(text))) {
    Core_Print("Save folder is not an absolute path [%s]\n", static_cast<const char *>(text));
    return 0;
  }
  // The work is done in a local copy and the caller's folder is written only here, so a refused
  // path leaves the earlier content of the folder alone. Callers must go by the result, not by the
  // text.
  return String_CopyN(folder, text, size);
}

// The skin's suggestion, else (not absolute once expanded, as "{UserDocuments}" without a home
// folder) the user's documents or home folder. 0 with a log line when there is none.
int SuggestFolder(SkinDownloadStruct *c, const char *suggestion, char *folder, int size) {
  if (PrepareFolder(c, suggestion, folder, size)) return 1;
  char fallback[kPathSize] = {};
  for (int id : {kFolderDocuments, kFolderProfile}) {
    // The documents folder is tried before the home folder, and the first one that passes wins.
    // Expansion is off because these paths come from the system, not from the skin, and a brace in
    // them is part of a name.
    if (WinSys_GetSpecialFolder(id, fallback, sizeof(fallback)) && PrepareFolder(c, fallback, folder, size, 0)) {
      Core_Print("SuggestedOutputPath [%s] is not an absolute folder: [%s] instead\n", suggestion, folder);
      return 1;
    }
  }
  Alert_Post(kAlertError, kAlertLevelNormal,
             "No folder for the download: SuggestedOutputPath [%s] is not an absolute folder, and this user has no "
             "documents or home folder",
             suggestion);
  return 0;
}

// Every worker thread of the controller starts here. The worker's record belongs to the Workers
// list from then on, until a later call of this function or SkinDownload_JoinWorkers joins the
// thread and deletes the record.
void AddWorker(SkinDownloadStruct *c, ThreadEntry entry) {
  // Ended workers are joined as new ones start, so the list stays short.
  for (SkinWorkerStruct *w = Linked_First(SkinWorkerStruct, &c->Workers); w != nullptr;) {
    // The successor is read first, since the record may be deleted below.
    SkinWorkerStruct *next = w->Next;
    // A wait of 0 ms only asks whether the thread has ended, so a worker that still runs is left
    // in the list and does not hold up the caller.
    if (Thread_Wait(w->Thread, 0)) {
      Thread_CloseHandle(&w->Thread);
      Linked_Remove(SkinWorkerStruct, &c->Workers, w);
      MEMORY_DELETE(w);
    }
    w = next;
  }
  SkinWorkerStruct *worker = MEMORY_NEW(SkinWorkerStruct);
  // The flag is raised before the thread exists. A short worker may end and clear it before
  // Thread_Create returns; raised afterwards, it would stay 1 with no worker running, and
  // SkinDownload_Restart would then do nothing. A failed creation takes it back.
  c->WorkerRunning = 1;
  if (!Thread_Create(&worker->Thread, c, entry)) {
    Core_Print("Unable to start the download worker\n");
    c->WorkerRunning = 0;
    MEMORY_DELETE(worker);
    return;
  }
  // Only a started thread is put into the list, so the failure path above can delete its record
  // without unlinking it.
  Linked_AddTail(SkinWorkerStruct, &c->Workers, worker);
}

}  // namespace

// ---- the option record ----------------------------------------------------------------------

int SkinDownload_CreateOptions(SkinTransferStruct *transfer) {
  transfer->Options = MEMORY_NEW(TorrentOptionsStruct);
  return TorrentHelper_InitOptions(transfer->Options);
}

int SkinDownload_DestroyOptions(SkinTransferStruct *transfer) {
  if (transfer->Options != nullptr) MEMORY_DELETE(transfer->Options);
  return 1;
}

int SkinDownload_OptionsMessageBox(SkinDownloadStruct *controller, const char *key, const char *text,
                                   const char *caption, unsigned style, unsigned plainStyle) {
  // The override in the options record goes first and gets the main window, its own context and
  // style. Without a transfer, a record or an override the platform's box is used, with
  // plainStyle. The record gets its override at the start of TorrentHelper_Open, so earlier
  // prompts take the platform's box unless it was set before.
  TorrentOptionsStruct *o = controller->Transfer != nullptr ? controller->Transfer->Options : nullptr;
  if (o != nullptr && o->MessageBoxFunction != nullptr) {
    return o->MessageBoxFunction(controller->MainWindow, key, text, caption, style, o->MessageBoxContext);
  }
  return Platform_MessageBox(key, text, caption, plainStyle);
}

int SkinDownload_GetPromptOnExit(SkinDownloadStruct *controller, uint32_t *flag) {
  *flag = 0;
  // The flag is already cleared here. A result of 0 means there was no record to read, which a
  // caller can tell apart from a prompt that is switched off (result 1, flag 0).
  if (controller->Transfer == nullptr || controller->Transfer->Options == nullptr) return 0;
  *flag = controller->Transfer->Options->PromptOnExit == 1;
  return 1;
}

// ---- "StartDownload" and the start step -----------------------------------------------------

int SkinDownload_Restart(SkinDownloadStruct *controller) {
  SkinDownloadStruct *c = controller;
  CORE_CHECK_POINTER(c);
  if (c->Transfer == nullptr || c->Transfer->Manager == nullptr) return 0;
  BaseStruct *base = nullptr;
  // Without a download there is nothing to resume, so the whole start runs, from the settings to
  // the open worker. With one, only the check or the activation is repeated, and the settings are
  // not read again.
  if (!SkinDownload_GetBase(c, &base)) {
    SkinDownload_SetState(c, kSkinStateInitializing);
    // The state scripts may have started it already; one worker at a time.
    if (c->WorkerRunning) return 1;
    SkinDownload_Start(c);
    return 1;
  }
  if (c->WorkerRunning) return 1;
  EventStruct *abort = nullptr;
  Base_GetAbortEvent(base, &abort);
  // SkinDownload_StopTransfer sets this event to cut off a running check. It is cleared before the
  // next check starts, which would otherwise find the abort still signalled.
  Event_Set(abort, 0);
  ContentStruct *content = nullptr;
  uint32_t scanning = 0;
  Base_GetContent(base, &content);
  Content_IsScanning(content, &scanning);
  // The content may still report scanning although no worker runs. The check then has to be done
  // again, on a worker because it blocks until the files are read; RunCheck activates the download
  // itself when it succeeds. Otherwise the download is activated right here.
  if (scanning) {
    AddWorker(c, SkinDownload_CheckThread);
  } else {
    SkinDownload_StartTransfer(c, 1);
  }
  return 1;
}

// Looks through the children of two sections of the skin for "TorrentBase" entries and treats each
// as a prefix: "abc" is matched as "abc*". The first match ends the search, so entries directly
// under User win over those in BaseList. The buffer receives the pattern with its '*', not the
// URL, and may be null when only the answer matters.
int SkinDownload_FindBaseUrl(SkinStruct *skin, const char *url, char *buffer, int size) {
  CORE_CHECK_POINTER(url);
  if (skin == nullptr || skin->Document == nullptr) return 0;
  for (const char *path : {"xml.Application.User", "xml.Application.User.BaseList"}) {
    XMLNodeStruct *section = nullptr;
    // A skin need not have both sections; a missing one is passed over and the other still counts.
    if (!Xml_FindPath(skin->Document, path, &section) || section == nullptr) continue;
    XMLNodeStruct *child = nullptr;
    for (Xml_GetFirstChild(skin->Document, section, &child); child != nullptr;
         Xml_GetNext(skin->Document, child, &child)) {
      const char *name = nullptr;
      if (!Xml_GetName(skin->Document, child, &name) || name == nullptr || !String_EqualNoCase(name, "TorrentBase")) {
        continue;
      }
      // The copy is given one less than the size of the array, which keeps a place for the '*'
      // appended below.
      char pattern[2084] = {};
      Xml_CopyValue(skin->Document, child, pattern, 2083);
      int length = String_Length(pattern);
      // The length is tested first, since an empty text has no last character to look at. A
      // pattern that already ends with '*' is used as it is.
      if (length == 0 || pattern[length - 1] != '*') String_Append(pattern, "*");
      if (StringHelper_WildcardMatch(url, pattern, 0)) {
        if (buffer != nullptr) String_CopyN(buffer, pattern, size);
        return 1;
      }
    }
  }
  return 0;
}

int SkinDownload_HasBaseUrl(SkinStruct *skin, const char *url) { return SkinDownload_FindBaseUrl(skin, url, nullptr, 0); }

// Adapts the controller's parameter lookup to the callback that TorrentHelper_WriteCommandLine
// takes. The context is the controller cast to a handle, so it must be passed in exactly that
// form, as SkinDownload_Start does.
static int LookUpParameter(echandle context, const char *name, char *buffer, int size) {
  return SkinDownload_GetUserParameter(reinterpret_cast<SkinDownloadStruct *>(context), name, buffer, size);
}

// Collects the settings into the options record and the manager on the calling thread, writes the
// command line and hands the rest to SkinDownload_OpenThread. A result of 1 means the settings
// were accepted, not that a download is open; the outcome of the open shows in the controller's
// state. Needs a transfer with an options record and a manager.
int SkinDownload_Start(SkinDownloadStruct *controller) {
  SkinDownloadStruct *c = controller;
  SkinTransferStruct *t = c->Transfer;
  CORE_CHECK_POINTER(t);
  TorrentOptionsStruct *o = t->Options;
  ManagerStruct *manager = t->Manager;
  SkinStruct *skin = c->Skin;
  char text[kSkinURLSize] = {};
  uint32_t flag = 0;

  // 1-2.
  t->ShapeClient = c->ShapeClient;
  // The manager's own address and port are the defaults; "User.Port" may replace the port further
  // down, so these lines have to come first.
  Manager_GetListenAddress(manager, o->ListenAddress);
  Manager_GetListenPort(manager, &o->ListenPort);
  SkinDownload_GetOption(skin, "AppendTopLevelDirectory", 1, &flag);
  o->AppendTopLevelDirectory = flag;
  SkinDownload_GetOption(skin, "SuggestOutputPath", 1, &flag);
  o->SuggestOutputPath = flag;

  // 3: the torrent URL.
  const char *url = nullptr;
  // The skin's own "Torrent" setting wins and replaces MetaURL. The two URLs the controller
  // already holds count only when they match a TorrentBase entry of the skin, MetaURL before
  // DownloadURL.
  if (SkinDownload_GetUserSetting(skin, "Torrent", text, sizeof(text))) {
    String_CopyN(c->MetaURL, text, sizeof(c->MetaURL));
    url = c->MetaURL;
  } else if (c->MetaURL[0] != 0 && SkinDownload_HasBaseUrl(skin, c->MetaURL)) {
    url = c->MetaURL;
  } else if (c->DownloadURL[0] != 0 && SkinDownload_HasBaseUrl(skin, c->DownloadURL)) {
    url = c->DownloadURL;
  }
  // The chosen URL only decides whether there is anything to start. The command line is written
  // below from MetaURL and DownloadURL themselves.
  if (url == nullptr || url[0] == 0) {
    Core_Print("No torrent URL\n");
    SkinDownload_SetState(c, kSkinStateFailure);
    return 0;
  }

  // 4-7: port, save folder, prompts.
  char value[kSkinValueSize] = {};
  if (SkinDownload_GetUserParameter(c, "User.Port", value, sizeof(value))) {
    o->ListenPort = static_cast<uint32_t>(String_ToInt(value));
  }
  // Holds the result of the latest folder choice. A bad folder does not end the start at once,
  // because a later setting may replace it: a refused suggestion gives 0, and a good
  // "User.SavePath" after it makes it 1 again. It is judged once, just before the command line is
  // written.
  int folderOk = 1;
  if (SkinDownload_GetUserSetting(skin, "SuggestedOutputPath", value, sizeof(value))) {
    folderOk = SuggestFolder(c, value, o->SaveFolder, sizeof(o->SaveFolder));
  }
  if (SkinDownload_GetUserParameter(c, "User.SavePath", value, sizeof(value))) {
    // A folder the user has already given makes the folder dialog pointless, so the prompt is
    // switched off and the skin's "PromptForOutput" is not read at all.
    o->PromptForOutput = 0;
    // The folder the user typed is taken as it stands: it names no macros.
    folderOk = PrepareFolder(c, value, o->SaveFolder, sizeof(o->SaveFolder), 0);
  } else {
    if (SkinDownload_GetUserSetting(skin, "PromptForOutput", value, sizeof(value))) {
      // The flag still holds the option read earlier. It is reset so that this old value cannot
      // pass for the new one if the text is not a boolean.
      flag = 0;
      String_ToBool(value, &flag, 0);
      o->PromptForOutput = static_cast<int32_t>(flag);
    }
    // With no dialog to correct it, the suggested folder is not used: "User.OutputPath" is taken,
    // first from the user's parameters, then from the skin, and the temporary folder if neither is
    // set. The suggestion therefore only matters when the user is prompted.
    if (o->PromptForOutput == 0) {
      if (SkinDownload_GetUserParameter(c, "User.OutputPath", value, sizeof(value)) ||
          SkinDownload_GetUserSetting(skin, "User.OutputPath", value, sizeof(value))) {
        folderOk = PrepareFolder(c, value, o->SaveFolder, sizeof(o->SaveFolder));
      } else {
        folderOk = WinSys_GetTempFolder(o->SaveFolder, sizeof(o->SaveFolder));
      }
    }
  }
  if (SkinDownload_GetUserSetting(skin, "PromptOnExit", value, sizeof(value))) {
    flag = 0;
    String_ToBool(value, &flag, 0);
    o->PromptOnExit = static_cast<int32_t>(flag);
  }

  // 8-10: engine settings.
  if (SkinDownload_GetUserSetting(skin, "AllowLocalIP", value, sizeof(value)) && String_EqualNoCase(value, "TRUE")) {
    Manager_SetPortDistinct(manager, 1);
  }
  uint32_t low = 0, high = 0;
  // The present range is read first, so a skin that sets only one end keeps the manager's value
  // for the other.
  Manager_GetPortRange(manager, &low, &high);
  if (SkinDownload_GetUserSetting(skin, "RandomPortMin", value, sizeof(value))) low = static_cast<uint32_t>(String_ToInt(value));
  if (SkinDownload_GetUserSetting(skin, "RandomPortMax", value, sizeof(value))) high = static_cast<uint32_t>(String_ToInt(value));
  Manager_SetPortRange(manager, low, high);
  uint32_t wanted = 0, size = 0;
  if (SkinDownload_GetUserSetting(skin, "CacheSize", value, sizeof(value))) wanted = static_cast<uint32_t>(String_ToInt(value));
  CacheStruct *cache = nullptr;
  if (Manager_GetCache(manager, &cache) && cache != nullptr) {
    Cache_GetBufferSize(cache, &size);
    // The buffer only grows. The manager is shared by its downloads, so a skin that wants 16 where
    // 32 is set leaves it at 32, and without the setting wanted stays 0 and changes nothing.
    if (size < wanted) {
      Cache_SetBufferSize(cache, wanted);
      size = wanted;
    }
    // Writing back needs a buffer to hold the data, so it is on only when the size is not 0,
    // counted after a possible growth.
    Cache_SetWriteBack(cache, size != 0);
  }

  // 11-13.
  if (!folderOk || !TorrentHelper_WriteCommandLine(t->CommandLine, sizeof(t->CommandLine), c->MetaURL, c->DownloadURL,
                                                   c->URLUniqueID, LookUpParameter, reinterpret_cast<echandle>(c))) {
    SkinDownload_SetState(c, kSkinStateFailure);
    return 0;
  }
  t->OwnerWindow = c->MainWindow;
  // The results of an earlier run are cleared before the worker starts. OpenThread and RunCheck
  // write the same fields, and clearing them later could wipe out a fresh result.
  t->Failed = 0;
  t->CheckResult = 0;
  t->TimeLeft = kSkinTimeUnknown;
  // A fake download only shows the scanning state: no worker is started and no download is opened.
  if (c->FakeDownload) {
    SkinDownload_SetState(c, kSkinStateScanning);
    return 1;
  }
  AddWorker(c, SkinDownload_OpenThread);
  return 1;
}

// ---- the open worker and the check ----------------------------------------------------------

int SkinDownload_EnableResumeFiles(ManagerStruct *manager) {
  char temp[kPathSize] = {}, folder[kPathSize] = {};
  KickstartStruct *kick = nullptr;
  int error = 0;
  // The steps run in this order and the first failure skips the rest, so the kickstart is not
  // touched unless the folder has been prepared as private. The logged error stays 0 when the
  // failure was not the folder's.
  if (!WinSys_GetTempFolder(temp, sizeof(temp)) ||
      !String_Format(folder, sizeof(folder), "%sKorvaneCache", static_cast<const char *>(temp)) ||
      !Platform_PreparePrivateFolder(folder, &error) || !Manager_GetKickstart(manager, &kick)) {
    Core_Print("Resume files stay off: the cache folder [%s] is not private (%d)\n", static_cast<const char *>(folder),
               error);
    return 0;
  }
  // The path is set before the switch is turned on, so resume files are not in use with another
  // folder in between.
  Kickstart_SetPath(kick, folder);
  Kickstart_SetEnabled(kick, 1);
  Kickstart_SetFlags(kick, kKickstartPerDownload);
  return 1;
}

// Answers 1 when nothing had to be refused: resume files are off, there is no file name, the file
// is the user's own regular file, or it does not exist. A result of 0 means that resume files have
// just been switched off. That switch belongs to the manager, so it affects its other downloads as
// well.
int SkinDownload_CheckResumeFile(ManagerStruct *manager, BaseStruct *base) {
  KickstartStruct *kick = nullptr;
  uint32_t enabled = 0;
  if (!Manager_GetKickstart(manager, &kick) || !Kickstart_IsEnabled(kick, &enabled) || !enabled) return 1;
  char name[kPathSize] = {};
  int exists = 0;
  if (!Kickstart_GetFileName(kick, base, name, sizeof(name)) || PlatformFile_IsOwnRegularFile(name, &exists) || !exists) {
    return 1;
  }
  // Only a file of our own may say which pieces we have.
  Core_Print("Resume file refused: not a regular file of this user [%s]\n", static_cast<const char *>(name));
  Kickstart_SetEnabled(kick, 0);
  return 0;
}

// Runs the check on the calling worker; clears the running flag last when asked.
static uint32_t RunCheck(SkinDownloadStruct *c) {
  SkinTransferStruct *t = c->Transfer;
  ManagerMemberStruct *member = t->Member;
  BaseStruct *base = t->Base;
  // A stop may have been asked for between the start of the worker and this point; no check is
  // begun then, and the result is 0.
  if (member == nullptr || base == nullptr || t->Stopping) return 0;
  // The check can take long, and SkinDownload_StopTransfer gives up waiting after a bound and then
  // releases the transfer's own reference. This second one keeps the member until the release at
  // the end, which works on the local pointer and leaves t->Member alone.
  Manager_AddRefMember(t->Manager, member);
  SkinDownload_SetState(c, kSkinStateScanning);
  SkinDownload_CheckResumeFile(t->Manager, base);
  ContentStruct *content = nullptr;
  Base_GetContent(base, &content);
  // Blocks this worker until the files are read or the abort event cuts the scan short.
  t->CheckResult = Content_ScanExisting(content, 1) ? 1 : 0;
  uint32_t result = 0;
  // Stopping is tested a second time because it may have been set during the scan. Without the
  // test a download could be activated while the program is taking it down.
  if (t->CheckResult && !t->Stopping) {
    SkinDownload_StartTransfer(c, 1);
    result = 1;
  } else {
    Alert_Post(kAlertError, kAlertLevelNormal, "Failure in check of existing files");
    t->CheckResult = 0;
    t->Failed = 1;
    uint32_t active = 0;
    Base_IsActive(base, &active);
    if (active) SkinDownload_SetState(c, kSkinStateFailure);
  }
  Manager_ReleaseMember(t->Manager, &member);
  return result;
}

uint32_t SkinDownload_CheckThread(void *controller) {
  auto *c = static_cast<SkinDownloadStruct *>(controller);
  uint32_t result = RunCheck(c);
  // Cleared only after the check has returned. SkinDownload_Restart takes 0 as leave to start
  // another worker, and two checks would then run on the same download.
  c->WorkerRunning = 0;
  return result;
}

// Does the whole open on a worker, since metainfo loading, dialogs and the check may all block.
// The download is handed to the transfer only after TorrentHelper_Open succeeds; until then this
// function alone is responsible for it. Each return clears WorkerRunning, and a new early exit
// must do the same or no worker will be started by SkinDownload_Restart again.
uint32_t SkinDownload_OpenThread(void *controller) {
  auto *c = static_cast<SkinDownloadStruct *>(controller);
  SkinTransferStruct *t = c->Transfer;
  ManagerStruct *manager = t->Manager;
  SkinStruct *skin = c->Skin;
  uint32_t flag = 0;
  char value[kSkinValueSize] = {};

  // 1: resume files, only in the user's own private cache folder.
  SkinDownload_GetOption(skin, "AllowKickStart", 0, &flag);
  // Has to come before the open, which may take the folder of an earlier run from a resume file,
  // and before the check, which looks at the same switch.
  if (flag) SkinDownload_EnableResumeFiles(manager);

  // 2-3: the open.
  TorrentHelper_SetMessageBox(c, SkinDownload_MessageBox);
  ManagerMemberStruct *member = nullptr;
  if (!TorrentHelper_Open(t->OwnerWindow, t->CommandLine, manager, t->Options, &member, nullptr)) {
    t->CheckResult = 0;
    t->Failed = 1;
    SkinDownload_SetState(c, kSkinStateFailure);
    c->WorkerRunning = 0;
    return 0;
  }
  // The stop came while the open was running. SkinDownload_StopTransfer finds a download only
  // through t->Member, which is not set yet, so the worker has to take this one down itself.
  if (t->Stopping) {
    TorrentHelper_Stop(manager, member, t->Options);
    c->WorkerRunning = 0;
    return 0;
  }

  // 4: the download and its callbacks.
  BaseStruct *base = nullptr;
  Manager_GetMemberBase(manager, member, &base);
  t->Failed = 0;
  // Base is set before Member because SkinDownload_StopTransfer tests Member and then uses Base.
  // From here on the stop is responsible for the download.
  t->Base = base;
  t->Member = member;
  // The callbacks are in place before RunCheck activates the download, so a quick completion is
  // still reported. They carry the controller, which is why the stop removes them again.
  Base_SetCompleteCallback(base, reinterpret_cast<echandle>(c), SkinDownload_OnComplete);
  TrackerStruct *tracker = nullptr;
  if (Base_GetTracker(base, &tracker) && tracker != nullptr) {
    Tracker_SetParamCallback(tracker, reinterpret_cast<echandle>(c), SkinDownload_OnClientOptions);
  }

  // 5-8: piece order and web sources from the skin.
  if (SkinDownload_GetUserSetting(skin, "PieceOrder", value, sizeof(value))) {
    PieceStruct *picker = nullptr;
    uint32_t mode = 0;
    // Of the modes the picker can parse, only 2 and 4 are passed on. Another or an unreadable
    // value leaves the download's own order in place.
    if (Base_GetPiece(base, &picker) && Piece_ParseOrderMode(picker, value, &mode) && (mode == 2 || mode == 4)) {
      Base_SetChunkSelection(base, mode);
    }
  }
  ContentStruct *content = nullptr;
  Base_GetContent(base, &content);
  if (SkinDownload_GetUserSetting(skin, "ReliableURL", value, sizeof(value))) {
    UrlListStruct *list = nullptr;
    if (Content_GetReliableList(content, &list) && list != nullptr) UrlList_Add(list, value);
  }
  WebBaseStruct *sources = nullptr;
  Base_GetWebBase(base, &sources);
  if (sources != nullptr && SkinDownload_GetUserSetting(skin, "ReliableSource_Stagger", value, sizeof(value)) &&
      String_EqualNoCase(value, "TRUE")) {
    WebBase_SetStagger(sources, 1);
  }
  if (sources != nullptr && SkinDownload_GetUserSetting(skin, "ReliableSource_ReserveMaxPieces", value, sizeof(value))) {
    auto pieces = static_cast<int32_t>(String_ToInt(value));
    // Values of 1 or less, and text that reads as 0, leave the present limit alone.
    if (pieces > 1) WebBase_SetReserveMaxPieces(sources, pieces);
  }

  // 9-10: shaping and the throttles.
  char overrideUrl[kSkinValueSize] = {};
  SkinDownload_GetUserParameter(c, "TrafficShapeOverride", overrideUrl, sizeof(overrideUrl));
  if (SkinDownload_LoadTrafficShaping(skin, manager, base, overrideUrl)) {
    // SkinDownload_SetThrottle does nothing unless this state is 2, so it must be set before the
    // two throttles below are applied. When shaping cannot be loaded, the download goes on and the
    // throttles are passed over.
    t->Options->ShapingState = 2;
    TrafficShapeClient_SetManager(c->ShapeClient, manager);
    TrafficShapeClient_AddBase(c->ShapeClient, base);
  } else {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Unable to configure traffic shaping");
  }
  if (SkinDownload_GetUserParameter(c, "User.UpThrottle", value, sizeof(value))) {
    SkinDownload_SetThrottle(c, 0, static_cast<int32_t>(String_ToInt(value)));
  }
  if (SkinDownload_GetUserParameter(c, "User.DownThrottle", value, sizeof(value))) {
    SkinDownload_SetThrottle(c, 1, static_cast<int32_t>(String_ToInt(value)));
  }

  // 11-12: the engine runs, the data on disk is checked.
  Manager_SetActive(manager, 1);
  uint32_t result = RunCheck(c);
  c->WorkerRunning = 0;
  return result;
}

// ---- activation, pause and the stop at exit -------------------------------------------------

int SkinDownload_StartTransfer(SkinDownloadStruct *controller, uint32_t on) {
  BaseStruct *base = nullptr;
  // Without an open download there is nothing to switch, which is reported as 0; a pause that
  // changes nothing still counts as success.
  if (!SkinDownload_GetBase(controller, &base)) return 0;
  uint32_t active = 0;
  Base_IsActive(base, &active);
  // Pausing a download that is not active changes nothing: a check under way runs on.
  if (!on && !active) return 1;
  char parameters[kSkinValueSize] = {};
  WebBaseStruct *sources = nullptr;
  // The web sources get their URL parameters before the download is activated, so that their first
  // requests carry them. This is repeated on each activation, which also reaches sources added
  // while the download was paused.
  if (on && SkinDownload_GetUserSetting(controller->Skin, "ReliableSource_URLParameters", parameters, sizeof(parameters)) &&
      Base_GetWebBase(base, &sources) && sources != nullptr) {
    WebBaseMemberStruct *member = nullptr;
    for (int more = WebBase_FirstPeer(sources, &member); more; more = WebBase_NextPeer(sources, member, &member)) {
      WebPeerStruct *peer = nullptr;
      if (WebBase_GetPeer(sources, member, &peer) && peer != nullptr) WebPeer_SetUrlParameters(peer, parameters);
    }
  }
  Base_SetActive(base, on);
  // The engine may complete the download meanwhile: Completed must never be replaced.
  if (on) SkinDownload_SetStateUnless(controller, kSkinStateDownloading, kSkinStateCompleted);
  return 1;
}

int SkinDownload_StopTransfer(SkinDownloadStruct *controller) {
  SkinTransferStruct *t = controller->Transfer;
  if (t == nullptr) return 0;
  // Set before the events are signalled: a worker that comes out of an aborted step must already
  // see it, or it would go on to publish or activate its download.
  t->Stopping = 1;
  // A check or a metainfo fetch still running is aborted and waited for before its download
  // goes away. An open has not published its download yet, so every download of the program's
  // manager is aborted, again on each slice of the wait: one made after the first pass is
  // caught too.
  uint32_t waited = 0;
  for (;;) {
    ManagerMemberStruct *member = nullptr;
    for (int more = t->Manager != nullptr && Manager_FirstMember(t->Manager, &member); more;
         more = Manager_NextMember(t->Manager, member, &member)) {
      BaseStruct *base = nullptr;
      EventStruct *abort = nullptr;
      if (Manager_GetMemberBase(t->Manager, member, &base) && Base_GetAbortEvent(base, &abort)) Event_Set(abort, 1);
    }
    // Each pass waits one slice for a worker and ends the loop once all are joined. The waited
    // time grows by 100 per failed pass, so a bound of 250 would give four passes, at 0, 100, 200
    // and 300. Reporting is off because a timeout of one slice is normal here.
    if (SkinDownload_JoinWorkers(controller, kStopSliceMs, 0) || waited >= kThreadWaitBound) break;
    waited += kStopSliceMs;
  }
  if (waited >= kThreadWaitBound) Core_Print("A worker did not end within %u ms\n", kThreadWaitBound);
  if (t->Member != nullptr) {
    ManagerMemberStruct *member = t->Member;
    // The download is stopped first and then cut loose from the shape client, the tracker and the
    // completion callback. All three use the base, so this has to happen before TorrentHelper_Stop
    // releases the member.
    Base_SetActive(t->Base, 0);
    if (controller->ShapeClient != nullptr) TrafficShapeClient_RemoveBase(controller->ShapeClient, t->Base);
    TrackerStruct *tracker = nullptr;
    if (Base_GetTracker(t->Base, &tracker) && tracker != nullptr) Tracker_SetParamCallback(tracker, 0, nullptr);
    Base_SetCompleteCallback(t->Base, 0, nullptr);
    // The transfer forgets the download before it is released, so nobody can reach it through
    // these fields while it is taken down. The local pointer keeps the member for the last call.
    t->Member = nullptr;
    t->Base = nullptr;
    TorrentHelper_Stop(t->Manager, member, t->Options);
    // The engine thread may be inside a callback that reaches this controller: it ends here,
    // before the skin those callbacks post to goes away.
    Manager_SetActive(t->Manager, 0);
  }
  return 1;
}

// ---- the torrent helper's open and stop -----------------------------------------------------

namespace {

// One open step's prompts. When nobody can answer (no display, no scripted answer), a dialog
// asked again after a refused choice is cancelled: it would bring back the same refused choice
// without end. Whoever can answer is asked again.
struct OpenStep {
  void *Owner;
  TorrentOptionsStruct *Options;
  // Counts folder and file dialogs together over the whole open, the cancelled ones included.
  int Dialogs;
  // The folders made only so that a dialog could start in them. They are deleted again when the
  // user chooses another folder or the open fails.
  TorrentHelperFolders Created;
};

int AskFolder(OpenStep *step, const char *start, char *chosen, int size) {
  // The count is raised after the comparison, so the first dialog is always tried and only later
  // ones need somebody who can answer.
  if (step->Dialogs++ > 0 && !Platform_CanPromptUser("select-folder")) {
    Core_Print("A repeated folder prompt is cancelled\n");
    return 0;
  }
  char title[kPathSize];
  TorrentHelper_GetText("MessageSelectPath", title, sizeof(title), "Please select the path downloads should be placed in:");
  if (!Platform_FolderDialog(title, start, chosen, size)) return 0;
  File_NormalizePath(chosen, 1);
  // A choice that is not a clean absolute path, or is too long for the separator, gives 0 just
  // like a cancelled dialog. The buffer may have been written by then, so callers must not use it
  // after a 0.
  return EndWithSeparator(chosen, size) && TorrentHelper_IsCleanAbsolute(chosen);
}

// Folder and name from the Save As dialog.
int AskFile(OpenStep *step, const char *folder, const char *name, char *chosenFolder, char *chosenName) {
  if (step->Dialogs++ > 0 && !Platform_CanPromptUser("save-file")) {
    Core_Print("A repeated save prompt is cancelled\n");
    return 0;
  }
  char title[kPathSize], proposed[kPathSize * 2], chosen[kPathSize * 2];
  TorrentHelper_GetText("MessageSelectPath", title, sizeof(title), "Please select the path downloads should be placed in:");
  // The folder must already end with '/', since the two are joined without one. They are joined
  // before anything is written to the results: callers pass the same buffers as proposal and as
  // result.
  String_Format(proposed, sizeof(proposed), "%s%s", folder, name);
  if (!Platform_SaveFileDialog(title, proposed, chosen, sizeof(chosen))) return 0;
  File_NormalizePath(chosen, 0);
  const char *slash = nullptr;
  if (!TorrentHelper_IsCleanAbsolute(chosen) || !String_FindLastChar(chosen, '/', &slash) || slash == nullptr) return 0;
  // The split keeps the slash with the folder. In "/home/dl/a.iso" the last slash is at 8, so
  // split is 9, the folder is "/home/dl/" and the name "a.iso".
  int split = static_cast<int>(slash - chosen) + 1;
  // Both parts go into buffers of kPathSize. One that does not fit is treated like a cancelled
  // dialog and is not cut short, as a shortened path would name another file.
  if (split >= kPathSize || String_Length(slash + 1) >= kPathSize) return 0;
  memcpy(chosenFolder, chosen, static_cast<size_t>(split));
  chosenFolder[split] = 0;
  String_CopyN(chosenName, slash + 1, kPathSize);
  // A path that ends with '/' names no file and is refused.
  return chosenName[0] != 0;
}

// Looks for the file under its final name and then under the name it has while incomplete, as
// "a.iso" and then "a.iso.part" for the extension ".part". -1 means that neither exists, which
// differs from 0 for an empty file. A folder of that name does not count.
int64_t SizeOnDisk(const char *folder, const char *name, TorrentOptionsStruct *o) {
  char path[kPathSize * 2];
  FileInfo info;
  String_Format(path, sizeof(path), "%s%s", folder, name);
  if (File_GetInfo(path, &info) && !info.IsFolder) return info.Size;
  if (o->PartialExtensionOn == 1 && o->PartialExtension[0] != 0) {
    String_Format(path, sizeof(path), "%s%s%s", folder, name, static_cast<const char *>(o->PartialExtension));
    if (File_GetInfo(path, &info) && !info.IsFolder) return info.Size;
  }
  return -1;
}

// textKey names the language text, promptKey the prompt for scripted answers.
int Ask(OpenStep *step, const char *promptKey, const char *textKey, const char *fallback, unsigned style) {
  char text[kPathSize * 2];
  TorrentHelper_GetText(textKey, text, sizeof(text), fallback);
  return TorrentHelper_MessageBox(step->Owner, promptKey, text, "", style);
}

constexpr char kOverwriteText[] =
    "You are about to overwrite files\nthat do not appear to be the\nsame file you are downloading.\n\nAre you sure?";
constexpr char kDiskSpaceText[] = "The selected drive does not have enough free space.";

// 1 when the test holds for the content of another open download of the manager.
template <typename Test>
int AnyOtherContent(ManagerStruct *manager, ManagerMemberStruct *self, Test test) {
  ManagerMemberStruct *other = nullptr;
  for (int more = Manager_FirstMember(manager, &other); more && other != nullptr;
       more = Manager_NextMember(manager, other, &other)) {
    BaseStruct *base = nullptr;
    ContentStruct *content = nullptr;
    // The download being opened is already a member of the manager and would match itself, so it
    // is passed over, as are members that have no content to compare.
    if (other == self || !Manager_GetMemberBase(manager, other, &base) || !Base_GetContent(base, &content)) continue;
    if (test(content)) {
      // Leaving the loop early skips the Manager_NextMember that would have moved on from this
      // member, so it is released here.
      Manager_ReleaseMember(manager, &other);
      return 1;
    }
  }
  return 0;
}

// Takes the member out of the manager and gives back the caller's own reference. The failing exits
// of TorrentHelper_Open need both, and the caller's pointer must not be used afterwards.
int RemoveMember(ManagerStruct *manager, ManagerMemberStruct **member) {
  Manager_RemoveMember(manager, *member);
  return Manager_ReleaseMember(manager, member);
}

// Repeats its tests until a folder is accepted or the user cancels. The result is 1 either way; a
// cancelled choice shows only in the emptied folder, which the caller has to test.
int CheckSavePath(OpenStep &step, FileListStruct *list, int64_t expected, char *folder, int64_t *freeBytes) {
  TorrentOptionsStruct *options = step.Options;
  *freeBytes = 0;
  for (;;) {
    // Counted anew on every pass, because the folder may have changed since the last one.
    int64_t existing = 0;
    char last[kPathSize] = {};
    FileListMemberStruct *entry = nullptr;
    for (FileList_GetFirstMember(list, &entry); entry != nullptr; FileList_GetNextMember(list, entry, &entry)) {
      uint32_t include = 0;
      FileList_GetMemberInclude(list, entry, &include);
      // Files left out of the download will not be written, so what lies on disk under their names
      // does not matter.
      if (!include) continue;
      char name[kPathSize] = {};
      FileList_GetMemberName(list, entry, name, sizeof(name));
      int64_t size = SizeOnDisk(folder, name, options);
      if (size > 0) existing += size;
      String_Format(last, sizeof(last), "%s%s", folder, static_cast<const char *>(name));
    }
    // No files, or files that add up to exactly the expected size, raise no question. With 1000
    // expected, 0 and 1000 pass, while 400 or 1200 asks. A Yes falls through to the space test;
    // another answer leads to a new folder, which is tested from the start.
    if (existing != 0 && existing != expected) {
      if (Ask(&step, "overwrite", "MessageOverwrite", kOverwriteText, kTorrentHelperOverwriteStyle) != kPromptResultYes) {
        if (!AskFolder(&step, last, folder, kPathSize)) {
          // The refused folder must not be used after all: no folder is the caller's sign.
          folder[0] = 0;
          TorrentHelper_SetLastError(kTorrentHelperCancelled);
          return 1;
        }
        continue;
      }
    }
    int64_t free = 0;
    // If the free space cannot be found out, the folder is accepted and freeBytes stays 0.
    if (!TorrentHelper_GetFreeSpace(&free, folder)) return 1;
    *freeBytes = free;
    // Bytes already on disk need no new space. With 1000 expected and 300 present, 700 are still
    // needed: 701 free bytes pass and 700 do not, as the comparison is strict. If more is present
    // than expected, space is not a question.
    if (expected - existing < free || existing > expected) return 1;
    int answer = Ask(&step, "disk-space", "MessageDiskSpace", kDiskSpaceText, kTorrentHelperNoticeStyle);
    char previous[kPathSize];
    // Kept because the folder is emptied next, while the dialog should still open where the user
    // was.
    String_CopyN(previous, folder, sizeof(previous));
    folder[0] = 0;
    if (answer == 0 || !AskFolder(&step, previous, folder, kPathSize)) {
      // Emptied once more, since AskFolder may have written a refused path into it before giving
      // 0.
      folder[0] = 0;
      TorrentHelper_SetLastError(kTorrentHelperCancelled);
      return 1;
    }
  }
}

}  // namespace

int TorrentHelper_CheckSavePath(FileListStruct *list, FileStruct *, int64_t expected, char *folder, void *owner,
                                TorrentOptionsStruct *options, int64_t *freeBytes, int *dialogs) {
  // Without the open step's count every dialog counts as asked again and is cancelled.
  OpenStep step = {owner, options, dialogs != nullptr ? *dialogs : 1, {}};
  int result = CheckSavePath(step, list, expected, folder, freeBytes);
  // The count goes in by value and comes back here, so that dialogs shown in this check and later
  // ones of the same open are counted together.
  if (dialogs != nullptr) *dialogs = step.Dialogs;
  return result;
}

// A metainfo file opened from the user's temporary Internet files goes into the output folder
// under its own name (replacing one there): the browser may drop its cache at any time.
static void CopyFromInternetCache(ContentStruct *content, const char *folder) {
  uint32_t type = 0;
  char source[kPathSize] = {}, cache[kPathSize] = {};
  if (!Content_GetSource(content, &type, source, sizeof(source)) || type != kContentSourceFile) return;
  if (!WinSys_GetSpecialFolder(kFolderInternetCache, cache, sizeof(cache)) || cache[0] == 0) return;
  // Normalised before the comparison, which is a plain prefix test and would miss the cache folder
  // if the separators were written differently.
  File_NormalizePath(source, 0);
  if (!String_StartsWithNoCase(source, cache)) return;
  char name[kPathSize] = {}, target[kPathSize * 2] = {};
  File_GetFileName(source, name, sizeof(name), 0);
  String_Format(target, sizeof(target), "%s%s", folder, static_cast<const char *>(name));
  Core_Print("Temp file detected [%s] copied to [%s]\n", static_cast<const char *>(source),
             static_cast<const char *>(target));
  int error = 0;
  // The target has twice the usual room so that an overlong path is noticed here and not silently
  // cut. A failed copy is only logged; the download does not depend on it.
  if (String_Length(target) >= kPathSize || !PlatformFile_Copy(source, target, &error)) {
    Core_Print("Unable to copy [%s] to [%s] (%d)\n", static_cast<const char *>(source),
               static_cast<const char *>(target), error);
  }
}

// Turns the command line into a member of the manager with its metainfo loaded and its output name
// and folder set, but does not activate it. On 1 the caller holds a reference to the member and
// gives it back with TorrentHelper_Stop. Once the source is known, failures set a flag and run to
// the common exit at the end, which removes the member and the folders made on the way.
int TorrentHelper_Open(void *owner, const char *commandLine, ManagerStruct *manager, TorrentOptionsStruct *o,
                       ManagerMemberStruct **member, int64_t *existingOut) {
  CORE_CHECK_POINTER(member);
  OpenStep step = {owner, o, 0, {}};
  int failed = 0;
  char fileName[kPathSize] = {}, folder[kPathSize] = {};

  // 1-3: the override into the record, the member, the DHT switch, the source.
  *member = nullptr;
  TorrentHelper_GetMessageBox(&o->MessageBoxContext, &o->MessageBoxFunction);
  if (!TorrentHelper_ParseCommandLine(commandLine, manager, o, member, fileName, folder)) {
    // The parser may have created the member before it failed, so it is removed only when there is
    // one.
    if (*member != nullptr) RemoveMember(manager, member);
    return 0;
  }
  BaseStruct *base = nullptr;
  ContentStruct *content = nullptr;
  Manager_GetMemberBase(manager, *member, &base);
  Base_GetContent(base, &content);
  DHTStruct *dht = nullptr;
  // The switch belongs to the manager, so it also holds for the other downloads.
  if (Manager_GetDHT(manager, &dht) && dht != nullptr) DHT_SetActive(dht, o->DHTOn);
  uint32_t type = 0;
  char source[kPathSize] = {};
  if (!Content_GetSource(content, &type, source, sizeof(source)) || source[0] == 0) {
    Alert_Post(kAlertError, kAlertLevelNormal, "No source specified");
    RemoveMember(manager, member);
    return 0;
  }
  // A folder or name from the helper's own switches must stay inside what the user chose.
  if (folder[0] != 0 && (!EndWithSeparator(folder, sizeof(folder)) || !TorrentHelper_IsCleanAbsolute(folder))) {
    Core_Print("Refusing the folder [%s]: not an absolute path\n", static_cast<const char *>(folder));
    // A refused folder does not fail the open; emptied, it simply gives way to the SaveFolder of
    // the options record.
    folder[0] = 0;
  }
  // Only a plain name is kept. Something like "../x" is dropped, and the name then comes from the
  // metainfo.
  if (String_HasChar(fileName, '/') || String_Equal(fileName, "..") || String_Equal(fileName, ".")) fileName[0] = 0;

  // 4-7: block size, metainfo, duplicates.
  Content_SetSliceSize(content, 1 << o->SliceExponent);
  if (type == 5) {
    char url[4096] = {}, id[4096] = {};
    Core_GetSwitchValue(commandLine, "DownloadURL", url, sizeof(url));
    // The ID falls back to the download URL, so that the content always gets some text to tell
    // this source by.
    if (!Core_GetSwitchValue(commandLine, "URLUniqueID", id, sizeof(id)) || id[0] == 0) String_CopyN(id, url, sizeof(id));
    if (!Content_InitializeFromURL(content, url, id)) failed = 1, TorrentHelper_SetLastError(kTorrentHelperLoadFailed);
  } else if (!Content_Initialize(content)) {
    failed = 1;
    TorrentHelper_SetLastError(kTorrentHelperLoadFailed);
  }
  int32_t files = 0;
  uint64_t total = 0;
  uint8_t hash[20] = {};
  if (!failed) {
    Content_GetFileCount(content, &files);
    Content_GetInfoHash(content, hash, sizeof(hash));
    Content_GetTotalSize(content, &total);
    // Duplicates can only be found once the metainfo is loaded, because two downloads are the same
    // when their 20-byte info hashes are equal, whatever their sources are called.
    int same = AnyOtherContent(manager, *member, [&](ContentStruct *other) {
      uint8_t otherHash[20] = {};
      return Content_GetInfoHash(other, otherHash, sizeof(otherHash)) && memcmp(hash, otherHash, 20) == 0;
    });
    if (same) {
      failed = 1;
      TorrentHelper_SetLastError(kTorrentHelperDuplicate);
    }
  }

  // 8: a resume file may name the folder of an earlier run.
  int fromResume = 0;
  KickstartStruct *kick = nullptr;
  uint32_t kickOn = 0;
  // Only a resume file of our own may suggest the folder.
  if (!failed && o->PromptForOutput == 1 && Manager_GetKickstart(manager, &kick) &&
      SkinDownload_CheckResumeFile(manager, base) && Kickstart_IsEnabled(kick, &kickOn) && kickOn) {
    char stored[kPathSize] = {};
    Kickstart_LoadOutputPath(kick, base, stored, sizeof(stored));
    if (stored[0] != 0 && EndWithSeparator(stored, sizeof(stored)) && TorrentHelper_IsCleanAbsolute(stored)) {
      String_CopyN(o->SaveFolder, stored, sizeof(o->SaveFolder));
      // Remembered because a folder from an earlier run already ends in the torrent's own folder:
      // appending it again would turn "/dl/Set/" into "/dl/Set/Set/".
      fromResume = 1;
    }
  }

  int64_t existing = 0, freeBytes = 0;
  // 10-14, once more for each new choice after a conflict.
  for (int again = 1; again && !failed;) {
    again = 0;
    existing = freeBytes = 0;
    char chosen[kPathSize] = {};
    if (!failed && files > 1) {
      // 10: several files, into a folder.
      FileListStruct *list = nullptr;
      Content_GetFileList(content, &list);
      char top[kPathSize] = {};
      if (list != nullptr) FileList_GetRootPath(list, top, sizeof(top));
      int topLength = String_Length(top);
      while (topLength > 0 && top[topLength - 1] == '/') top[--topLength] = 0;
      if (top[0] == 0) {
        char sourceName[kPathSize] = {};
        Content_GetSourceFilename(content, sourceName, sizeof(sourceName));
        File_GetFileName(sourceName, top, sizeof(top), 1);
      }
      // The top folder comes from the metainfo or the source's name and must be a single plain
      // name. Otherwise it is dropped and the files go straight into the chosen folder.
      if (String_HasChar(top, '/') || String_Equal(top, "..") || String_Equal(top, ".")) top[0] = 0;
      Core_Print("Torrent of %d files in the folder [%s]\n", files, static_cast<const char *>(top));
      char suggestion[kPathSize] = {};
      // A folder named by the switches is used as it stands. Only the SaveFolder gets the top
      // folder appended: "/dl" and "Set" give "/dl/Set/".
      if (folder[0] != 0) {
        String_CopyN(suggestion, folder, sizeof(suggestion));
      } else {
        String_CopyN(suggestion, o->SaveFolder, sizeof(suggestion));
        EndWithSeparator(suggestion, sizeof(suggestion));
        if (o->AppendTopLevelDirectory == 1 && !fromResume && top[0] != 0) {
          String_AppendN(suggestion, top, sizeof(suggestion));
          EndWithSeparator(suggestion, sizeof(suggestion));
        }
      }
      FileInfo info;
      // The suggested folder is made beforehand so that the dialog can open in it. Created
      // remembers what was made, for the deletion below.
      if (!File_GetInfo(suggestion, &info) && o->SuggestOutputPath == 1) TorrentHelper_CreateFolder(&step.Created, suggestion);
      if (o->PromptForOutput == 1) {
        if (!AskFolder(&step, suggestion, chosen, sizeof(chosen))) {
          failed = 1;
          TorrentHelper_SetLastError(kTorrentHelperCancelled);
        } else if (!String_EqualNoCase(chosen, suggestion) && o->AppendTopLevelDirectory == 1 && top[0] != 0) {
          String_AppendN(chosen, top, sizeof(chosen));
          EndWithSeparator(chosen, sizeof(chosen));
        }
      } else {
        String_CopyN(chosen, suggestion, sizeof(chosen));
      }
      // Removes folders that were made only for a suggestion the user did not take. Without a
      // prompt both texts are equal and the folder stays.
      if (failed || !String_Equal(chosen, suggestion)) TorrentHelper_DeleteFolder(&step.Created);
      if (!failed) {
        TorrentHelper_CheckSavePath(list, nullptr, static_cast<int64_t>(total), chosen, owner, o, &freeBytes,
                                  &step.Dialogs);
        // A cancelled check leaves no folder (the error word alone may be left from an earlier open).
        if (chosen[0] == 0) failed = 1;
      }
      String_CopyN(folder, chosen, sizeof(folder));
    } else if (!failed) {
      // 11: one file, by its name.
      char name[kPathSize] = {};
      // A name from the switches, or one chosen after a conflict in the previous pass, goes before
      // the name in the metainfo.
      if (fileName[0] != 0) {
        String_CopyN(name, fileName, sizeof(name));
      } else {
        Content_GetOutputFilename(content, name, sizeof(name));
      }
      char where[kPathSize] = {};
      String_CopyN(where, folder[0] != 0 ? folder : o->SaveFolder, sizeof(where));
      EndWithSeparator(where, sizeof(where));
      if (o->PromptForOutput == 1) {
        FileInfo info;
        if (!File_GetInfo(where, &info) && o->SuggestOutputPath == 1) TorrentHelper_CreateFolder(&step.Created, where);
        if (!AskFile(&step, where, name, chosen, name)) {
          failed = 1;
          TorrentHelper_SetLastError(kTorrentHelperCancelled);
        }
      } else {
        String_CopyN(chosen, where, sizeof(chosen));
      }
      if (failed || (step.Created.Count > 0 && !String_Equal(chosen, where))) TorrentHelper_DeleteFolder(&step.Created);
      // Each new choice changes both the file on disk and the drive, so the loop starts over with
      // both tests until one choice passes.
      while (!failed) {
        int64_t size = SizeOnDisk(chosen, name, o);
        char path[kPathSize * 2];
        String_Format(path, sizeof(path), "%s%s", static_cast<const char *>(chosen), static_cast<const char *>(name));
        if (size >= 0) {
          Core_Print("Existing file [%s] [%I64d]\n", static_cast<const char *>(path), size);
        } else {
          Core_Print("File doesn't exist [%s][%I64d]\n", static_cast<const char *>(path), static_cast<int64_t>(0));
        }
        existing = size > 0 ? size : 0;
        if (existing != 0 && existing != static_cast<int64_t>(total)) {
          if (Ask(&step, "overwrite", "MessageOverwrite", kOverwriteText, kTorrentHelperOverwriteStyle) != kPromptResultYes) {
            // The continue goes back to the loop's condition, where a cancelled dialog ends it
            // through the failed flag and a new choice is tested afresh.
            if (!AskFile(&step, chosen, name, chosen, name)) failed = 1, TorrentHelper_SetLastError(kTorrentHelperCancelled);
            continue;
          }
        }
        int64_t free = 0;
        // The same rule as in CheckSavePath, turned round. With a total of 5000 and 1000 bytes
        // present, 4000 free bytes bring up the notice and 4001 do not. When the free space cannot
        // be read, the choice is accepted.
        if (TorrentHelper_GetFreeSpace(&free, chosen) && static_cast<int64_t>(total) - existing >= free &&
            existing <= static_cast<int64_t>(total)) {
          int answer = Ask(&step, "disk-space", "MessageDiskSpace", kDiskSpaceText, kTorrentHelperNoticeStyle);
          if (answer == 0 || !AskFile(&step, chosen, name, chosen, name)) {
            failed = 1;
            TorrentHelper_SetLastError(kTorrentHelperCancelled);
          }
          continue;
        }
        freeBytes = free;
        break;
      }
      if (!failed) {
        Core_Print("Save file [%s]\n", static_cast<const char *>(name));
        // The user may have picked the incomplete file itself. "a.iso.part" with the extension
        // ".part" is cut from 10 to 5 characters, "a.iso", since the extension is looked for on
        // top of the output name. A name that consists of the extension alone stays whole, as
        // nothing would be left of it.
        if (o->PartialExtensionOn == 1 && o->PartialExtension[0] != 0 && String_EndsWithNoCase(name, o->PartialExtension) &&
            String_Length(name) > String_Length(o->PartialExtension)) {
          char cut[kPathSize];
          String_CopyN(cut, name, sizeof(cut));
          cut[String_Length(cut) - String_Length(o->PartialExtension)] = 0;
          Core_Print("Partial extension removed from save file [%s] [%s]\n", static_cast<const char *>(name),
                     static_cast<const char *>(cut));
          String_CopyN(name, cut, sizeof(name));
        }
        Content_SetOutputFilename(content, name);
      }
      String_CopyN(folder, chosen, sizeof(folder));
    }

    // 12: the output folder.
    if (!failed) {
      if (folder[0] == 0) String_CopyN(folder, o->SaveFolder, sizeof(folder));
      EndWithSeparator(folder, sizeof(folder));
      // The last test before the path reaches the content. It also covers a SaveFolder that was
      // used without a dialog and so has not been tested in this function.
      if (!TorrentHelper_IsCleanAbsolute(folder)) {
        Core_Print("Save path is not absolute [%s]\n", static_cast<const char *>(folder));
        failed = 1;
      }
    }
    if (!failed) {
      Core_Print("Save path [%s]\n", static_cast<const char *>(folder));
      Content_SetOutputPath(content, folder);
      char totalText[64], freeText[64];
      String_FormatNumber(static_cast<double>(total / 1024), totalText, sizeof(totalText), 1, 0, 1);
      String_FormatNumber(static_cast<double>(freeBytes / 1024), freeText, sizeof(freeText), 1, 0, 1);
      Core_Print("Save space [%sk] [%sk]\n", static_cast<const char *>(totalText), static_cast<const char *>(freeText));

      // 14: another open download writing the same file.
      char name[kPathSize] = {};
      Content_GetOutputFilename(content, name, sizeof(name));
      char otherFolder[kPathSize] = {};
      // Name and folder are compared without regard to case, so "A.iso" and "a.iso" in one folder
      // conflict. The search stops at the first match, which leaves that download's folder in
      // otherFolder for the notice.
      int conflict = AnyOtherContent(manager, *member, [&](ContentStruct *other) {
        char otherName[kPathSize] = {};
        Content_GetOutputFilename(other, otherName, sizeof(otherName));
        Content_GetOutputPath(other, otherFolder, sizeof(otherFolder));
        return String_EqualNoCase(otherName, name) && String_EqualNoCase(otherFolder, folder);
      });
      if (conflict) {
        char notice[kPathSize * 2];
        String_Format(notice, sizeof(notice), "Another download already saves this file in %s",
                      static_cast<const char *>(otherFolder));
        int answer = TorrentHelper_MessageBox(owner, "conflict", notice, "", kTorrentHelperNoticeStyle);
        // Name and folder are chosen anew; a chosen file makes the choice again as if the helper's
        // switches had named it.
        fileName[0] = folder[0] = 0;
        char newFolder[kPathSize] = {}, newName[kPathSize] = {};
        if (answer != 0 && AskFile(&step, "", "", newFolder, newName)) {
          String_CopyN(folder, newFolder, sizeof(folder));
          String_CopyN(fileName, newName, sizeof(fileName));
          again = 1;
        } else {
          failed = 1;
          TorrentHelper_SetLastError(kTorrentHelperCancelled);
        }
      }
    }
  }

  // 15: a metainfo file the browser left in its cache is kept beside the download.
  if (!failed && o->CopyFromInternetCache == 1) CopyFromInternetCache(content, folder);

  // 16.
  if (failed) {
    // Folders still listed here were made for this open and would be left behind empty-handed by a
    // failure.
    if (step.Created.Count > 0) TorrentHelper_DeleteFolder(&step.Created);
    RemoveMember(manager, member);
    return 0;
  }
  // Set only for a single file. With several files it is 0, because CheckSavePath keeps its sum to
  // itself.
  if (existingOut != nullptr) *existingOut = existing;
  return 1;
}

// Ends a download for good and gives back the caller's reference to the member. Erasing files and
// reading the source need the content, so they come after the deactivation and before the removal
// at the end.
int TorrentHelper_Stop(ManagerStruct *manager, ManagerMemberStruct *member, TorrentOptionsStruct *o) {
  Core_Print("Transfer stop\n");
  BaseStruct *base = nullptr;
  ContentStruct *content = nullptr;
  Manager_GetMemberBase(manager, member, &base);
  Base_SetActive(base, 0);
  Base_GetContent(base, &content);
  BitFieldStruct *have = nullptr;
  int pieces = 0, verified = 0;
  // There may be no bitfield, for instance when no metainfo was loaded; both counts then stay 0.
  if (Content_GetBitfield(content, &have) && have != nullptr) {
    BitField_GetSize(have, &pieces);
    BitField_GetSetCount(have, &verified);
  }
  // A download without pieces counts as complete.
  int percent = pieces > 0 ? verified * 100 / pieces : 100;
  Core_Print("Autodelete test (%d/%d:%d)[%d < %d]\n", pieces, verified, o->AutoDeleteIfEmpty, percent, o->AutoDeletePercent);
  // The limit itself is kept: with 50 set, 49 percent is erased and 50 is not. A limit of 0
  // switches this test off, and only the test for no verified pieces remains.
  if (percent < o->AutoDeletePercent || (verified == 0 && o->AutoDeleteIfEmpty == 1)) {
    Core_Print("Autodelete activated\n");
    Content_Erase(content);
  }
  // The pieces are compared as counts, and a download without pieces is excluded, so its metainfo
  // file is not deleted although its percentage reads 100.
  if (pieces > 0 && verified == pieces && o->DeleteMetaFileOnSuccess == 1) {
    uint32_t type = 0;
    char source[kPathSize] = {};
    if (Content_GetSource(content, &type, source, sizeof(source)) && type == 1) {
      Core_Print("Autodelete torrect on success\n");
      FileStruct *file = nullptr;
      File_Create(&file);
      File_Erase(file, source);
      File_Destroy(&file);
    }
  }
  Manager_RemoveMember(manager, member);
  return Manager_ReleaseMember(manager, &member);
}

int TorrentHelper_LoadAccelerator(BaseStruct *, const char *) {
  // Nothing in this client turns the accelerator on.
  return 0;
}

// Only pauses: the member and its files stay, and SkinDownload_Restart can resume it. Taking the
// download down is the work of SkinDownload_StopTransfer.
int SkinDownload_Stop(SkinDownloadStruct *controller) {
  SkinDownload_StartTransfer(controller, 0);
  return 1;
}

int SkinDownload_SetMaxPeers(SkinDownloadStruct *controller, int32_t count) {
  BaseStruct *base = nullptr;
  BitBaseStruct *set = nullptr;
  if (!SkinDownload_GetBase(controller, &base) || !Base_GetBitBase(base, &set)) return 0;
  // Values outside the range are moved to its nearer end and not refused: -5 becomes 0, and
  // anything above kSkinMaxPeers becomes that limit.
  if (count < 0) count = 0;
  if (count > kSkinMaxPeers) count = kSkinMaxPeers;
  return BitBase_SetMaxPeers(set, count);
}

// ---- speed limits through the traffic-shape client --------------------------------------------

int SkinDownload_SetThrottle(SkinDownloadStruct *controller, int direction, int32_t kilobytes) {
  SkinTransferStruct *t = controller->Transfer;
  if (t == nullptr) return 0;
  // Without loaded shaping there is nothing to limit, and that counts as success.
  // SkinDownload_OpenThread must therefore have set the state to 2 before a throttle can take
  // effect. Direction 0 is up and 1 is down.
  if (t->Options == nullptr || t->Options->ShapingState != 2 || controller->ShapeClient == nullptr) return 1;
  uint64_t limit = 0;
  // -1 does not mean a rate: it brings back the limit the shape client had originally.
  if (kilobytes == -1) {
    TrafficShapeClient_GetOriginalLimit(controller->ShapeClient, direction, &limit);
  } else {
    // Kilobytes become bytes, so 50 gives 51200. The product is formed unsigned because signed
    // overflow would be undefined.
    limit = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(kilobytes) * 1024u)));
  }
  TrafficShapeClient_SetLimit(controller->ShapeClient, direction, limit);
  return 1;
}

// Takes bytes, unlike SkinDownload_SetThrottle, and does not look at the shaping state. A missing
// shape client is reported as 0 here.
int SkinDownload_SetSpeedLimit(SkinDownloadStruct *controller, int direction, uint64_t bytes) {
  if (controller->ShapeClient == nullptr) return 0;
  return TrafficShapeClient_SetLimit(controller->ShapeClient, direction, bytes);
}

int SkinDownload_GetSpeedLimit(SkinDownloadStruct *controller, int direction, uint64_t *bytes) {
  *bytes = 0;
  if (controller->ShapeClient == nullptr) return 0;
  return TrafficShapeClient_GetLimit(controller->ShapeClient, direction, bytes);
}

// Joins the workers from the head of the list. The timeout holds for each worker, not for the
// whole call, so three slow ones may take up to three times as long. A worker that does not end in
// time stays in the list with those behind it, and the call can be repeated, as
// SkinDownload_StopTransfer does. A worker must not call this, since it would wait for itself.
int SkinDownload_JoinWorkers(SkinDownloadStruct *controller, uint32_t timeoutMs, int report) {
  while (SkinWorkerStruct *worker = Linked_First(SkinWorkerStruct, &controller->Workers)) {
    if (!Thread_Wait(worker->Thread, timeoutMs)) {
      if (report) Core_Print("A worker did not end within %u ms\n", timeoutMs);
      return 0;
    }
    // The handle is closed only after the wait has succeeded, and before the record that holds it
    // is deleted.
    Thread_CloseHandle(&worker->Thread);
    Linked_Remove(SkinWorkerStruct, &controller->Workers, worker);
    MEMORY_DELETE(worker);
  }
  return 1;
}
