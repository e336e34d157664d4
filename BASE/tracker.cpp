// Tracker client: placeholder bodies until the announce cycle lands. Every call succeeds and
// reports an idle tracker with nothing known, so the download runs without one.
#include "BASE/tracker.h"

#include <cstring>

static const char kTrackerTag[] = "tracker.c";

struct TrackerStruct {
  const char *ClassCheck;
  BaseStruct *Base;
  uint32_t Phase;
  double TraverseTime;
};

int Tracker_Open(TrackerStruct **tracker) {
  CORE_CHECK_POINTER(tracker);
  TrackerStruct *created = MEMORY_NEW(TrackerStruct);
  created->ClassCheck = kTrackerTag;
  *tracker = created;
  return 1;
}

int Tracker_Close(TrackerStruct **tracker) {
  CORE_CHECK_POINTER(tracker);
  CORE_CHECK_HANDLE(*tracker, kTrackerTag);
  (*tracker)->ClassCheck = nullptr;
  MEMORY_DELETE(*tracker);
  *tracker = nullptr;
  return 1;
}

int Tracker_IsValid(const void *pointer) {
  return pointer != nullptr && static_cast<const TrackerStruct *>(pointer)->ClassCheck == kTrackerTag;
}

int Tracker_SetParent(TrackerStruct *tracker, BaseStruct *base) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(base);
  if (tracker->Base != nullptr) {
    CORE_FAIL("Parent handle already set\n");
  }
  tracker->Base = base;
  return 1;
}

#define TRACKER_ACCEPT(name, Type)                      \
  int name(TrackerStruct *tracker, Type) {              \
    CORE_CHECK_HANDLE(tracker, kTrackerTag);            \
    return 1;                                           \
  }
TRACKER_ACCEPT(Tracker_SetLogEnabled, uint32_t)
TRACKER_ACCEPT(Tracker_SetActive, uint32_t)
TRACKER_ACCEPT(Tracker_SetFailureInterval, int32_t)
TRACKER_ACCEPT(Tracker_SetMaxFailures, int32_t)

#define TRACKER_ZERO(name, Type)                        \
  int name(TrackerStruct *tracker, Type *value) {       \
    CORE_CHECK_HANDLE(tracker, kTrackerTag);            \
    CORE_CHECK_POINTER(value);                          \
    *value = 0;                                         \
    return 1;                                           \
  }
TRACKER_ZERO(Tracker_IsActive, uint32_t)
TRACKER_ZERO(Tracker_GetState, uint32_t)
TRACKER_ZERO(Tracker_GetUseFast, uint32_t)
TRACKER_ZERO(Tracker_HasTraverseServer, uint32_t)
TRACKER_ZERO(Tracker_GetTraverseServerPort, uint32_t)

int Tracker_GetSendIp(TrackerStruct *tracker, uint32_t *flag) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(flag);
  *flag = 1;
  return 1;
}

int Tracker_ContactNow(TrackerStruct *tracker) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  return 1;
}

int Tracker_Process(TrackerStruct *tracker) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  return 1;
}

int Tracker_SetParamCallback(TrackerStruct *tracker, echandle, TrackerParamCallback) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  return 1;
}

int Tracker_GetFailureReason(TrackerStruct *tracker, char *buffer, int size) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = '\0';
  return 1;
}

int Tracker_GetTraverseServerAddress(TrackerStruct *tracker, uint8_t *address) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(address);
  memset(address, 0, 4);
  return 1;
}

int Tracker_GetTraverseTime(TrackerStruct *tracker, double *seconds) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  CORE_CHECK_POINTER(seconds);
  *seconds = tracker->TraverseTime;
  return 1;
}

int Tracker_SetTraverseTime(TrackerStruct *tracker, double seconds) {
  CORE_CHECK_HANDLE(tracker, kTrackerTag);
  tracker->TraverseTime = seconds;
  return 1;
}
