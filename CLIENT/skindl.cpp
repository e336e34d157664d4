// The download controller's records, states and refresh: creation with the skin and its window
// manager, user parameters, skin settings and language texts, macro expansion, the state change
// with its scripts, the transfer figures and "Update". Commands are in skindl_commands.cpp, the
// open, check, pause and stop steps in skindl_open.cpp.
//
// The one thing to know: only the thread that created the controller touches the skin. A state
// change made elsewhere is stored at once and its scripts are posted to that thread, where they
// run with that change's state shown.
#include "CLIENT/skindl.h"

#include <cstdio>
#include <cstring>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/strlist.h"
#include "CLIENT/availbar.h"
#include "CLIENT/bitbar.h"
#include "CLIENT/speedgraph.h"
#include "CLIENT/trafshcl.h"
#include "CLIENT/trnthlpr_open.h"
#include "SHARED/strhlpr.h"
#include "platform/nativewindow.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/winsys.h"
#include "runtime/cmdline.h"
#include "runtime/file.h"
#include "runtime/bitfield.h"
#include "runtime/random.h"
#include "runtime/str.h"
#include "runtime/winsys.h"
#include "runtime/xml.h"
#include "skin/banim.h"
#include "skin/bbutton.h"
#include "skin/bcontrol.h"
#include "skin/bdialog.h"
#include "skin/bprogress.h"
#include "skin/colorbox.h"
#include "skin/imagebox.h"
#include "skin/property.h"
#include "skin/skin.h"
#include "skin/static.h"
#include "skin/ttfstatic.h"
#include "skin/win32winman.h"
#include "skin/xmlscript.h"


// Ties the transfer's engine objects to the skin's scripts and controls. SkinDownload_Create
// builds the skin, LoadSkin fills it, AttachManager adds the one transfer record, and
// SkinDownload_Update then refreshes the panels for the current state. Texts go through
// GetLanguageText, which picks a translation and lets ExpandText replace macros with figures from
// the getters here. State changes pass through SetStateUnless under StateLock; their scripts run
// on the creating thread after the lock is released, and ShownState tells the getters which state
// those scripts stand for.
#define PANEL "Main.MainPanel."

// ---- create and destroy ---------------------------------------------------------------------

static int RegisterControlTypes(SkinDownloadStruct *controller) {
  struct Type {
    const char *Name;
    ControlTypeCallback Callback;
  };
  static const Type kTypes[] = {
      {"Dialog", Dialog_Callback},       {"Static", Static_Callback},     {"TTFStatic", TTFStatic_Callback},
      {"ColorBox", ColorBox_Callback},   {"ImageBox", ImageBox_Callback}, {"Button", Button_Callback},
      {"Animation", Animation_Callback}, {"Progress", Progress_Callback},
      {"AvailabilityBar", AvailabilityBar_Callback}, {"BitFieldBar", BitFieldBar_Callback},
      {"SpeedGraph", SpeedGraph_Callback},
  };
  // Create runs this before a skin can be loaded, so the type names are known by the time LoadSkin
  // reads its controls.
  for (const Type &type : kTypes) Skin_RegisterControlType(controller->Skin, type.Name, type.Callback);
  return 1;
}

int SkinDownload_Create(SkinDownloadStruct **controller) {
  CORE_CHECK_POINTER(controller);
  SkinDownloadStruct *c = MEMORY_NEW(SkinDownloadStruct);
  Linked_Init(SkinUserParamStruct, &c->UserParameters);
  Linked_Init(SkinWorkerStruct, &c->Workers);
  Linked_Init(SkinProcessStruct, &c->Processes);
  Linked_Init(SkinStateChangeStruct, &c->StateChanges);
  Mutex_Create(&c->StateLock);
  // -1 means that no state script is running, so GetState answers with the transfer's own state.
  c->ShownState = -1;
  // Create must be called on the thread that will run the skin: later state changes compare their
  // thread with this one to decide whether scripts run at once or are posted.
  c->MainThread = Platform_GetThreadId();
  c->FrameState = -1;
  TorrentHelper_SetTextCallback(c, SkinDownload_GetLanguageText);
  Random_Create(&c->Random);
  // The milliseconds pass through a 64-bit integer because converting a double too large for
  // uint32_t directly is undefined; this way the low 32 bits are kept.
  Random_Seed(c->Random, static_cast<uint32_t>(static_cast<int64_t>(Time_GetSeconds() * 1000)));
  StringList_Open(&c->ClientOptions);
  Property_Create(&c->Scratch);
  TrafficShapeClient_Create(&c->ShapeClient);
  if (!WindowManager_Create(&c->WindowManager)) {
    Core_Print("Unable to create the window manager\n");
    TrafficShapeClient_Destroy(&c->ShapeClient);
    Property_Destroy(&c->Scratch);
    StringList_Close(&c->ClientOptions);
    Random_Destroy(&c->Random);
    Mutex_Destroy(&c->StateLock);
    MEMORY_DELETE(c);
    return 0;
  }
  IWindowManager *windows = nullptr;
  WindowManager_GetInterface(c->WindowManager, &windows);
  Skin_Create(&c->Skin);
  Skin_SetWindowManager(c->Skin, windows);
  RegisterControlTypes(c);
  XMLScriptStruct *script = nullptr;
  Skin_GetScript(c->Skin, &script);
  PropertyStruct *handle = nullptr;
  Property_Create(&handle);
  Property_SetHandle(handle, c);
  // The script engine carries the controller as a handle variable, from which
  // SkinDownload_FromScript gets it back.
  XMLScript_SetVariable(script, "SkinDownloadHandle", handle);
  Property_Destroy(&handle);
  SkinDownload_RegisterCommands(c);
  SkinDownload_InstallOpenGate(c);
  *controller = c;
  return 1;
}

int SkinDownload_Destroy(SkinDownloadStruct **controller) {
  CORE_CHECK_POINTER(controller);
  SkinDownloadStruct *c = *controller;
  CORE_CHECK_POINTER(c);
  // The workers read the user parameters, the skin's settings and the transfer's records: they
  // end before anything goes. One that outlived the wait keeps all of it, left to the exit.
  SkinDownload_StopTransfer(c);
  if (!SkinDownload_JoinWorkers(c, 0, 0)) {
    Core_Print("A download worker still runs: the controller's memory is left\n");
    return 0;
  }
  while (SkinUserParamStruct *p = Linked_First(SkinUserParamStruct, &c->UserParameters)) {
    Linked_Remove(SkinUserParamStruct, &c->UserParameters, p);
    MEMORY_DELETE(p);
  }
  if (c->ShapeClient != nullptr) TrafficShapeClient_Destroy(&c->ShapeClient);
  if (c->Scratch != nullptr) Property_Destroy(&c->Scratch);
  // Posts still queued are handed back unrun by the skin's end; their changes go below.
  if (c->Skin != nullptr) Skin_Destroy(&c->Skin);
  if (c->WindowManager != nullptr) WindowManager_Destroy(&c->WindowManager);
  if (c->Random != nullptr) Random_Destroy(&c->Random);
  if (c->ClientOptions != nullptr) StringList_Close(&c->ClientOptions);
  SkinDownload_FreeProcesses(c);
  while (SkinStateChangeStruct *change = Linked_First(SkinStateChangeStruct, &c->StateChanges)) {
    Linked_Remove(SkinStateChangeStruct, &c->StateChanges, change);
    MEMORY_DELETE(change);
  }
  // Destroyed after the skin has ended and the queue is empty, since both the posts and the queue
  // use this lock.
  Mutex_Destroy(&c->StateLock);
  if (c->Transfer != nullptr) {
    SkinDownload_DestroyOptions(c->Transfer);
    MEMORY_DELETE(c->Transfer);
  }
  // The open's prompts and texts must not reach a controller that is gone.
  TorrentHelper_SetTextCallback(nullptr, nullptr);
  TorrentHelper_SetMessageBox(nullptr, nullptr);
  MEMORY_DELETE(c);
  *controller = nullptr;
  return 1;
}

