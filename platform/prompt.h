// One prompt interface for message boxes (and, later, the save and folder dialogs).
// KORVANE_UI=script answers from KORVANE_UI_ANSWERS ("exit=yes;overwrite=no"); with no
// display and no script every prompt takes its default button and is logged to stderr.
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
