// Plot and interpolator: ranges, point placement, combining, styles, transparency, clipping
// against the buffer's edges, the curve, and the four interpolation methods.
#include "skin/graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "skin/interpolate.h"
#include "tests/support/support.h"

namespace {

// A 3-byte-per-pixel target with guard bytes all around, so that any write outside it shows.
struct Target {
  static constexpr int kGuard = 64;
  int Width, Height, Stride;
  std::vector<uint8_t> Bytes;
  GraphStruct *Graph = nullptr;
  Target(int width, int height) : Width(width), Height(height), Stride(width * 3) {
    Bytes.assign(static_cast<size_t>(Stride) * height + 2 * kGuard, 0xEE);
    for (int i = 0; i < Stride * height; i++) Bytes[kGuard + i] = 0;
    Graph_Create(&Graph);
    Graph_SetTarget(Graph, width, height, Stride, Bytes.data() + kGuard);
  }
  ~Target() { Graph_Destroy(&Graph); }
  const uint8_t *Pixel(int x, int y) const { return &Bytes[kGuard + y * Stride + x * 3]; }
  bool Painted(int x, int y) const { return Pixel(x, y)[0] != 0; }
  bool GuardsIntact() const {
    for (int i = 0; i < kGuard; i++) {
      if (Bytes[i] != 0xEE || Bytes[Bytes.size() - 1 - i] != 0xEE) return false;
    }
    return true;
  }
  std::vector<int> PaintedColumns(int row) const {
    std::vector<int> columns;
    for (int x = 0; x < Width; x++) {
      if (Painted(x, row)) columns.push_back(x);
    }
    return columns;
  }
};

}  // namespace

TEST(Graph, AutomaticRangeRoundsToTheStepWithinTheBounds) {
  struct Case {
    std::vector<double> Samples;
    int AllowZero;
    int Upper;
    int Minimum, Maximum;
  };
  const Case cases[] = {
      {{3.5, 12.2}, 1, 100, 0, 15},
      {{3.5, 12.2}, 0, 100, 1, 15},
      {{0, 0, 0}, 1, 100, 0, 10},
      {{42, 57.5}, 1, 100, 40, 60},
      {{42, 570}, 1, 100, 40, 100},
  };
  for (const Case &c : cases) {
    Target target(10, 10);
    Graph_SetRange(target.Graph, 1, 0, c.AllowZero, 0, c.Upper, 10, 1, 5, 0);
    Graph_Draw(target.Graph, 0, 0, 9, 9, 255, 255, 255, 0, c.Samples.data(), static_cast<int>(c.Samples.size()));
    EXPECT_EQ(target.Graph->RangeMinimum, c.Minimum) << c.Samples[0];
    EXPECT_EQ(target.Graph->RangeMaximum, c.Maximum) << c.Samples[0];
  }
  Target fixed(10, 10);
  Graph_SetRange(fixed.Graph, 0, 0, 1, 7, 70, 10, 1, 5, 0);
  const double samples[] = {1000};
  Graph_Draw(fixed.Graph, 0, 0, 9, 9, 255, 255, 255, 0, samples, 1);
  EXPECT_EQ(fixed.Graph->RangeMinimum, 7);
  EXPECT_EQ(fixed.Graph->RangeMaximum, 70);
}

TEST(Graph, PointsAreSpreadAcrossTheRectangleAndTheLastLiesPastIt) {
  // Two samples, polyline: one line from x 0 to x 101 in the rectangle 0..100.
  Target line(120, 30);
  const double two[] = {5, 5};  // range 0..10, so y = 20 * (1 - 0.5)
  Graph_Draw(line.Graph, 0, 0, 100, 20, 255, 255, 255, 0, two, 2);
  std::vector<int> expected;
  for (int x = 0; x <= 101; x++) expected.push_back(x);
  EXPECT_EQ(line.PaintedColumns(10), expected);

  // Twenty samples over a width of 99, drawn as points: each point but the last is drawn.
  Target points(120, 30);
  Graph_SetDrawStyle(points.Graph, kGraphStylePoints);
  Graph_SetRange(points.Graph, 0, 0, 1, 0, 100, 10, 1, 5, 0);
  std::vector<double> twenty(20, 50);
  Graph_Draw(points.Graph, 0, 0, 99, 20, 255, 255, 255, 0, twenty.data(), 20);
  expected.clear();
  for (int i = 0; i < 19; i++) expected.push_back(static_cast<int>(std::floor(i * 100.0 / 19)));
  EXPECT_EQ(points.PaintedColumns(10), expected);
  EXPECT_EQ(expected[4], 21);
}

