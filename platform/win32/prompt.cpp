// Prompts as the system shows them: MessageBox, the common Save As dialog and the shell's folder
// dialog. With KORVANE_UI=script the scripted answers stand in for the user, as on Linux.
#include "platform/prompt.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <commdlg.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/nativewindow.h"
#include "platform/prompt_answers.h"
#include "platform/prompt_backend.h"

namespace {

// KORVANE_WM=headless, and the prompts a script (KORVANE_UI=script) leaves unanswered: no box or
// dialog is shown; every prompt takes its default button, every dialog what it proposes.
bool Headless() {
  if (PlatformDisplay_WantedName() == nullptr) return true;
  const char *mode = getenv("KORVANE_UI");
  return mode != nullptr && strcmp(mode, "script") == 0;
}

// The scripted dialog's answer: the path given, or null for "cancel".
const char *DialogAnswer(const char *key, char *answer, size_t size, bool *scripted) {
  *scripted = PlatformPrompt_ScriptedAnswer(key, answer, size);
  if (!*scripted) return nullptr;
  return strcmp(answer, "cancel") == 0 ? nullptr : answer;
}

// COM for the shell's dialogs on whichever thread asks; balanced by the caller.
struct ComScope {
  ComScope() : Started(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComScope() {
    if (Started) CoUninitialize();
  }
  bool Started;
};

int CALLBACK SelectStart(HWND window, UINT message, LPARAM, LPARAM start) {
  if (message == BFFM_INITIALIZED && start != 0) SendMessageW(window, BFFM_SETSELECTIONW, TRUE, start);
  return 0;
}

std::atomic<void *> gOwner{nullptr};
std::atomic<bool> gEnded{false};
const PlatformPromptPainter *gPainter = nullptr;

// Ends one of this process's dialogs (the message boxes and the shell's dialogs are all of the
// dialog class) as its Cancel, else No, else OK button would.
BOOL CALLBACK EndDialogOf(HWND window, LPARAM) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  wchar_t name[16];
  if (process != GetCurrentProcessId() || GetClassNameW(window, name, 16) == 0 || wcscmp(name, L"#32770") != 0) {
    return TRUE;
  }
  int button = GetDlgItem(window, IDCANCEL) ? IDCANCEL : GetDlgItem(window, IDNO) ? IDNO : IDOK;
  PostMessageW(window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  return TRUE;
}

}  // namespace

int Platform_MessageBoxFor(void *owner, const char *key, const char *text, const char *title, unsigned flags) {
  PromptButtons buttons = Prompt_ButtonsOf(flags);
  int fallback = buttons.Results[buttons.Default];
  // The notice also reaches standard error: the only trace a run without a desktop keeps.
  fprintf(stderr, "[%s] %s\n", title ? title : "", text ? text : "");
  fflush(stderr);
  char answer[64];
  if (PlatformPrompt_ScriptedAnswer(key, answer, sizeof(answer))) return PlatformPrompt_ResultOf(answer, fallback);
  if (Headless()) return fallback;
  if (gEnded.load()) return Prompt_EscapeResult(buttons);
  std::wstring wideText, wideTitle;
  Win32_Widen(text ? text : "", &wideText);
  Win32_Widen(title ? title : "", &wideTitle);
  // The flags are the system's own numbers; the box is brought to the front of every window.
  HWND parent = static_cast<HWND>(owner != nullptr ? owner : gOwner.load());
  // Only a window of this thread owns the box: owning disables the owner by a message that its
  // thread must handle, so a worker's box would wait for the main thread, which may be joining
  // that worker. A box of another thread stays in front without an owner.
  if (parent != nullptr && GetWindowThreadProcessId(parent, nullptr) != GetCurrentThreadId()) {
    parent = nullptr;
    flags |= MB_TOPMOST;
  }
  int result = MessageBoxW(parent, wideText.c_str(), title ? wideTitle.c_str() : nullptr, flags | MB_SETFOREGROUND);
  return result != 0 ? result : fallback;
}

int Platform_SaveFileDialog(const char *title, const char *proposedPath, char *chosen, int size) {
  if (chosen == nullptr || size < 1) return 0;
  chosen[0] = 0;
  char answer[4096];
  bool scripted = false;
  const char *path = DialogAnswer("save-file", answer, sizeof(answer), &scripted);
  if (!scripted && Headless()) path = proposedPath ? proposedPath : "";
  if (scripted || Headless()) {
    if (path == nullptr || path[0] == 0 || path[strlen(path) - 1] == '/') return 0;
    return PlatformPrompt_CopyPath(chosen, size, path) ? 1 : 0;
  }
  std::wstring proposed, wideTitle, folder;
  Win32_WidenPath(proposedPath ? proposedPath : "", &proposed);
  Win32_Widen(title ? title : "", &wideTitle);
  size_t slash = proposed.rfind(L'\\');
  if (slash != std::wstring::npos) {
    folder = proposed.substr(0, slash + 1);
    proposed = proposed.substr(slash + 1);
  }
  wchar_t file[MAX_PATH] = {};
  wcsncpy(file, proposed.c_str(), MAX_PATH - 1);
  OPENFILENAMEW dialog;
  memset(&dialog, 0, sizeof(dialog));
  dialog.lStructSize = sizeof(dialog);
  dialog.lpstrFilter = L"All Files (*.*)\0*.*\0";
  dialog.lpstrFile = file;
  dialog.nMaxFile = MAX_PATH;
  dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  dialog.lpstrTitle = wideTitle.c_str();
  // The replace and create questions are asked by the caller, in the program's words.
  dialog.Flags = OFN_EXPLORER | OFN_ENABLESIZING | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetSaveFileNameW(&dialog)) return 0;
  return Win32_NarrowPath(file, chosen, size) ? 1 : 0;
}

