// Desktop services over the platform layer. Linux has no shell dialogs or named mutexes: the
// guard is a lock file in the per-user private folder, dialogs go through the prompt interface
// (scripted, headless or on the display), windows are the display's top-level windows, and COM
// and the common controls need nothing.
#include "runtime/winsys.h"

#include <cstdarg>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/winsys.h"
#include "runtime/file.h"

// Characters kept of an instance name, terminator included; a longer name is cut before the guard
// text is built.
constexpr int kWinSysNameSize = 320;
// SaveFileDialog keeps two pointers per pair on the stack, so this also bounds how many variable
// arguments it reads.
constexpr int kWinSysMaxPairs = 32;
constexpr int kWinSysFilterSize = 4096;
constexpr int kWinSysLockStepMs = 50;

int WinSys_InitCommonControls() {
  Platform_InitCommonControls();
  return 1;
}

// Failures are printed and not returned: the result is 1 either way, and startup carries on.
int WinSys_InitCOM() {
  int32_t com = 0, ole = 0;
  Platform_InitCOM(&com, &ole);
  // Either already started for this thread (1) is no failure.
  if (com < 0) Core_Print("Unable to initialize COM\n");
  if (ole < 0) Core_Print("Unable to initialize OLE\n");
  return 1;
}

int WinSys_ExitCOM() {
  Platform_ExitCOM();
  return 1;
}

// ---- single instance ------------------------------------------------------------------------

// Guards this process already holds: asking again is not another instance.
static uint32_t gHeldGuards[16];
// Entries in use. They are only ever added, so a guard once taken counts as held until the process
// ends.
static int gHeldCount = 0;

// 1 means another instance holds the guard and the caller should stop. 0 means go on, which also
// covers a guard this process already has and one that could not be tried at all.
int WinSys_SingleInstance(const char *name, const char *windowClass, const char *windowTitle, int timeoutMs,
                          int activate, int showMessage) {
  CORE_CHECK_POINTER(name);
  // The suffix adds 10 characters to at most 319, so the 16 spare bytes hold it and the terminator
  // without cutting.
  char guard[kWinSysNameSize + 16];
  char shortName[kWinSysNameSize];
  String_CopyN(shortName, name, kWinSysNameSize);
  String_Format(guard, sizeof(guard), "%s-EXCLUSIVE", shortName);
  // Held guards are remembered by the CRC of the full guard text, so names that differ only beyond
  // the cut count as the same guard.
  uint32_t crc = Memory_Crc32(guard, String_Length(guard));
  for (int i = 0; i < gHeldCount; i++) {
    if (gHeldGuards[i] == crc) return 0;
  }

  int busy = 0;
  int error = 0;
  int waited = 0;
  // Tries first and sleeps after, so a timeout of 0 or less still makes one attempt. With 120 ms
  // the sleeps are 50, 50 and 20, which makes four attempts. Only a busy guard is worth waiting
  // for; any other failure leaves the loop at once.
  for (;;) {
    if (Platform_TryInstanceGuard(guard, &busy, &error)) {
      // With the table full the guard is still taken, just not remembered, so a later call for it
      // goes to the platform again.
      if (gHeldCount < static_cast<int>(sizeof(gHeldGuards) / sizeof(gHeldGuards[0]))) gHeldGuards[gHeldCount++] = crc;
      return 0;
    }
    if (!busy || waited >= timeoutMs) break;
    int step = timeoutMs - waited < kWinSysLockStepMs ? timeoutMs - waited : kWinSysLockStepMs;
    Platform_Sleep(static_cast<uint32_t>(step));
    waited += step;
  }
  // The guard failed for a reason other than another holder. The user is told, but the program may
  // start, since nothing shows that a second instance exists.
  if (!busy) {
    Core_Print("Unable to lock instance [%s] (%d)\n", guard, error);
    Platform_MessageBox("lock-instance", "Unable to lock instance count", shortName, kPromptOk | kPromptIconError);
    return 0;
  }
  echandle window = 0;
  // The title goes first here, the reverse of this function's own parameters. When nothing is
  // found window stays 0 and the message below is shown without an owner.
  bool found = WinSys_FindWindow(windowTitle, windowClass, &window) == 1;
  if (found && activate == 1) Platform_ActivateWindow(reinterpret_cast<void *>(window));
  if (showMessage == 1) {
    Platform_MessageBoxFor(reinterpret_cast<void *>(window), "single-instance",
                           "Only a single instance of this application can run", shortName,
                           kPromptOk | kPromptIconWarning);
  }
  return 1;
}

