// Engine manager, swarm side: placeholder bodies until the engine thread, its listener and its
// settings land. The defaults are those the engine starts with.
#include "BASE/manager.h"

// Answers the manager's swarm-side getters with fixed values. Two macros write the bodies: each
// getter checks both pointers, stores a constant and returns 1 without reading anything from the
// manager. The two plain functions accept their arguments and keep nothing.
#define MANAGER_PENDING_NULL(name, Type)              \
  int name(ManagerStruct *manager, Type **handle) {    \
    CORE_CHECK_POINTER(manager);                       \
    CORE_CHECK_POINTER(handle);                        \
    *handle = nullptr;                                 \
    return 1;                                          \
  }
// A return of 1 here comes with a null handle, so callers must test the handle and not just the
// result.
MANAGER_PENDING_NULL(Manager_GetDHT, DHTStruct)
MANAGER_PENDING_NULL(Manager_GetTrafficShaper, TrafficShapeStruct)
MANAGER_PENDING_NULL(Manager_GetIPFilter, IPFilterStruct)
MANAGER_PENDING_NULL(Manager_GetHolePunch, HolePunchStruct)
MANAGER_PENDING_NULL(Manager_GetStatsLog, LogStruct)

#define MANAGER_PENDING_VALUE(name, Type, value)        \
  int name(ManagerStruct *manager, Type *out) {        \
    CORE_CHECK_POINTER(manager);                       \
    CORE_CHECK_POINTER(out);                           \
    *out = value;                                      \
    return 1;                                          \
  }
MANAGER_PENDING_VALUE(Manager_GetListenPort, uint32_t, 0)
MANAGER_PENDING_VALUE(Manager_GetLocalAddress, uint32_t, 0)
MANAGER_PENDING_VALUE(Manager_GetFastExtension, uint32_t, 1)
MANAGER_PENDING_VALUE(Manager_GetOutgoingTypes, uint32_t, 11)
MANAGER_PENDING_VALUE(Manager_GetOutgoingTransports, uint32_t, 1)
MANAGER_PENDING_VALUE(Manager_GetActiveConnectLimit, int32_t, 10)
MANAGER_PENDING_VALUE(Manager_GetActiveConnects, int32_t, 0)
MANAGER_PENDING_VALUE(Manager_GetHandshakeLimit, int32_t, 20)
MANAGER_PENDING_VALUE(Manager_GetPortDistinct, uint32_t, 0)

int Manager_SetActiveConnects(ManagerStruct *manager, int32_t) {
  // The count is dropped, so Manager_GetActiveConnects goes on answering 0.
  CORE_CHECK_POINTER(manager);
  return 1;
}

int Manager_AddTrafficPeer(ManagerStruct *manager, BitPeerStruct *, uint64_t, uint32_t) {
  // Nothing is queued. The byte count is uint64_t here, so this is a separate overload from the
  // int64_t version in manager_thread.cpp.
  CORE_CHECK_POINTER(manager);
  return 1;
}
