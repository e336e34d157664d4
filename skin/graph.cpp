// Plot. The speed graph draws its histories with it about once a second into its own image. The
// target's edges, not the rectangle, clip: whatever the rectangle, range or samples, nothing is
// written outside the buffer, and a line far outside it costs no more than one across it.
#include "skin/graph.h"

#include <cmath>
#include <utility>

#include "runtime/core.h"

constexpr int32_t kGraphEmptyMinimum = 268435455;

int Graph_Create(GraphStruct **graph) {
  CORE_CHECK_POINTER(graph);
  GraphStruct *created = MEMORY_NEW(GraphStruct);
  Interpolate_Create(&created->Interpolator);
  created->DrawStyle = kGraphStylePolyline;
  created->CombineMode = 1;
  created->SamplesPerPoint = 1;
  created->AutomaticRange = 1;
  created->AllowZeroMinimum = 1;
  created->UpperBound = 100;
  created->RangeStep = 5;
  created->Margin = 1;
  created->MinimumSpan = 10;
  created->BytesPerPixel = 3;
  *graph = created;
  return 1;
}

int Graph_Destroy(GraphStruct **graph) {
  CORE_CHECK_POINTER(graph);
  GraphStruct *doomed = *graph;
  CORE_CHECK_POINTER(doomed);
  Interpolate_Destroy(&doomed->Interpolator);
  MEMORY_DELETE(doomed);
  *graph = nullptr;
  return 1;
}

int Graph_SetTarget(GraphStruct *graph, int width, int height, int stride, uint8_t *pixels) {
  CORE_CHECK_POINTER(graph);
  CORE_CHECK_POINTER(pixels);
  graph->TargetWidth = width;
  graph->TargetHeight = height;
  graph->TargetStride = stride;
  graph->TargetPixels = pixels;
  return 1;
}

int Graph_SetBytesPerPixel(GraphStruct *graph, int bytes) {
  CORE_CHECK_POINTER(graph);
  graph->BytesPerPixel = bytes;
  return 1;
}

int Graph_SetVerbose(GraphStruct *graph, int verbose) {
  CORE_CHECK_POINTER(graph);
  graph->Verbose = verbose;
  return 1;
}

int Graph_SetDrawStyle(GraphStruct *graph, int style) {
  CORE_CHECK_POINTER(graph);
  graph->DrawStyle = style;
  return 1;
}

int Graph_SetCombineMode(GraphStruct *graph, int mode) {
  CORE_CHECK_POINTER(graph);
  graph->CombineMode = mode;
  return 1;
}

int Graph_SetSamplesPerPoint(GraphStruct *graph, int samples) {
  CORE_CHECK_POINTER(graph);
  graph->SamplesPerPoint = samples;
  return 1;
}

int Graph_SetRange(GraphStruct *graph, int automatic, int unread, int allowZeroMinimum, int lowerBound,
                   int upperBound, int minimumSpan, int margin, int rangeStep, int invert) {
  CORE_CHECK_POINTER(graph);
  graph->AutomaticRange = automatic;
  graph->UnreadRangeFlag = unread;
  graph->AllowZeroMinimum = allowZeroMinimum;
  graph->LowerBound = lowerBound;
  graph->UpperBound = upperBound;
  graph->MinimumSpan = minimumSpan;
  graph->Margin = margin;
  graph->RangeStep = rangeStep;
  graph->Invert = invert;
  return 1;
}

int Graph_SetColor(GraphStruct *graph, int curve, int c0, int c1, int c2, int t) {
  CORE_CHECK_POINTER(graph);
  graph->Curve = curve;
  graph->CurveColor[0] = static_cast<uint8_t>(c0);
  graph->CurveColor[1] = static_cast<uint8_t>(c1);
  graph->CurveColor[2] = static_cast<uint8_t>(c2);
  graph->CurveColor[3] = static_cast<uint8_t>(t);
  return 1;
}

// ---- pixels and lines ------------------------------------------------------------------------

void Graph_BlendPixel(uint8_t *pixel, double f, int c0, int c1, int c2) {
  const int colour[3] = {c0, c1, c2};
  for (int i = 0; i < 3; i++) pixel[i] = static_cast<uint8_t>(static_cast<int>(colour[i] * f + pixel[i] * (1 - f)));
}

