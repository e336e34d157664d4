// Plot: draws one series of samples as a small chart straight into a pixel buffer it does not
// own. Samples are grouped into points, given a vertical range, mapped into a target rectangle
// and joined in one of six styles, optionally with a smooth curve through the points. Only the
// first three bytes of a pixel are read or written.
#pragma once
#include <cstdint>

#include "skin/interpolate.h"

constexpr int kGraphStylePoints = 1;
constexpr int kGraphStyleBars = 2;
constexpr int kGraphStyleSeparatedBars = 3;
constexpr int kGraphStyleSteps = 4;
constexpr int kGraphStyleArea = 5;
constexpr int kGraphStylePolyline = 6;

constexpr int kGraphCombineMaximum = 2;
constexpr int kGraphCombineSum = 4;  // any other mode averages

struct GraphStruct {
  int32_t Verbose;
  InterpolateStruct *Interpolator;
  int32_t TargetWidth, TargetHeight, TargetStride;
  uint8_t *TargetPixels;
  int32_t DrawStyle;
  int32_t CombineMode;
  int32_t SamplesPerPoint;
  int32_t AutomaticRange;
  int32_t UnreadRangeFlag;
  int32_t AllowZeroMinimum;
  int32_t LowerBound, UpperBound;
  int32_t RangeMinimum, RangeMaximum;  // of the last draw
  int32_t RangeStep, Margin, MinimumSpan, Invert;
  int32_t BytesPerPixel;
  int32_t Curve;
  uint8_t CurveColor[4];
};

int Graph_Create(GraphStruct **graph);
int Graph_Destroy(GraphStruct **graph);
int Graph_SetTarget(GraphStruct *graph, int width, int height, int stride, uint8_t *pixels);
int Graph_SetBytesPerPixel(GraphStruct *graph, int bytes);
int Graph_SetVerbose(GraphStruct *graph, int verbose);
int Graph_SetDrawStyle(GraphStruct *graph, int style);
int Graph_SetCombineMode(GraphStruct *graph, int mode);
int Graph_SetSamplesPerPoint(GraphStruct *graph, int samples);
int Graph_SetRange(GraphStruct *graph, int automatic, int unread, int allowZeroMinimum, int lowerBound,
                   int upperBound, int minimumSpan, int margin, int rangeStep, int invert);
// The curve's switch and colour; t is a transparency (0 opaque, 255 invisible).
int Graph_SetColor(GraphStruct *graph, int curve, int c0, int c1, int c2, int t);
// Draws count samples into the rectangle (x0, y0)-(x1, y1) in the series colour.
int Graph_Draw(GraphStruct *graph, double x0, double y0, double x1, double y1, int c0, int c1, int c2, int t,
               const double *samples, int count);

// Bytes 0 to 2 become trunc(c * f + old * (1 - f)).
void Graph_BlendPixel(uint8_t *pixel, double f, int c0, int c1, int c2);
// Pixels outside the target are skipped.
int Graph_PlotPixel(GraphStruct *graph, double x, double y, int c0, int c1, int c2, int t);
int Graph_PlotPoint(GraphStruct *graph, double x, double y, int c0, int c1, int c2, int t);
// 0 for a null graph (nothing drawn).
int Graph_DrawLine(GraphStruct *graph, double xa, double ya, double xb, double yb, int c0, int c1, int c2, int t);