// ---- folders --------------------------------------------------------------------------------

// Normalises with a trailing separator; 0 when the result does not fit.
static int FinishFolder(const char *path, char *buffer, int size) {
  char work[kFilePathSize + 1];
  // Leaves room for the separator that normalising may add: at most kFilePathSize - 2 characters,
  // the separator and the terminator just fill kFilePathSize.
  if (String_Length(path) >= kFilePathSize - 1) {
    Core_Print("Folder too long [%.64s...]\n", path);
    if (size > 0) buffer[0] = 0;
    return 0;
  }
  String_CopyN(work, path, kFilePathSize);
  File_NormalizePath(work, 1);
  // A path that does not fit gives an empty text instead of a cut one, because a cut path could
  // name a different folder.
  if (String_Length(work) >= size) {
    if (size > 0) buffer[0] = 0;
    return 0;
  }
  String_CopyN(buffer, work, size);
  return 1;
}

// The module is not looked at: any handle gives the folder of the running executable, with its
// trailing separator.
int WinSys_GetModuleFolder(echandle module, char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  (void)module;
  char path[4096];
  if (!Platform_GetExecutablePath(path, sizeof(path)) || String_Length(path) >= kFilePathSize) {
    if (size > 0) buffer[0] = 0;
    return 0;
  }
  const char *text = path;
  char unc[kFilePathSize];
  // Strips the long-path prefixes. "\\?\UNC\server\share" becomes "\\server\share" and
  // "\\?\C:\dir" becomes "C:\dir". The UNC form must be tested first, because it also starts with
  // the shorter prefix.
  if (String_StartsWith(text, "\\\\?\\UNC\\")) {
    String_Format(unc, sizeof(unc), "\\\\%s", text + 8);
    text = unc;
  } else if (String_StartsWith(text, "\\\\?\\")) {
    text += 4;
  }
  char work[kFilePathSize + 1];
  String_CopyN(work, text, kFilePathSize);
  File_NormalizePath(work, 0);
  const char *slash = nullptr;
  // Cuts the file name and keeps the slash: "/opt/app/run" becomes "/opt/app/". The position comes
  // back as a const pointer, so it is turned into an index to write through work.
  if (String_FindLastChar(work, '/', &slash)) work[slash - work + 1] = 0;
  if (String_Length(work) >= size) {
    if (size > 0) buffer[0] = 0;
    return 0;
  }
  String_CopyN(buffer, work, size);
  return 1;
}

int WinSys_GetProgramFolder(char *buffer, int size) { return WinSys_GetModuleFolder(0, buffer, size); }

int WinSys_GetTempFolder(char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  // Emptied up front, so the failures below need not clear it.
  if (size > 0) buffer[0] = 0;
  char path[kFilePathSize + 32];
  Platform_GetTempFolderName(path, sizeof(path));
  File_NormalizePath(path, 0);
  int error = 0;
  // The folder is prepared before its name is handed out, and a failure there gives no folder at
  // all. The name is normalised first, so the folder prepared is the one reported and returned;
  // FinishFolder then only adds the separator.
  if (path[0] == 0 || String_Length(path) >= kFilePathSize - 1 || !Platform_PreparePrivateFolder(path, &error)) {
    Core_Print("Unsafe temporary folder [%s] (%d)\n", path, error);
    return 0;
  }
  return FinishFolder(path, buffer, size);
}

int WinSys_GetCurrentFolder(char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  char path[4096];
  if (!Platform_GetCurrentFolder(path, sizeof(path))) {
    if (size > 0) buffer[0] = 0;
    return 0;
  }
  return FinishFolder(path, buffer, size);
}

// The id is passed to the platform unchanged. On failure the buffer is empty and the platform's
// error is printed in decimal and hex.
int WinSys_GetSpecialFolder(int folderId, char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  char path[4096];
  int error = 0;
  if (!Platform_GetShellFolder(folderId, path, sizeof(path), &error)) {
    Core_Print("Unable to get special folder (%d : %.8X)\n", error, error);
    if (size > 0) buffer[0] = 0;
    return 0;
  }
  return FinishFolder(path, buffer, size);
}

// ---- dialogs --------------------------------------------------------------------------------

