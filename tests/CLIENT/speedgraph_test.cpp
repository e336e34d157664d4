// The speed graph: histories newest first, figures in kB/s, the chart mirrored so the newest
// sample is at the right, scaling to the highest value seen or to the visible history, the
// sample timer on the virtual clock, and degenerate sizes and settings.
#include <gtest/gtest.h>

#include "BASE/base.h"
#include "paint_fixture.h"
#include "runtime/timerqueue.h"
#include "skin/bitmap.h"
#include "skin/graph.h"

namespace {

using painttest::PaintFixture;
using painttest::Picture;

constexpr uint32_t kBack = 0xFF102030;  // red and blue differ: a swap would show
constexpr uint32_t kPeer = 0xFFFF0000;
constexpr uint32_t kWeb = 0xFF00FF00;
constexpr uint32_t kAverage = 0xFF0000FF;

struct Speed : PaintFixture {
  ControlStruct *Graph(int width, int height, int border, int samples) {
    ControlStruct *graph = Make("SpeedGraph", width, height);
    Control_SetVisible(graph, 1);
    Set(graph, "BorderWidth", std::to_string(border));
    Set(graph, "ArraySize", std::to_string(samples));
    Set(graph, "BackgroundColor", "0xFF102030");
    Set(graph, "CurrentBitColor", "0xFFFF0000");
    Set(graph, "CurrentWebColor", "0xFF00FF00");
    Set(graph, "AverageColor", "0xFF0000FF");
    return graph;
  }
  SpeedGraphStruct *State(ControlStruct *graph) { return StateOfControl<SpeedGraphStruct>(graph); }
  void Add(ControlStruct *graph, double peer, double web, double peerAverage = 0, double webAverage = 0) {
    SpeedSample sample{peer, peerAverage, web, webAverage};
    SpeedGraph_AddSample(State(graph), &sample);
  }
  // The highest row (from the top) of the column that holds the colour, or -1.
  static int TopOf(const Picture &p, int x, uint32_t colour) {
    for (int y = 0; y < p.Height; y++) {
      if (p.At(x, y) == colour) return y;
    }
    return -1;
  }
};

TEST_F(Speed, FiguresInKilobytesFromTheHistories) {
  ControlStruct *graph = Graph(30, 12, 1, 4);
  Add(graph, 40960, 10240, 20480, 0);
  EXPECT_DOUBLE_EQ(GetDouble(graph, "Value"), 50.0) << "51200 bytes/s";
  EXPECT_DOUBLE_EQ(GetDouble(graph, "ValueAverage"), 12.5) << "the mean over all ArraySize samples";
  EXPECT_DOUBLE_EQ(GetDouble(graph, "ValueMaximum"), 50.0);
  Add(graph, 1024, 0);
  SpeedGraphStruct *s = State(graph);
  EXPECT_EQ(s->TotalHistory[0], 1024.0) << "index 0 is the newest";
  EXPECT_EQ(s->TotalHistory[1], 51200.0);
  EXPECT_EQ(s->WebHistory[1], 10240.0);
  EXPECT_EQ(s->AverageHistory[1], 20480.0);
  EXPECT_DOUBLE_EQ(GetDouble(graph, "ValueMaximum"), 50.0);
  // More samples than columns: only the image's width is drawn, the average counts all.
  ControlStruct *narrow = Graph(6, 6, 1, 10);
  for (int i = 0; i < 10; i++) Add(narrow, 1024 * (i + 1), 0);
  EXPECT_DOUBLE_EQ(GetDouble(narrow, "ValueAverage"), 5.5);
  // A new ArraySize clears the histories and the maximum; a negative one is refused.
  EXPECT_EQ(Set(graph, "ArraySize", "3"), 1);
  EXPECT_DOUBLE_EQ(GetDouble(graph, "ValueMaximum"), 0.0);
  EXPECT_EQ(s->TotalHistory[0], 0.0);
  EXPECT_EQ(Set(graph, "ArraySize", "-2"), 0);
  EXPECT_TRUE(Log.Contains("Invalid ArraySize (-2)\n"));
  EXPECT_EQ(Set(graph, "ArraySize", "2147483647"), 0) << "four histories of that length would exhaust memory";
  EXPECT_TRUE(Log.Contains("Invalid ArraySize (2147483647)\n"));
  EXPECT_EQ(s->ArraySize, 3);
  EXPECT_EQ(Set(graph, "ArraySize", std::to_string(kSpeedGraphMaxArraySize)), 1);
  EXPECT_EQ(Set(graph, "ArraySize", "3"), 1);
  EXPECT_EQ(Set(graph, "ArraySize", "0"), 1);
  Add(graph, 5000, 0);
  EXPECT_DOUBLE_EQ(GetDouble(graph, "Value"), 1.0) << "no histories: no sample";
}

TEST_F(Speed, ChartIsMirroredWithTheNewestSampleAtTheRight) {
  ControlStruct *graph = Graph(24, 14, 1, 4);
  Add(graph, 0, 0);
  Add(graph, 2000, 1000, 1000, 500);
  Add(graph, 4000, 0, 2000, 0);
  Picture p = Paint(graph);
  ExpectGolden("speedgraph_lines", p);
  EXPECT_EQ(p.At(0, 0), 0xFF808080u) << "border";
  EXPECT_EQ(p.At(1, 1), kBack) << "background keeps red and blue where they are";
  // The peer line is highest at the right edge (4000, the newest) and at the floor at the left.
  int right = TopOf(p, 22, kPeer), left = TopOf(p, 1, kPeer);
  ASSERT_GE(right, 0);
  EXPECT_LT(right, 4);
  EXPECT_TRUE(left < 0 || left > 9) << left;
  // The web line came and went: it sits low at the right edge.
  EXPECT_TRUE(TopOf(p, 22, kWeb) < 0 || TopOf(p, 22, kWeb) > 9);
  EXPECT_EQ(TopOf(p, 12, kAverage) >= 0 || TopOf(p, 13, kAverage) >= 0 || TopOf(p, 11, kAverage) >= 0, true);
  // The default total colour is fully transparent: no area is drawn.
  for (uint32_t pixel : p.Pixels) EXPECT_NE(pixel, 0u);
  Set(graph, "CurrentColor", "0xFFFFFF00");
  Add(graph, 4000, 0, 2000, 0);
  Picture area = Paint(graph);
  ExpectGolden("speedgraph_area", area);
  EXPECT_EQ(area.At(20, 12), 0xFFFFFF00u) << "under the total, the area";
}

TEST_F(Speed, TwentySamplesStretchOverAHundredColumns) {
  ControlStruct *graph = Graph(102, 20, 1, 20);
  for (int i = 0; i < 20; i++) Add(graph, 5000, 0);
  Picture p = Paint(graph);
  for (int x : {1, 50, 100}) EXPECT_GE(TopOf(p, x, kPeer), 0) << "the peer line reaches column " << x;
}

TEST_F(Speed, ScaleFollowsTheHighestSeenOrTheVisibleHistory) {
  for (int rescale : {0, 1}) {
    ControlStruct *graph = Graph(24, 14, 1, 3);
    Set(graph, "RescaleGraph", rescale ? "TRUE" : "FALSE");
    Add(graph, 100000, 0);
    for (int i = 0; i < 3; i++) Add(graph, 1000, 0);  // the burst has left the history
    Picture p = Paint(graph);
    int top = TopOf(p, 22, kPeer);
    ASSERT_GE(top, 0) << rescale;
    if (rescale) {
      EXPECT_LT(top, 3) << "the visible history fills the height";
    } else {
      EXPECT_GT(top, 9) << "the burst still sets the scale";
    }
    EXPECT_DOUBLE_EQ(GetDouble(graph, "ValueMaximum"), 100000.0 / 1024);
  }
}

TEST_F(Speed, SamplesOnItsOwnTimerEvenWhileHidden) {
  ControlStruct *graph = Graph(24, 14, 1, 4);
  BaseStruct *base = nullptr;
  Base_Open(&base);
  SpeedGraphStruct *s = State(graph);
  // Without a base the timer runs but samples nothing.
  s->TotalHistory[0] = 7;
  Clock.AdvanceMs(1000);
  EXPECT_EQ(Control_SendMessage(graph, CONTROL_MESSAGETIMER, nullptr), 1);
  EXPECT_EQ(s->TotalHistory[0], 7.0);
  EXPECT_EQ(SetHandle(graph, "BaseHandle", base), 1);
  WindowOfControl(graph)->Invalid.clear();
  Clock.AdvanceMs(999);
  Control_SendMessage(graph, CONTROL_MESSAGETIMER, nullptr);
  EXPECT_TRUE(WindowOfControl(graph)->Invalid.empty()) << "not due yet: no repaint";
  Clock.AdvanceMs(1);
  Control_SendMessage(graph, CONTROL_MESSAGETIMER, nullptr);
  EXPECT_EQ(s->TotalHistory[1], 7.0) << "a sample moved the history on";
  EXPECT_FALSE(WindowOfControl(graph)->Invalid.empty());
  // A new interval applies at once; one not above 0 is refused and the old one kept.
  EXPECT_EQ(Set(graph, "UpdateSpeed", "0.25"), 1);
  EXPECT_EQ(Set(graph, "UpdateSpeed", "0"), 0);
  EXPECT_TRUE(Log.Contains("Invalid UpdateSpeed"));
  EXPECT_EQ(s->Timer->Interval, 0.25f);
  // Hidden: sampling goes on, the image is not drawn again.
  Add(graph, 3000, 0);
  Picture before = Paint(graph);
  Control_SetVisible(graph, 0);
  Add(graph, 900000, 0);
  Clock.AdvanceMs(250);
  Control_SendMessage(graph, CONTROL_MESSAGETIMER, nullptr);
  EXPECT_EQ(s->TotalHistory[1], 900000.0);
  Control_SetVisible(graph, 1);
  EXPECT_EQ(Paint(graph).Pixels, before.Pixels);
  Add(graph, 0, 0);
  EXPECT_NE(Paint(graph).Pixels, before.Pixels) << "shown again, the next sample draws the history";
  EXPECT_EQ(SetHandle(graph, "BaseHandle", s->Graph), 0) << "not a download";
  SetHandle(graph, "BaseHandle", nullptr);
  Base_Close(&base);
}

TEST_F(Speed, DegenerateSizesKeepNoImage) {
  struct Case {
    int width, height, border;
  } cases[] = {{0, 10, 0}, {10, 0, 1}, {10, 10, 5}, {10, 10, 7}, {3, 30, 1}};
  for (const Case &c : cases) {
    ControlStruct *graph = Graph(c.width, c.height, c.border, 4);
    Add(graph, 1000, 1000);
    int w = -1, h = -1;
    Bitmap_GetSize(State(graph)->Image, &w, &h);
    bool inner = c.width > 2 * c.border && c.height > 2 * c.border;
    EXPECT_EQ(w > 0 && h > 0, inner) << c.width << "x" << c.height << " border " << c.border;
    if (c.width > 0 && c.height > 0) {
      Picture p = Paint(graph);
      if (!inner) {
        for (uint32_t pixel : p.Pixels) EXPECT_EQ(pixel, 0xFF808080u);
      }
    }
  }
  // Growing the control makes the buffers again.
  ControlStruct *graph = Graph(4, 4, 2, 4);
  Control_SetSize(graph, 12, 8);
  Add(graph, 1000, 0);
  int w = 0, h = 0;
  Bitmap_GetSize(State(graph)->Image, &w, &h);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 4);
}

}  // namespace