int Platform_FolderDialog(const char *title, const char *startFolder, char *chosen, int size) {
  if (chosen == nullptr || size < 1) return 0;
  chosen[0] = 0;
  char answer[4096];
  bool scripted = false;
  const char *path = DialogAnswer("select-folder", answer, sizeof(answer), &scripted);
  if (!scripted && Headless()) path = startFolder ? startFolder : "";
  if (scripted || Headless()) {
    if (path == nullptr || path[0] == 0) return 0;
    std::wstring wide;
    DWORD attributes = Win32_WidenPath(path, &wide) ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    return PlatformPrompt_CopyPath(chosen, size, path) ? 1 : 0;
  }
  ComScope com;
  std::wstring start, wideTitle;
  Win32_WidenPath(startFolder ? startFolder : "", &start);
  while (start.size() > 3 && start.back() == L'\\') start.pop_back();
  Win32_Widen(title ? title : "", &wideTitle);
  BROWSEINFOW browse;
  memset(&browse, 0, sizeof(browse));
  browse.lpszTitle = wideTitle.c_str();
  browse.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  browse.lpfn = SelectStart;
  browse.lParam = start.empty() ? 0 : reinterpret_cast<LPARAM>(start.c_str());
  PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&browse);
  if (list == nullptr) return 0;
  wchar_t folder[MAX_PATH];
  BOOL named = SHGetPathFromIDListW(list, folder);
  CoTaskMemFree(list);
  if (!named) return 0;
  return Win32_NarrowPath(folder, chosen, size) ? 1 : 0;
}

// A desktop is there for every Windows program, unless the run asks for none; a scripted run
// shows nothing there.
int Platform_CanPromptUser(const char *key) {
  return PlatformPrompt_IsScripted(key) || (!Headless() && !gEnded.load()) ? 1 : 0;
}

void Platform_EndPrompts() {
  gEnded.store(true);
  EnumWindows(EndDialogOf, 0);
}

void Platform_SetPromptOwner(void *window) { gOwner.store(window); }

// The system draws its own boxes; the painter is kept for nothing else.
void Platform_SetPromptPainter(const PlatformPromptPainter *painter) { gPainter = painter; }