int WinSys_BuildFileFilter(char *defaultExtension, int extensionSize, char *filter, int filterSize, uint32_t flags,
                           int pairCount, const char *const *pairs) {
  CORE_CHECK_POINTER(defaultExtension);
  CORE_CHECK_POINTER(filter);
  if (extensionSize > 0) defaultExtension[0] = 0;
  int at = 0;
  // Appends one text with its terminator. The list is a run of terminated texts closed by an empty
  // one: the pair "Text" and "*.txt" takes 5 + 6 + 1 = 12 bytes, so a filterSize of 12 fits and 11
  // does not.
  auto put = [&](const char *text) {
    int length = String_Length(text);
    if (at + length + 1 >= filterSize) return false;  // room for the final empty text too
    for (int i = 0; i <= length; i++) filter[at++] = text[i];
    return true;
  };
  // Even an empty list needs two terminators.
  bool fits = filterSize >= 2;
  // pairs is checked inside the loop, so it may be null when pairCount is 0. Each pair is a
  // description followed by its pattern.
  for (int i = 0; i < pairCount && fits; i++) {
    CORE_CHECK_POINTER(pairs);
    CORE_CHECK_POINTER(pairs[2 * i]);
    CORE_CHECK_POINTER(pairs[2 * i + 1]);
    fits = put(pairs[2 * i]) && put(pairs[2 * i + 1]);
  }
  if (fits && (flags & kSaveAllFiles)) fits = put("All Files (*.*)") && put("*.*");
  // One text too many drops the whole list; a description left without its pattern would shift the
  // meaning of the entries.
  if (!fits) {
    if (filterSize >= 2) filter[0] = filter[1] = 0;
    return 0;
  }
  // In bounds because put leaves at below filterSize.
  filter[at] = 0;
  if (at == 0 && filterSize >= 2) filter[1] = 0;
  if (pairCount > 0) {
    const char *dot = nullptr;
    // The default extension is what follows the last dot of the first pair's pattern: "*.txt"
    // gives "txt", "*.jpg;*.png" gives "png" and "*.*" gives "*". Without a dot it stays empty.
    if (String_FindLastChar(pairs[1], '.', &dot)) String_CopyN(defaultExtension, dot + 1, extensionSize);
  }
  return 1;
}

// The variable arguments are 2 * pairCount texts, description then pattern. folder and fileName
// carry the proposal in and the choice out, and each must have room for kFilePathSize bytes. On a
// result of 0 both are unchanged.
int WinSys_SaveFileDialog(echandle owner, const char *title, char *folder, char *fileName, uint32_t flags,
                          int pairCount, ...) {
  CORE_CHECK_POINTER(title);
  CORE_CHECK_POINTER(folder);
  CORE_CHECK_POINTER(fileName);
  void *ownerWindow = reinterpret_cast<void *>(owner);
  // Must come before the arguments are read, as the loop below fills a fixed array of 64 pointers.
  if (pairCount < 0 || pairCount > kWinSysMaxPairs) {
    Core_Print("Too many filter pairs (%d)\n", pairCount);
    return 0;
  }
  const char *pairs[2 * kWinSysMaxPairs];
  va_list arguments;
  va_start(arguments, pairCount);
  for (int i = 0; i < 2 * pairCount; i++) pairs[i] = va_arg(arguments, const char *);
  va_end(arguments);
  char extension[64];
  char filter[kWinSysFilterSize];
  if (!WinSys_BuildFileFilter(extension, sizeof(extension), filter, sizeof(filter), flags, pairCount, pairs)) {
    Core_Print("Filter list too long\n");
    return 0;
  }
  char name[81];
  String_CopyN(name, fileName, sizeof(name));
  char proposed[kFilePathSize * 2];
  // Joined with nothing between, so folder has to bring its own trailing separator, as a folder
  // returned from here does. The proposed name is cut to 80 characters.
  String_Format(proposed, sizeof(proposed), "%s%s", folder, name);
  char chosen[4096];
  if (!Platform_SaveFileDialog(title, proposed, chosen, sizeof(chosen))) return 0;
  // Checked before the choice is copied into the kFilePathSize buffers below, so none of those
  // copies cuts it.
  if (String_Length(chosen) >= kFilePathSize - 8) {
    Core_Print("Chosen file name too long [%.64s...]\n", chosen);
    return 0;
  }
  File_NormalizePath(chosen, 0);
  char chosenName[kFilePathSize];
  File_GetFileName(chosen, chosenName, sizeof(chosenName), 0);
  // A name typed without extension takes the default one, as the dialog does.
  const char *dot = nullptr;
  // The dot is looked for in the name alone: with "txt" as default, "/a.b/report" becomes
  // "/a.b/report.txt". An extension with "*" comes from a catch-all pattern and is not appended.
  if (!String_FindLastChar(chosenName, '.', &dot) && extension[0] != 0 && !String_HasChar(extension, '*')) {
    // The 1 is for the dot, and >= keeps a byte for the terminator.
    if (String_Length(chosenName) + String_Length(extension) + 1 >= kFilePathSize) return 0;
    String_AppendN(chosenName, ".", kFilePathSize);
    String_AppendN(chosenName, extension, kFilePathSize);
  }
  const char *slash = nullptr;
  char chosenFolder[kFilePathSize + 1];
  char full[kFilePathSize * 2];
  String_CopyN(chosenFolder, chosen, sizeof(chosenFolder));
  if (String_FindLastChar(chosenFolder, '/', &slash)) {
    chosenFolder[slash - chosenFolder + 1] = 0;
  } else {
    chosenFolder[0] = 0;
  }
  // The path is put together again because the name may have gained an extension; the questions
  // below must be about the file that will really be written.
  String_Format(full, sizeof(full), "%s%s", chosenFolder, chosenName);
  // The confirmations of the dialog: replacing an existing file (default No) unless flag 4,
  // and creating a new one (default Yes).
  FileInfo info;
  bool exists = File_GetInfo(full, &info) == 1;
  char question[kFilePathSize * 2 + 64];
  if (exists && !(flags & kSaveNoOverwritePrompt)) {
    String_Format(question, sizeof(question), "%s already exists.\nDo you want to replace it?", full);
    // Only an explicit Yes goes on; any other answer, closing the box included, cancels the save.
    if (Platform_MessageBoxFor(ownerWindow, "overwrite", question, title,
                               kPromptYesNo | kPromptIconWarning | kPromptDefaultSecond) != kPromptResultYes) {
      return 0;
    }
  }
  // No flag turns this question off, so a new file is always confirmed.
  if (!exists) {
    String_Format(question, sizeof(question), "%s\nThis file does not exist.\nDo you want to create it?", full);
    if (Platform_MessageBoxFor(ownerWindow, "create-file", question, title, kPromptYesNo | kPromptIconQuestion) !=
        kPromptResultYes) {
      return 0;
    }
  }
  // The caller's texts are written only after every question has passed.
  String_CopyN(fileName, chosenName, kFilePathSize);
  String_CopyN(folder, chosenFolder, kFilePathSize);
  if (folder[0] != 0) File_NormalizePath(folder, 1);
  return 1;
}

