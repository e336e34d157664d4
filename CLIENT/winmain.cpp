// The program's entry and its window events. Start-up and shut-down run in a fixed order on the
// main thread; the early ends (no controller, no skin, no UniqueName, a second instance) leave at
// once with exit code 0, and only a fatal report ends with another code.
#include "CLIENT/winmain.h"

#include <atomic>
#include <mutex>

#include "BASE/alert.h"
#include "BASE/manager.h"
#include "BASE/trnsport.h"
#include "CLIENT/skindl.h"
#include "CLIENT/trafctrl.h"
#include "CLIENT/trnthlpr_open.h"
#include "net/firewall.h"
#include "net/icmp.h"
#include "platform/console.h"
#include "platform/nativewindow.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/selfexe.h"
#include "runtime/cmdline.h"
#include "runtime/file.h"
#include "runtime/registry.h"
#include "runtime/str.h"
#include "runtime/thread.h"
#include "runtime/winsys.h"
#include "skin/bitmap.h"
#include "skin/ffs-cmp2.h"
#include "skin/ffscntnr.h"
#include "skin/icon.h"
#include "skin/skin.h"
#include "skin/win32winman.h"
#include "skin/wininterface.h"


namespace {

constexpr int kCommandLineSize = 1024;
constexpr int kFieldSize = 80;
constexpr int kValueSize = 320;
constexpr int kGuidSize = 80;
// The exit question: Yes/No, second button default, system-modal; through the open's box also
// with the exclamation icon.
constexpr unsigned kExitStyle = 0x1134;
constexpr unsigned kExitPlainStyle = 0x1104;

// The controller while the skin runs, for close requests from other threads.
std::mutex gRunningLock;
SkinDownloadStruct *gRunning = nullptr;
// The system or a terminal asked the program to stop: the close goes on without a question.
std::atomic<int> gStopAsked{0};

void OnStopRequest(void *context, int run) {
  auto *controller = static_cast<SkinDownloadStruct *>(context);
  if (!run || controller->Skin == nullptr) return;
  Skin_RunScript(controller->Skin, nullptr, "Application.Close");
  // A skin whose close script keeps its dialog open still ends: every run loop left goes.
  for (auto *loop = Linked_First(LoopStruct, &controller->Skin->LoopList); loop != nullptr; loop = loop->Next) {
    if (loop->Running == 1) Skin_EndLoop(controller->Skin, loop->Key, 0);
  }
}

void SetRunning(SkinDownloadStruct *controller) {
  std::lock_guard<std::mutex> hold(gRunningLock);
  gRunning = controller;
  // A stop asked before the skin ran is carried out as soon as it runs.
  if (controller != nullptr && gStopAsked && controller->Skin != nullptr) {
    Skin_Post(controller->Skin, OnStopRequest, controller);
  }
}

void MakeInstallationId(char *id, int size) {
  WinSysGuid guid = {};
  WinSys_CreateGuid(&guid);
  String_Format(id, size, "{%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                guid.Data1, static_cast<uint32_t>(guid.Data2),
                static_cast<uint32_t>(guid.Data3), static_cast<uint32_t>(guid.Data4[0]),
                static_cast<uint32_t>(guid.Data4[1]), static_cast<uint32_t>(guid.Data4[2]),
                static_cast<uint32_t>(guid.Data4[3]), static_cast<uint32_t>(guid.Data4[4]),
                static_cast<uint32_t>(guid.Data4[5]), static_cast<uint32_t>(guid.Data4[6]),
                static_cast<uint32_t>(guid.Data4[7]));
}

void ReadInstallationId(char *id, int size) {
  MakeInstallationId(id, size);
  RegistryStruct *key = nullptr;
  if (!Registry_OpenOrCreate(&key, kRegistryLocalMachine, kWinMainRegistryKey) || key == nullptr) return;
  char stored[kGuidSize] = {};
  if (Registry_GetString(key, "UM", stored, sizeof(stored)) && stored[0] != 0) {
    String_CopyN(id, stored, size);
  } else {
    Registry_SetString(key, "UM", id);
  }
  Registry_Close(&key);
}

}  // namespace

int WinMain_DebugOutput(const char *text) {
  Platform_DebugOutput(text);
  return 1;
}

int WinMain_RequestStop() {
  // A question on the screen would hold the stop until someone answers it.
  Platform_EndPrompts();
  std::lock_guard<std::mutex> hold(gRunningLock);
  if (gStopAsked.exchange(1)) return 1;
  if (gRunning == nullptr || gRunning->Skin == nullptr) return 0;
  Core_Print("Stop requested\n");
  return Skin_Post(gRunning->Skin, OnStopRequest, gRunning);
}

