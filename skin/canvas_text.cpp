// Canvas text: bitmap-font text with kerning, alignment, wrapping and a trailing ellipsis, and
// system text drawn the same way from the built-in fonts into a coverage buffer of the visible
// area. Text bytes are character codes 0..255, never signed chars.
#include <algorithm>
#include <cstring>

#include "skin/bmpfont.h"
#include "skin/canvas.h"
#include "skin/canvas_internal.h"
#include "skin/systemfont.h"

namespace {

constexpr uint32_t kMissingGlyphColour = 0xFFFF0000;  // opaque red
constexpr int kTabAverages = 4;
constexpr int kItalicSlope = 4;  // one pixel right per four above the baseline
constexpr uint8_t kEllipsis[] = {'.', '.', '.'};

// How a font is drawn. Bitmap-font text marks missing characters with a red box and a log line;
// system text (the built-in fonts) skips them silently and may be emboldened or slanted.
struct TextFace {
  BitmapFontStruct *Font;
  int32_t Ascent;
  int32_t Height;
  int32_t Average;
  int Bold;
  int Italic;
  int System;
};

// Where a walk draws; a walk without a target only measures.
struct TextTarget {
  CanvasStruct *Canvas;
  CanvasArea Clip;
  uint8_t *Coverage;  // system text: coverage of Clip, row after row; null: blend onto the canvas
};

TextFace FaceOf(BitmapFontStruct *font, int bold, int italic, int system) {
  TextFace face{font, 0, 0, 0, bold, italic, system};
  BitmapFont_GetAscent(font, &face.Ascent);
  BitmapFont_GetHeight(font, &face.Height);
  BitmapFont_GetAverageWidth(font, &face.Average);
  return face;
}

int Kerning(const TextFace &face, uint32_t first, uint32_t second) {
  int amount = 0;
  BitmapFont_GetKerning(face.Font, first, second, &amount);
  return amount;
}

// One character's step: the pen after it and the right edge it reaches.
struct Step {
  int64_t Pen;
  int64_t Edge;
  BitmapFontGlyphStruct *Glyph;
};

Step StepOf(const TextFace &face, uint32_t code, int64_t pen) {
  Step step{pen, pen, nullptr};
  if (BitmapFont_GetGlyph(face.Font, code, &step.Glyph)) {
    step.Edge = pen + step.Glyph->XOffset + step.Glyph->Width + face.Bold;
    step.Pen = pen + step.Glyph->XAdvance + face.Bold;
    return step;
  }
  if (code == '\t') {
    step.Pen = pen + int64_t{kTabAverages} * face.Average;
  } else if (face.System && code < ' ') {
    step.Pen = pen;  // carriage returns and other controls take no room in system text
  } else {
    step.Pen = pen + face.Average;
  }
  step.Edge = step.Pen;
  return step;
}

void DrawGlyph(const TextFace &face, TextTarget *target, const BitmapFontGlyphStruct *glyph, int64_t left,
               int64_t top, int64_t baseline) {
  const CanvasArea &clip = target->Clip;
  if (target->Coverage == nullptr) {
    Canvas_BlendCoverage(target->Canvas, glyph->Coverage, glyph->Width, left, top, glyph->Width, glyph->Height, clip);
    return;
  }
  int64_t clipWidth = clip.Right - clip.Left;
  for (int64_t r = 0; r < glyph->Height; r++) {
    int64_t y = top + r;
    if (y < clip.Top || y >= clip.Bottom) continue;
    int64_t shift = 0;
    if (face.Italic) {
      int64_t above = baseline - 1 - y;  // rows above the baseline's row (negative below it)
      shift = above >= 0 ? above / kItalicSlope : -((-above + kItalicSlope - 1) / kItalicSlope);
    }
    uint8_t *row = target->Coverage + (y - clip.Top) * clipWidth;
    const uint8_t *in = glyph->Coverage + r * glyph->Width;
    for (int64_t c = 0; c < glyph->Width; c++) {
      uint8_t value = in[c];
      if (value == 0) continue;
      for (int64_t b = 0; b <= face.Bold; b++) {
        int64_t x = left + c + shift + b;
        if (x < clip.Left || x >= clip.Right) continue;
        uint8_t &cell = row[x - clip.Left];
        cell = std::max(cell, value);
      }
    }
  }
}

void MarkMissing(const TextFace &face, TextTarget *target, uint32_t code, int64_t pen, int64_t baseline) {
  CanvasArea box{pen + 1, baseline - face.Ascent + 1, pen + face.Average, baseline};
  Canvas_FillArea(target->Canvas, Canvas_Intersect(box, target->Clip), kMissingGlyphColour);
  Core_Print("Character (%d) not found\n", static_cast<int>(code));
}

// Walks a run from the pen (x, baseline), drawing when there is a target. Returns the pen after
// the run; *right receives the largest right edge reached.
int64_t WalkRun(const TextFace &face, const uint8_t *text, int64_t length, int64_t x, int64_t baseline,
                TextTarget *target, int64_t *right) {
  int64_t edge = x;
  for (int64_t i = 0; i < length; i++) {
    uint32_t code = text[i];
    if (i > 0) x += Kerning(face, text[i - 1], code);
    Step step = StepOf(face, code, x);
    if (target != nullptr) {
      if (step.Glyph != nullptr) {
        DrawGlyph(face, target, step.Glyph, x + step.Glyph->XOffset, baseline - step.Glyph->YOffset, baseline);
      } else if (code != ' ' && code != '\t' && !face.System) {
        MarkMissing(face, target, code, x, baseline);
      }
    }
    if (step.Glyph != nullptr) baseline += step.Glyph->YAdvance;
    edge = std::max(edge, step.Edge);
    x = step.Pen;
  }
  if (right != nullptr) *right = edge;
  return x;
}

struct LineBreak {
  int64_t Count;  // bytes on the line
  int64_t Next;   // where the next line starts
  int64_t Width;
};

LineBreak BreakLine(const TextFace &face, const uint8_t *text, int64_t length, int64_t width, int words) {
  int64_t x = 0, right = 0;
  int64_t lastBreak = -1, rightBeforeBreak = 0;
  for (int64_t i = 0; i < length; i++) {
    uint32_t code = text[i];
    if (code == '\n') return LineBreak{i, i + 1, right};
    if (i > 0) x += Kerning(face, text[i - 1], code);
    Step step = StepOf(face, code, x);
    int64_t reached = std::max(right, step.Edge);
    if (reached > width && i > 0) {
      if (words && lastBreak >= 0) return LineBreak{lastBreak + 1, lastBreak + 1, rightBeforeBreak};
      return LineBreak{i, i, right};
    }
    if (code == ' ' || code == '\t' || code == '\r') {
      lastBreak = i;
      rightBeforeBreak = right;
    }
    x = step.Pen;
    right = reached;
  }
  return LineBreak{length, length, right};
}

struct EllipsisFit {
  int64_t Kept;
  int64_t At;     // pen position of the "...", from the line's start
  int64_t Width;  // kept characters and the ellipsis
};

EllipsisFit FitEllipsis(const TextFace &face, const uint8_t *text, int64_t count, int64_t width) {
  BitmapFontGlyphStruct *dot = nullptr;
  int64_t dotWidth = BitmapFont_GetGlyph(face.Font, '.', &dot) ? dot->XOffset + dot->Width + face.Bold : face.Average;
  int64_t ellipsis = 3 * dotWidth + 2 * Kerning(face, '.', '.');
  EllipsisFit fit{0, 0, ellipsis};
  if (ellipsis > width) return fit;
  int64_t x = 0;
  for (int64_t k = 0; k < count; k++) {
    if (k > 0) x += Kerning(face, text[k - 1], text[k]);
    int64_t pen = StepOf(face, text[k], x).Pen;
    if (pen + ellipsis + Kerning(face, text[k], '.') > width) break;
    x = pen;
    fit.Kept = k + 1;
    fit.At = pen;
  }
  fit.Width = fit.At + ellipsis;
  return fit;
}

struct TextBox {
  int64_t X, Y, Width, Height;
};

int64_t LineLeft(const TextBox &r, int64_t lineWidth, int right, int centre) {
  if (right) return r.X + r.Width - lineWidth;
  if (centre) return r.X + r.Width / 2 - lineWidth / 2;
  return r.X;
}

// Lines laid from the top of the box, as many whole lines as fit (at least minimumLines), the
// last ending in "..." when text remains after it. Returns nothing; underline is drawn by
// the caller per line through lineDone.
template <typename LineDone>
void LayOutLines(const TextFace &face, TextTarget *target, const TextBox &r, const uint8_t *text, int64_t length,
                 int words, int right, int centre, int64_t minimumLines, LineDone lineDone) {
  int64_t lines = std::max(minimumLines, r.Height / face.Height);
  int64_t baseline = r.Y + face.Ascent;
  int64_t at = 0;
  while (lines > 0 && at < length) {
    LineBreak line = BreakLine(face, text + at, length - at, r.Width, words);
    if (lines == 1 && at + line.Next < length) {
      EllipsisFit fit = FitEllipsis(face, text + at, line.Count, r.Width);
      int64_t left = LineLeft(r, fit.Width, right, centre);
      WalkRun(face, text + at, fit.Kept, left, baseline, target, nullptr);
      WalkRun(face, kEllipsis, sizeof(kEllipsis), left + fit.At, baseline, target, nullptr);
      lineDone(left, fit.Width, baseline);
    } else {
      int64_t left = LineLeft(r, line.Width, right, centre);
      WalkRun(face, text + at, line.Count, left, baseline, target, nullptr);
      lineDone(left, line.Width, baseline);
    }
    at += line.Next;
    lines--;
    baseline += face.Height;
  }
}

int64_t TextLength(const char *text) { return static_cast<int64_t>(strlen(text)); }
const uint8_t *Bytes(const char *text) { return reinterpret_cast<const uint8_t *>(text); }

}  // namespace

