// Interpolator: keeps points (x expected to rise) and evaluates a curve through them by step,
// linear, Lagrange polynomial or cubic spline. The plot uses it for its optional smooth curve.
#pragma once
#include <cstdint>

constexpr int kInterpolateStep = 0;
constexpr int kInterpolateLinear = 1;
constexpr int kInterpolateLagrange = 2;
constexpr int kInterpolateSpline = 3;

struct InterpolatePoint {
  double X, Y;
};

struct InterpolateStruct {
  const char *ClassCheck;
  int32_t Method;
  double *Matrix;  // the spline system: Capacity rows of Capacity + 1, made when a spline is prepared
  double *Slopes;  // Capacity derivatives, one per point
  InterpolatePoint *Points;
  int32_t Count;
  int32_t Capacity;
  int32_t MatrixCapacity;  // rows the matrix was made for (0: none)
};

// Empty, Lagrange method.
int Interpolate_Create(InterpolateStruct **interp);
int Interpolate_Destroy(InterpolateStruct **interp);
int Interpolate_SetMethod(InterpolateStruct *interp, int method);
// Count 0, points zeroed, capacity kept.
int Interpolate_Clear(InterpolateStruct *interp);
// Appends; a full array grows to capacity + capacity / 10 + 10.
int Interpolate_AddPoint(InterpolateStruct *interp, double x, double y);
// Grows the arrays keeping the points (a smaller capacity changes nothing); 0 frees everything.
int Interpolate_SetCapacity(InterpolateStruct *interp, int capacity);
// The spline method solves its system here; 0 for an unknown method.
int Interpolate_Prepare(InterpolateStruct *interp);
int Interpolate_PrepareSpline(InterpolateStruct *interp);
int Interpolate_BuildSplineSystem(InterpolateStruct *interp);
int Interpolate_SolveSystem(InterpolateStruct *interp);
// 0 without a result when there are no points or the method is unknown. Step, linear and
// spline give 1 inside the points' span and 0 outside (with the last point's y); Lagrange
// always 1.
int Interpolate_Evaluate(InterpolateStruct *interp, double x, double *y);
int Interpolate_EvaluateStep(InterpolateStruct *interp, double x, double *y);
int Interpolate_EvaluateLinear(InterpolateStruct *interp, double x, double *y);
int Interpolate_EvaluateLagrange(InterpolateStruct *interp, double x, double *y);
int Interpolate_EvaluateSpline(InterpolateStruct *interp, double x, double *y);
double Interpolate_LagrangeTerm(InterpolateStruct *interp, int j, double x);
double Interpolate_Slope(InterpolatePoint a, InterpolatePoint b);