int SkinDownload_SetAppContext(SkinDownloadStruct *controller, void *context) {
  CORE_CHECK_POINTER(controller);
  controller->AppContext = context;
  return 1;
}

int SkinDownload_SetWindowCallback(SkinDownloadStruct *controller, void *context, SkinDownloadWindowCallback function) {
  CORE_CHECK_POINTER(controller);
  controller->WindowCallbackContext = context;
  controller->WindowCallback = function;
  return 1;
}

int SkinDownload_LoadSkin(SkinDownloadStruct *controller, FFSStruct *container, const char *listFile) {
  CORE_CHECK_POINTER(controller);
  CORE_CHECK_POINTER(listFile);
  if (controller->Skin != nullptr && Skin_Load(controller->Skin, container, listFile)) return 1;
  Core_Print("Unable to load the skin [%s]\n", listFile);
  // A failed load drops the skin altogether; the null checks on Skin in the state scripts, the
  // settings lookup and Update then make them do nothing.
  if (controller->Skin != nullptr) Skin_Destroy(&controller->Skin);
  return 0;
}

int SkinDownload_AttachManager(SkinDownloadStruct *controller, ManagerStruct *manager) {
  CORE_CHECK_POINTER(controller);
  // One controller serves one transfer: a second manager is refused while a transfer record
  // exists.
  if (manager == nullptr || controller->Transfer != nullptr) return 0;
  SkinTransferStruct *transfer = MEMORY_NEW(SkinTransferStruct);
  // Stored directly, not through SetState, so no script runs for the starting state.
  transfer->State = kSkinStateInitializing;
  transfer->TimeLeft = kSkinTimeUnknown;
  SkinDownload_CreateOptions(transfer);
  transfer->Manager = manager;
  controller->Transfer = transfer;
  return 1;
}

// A thread other than the creating one gets the transfer's real state. The creating thread gets
// ShownState while scripts run: if a worker has gone from Scanning to Downloading before the first
// post is handled, the scripts for Scanning still read Scanning.
int SkinDownload_GetState(SkinDownloadStruct *controller, int32_t *state) {
  CORE_CHECK_POINTER(controller);
  CORE_CHECK_POINTER(state);
  if (controller->Transfer == nullptr) return 0;
  *state = controller->ShownState >= 0 && Platform_GetThreadId() == controller->MainThread ? controller->ShownState
                                                                                           : controller->Transfer->State.load();
  return 1;
}

// Returns 0 until the manager, its member and the download are all set; getters such as
// SkinDownload_GetTotalBytes take that as nothing to report and leave their result at 0.
int SkinDownload_GetBase(SkinDownloadStruct *controller, BaseStruct **base) {
  CORE_CHECK_POINTER(controller);
  CORE_CHECK_POINTER(base);
  SkinTransferStruct *t = controller->Transfer;
  if (t == nullptr || t->Manager == nullptr || t->Member == nullptr || t->Base == nullptr) return 0;
  *base = t->Base;
  return 1;
}

int SkinDownload_GetTrafficShapeClient(SkinDownloadStruct *controller, TrafficShapeClientStruct **client) {
  CORE_CHECK_POINTER(controller);
  CORE_CHECK_POINTER(client);
  *client = controller->ShapeClient;
  return 1;
}

int SkinDownload_FromScript(XMLScriptStruct *script, PropertyStruct *property, SkinDownloadStruct **controller) {
  CORE_CHECK_POINTER(controller);
  *controller = nullptr;
  if (!XMLScript_GetVariable(script, "SkinDownloadHandle", property)) return 0;
  uint32_t type = 0;
  Property_GetType(property, &type);
  // A value of another type is refused here, before it could be taken for a controller pointer.
  if (type != PROPERTY_TYPEHANDLE) return 0;
  void *handle = nullptr;
  Property_GetHandle(property, &handle);
  *controller = static_cast<SkinDownloadStruct *>(handle);
  return handle != nullptr;
}

// ---- control helpers ------------------------------------------------------------------------

static int SetControl(ControlManagerStruct *manager, const char *path, const char *name, PropertyStruct *property) {
  ControlStruct *control = nullptr;
  // A path the skin does not have gives 0 without a message, so a skin may leave out controls that
  // the refresh writes to.
  if (manager == nullptr || !ControlManager_FindControl(manager, path, &control) || control == nullptr) return 0;
  int done = Control_SetProperty(control, name, property);
  Control_Release(&control);
  return done;
}

// The property is a scratch value of the caller's: this and the two helpers below overwrite what
// it held, so it must not carry anything still needed.
int SkinDownload_SetControlText(ControlManagerStruct *manager, const char *path, const char *text, PropertyStruct *property) {
  Property_SetString(property, text);
  return SetControl(manager, path, "Text", property);
}

int SkinDownload_SetControlVisible(ControlManagerStruct *manager, const char *path, uint32_t flag, PropertyStruct *property) {
  Property_SetBoolean(property, flag);
  return SetControl(manager, path, "Visible", property);
}

int SkinDownload_SetControlValue(ControlManagerStruct *manager, const char *path, int32_t value, PropertyStruct *property) {
  Property_SetInt32(property, value);
  return SetControl(manager, path, "Value", property);
}

// ---- state changes --------------------------------------------------------------------------

// Steps 3 to 5 of the change, on the skin's thread, with the change's own state shown.
static void RunStateScripts(SkinDownloadStruct *c, int32_t state, int32_t error) {
  if (c->Skin == nullptr) return;
  // Saved and put back because the calls nest: a script that changes the state gets here again
  // through SetStateUnless, and the outer scripts must see their own state once that returns.
  int32_t shown = c->ShownState;
  c->ShownState = state;
  Skin_RunScript(c->Skin, nullptr, "EventStateChanging");
  ControlManagerStruct *manager = nullptr;
  Skin_GetControlManager(c->Skin, &manager);
  // The panels each state shows (1) or hides (0); -1 leaves one as it is.
  struct Panels {
    int32_t State;
    int8_t Name, Status, Downloading, Failure;
  };
  // A state with no row, such as kSkinStateCreating, changes no panel. Failure hides the status
  // and downloading panels, shows the failure one and leaves the name panel alone.
  static const Panels kPanels[] = {
      {kSkinStateInitializing, -1, 1, 0, 0}, {kSkinStateScanning, 1, 1, 0, 0}, {kSkinStateCompleted, 1, 1, 0, 0},
      {kSkinStateDownloading, 1, 1, 1, 0},   {kSkinStateFailure, -1, 0, 0, 1},
  };
  for (const Panels &row : kPanels) {
    if (row.State != state) continue;
    const struct {
      const char *Path;
      int8_t Flag;
    } panels[] = {{PANEL "NamePanel", row.Name},
                  {PANEL "StatePanel", row.Status},
                  {PANEL "DownloadingPanel", row.Downloading},
                  {PANEL "FailurePanel", row.Failure}};
    for (const auto &panel : panels) {
      if (panel.Flag >= 0) SkinDownload_SetControlVisible(manager, panel.Path, static_cast<uint32_t>(panel.Flag), c->Scratch);
    }
  }
  // A failure caused by a cancel runs Application.Close in place of EventStateChanged;
  // EventStateChanging has already run by then.
  if (state == kSkinStateFailure && error == kTorrentHelperCancelled) {
    Skin_RunScript(c->Skin, nullptr, "Application.Close");
  } else {
    Skin_RunScript(c->Skin, nullptr, "EventStateChanged");
  }
  c->ShownState = shown;
}

