// Peer address list: a download's candidate addresses (peers and web sources) kept sorted by
// address, with where each came from, its state, how often it was reported and tried, its
// peer id and transfer totals. Decides which candidate is tried next and when again.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct PoolStruct;

// Candidate states: the list hands out only states above 99.
constexpr uint32_t kIPStateTrying = 1;
constexpr uint32_t kIPStateConnected = 2;
constexpr uint32_t kIPStateClosed = 3;
constexpr uint32_t kIPStateFiltered = 4;
constexpr uint32_t kIPStateBlocked = 5;
constexpr uint32_t kIPStateIdle = 100;
constexpr uint32_t kIPStateFailed = 101;

// Sources and kinds.
constexpr uint32_t kIPSourceTracker = 2;
constexpr uint32_t kIPSourceIncoming = 3;
constexpr uint32_t kIPSourceDHT = 4;
constexpr uint32_t kIPKindPeer = 1;
constexpr uint32_t kIPKindWebSource = 2;

constexpr int kIPListPeerIdSize = 20;

struct IPListMemberStruct {
  uint8_t Address[4];  // network order
  uint32_t SortKey;    // the address read as a big-endian number
  uint8_t PeerId[kIPListPeerIdSize];
  uint32_t Source;
  uint32_t Kind;
  uint32_t State;
  int Port;  // 0 when not known
  int Reports;
  int Attempts;
  uint64_t Totals[2];
  double LastAttempt;     // seconds; 0 = never
  double ConnectedSince;  // seconds; 0 = never
  IPListMemberStruct *Next;
};

struct IPListStruct {
  const char *ClassCheck;
  MutexStruct *Mutex;
  int MaxAttempts;
  int RetryInterval;
  int PortDistinct;
  int Expiry;
  PoolStruct *Pool;
  int Count;
  IPListMemberStruct *Head;
};

int IPList_Create(IPListStruct **list);
int IPList_Destroy(IPListStruct **list);
// Adds a candidate (state idle) or refreshes the one that is the same candidate: a non-zero
// port replaces its port, its reports grow and its attempts go back to 0. Always 1.
int IPList_AddMember(IPListStruct *list, IPListMemberStruct **entry, uint32_t kind, const uint8_t address[4],
                     int port);
int IPList_FindMember(IPListStruct *list, IPListMemberStruct **entry, uint32_t kind, const uint8_t address[4],
                      int port);
int IPList_FindMemberByPeerId(IPListStruct *list, IPListMemberStruct **entry, const uint8_t *peerId);
// The due candidate of that kind with the fewest attempts, marked in use; 0 when none is due.
int IPList_GetNextPending(IPListStruct *list, IPListMemberStruct **entry, uint32_t kind);
// The per-entry operations work on an entry the caller holds, without the list's mutex.
int IPList_SetMemberState(IPListStruct *list, IPListMemberStruct *entry, uint32_t state);
int IPList_GetMemberState(IPListStruct *list, IPListMemberStruct *entry, uint32_t *state);
int IPList_SetMemberConnected(IPListStruct *list, IPListMemberStruct *entry);
int IPList_SetMemberSource(IPListStruct *list, IPListMemberStruct *entry, uint32_t source);
int IPList_SetMemberPeerId(IPListStruct *list, IPListMemberStruct *entry, const uint8_t *bytes, int length);
int IPList_SetMemberStatistics(IPListStruct *list, IPListMemberStruct *entry, uint64_t received, uint64_t sent);
int IPList_GetMemberStatistics(IPListStruct *list, IPListMemberStruct *entry, uint64_t *received, uint64_t *sent);
int IPList_GetMemberAddress(IPListStruct *list, IPListMemberStruct *entry, uint8_t address[4], int *port);
// Every entry idle again with no attempts and no reports.
int IPList_ResetStates(IPListStruct *list);
// Drops entries not connected whose last attempt and connection both lie more than the expiry ago.
int IPList_Expire(IPListStruct *list);
int IPList_Clear(IPListStruct *list);
int IPList_SetPortDistinct(IPListStruct *list, int value);
int IPList_SetRetryInterval(IPListStruct *list, int seconds);
int IPList_SetMaxAttempts(IPListStruct *list, int count);
