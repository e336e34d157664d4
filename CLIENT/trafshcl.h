// Traffic-shape client: the controller's handle on the shapers of its configured downloads.
// It remembers each download's initial root ceilings per direction and changes them as one
// total spread in proportion to those, sets the rates of the peer and web-source rules, and
// sums limits and speeds for the latency controller. Direction 1 is incoming, any other
// value outgoing; limits are unsigned 64-bit byte rates.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct ManagerStruct;

struct TrafficShapeClientBaseStruct {
  uint64_t CurrentIncoming;
  uint64_t CurrentOutgoing;
  uint64_t InitialIncoming;
  uint64_t InitialOutgoing;
  BaseStruct *Base;
  TrafficShapeClientBaseStruct *Next;
};

struct TrafficShapeClientStruct {
  const char *ClassCheck;
  ManagerStruct *Manager;
  uint32_t Verbose;
  TrafficShapeClientBaseStruct *Bases;  // newest first
  MutexStruct *Lock;  // the list is changed on the worker and read on other threads
};

// Every operation takes the client first and fails a null or wrong handle as a fatal check.
int TrafficShapeClient_Create(TrafficShapeClientStruct **client);
// Frees the client and any record still listed, and clears the handle.
int TrafficShapeClient_Destroy(TrafficShapeClientStruct **client);
int TrafficShapeClient_SetManager(TrafficShapeClientStruct *client, ManagerStruct *manager);
int TrafficShapeClient_SetVerbose(TrafficShapeClientStruct *client, uint32_t flag);
// Records the download's active root ceilings as its initial and current limits. Always 1.
int TrafficShapeClient_AddBase(TrafficShapeClientStruct *client, BaseStruct *download);
// 1 with a copy of the download's record, 0 (zeroed) when it is not listed.
int TrafficShapeClient_FindBase(TrafficShapeClientStruct *client, BaseStruct *download,
                                TrafficShapeClientBaseStruct *record);
int TrafficShapeClient_RemoveBase(TrafficShapeClientStruct *client, BaseStruct *download);
int TrafficShapeClient_GetOriginalLimit(TrafficShapeClientStruct *client, int direction, uint64_t *sum);
int TrafficShapeClient_GetLimit(TrafficShapeClientStruct *client, int direction, uint64_t *sum);
// 0 when the manager is not valid or has no downloads.
int TrafficShapeClient_SetLimit(TrafficShapeClientStruct *client, int direction, uint64_t total);
int TrafficShapeClient_SetPeerRate(TrafficShapeClientStruct *client, int direction, int32_t percent);
// Always on the incoming direction; the percentage is split evenly over the download's sources.
int TrafficShapeClient_SetWebRate(TrafficShapeClientStruct *client, int32_t percent);
// 0 when the percentage is above 100 (unsigned, so a negative one too).
int TrafficShapeClient_SetPeerShare(TrafficShapeClientStruct *client, int direction, int32_t percent);
int TrafficShapeClient_SetWebShare(TrafficShapeClientStruct *client, int32_t percent);
// Over the downloads with a shaper of their own: the sum of current rates, the mean of the
// average rates (0 when none is counted) and the highest rate seen. 0 without downloads.
int TrafficShapeClient_GetSpeeds(TrafficShapeClientStruct *client, int direction, uint64_t *current,
                                 uint64_t *average, uint64_t *peak);
