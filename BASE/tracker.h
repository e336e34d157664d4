// Tracker client of one download: the HTTP announce cycle (started, completed, stopped and the
// regular announces), the peers of each reply into the download's address list, the tracker's
// own parameters ("X-TrackerParam") and the relay it names for hole punching.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct MetaFileStruct;
struct TrackerStruct;
struct UrlListMemberStruct;
struct WebGetStruct;

// Phases of the announce cycle.
enum TrackerPhase : uint8_t {
  kTrackerIdle = 0,
  kTrackerStarting = 1,
  kTrackerLeeching = 2,
  kTrackerCompleted = 3,
  kTrackerSeeding = 4,
  kTrackerStopping = 5,
};

// Steps of one announce.
enum TrackerStep : uint8_t {
  kTrackerWait = 0,      // the interval has not passed yet
  kTrackerSend = 1,      // build and queue the announce
  kTrackerInFlight = 2,  // the HTTP request runs
  kTrackerReply = 3,     // handle the answer
};

constexpr int kTrackerTextSize = 320;
constexpr int kTrackerAgentSize = 80;
constexpr int kTrackerIdSize = 320;
// The announce URL with every parameter; an announce that does not fit is not sent.
constexpr int kTrackerRequestSize = 2048;
// Announce intervals in seconds: the floor of every interval a reply leaves, and the wait after
// every URL has failed.
constexpr int32_t kTrackerMinInterval = 30;
constexpr int32_t kTrackerAllFailedInterval = 3600;
constexpr int32_t kTrackerDefaultFailureInterval = 30;
constexpr int32_t kTrackerDefaultMaxFailures = 3;
constexpr int32_t kTrackerIOTimeout = 15;
// A reply body beyond this ends the request as a failure: a list of thousands of peers takes a
// small part of it.
constexpr int64_t kTrackerMaxReply = 2 * 1024 * 1024;
// Peer entries one reply may add to the address list (the rest only count as received), and the
// size of the address list beyond which a reply adds no new address.
constexpr int kTrackerMaxPeersPerReply = 1000;
constexpr int kTrackerMaxListedPeers = 4000;

// Called on the engine thread, the tracker's lock held, with the reply's "X-TrackerParam" text.
typedef int (*TrackerParamCallback)(BaseStruct *base, TrackerStruct *tracker, echandle context, const char *text);

struct TrackerStruct {
  const char *ClassCheck;
  std::atomic<uint32_t> LogEnabled;
  std::atomic<uint8_t> Phase;
  uint8_t Step;
  uint32_t Contacted;  // a "started" announce was answered
  UrlListMemberStruct *CurrentURL;
  std::atomic<uint32_t> SendIp;
  std::atomic<uint32_t> UseFast;
  int32_t Interval;    // seconds
  double LastContact;  // seconds of the engine clock
  std::atomic<uint32_t> TraverseKnown;
  std::atomic<double> TraverseTime;
  std::atomic<uint32_t> TraverseAddress;  // the four bytes in network order, as one word
  std::atomic<uint32_t> TraversePort;
  char Parameters[kTrackerTextSize];
  char FailureReason[kTrackerTextSize];  // under TextMutex
  int32_t Failures;
  std::atomic<int32_t> MaxFailures;
  std::atomic<int32_t> FailureInterval;
  char UserAgent[kTrackerAgentSize];
  uint8_t TrackerId[kTrackerIdSize];
  int32_t TrackerIdLength;
  char Status[kTrackerTextSize];
  TrackerParamCallback ParamCallback;  // set and removed under Mutex
  echandle ParamContext;
  MutexStruct *Mutex;
  BaseStruct *Base;
  WebGetStruct *Request;
  MetaFileStruct *Document;
  // Beyond the announce facts:
  std::atomic<uint32_t> ContactDue;  // Tracker_ContactNow: the next pass in Wait announces
  uint32_t RestartWanted;            // switched on again while a stop was still under way
  MutexStruct *TextMutex;            // innermost; guards FailureReason for readers on other threads
};

