// Lays out and paints the question windows in the manner of the system's message box: a white
// body with the icon and the message, a grey strip below with the buttons aligned right, the
// focused button framed in blue. Layout and painting break the message into lines the same way,
// so the box is exactly as high as its text. Everything here is on the caller's stack or in the
// built-in fonts, which load under their own lock, so any thread may paint.
#include "skin/promptpaint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/prompt.h"
#include "skin/bmpfont.h"
#include "skin/canvas.h"
#include "skin/systemfont.h"

namespace {

// Sizes and draws a message box from a scene description. PromptPainter_Layout measures the texts
// on a canvas that is given no pixel buffer and writes the box size and the rectangles of the
// field and the buttons into the scene; PromptPainter_Paint draws from those rectangles into the
// caller's pixels and refuses a size other than the one laid out. Layout must therefore run first,
// and again after a change of message, icon or buttons. PromptPainter_Install hands both functions
// to the platform layer.
constexpr int kTextHeight = -12;  // a 12-pixel face, the size of the system's dialog text
constexpr int kGlyphHeight = -20;
constexpr int kMargin = 16;
constexpr int kIconSide = 32;
constexpr int kIconGap = 12;
// With the icon, a full line makes the box 16 + 32 + 12 + 420 + 16 = 496 pixels wide.
constexpr int kTextWidestLine = 420;
constexpr int kBoxNarrowest = 280;
constexpr int kFieldWidth = 440;
constexpr int kFieldPadding = 4;
constexpr int kFieldGap = 10;
constexpr int kButtonHeight = 26;
constexpr int kButtonNarrowest = 84;
constexpr int kButtonPadding = 24;
constexpr int kButtonGap = 10;
constexpr int kStripPadding = 12;

constexpr uint32_t kBodyColour = 0xFFFFFFFF;
constexpr uint32_t kStripColour = 0xFFF0F0F0;
constexpr uint32_t kStripEdgeColour = 0xFFDFDFDF;
constexpr uint32_t kTextColour = 0xFF000000;
constexpr uint32_t kButtonColour = 0xFFE1E1E1;
constexpr uint32_t kButtonEdgeColour = 0xFFADADAD;
constexpr uint32_t kPressedColour = 0xFFCCE4F7;
constexpr uint32_t kPressedEdgeColour = 0xFF005499;
constexpr uint32_t kFocusColour = 0xFF0078D7;

// Texts are measured with the font from SystemFont_Select but drawn by this name; the measured
// widths hold only while both lead to the same font at kTextHeight.
constexpr char kFace[] = "Segoe UI";

struct Line {
  int Start, Count, Width;
};

// A null Glyph stands for no icon; layout and painting test it rather than the icon code.
struct IconLook {
  uint32_t Colour;
  uint32_t GlyphColour;
  const char *Glyph;
};

IconLook LookOf(unsigned icon) {
  switch (icon) {
    case kPromptIconError: return {0xFFD32F2F, 0xFFFFFFFF, "X"};
    case kPromptIconQuestion: return {0xFF1E6FD9, 0xFFFFFFFF, "?"};
    case kPromptIconWarning: return {0xFFF5B400, 0xFF202020, "!"};
    case kPromptIconInformation: return {0xFF1E6FD9, 0xFFFFFFFF, "i"};
    default: return {0, 0, nullptr};
  }
}

// The message in lines of at most the widest line, broken after words; line feeds end lines.
std::vector<Line> BreakText(CanvasStruct *canvas, BitmapFontStruct *font, const char *text) {
  std::vector<Line> lines;
  int length = static_cast<int>(strlen(text));
  for (int at = 0; at < length;) {
    int count = 0, next = 0, width = 0;
    Canvas_BreakLineWords(canvas, text + at, length - at, font, kTextWidestLine, &count, &next, &width);
    lines.push_back({at, count, width});
    // A step of zero would repeat the same position for ever; the breaking ends here instead.
    if (next <= 0) break;
    at += next;
  }
  return lines;
}

int TextWidth(CanvasStruct *canvas, BitmapFontStruct *font, const char *text, int length) {
  int width = 0;
  Canvas_MeasureFontText(canvas, text, length, font, &width);
  return width;
}

// Where the text block starts: beside the icon when there is one.
int TextLeft(const PlatformPromptScene *scene) {
  return kMargin + (LookOf(scene->Icon).Glyph != nullptr ? kIconSide + kIconGap : 0);
}

// Text is set by its initialiser before the constructor body runs, so the body can ask for its
// height. Without a font Height stays 0, and layout and painting return 0.
struct Fonts {
  BitmapFontStruct *Text = SystemFont_Select(kTextHeight);
  int Height = 0;
  Fonts() {
    if (Text != nullptr) BitmapFont_GetHeight(Text, &Height);
  }
};

// A filled disc with the icon's glyph, drawn row by row.
void PaintIcon(CanvasStruct *canvas, const IconLook &look, int left, int top) {
  double radius = kIconSide / 2.0;
  for (int row = 0; row < kIconSide; row++) {
    // Measured at the middle of the row. The top row has dy = -15.5, so half is sqrt(256 -
    // 240.25), rounded to 4, and the span is 8 pixels wide; rows 15 and 16 fill all 32.
    double dy = row + 0.5 - radius;
    int half = static_cast<int>(std::lround(std::sqrt(std::max(0.0, radius * radius - dy * dy))));
    RectangleStruct span = {left + kIconSide / 2 - half, top + row, 2 * half, 1};
    Canvas_FillRect(canvas, &span, look.Colour);
  }
  Canvas_DrawSystemText(canvas, left, top, kIconSide, kIconSide, look.Glyph, kFace, 0, kGlyphHeight, kCanvasStyleBold,
                        kCanvasAlignCenterX | kCanvasAlignCenterY, look.GlyphColour);
}

void PaintButton(CanvasStruct *canvas, const PlatformPromptScene *scene, int index) {
  const PlatformPromptRect &r = scene->ButtonRects[index];
  RectangleStruct area = {r.X, r.Y, r.Width, r.Height};
  bool pressed = scene->Pressed == index;
  bool focused = scene->Focused == index;
  Canvas_FillRect(canvas, &area, pressed ? kPressedColour : kButtonColour);
  // Pressed wins over focused for the colour, but a focused button keeps its double frame while
  // pressed.
  Canvas_DrawFrame(canvas, &area, pressed ? kPressedEdgeColour : focused ? kFocusColour : kButtonEdgeColour,
                   focused ? 2 : 1);
  Canvas_DrawSystemText(canvas, r.X, r.Y, r.Width, r.Height, scene->Buttons[index], kFace, 0, kTextHeight, 0,
                        kCanvasAlignCenterX | kCanvasAlignCenterY, kTextColour);
}

// The path in its field, scrolled so that the caret shows, the caret a line after the text.
void PaintField(CanvasStruct *canvas, BitmapFontStruct *font, const PlatformPromptScene *scene) {
  const PlatformPromptRect &r = scene->FieldRect;
  RectangleStruct area = {r.X, r.Y, r.Width, r.Height};
  Canvas_FillRect(canvas, &area, kBodyColour);
  Canvas_DrawFrame(canvas, &area, kFocusColour, 1);
  int inner = r.Width - 2 * kFieldPadding;
  int length = static_cast<int>(strlen(scene->Field));
  int caret = std::clamp(scene->Caret, 0, length);
  int caretX = TextWidth(canvas, font, scene->Field, caret);
  // Two pixels stay free at the right for the caret. With inner 432 and the caret at 500, the text
  // shifts left by 70 and the bar stands at 430; a caret up to 430 needs no shift.
  int scroll = std::max(0, caretX - (inner - 2));
  RectangleStruct clip = {r.X + kFieldPadding, r.Y + 1, inner, r.Height - 2};
  RectangleStruct whole = {0, 0, scene->Width, scene->Height};
  Canvas_SetClip(canvas, &clip);
  // The box starts further left and is wider by the same amount, so its right edge stays at the
  // clip's edge.
  Canvas_DrawSystemText(canvas, clip.X - scroll, r.Y, inner + scroll, r.Height, scene->Field, kFace, 0, kTextHeight, 0,
                        kCanvasAlignCenterY, kTextColour);
  RectangleStruct bar = {clip.X + caretX - scroll, r.Y + 4, 1, r.Height - 8};
  Canvas_FillRect(canvas, &bar, kTextColour);
  // The buttons are painted after the field and would otherwise be cut off by its clip.
  Canvas_SetClip(canvas, &whole);
}

}  // namespace