int Graph_PlotPixel(GraphStruct *graph, double x, double y, int c0, int c1, int c2, int t) {
  CORE_CHECK_POINTER(graph);
  const double column = std::floor(x);
  const double row = std::floor(y);
  // Compared as doubles first, so that no coordinate is converted outside the integers.
  if (!(column >= 0 && column < graph->TargetWidth && row >= 0 && row < graph->TargetHeight)) return 1;
  if ((t & 255) == 255) return 1;
  uint8_t *pixel = graph->TargetPixels + static_cast<int64_t>(row) * graph->TargetStride +
                   static_cast<int64_t>(column) * graph->BytesPerPixel;
  if ((t & 255) == 0) {
    pixel[0] = static_cast<uint8_t>(c0);
    pixel[1] = static_cast<uint8_t>(c1);
    pixel[2] = static_cast<uint8_t>(c2);
    return 1;
  }
  Graph_BlendPixel(pixel, 1 - (t & 255) / 255.0, c0, c1, c2);
  return 1;
}

int Graph_PlotPoint(GraphStruct *graph, double x, double y, int c0, int c1, int c2, int t) {
  CORE_CHECK_POINTER(graph);
  return Graph_PlotPixel(graph, x, y, c0, c1, c2, t);
}

// The steps j of the line a + j * d / n (0 <= j <= n) that may land inside 0 <= v < limit,
// widened by one step each way against rounding: the steps outside it would be skipped anyway.
static void GraphClipSteps(double a, double d, double n, double limit, double *first, double *last) {
  if (d == 0) {
    if (!(a >= -1 && a <= limit + 1)) *last = -1;
    return;
  }
  double enter = (0 - a) / d * n;
  double leave = (limit - a) / d * n;
  if (enter > leave) std::swap(enter, leave);
  *first = std::fmax(*first, std::floor(enter) - 1);
  *last = std::fmin(*last, std::ceil(leave) + 1);
}

// Lines longer than this are first cut to the target: past it, a step j of one pixel could
// no longer be counted in a double.
constexpr double kGraphLongestLine = 1 << 30;

// Cuts the segment to the target widened by a pixel (Liang-Barsky); 0 when nothing is left.
static int GraphCutToTarget(const GraphStruct *graph, double *xa, double *ya, double *xb, double *yb) {
  double enter = 0, leave = 1;
  const double dx = *xb - *xa, dy = *yb - *ya;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {*xa + 1, graph->TargetWidth + 1 - *xa, *ya + 1, graph->TargetHeight + 1 - *ya};
  for (int i = 0; i < 4; i++) {
    if (p[i] == 0) {
      if (q[i] < 0) return 0;
      continue;
    }
    const double r = q[i] / p[i];
    if (p[i] < 0) enter = std::fmax(enter, r);
    else leave = std::fmin(leave, r);
  }
  if (enter > leave) return 0;
  const double x0 = *xa, y0 = *ya;
  *xa = x0 + enter * dx, *ya = y0 + enter * dy;
  *xb = x0 + leave * dx, *yb = y0 + leave * dy;
  return 1;
}

int Graph_DrawLine(GraphStruct *graph, double xa, double ya, double xb, double yb, int c0, int c1, int c2, int t) {
  if (graph == nullptr) return 0;
  if (!std::isfinite(xa) || !std::isfinite(ya) || !std::isfinite(xb) || !std::isfinite(yb)) return 1;
  double dx = xb - xa;
  double dy = yb - ya;
  double n = std::fmax(std::fabs(dx), std::fabs(dy));
  if (!(n <= kGraphLongestLine)) {
    if (!GraphCutToTarget(graph, &xa, &ya, &xb, &yb)) return 1;
    dx = xb - xa;
    dy = yb - ya;
    n = std::fmax(std::fabs(dx), std::fabs(dy));
  }
  if (n == 0) return Graph_PlotPixel(graph, xa, ya, c0, c1, c2, t);
  double first = 0;
  double last = std::floor(n);
  GraphClipSteps(xa, dx, n, graph->TargetWidth, &first, &last);
  GraphClipSteps(ya, dy, n, graph->TargetHeight, &first, &last);
  for (double j = first; j <= last; j++) {
    Graph_PlotPixel(graph, xa + j * dx / n, ya + j * dy / n, c0, c1, c2, t);
  }
  return 1;
}

// ---- drawing a series ------------------------------------------------------------------------

// A double as a 32-bit integer, clamped so that the conversion is defined for any sample.
static int64_t GraphWhole(double value) {
  if (!(value > -2147483648.0)) return INT32_MIN;
  if (value > 2147483647.0) return INT32_MAX;
  return static_cast<int64_t>(value);
}