// ---- window events --------------------------------------------------------------------------

int WinMain_OnSkinInitialized(WinMainContext *context, SkinDownloadStruct *controller) {
  // The window-icon message: big and small icon to the main window, which also owns the prompts.
  if (controller->MainWindow != nullptr) {
    Platform_SetPromptOwner(controller->MainWindow);
    BitmapStruct *icons[] = {context != nullptr ? context->SmallIcon : nullptr,
                             context != nullptr ? context->BigIcon : nullptr};
    for (int big = 0; big < 2; big++) {
      if (icons[big] != nullptr) {
        Platform_SetWindowIcon(controller->MainWindow, big, icons[big]->Pixels, icons[big]->Width, icons[big]->Height);
      }
    }
  }
  char title[kValueSize] = {};
  if (controller->MainIWindow != nullptr &&
      SkinDownload_GetOptionText(controller->Skin, "UniqueName", title, sizeof(title))) {
    controller->MainIWindow->Table->SetTitle(controller->MainIWindow, title);
  }
  return 1;
}

int WinMain_ConfirmExit(WinMainContext *context, SkinDownloadStruct *controller, int *refused) {
  (void)context;
  CORE_CHECK_POINTER(refused);
  *refused = 0;
  if (gStopAsked) {
    Core_Print("Stopping without a question\n");
    return 1;
  }
  int32_t state = 0;
  uint32_t prompt = 0;
  if (!SkinDownload_GetState(controller, &state) || !SkinDownload_GetPromptOnExit(controller, &prompt) || !prompt ||
      state == kSkinStateCompleted || state == kSkinStateFailure) {
    return 1;
  }
  char text[kValueSize], caption[kValueSize] = {};
  SkinDownload_GetLanguageText(controller, "MessageExit", text, sizeof(text), "Are you sure you want to exit?");
  SkinDownload_GetOptionText(controller->Skin, "UniqueName", caption, sizeof(caption));
  int answer = SkinDownload_OptionsMessageBox(controller, "exit", text, caption, kExitStyle, kExitPlainStyle);
  if (answer == kPromptResultYes) return 1;
  Core_Print("Exit refused\n");
  *refused = 1;
  return 0;
}

int WinMain_OnWindowEvent(SkinDownloadStruct *controller, void *context, int32_t event) {
  auto *app = static_cast<WinMainContext *>(context);
  int refused = 0;
  switch (event) {
    case kSkinEventInitialized: return WinMain_OnSkinInitialized(app, controller);
    case kSkinEventClose: return WinMain_ConfirmExit(app, controller, &refused);
    default: return 1;
  }
}

// ---- icons and firewall ---------------------------------------------------------------------

int WinMain_LoadIcons(SkinDownloadStruct *controller, WinMainContext *context) {
  (void)controller;
  context->BigIcon = nullptr;
  FFSStruct *container = nullptr;
  FFS_GetGlobal(&container);
  FFSStruct *disk = nullptr;
  if (container == nullptr) FFS_Create(&disk);
  FFSStruct *from = container != nullptr ? container : disk;
  uint32_t size = 0;
  int made = 0;
  if (!FFS_GetFileSize(from, "logo.ico", &size) || size == 0) {
    Core_Print("Unable to locate default icon\n");
  } else {
    auto *buffer = static_cast<uint8_t *>(Memory_Alloc(size, 1, CORE_SITE));
    IconLoaderStruct *loader = nullptr;
    Icon_Create(&loader);
    if (!FFS_LoadFile(from, "logo.ico", buffer, size) || !Icon_Load(loader, buffer, static_cast<int>(size))) {
      Core_Print("Unable to load icon buffer\n");
    } else {
      IconEntryStruct *big = nullptr, *small = nullptr, *entry = nullptr;
      int bigWidth = -1, smallWidth = 1 << 30;
      for (Icon_GetFirstEntry(loader, &entry); entry != nullptr; Icon_GetNextEntry(loader, &entry)) {
        int width = 0, height = 0, bits = 0;
        Icon_GetEntrySize(loader, entry, &width, &height, &bits);
        if (width > bigWidth) bigWidth = width, big = entry;
        if (width < smallWidth) smallWidth = width, small = entry;
      }
      if (big != nullptr) made = Icon_CreateHandle(loader, big, &context->BigIcon);
      if (small != nullptr) Icon_CreateHandle(loader, small, &context->SmallIcon);
    }
    Icon_Destroy(&loader);
    Memory_Free(buffer, size, 1, CORE_SITE);
  }
  if (disk != nullptr) FFS_Destroy(&disk);
  return made;
}