// folder is the result and also the fallback start when startFolder is null or empty, and needs
// room for kFilePathSize bytes. Cancelling leaves it alone, but a chosen path that is too long
// empties it.
int WinSys_BrowseForFolder(echandle owner, const char *title, char *folder, const char *startFolder) {
  CORE_CHECK_POINTER(title);
  CORE_CHECK_POINTER(folder);
  (void)owner;
  char start[kFilePathSize + 1];
  String_CopyN(start, startFolder ? startFolder : "", kFilePathSize);
  if (start[0] == 0) String_CopyN(start, folder, kFilePathSize);
  File_NormalizePath(start, 0);
  char chosen[4096];
  if (!Platform_FolderDialog(title, start, chosen, sizeof(chosen))) return 0;
  return FinishFolder(chosen, folder, kFilePathSize);
}

constexpr int kWinSysWindowTextSize = 311;

int WinSys_FindWindow(const char *title, const char *windowClass, echandle *window) {
  CORE_CHECK_POINTER(window);
  *window = 0;
  // Texts are compared up to the length the system's window texts have.
  char titleText[kWinSysWindowTextSize] = "", classText[kWinSysWindowTextSize] = "";
  if (title != nullptr) String_CopyN(titleText, title, sizeof(titleText));
  if (windowClass != nullptr) String_CopyN(classText, windowClass, sizeof(classText));
  // With neither text there is nothing to search by, so no window is reported.
  if (titleText[0] == 0 && classText[0] == 0) return 0;
  void *found = nullptr;
  if (!Platform_FindWindow(titleText, classText, &found)) return 0;
  *window = reinterpret_cast<echandle>(found);
  return 1;
}