static int OnSkinThread(SkinDownloadStruct *c) { return Platform_GetThreadId() == c->MainThread; }

// Moves every queued change to the list given (under the lock).
static void TakeQueuedStates(SkinDownloadStruct *c, LinkedListStruct *taken) {
  // Taking from the head and adding at the tail keeps the changes in the order they were made.
  while (SkinStateChangeStruct *change = Linked_First(SkinStateChangeStruct, &c->StateChanges)) {
    Linked_Remove(SkinStateChangeStruct, &c->StateChanges, change);
    Linked_AddTail(SkinStateChangeStruct, taken, change);
  }
}

static int RunStates(SkinDownloadStruct *c, LinkedListStruct *taken) {
  int ran = 0;
  while (SkinStateChangeStruct *change = Linked_First(SkinStateChangeStruct, taken)) {
    Linked_Remove(SkinStateChangeStruct, taken, change);
    // The record is copied and freed before the scripts run, so nothing depends on it if a script
    // changes the state again.
    int32_t state = change->State, error = change->Error;
    MEMORY_DELETE(change);
    RunStateScripts(c, state, error);
    ran = 1;
  }
  return ran;
}

// The queue is emptied under the lock but the scripts run after it is released, because a script
// may change the state and so take the lock itself. One call handles the whole queue: with two
// changes and two posts, the first post can run both and the second finds nothing and returns 0.
int SkinDownload_RunQueuedStates(SkinDownloadStruct *controller) {
  CORE_CHECK_POINTER(controller);
  LinkedListStruct taken;
  Linked_Init(SkinStateChangeStruct, &taken);
  Mutex_Lock(controller->StateLock, -1, CORE_SITE);
  TakeQueuedStates(controller, &taken);
  Mutex_Unlock(controller->StateLock, CORE_SITE);
  return RunStates(controller, &taken);
}

static void OnStateChangePost(void *context, int run) {
  // Changes left when the skin goes are freed with the controller.
  if (run) SkinDownload_RunQueuedStates(static_cast<SkinDownloadStruct *>(context));
}

static const char *StateName(int32_t state) {
  switch (state) {
    case kSkinStateScanning: return "Scanning";
    case kSkinStateDownloading: return "Downloading";
    case kSkinStateCompleted: return "Completed";
    case kSkinStateFailure: return "Failure";
    default: return "Initializing";
  }
}

// Makes the change in one step under the lock and returns 1 if it was made, 0 if the transfer was
// already in that state or in the one named by unless. On the creating thread the scripts run
// before the return; elsewhere the change is queued and posted, so the caller may go on before
// they have run.
int SkinDownload_SetStateUnless(SkinDownloadStruct *controller, int32_t state, int32_t unless) {
  CORE_CHECK_POINTER(controller);
  SkinDownloadStruct *c = controller;
  SkinTransferStruct *t = c->Transfer;
  CORE_CHECK_POINTER(t);
  int onSkin = OnSkinThread(c);
  LinkedListStruct earlier;
  Linked_Init(SkinStateChangeStruct, &earlier);
  int32_t error = 0;
  int changed = 0, post = 0;
  Mutex_Lock(c->StateLock, -1, CORE_SITE);
  // A change made here comes after those already queued: their scripts run first.
  if (onSkin) TakeQueuedStates(c, &earlier);
  int32_t old = t->State;
  if (old != state && old != unless) {
    // Set before State is stored, so a reader that sees Downloading also finds the start time that
    // CheckTimeLeft counts from.
    if (state == kSkinStateDownloading) t->DownloadStart = Time_GetSeconds();
    t->State = state;
    // Read together with the change, so the scripts that run later get the error of this change
    // and not a newer one.
    TorrentHelper_GetLastError(&error);
    changed = 1;
    // Without a skin the state is still stored, but there are no scripts to queue.
    if (!onSkin && c->Skin != nullptr) {
      SkinStateChangeStruct *change = MEMORY_NEW(SkinStateChangeStruct);
      change->State = state;
      change->Error = error;
      Linked_AddTail(SkinStateChangeStruct, &c->StateChanges, change);
      post = 1;
    }
  }
  Mutex_Unlock(c->StateLock, CORE_SITE);
  if (changed) Core_Print("State %s\n", StateName(state));
  if (post) Skin_Post(c->Skin, OnStateChangePost, c);
  // Earlier changes from other threads run first, even when this call changed nothing.
  if (onSkin) {
    RunStates(c, &earlier);
    if (changed) RunStateScripts(c, state, error);
  }
  return changed;
}

int SkinDownload_SetState(SkinDownloadStruct *controller, int32_t state) {
  // -1 matches no state, so nothing is excepted.
  SkinDownload_SetStateUnless(controller, state, -1);
  return 1;
}

int SkinDownload_OnComplete(BaseStruct *, echandle controller) {
  // The controller travels as the callback's integer handle. SetState sorts out the thread, so the
  // engine may call this from one of its own.
  auto *c = reinterpret_cast<SkinDownloadStruct *>(controller);
  CORE_CHECK_POINTER(c);
  SkinDownload_SetState(c, kSkinStateCompleted);
  return 1;
}

// ---- settings, parameters and texts ---------------------------------------------------------

static XMLNodeStruct *FindSetting(SkinStruct *skin, const char *section, const char *name) {
  if (skin == nullptr || skin->Document == nullptr) return nullptr;
  char path[kSkinURLSize];
  // For section User and name DefaultLanguage the path is xml.Application.User.DefaultLanguage.
  // One that doesn't fit the buffer counts as a missing setting, not a cut one.
  if (!String_Format(path, sizeof(path), "xml.Application.%s.%s", section, name)) return nullptr;
  XMLNodeStruct *node = nullptr;
  if (!Xml_FindPath(skin->Document, path, &node)) return nullptr;
  return node;
}

int SkinDownload_GetUserSetting(SkinStruct *skin, const char *name, char *buffer, int size) {
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(buffer);
  XMLNodeStruct *node = FindSetting(skin, "User", name);
  if (node == nullptr) return 0;
  return Xml_CopyValue(skin->Document, node, buffer, size) ? 1 : 0;
}

int SkinDownload_GetOptionText(SkinStruct *skin, const char *name, char *buffer, int size) {
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(buffer);
  XMLNodeStruct *node = FindSetting(skin, "Option", name);
  if (node == nullptr) return 0;
  return Xml_CopyValue(skin->Document, node, buffer, size) ? 1 : 0;
}

// The result tells whether the skin sets the option; the flag is filled either way. Only the text
// TRUE, in upper or lower case, gives 1, so an option written as 1 or yes reads as 0.
int SkinDownload_GetOption(SkinStruct *skin, const char *name, uint32_t defaultFlag, uint32_t *flag) {
  CORE_CHECK_POINTER(flag);
  char text[kSkinValueSize] = {};
  if (!SkinDownload_GetOptionText(skin, name, text, sizeof(text))) {
    *flag = defaultFlag;
    return 0;
  }
  *flag = String_EqualNoCase(text, "TRUE");
  return 1;
}

