// Small services over the desktop: the single-instance guard, the program, temporary,
// current and special folders, the save and folder dialogs (through the prompt interface),
// error and system names, and the pure helpers behind window placement and dialog filters.
// Folder results end with '/'.
#pragma once
#include <cstdint>

#include "platform/winsys.h"
#include "runtime/core.h"

// Shell folder ids the program may ask for.
constexpr int kFolderDesktop = kPlatformFolderDesktop;
constexpr int kFolderDocuments = kPlatformFolderDocuments;
constexpr int kFolderMusic = kPlatformFolderMusic;
constexpr int kFolderVideos = kPlatformFolderVideos;
constexpr int kFolderDesktopDirectory = kPlatformFolderDesktopDirectory;
constexpr int kFolderTemplates = kPlatformFolderTemplates;
constexpr int kFolderAppData = kPlatformFolderAppData;
constexpr int kFolderLocalAppData = kPlatformFolderLocalAppData;
constexpr int kFolderInternetCache = kPlatformFolderInternetCache;
constexpr int kFolderPictures = kPlatformFolderPictures;
constexpr int kFolderProfile = kPlatformFolderProfile;

// WinSys_SaveFileDialog flags.
constexpr uint32_t kSaveAllFiles = 0x1;
constexpr uint32_t kSaveMultiple = 0x2;
constexpr uint32_t kSaveNoOverwritePrompt = 0x4;

int WinSys_InitCommonControls();
int WinSys_InitCOM();
int WinSys_ExitCOM();

// 1 when another process holds the guard "name-EXCLUSIVE"; 0 when this process now holds it
// (until it ends) or the guard cannot be made. Another instance's window, found by class and
// title, is brought forward with activate 1 and owns the notice of showMessage 1.
int WinSys_SingleInstance(const char *name, const char *windowClass, const char *windowTitle, int timeoutMs,
                          int activate, int showMessage);

// module 0 is the executable (the only module of a static program). The folder ends with '/'.
int WinSys_GetModuleFolder(echandle module, char *buffer, int size);
int WinSys_GetProgramFolder(char *buffer, int size);
// The per-user private folder under $TMPDIR (else /tmp); 0 when it is not safe to use.
int WinSys_GetTempFolder(char *buffer, int size);
int WinSys_GetCurrentFolder(char *buffer, int size);
int WinSys_GetSpecialFolder(int folderId, char *buffer, int size);

// folder and fileName hold kFilePathSize (320) bytes each; pairCount pairs of display name
// and pattern follow. 1 with the chosen name and its folder written back.
int WinSys_SaveFileDialog(echandle owner, const char *title, char *folder, char *fileName, uint32_t flags,
                          int pairCount, ...);
// The filter list: name and pattern of each pair, each terminated, "All Files (*.*)" with
// flag 1, then an empty text. The default extension is what follows the last '.' of the first
// pattern. 0 when either buffer is too small.
int WinSys_BuildFileFilter(char *defaultExtension, int extensionSize, char *filter, int filterSize, uint32_t flags,
                           int pairCount, const char *const *pairs);
// folder (kFilePathSize bytes): in, the root of the dialog; out, the chosen folder.
int WinSys_BrowseForFolder(echandle owner, const char *title, char *folder, const char *startFolder);

// The first top-level window of the desktop whose class and title equal the given ones without
// regard to case (a null or empty text matches any); the class is tested first. 0 and a null
// window when none does (headless: always).
int WinSys_FindWindow(const char *title, const char *windowClass, echandle *window);
int WinSys_PumpMessages();

// Places a top-level window inside the screen; it is also resized when width and height are
// both at least 1. 0 when the window is not one of the desktop's.
int WinSys_MoveWindow(echandle window, int x, int y, int width, int height);
// Centres the window over the parent (null: the screen), then places it as WinSys_MoveWindow.
int WinSys_CenterWindow(echandle window, echandle parent);

struct WinSysRect {
  int Left, Top, Width, Height;
};
// Keeps a window position inside the virtual screen (origin and extent).
int WinSys_PlaceInScreen(int *x, int *y, int width, int height, const WinSysRect *screen);
// The left and top edges that centre a window of the size over the parent.
int WinSys_CenterOver(const WinSysRect *parent, int width, int height, int *x, int *y);

// The text of the last system error; 0 and "Unknown" when the system has none.
int WinSys_GetLastErrorText(char *buffer, int size);
int WinSys_GetOSName(int longForm, char *buffer, int size);

// The Windows version table (kept for reports that name a Windows host).
struct WinSysVersion {
  int Platform;  // 0 Win32s, 1 the 95 family, 2 NT
  int Major, Minor, Build;
  const char *ServicePack;
  int ProductType;  // 1 workstation, 2 domain controller, 3 server
  uint32_t SuiteMask;
};
int WinSys_FormatWindowsName(const WinSysVersion *version, int longForm, char *buffer, int size);

struct WinSysGuid {
  uint32_t Data1;
  uint16_t Data2, Data3;
  uint8_t Data4[8];
};
// A random (version 4) GUID.
int WinSys_CreateGuid(WinSysGuid *guid);