int Canvas_MeasureFontText(CanvasStruct *canvas, const char *text, int length, BitmapFontStruct *font, int *width) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  CORE_CHECK_POINTER(text);
  CORE_CHECK_HANDLE(font, kBitmapFontTag);
  CORE_CHECK_POINTER(width);
  int64_t right = 0;
  WalkRun(FaceOf(font, 0, 0, 0), Bytes(text), std::max(length, 0), 0, 0, nullptr, &right);
  *width = static_cast<int>(std::clamp<int64_t>(right, INT32_MIN, INT32_MAX));
  return 1;
}

static int ReportBreak(const LineBreak &line, int *count, int *next, int *lineWidth) {
  CORE_CHECK_POINTER(count);
  CORE_CHECK_POINTER(next);
  CORE_CHECK_POINTER(lineWidth);
  *count = static_cast<int>(line.Count);
  *next = static_cast<int>(line.Next);
  *lineWidth = static_cast<int>(std::clamp<int64_t>(line.Width, INT32_MIN, INT32_MAX));
  return 1;
}

int Canvas_BreakLineChars(CanvasStruct *canvas, const char *text, int length, BitmapFontStruct *font, int width,
                          int *count, int *next, int *lineWidth) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  CORE_CHECK_POINTER(text);
  CORE_CHECK_HANDLE(font, kBitmapFontTag);
  return ReportBreak(BreakLine(FaceOf(font, 0, 0, 0), Bytes(text), std::max(length, 0), width, 0), count, next,
                     lineWidth);
}