static SkinUserParamStruct *FindParameter(SkinDownloadStruct *c, const char *name) {
  for (auto *p = Linked_First(SkinUserParamStruct, &c->UserParameters); p != nullptr; p = p->Next) {
    if (String_EqualNoCase(p->Name, name)) return p;
  }
  return nullptr;
}

// An existing name, compared without regard to case, keeps its place in the list and gets the new
// value; a new one goes to the front.
int SkinDownload_SetUserParameter(SkinDownloadStruct *controller, const char *name, const char *value) {
  CORE_CHECK_POINTER(controller);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(value);
  SkinUserParamStruct *p = FindParameter(controller, name);
  if (p == nullptr) {
    p = MEMORY_NEW(SkinUserParamStruct);
    String_CopyN(p->Name, name, sizeof(p->Name));
    SkinUserParamStruct *first = Linked_First(SkinUserParamStruct, &controller->UserParameters);
    if (first == nullptr) {
      Linked_AddTail(SkinUserParamStruct, &controller->UserParameters, p);
    } else {
      Linked_InsertBefore(SkinUserParamStruct, &controller->UserParameters, first, p);
    }
  }
  String_CopyN(p->Value, value, sizeof(p->Value));
  return 1;
}

int SkinDownload_GetUserParameter(SkinDownloadStruct *controller, const char *name, char *buffer, int size) {
  CORE_CHECK_POINTER(controller);
  CORE_CHECK_POINTER(name);
  SkinUserParamStruct *p = FindParameter(controller, name);
  if (p == nullptr) return 0;
  // A null buffer just asks whether the parameter exists.
  if (buffer != nullptr) String_CopyN(buffer, p->Value, size);
  return 1;
}

int SkinDownload_RemoveUserParameter(SkinDownloadStruct *controller, const char *name) {
  CORE_CHECK_POINTER(controller);
  SkinUserParamStruct *p = FindParameter(controller, name);
  if (p == nullptr) return 0;
  Linked_Remove(SkinUserParamStruct, &controller->UserParameters, p);
  MEMORY_DELETE(p);
  return 1;
}

// The default is copied in first, so a missing skin, language or key leaves it standing. A text
// found in the skin replaces it, and both kinds then go through macro expansion, so a default may
// hold macros too. Without a controller the default comes back with its macros unexpanded.
int SkinDownload_GetLanguageText(void *controller, const char *key, char *buffer, int size, const char *defaultText) {
  auto *c = static_cast<SkinDownloadStruct *>(controller);
  CORE_CHECK_POINTER(key);
  CORE_CHECK_POINTER(buffer);
  if (size < 1) return 0;
  String_CopyN(buffer, defaultText != nullptr ? defaultText : "", size);
  if (c == nullptr) return 1;
  char language[120] = {};
  // A skin with no DefaultLanguage, or an empty one, falls back to English.
  if (!SkinDownload_GetUserSetting(c->Skin, "DefaultLanguage", language, sizeof(language)) || language[0] == 0) {
    String_Copy(language, "English");
  }
  char section[kSkinTextSize];
  // The section carries a dot so that FindSetting goes one level deeper: key StateScanning ends up
  // as xml.Application.Languages.English.StateScanning.
  if (String_Format(section, sizeof(section), "Languages.%s", static_cast<const char *>(language))) {
    XMLNodeStruct *node = FindSetting(c->Skin, section, key);
    const char *text = nullptr;
    if (node != nullptr && Xml_GetValue(c->Skin->Document, node, &text) && text != nullptr) {
      Xml_DecodeEntities(text, buffer, size);
    }
  }
  return SkinDownload_ExpandText(c, buffer, size);
}

int SkinDownload_MessageBox(void *owner, const char *key, const char *text, const char *caption, unsigned style,
                            void *controller) {
  (void)owner;
  auto *c = static_cast<SkinDownloadStruct *>(controller);
  if (c != nullptr) {
    char value[kSkinValueSize] = {};
    uint32_t suppress = 0;
    // A suppressed prompt is not shown and answers 0. Without the parameter the prompt is shown as
    // usual.
    if (SkinDownload_GetUserParameter(c, "User.SuppressMessageBox", value, sizeof(value))) {
      String_ToBool(value, &suppress, 0);
      if (suppress) return 0;
    }
  }
  return Platform_MessageBox(key, text, caption, style);
}

// ---- macros ---------------------------------------------------------------------------------

static void FormatRate(char *value, uint64_t bytes) {
  // The buffer must hold kSkinTextSize bytes, here and in FormatMegabytes. 1536 bytes give 1.5
  // kB/s.
  String_Format(value, kSkinTextSize, "%.1f kB/s", static_cast<double>(bytes) / 1024.0);
}