TEST(Graph, SamplesInOneColumnAreCombinedByTheMode) {
  // Range 0..128 over a height of 128: y = 128 - value, exact in binary. Positions 0, 0.67,
  // 1.33, 2: the second sample falls into the first point's column and is combined with the
  // third into the point of column 1.
  struct Case {
    int Mode;
    int Row;
  };
  const Case cases[] = {{1, 64}, {kGraphCombineMaximum, 32}, {kGraphCombineSum, 0}};
  for (const Case &c : cases) {
    Target target(4, 129);
    Graph_SetRange(target.Graph, 0, 0, 1, 0, 128, 10, 1, 5, 0);
    Graph_SetDrawStyle(target.Graph, kGraphStylePoints);
    Graph_SetCombineMode(target.Graph, c.Mode);
    const double samples[] = {16, 96, 32, 48};
    Graph_Draw(target.Graph, 0, 0, 1, 128, 255, 255, 255, 0, samples, 4);
    EXPECT_TRUE(target.Painted(0, 112)) << c.Mode;
    EXPECT_TRUE(target.Painted(1, c.Row)) << c.Mode;
    int painted = 0;
    for (int y = 0; y < 129; y++) painted += target.Painted(1, y);
    EXPECT_EQ(painted, 1) << c.Mode;
  }
  // In maximum mode the accumulator starts at 0, so negative samples give 0.
  Target negative(4, 129);
  Graph_SetRange(negative.Graph, 0, 0, 1, 0, 128, 10, 1, 5, 0);
  Graph_SetDrawStyle(negative.Graph, kGraphStylePoints);
  Graph_SetCombineMode(negative.Graph, kGraphCombineMaximum);
  const double below[] = {-5, -7};
  Graph_Draw(negative.Graph, 0, 0, 1, 128, 255, 255, 255, 0, below, 2);
  EXPECT_TRUE(negative.Painted(0, 128));
}

TEST(Graph, BarsTakeThePreviousPointsHeightAndSeparatedBarsLeaveAColumnFree) {
  const double samples[] = {50, 80};  // points (0, 50) and (10, 20), bottom edge 100
  for (int style : {kGraphStyleBars, kGraphStyleSeparatedBars, kGraphStyleArea, kGraphStyleSteps}) {
    Target target(12, 101);
    Graph_SetRange(target.Graph, 0, 0, 1, 0, 100, 10, 1, 5, 0);
    Graph_SetDrawStyle(target.Graph, style);
    Graph_Draw(target.Graph, 0, 0, 9, 100, 255, 255, 255, 0, samples, 2);
    switch (style) {
      case kGraphStyleBars:
        EXPECT_TRUE(target.Painted(0, 100) && target.Painted(0, 50) && target.Painted(9, 50));
        EXPECT_FALSE(target.Painted(5, 49) || target.Painted(10, 100));
        break;
      case kGraphStyleSeparatedBars:
        EXPECT_FALSE(target.Painted(0, 100) || target.Painted(9, 100));
        EXPECT_TRUE(target.Painted(1, 100) && target.Painted(8, 50));
        break;
      case kGraphStyleArea:  // the top follows the line: at x 5 it is at 50 - 5 * 3
        EXPECT_TRUE(target.Painted(5, 35) && target.Painted(5, 100));
        EXPECT_FALSE(target.Painted(5, 34));
        break;
      case kGraphStyleSteps:  // across at 50 to x 9, then down to 20
        EXPECT_TRUE(target.Painted(0, 50) && target.Painted(9, 50) && target.Painted(9, 20));
        EXPECT_FALSE(target.Painted(5, 60) || target.Painted(10, 20));
        break;
    }
  }
}

TEST(Graph, TransparencyWritesBlendsOrSkips) {
  Target target(3, 1);
  for (int x = 0; x < 3; x++) {
    uint8_t *pixel = target.Bytes.data() + Target::kGuard + 3 * x;
    pixel[0] = pixel[1] = pixel[2] = 100;
  }
  Graph_PlotPixel(target.Graph, 0.7, 0.2, 200, 10, 0, 0);
  Graph_PlotPixel(target.Graph, 1, 0, 200, 10, 0, 128);
  Graph_PlotPixel(target.Graph, 2, 0, 200, 10, 0, 255);
  EXPECT_EQ(target.Pixel(0, 0)[0], 200);
  EXPECT_EQ(target.Pixel(0, 0)[1], 10);
  EXPECT_EQ(target.Pixel(1, 0)[0], 149);  // trunc(200 * 0.498 + 100 * 0.502)
  EXPECT_EQ(target.Pixel(1, 0)[1], 55);
  EXPECT_EQ(target.Pixel(1, 0)[2], 50);
  EXPECT_EQ(target.Pixel(2, 0)[0], 100);
}

