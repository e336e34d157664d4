// Download object: one torrent. It owns its content and its candidate address list and holds
// the abort event that stops its existing-data check; the engine's disk side reaches the
// manager through it. The swarm side (peers, tracker, web sources) is added to this record.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"

struct ContentStruct;
struct IPListStruct;
struct ManagerStruct;

struct BaseStruct;
typedef void (*BaseFileCompleteCallback)(BaseStruct *base, echandle context, const char *name);

struct BaseStruct {
  const char *ClassCheck;
  ManagerStruct *Manager;
  ContentStruct *Content;
  IPListStruct *IPList;
  EventStruct *AbortEvent;
  std::atomic<uint32_t> AcceleratorEnabled;
  std::atomic<uint32_t> Verbose;
  MutexStruct *Lock;  // guards the callback below
  BaseFileCompleteCallback FileCompleteCallback;
  echandle FileCompleteContext;
};

// Creates a download with its content, address list, abort event (reset) and lock.
int Base_Open(BaseStruct **base);
// Frees the download with all its parts and clears the handle.
int Base_Close(BaseStruct **base);
int Base_IsValid(const void *pointer);
// Binds the download and its content to the manager once ("Parent handle already set\n").
int Base_SetParent(BaseStruct *base, ManagerStruct *manager);
int Base_GetManager(BaseStruct *base, ManagerStruct **manager);
int Base_GetContent(BaseStruct *base, ContentStruct **content);
int Base_GetIPList(BaseStruct *base, IPListStruct **list);
int Base_GetAbortEvent(BaseStruct *base, EventStruct **event);
int Base_SetVerbose(BaseStruct *base, int on);
// 1 by default; 0 keeps the content from writing and reading the download's resume file.
int Base_SetAcceleratorEnabled(BaseStruct *base, int on);
int Base_IsAcceleratorEnabled(BaseStruct *base, uint32_t *flag);
// The listener hears of every file that took its final name; none is set in this client.
int Base_SetFileCompleteCallback(BaseStruct *base, echandle context, BaseFileCompleteCallback callback);
int Base_NotifyFileComplete(BaseStruct *base, const char *name);

// ---- the swarm side: children, activity, figures -------------------------------------------
// (bodies in base_pending.cpp until the download object's swarm side lands)

struct BitBaseStruct;
struct PieceStruct;
struct RandomStruct;
struct TrackerStruct;
struct WebBaseStruct;

int Base_GetBitBase(BaseStruct *base, BitBaseStruct **set);
int Base_GetWebBase(BaseStruct *base, WebBaseStruct **set);
int Base_GetTracker(BaseStruct *base, TrackerStruct **tracker);
int Base_GetPiece(BaseStruct *base, PieceStruct **picker);
int Base_GetRandom(BaseStruct *base, RandomStruct **random);
// 1 switches the download on, 0 off (the abort event is set by every switch-off).
int Base_SetActive(BaseStruct *base, uint32_t on);
int Base_IsActive(BaseStruct *base, uint32_t *on);
// One pass of the engine thread over this download.
int Base_Process(BaseStruct *base);
// Peer set plus web sources.
int Base_GetTotals(BaseStruct *base, uint64_t *read, uint64_t *sent, uint64_t *confirmed, uint64_t *corrupt,
                   uint64_t *discarded);
int Base_GetReadRates(BaseStruct *base, double *current, double *average, double *peak);
int Base_GetWriteRates(BaseStruct *base, double *current, double *average, double *peak);
int Base_CountConnections(BaseStruct *base, uint64_t *incoming, uint64_t *outgoing);
int Base_AddAvailability(BaseStruct *base, uint8_t *counters, int32_t pieceCount);
// kind 1: the peer traffic's class; kind 2: the class of web source id. direction 1 receives.
// 0 with binding 0 when no class applies.
int Base_GetRuleBinding(BaseStruct *base, int kind, int direction, const char *id, int *binding);
