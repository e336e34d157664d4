// Latency-based rate control: once a minute the controller measures the round trip to the
// first public router on the way out and moves the traffic-shape client's outgoing limit down
// while it lies above the target and up, never beyond the configured limit, while below. The
// program creates it, disabled; its thread runs only once TrafficControl_Enable(1) is called.
#pragma once
#include <atomic>
#include <cstdint>

#include "net/sockets.h"
#include "runtime/core.h"

struct TrafficShapeClientStruct;

constexpr int kTrafficControlHostSize = 124;

// Where the echoes go: by default the ICMP echo and the resolver; tests script them.
struct TrafficControlEcho {
  void *Context;
  // 1 with the host's address.
  int (*Resolve)(void *context, const char *host, IPv4Address *address);
  // One echo (ttl 0: the default, as Icmp_PingDefault); 0 when it could not be sent.
  int (*Ping)(void *context, const IPv4Address *address, uint32_t ttl, uint32_t timeoutMs, IPv4Address *reply,
              uint32_t *roundTrip, uint32_t *replyTtl, uint32_t *status);
};

struct TrafficControlStruct {
  const char *ClassCheck;
  echandle Thread;
  EventStruct *StopEvent;
  TrafficShapeClientStruct *Client;
  std::atomic<int32_t> Enabled;
  uint32_t Verbose;
  uint32_t PreviousRoundTrip;  // ms
  uint32_t Interval;           // seconds between cycles
  uint32_t Target;             // ms
  IPv4Address Gateway;         // all zero: not known
  char RemoteHost[kTrafficControlHostSize];
  double Ratio;  // incoming change per outgoing change; not above 0: only outgoing is controlled
  uint64_t IncomingMinimum, IncomingMaximum, OutgoingMinimum, OutgoingMaximum;  // 0: no bound
  TrafficControlEcho Echo;
};

constexpr uint32_t kTrafficControlInterval = 60;
constexpr uint32_t kTrafficControlTarget = 150;
constexpr uint32_t kTrafficControlEchoTimeout = 500;
constexpr uint32_t kTrafficControlMaxHops = 7;
constexpr int32_t kTrafficControlLostStep = 10240;
constexpr uint32_t kTrafficControlStopWait = 15000;

int TrafficControl_Create(TrafficControlStruct **control);
// Stops the controller, frees it and clears the handle.
int TrafficControl_Destroy(TrafficControlStruct **control);
int TrafficControl_SetClient(TrafficControlStruct *control, TrafficShapeClientStruct *client);
int TrafficControl_SetVerbose(TrafficControlStruct *control, uint32_t flag);
// The host whose route is traced, the seconds between cycles (above 0) and the target round trip.
int TrafficControl_SetRemoteHost(TrafficControlStruct *control, const char *host);
int TrafficControl_SetInterval(TrafficControlStruct *control, uint32_t seconds);
int TrafficControl_SetTarget(TrafficControlStruct *control, uint32_t ms);
// null restores the ICMP echo.
int TrafficControl_SetEcho(TrafficControlStruct *control, const TrafficControlEcho *echo);
// 1 starts the thread (once), 0 stops it and restores both directions' initial totals.
int TrafficControl_Enable(TrafficControlStruct *control, int flag);
uint32_t TrafficControl_Thread(void *control);
// One cycle: find the gateway when it is not known, echo it, move the limits.
int TrafficControl_Step(TrafficControlStruct *control);
// 0 when the new limit would be 0 (nothing changed), else 1.
int TrafficControl_ChangeLimit(TrafficControlStruct *control, int direction, double change);
int TrafficControl_StatusText(TrafficControlStruct *control, uint32_t status, const char **text);
// 1 for the addresses never taken as the gateway.
int TrafficControl_IsPrivate(const IPv4Address *address);