int WinMain_AddFirewallException(const char *displayName) {
  char path[kFilePathSize] = {};
  Platform_GetExecutablePath(path, sizeof(path));
  FirewallStruct *firewall = nullptr;
  if (!Firewall_Create(&firewall) || firewall == nullptr) return 1;
  if (!Firewall_IsAuthorized(firewall, path) && !Firewall_AddApplication(firewall, path, displayName)) {
    Core_Print("Unable to add app to XP firewall.\n");
  }
  Firewall_Destroy(&firewall);
  return 1;
}

int WinMain_RemoveFirewallException() {
  char path[kFilePathSize] = {};
  Platform_GetExecutablePath(path, sizeof(path));
  FirewallStruct *firewall = nullptr;
  if (!Firewall_Create(&firewall) || firewall == nullptr) return 1;
  if (Firewall_IsAuthorized(firewall, path) && !Firewall_RemoveApplication(firewall, path)) {
    Core_Print("Unable to remove app from the firewall.\n");
  }
  Firewall_Destroy(&firewall);
  return 1;
}

// ---- command-line pairs ---------------------------------------------------------------------

int WinMain_ReadPairs(SkinDownloadStruct *controller, const char *commandLine, const char *startFolder) {
  struct Pair {
    const char *Field;
    const char *Parameter;
    int HasValue;
  };
  static const Pair kPairs[] = {
      {"SavePath", "User.SavePath", 1}, {"UpThrottle", "User.UpThrottle", 1},
      {"DownThrottle", "User.DownThrottle", 1}, {"Port", "User.Port", 1},
      {"MaxPeers", "User.MaxPeers", 1},  {"NoReliable", "User.NoReliable", 0},
      {"NoPeer", "User.NoPeer", 0},
  };
  int count = 0;
  Core_CountArguments(commandLine, &count);
  for (int n = 1; n < count; n++) {
    char field[kFieldSize];
    if (!Core_GetArgument(commandLine, n, field, sizeof(field))) {
      Core_Print("Couldn't get field (%d)\n", n);
      break;
    }
    if (field[0] == 0) continue;
    for (const Pair &pair : kPairs) {
      if (!String_EqualNoCase(field + 1, pair.Field)) continue;
      char value[kValueSize] = {};
      // A pair whose value field is missing at the end of the line is ignored.
      if (pair.HasValue && !Core_GetArgument(commandLine, n + 1, value, sizeof(value))) break;
      if (String_Equal(pair.Field, "SavePath") && value[0] != '/' && startFolder != nullptr) {
        char absolute[kValueSize];
        String_Format(absolute, sizeof(absolute), "%s%s", startFolder, static_cast<const char *>(value));
        String_CopyN(value, absolute, sizeof(value));
      }
      SkinDownload_SetUserParameter(controller, pair.Parameter, value);
      break;
    }
  }
  return 1;
}

// ---- the run --------------------------------------------------------------------------------