int Canvas_BreakLineWords(CanvasStruct *canvas, const char *text, int length, BitmapFontStruct *font, int width,
                          int *count, int *next, int *lineWidth) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  CORE_CHECK_POINTER(text);
  CORE_CHECK_HANDLE(font, kBitmapFontTag);
  return ReportBreak(BreakLine(FaceOf(font, 0, 0, 0), Bytes(text), std::max(length, 0), width, 1), count, next,
                     lineWidth);
}

int Canvas_FitEllipsis(CanvasStruct *canvas, const char *text, int count, BitmapFontStruct *font, int width, int *kept,
                       int *ellipsisX, int *lineWidth) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  CORE_CHECK_POINTER(text);
  CORE_CHECK_HANDLE(font, kBitmapFontTag);
  CORE_CHECK_POINTER(kept);
  CORE_CHECK_POINTER(ellipsisX);
  CORE_CHECK_POINTER(lineWidth);
  EllipsisFit fit = FitEllipsis(FaceOf(font, 0, 0, 0), Bytes(text), std::max(count, 0), width);
  *kept = static_cast<int>(fit.Kept);
  *ellipsisX = static_cast<int>(fit.At);
  *lineWidth = static_cast<int>(std::clamp<int64_t>(fit.Width, INT32_MIN, INT32_MAX));
  return 1;
}

