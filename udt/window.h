// Arrival windows of a UDT receiver: median-filtered packet inter-arrival times give the
// receive speed, median-filtered probe-pair gaps the link capacity (packets per second).
#pragma once
#include <cstdint>

constexpr int kArrivalWindowSize = 16;
constexpr int kProbeWindowSize = 64;

struct PktTimeWindowStruct {
  const char *ClassCheck;
  double ArrivalIntervals[kArrivalWindowSize];
  int32_t ArrivalIndex;
  double LastArrivalTime;
  double ProbeIntervals[kProbeWindowSize];
  int32_t ProbeIndex;
  double ProbeStartTime;
};

int PktTimeWindow_Create(PktTimeWindowStruct **w);
int PktTimeWindow_Destroy(PktTimeWindowStruct **w);
int PktTimeWindow_OnArrival(PktTimeWindowStruct *w, double now);
int PktTimeWindow_OnProbe1(PktTimeWindowStruct *w, double now);
int PktTimeWindow_OnProbe2(PktTimeWindowStruct *w, double now);
// 0 while too few intervals lie near the median.
int PktTimeWindow_GetRecvSpeed(PktTimeWindowStruct *w, int32_t *packetsPerSecond);
int PktTimeWindow_GetBandwidth(PktTimeWindowStruct *w, int32_t *packetsPerSecond);
