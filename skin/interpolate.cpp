// Interpolator. Points are appended in the order given; the segment of an x is the first pair of
// neighbours that brackets it, so a value on a shared knot belongs to the left segment. The
// spline's system is dense and solved without pivoting; it is only made when a spline is
// prepared, since its size grows with the square of the points.
#include "skin/interpolate.h"

#include <cstring>

#include "runtime/core.h"

// Collects points in an array that grows, then answers y for a given x by the chosen method. Step,
// linear and spline first find the segment around x, while Lagrange uses every point at once. The
// spline also needs one slope per point, found by filling a matrix and solving it. Add all points,
// prepare, then evaluate: points added or changed later leave the slopes out of date until the
// next prepare.
static const char kInterpolateTag[] = "interpolate.c";

int Interpolate_Create(InterpolateStruct **interp) {
  CORE_CHECK_POINTER(interp);
  InterpolateStruct *created = MEMORY_NEW(InterpolateStruct);
  created->ClassCheck = kInterpolateTag;
  created->Method = kInterpolateLagrange;
  *interp = created;
  return 1;
}

static void InterpolateFreeMatrix(InterpolateStruct *interp) {
  if (interp->Matrix != nullptr) {
    // The size is worked out from the capacity the matrix was made with, which can differ from the
    // points' capacity.
    const int64_t rows = interp->MatrixCapacity;
    Memory_Free(interp->Matrix, rows * (rows + 1) * static_cast<int64_t>(sizeof(double)), 1, CORE_SITE);
  }
  interp->Matrix = nullptr;
  interp->MatrixCapacity = 0;
}

int Interpolate_Destroy(InterpolateStruct **interp) {
  CORE_CHECK_POINTER(interp);
  InterpolateStruct *doomed = *interp;
  CORE_CHECK_HANDLE(doomed, kInterpolateTag);
  // Frees the arrays and the matrix while the tag is still in place, because this call checks it.
  Interpolate_SetCapacity(doomed, 0);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *interp = nullptr;
  return 1;
}

// Any number is stored; an unknown one shows up later as 0 from prepare or evaluate. After a
// switch to the spline, prepare before evaluating.
int Interpolate_SetMethod(InterpolateStruct *interp, int method) {
  CORE_CHECK_HANDLE(interp, kInterpolateTag);
  interp->Method = method;
  return 1;
}

int Interpolate_Clear(InterpolateStruct *interp) {
  CORE_CHECK_HANDLE(interp, kInterpolateTag);
  interp->Count = 0;
  if (interp->Points != nullptr) memset(interp->Points, 0, sizeof(InterpolatePoint) * interp->Capacity);
  return 1;
}

int Interpolate_SetCapacity(InterpolateStruct *interp, int capacity) {
  CORE_CHECK_HANDLE(interp, kInterpolateTag);
  // Only 0 or a larger capacity gets past this line, so a negative value changes nothing.
  if (capacity != 0 && capacity <= interp->Capacity) return 1;
  // The matrix was sized for the old capacity; the next spline build makes a new one.
  InterpolateFreeMatrix(interp);
  InterpolatePoint *points = nullptr;
  double *slopes = nullptr;
  if (capacity > 0) {
    points = static_cast<InterpolatePoint *>(Memory_Alloc(int64_t{capacity} * sizeof(InterpolatePoint), 1, CORE_SITE));
    slopes = static_cast<double *>(Memory_Alloc(int64_t{capacity} * sizeof(double), 1, CORE_SITE));
    // Only the points are carried over. The new slopes hold no results until the spline is
    // prepared again.
    if (interp->Count > 0) memcpy(points, interp->Points, sizeof(InterpolatePoint) * interp->Count);
  }
  if (interp->Points != nullptr) Memory_Free(interp->Points, int64_t{interp->Capacity} * sizeof(InterpolatePoint), 1, CORE_SITE);
  if (interp->Slopes != nullptr) Memory_Free(interp->Slopes, int64_t{interp->Capacity} * sizeof(double), 1, CORE_SITE);
  interp->Points = points;
  interp->Slopes = slopes;
  interp->Capacity = capacity > 0 ? capacity : 0;
  if (capacity <= 0) interp->Count = 0;
  return 1;
}

// Growth from empty goes 0, 10, 21, 33: at 21, for example, 21 + 2 + 10.
int Interpolate_AddPoint(InterpolateStruct *interp, double x, double y) {
  CORE_CHECK_HANDLE(interp, kInterpolateTag);
  if (interp->Count >= interp->Capacity) {
    Interpolate_SetCapacity(interp, interp->Capacity + interp->Capacity / 10 + 10);
  }
  interp->Points[interp->Count++] = InterpolatePoint{x, y};
  return 1;
}