static void FormatMegabytes(char *value, uint64_t bytes) {
  String_Format(value, kSkinTextSize, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
}

static void UserFolder(char *value, int folderId) {
  char folder[kSkinTextSize] = {};
  // If the folder can't be found, value stays as MacroValue set it, which is empty.
  if (WinSys_GetSpecialFolder(folderId, folder, sizeof(folder))) String_CopyN(value, folder, 260);
}

// The value of the macro at the text (braces included) and its length; 0 when no macro matches.
static int MacroValue(SkinDownloadStruct *c, const char *at, char *value) {
  struct Macro {
    const char *Name;
    int Id;
  };
  enum {
    kArguments, kUserDocuments, kUserDesktop, kSpeedUp, kSpeedDown, kSpeedUpAverage, kSpeedDownAverage,
    kSpeedUpMaximum, kSpeedDownMaximum, kSpeedDamped, kTransferLeft, kTransferTotal, kTransferRatio,
    kTransferTime, kConnectionsSeed, kConnectionsLeech, kDownloadPercent, kScanningPercent, kOutputPath,
    kOutputFilename, kSourceFilename, kPieceLength, kPieceTotal, kConnectionsIn, kConnectionsOut,
  };
  // The closing brace is part of the name, so {SpeedUp} cannot match the start of {SpeedUpAverage}
  // and the order of the rows does not matter.
  static const Macro kMacros[] = {
      {"{Arguments}", kArguments},           {"{UserDocuments}", kUserDocuments},
      {"{UserDesktop}", kUserDesktop},       {"{SpeedUpAverage}", kSpeedUpAverage},
      {"{SpeedDownAverage}", kSpeedDownAverage}, {"{SpeedUpMaximum}", kSpeedUpMaximum},
      {"{SpeedDownMaximum}", kSpeedDownMaximum}, {"{SpeedUp}", kSpeedUp},
      {"{SpeedDown}", kSpeedDown},           {"{SpeedDamped}", kSpeedDamped},
      {"{TransferLeft}", kTransferLeft},     {"{TransferTotal}", kTransferTotal},
      {"{TransferRatio}", kTransferRatio},   {"{TransferTime}", kTransferTime},
      {"{ConnectionsSeed}", kConnectionsSeed}, {"{ConnectionsLeech}", kConnectionsLeech},
      {"{DownloadPercent}", kDownloadPercent}, {"{ScanningPercent}", kScanningPercent},
      {"{OutputPath}", kOutputPath},         {"{OutputFilename}", kOutputFilename},
      {"{SourceFilename}", kSourceFilename}, {"{PieceLength}", kPieceLength},
      {"{PieceTotal}", kPieceTotal},         {"{ConnectionsIn}", kConnectionsIn},
      {"{ConnectionsOut}", kConnectionsOut},
  };
  // Empty is the answer for a known macro with no figure yet; ExpandText then just removes the
  // macro from the text.
  value[0] = 0;
  const Macro *found = nullptr;
  for (const Macro &m : kMacros) {
    if (String_StartsWithNoCase(at, m.Name)) {
      found = &m;
      break;
    }
  }
  if (found == nullptr) return 0;
  uint64_t u = 0, s = 0;
  double d = 0;
  int32_t a = 0, b = 0;
  BaseStruct *base = nullptr;
  ContentStruct *content = nullptr;
  // In fake mode, or before the download has its content, the content macros further down stay
  // empty rather than reading a missing object.
  int open = !c->FakeDownload && SkinDownload_GetBase(c, &base) && Base_GetContent(base, &content) && content != nullptr;
  switch (found->Id) {
    case kArguments: {
      const char *start = nullptr;
      if (Core_GetArgumentStart(c->ProcessCommandLine, 1, &start) && start != nullptr) {
        // The field's opening quote belongs to it.
        if (start > c->ProcessCommandLine && start[-1] == '"') start--;
        String_CopyN(value, start, kSkinTextSize);
      }
      break;
    }
    case kUserDocuments: UserFolder(value, kFolderDocuments); break;
    case kUserDesktop: UserFolder(value, kFolderDesktopDirectory); break;
    case kSpeedUp: SkinDownload_GetSpeed(c, 0, &u), FormatRate(value, u); break;
    case kSpeedDown: SkinDownload_GetSpeed(c, 1, &u), FormatRate(value, u); break;
    case kSpeedUpAverage: SkinDownload_GetAverageSpeed(c, 0, &u), FormatRate(value, u); break;
    case kSpeedDownAverage: SkinDownload_GetAverageSpeed(c, 1, &u), FormatRate(value, u); break;
    case kSpeedUpMaximum:
      // A limit of 0 stays empty instead of showing 0.0 kB/s.
      if (SkinDownload_GetSpeedLimit(c, 0, &u) && u != 0) FormatRate(value, u);
      break;
    case kSpeedDownMaximum:
      if (SkinDownload_GetSpeedLimit(c, 1, &u) && u != 0) FormatRate(value, u);
      break;
    case kSpeedDamped:
      // Reading this macro also advances the damping. Up to 0.1 kB/s it stays empty: 102 bytes
      // give nothing, 103 give 0.1 kB/s.
      SkinDownload_GetDampedSpeed(c, &u);
      if (static_cast<double>(u) / 1024.0 > 0.1) FormatRate(value, u);
      break;
    case kTransferLeft: SkinDownload_GetBytesLeft(c, &u), FormatMegabytes(value, u); break;
    case kTransferTotal: SkinDownload_GetTotalBytes(c, &u), FormatMegabytes(value, u); break;
    case kTransferRatio: SkinDownload_GetShareRatio(c, &d), String_Format(value, kSkinTextSize, "%.2f", d); break;
    case kTransferTime: SkinDownload_FormatTimeLeft(c, value, kSkinTextSize); break;
    case kConnectionsSeed: SkinDownload_CountPeers(c, &a, &b), String_Format(value, kSkinTextSize, "%d", a); break;
    case kConnectionsLeech: SkinDownload_CountPeers(c, &a, &b), String_Format(value, kSkinTextSize, "%d", b); break;
    case kDownloadPercent:
      SkinDownload_GetDownloadPercent(c, &d), String_Format(value, kSkinTextSize, "%.1f", d);
      break;
    case kScanningPercent:
      SkinDownload_GetScanningPercent(c, &d), String_Format(value, kSkinTextSize, "%.1f", d);
      break;
    case kOutputPath:
      if (open) Content_GetOutputPath(content, value, kSkinTextSize);
      break;
    case kOutputFilename:
      if (open) Content_GetOutputFilename(content, value, kSkinTextSize);
      break;
    case kSourceFilename:
      if (open) Content_GetSourceFilename(content, value, kSkinTextSize);
      break;
    case kPieceLength:
      // 262144 bytes show as 256 KB.
      if (open && Content_GetPieceLength(content, &a)) String_Format(value, kSkinTextSize, "%d KB", a / 1024);
      break;
    case kPieceTotal:
      if (open && Content_GetPieceCount(content, &a)) String_Format(value, kSkinTextSize, "%d", a);
      break;
    case kConnectionsIn:
    case kConnectionsOut:
      if (open && Base_CountConnections(base, &u, &s)) {
        String_Format(value, kSkinTextSize, "%I64d", static_cast<int64_t>(found->Id == kConnectionsIn ? u : s));
      }
      break;
  }
  // The name's length, not the value's, so that ExpandText knows how much to cut out, even when
  // value is empty.
  return String_Length(found->Name);
}

// Works in place from left to right. For "{PieceTotal} pieces" with value 12, the 12 characters of
// the macro go, the remaining 7 and the terminator move to offset 2, and the scan goes on there.
int SkinDownload_ExpandText(SkinDownloadStruct *controller, char *buffer, int size) {
  CORE_CHECK_POINTER(controller);
  CORE_CHECK_POINTER(buffer);
  char value[kSkinTextSize];
  int at = 0;
  while (at < size && buffer[at] != 0) {
    if (buffer[at] != '{') {
      at++;
      continue;
    }
    const char *close = nullptr;
    // An opening brace without a closing one ends the expansion; the text from there on stays
    // unchanged.
    if (!String_FindChar(buffer + at, '}', &close) || close == nullptr) break;
    int macroLength = MacroValue(controller, buffer + at, value);
    // An unknown name is removed with its braces, up to the first closing brace.
    int replaced = macroLength > 0 ? macroLength : static_cast<int>(close - (buffer + at)) + 1;
    int valueLength = String_Length(value);
    int length = String_Length(buffer);
    if (length - replaced + valueLength + 1 > size) break;  // no room: the rest stays as it is
    // The + 1 carries the terminator along; memmove is needed because source and target can
    // overlap.
    memmove(buffer + at + valueLength, buffer + at + replaced, static_cast<size_t>(length - at - replaced + 1));
    memcpy(buffer + at, value, static_cast<size_t>(valueLength));
    at += valueLength;  // inserted values are never expanded again
  }
  return 1;
}

// ---- transfer figures -----------------------------------------------------------------------

// The state the figures answer for: the shown one while a change's scripts run.
static int32_t StateOf(SkinDownloadStruct *c) {
  // Stays 0 when there is no transfer, as GetState then returns without writing.
  int32_t state = 0;
  SkinDownload_GetState(c, &state);
  return state;
}

// The current (which 0) or average (which 1) rate of a direction; 0 in fake mode and once complete.
static int GetRate(SkinDownloadStruct *controller, int direction, int which, uint64_t *speed) {
  CORE_CHECK_POINTER(speed);
  *speed = 0;
  if (controller->Transfer == nullptr) return 0;
  BaseStruct *base = nullptr;
  if (controller->FakeDownload || StateOf(controller) == kSkinStateCompleted || !SkinDownload_GetBase(controller, &base)) {
    // Returning 1 with speed 0 means a transfer with no rate to show; the 0 returned above means
    // no transfer at all.
    return 1;
  }
  // Filled as current, average and peak; the two callers pick index 0 or 1 and the peak is not
  // used.
  double rates[3] = {};
  direction == 1 ? Base_GetReadRates(base, &rates[0], &rates[1], &rates[2])
                 : Base_GetWriteRates(base, &rates[0], &rates[1], &rates[2]);
  *speed = static_cast<uint64_t>(rates[which]);
  return 1;
}

int SkinDownload_GetSpeed(SkinDownloadStruct *controller, int direction, uint64_t *speed) {
  return GetRate(controller, direction, 0, speed);
}

int SkinDownload_GetAverageSpeed(SkinDownloadStruct *controller, int direction, uint64_t *speed) {
  return GetRate(controller, direction, 1, speed);
}

// Keeps nine tenths of the last figure and adds a tenth of the average rate, so a call while
// downloading moves it: from 0 with an average of 100000 the first call gives about 10000 and the
// second about 19000. Calling it more often makes it settle sooner.
int SkinDownload_GetDampedSpeed(SkinDownloadStruct *controller, uint64_t *speed) {
  CORE_CHECK_POINTER(speed);
  *speed = 0;
  if (controller->Transfer == nullptr) return 0;
  if (controller->FakeDownload) {
    *speed = StateOf(controller) == kSkinStateDownloading ? 400 : 0;
    return 1;
  }
  BaseStruct *base = nullptr;
  if (!SkinDownload_GetBase(controller, &base)) return 1;
  // Once complete, the last damped figure is kept and no longer moves.
  if (StateOf(controller) != kSkinStateCompleted) {
    double current = 0, average = 0, peak = 0;
    Base_GetReadRates(base, &current, &average, &peak);
    controller->DampedSpeed = controller->DampedSpeed * static_cast<double>(0.9f) + average * static_cast<double>(0.1f);
  }
  *speed = static_cast<uint64_t>(controller->DampedSpeed);
  return 1;
}

// Null until the download and its content exist; the figure getters then keep the 0 they have
// already stored.
static ContentStruct *OpenContent(SkinDownloadStruct *c) {
  BaseStruct *base = nullptr;
  ContentStruct *content = nullptr;
  if (!SkinDownload_GetBase(c, &base) || !Base_GetContent(base, &content)) return nullptr;
  return content;
}

int SkinDownload_GetTotalBytes(SkinDownloadStruct *controller, uint64_t *bytes) {
  CORE_CHECK_POINTER(bytes);
  *bytes = 0;
  if (controller->Transfer == nullptr) return 0;
  // Fake mode answers from fixed figures or FakeCounter and does not ask the engine.
  if (controller->FakeDownload) {
    *bytes = StateOf(controller) == kSkinStateDownloading ? 409600 : 0;
    return 1;
  }
  if (ContentStruct *content = OpenContent(controller)) Content_GetTotalSize(content, bytes);
  return 1;
}

int SkinDownload_GetBytesLeft(SkinDownloadStruct *controller, uint64_t *bytes) {
  CORE_CHECK_POINTER(bytes);
  *bytes = 0;
  if (controller->Transfer == nullptr) return 0;
  if (controller->FakeDownload) {
    if (StateOf(controller) == kSkinStateDownloading) *bytes = static_cast<uint64_t>(controller->FakeCounter / 10);
    return 1;
  }
  if (ContentStruct *content = OpenContent(controller)) Content_GetBytesLeft(content, bytes);
  return 1;
}

// Bytes sent over bytes confirmed, not over bytes read: 50 MB sent against 200 MB confirmed gives
// 0.25. Before anything is confirmed the ratio stays 0, which avoids a division by zero.
int SkinDownload_GetShareRatio(SkinDownloadStruct *controller, double *ratio) {
  CORE_CHECK_POINTER(ratio);
  *ratio = 0;
  if (controller->Transfer == nullptr) return 0;
  BaseStruct *base = nullptr;
  if (!SkinDownload_GetBase(controller, &base)) return 1;
  uint64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, wasted = 0;
  Base_GetTotals(base, &read, &sent, &confirmed, &corrupt, &wasted);
  if (confirmed != 0) *ratio = static_cast<double>(sent) / static_cast<double>(confirmed);
  return 1;
}

int SkinDownload_CountPeers(SkinDownloadStruct *controller, int32_t *seeds, int32_t *leechers) {
  CORE_CHECK_POINTER(seeds);
  CORE_CHECK_POINTER(leechers);
  *seeds = *leechers = 0;
  if (controller->Transfer == nullptr) return 0;
  BaseStruct *base = nullptr;
  BitBaseStruct *set = nullptr;
  ContentStruct *content = nullptr;
  if (!SkinDownload_GetBase(controller, &base) || !Base_GetBitBase(base, &set) || !Base_GetContent(base, &content)) {
    return 1;
  }
  int32_t pieces = 0;
  Content_GetPieceCount(content, &pieces);
  BitBaseMemberStruct *node = nullptr;
  // Visits the members in turn and counts those in state kBitPeerGood: a peer with every piece is
  // a seed, one with fewer a leecher.
  for (int more = BitBase_FirstMember(set, &node); more; more = BitBase_NextMember(set, node, &node)) {
    BitPeerStruct *peer = nullptr;
    uint8_t state = 0;
    if (!BitBase_GetMemberPeer(set, node, &peer) || peer == nullptr || !BitPeer_GetState(peer, &state) ||
        state != kBitPeerGood) {
      continue;
    }
    BitFieldStruct *bits = nullptr;
    // A peer without a bit field keeps 0 here and so counts as a leecher of a download that has
    // pieces.
    int count = 0;
    if (BitPeer_GetPeerBitfield(peer, &bits) && bits != nullptr) BitField_GetSetCount(bits, &count);
    (count == pieces ? *seeds : *leechers) += 1;
  }
  return 1;
}

int SkinDownload_GetDownloadPercent(SkinDownloadStruct *controller, double *percent) {
  CORE_CHECK_POINTER(percent);
  *percent = 0;
  if (controller->Transfer == nullptr) return 0;
  int32_t state = StateOf(controller);
  // Outside these two states the percentage stays 0, whatever the bit field holds.
  if (state != kSkinStateDownloading && state != kSkinStateCompleted) return 1;
  if (controller->FakeDownload) {
    *percent = controller->FakeCounter / 10.0;
    return 1;
  }
  ContentStruct *content = OpenContent(controller);
  BitFieldStruct *have = nullptr;
  int32_t pieces = 0;
  int verified = 0;
  if (content == nullptr || !Content_GetBitfield(content, &have) || have == nullptr) return 1;
  Content_GetPieceCount(content, &pieces);
  // The lock keeps the owner from changing the bits while they are counted.
  Content_LockState(content);
  BitField_GetSetCount(have, &verified);
  Content_UnlockState(content);
  if (pieces > 0) *percent = static_cast<double>(verified * 100) / pieces;
  return 1;
}

int SkinDownload_GetScanningPercent(SkinDownloadStruct *controller, double *percent) {
  CORE_CHECK_POINTER(percent);
  *percent = 0;
  if (controller->Transfer == nullptr) return 0;
  int32_t state = StateOf(controller);
  if (controller->FakeDownload) {
    *percent = state < kSkinStateDownloading ? controller->FakeCounter / 10.0 : 100.0;
    return 1;
  }
  // While initializing the answer is 0, and past this test a state other than Scanning gives 100,
  // so the content is asked for progress just while it is scanned.
  if (state == kSkinStateInitializing) return 1;
  if (state != kSkinStateScanning) {
    *percent = 100.0;
    return 1;
  }
  ContentStruct *content = OpenContent(controller);
  int32_t pieces = 0, passed = 0;
  if (content == nullptr) return 1;
  Content_GetPieceCount(content, &pieces);
  Content_GetScanProgress(content, &passed);
  if (pieces > 0) *percent = static_cast<double>(passed * 100) / pieces;
  return 1;
}

// While downloading this works out a new estimate and stores it in TimeLeft; in other states it
// hands back the last one. seconds may be null when the update alone is wanted.
int SkinDownload_CheckTimeLeft(SkinDownloadStruct *controller, double *seconds) {
  CORE_CHECK_POINTER(controller);
  SkinTransferStruct *t = controller->Transfer;
  if (t == nullptr) return 0;
  BaseStruct *base = nullptr;
  if (StateOf(controller) != kSkinStateDownloading || !SkinDownload_GetBase(controller, &base)) {
    if (seconds != nullptr) *seconds = t->TimeLeft;
    return 1;
  }
  // 0 is what remains when the bits are all set or no content is open, since the estimate below is
  // then skipped.
  t->TimeLeft = 0;
  ContentStruct *content = nullptr;
  BitFieldStruct *have = nullptr;
  Base_GetContent(base, &content);
  int bits = 0, count = 0;
  if (content != nullptr && Content_GetBitfield(content, &have) && have != nullptr) {
    // Size and set count are read under one lock so that they belong to the same moment.
    Content_LockState(content);
    BitField_GetSize(have, &bits);
    BitField_GetSetCount(have, &count);
    Content_UnlockState(content);
  }
  uint64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, wasted = 0, left = 0;
  Base_GetTotals(base, &read, &sent, &confirmed, &corrupt, &wasted);
  if (content != nullptr) Content_GetBytesLeft(content, &left);
  double current = 0, average = 0, peak = 0;
  Base_GetReadRates(base, &current, &average, &peak);
  if (count < bits) t->TimeLeft = SkinDownload_EstimateTimeLeft(read, left, Time_GetSeconds() - t->DownloadStart, average);
  if (seconds != nullptr) *seconds = t->TimeLeft;
  return 1;
}

double SkinDownload_EstimateTimeLeft(uint64_t received, uint64_t left, double elapsed, double averageRate) {
  if (elapsed <= 0) return 0;
  double rate = 0.9 * (static_cast<double>(received) / elapsed) + 0.1 * averageRate;
  // A rate of 0 would divide by zero, so it counts as unknown.
  double seconds = rate > 0 ? static_cast<double>(left) / rate : kSkinTimeUnknown;
  // Too little has come in for an estimate to mean anything.
  if (received <= 1048576 || seconds > kSkinTimeUnknown) seconds = kSkinTimeUnknown;
  return seconds;
}

int SkinDownload_FormatDuration(double seconds, char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  if (size < 1) return 0;
  buffer[0] = 0;
  if (seconds <= 0) return 1;
  // Every part is shown, zero ones in front too ("0w 0d  1h  2m"): the runtime's duration text
  // drops leading zero parts, so the parts are written here in its layout.
  auto total = static_cast<int64_t>(seconds + 0.5);
  // Each part is what is left after the larger one: 93784 s is 0 weeks, 1 day, 2 hours and 3
  // minutes, shown as "0w 1d  2h  3m". Leftover seconds are not shown.
  String_Format(buffer, size, "%2dw %dd %2dh %2dm", static_cast<int32_t>(total / 604800),
                static_cast<int32_t>(total / 86400 % 7), static_cast<int32_t>(total / 3600 % 24),
                static_cast<int32_t>(total / 60 % 60));
  // The first field is padded to two places, so a week count under 10 would otherwise start with a
  // space.
  return StringHelper_StripLeading(buffer, ' ');
}

// Both ends, 0 and kSkinTimeUnknown, count as no estimate. 59.9 gives the text for less than a
// minute and 60 the one with {TransferTime}.
void SkinDownload_TimeLeftKey(double seconds, const char **key, const char **defaultText) {
  if (seconds <= 0 || seconds >= kSkinTimeUnknown) {
    *key = "TransferTimeEstimating", *defaultText = "Estimating Time...";
  } else if (seconds < 60) {
    *key = "TransferTimeMinuteLeft", *defaultText = "Less than a minute";
  } else {
    *key = "TransferTime", *defaultText = "{TransferTime} left";
  }
}

int SkinDownload_FormatTimeLeft(SkinDownloadStruct *controller, char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  if (size < 1) return 0;
  buffer[0] = 0;
  if (controller->Transfer == nullptr) return 0;
  if (StateOf(controller) != kSkinStateDownloading) return 1;
  if (controller->FakeDownload) {
    // FakeCounter goes up to 1000 while downloading, so this counts down from 0:10: at 500 it
    // shows 0:5.
    String_Format(buffer, size, "0:%d", 10 - controller->FakeCounter / 100);
    return 1;
  }
  double seconds = 0;
  SkinDownload_CheckTimeLeft(controller, &seconds);
  return SkinDownload_FormatDuration(seconds, buffer, size);
}

// The estimate is made here to choose the text; if that holds {TransferTime}, the expansion
// reaches FormatTimeLeft, which makes it again.
int SkinDownload_TimeLeftText(SkinDownloadStruct *controller, char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  double seconds = 0;
  SkinDownload_CheckTimeLeft(controller, &seconds);
  const char *key = nullptr, *defaultText = nullptr;
  SkinDownload_TimeLeftKey(seconds, &key, &defaultText);
  return SkinDownload_GetLanguageText(controller, key, buffer, size, defaultText);
}

// ---- the refresh ----------------------------------------------------------------------------

static void SetLanguageText(SkinDownloadStruct *c, ControlManagerStruct *manager, const char *path, const char *key,
                            const char *defaultText, PropertyStruct *scratch) {
  char text[kSkinTextSize];
  SkinDownload_GetLanguageText(c, key, text, sizeof(text), defaultText);
  SkinDownload_SetControlText(manager, path, text, scratch);
}

static int IsDownloadRunning(SkinDownloadStruct *c) {
  if (c->FakeDownload) return 1;
  BaseStruct *base = nullptr;
  uint32_t engine = 0, active = 0;
  if (!SkinDownload_GetBase(c, &base)) return 0;
  Manager_IsActive(c->Transfer->Manager, &engine);
  Base_IsActive(base, &active);
  // Both the manager and this download must be active; either one stopped shows as paused in
  // Update.
  return engine && active;
}

// The engine stops a download whose data cannot reach the disk; the reason stays with it.
static uint32_t DiskFaultOf(SkinDownloadStruct *c) {
  // Fake mode and a missing content read as no fault.
  ContentStruct *content = c->FakeDownload ? nullptr : OpenContent(c);
  uint32_t fault = kContentWriteFaultNone;
  char reason[kSkinTextSize];
  if (content != nullptr) Content_GetWriteFault(content, &fault, reason, sizeof(reason));
  return fault;
}

// The screenshot hook of winmain.h: the headless screen as it was last composed, written as
// "state-N.bmp" at the first refresh in each state N and as "frame.bmp" once a second (written
// beside and renamed, so a reader never sees half a file).
static void SaveFrame(SkinDownloadStruct *c) {
  char folder[kFilePathSize] = {};
  // Update calls this at its end, so without the variable it leaves at once.
  if (!Platform_GetEnvironment("KORVANE_SCREENSHOT_DIR", folder, sizeof(folder)) || folder[0] == 0) return;
  PlatformDisplay *display = nullptr;
  // A real window is never written out: this works on a headless display alone.
  if (c->WindowManager == nullptr || !WindowManager_GetDisplay(c->WindowManager, &display) || display == nullptr ||
      !PlatformDisplay_IsHeadless(display)) {
    return;
  }
  int32_t state = StateOf(c);
  double now = Time_GetSeconds();
  // Larger than the folder by enough for the longest names added, /frame.bmp and then .part.
  char path[kFilePathSize + 32], part[kFilePathSize + 48];
  if (state != c->FrameState) {
    c->FrameState = state;
    String_Format(path, sizeof(path), "%s/state-%d.bmp", static_cast<const char *>(folder), state);
    PlatformHeadless_SaveScreenshot(display, path);
  }
  // The second test covers a clock set back: a time before the last frame's saves at once instead
  // of waiting for the clock to catch up.
  if (now - c->FrameTime < 1.0 && now >= c->FrameTime) return;
  c->FrameTime = now;
  String_Format(path, sizeof(path), "%s/frame.bmp", static_cast<const char *>(folder));
  String_Format(part, sizeof(part), "%s.part", static_cast<const char *>(path));
  // Replaces the last frame in one step (the platform's rename never replaces).
  if (PlatformHeadless_SaveScreenshot(display, part) && std::rename(part, path) != 0) {
    Core_Print("Unable to replace the frame %s\n", static_cast<const char *>(path));
  }
}

// Reads the state, writes that state's texts and progress into the controls and ends with the
// frame hook. It must run on the creating thread, since it writes to the skin's controls directly.
// scratch is reused for one control after another, and in fake mode the number of calls sets the
// pace of the pretended transfer.
int SkinDownload_Update(SkinDownloadStruct *controller, PropertyStruct *scratch) {
  CORE_CHECK_POINTER(controller);
  CORE_CHECK_POINTER(scratch);
  SkinDownloadStruct *c = controller;
  if (c->Transfer == nullptr || c->Skin == nullptr) return 0;
  ControlManagerStruct *manager = nullptr;
  Skin_GetControlManager(c->Skin, &manager);
  double percent = 0;
  char text[kSkinTextSize];
  switch (StateOf(c)) {
    case kSkinStateInitializing:
      SetLanguageText(c, manager, PANEL "StatePanel.StateText", "StateInitializing", "Initializing...", scratch);
      break;
    case kSkinStateCreating:
    case kSkinStateScanning: {
      int creating = StateOf(c) == kSkinStateCreating;
      // Counts up in real transfers too, but here its value matters only in fake mode. At 10 a
      // refresh, 1000 is reached after 100 refreshes, and a tenth of the counter serves as the
      // percentage.
      c->FakeCounter += 10;
      if (c->FakeDownload && c->FakeCounter >= 1000) {
        // Downloading counts from 0 again. The break matters, as SetState has by then run the new
        // state's scripts and the old state's text must not be written over them.
        c->FakeCounter = 0;
        SkinDownload_SetState(c, kSkinStateDownloading);
        break;
      }
      SetLanguageText(c, manager, PANEL "StatePanel.StateText", creating ? "StateCreating" : "StateScanning",
                      creating ? "Creating {ScanningPercent}%" : "Checking {ScanningPercent}%", scratch);
      SkinDownload_GetScanningPercent(c, &percent);
      // The progress control is given tenths of a percent: 12.5 becomes 125.
      SkinDownload_SetControlValue(manager, PANEL "StatePanel.StateProgress", static_cast<int32_t>(percent * 10), scratch);
      break;
    }
    case kSkinStateDownloading:
      c->FakeCounter += 10;
      if (c->FakeDownload && c->FakeCounter >= 1000) {
        // The counter is not reset here, so the completed state reads 1000 / 10 = 100 percent.
        SkinDownload_SetState(c, kSkinStateCompleted);
        break;
      }
      // Tested before the running check: the engine stops a download with a disk fault, so it
      // would otherwise be shown as paused.
      if (DiskFaultOf(c) != kContentWriteFaultNone) {
        SkinDownload_SetState(c, kSkinStateFailure);
        break;
      }
      if (!IsDownloadRunning(c)) {
        SetLanguageText(c, manager, PANEL "StatePanel.StateText", "StatePaused", "Transfer paused!", scratch);
        // The running branch below shows the panel again after a resume.
        SkinDownload_SetControlVisible(manager, PANEL "DownloadingPanel", 0, scratch);
        break;
      }
      SkinDownload_SetControlVisible(manager, PANEL "DownloadingPanel", 1, scratch);
      SkinDownload_TimeLeftText(c, text, sizeof(text));
      // Set as plain text, since TimeLeftText has already translated and expanded it.
      SkinDownload_SetControlText(manager, PANEL "DownloadingPanel.TimeText", text, scratch);
      SkinDownload_GetDownloadPercent(c, &percent);
      SkinDownload_SetControlValue(manager, PANEL "StatePanel.StateProgress", static_cast<int32_t>(percent * 10), scratch);
      SetLanguageText(c, manager, PANEL "StatePanel.StateText", "StateDownloading", "Downloading {DownloadPercent}%", scratch);
      SetLanguageText(c, manager, PANEL "DownloadingPanel.SpeedDownText", "TransferSpeedDown", "{SpeedDown}", scratch);
      SetLanguageText(c, manager, PANEL "DownloadingPanel.SpeedUpText", "TransferSpeedUp", "{SpeedUp}", scratch);
      SetLanguageText(c, manager, PANEL "DownloadingPanel.SpeedDownAverageText", "TransferSpeedDownAverage",
                      "{SpeedDownAverage}", scratch);
      SetLanguageText(c, manager, PANEL "DownloadingPanel.SpeedUpAverageText", "TransferSpeedUpAverage",
                      "{SpeedUpAverage}", scratch);
      SetLanguageText(c, manager, PANEL "DownloadingPanel.BytesLeftText", "TransferBytesLeft", "{TransferLeft} left",
                      scratch);
      SetLanguageText(c, manager, PANEL "DownloadingPanel.PeersText", "TransferPeers",
                      "{ConnectionsLeech}L {ConnectionsSeed}S", scratch);
      SetLanguageText(c, manager, PANEL "DownloadingPanel.ShareRatioText", "TransferShareRatio", "{TransferRatio}",
                      scratch);
      SetLanguageText(c, manager, PANEL "DownloadingPanel.ConnectionsText", "TransferConnections",
                      "{ConnectionsIn}/{ConnectionsOut}", scratch);
      break;
    case kSkinStateCompleted:
      SkinDownload_GetDownloadPercent(c, &percent);
      SkinDownload_SetControlValue(manager, PANEL "StatePanel.StateProgress", static_cast<int32_t>(percent * 10), scratch);
      SetLanguageText(c, manager, PANEL "StatePanel.StateText", "StateComplete", "Download Complete!", scratch);
      break;
    case kSkinStateFailure:
      // The fault is read again to choose the wording: a full disk gets its own hint, a write
      // error its own first line, and a failure with no disk fault is put down to the network.
      switch (DiskFaultOf(c)) {
        case kContentWriteFaultDiskFull:
          SetLanguageText(c, manager, PANEL "FailurePanel.ErrorText1", "ErrorDiskFull", "The disk is full.", scratch);
          SetLanguageText(c, manager, PANEL "FailurePanel.ErrorText2", "ErrorDiskFullHint",
                          "Make room on the disk, then resume the download.", scratch);
          break;
        case kContentWriteFaultError:
          SetLanguageText(c, manager, PANEL "FailurePanel.ErrorText1", "ErrorDiskWrite", "Unable to write to the disk.",
                          scratch);
          SetLanguageText(c, manager, PANEL "FailurePanel.ErrorText2", "ErrorText2", "Please try again later.", scratch);
          break;
        default:
          SetLanguageText(c, manager, PANEL "FailurePanel.ErrorText1", "ErrorText1", "Unable to contact the network.",
                          scratch);
          SetLanguageText(c, manager, PANEL "FailurePanel.ErrorText2", "ErrorText2", "Please try again later.", scratch);
      }
      break;
    default:
      break;
  }
  SaveFrame(c);
  return 1;
}
