// One prompt interface for message boxes and the save and folder dialogs.
// KORVANE_UI=script answers from KORVANE_UI_ANSWERS ("exit=yes;overwrite=no;select-folder=/x;
// save-file=/x/y"); with no display and no script every prompt takes its default button and is
// logged to stderr.
#pragma once

// Button sets and icons, numbered as the program has always used them.
constexpr unsigned kPromptOk = 0x0;
constexpr unsigned kPromptYesNo = 0x4;
constexpr unsigned kPromptIconError = 0x10;
constexpr unsigned kPromptIconQuestion = 0x20;
constexpr unsigned kPromptIconWarning = 0x30;
constexpr unsigned kPromptDefaultSecond = 0x100;

// Results.
constexpr int kPromptResultOk = 1;
constexpr int kPromptResultCancel = 2;
constexpr int kPromptResultYes = 6;
constexpr int kPromptResultNo = 7;

// key names the prompt for scripted answers ("exit", "overwrite", "internal-error", ...).
int Platform_MessageBox(const char *key, const char *text, const char *title, unsigned flags);

// The save dialog: proposedPath is the folder and file name offered. Scripted by the key
// "save-file" (a path, or "cancel"); headless, the proposed path is taken. 1 with the chosen
// path; confirming an overwrite is the caller's (through Platform_MessageBox).
int Platform_SaveFileDialog(const char *title, const char *proposedPath, char *chosen, int size);
// The folder dialog, scripted by "select-folder" (an existing folder, or "cancel"); headless,
// the start folder is taken (0 when there is none). 1 with the chosen folder.
int Platform_FolderDialog(const char *title, const char *startFolder, char *chosen, int size);

// 1 when a prompt can reach someone who answers it: a display that opens, or scripted answers
// (with a key: an answer for that key). Headless without a script nobody answers.
int Platform_CanPromptUser(const char *key = nullptr);