static int32_t GraphClamp32(int64_t value) {
  return static_cast<int32_t>(value < INT32_MIN ? INT32_MIN : (value > INT32_MAX ? INT32_MAX : value));
}

// The vertical range of a draw; a range step below 1 counts as 1, so the rounding is defined.
static void GraphComputeRange(GraphStruct *graph, const double *samples, int count) {
  if (!graph->AutomaticRange) {
    graph->RangeMinimum = graph->LowerBound;
    graph->RangeMaximum = graph->UpperBound;
    return;
  }
  const double step = graph->RangeStep >= 1 ? graph->RangeStep : 1;
  int64_t minimum = kGraphEmptyMinimum;
  int64_t maximum = 0;
  for (int i = 0; i < count; i++) {
    const int64_t whole = GraphWhole(std::floor(samples[i]));
    if (whole < minimum) minimum = whole;
    if (whole + 1 > maximum) maximum = whole + 1;
  }
  maximum += graph->Margin;
  minimum = static_cast<int64_t>(std::floor(static_cast<double>(minimum - graph->Margin) / step) * step);
  if (minimum < graph->LowerBound) minimum = graph->LowerBound;
  if (!graph->AllowZeroMinimum && minimum == 0) minimum = 1;
  if (maximum - minimum < graph->MinimumSpan) maximum = minimum + graph->MinimumSpan;
  maximum = static_cast<int64_t>(std::ceil(static_cast<double>(maximum) / step) * step);
  if (maximum > graph->UpperBound) maximum = graph->UpperBound;
  graph->RangeMinimum = GraphClamp32(minimum);
  graph->RangeMaximum = GraphClamp32(maximum);
}

namespace {

struct GraphSegment {
  GraphStruct *Graph;
  double X0, Y0, Y1;
  int C0, C1, C2, T;
};

}  // namespace

static void GraphLine(const GraphSegment &s, double xa, double ya, double xb, double yb) {
  Graph_DrawLine(s.Graph, s.X0 + xa, s.Y0 + ya, s.X0 + xb, s.Y0 + yb, s.C0, s.C1, s.C2, s.T);
}

// The first column from start that can reach the target, and the end before which the columns
// may: columns outside it would draw nothing, so a rectangle far wider than the target costs
// no more than the target.
static void GraphColumns(const GraphSegment &s, double *start, double *end) {
  *start = std::fmax(*start, std::floor(-s.X0) - 1);
  *end = std::fmin(*end, std::ceil(s.Graph->TargetWidth - s.X0) + 1);
}

// The segment from the previous point (px, py) to (cx, cy), relative to the rectangle.
static void GraphDrawSegment(const GraphSegment &s, double px, double py, double cx, double cy) {
  const double bottom = s.Y1 - s.Y0;
  double start = px, end = cx;
  switch (s.Graph->DrawStyle) {
    case kGraphStylePoints:
      Graph_PlotPoint(s.Graph, s.X0 + px, s.Y0 + py, s.C0, s.C1, s.C2, s.T);
      break;
    case kGraphStyleBars:
      GraphColumns(s, &start, &end);
      for (double x = start; x < end; x++) GraphLine(s, x, bottom, x, py);
      break;
    case kGraphStyleSeparatedBars:
      start = px + 1, end = cx - 1;
      GraphColumns(s, &start, &end);
      for (double x = start; x < end; x++) GraphLine(s, x, bottom, x, py);
      break;
    case kGraphStyleSteps:
      GraphLine(s, px, py, cx - 1, py);
      GraphLine(s, cx - 1, py, cx - 1, cy);
      break;
    case kGraphStyleArea: {
      const double k = (cy - py) / (cx - px);
      GraphColumns(s, &start, &end);
      for (double x = start; x < end; x++) GraphLine(s, x, bottom, x, py + (x - px) * k);
      break;
    }
    case kGraphStylePolyline:
      GraphLine(s, px, py, cx, cy);
      break;
    default:
      break;
  }
}

