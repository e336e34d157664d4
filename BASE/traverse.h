// Port-mapping thread: while the engine is active it keeps the listen port reachable through a
// home gateway, by UPnP on every Internet Gateway Device found and by NAT-PMP on the gateway of
// the first connected adapter that speaks it. Mappings carry the description "QDM-Dynamic"; only
// those pointing at this host are ours. A NAT-PMP grant on another public port becomes the
// manager's mapped port; the listener itself never moves.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"

struct ManagerStruct;
struct NatPmpStruct;
struct UPnPStruct;

constexpr int kTraverseTextSize = 80;
constexpr uint32_t kTraverseStopWaitMs = 120000;

struct TraverseStruct {
  const char *ClassCheck;
  uint32_t Verbose;
  std::atomic<uint32_t> Running;
  MutexStruct *Mutex;
  EventStruct *StopEvent;
  int32_t RescanInterval;  // also the lifetime asked for NAT-PMP mappings
  int32_t CheckInterval;
  echandle Thread;
  char Description[kTraverseTextSize];
  uint32_t NatPmpMapped;
  UPnPStruct *UPnP;
  NatPmpStruct *NatPmp;
  ManagerStruct *Manager;
  uint32_t StopWaitMs;    // tests shorten it
  uint32_t Abandoned;     // the thread did not stop in time: what it uses is never freed
};

int Traverse_Open(TraverseStruct **traverse);
// Once ("Parent handle already set\n" otherwise).
int Traverse_SetParent(TraverseStruct *traverse, ManagerStruct *manager);
// 0 when the thread cannot be started.
int Traverse_SetRunning(TraverseStruct *traverse, uint32_t on);
int Traverse_Close(TraverseStruct **traverse);
// mode 0 removes our mappings; mode 1 adds the port for the protocol where it is missing.
int Traverse_SyncUPnP(TraverseStruct *traverse, int mode, const char *remoteHost, const char *port,
                      const char *protocol);