TEST(Graph, NothingIsWrittenOutsideTheBufferWhateverTheInput) {
  const double wild[] = {1e12, 5, -1e12, NAN, INFINITY, -INFINITY, 3e9, 7};
  for (int style = 0; style <= 7; style++) {
    Target target(16, 8);
    Graph_SetDrawStyle(target.Graph, style);
    Graph_SetColor(target.Graph, 1, 1, 2, 3, 0);
    Graph_Draw(target.Graph, -20, -5, 40, 30, 255, 255, 255, 0, wild, 8);
    Graph_SetRange(target.Graph, 0, 0, 1, 5, 5, 0, 0, 0, 1);  // a range without height
    Graph_Draw(target.Graph, 2, 2, 12, 6, 255, 255, 255, 0, wild, 8);
    Graph_SetSamplesPerPoint(target.Graph, 0);
    Graph_Draw(target.Graph, 2, 2, 12, 6, 255, 255, 255, 0, wild, 1);
    Graph_Draw(target.Graph, -1e9, 0, 1e9, 7, 255, 255, 255, 0, wild + 1, 2);  // far wider than the target
    Graph_Draw(target.Graph, -1e17, 0, 1e17, 7, 255, 255, 255, 0, wild + 1, 2);  // beyond any target
    EXPECT_TRUE(target.GuardsIntact()) << style;
  }
  Target lines(16, 8);
  EXPECT_EQ(Graph_DrawLine(lines.Graph, -1e15, -3e14, 1e15, 4e14, 9, 9, 9, 0), 1);
  EXPECT_EQ(Graph_DrawLine(lines.Graph, 1, -1e300, 1, 1e300, 9, 9, 9, 0), 1);
  // A line much longer than the target still crosses it whole.
  EXPECT_EQ(Graph_DrawLine(lines.Graph, 3, -1e12, 3, 1e12, 9, 9, 9, 0), 1);
  EXPECT_TRUE(lines.Painted(3, 0) && lines.Painted(3, 7));
  EXPECT_TRUE(lines.GuardsIntact());
  EXPECT_EQ(Graph_DrawLine(nullptr, 0, 0, 5, 5, 9, 9, 9, 0), 0);
}

TEST(Graph, CurveFollowsThePointsInItsOwnColour) {
  // Three points on a straight line: the Lagrange curve is that line.
  Target target(40, 41);
  Graph_SetRange(target.Graph, 0, 0, 1, 0, 100, 10, 1, 5, 0);
  Graph_SetDrawStyle(target.Graph, 0);  // no series, only the curve
  Graph_SetColor(target.Graph, 1, 7, 8, 9, 0);
  const double samples[] = {0, 50, 100};  // points (0, 40), (15, 20), (30, 0) for width 29
  Graph_Draw(target.Graph, 0, 0, 29, 40, 255, 255, 255, 0, samples, 3);
  // y = 40 - x * 4 / 3; the curve runs from x 1 to x 28.
  EXPECT_EQ(target.Pixel(15, 20)[0], 7);
  EXPECT_EQ(target.Pixel(15, 20)[2], 9);
  EXPECT_FALSE(target.Painted(0, 40));
  EXPECT_FALSE(target.Painted(15, 30));
}

TEST(Graph, VerboseDrawsLogTheirSteps) {
  Target target(10, 10);
  Graph_SetVerbose(target.Graph, 1);
  const double samples[] = {1, 2, 3};
  LogCapture log;
  Graph_Draw(target.Graph, 0, 0, 9, 9, 255, 255, 255, 0, samples, 3);
  EXPECT_TRUE(log.Contains("Range   0 ->  10 : 5.00 (3) (w: 9 h: 9)\n")) << log.Text;
  EXPECT_TRUE(log.Contains("Pos [   1] [LX:0] : D:  0 : [X:   0.00] [S:   1.00 /   1] First sample, skip...\n")) << log.Text;
  EXPECT_TRUE(log.Contains("Draw from    0.00 to    5.00 [s:  5] [  -0.20]  \n")) << log.Text;
}

// ---- interpolation -----------------------------------------------------------------------------

namespace {

struct Points {
  InterpolateStruct *Interp = nullptr;
  explicit Points(std::vector<std::pair<double, double>> points, int method) {
    Interpolate_Create(&Interp);
    Interpolate_SetMethod(Interp, method);
    for (auto [x, y] : points) Interpolate_AddPoint(Interp, x, y);
    Interpolate_Prepare(Interp);
  }
  ~Points() { Interpolate_Destroy(&Interp); }
  std::pair<int, double> At(double x) const {
    double y = -999;
    const int result = Interpolate_Evaluate(Interp, x, &y);
    return {result, y};
  }
};

}  // namespace