// The order of the two points does not matter, but their x must differ.
double Interpolate_Slope(InterpolatePoint a, InterpolatePoint b) { return (a.Y - b.Y) / (a.X - b.X); }

// ---- spline system ---------------------------------------------------------------------------

int Interpolate_BuildSplineSystem(InterpolateStruct *interp) {
  CORE_CHECK_HANDLE(interp, kInterpolateTag);
  const int n = interp->Count;
  if (n < 2) return 1;
  // Sized by capacity rather than count, so points added within the capacity reuse the same
  // matrix.
  if (interp->MatrixCapacity < interp->Capacity) {
    InterpolateFreeMatrix(interp);
    const int64_t rows = interp->Capacity;
    interp->Matrix = static_cast<double *>(Memory_Alloc(rows * (rows + 1) * static_cast<int64_t>(sizeof(double)), 1, CORE_SITE));
    interp->MatrixCapacity = interp->Capacity;
  }
  const InterpolatePoint *p = interp->Points;
  const int columns = n + 1;
  // Rows are packed for the current count, not the capacity. The solver uses the same stride, so
  // no point may be added between building and solving.
  auto m = [&](int row, int column) -> double & { return interp->Matrix[static_cast<int64_t>(row) * columns + column]; };
  for (int row = 0; row < n; row++) {
    for (int column = 0; column < columns; column++) m(row, column) = 0;
  }
  // The end rows make the curve's second derivative zero at the first and last point. With two
  // points both slopes come out as the line's own slope.
  m(0, 0) = 2;
  m(0, 1) = 1;
  m(0, n) = 3 * Interpolate_Slope(p[1], p[0]);
  // Each inner row makes the second derivatives of the two neighbouring pieces agree at point i.
  // Points (0,0), (1,1), (2,0) give the rows 2 1 0 | 3, then 1 4 1 | 0, then 0 1 2 | -3.
  for (int i = 1; i < n - 1; i++) {
    const double left = p[i].X - p[i - 1].X;
    const double right = p[i + 1].X - p[i].X;
    m(i, i - 1) = right;
    m(i, i) = 2 * (p[i + 1].X - p[i - 1].X);
    m(i, i + 1) = left;
    m(i, n) = 3 * (Interpolate_Slope(p[i + 1], p[i]) * left + Interpolate_Slope(p[i], p[i - 1]) * right);
  }
  m(n - 1, n - 2) = 1;
  m(n - 1, n - 1) = 2;
  m(n - 1, n) = 3 * Interpolate_Slope(p[n - 1], p[n - 2]);
  return 1;
}

int Interpolate_SolveSystem(InterpolateStruct *interp) {
  CORE_CHECK_HANDLE(interp, kInterpolateTag);
  const int n = interp->Count;
  if (n < 2 || interp->Matrix == nullptr) return 1;
  const int columns = n + 1;
  double *matrix = interp->Matrix;
  auto m = [&](int row, int column) -> double & { return matrix[static_cast<int64_t>(row) * columns + column]; };
  for (int i = 0; i < n - 1; i++) {
    for (int j = i + 1; j < n; j++) {
      // Already clear, and the factor below would divide by zero. Most entries under the diagonal
      // start out as zero, since a row only touches its neighbours.
      if (m(j, i) == 0) continue;
      // Scales row j until its entry in column i equals the pivot, then subtracts row i. In the
      // example 1 4 1 | 0 doubles and becomes 0 7 2 | -3. With rising x the diagonal outweighs the
      // rest of its row, so the pivots do not vanish.
      const double factor = m(i, i) / m(j, i);
      for (int k = i; k <= n; k++) m(j, k) = m(j, k) * factor - m(i, k);
    }
  }
  // Runs from the last row up, since each slope needs those after it. The example ends with slopes
  // 1.5, 0 and -1.5.
  for (int i = n - 1; i >= 0; i--) {
    double sum = 0;
    for (int k = i + 1; k < n; k++) sum += m(i, k) * interp->Slopes[k];
    interp->Slopes[i] = (m(i, n) - sum) / m(i, i);
  }
  return 1;
}

// Solving overwrites the matrix, so it has to be built afresh each time.
int Interpolate_PrepareSpline(InterpolateStruct *interp) {
  return Interpolate_BuildSplineSystem(interp) && Interpolate_SolveSystem(interp);
}

int Interpolate_Prepare(InterpolateStruct *interp) {
  CORE_CHECK_HANDLE(interp, kInterpolateTag);
  switch (interp->Method) {
    case kInterpolateSpline:
      return Interpolate_PrepareSpline(interp);
    case kInterpolateStep:
    case kInterpolateLinear:
    case kInterpolateLagrange:
      return 1;
    default:
      return 0;
  }
}