int WinMain_Run(const char *commandLineIn, const char *skinContainer, const char *startFolder) {
  char commandLine[kCommandLineSize];
  String_CopyN(commandLine, commandLineIn != nullptr ? commandLineIn : "", sizeof(commandLine));

  // 1-3: the runtime and the system services.
  uint32_t flags = 0;
  Core_ParseLogSwitches(&flags, commandLine);
  Core_Init("debug.log", flags | kCoreErrorFile);
  Core_SetPrintCallback(WinMain_DebugOutput);
  Memory_EnableTracking(1);
  Memory_Init(kMemoryNoLimit);
  WinSys_InitCommonControls();
  WinSys_InitCOM();
  Transport_Init();
  Thread_ModuleInit();
  Icmp_Init();
  Alert_Init();
  Alert_SetLevel(kAlertLevelNormal);

  // 4-6: the command line, the executable, the container.
  int fields = 0;
  Core_CountArguments(commandLine, &fields);
  char executable[kFilePathSize] = {};
  uint32_t offset = 0;
  if (skinContainer == nullptr) {
    Platform_GetExecutableContainer(executable, sizeof(executable), &offset);
  } else {
    String_CopyN(executable, skinContainer, sizeof(executable));
    Core_Print("Skin from [%s]\n", skinContainer);
  }
  if (!FFS_OpenGlobal(executable, offset, offset, 1)) {
    CORE_FAIL("%s has been corrupted, please re-install to correct the problem (r2).\n", kWinMainDisplayName);
  }
  FFS_AddCodecGlobal("Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decompress, Comp2_GetSize, Comp2_Detect);

  // 7-9: the version, the latency controller, the engine manager.
  if (kWinMainBuildTag[0] != 0) {
    Core_Print("%s Version %s (%s) (%s)\n", kWinMainDisplayName, kWinMainVersion, kWinMainRelease, kWinMainBuildTag);
  } else {
    Core_Print("%s Version %s (%s)\n", kWinMainDisplayName, kWinMainVersion, kWinMainRelease);
  }
  char os[kValueSize] = {};
  WinSys_GetOSName(1, os, sizeof(os));
  Alert_Post(kAlertInformation, kAlertLevelNormal, "Running on %s", static_cast<const char *>(os));
  TrafficControlStruct *latency = nullptr;
  TrafficControl_Create(&latency);
  TrafficControl_SetVerbose(latency, 1);
  ManagerStruct *manager = nullptr;
  Manager_Create(&manager);

  // 10: the installation id.
  char id[kGuidSize];
  ReadInstallationId(id, sizeof(id));
  Manager_SetUniqueName(manager, id);

  // 11-13: the controller and its skin.
  WinMainContext context = {};
  SkinDownloadStruct *controller = nullptr;
  if (!SkinDownload_Create(&controller)) return 0;
  SkinDownload_SetWindowCallback(controller, &context, WinMain_OnWindowEvent);
  TrafficControl_SetClient(latency, controller->ShapeClient);
  String_CopyN(controller->ProcessCommandLine, commandLine, sizeof(controller->ProcessCommandLine));
  if (!SkinDownload_LoadSkin(controller, nullptr, "main.lst")) {
    SkinDownload_Destroy(&controller);
    return kWinMainSkinFailed;
  }
  SkinDownload_SetAppContext(controller, &context);

  // 14-15: the skin's name and the single instance.
  char uniqueName[kValueSize] = {};
  SkinDownload_GetOptionText(controller->Skin, "UniqueName", uniqueName, sizeof(uniqueName));
  if (uniqueName[0] == 0) {
    Core_Print("The skin names no UniqueName\n");
    return 0;
  }
  // The first instance's main window carries the skin's window class and the UniqueName as its
  // title: it is brought forward and owns the notice.
  if (WinSys_SingleInstance(uniqueName, controller->WindowManager->ClassName, uniqueName, 0, 1, 1)) {
    Core_Print("Another instance of [%s] runs\n", static_cast<const char *>(uniqueName));
    return 0;
  }

  // 16-20: settings, pairs, firewall, the transfer, icons.
  char text[kValueSize] = {};
  uint32_t flag = 0;
  if (SkinDownload_GetOptionText(controller->Skin, "UseFastExtension", text, sizeof(text))) {
    String_ToBool(text, &flag, 0);
    Manager_SetFastExtension(manager, flag);
  }
  if (SkinDownload_GetUserSetting(controller->Skin, "FakeDownload", text, sizeof(text))) {
    flag = controller->FakeDownload;
    String_ToBool(text, &flag, controller->FakeDownload);
    controller->FakeDownload = flag;
  }
  WinMain_ReadPairs(controller, commandLine, startFolder);
  WinMain_AddFirewallException(uniqueName);
  SkinDownload_AttachManager(controller, manager);
  WinMain_LoadIcons(controller, &context);

  // 21: the skin's main script holds the main thread until its dialog closes.
  SetRunning(controller);
  Skin_RunScript(controller->Skin, nullptr, "Application.Main");
  SetRunning(nullptr);
  Core_Print("Application.Main returned\n");

  // Shut-down, in order.
  WinMain_RemoveFirewallException();
  TrafficControl_Destroy(&latency);
  // A worker that outlived the stop still holds the controller and reaches into the engine:
  // both are left to the exit.
  if (SkinDownload_Destroy(&controller)) Manager_Destroy(&manager);
  if (context.BigIcon != nullptr) Bitmap_Destroy(&context.BigIcon);
  if (context.SmallIcon != nullptr) Bitmap_Destroy(&context.SmallIcon);
  Alert_Free();
  FFS_DestroyGlobal();
  Icmp_Exit();
  Thread_ModuleExit();
  Transport_Exit();
  WinSys_ExitCOM();
  Memory_Exit();
  Core_Print("Successful Exit...\n");
  Core_Exit();
  return 0;
}
