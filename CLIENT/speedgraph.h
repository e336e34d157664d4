// The "SpeedGraph" control type: a download's receive or send speed as a small scrolling chart.
// A timer of the control's own samples the peers' and web sources' rates into four histories
// (newest first), plots them into a three-byte buffer and mirrors that into the image that
// each paint blits inside the border.
#pragma once
#include <cstdint>

#include "skin/bcontrol.h"

struct BaseStruct;
struct BitmapStruct;
struct GraphStruct;
struct TimerQueueStruct;
struct TimerStruct;

struct SpeedGraphStruct {
  const char *ClassCheck;
  ControlStruct *Control;
  TimerQueueStruct *TimerQueue;
  TimerStruct *Timer;
  GraphStruct *Graph;
  BitmapStruct *Image;
  BaseStruct *Base;
  int32_t LastWidth;
  int32_t LastHeight;
  uint8_t *DrawingBuffer;  // LastWidth x LastHeight x 3 bytes R, G, B, rows top-down
  double *PeerHistory;
  double *WebHistory;
  double *TotalHistory;
  double *AverageHistory;
  int32_t ArraySize;
  uint32_t BorderWidth;
  uint32_t BorderColor;
  uint32_t BackgroundColor;
  uint32_t CurrentWebColor;
  uint32_t CurrentBitColor;
  uint32_t CurrentColor;
  uint32_t AverageColor;
  uint32_t IsInbound;
  uint32_t RescaleGraph;
  float UpdateSpeed;
  double Maximum;
  double Average;
  double Value;
};

constexpr int32_t kSpeedGraphDefaultArraySize = 20;
// A longer history is refused: four histories of it are kept and moved on at every sample, so a
// skin's runaway figure would otherwise exhaust memory or stall the main thread.
constexpr int32_t kSpeedGraphMaxArraySize = 65536;

int SpeedGraph_Callback(echandle handle, uint32_t message, void *arguments);

// The rates of one sample, bytes per second.
struct SpeedSample {
  double PeerCurrent;
  double PeerAverage;
  double WebCurrent;
  double WebAverage;
};
// One sample from plain rates: the histories move on, the figures follow, and a visible
// control with an image draws the chart again.
int SpeedGraph_AddSample(SpeedGraphStruct *graph, const SpeedSample *sample);
// The timer's callback: reads the download's rates and adds them (nothing without a base).
int SpeedGraph_Sample(TimerStruct *timer, void *context);
