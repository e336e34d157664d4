// Between the prompt front (posix/prompt.cpp, which answers scripted and headless prompts and
// runs the desktop's chooser) and the boxes of our own on a display (x11/x11prompt.cpp).
// Private to platform/.
#pragma once
#include "platform/prompt.h"

struct PromptButtons {
  int32_t Count;
  const char *Labels[kPromptMostButtons];
  int Results[kPromptMostButtons];
  int32_t Default;  // the index the flags make the default button
};

// The buttons of the flags' set in their order (an unknown set shows OK alone).
PromptButtons Prompt_ButtonsOf(unsigned flags);
// What Escape and a close request answer: Cancel, else No, else OK.
int Prompt_EscapeResult(const PromptButtons &buttons);
const PlatformPromptPainter *Prompt_GetPainter();
// 1 once Platform_EndPrompts was called.
int Prompt_Ended();
void *Prompt_GetOwner();

// A message box of our own on the display DISPLAY names. 1 with the answer once it was shown;
// 0 when no box can be shown here (no display, no painter, a box already up on this thread).
int PlatformX11_MessageBox(void *owner, const char *text, const char *title, unsigned flags, int *result);

enum PromptPathKind : int { kPromptPathFolder = 0, kPromptPathFile = 1 };
// A box of our own with the path in an editable field, OK and Cancel: Return accepts a path that
// names an existing folder (kPromptPathFolder) or a file in one (kPromptPathFile), Escape
// cancels. 1 once shown, with *accepted and the path in chosen; 0 as for the message box.
int PlatformX11_PathBox(void *owner, const char *caption, const char *text, const char *start, int kind,
                        char *chosen, int size, int *accepted);