int WinSys_MoveWindow(echandle window, int x, int y, int width, int height) {
  PlatformWindowRect screen = {}, now = {};
  void *native = reinterpret_cast<void *>(window);
  // A null window asks for the desktop's rectangle. Both must be known before anything moves.
  if (!Platform_GetWindowRect(nullptr, &screen) || !Platform_GetWindowRect(native, &now)) return 0;
  // The desktop's size stands in for an extent below 1.
  WinSysRect virtualScreen = {screen.X, screen.Y, screen.Width, screen.Height};
  // The size changes only when both extents are at least 1: 300 by 0 keeps the present size in
  // both directions. The position is then worked out with the present size, and the platform gets
  // 0 by 0.
  bool resize = width >= 1 && height >= 1;
  WinSys_PlaceInScreen(&x, &y, resize ? width : now.Width, resize ? height : now.Height, &virtualScreen);
  return Platform_MoveWindow(native, x, y, resize ? width : 0, resize ? height : 0);
}

// A parent of 0 asks for the null window's rectangle, the desktop in WinSys_MoveWindow, so the
// window is centred on the screen. The extents of 0 in the last call keep its size.
int WinSys_CenterWindow(echandle window, echandle parent) {
  PlatformWindowRect over = {}, now = {};
  if (!Platform_GetWindowRect(reinterpret_cast<void *>(parent), &over) ||
      !Platform_GetWindowRect(reinterpret_cast<void *>(window), &now)) {
    return 0;
  }
  WinSysRect parentRect = {over.X, over.Y, over.Width, over.Height};
  int x = 0, y = 0;
  WinSys_CenterOver(&parentRect, now.Width, now.Height, &x, &y);
  return WinSys_MoveWindow(window, x, y, 0, 0);
}

// Called between the steps of Thread_Wait and Thread_SleepPumping so that windows stay alive while
// a thread waits. The zero sleep gives up the rest of the time slice.
int WinSys_PumpMessages() {
  Platform_PumpWindowMessages();
  Platform_Sleep(0);
  return 1;
}

// ---- placement ------------------------------------------------------------------------------

int WinSys_PlaceInScreen(int *x, int *y, int width, int height, const WinSysRect *screen) {
  CORE_CHECK_POINTER(x);
  CORE_CHECK_POINTER(y);
  CORE_CHECK_POINTER(screen);
  int ox = screen->Left, oy = screen->Top, cx = screen->Width, cy = screen->Height;
  if (*x < ox) *x = ox;
  if (*x > cx - ox) *x = cx - ox - width;
  if (*y < oy) *y = oy;
  if (*y > cy - oy) *y = cy - oy - height;
  return 1;
}

// A parent at 100 with width 800 puts a window of width 300 at 100 + 250 = 350. A window wider
// than its parent gets a negative offset: width 1000 gives 100 - 100 = 0.
int WinSys_CenterOver(const WinSysRect *parent, int width, int height, int *x, int *y) {
  CORE_CHECK_POINTER(parent);
  CORE_CHECK_POINTER(x);
  CORE_CHECK_POINTER(y);
  *x = parent->Left + (parent->Width - width) / 2;
  *y = parent->Top + (parent->Height - height) / 2;
  return 1;
}

// ---- names ----------------------------------------------------------------------------------

int WinSys_GetLastErrorText(char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  // Read before any other platform call, which could replace the error.
  int error = Platform_GetLastError();
  if (!Platform_GetErrorText(error, buffer, size)) {
    String_CopyN(buffer, "Unknown", size);
    return 0;
  }
  // System messages often end in a line break, which would spoil a log line. Blanks are those of
  // String_IsBlank, so trailing bytes from 128 up go too.
  int length = String_Length(buffer);
  while (length > 0 && String_IsBlank(static_cast<unsigned char>(buffer[length - 1]))) buffer[--length] = 0;
  return 1;
}

// The buffer gets a displayable text even on failure. Only a longForm of exactly 1 selects the
// long form.
int WinSys_GetOSName(int longForm, char *buffer, int size) {
  CORE_CHECK_POINTER(buffer);
  PlatformOSVersion version;
  if (!Platform_GetOSVersion(&version)) {
    String_CopyN(buffer, "Unable to get version", size);
    return 0;
  }
  if (version.IsWindows) {
    WinSysVersion windows = {version.Platform,  version.Major,       version.Minor,    version.Build,
                             version.ServicePack, version.ProductType, version.SuiteMask};
    return WinSys_FormatWindowsName(&windows, longForm, buffer, size);
  }
  if (longForm == 1) {
    String_Format(buffer, size, "%s %s %s (%s)", version.System, version.Release, version.Version, version.Machine);
  } else {
    String_Format(buffer, size, "%s %s", version.System, version.Release);
  }
  return 1;
}

