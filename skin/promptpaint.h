// The look of the program's question windows: the skin toolkit lays out and paints the boxes
// that the platform layer shows on a display (platform/prompt.h), with the canvas and the
// built-in system text: an icon, the wrapped message, an editable path where there is one, and a
// strip of buttons with the focused one marked. The window manager installs it when it opens
// its display; the boxes may be painted on any thread.
#pragma once
#include <cstdint>

struct PlatformPromptScene;

// Registers the painter with the platform layer; calling it again changes nothing.
int PromptPainter_Install();
// The painter's two operations (see PlatformPromptPainter).
int PromptPainter_Layout(PlatformPromptScene *scene);
int PromptPainter_Paint(const PlatformPromptScene *scene, uint8_t *pixels, int32_t width, int32_t height);
