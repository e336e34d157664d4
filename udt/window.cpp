// Arrival windows. The median sorts the window in place (partial selection sort), so later
// arrivals overwrite positions by index rather than the oldest values; that is intended.
#include "udt/window.h"

#include <cmath>

#include "runtime/core.h"

// Keeps two rings of time gaps in seconds, one between successive arrivals and one between the two
// packets of a probe pair, and turns each into packets per second by averaging the gaps near the
// median. Callers pass in the time, which must come from the precise clock that seeds the window
// at creation. The getters reorder the rings and nothing here locks, so they need the same
// exclusion as the recording calls.
static const char kWindowTag[] = "window.c";

int PktTimeWindow_Create(PktTimeWindowStruct **w) {
  CORE_CHECK_POINTER(w);
  PktTimeWindowStruct *p = MEMORY_NEW(PktTimeWindowStruct);
  p->ClassCheck = kWindowTag;
  // The slots start with plausible gaps, so early queries have something to work on: untouched
  // probe gaps of 0.001 s give about 1000 packets per second.
  for (double &v : p->ArrivalIntervals) v = 0.000001;
  for (double &v : p->ProbeIntervals) v = 0.001;
  double now = Time_GetPreciseSeconds();
  p->LastArrivalTime = now;
  p->ProbeStartTime = now;
  *w = p;
  return 1;
}

int PktTimeWindow_Destroy(PktTimeWindowStruct **w) {
  CORE_CHECK_POINTER(w);
  PktTimeWindowStruct *p = *w;
  CORE_CHECK_HANDLE(p, kWindowTag);
  p->ClassCheck = nullptr;
  MEMORY_DELETE(p);
  *w = nullptr;
  return 1;
}

int PktTimeWindow_OnArrival(PktTimeWindowStruct *w, double now) {
  CORE_CHECK_HANDLE(w, kWindowTag);
  // The very first gap is measured from the window's creation.
  w->ArrivalIntervals[w->ArrivalIndex] = now - w->LastArrivalTime;
  w->ArrivalIndex = (w->ArrivalIndex + 1) % kArrivalWindowSize;
  w->LastArrivalTime = now;
  return 1;
}

int PktTimeWindow_OnProbe1(PktTimeWindowStruct *w, double now) {
  CORE_CHECK_HANDLE(w, kWindowTag);
  w->ProbeStartTime = now;
  return 1;
}

int PktTimeWindow_OnProbe2(PktTimeWindowStruct *w, double now) {
  // Pairs with the latest PktTimeWindow_OnProbe1, which must come first; otherwise the gap runs
  // from an older probe or from creation.
  CORE_CHECK_HANDLE(w, kWindowTag);
  w->ProbeIntervals[w->ProbeIndex] = now - w->ProbeStartTime;
  w->ProbeIndex = (w->ProbeIndex + 1) % kProbeWindowSize;
  return 1;
}

// Sorting stops after position n / 2, as the middle two values are all that is needed; n must be
// at least 2. For 4, 1, 3, 2 the first three places become 1, 2, 3 and the result is 2.5.
static double Median(double *values, int n) {
  for (int i = 0; i <= n / 2; i++) {
    for (int j = i + 1; j < n; j++) {
      if (values[j] < values[i]) {
        double t = values[i];
        values[i] = values[j];
        values[j] = t;
      }
    }
  }
  return (values[n / 2 - 1] + values[n / 2]) / 2;
}

int PktTimeWindow_GetRecvSpeed(PktTimeWindowStruct *w, int32_t *packetsPerSecond) {
  CORE_CHECK_HANDLE(w, kWindowTag);
  double m = Median(w->ArrivalIntervals, kArrivalWindowSize);
  double sum = 0;
  int count = 0;
  for (double v : w->ArrivalIntervals) {
    // Drops pauses and bursts: with a median of 1 ms, gaps between 0.125 and 8 ms count. Eight or
    // fewer kept gaps give 0, no estimate; that also covers a median of 0, where no gap passes.
    if (v > m / 8 && v < m * 8) {
      sum += v;
      count++;
    }
  }
  *packetsPerSecond = count > 8 ? static_cast<int32_t>(std::ceil(count / sum)) : 0;
  return 1;
}

int PktTimeWindow_GetBandwidth(PktTimeWindowStruct *w, int32_t *packetsPerSecond) {
  CORE_CHECK_HANDLE(w, kWindowTag);
  double m = Median(w->ProbeIntervals, kProbeWindowSize);
  // The median itself is the first sample, so the count is at least 1. A median of 0.001 with two
  // kept gaps of 0.001 gives 3 / 0.003, about 1000.
  double sum = m;
  int count = 1;
  for (double v : w->ProbeIntervals) {
    if (v > m / 8 && v < m * 8) {
      sum += v;
      count++;
    }
  }
  // Gaps of zero (a clock coarser than the pair's spacing) give no estimate.
  *packetsPerSecond = sum > 0 ? static_cast<int32_t>(std::ceil(count / sum)) : 0;
  return 1;
}