int PromptPainter_Layout(PlatformPromptScene *scene) {
  Fonts fonts;
  if (scene == nullptr || scene->Text == nullptr || fonts.Text == nullptr) return 0;
  CanvasStruct *canvas = nullptr;
  Canvas_Create(&canvas);
  std::vector<Line> lines = BreakText(canvas, fonts.Text, scene->Text);
  int textWidth = 0;
  for (const Line &line : lines) textWidth = std::max(textWidth, line.Width);
  int textHeight = static_cast<int>(lines.size()) * fonts.Height;
  bool icon = LookOf(scene->Icon).Glyph != nullptr;
  int content = std::max(textHeight, icon ? kIconSide : 0);
  // A message 200 pixels wide beside an icon needs 60 + 200 + 16 = 276 and gets the narrowest box,
  // 280.
  int width = std::max(kBoxNarrowest, TextLeft(scene) + textWidth + kMargin);
  int top = kMargin + content;
  if (scene->Field != nullptr) {
    width = std::max(width, kFieldWidth + 2 * kMargin);
    scene->FieldRect = {kMargin, top + kFieldGap, width - 2 * kMargin, fonts.Height + 2 * kFieldPadding + 2};
    top = scene->FieldRect.Y + scene->FieldRect.Height;
  }
  int buttonWidths[kPromptMostButtons] = {};
  int strip = kButtonGap * std::max(0, scene->ButtonCount - 1) + 2 * kMargin;
  for (int i = 0; i < scene->ButtonCount && i < kPromptMostButtons; i++) {
    int label = TextWidth(canvas, fonts.Text, scene->Buttons[i], static_cast<int>(strlen(scene->Buttons[i])));
    buttonWidths[i] = std::max(kButtonNarrowest, label + kButtonPadding);
    strip += buttonWidths[i];
  }
  Canvas_Destroy(&canvas);
  scene->Width = std::max(width, strip);
  int stripTop = top + kMargin;
  scene->Height = stripTop + 2 * kStripPadding + kButtonHeight;
  // Placed from the right, so the last button keeps the margin whatever the widths are: two
  // buttons of 84 in a box of 280 start at 180 and 86.
  int right = scene->Width - kMargin;
  for (int i = scene->ButtonCount - 1; i >= 0; i--) {
    if (i >= kPromptMostButtons) continue;
    right -= buttonWidths[i];
    scene->ButtonRects[i] = {right, stripTop + kStripPadding, buttonWidths[i], kButtonHeight};
    right -= kButtonGap;
  }
  return 1;
}