static const char *WindowsName(const WinSysVersion *v) {
  const char *sp = v->ServicePack ? v->ServicePack : "";
  // The releases of 95 and 98 are told apart by a letter after a blank, as in " B". The first
  // character is tested so that an empty text is not read past its terminator.
  char second = sp[0] ? sp[1] : 0;
  if (v->Platform == 0) return "3.1";
  if (v->Platform == 1) {
    if (v->Major == 4 && v->Minor == 0) return (second == 'B' || second == 'C') ? "95 OSR2" : "95";
    if (v->Major == 4 && v->Minor == 10) return second == 'A' ? "98 SE" : "98";
    if (v->Major == 4 && v->Minor == 90) return "Me";
    return "??";
  }
  if (v->Major == 6 && v->Minor == 0) return "Vista";
  if (v->Major == 5 && v->Minor == 2) return "2003";
  if (v->Major == 5 && v->Minor == 1) return "XP";
  if (v->Major == 5 && v->Minor == 0) return "2000";
  if (v->Major < 5) return "NT";
  return "??";
}

// Each edition starts with a blank, so it can follow the name directly, and platforms other than 2
// give an empty text.
static const char *WindowsEdition(const WinSysVersion *v) {
  constexpr int kWorkstation = 1;
  constexpr uint32_t kSuiteEnterprise = 0x2, kSuiteDatacenter = 0x80, kSuitePersonal = 0x200, kSuiteBlade = 0x400;
  if (v->Platform != 2) return "";
  if (v->ProductType == kWorkstation) {
    if (v->Major == 4) return " Workstation 4.0";
    return (v->SuiteMask & kSuitePersonal) ? " Home Edition" : " Professional";
  }
  if (v->Major == 5 && v->Minor == 2) {
    // Several suite bits may be set at once, so the order decides: 0x82 is Datacenter, not
    // Enterprise. The Web edition is matched only when its bit stands alone.
    if (v->SuiteMask & kSuiteDatacenter) return " Datacenter Edition";
    if (v->SuiteMask & kSuiteEnterprise) return " Enterprise Edition";
    if (v->SuiteMask == kSuiteBlade) return " Web Edition";
    return " Standard Edition";
  }
  if (v->Major == 5 && v->Minor == 0) {
    if (v->SuiteMask & kSuiteDatacenter) return " Datacenter Server";
    if (v->SuiteMask & kSuiteEnterprise) return " Advanced Server";
    return " Server";
  }
  return (v->SuiteMask & kSuiteEnterprise) ? " Server 4.0, Enterprise Edition" : " Server 4.0";
}

int WinSys_FormatWindowsName(const WinSysVersion *version, int longForm, char *buffer, int size) {
  CORE_CHECK_POINTER(version);
  CORE_CHECK_POINTER(buffer);
  const char *sp = version->ServicePack ? version->ServicePack : "";
  if (version->Platform < 0 || version->Platform > 2) {
    Core_Print("Unknown [%d] %d.%d.%d %s", version->Platform, version->Major, version->Minor, version->Build, sp);
    return 1;
  }
  const char *name = WindowsName(version);
  if (longForm != 1) {
    String_Format(buffer, size, "Windows %s", name);
    return 1;
  }
  char details[256];
  // On the 95 line the high half of the build number repeats the version, so only the low 16 bits
  // are shown: 0x040A08AE gives 2222.
  String_Format(details, sizeof(details), " version %d.%d %s (Build %d)", version->Major, version->Minor, sp,
                version->Build & 0xFFFF);
  // Gives, for example, "Microsoft Windows XP Professional version 5.1 Service Pack 2 (Build
  // 2600)".
  String_Format(buffer, size, "Microsoft Windows %s%s%s", name, WindowsEdition(version), details);
  return 1;
}

// A random GUID: 122 of its 128 bits come from the platform's random bytes, the other six mark
// version and variant. Without random bytes the result is 0 and guid is untouched.
int WinSys_CreateGuid(WinSysGuid *guid) {
  CORE_CHECK_POINTER(guid);
  uint8_t bytes[16];
  if (!Platform_GetRandomBytes(bytes, sizeof(bytes))) return 0;
  guid->Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  // The top four bits are replaced: 0xABCD becomes 0x4BCD.
  guid->Data3 = static_cast<uint16_t>(((bytes[6] << 8 | bytes[7]) & 0x0FFF) | 0x4000);  // version 4
  for (int i = 0; i < 8; i++) guid->Data4[i] = bytes[8 + i];
  // The top two bits become binary 10, so 0xFF turns into 0xBF and 0x12 into 0x92.
  guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);  // the standard variant
  return 1;
}
