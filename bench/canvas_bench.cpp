// Composing one frame of an 800 x 600 dialog on the canvas: a full background picture, a panel
// of translucent fills and frames, button images, progress bars, bitmap-font labels (single and
// wrapped) and system-text captions. The line after the runs gives the time per frame against
// the 40 ms tick of the run loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/real_time_reporter.h"
#include "runtime/core.h"
#include "skin/bitmap.h"
#include "skin/bmpfont.h"
#include "skin/canvas.h"
#include "skin/systemfont.h"

namespace {

// Repeatedly paints a synthetic 800 x 600 dialog into plain memory and relates the time per frame
// to the run loop's tick. Dialog owns the pixel buffer, the canvas that draws into it and the
// prepared pictures; its Compose paints one complete frame. The benchmark loop times Compose
// alone, and main then looks the result up in the reporter by its registered name.
constexpr int kWidth = 800, kHeight = 600;
constexpr double kTickSeconds = 0.040;

// Colours depend only on position and seed and wrap at 8 bits: blue at x = 100 with seed 7 is 307,
// stored as 51. The caller owns the returned bitmap.
BitmapStruct *MakePicture(int width, int height, int seed, bool translucent) {
  BitmapStruct *bitmap = nullptr;
  Bitmap_Create(&bitmap);
  Bitmap_Resize(bitmap, width, height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      uint8_t *p = nullptr;
      Bitmap_GetPixelAddress(bitmap, x, y, &p);
      p[kBitmapBlue] = static_cast<uint8_t>(x * 3 + seed);
      p[kBitmapGreen] = static_cast<uint8_t>(y * 5 + seed);
      p[kBitmapRed] = static_cast<uint8_t>((x ^ y) + seed);
      // Rounded corners and a soft edge: a mix of opaque, transparent and blended pixels.
      int edge = std::min(std::min(x, width - 1 - x), std::min(y, height - 1 - y));
      // Alpha by distance from the border: 0, 60, 120, 180, then 255 from the fourth pixel inward.
      p[kBitmapAlpha] = translucent ? static_cast<uint8_t>(edge >= 4 ? 255 : edge * 60) : 255;
    }
  }
  // Must follow the loop: colours are written without regard to alpha and can exceed it near the
  // edge.
  Bitmap_Premultiply(bitmap);
  return bitmap;
}

// The canvas keeps drawing into Pixels, so that vector must not be resized while a Dialog lives.
struct Dialog {
  std::vector<uint32_t> Pixels = std::vector<uint32_t>(kWidth * kHeight);
  CanvasStruct *Canvas = nullptr;
  BitmapStruct *Background = MakePicture(kWidth, kHeight, 7, false);
  BitmapStruct *Button = MakePicture(96, 28, 40, true);
  BitmapStruct *Bar = MakePicture(300, 14, 90, true);
  BitmapFontStruct *Font = SystemFont_Select(-11);
  Dialog() {
    Canvas_Create(&Canvas);
    // The last argument is the row stride in bytes: 4 * 800 = 3200.
    Canvas_SetBuffer(Canvas, reinterpret_cast<uint8_t *>(Pixels.data()), kWidth, kHeight, 4 * kWidth);
  }
  ~Dialog() {
    Canvas_Destroy(&Canvas);
    Bitmap_Destroy(&Background);
    Bitmap_Destroy(&Button);
    Bitmap_Destroy(&Bar);
    SystemFont_Release();
  }
  // One paint as the window manager does it: each control with its origin and clip.
  void Compose() {
    RectangleStruct all{0, 0, kWidth, kHeight};
    // The previous frame ends with the origin and clip of its last label row, so both are set back
    // to the whole surface before clearing.
    Canvas_SetOrigin(Canvas, 0, 0);
    Canvas_SetClip(Canvas, &all);
    Canvas_Clear(Canvas, nullptr);
    Canvas_DrawBitmap(Canvas, Background, 0, 0, nullptr);
    RectangleStruct panel{20, 60, 760, 420};
    Canvas_FillRect(Canvas, &panel, 0xA0202830);
    Canvas_DrawFrame(Canvas, &panel, 0xFF8090A0, 2);
    for (int k = 0; k < 12; k++) {
      // Two rows of six buttons: k = 7 is column 1, row 1, at x = 160, y = 540. The same rectangle
      // gives origin and clip, so the draws below use positions within the control.
      RectangleStruct clip{40 + (k % 6) * 120, 500 + (k / 6) * 40, 96, 28};
      Canvas_SetOrigin(Canvas, clip.X, clip.Y);
      Canvas_SetClip(Canvas, &clip);
      Canvas_DrawBitmap(Canvas, Button, 0, 0, nullptr);
      Canvas_DrawSystemText(Canvas, 0, 0, 96, 28, "Button", "Tahoma", 0, -11, 0, kCanvasAlignCenterX | kCanvasAlignCenterY,
                            0xFFFFFFFF);
    }
    for (int k = 0; k < 8; k++) {
      RectangleStruct clip{40, 80 + k * 48, 720, 44};
      Canvas_SetOrigin(Canvas, clip.X, clip.Y);
      Canvas_SetClip(Canvas, &clip);
      // The bar's visible part grows from 90 pixels at k = 0 to 300 at k = 7, the full width of
      // the Bar picture; more rows would need a wider picture.
      RectangleStruct source{0, 0, 30 * (k + 3), 14};
      Canvas_DrawBitmap(Canvas, Bar, 400, 4, &source);
      Canvas_DrawFontText(Canvas, 0, 0, 380, 20, "ubuntu-24.04-desktop-amd64.iso  61.2%  1.4 MB/s", Font,
                          kCanvasAlignTop, 0xFFE0E8F0);
      Canvas_DrawFontText(Canvas, 0, 20, 380, 24,
                          "Downloading from 42 peers, 118 seen; 3 web seeds; ratio 0.84, 12 minutes left", Font,
                          kCanvasAlignMultiline | kCanvasAlignWordbreak, 0xC0FFFFFF);
    }
  }
};

// The dialog is built before the loop, so making pictures and selecting the font stay out of the
// measured time.
void BM_ComposeDialog(benchmark::State &state) {
  Dialog dialog;
  for (auto _ : state) {
    dialog.Compose();
    benchmark::DoNotOptimize(dialog.Pixels.data());
  }
}
BENCHMARK(BM_ComposeDialog)->Name("canvas/compose-800x600")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  Core_CreateLock();
  Memory_Init(0x7fffffff);
  benchmark::Initialize(&argc, argv);
  RealTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // UseRealTime adds "/real_time" to the registered name, so this key must change along with it.
  // The entry is absent when a filter leaves the benchmark out.
  auto frame = reporter.Seconds.find("canvas/compose-800x600/real_time");
  if (frame == reporter.Seconds.end()) {
    printf("canvas frame vs tick: not measured\n");
  } else {
    printf("canvas frame vs 40 ms tick (800 x 600 dialog, frame time / tick, target well below 1): %.3f (%.2f ms per frame)\n",
           frame->second / kTickSeconds, frame->second * 1e3);
  }
  benchmark::Shutdown();
  return 0;
}
