// Tracker client of one download: the HTTP announce cycle (started, completed, stopped and the
// regular announces), the peers of each reply into the download's address list, the tracker's
// own parameters ("X-TrackerParam") and the relay it names for hole punching.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct TrackerStruct;

// Phases of the announce cycle.
enum TrackerPhase : uint8_t {
  kTrackerIdle = 0,
  kTrackerStarting = 1,
  kTrackerLeeching = 2,
  kTrackerCompleted = 3,
  kTrackerSeeding = 4,
  kTrackerStopping = 5,
};

// Called on the engine thread, the tracker's lock held, with the reply's "X-TrackerParam" text.
typedef int (*TrackerParamCallback)(BaseStruct *base, TrackerStruct *tracker, echandle context, const char *text);

int Tracker_Open(TrackerStruct **tracker);
int Tracker_Close(TrackerStruct **tracker);
int Tracker_IsValid(const void *pointer);
// Once; a second binding is a fatal report.
int Tracker_SetParent(TrackerStruct *tracker, BaseStruct *base);
int Tracker_SetLogEnabled(TrackerStruct *tracker, uint32_t on);
// 1 starts the cycle when idle; 0 stops it (the "stopped" announce) unless idle.
int Tracker_SetActive(TrackerStruct *tracker, uint32_t on);
int Tracker_IsActive(TrackerStruct *tracker, uint32_t *active);
int Tracker_GetState(TrackerStruct *tracker, uint32_t *phase);
// The next pass announces at once.
int Tracker_ContactNow(TrackerStruct *tracker);
// One pass of the announce cycle, on the engine thread; also for a download being closed.
int Tracker_Process(TrackerStruct *tracker);
int Tracker_SetParamCallback(TrackerStruct *tracker, echandle context, TrackerParamCallback callback);
int Tracker_SetFailureInterval(TrackerStruct *tracker, int32_t seconds);
int Tracker_SetMaxFailures(TrackerStruct *tracker, int32_t count);
int Tracker_GetFailureReason(TrackerStruct *tracker, char *buffer, int size);
int Tracker_GetSendIp(TrackerStruct *tracker, uint32_t *flag);
int Tracker_GetUseFast(TrackerStruct *tracker, uint32_t *on);
int Tracker_HasTraverseServer(TrackerStruct *tracker, uint32_t *flag);
int Tracker_GetTraverseServerAddress(TrackerStruct *tracker, uint8_t *address);
int Tracker_GetTraverseServerPort(TrackerStruct *tracker, uint32_t *port);
int Tracker_GetTraverseTime(TrackerStruct *tracker, double *seconds);
int Tracker_SetTraverseTime(TrackerStruct *tracker, double seconds);
