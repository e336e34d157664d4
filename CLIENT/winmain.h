// The program's entry: starts the runtime and the system services in order, opens the resource
// container appended to the executable (or reads an unpacked skin folder), creates the engine
// manager and the download controller, loads the skin, guards against a second instance, turns
// the command line into user parameters, runs the skin's "Application.Main" and tears everything
// down in a fixed order. It also answers the controller's window events: title and icons once
// the skin is initialized, and the exit confirmation.
//
// A hook for tests: with KORVANE_SCREENSHOT_DIR naming a folder and the headless display, the
// main dialog's refresh writes the screen there as a BMP, "state-N.bmp" on entering state N and
// "frame.bmp" (replaced) once a second.
#pragma once
#include <cstdint>

struct SkinDownloadStruct;

struct WinMainContext {
  void *Instance;
  struct BitmapStruct *BigIcon;
  struct BitmapStruct *SmallIcon;
};

constexpr char kWinMainDisplayName[] = "Korvane Orvo";
constexpr char kWinMainClassName[] = "KorvaneOrvoGotClass";
constexpr char kWinMainVersion[] = "0.861";
constexpr char kWinMainRelease[] = "Beta";
constexpr char kWinMainBuildTag[] = "3117M";
constexpr char kWinMainRegistryKey[] = "Software\\Korvane\\KorvaneOrvo";

// commandLine: the process command line (program name first). skinContainer: null to read the
// container appended to the executable, else a container file of its own. startFolder: the folder the
// program was started in, with a trailing '/', against which a relative SavePath is read. The
// exit code: 1 when the skin cannot be loaded (a user or a script must see that it did not
// start), otherwise 0 in every case but a fatal report.
constexpr int kWinMainSkinFailed = 1;
int WinMain_Run(const char *commandLine, const char *skinContainer, const char *startFolder);

int WinMain_OnWindowEvent(SkinDownloadStruct *controller, void *context, int32_t event);
int WinMain_OnSkinInitialized(WinMainContext *context, SkinDownloadStruct *controller);
int WinMain_ConfirmExit(WinMainContext *context, SkinDownloadStruct *controller, int *refused);
int WinMain_LoadIcons(SkinDownloadStruct *controller, WinMainContext *context);
int WinMain_AddFirewallException(const char *displayName);
int WinMain_RemoveFirewallException();
int WinMain_DebugOutput(const char *text);
// The command-line pairs into user parameters; a relative SavePath is made absolute against the
// folder given (the current folder at start).
int WinMain_ReadPairs(SkinDownloadStruct *controller, const char *commandLine, const char *startFolder);
// From any thread (the signal watcher): the program stops in order without asking, through the
// skin's close and, when that keeps the dialog, by ending its run loops. Asked before the skin
// runs, it stops as soon as the skin runs. 0 when no skin runs yet.
int WinMain_RequestStop();
