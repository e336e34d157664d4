// The shell and user services of the Windows utilities: the single-instance guard, the user's
// folders, the system's version and error texts, and random bytes. On Windows these are the
// system's own (a named mutex, SHGetFolderPath, GetVersionEx); on Linux their stand-ins.
#pragma once
#include <cstdint>

// The single-instance guard named by the whole text (such as "Name-EXCLUSIVE"), held until the
// process ends: a named mutex on Windows; on Linux a lock file named after the text in the
// per-user private folder. 1 held (asking again in the same process holds it too); 0 with *busy
// 1 when another process holds it, or *busy 0 and the error number.
int Platform_TryInstanceGuard(const char *guard, int *busy, int *error);

// Shell folder ids, numbered as the shell numbers them (CSIDL).
constexpr int kPlatformFolderDesktop = 0x0000;
constexpr int kPlatformFolderDocuments = 0x0005;
constexpr int kPlatformFolderMusic = 0x000D;
constexpr int kPlatformFolderVideos = 0x000E;
constexpr int kPlatformFolderDesktopDirectory = 0x0010;
constexpr int kPlatformFolderTemplates = 0x0015;
constexpr int kPlatformFolderAppData = 0x001A;
constexpr int kPlatformFolderLocalAppData = 0x001C;
constexpr int kPlatformFolderInternetCache = 0x0020;
constexpr int kPlatformFolderPictures = 0x0027;
constexpr int kPlatformFolderProfile = 0x0028;
// The shell's folder of that id (Windows: SHGetFolderPath; Linux: the XDG user folders, else the
// home folder). 1 with the path, without a trailing separator; 0 with the system's error code
// for an id it does not know or a folder it cannot name.
int Platform_GetShellFolder(int folderId, char *buffer, int size, int *error);

// COM and then OLE for the process (the calling thread's apartment); the system's results, 0 or
// above on success. Linux has neither and answers 0.
void Platform_InitCOM(int32_t *com, int32_t *ole);
// OLE and then COM released.
void Platform_ExitCOM();
// The common controls of every class (the flag word 0x1FFF). 1 on success.
int Platform_InitCommonControls();
// Text for a debugger: OutputDebugString on Windows; the standard error stream on Linux.
void Platform_DebugOutput(const char *text);
// Dispatches the calling thread's pending window messages, stopping at a close request or a quit
// message, which stays queued (Windows). Linux has no thread message queue: nothing to do.
void Platform_PumpWindowMessages();

// Linux: flock(LOCK_EX | LOCK_NB) on the file (created 0600, close-on-exec); the kernel drops
// it when the process ends. 1 locked (descriptor kept for the life of the process); 0 with
// *busy 1 when another process holds it, or *busy 0 and the error number.
int Platform_TryLockFile(const char *path, int *busy, int *error);

uint32_t Platform_GetUserId();
// The value of an environment variable; 0 when unset or it does not fit.
int Platform_GetEnvironment(const char *name, char *buffer, int size);
// $HOME, else the password database's home folder.
int Platform_GetHomeFolder(char *buffer, int size);
int Platform_GetCurrentFolder(char *buffer, int size);
// The name of the per-user temporary folder (no trailing separator). Windows: the system's
// temporary folder of the user (GetTempPath). Linux: $TMPDIR when it is absolute and the name
// fits, else /tmp, joined with "KorvaneOrvo-<uid>". Nothing is created;
// Platform_PreparePrivateFolder makes and checks it. 0 when even the /tmp name does not fit.
int Platform_GetTempFolderName(char *buffer, int size);
// Creates the folder when missing (Linux: 0700), then checks it is a real folder, not a link
// (Linux: also owned by this user and closed to group and others). 0 with the error number
// otherwise.
int Platform_PreparePrivateFolder(const char *path, int *error);
// Linux: an XDG user folder ("DESKTOP", "DOCUMENTS", ...) from user-dirs.dirs; 0 when not set there.
int Platform_GetXdgUserFolder(const char *key, char *buffer, int size);

// The system's name and version: uname's four texts; on Windows also the version record that
// the Windows names are formed from (IsWindows 1).
struct PlatformOSVersion {
  char System[65];
  char Release[65];
  char Version[65];
  char Machine[65];
  int IsWindows;
  int Platform;  // 0 Win32s, 1 the 95 family, 2 NT
  int Major, Minor, Build;
  char ServicePack[128];
  int ProductType;  // 1 workstation, 2 domain controller, 3 server
  uint32_t SuiteMask;
};
int Platform_GetOSVersion(PlatformOSVersion *version);

int Platform_GetLastError();
// The system's text for an error number; 0 when it has none.
int Platform_GetErrorText(int error, char *buffer, int size);

// 16 bytes from the kernel's random source.
int Platform_GetRandomBytes(void *bytes, int length);

// ---- top-level windows of the desktop ----------------------------------------------------------
// Over the display DISPLAY names (none headless, with KORVANE_WM=headless), on a connection of
// the call's own; windows are native handles (X11 window ids).

struct PlatformWindowRect {
  int32_t X, Y, Width, Height;
};

// The first top-level window (in stacking order, bottom first) whose class (WM_CLASS) and title
// (_NET_WM_NAME, else WM_NAME) equal the given ones without regard to ASCII case; a null or
// empty text matches any window. 0 with *window null when none does or there is no display.
int Platform_FindWindow(const char *title, const char *windowClass, void **window);
// Restores the window when it is minimised and brings it to the foreground: through the window
// manager (_NET_ACTIVE_WINDOW) where one runs, else by raising and focusing it.
int Platform_ActivateWindow(void *window);
// The window's screen position and size; a null window gives the whole screen.
int Platform_GetWindowRect(void *window, PlatformWindowRect *rect);
// Moves the window, keeping its stacking; it is also resized when width and height are both at
// least 1.
int Platform_MoveWindow(void *window, int32_t x, int32_t y, int32_t width, int32_t height);
