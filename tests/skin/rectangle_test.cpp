// Rectangles: intersection and bounding box as tables, and the fatal negative sizes.
#include <gtest/gtest.h>

#include "runtime/core.h"
#include "skin/rectangle.h"

namespace {

// Runs the rectangle functions over rows of two sources, the wanted rectangle and the wanted
// return value, which is 1 when the result has an area and 0 when it has none. The rectangle is
// compared in both cases, because an empty result has a defined position and size too.
// Intersections go through the struct form and the coordinate form, which must agree.
struct RectCase {
  RectangleStruct a;
  RectangleStruct b;
  RectangleStruct result;
  int nonEmpty;
};

bool Same(const RectangleStruct &x, const RectangleStruct &y) {
  return x.X == y.X && x.Y == y.Y && x.Width == y.Width && x.Height == y.Height;
}

TEST(Rectangle, Intersection) {
  // The left edge is the larger X and the right edge the smaller end. In the first row that is 5
  // to 10, so width 5; in the row apart it is 20 to 10, and the -10 becomes 0.
  const RectCase cases[] = {
      {{0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}, 1},
      {{0, 0, 10, 10}, {2, 3, 4, 5}, {2, 3, 4, 5}, 1},       // contained
      {{0, 0, 10, 10}, {10, 0, 5, 5}, {10, 0, 0, 5}, 0},     // only touching: width 0
      {{0, 0, 10, 10}, {20, 20, 5, 5}, {20, 20, 0, 0}, 0},   // apart: sizes become 0
      {{-5, -5, 10, 10}, {0, 0, 10, 10}, {0, 0, 5, 5}, 1},
      {{0, 0, 0, 0}, {0, 0, 10, 10}, {0, 0, 0, 0}, 0},
      {{2147483600, 0, 47, 1}, {2147483640, 0, 7, 1}, {2147483640, 0, 7, 1}, 1},  // edges past 2^31
  };
  for (const RectCase &c : cases) {
    // No row expects -1, so a field left unwritten fails the comparison.
    RectangleStruct r = {-1, -1, -1, -1};
    EXPECT_EQ(Rectangle_Intersect(&r, &c.a, &c.b), c.nonEmpty);
    EXPECT_TRUE(Same(r, c.result)) << r.X << "," << r.Y << "," << r.Width << "," << r.Height;
    int32_t x, y, w, h;
    EXPECT_EQ(Rectangle_IntersectCoords(c.a.X, c.a.Y, c.a.Width, c.a.Height, c.b.X, c.b.Y, c.b.Width, c.b.Height, &x,
                                        &y, &w, &h),
              c.nonEmpty);
    EXPECT_TRUE(Same({x, y, w, h}, c.result));
  }
  // The result may be one of the sources.
  RectangleStruct a = {0, 0, 10, 10}, b = {4, 4, 10, 10};
  // All edges must be read before the result is stored: writing X 4 first would move the right
  // edge of a from 10 to 14 and give width 10 where 6 is right.
  EXPECT_EQ(Rectangle_Intersect(&a, &a, &b), 1);
  EXPECT_TRUE(Same(a, {4, 4, 6, 6}));
}

TEST(Rectangle, UnionIsTheBoundingBoxAndEmptySourcesStillCount) {
  // In the third row X runs from -3 to 3 and Y from -6 to 5, which gives 6 by 11. The empty source
  // of the first row still pulls the box to the origin, and in the last row two sources of width 0
  // span a width of 4.
  const RectCase cases[] = {
      {{0, 0, 0, 0}, {10, 10, 5, 5}, {0, 0, 15, 15}, 1},
      {{0, 0, 10, 10}, {5, 5, 10, 10}, {0, 0, 15, 15}, 1},
      {{-3, 4, 1, 1}, {2, -6, 1, 1}, {-3, -6, 6, 11}, 1},
      {{5, 5, 0, 0}, {5, 5, 0, 0}, {5, 5, 0, 0}, 0},
      {{0, 0, 0, 3}, {4, 0, 0, 3}, {0, 0, 4, 3}, 1},
  };
  for (const RectCase &c : cases) {
    RectangleStruct r;
    EXPECT_EQ(Rectangle_Union(&r, &c.a, &c.b), c.nonEmpty);
    EXPECT_TRUE(Same(r, c.result)) << r.X << "," << r.Y << "," << r.Width << "," << r.Height;
  }
  // One side of zero is enough to be empty, whatever the other is.
  RectangleStruct e = {3, 3, 0, 7};
  EXPECT_EQ(Rectangle_IsEmpty(&e), 1);
  e.Width = 1;
  EXPECT_EQ(Rectangle_IsEmpty(&e), 0);
}

TEST(RectangleDeath, NegativeSizesAreFatal) {
  RectangleStruct ok = {0, 0, 1, 1}, badWidth = {0, 0, -1, 1}, badHeight = {0, 0, 1, -2}, r;
  EXPECT_EXIT(Rectangle_IsEmpty(&badWidth), testing::ExitedWithCode(1),
              "ABORT: Assertion failed \\(Rectangle->Width >= 0\\)\nInvalid Width value \\(-1\\)");
  // The first source is valid, so the name in the message shows that the second one is checked as
  // well.
  EXPECT_EXIT(Rectangle_Intersect(&r, &ok, &badHeight), testing::ExitedWithCode(1),
              "Assertion failed \\(Source2->Height >= 0\\)\nInvalid Height value \\(-2\\)");
  EXPECT_EXIT(Rectangle_Union(&r, &badWidth, &ok), testing::ExitedWithCode(1),
              "Assertion failed \\(Source1->Width >= 0\\)");
  int32_t x, y, w, h;
  // The coordinate form has checks of its own, and its message names the plain parameter.
  EXPECT_EXIT(Rectangle_IntersectCoords(0, 0, 1, -3, 0, 0, 1, 1, &x, &y, &w, &h), testing::ExitedWithCode(1),
              "Assertion failed \\(Source1Height >= 0\\)\nInvalid Height value \\(-3\\)");
  EXPECT_EXIT(Rectangle_Union(nullptr, &ok, &ok), testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
}

}  // namespace
