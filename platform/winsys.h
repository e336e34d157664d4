// Linux stand-ins for the shell and user services of the Windows utilities: the instance lock,
// user folders, the system's version and error texts, and fresh GUIDs.
#pragma once
#include <cstdint>

// Takes flock(LOCK_EX | LOCK_NB) on the file (created 0600, close-on-exec); the kernel drops
// it when the process ends. 1 locked (descriptor kept for the life of the process); 0 with
// *busy 1 when another process holds it, or *busy 0 and the error number.
int Platform_TryLockFile(const char *path, int *busy, int *error);

uint32_t Platform_GetUserId();
// The value of an environment variable; 0 when unset or it does not fit.
int Platform_GetEnvironment(const char *name, char *buffer, int size);
// $HOME, else the password database's home folder.
int Platform_GetHomeFolder(char *buffer, int size);
int Platform_GetCurrentFolder(char *buffer, int size);
// The name of the per-user temporary folder: $TMPDIR when it is absolute and the name fits,
// else /tmp, joined with "KorvaneOrvo-<uid>" (no trailing separator). Nothing is created;
// Platform_PreparePrivateFolder makes and checks it. 0 when even the /tmp name does not fit.
int Platform_GetTempFolderName(char *buffer, int size);
// Creates the folder 0700 when missing, then checks it is a real folder (not a link), owned by
// this user and closed to group and others. 0 with the error number otherwise.
int Platform_PreparePrivateFolder(const char *path, int *error);
// An XDG user folder ("DESKTOP", "DOCUMENTS", ...) from user-dirs.dirs; 0 when not set there.
int Platform_GetXdgUserFolder(const char *key, char *buffer, int size);

struct PlatformOSVersion {
  char System[65];
  char Release[65];
  char Version[65];
  char Machine[65];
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