// ---- evaluation ------------------------------------------------------------------------------

// The first i with x_i <= x <= x_(i+1), or -1.
static int InterpolateSegment(const InterpolateStruct *interp, double x) {
  // A single point has no segment and gives -1. With x at 0, 1, 2, an input of 1 finds segment 0.
  for (int i = 0; i + 1 < interp->Count; i++) {
    if (interp->Points[i].X <= x && x <= interp->Points[i + 1].X) return i;
  }
  return -1;
}

// Needs at least one point. An x below the first point gets the last point's y as well.
static int InterpolateOutside(const InterpolateStruct *interp, double *y) {
  *y = interp->Points[interp->Count - 1].Y;
  return 0;
}

// Points (0,5), (1,7), (2,9) give 5 at x = 1 and 7 at both 1.5 and 2. The 9 comes only from
// outside the span, with a return of 0.
int Interpolate_EvaluateStep(InterpolateStruct *interp, double x, double *y) {
  CORE_CHECK_HANDLE(interp, kInterpolateTag);
  const int i = InterpolateSegment(interp, x);
  if (i < 0) return InterpolateOutside(interp, y);
  *y = interp->Points[i].Y;
  return 1;
}

int Interpolate_EvaluateLinear(InterpolateStruct *interp, double x, double *y) {
  CORE_CHECK_HANDLE(interp, kInterpolateTag);
  const int i = InterpolateSegment(interp, x);
  if (i < 0) return InterpolateOutside(interp, y);
  const InterpolatePoint a = interp->Points[i];
  const InterpolatePoint b = interp->Points[i + 1];
  // A repeated knot has no width: its value is the left point's.
  *y = b.X == a.X ? a.Y : a.Y + (x - a.X) * (b.Y - a.Y) / (b.X - a.X);
  return 1;
}

// The product is zero at every other point's x and equals the point's own y at its x. This needs
// distinct x values.
double Interpolate_LagrangeTerm(InterpolateStruct *interp, int j, double x) {
  CORE_CHECK_HANDLE(interp, kInterpolateTag);
  const InterpolatePoint *p = interp->Points;
  double product = p[j].Y;
  for (int k = 0; k < interp->Count; k++) {
    if (k != j) product *= (x - p[k].X) / (p[j].X - p[k].X);
  }
  return product;
}

// There is no segment search, so an x outside the span extrapolates. Points (0,0), (1,1), (2,4) at
// x = 3 sum 0 - 3 + 12 = 9. The work per call grows with the square of the count.
int Interpolate_EvaluateLagrange(InterpolateStruct *interp, double x, double *y) {
  CORE_CHECK_HANDLE(interp, kInterpolateTag);
  double sum = 0;
  for (int j = 0; j < interp->Count; j++) sum += Interpolate_LagrangeTerm(interp, j, x);
  *y = sum;
  return 1;
}

int Interpolate_EvaluateSpline(InterpolateStruct *interp, double x, double *y) {
  CORE_CHECK_HANDLE(interp, kInterpolateTag);
  const int i = InterpolateSegment(interp, x);
  if (i < 0) return InterpolateOutside(interp, y);
  const InterpolatePoint a = interp->Points[i];
  const InterpolatePoint b = interp->Points[i + 1];
  const double h = b.X - a.X;
  if (h == 0) {
    *y = a.Y;
    return 1;
  }
  const double s = (b.Y - a.Y) / h;
  const double t = x - a.X;
  // The cubic meets both end points with these slopes. For the example system at x = 0.5, s is 1
  // and the slopes are 1.5 and 0, which gives 0.75 - 0.0625 = 0.6875.
  const double d0 = interp->Slopes[i];
  const double d1 = interp->Slopes[i + 1];
  *y = a.Y + d0 * t + ((3 * s - 2 * d0 - d1) / h) * t * t + ((d0 + d1 - 2 * s) / (h * h)) * t * t * t;
  return 1;
}

int Interpolate_Evaluate(InterpolateStruct *interp, double x, double *y) {
  CORE_CHECK_HANDLE(interp, kInterpolateTag);
  CORE_CHECK_POINTER(y);
  // Stops before the methods run, because the outside case reads the point at Count - 1.
  if (interp->Count == 0) return 0;
  switch (interp->Method) {
    case kInterpolateStep:
      return Interpolate_EvaluateStep(interp, x, y);
    case kInterpolateLinear:
      return Interpolate_EvaluateLinear(interp, x, y);
    case kInterpolateLagrange:
      return Interpolate_EvaluateLagrange(interp, x, y);
    case kInterpolateSpline:
      return Interpolate_EvaluateSpline(interp, x, y);
    default:
      return 0;
  }
}