int Tracker_Open(TrackerStruct **tracker);
// Waits for a pass in progress, then frees the tracker and its request; clears the handle.
int Tracker_Close(TrackerStruct **tracker);
int Tracker_IsValid(const void *pointer);
// Once; a second binding is a fatal report.
int Tracker_SetParent(TrackerStruct *tracker, BaseStruct *base);
int Tracker_SetLogEnabled(TrackerStruct *tracker, uint32_t on);
// 1 starts the cycle when idle; 0 stops it (the "stopped" announce) unless idle. A start while a
// stop is still under way starts again once the stop has ended.
int Tracker_SetActive(TrackerStruct *tracker, uint32_t on);
int Tracker_IsActive(TrackerStruct *tracker, uint32_t *active);
int Tracker_GetState(TrackerStruct *tracker, uint32_t *phase);
// The next pass announces at once.
int Tracker_ContactNow(TrackerStruct *tracker);
// One pass of the announce cycle, on the engine thread; also for a download being closed.
int Tracker_Process(TrackerStruct *tracker);
// (tracker, 0, 0) removes the callback; both wait for a call in progress.
int Tracker_SetParamCallback(TrackerStruct *tracker, echandle context, TrackerParamCallback callback);
int Tracker_SetFailureInterval(TrackerStruct *tracker, int32_t seconds);
int Tracker_SetMaxFailures(TrackerStruct *tracker, int32_t count);
// The last failure text a tracker sent, cut to the buffer.
int Tracker_GetFailureReason(TrackerStruct *tracker, char *buffer, int size);
// The tracker's last status line; readable from any thread.
int Tracker_GetStatus(TrackerStruct *tracker, char *buffer, int size);
int Tracker_GetSendIp(TrackerStruct *tracker, uint32_t *flag);
int Tracker_GetUseFast(TrackerStruct *tracker, uint32_t *on);
int Tracker_HasTraverseServer(TrackerStruct *tracker, uint32_t *flag);
int Tracker_GetTraverseServerAddress(TrackerStruct *tracker, uint8_t *address);
int Tracker_GetTraverseServerPort(TrackerStruct *tracker, uint32_t *port);
int Tracker_GetTraverseTime(TrackerStruct *tracker, double *seconds);
int Tracker_SetTraverseTime(TrackerStruct *tracker, double seconds);
// The reply parser on its own (the reply step calls it with the request's body): interval,
// tracker id, failure reason, relay and the peers into the download's address list. 0 when the
// body is no bencoded dictionary or carries a failure reason.
int Tracker_ParseResponse(TrackerStruct *tracker, const uint8_t *body, int64_t length);

// ---- inside the tracker ---------------------------------------------------------------------
// What the tracker's own files (tracker.cpp, tracker_reply.cpp) share; no other module uses it.

extern const char kTrackerTag[];

// Formats into the status text and, with logging on, posts it to the alert sink (level 1000).
int TrackerInternal_PostUnchecked(TrackerStruct *tracker, int kind, const char *format, ...);
template <typename... Args>
inline int Tracker_Post(TrackerStruct *tracker, int kind, FormatOf<Args...> format, Args... args) {
  return TrackerInternal_PostUnchecked(tracker, kind, format.Text, orvo_format::Pass(args)...);
}
// The same as information.
template <typename... Args>
inline int Tracker_Log(TrackerStruct *tracker, FormatOf<Args...> format, Args... args) {
  return TrackerInternal_PostUnchecked(tracker, 0, format.Text, orvo_format::Pass(args)...);
}
const char *TrackerInternal_PhaseName(uint32_t phase);
void TrackerInternal_Lock(TrackerStruct *tracker);
void TrackerInternal_Unlock(TrackerStruct *tracker);
void TrackerInternal_SetStep(TrackerStruct *tracker, uint8_t step);
void TrackerInternal_SetPhase(TrackerStruct *tracker, uint8_t phase);
uint32_t TrackerInternal_HaveAll(TrackerStruct *tracker);
void TrackerInternal_SetFailureReason(TrackerStruct *tracker, const char *text);
// The reply step: header, parameter callback, body and phase change. 0 for a failed reply.
int TrackerInternal_HandleReply(TrackerStruct *tracker);