int PromptPainter_Paint(const PlatformPromptScene *scene, uint8_t *pixels, int32_t width, int32_t height) {
  Fonts fonts;
  if (scene == nullptr || pixels == nullptr || fonts.Text == nullptr || width != scene->Width ||
      height != scene->Height) {
    return 0;
  }
  CanvasStruct *canvas = nullptr;
  Canvas_Create(&canvas);
  Canvas_SetBuffer(canvas, pixels, width, height, 4 * width);
  RectangleStruct whole = {0, 0, width, height};
  Canvas_FillRect(canvas, &whole, kBodyColour);
  // The reverse of the layout, which set the buttons kStripPadding below the strip's top.
  int stripTop = scene->ButtonCount > 0 ? scene->ButtonRects[0].Y - kStripPadding : height;
  RectangleStruct strip = {0, stripTop, width, height - stripTop};
  Canvas_FillRect(canvas, &strip, kStripColour);
  RectangleStruct edge = {0, stripTop, width, 1};
  Canvas_FillRect(canvas, &edge, kStripEdgeColour);

  std::vector<Line> lines = BreakText(canvas, fonts.Text, scene->Text);
  int textHeight = static_cast<int>(lines.size()) * fonts.Height;
  IconLook look = LookOf(scene->Icon);
  if (look.Glyph != nullptr) PaintIcon(canvas, look, kMargin, kMargin);
  // A short text stands level with the middle of the icon.
  int y = kMargin + (look.Glyph != nullptr ? std::max(0, (kIconSide - textHeight) / 2) : 0);
  std::vector<char> piece;
  for (const Line &line : lines) {
    // The line is a slice of the message without a zero of its own, so it is copied and terminated
    // for drawing.
    piece.assign(scene->Text + line.Start, scene->Text + line.Start + line.Count);
    piece.push_back(0);
    Canvas_DrawSystemText(canvas, TextLeft(scene), y, width - TextLeft(scene), fonts.Height, piece.data(), kFace, 0,
                          kTextHeight, 0, kCanvasAlignTop, kTextColour);
    y += fonts.Height;
  }
  if (scene->Field != nullptr) PaintField(canvas, fonts.Text, scene);
  for (int i = 0; i < scene->ButtonCount && i < kPromptMostButtons; i++) PaintButton(canvas, scene, i);
  Canvas_Destroy(&canvas);
  return 1;
}

int PromptPainter_Install() {
  // Static storage keeps the address valid after this call returns.
  static const PlatformPromptPainter kPainter = {PromptPainter_Layout, PromptPainter_Paint};
  Platform_SetPromptPainter(&kPainter);
  return 1;
}