TEST(Interpolate, EachMethodOnKnotsInsideAndOutside) {
  const std::vector<std::pair<double, double>> knots = {{0, 1}, {2, 5}, {4, 3}, {7, 9}};
  struct Case {
    int Method;
    double X;
    int Result;
    double Y;
  };
  const Case cases[] = {
      {kInterpolateStep, 2, 1, 1},      // a shared knot belongs to the left segment
      {kInterpolateStep, 3.9, 1, 5},
      {kInterpolateStep, 8, 0, 9},      // outside: the last point's y
      {kInterpolateLinear, 2, 1, 5},
      {kInterpolateLinear, 4, 1, 3},
      {kInterpolateLinear, 5.5, 1, 6},
      {kInterpolateLinear, -1, 0, 9},
      {kInterpolateLagrange, 4, 1, 3},
      {kInterpolateLagrange, 7, 1, 9},
      {kInterpolateSpline, 2, 1, 5},
      {kInterpolateSpline, 0, 1, 1},
      {kInterpolateSpline, 7.5, 0, 9},
  };
  for (const Case &c : cases) {
    Points points(knots, c.Method);
    auto [result, y] = points.At(c.X);
    EXPECT_EQ(result, c.Result) << c.Method << " at " << c.X;
    EXPECT_NEAR(y, c.Y, 1e-9) << c.Method << " at " << c.X;
  }
  // Lagrange reproduces a parabola; the spline (natural ends) reproduces a line.
  Points parabola({{0, 0}, {1, 1}, {3, 9}}, kInterpolateLagrange);
  EXPECT_NEAR(parabola.At(2).second, 4, 1e-9);
  Points line({{0, 1}, {1, 3}, {2.5, 6}, {6, 13}}, kInterpolateSpline);
  EXPECT_NEAR(line.At(4.2).second, 9.4, 1e-9);
  // The spline passes through smooth data closely and keeps its first derivative continuous.
  Points sine({{0, 0}, {1, std::sin(1)}, {2, std::sin(2)}, {3, std::sin(3)}, {4, std::sin(4)}}, kInterpolateSpline);
  EXPECT_NEAR(sine.At(2.5).second, std::sin(2.5), 0.02);
  const double left = (sine.At(2).second - sine.At(2 - 1e-6).second) / 1e-6;
  const double right = (sine.At(2 + 1e-6).second - sine.At(2).second) / 1e-6;
  EXPECT_NEAR(left, right, 1e-4);
}

TEST(Interpolate, EmptyUnknownAndGrowing) {
  Points empty({}, kInterpolateLinear);
  EXPECT_EQ(empty.At(1).first, 0);
  Points unknown({{0, 1}}, 9);
  EXPECT_EQ(unknown.At(0).first, 0);
  EXPECT_EQ(Interpolate_Prepare(unknown.Interp), 0);

  Points growing({}, kInterpolateLinear);
  for (int i = 0; i < 25; i++) Interpolate_AddPoint(growing.Interp, i, 2 * i);
  EXPECT_EQ(growing.Interp->Capacity, 33);  // 0 -> 10 -> 21 -> 33
  EXPECT_EQ(growing.Interp->Count, 25);
  EXPECT_NEAR(growing.At(17.5).second, 35, 1e-9);
  Interpolate_Clear(growing.Interp);
  EXPECT_EQ(growing.Interp->Count, 0);
  EXPECT_EQ(growing.Interp->Capacity, 33);
  Interpolate_SetCapacity(growing.Interp, 5);
  EXPECT_EQ(growing.Interp->Capacity, 33);

  // A repeated knot (a merged plot column) has no width; its value is its left point's.
  Points repeated({{0, 1}, {1, 4}, {1, 4}, {2, 0}}, kInterpolateLinear);
  EXPECT_EQ(repeated.At(1).second, 4);
}

TEST(GraphDeathTest, NullGraphsAreFatal) {
  EXPECT_EXIT(Graph_SetDrawStyle(nullptr, 1), ::testing::ExitedWithCode(1), "ABORT: ");
  EXPECT_EXIT(Graph_PlotPoint(nullptr, 1, 1, 0, 0, 0, 0), ::testing::ExitedWithCode(1), "ABORT: ");
  GraphStruct *graph = nullptr;
  Graph_Create(&graph);
  EXPECT_EXIT(Graph_SetTarget(graph, 1, 1, 3, nullptr), ::testing::ExitedWithCode(1), "ABORT: ");
  Graph_Destroy(&graph);
}