int Canvas_DrawFontText(CanvasStruct *canvas, int x, int y, int width, int height, const char *text,
                        BitmapFontStruct *font, uint32_t align, uint32_t colour) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  CORE_CHECK_POINTER(text);
  CORE_CHECK_HANDLE(font, kBitmapFontTag);
  if (width < 1 || height < 1 || canvas->Bits == nullptr) return 1;
  TextBox r{int64_t{x} + canvas->OriginX, int64_t{y} + canvas->OriginY, width, height};
  TextTarget target{canvas, Canvas_AreaOf(canvas, r.X, r.Y, r.Width, r.Height, 1), nullptr};
  TextFace face = FaceOf(font, 0, 0, 0);
  if (target.Clip.Empty() || face.Height < 1) return 1;  // an empty font has no lines to lay out
  Canvas_BuildColorTable(canvas, colour);
  const uint8_t *bytes = Bytes(text);
  int64_t length = TextLength(text);
  // Bitmap fonts: "Right" wins over "CenterX", "Top" over "CenterY".
  int right = (align & kCanvasAlignRight) != 0;
  int centre = !right && (align & kCanvasAlignCenterX) != 0;
  if (align & kCanvasAlignMultiline) {
    LayOutLines(face, &target, r, bytes, length, (align & kCanvasAlignWordbreak) != 0, right, centre, 0,
                [](int64_t, int64_t, int64_t) {});
    return 1;
  }
  int64_t lineWidth = 0;
  WalkRun(face, bytes, length, 0, 0, nullptr, &lineWidth);
  int64_t top = r.Y + r.Height - face.Height;
  if (align & kCanvasAlignTop) {
    top = r.Y;
  } else if (align & kCanvasAlignCenterY) {
    top = r.Y + r.Height / 2 - face.Height / 2;
  }
  WalkRun(face, bytes, length, LineLeft(r, lineWidth, right, centre), top + face.Ascent, &target, nullptr);
  return 1;
}

int Canvas_DrawSystemText(CanvasStruct *canvas, int x, int y, int width, int height, const char *text,
                          const char *faceName, int fontWidth, int fontHeight, uint32_t style, uint32_t align,
                          uint32_t colour) {
  CORE_CHECK_HANDLE(canvas, kCanvasTag);
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(faceName);
  (void)fontWidth;  // the built-in face keeps its own proportions
  if (canvas->Bits == nullptr) return 1;
  TextBox r{int64_t{x} + canvas->OriginX, int64_t{y} + canvas->OriginY, width, height};
  // The clip applies to system text as to every drawing, so a partial repaint never blends a
  // text twice.
  CanvasArea area = Canvas_AreaOf(canvas, r.X, r.Y, r.Width, r.Height, 1);
  if (area.Empty()) return 1;
  BitmapFontStruct *font = SystemFont_Select(fontHeight);
  if (font == nullptr) return 1;
  TextFace face = FaceOf(font, (style & kCanvasStyleBold) != 0, (style & kCanvasStyleItalic) != 0, 1);
  int64_t areaWidth = area.Right - area.Left, areaHeight = area.Bottom - area.Top;
  int64_t bytesNeeded = areaWidth * areaHeight;
  auto *coverage = static_cast<uint8_t *>(Memory_Alloc(bytesNeeded, 1, CORE_SITE));
  TextTarget target{canvas, area, coverage};
  const uint8_t *bytes = Bytes(text);
  int64_t length = TextLength(text);
  int underline = (style & kCanvasStyleUnderline) != 0;
  auto lineDone = [&](int64_t left, int64_t lineWidth, int64_t baseline) {
    if (!underline) return;
    int64_t rowY = baseline + 1;
    if (rowY < area.Top || rowY >= area.Bottom) return;
    uint8_t *row = coverage + (rowY - area.Top) * areaWidth;
    for (int64_t c = std::max(left, area.Left); c < std::min(left + lineWidth, area.Right); c++) row[c - area.Left] = 255;
  };
  // System text: "CenterX" wins over "Right", "CenterY" over "Top".
  int centre = (align & kCanvasAlignCenterX) != 0;
  int right = !centre && (align & kCanvasAlignRight) != 0;
  if (align & kCanvasAlignMultiline) {
    // Words wrap (a word wider than the box breaks inside), only whole lines show, and the last
    // one ends in "..." when text remains.
    LayOutLines(face, &target, r, bytes, length, 1, right, centre, 1, lineDone);
  } else {
    int64_t lineWidth = 0;
    WalkRun(face, bytes, length, 0, 0, nullptr, &lineWidth);
    int64_t top = r.Y + r.Height - face.Height;
    if (align & kCanvasAlignCenterY) {
      top = r.Y + (r.Height - face.Height) / 2;
    } else if (align & kCanvasAlignTop) {
      top = r.Y;
    }
    int64_t left = LineLeft(r, lineWidth, right, centre);
    WalkRun(face, bytes, length, left, top + face.Ascent, &target, nullptr);
    lineDone(left, lineWidth, top + face.Ascent);
  }
  Canvas_BuildColorTable(canvas, colour);
  Canvas_BlendCoverage(canvas, coverage, areaWidth, area.Left, area.Top, areaWidth, areaHeight, area);
  Memory_Free(coverage, bytesNeeded, 1, CORE_SITE);
  return 1;
}
