// One prompt interface for message boxes and the save and folder dialogs.
// KORVANE_UI=script answers from KORVANE_UI_ANSWERS ("exit=yes;overwrite=no;select-folder=/x;
// save-file=/x/y"); with no display (no DISPLAY, or KORVANE_WM=headless) and no script every
// prompt takes its default button and is logged to stderr. With a display, a message box is a
// window of our own, modal, transient for the prompt owner and centred over it, that runs wholly
// on the calling thread over a display connection of its own; the dialogs use the desktop's
// chooser (zenity, else kdialog) and otherwise a box of our own with an editable path.
#pragma once
#include <cstdint>

// Button sets, default buttons and icons, numbered as the system's message box numbers them.
constexpr unsigned kPromptOk = 0x0;
constexpr unsigned kPromptOkCancel = 0x1;
constexpr unsigned kPromptYesNoCancel = 0x3;
constexpr unsigned kPromptYesNo = 0x4;
constexpr unsigned kPromptButtonMask = 0xF;
constexpr unsigned kPromptIconError = 0x10;
constexpr unsigned kPromptIconQuestion = 0x20;
constexpr unsigned kPromptIconWarning = 0x30;
constexpr unsigned kPromptIconInformation = 0x40;
constexpr unsigned kPromptIconMask = 0xF0;
constexpr unsigned kPromptDefaultSecond = 0x100;
constexpr unsigned kPromptDefaultThird = 0x200;

// Results.
constexpr int kPromptResultOk = 1;
constexpr int kPromptResultCancel = 2;
constexpr int kPromptResultYes = 6;
constexpr int kPromptResultNo = 7;

// key names the prompt for scripted answers ("exit", "overwrite", "internal-error", ...). The
// owner is the one set with Platform_SetPromptOwner. Blocks the calling thread until answered.
int Platform_MessageBox(const char *key, const char *text, const char *title, unsigned flags);
// The same over an owner of its own (a native window handle; null: the prompt owner).
int Platform_MessageBoxFor(void *owner, const char *key, const char *text, const char *title, unsigned flags);

// The save dialog: proposedPath is the folder and file name offered. Scripted by the key
// "save-file" (a path, or "cancel"); headless, the proposed path is taken. 1 with the chosen
// path; confirming an overwrite is the caller's (through Platform_MessageBox).
int Platform_SaveFileDialog(const char *title, const char *proposedPath, char *chosen, int size);
// The folder dialog, scripted by "select-folder" (an existing folder, or "cancel"); headless,
// the start folder is taken (0 when there is none). 1 with the chosen folder.
int Platform_FolderDialog(const char *title, const char *startFolder, char *chosen, int size);

// 1 when a prompt can reach someone who answers it: a display that opens (a scripted run shows
// nothing there), or scripted answers (with a key: an answer for that key). Headless without a
// script nobody answers.
int Platform_CanPromptUser(const char *key = nullptr);

// The program is ending: from now on no prompt waits for a person. Open boxes and choosers end
// as cancelled (a message box as by Escape), later prompts answer so at once. Any thread, also
// a signal's, may call it.
void Platform_EndPrompts();

// The window prompts are transient for and centred over (the main window's native handle; null:
// none). Any thread may set it.
void Platform_SetPromptOwner(void *window);

// ---- the look of a box -------------------------------------------------------------------------
// The platform layer does not draw text: the skin toolkit registers the painter that lays a box
// out and paints it. Without a painter every prompt stays headless.

constexpr int kPromptMostButtons = 3;

struct PlatformPromptRect {
  int32_t X, Y, Width, Height;
};

struct PlatformPromptScene {
  const char *Text;  // the message, Latin-1; '\n' breaks a line, the painter wraps the rest
  unsigned Icon;     // one of the kPromptIcon values, 0 for none
  int32_t ButtonCount;
  const char *Buttons[kPromptMostButtons];
  int32_t Focused;  // the button Return presses: the default at first
  int32_t Pressed;  // the button the mouse holds down, -1 for none
  const char *Field;  // the editable path as shown (Latin-1), null in a message box
  int32_t Caret;      // the caret: how many characters of Field stand before it
  // Set by the painter's Layout: the box's size and where its parts lie in it.
  int32_t Width, Height;
  PlatformPromptRect ButtonRects[kPromptMostButtons];
  PlatformPromptRect FieldRect;
};

struct PlatformPromptPainter {
  // Sizes the box for the scene and places its buttons and field. 1, or 0 when it cannot.
  int (*Layout)(PlatformPromptScene *scene);
  // Paints the laid-out scene into premultiplied BGRA pixels, rows bottom-up, 4 x width a row.
  int (*Paint)(const PlatformPromptScene *scene, uint8_t *pixels, int32_t width, int32_t height);
};

// The painter stays registered for the life of the process (null unregisters).
void Platform_SetPromptPainter(const PlatformPromptPainter *painter);