static void GraphDrawCurve(GraphStruct *graph, double x0, double y0, double x1, double y1) {
  InterpolateStruct *interp = graph->Interpolator;
  Interpolate_SetMethod(interp, kInterpolateLagrange);
  Interpolate_Prepare(interp);
  const double w = x1 - x0;
  // Only the columns that can reach the target are evaluated, each from the one before it.
  const double start = std::fmax(1, std::floor(-x0) - 1);
  const double end = std::fmin(w - 1, std::ceil(graph->TargetWidth - x0) + 1);
  double a = 0;
  if (!Interpolate_Evaluate(interp, start - 1, &a)) return;  // no points: no curve
  a += y0;
  auto clamp = [&](double v) { return v < y0 ? y0 : (v > y1 ? y1 : v); };
  const uint8_t *colour = graph->CurveColor;
  for (double x = start; x < end; x++) {
    double b = 0;
    Interpolate_Evaluate(interp, x, &b);
    b += y0;
    if (!((a < y0 && b < y0) || (a > y1 && b > y1))) {
      Graph_DrawLine(graph, x0 + x, clamp(a), x0 + x + 1, clamp(b), colour[0], colour[1], colour[2], colour[3]);
    }
    a = b;
  }
}

int Graph_Draw(GraphStruct *graph, double x0, double y0, double x1, double y1, int c0, int c1, int c2, int t,
               const double *samples, int count) {
  CORE_CHECK_POINTER(graph);
  if (count > 0) CORE_CHECK_POINTER(samples);
  if (count < 0) count = 0;
  Interpolate_Clear(graph->Interpolator);
  GraphComputeRange(graph, samples, count);
  // Beyond this no step of one pixel can be counted in a double; no target is that large.
  const double far = kGraphLongestLine;
  if (!(std::fabs(x0) <= far && std::fabs(x1) <= far && std::fabs(y0) <= far && std::fabs(y1) <= far)) return 1;
  const double w = x1 - x0;
  const double h = y1 - y0;
  const int perPoint = graph->SamplesPerPoint >= 1 ? graph->SamplesPerPoint : 1;
  const double points = static_cast<double>(count) / perPoint;
  // With a single point there is no step between points: it lies one pixel right of x1.
  const double step = points > 1 ? (w + 1) / (points - 1) : 0;
  const double minimum = graph->RangeMinimum;
  const double span = static_cast<double>(graph->RangeMaximum) - minimum;
  if (graph->Verbose) {
    Core_Print("Range %3d -> %3d : %.2f (%d) (w: %d h: %d)\n", static_cast<int>(graph->RangeMinimum),
               static_cast<int>(graph->RangeMaximum), step, count, static_cast<int>(GraphWhole(w)),
               static_cast<int>(GraphWhole(h)));
  }
  const GraphSegment segment{graph, x0, y0, y1, c0, c1, c2, t};
  double position = 0;
  double accumulator = 0;
  int divisor = 0;
  int made = 0;
  double previousX = 0, previousY = 0;
  int index = 0;
  while (index < count) {
    const int end = count - index < perPoint ? count : index + perPoint;
    for (; index < end; index++) {
      const double sample = samples[index];
      if (graph->CombineMode == kGraphCombineMaximum) {
        if (sample > accumulator) accumulator = sample;
        divisor = 1;
      } else if (graph->CombineMode == kGraphCombineSum) {
        accumulator += sample;
        divisor = 1;
      } else {
        accumulator += sample;
        divisor++;
      }
    }
    if (index == count) position = w + 1;
    const double x = std::floor(position);
    const double value = accumulator / divisor;
    // A range without height puts every point on its bottom line.
    const double fraction = span != 0 ? (value - minimum) / span : 0;
    const double y = std::floor(graph->Invert == 1 ? h * fraction : h * (1 - fraction));
    if (graph->Verbose) {
      Core_Print("Pos [%4d] [LX:%d] : D:%3d : [X:%7.2f] [S:%7.2f / %3d] ", index, 0, made, position, value, divisor);
    }
    if (made == 0) {
      if (graph->Verbose) Core_Print("First sample, skip...");
      previousX = x;
      previousY = y;
      made = 1;
      accumulator = 0;
      divisor = 0;
    } else if (x != previousX) {
      if (graph->Verbose) {
        Core_Print("Draw from %7.2f to %7.2f [s: %2d] [%7.2f]  ", previousX, x,
                   static_cast<int>(GraphWhole(x - previousX)), (y - previousY) / (x - previousX));
      }
      GraphDrawSegment(segment, previousX, previousY, x, y);
      previousX = x;
      previousY = y;
      made++;
      accumulator = 0;
      divisor = 0;
    }
    if (graph->Verbose) Core_Print("\n");
    Interpolate_AddPoint(graph->Interpolator, previousX, previousY);
    position += step;
  }
  if (graph->Curve) GraphDrawCurve(graph, x0, y0, x1, y1);
  return 1;
}
