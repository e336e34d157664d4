// Download object: one torrent. It owns its content, piece picker, candidate address list,
// tracker client, peer set, web-source set, an optional traffic shaper of its own and the class
// names of its web sources, and binds them to itself; children reach each other and the
// manager only through the getters here. The engine thread calls Base_Process on every pass.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"

struct AssocListStruct;
struct BitBaseStruct;
struct ContentStruct;
struct DHTSearchStruct;
struct IPListStruct;
struct ManagerStruct;
struct PieceStruct;
struct RandomStruct;
struct TrackerStruct;
struct TrafficShapeStruct;
struct WebBaseStruct;

struct BaseStruct;
typedef void (*BaseFileCompleteCallback)(BaseStruct *base, echandle context, const char *name);
// Called once on the engine thread on the first active pass that finds every piece verified.
typedef int (*BaseCompleteCallback)(BaseStruct *base, echandle context);

constexpr int kBaseTextSize = 320;
constexpr int kBaseRuleNameSize = 80;

struct BaseStruct {
  const char *ClassCheck;
  std::atomic<uint32_t> Active;  // written only by Base_SetActive under Lock
  std::atomic<uint32_t> Verbose;
  MutexStruct *Lock;  // guards the switch on and off and the two enable flags
  EventStruct *AbortEvent;
  RandomStruct *Random;
  DHTSearchStruct *Search;
  std::atomic<uint32_t> ChunkSelection;
  uint32_t PeersEnabled;
  uint32_t ReliableEnabled;
  std::atomic<uint32_t> AcceleratorEnabled;
  uint32_t ContactTrackerAtCompletion;
  std::atomic<double> StartTime;
  std::atomic<double> CompleteTime;
  std::atomic<double> StopTime;
  // Set by a switch-off: the engine thread closes the files on its next pass, after the peers
  // (which may still be writing) have been closed.
  std::atomic<uint32_t> CloseFilesPending;
  std::atomic<uint32_t> RateLimitOn;
  std::atomic<double> ReceiveLimit;
  std::atomic<double> SendLimit;
  // Log lines come from the client's threads and the engine thread: the status has its own lock.
  MutexStruct *StatusLock;
  char Status[kBaseTextSize];
  uint32_t StatusLines;
  // The callbacks, the class names and the own shaper are set by the client and read by the
  // engine thread under this lock; it is never held while calling out.
  MutexStruct *SettingsLock;
  echandle CompleteContext;
  BaseCompleteCallback CompleteCallback;
  BaseFileCompleteCallback FileCompleteCallback;
  echandle FileCompleteContext;
  PieceStruct *Piece;
  ManagerStruct *Manager;
  ContentStruct *Content;
  IPListStruct *IPList;
  TrackerStruct *Tracker;
  BitBaseStruct *BitBase;
  WebBaseStruct *WebBase;
  std::atomic<TrafficShapeStruct *> TrafficShape;
  char DefaultRuleName[kBaseRuleNameSize];
  AssocListStruct *RuleNames;
};

// ---- life cycle -----------------------------------------------------------------------------

// Creates an inactive, unbound download with all its children; cannot fail.
int Base_Open(BaseStruct **base);
// Switches the download off, frees it and its children and clears the handle.
int Base_Close(BaseStruct **base);
int Base_IsValid(const void *pointer);
// Binds the download, then its children, to the manager once ("Parent handle already set\n").
int Base_SetParent(BaseStruct *base, ManagerStruct *manager);

// ---- settings -------------------------------------------------------------------------------

int Base_SetVerbose(BaseStruct *base, int on);
// Piece order (PieceOrderMode); 4 "Scissor" sends peers backward and web sources forward in
// ranges and switches the picker's priority list off for good.
int Base_SetChunkSelection(BaseStruct *base, uint32_t mode);
int Base_GetChunkSelection(BaseStruct *base, uint32_t *mode);
// The picker's result.
int Base_SetSequentialStart(BaseStruct *base, int32_t piece);
// Limits in bytes per second; on 0 makes both 0 (none).
int Base_SetRateLimit(BaseStruct *base, uint32_t on, double receive, double send);
// Peer-wire peers and web sources take part (both 1 by default); applied at once when active.
int Base_SetPeerEnabled(BaseStruct *base, uint32_t on);
int Base_SetReliableEnabled(BaseStruct *base, uint32_t on);
// A null callback removes it.
int Base_SetCompleteCallback(BaseStruct *base, echandle context, BaseCompleteCallback callback);
// Gives the download a traffic shaper of its own unless it has one.
int Base_CreateTrafficShape(BaseStruct *base);
// kind 1: className is the class of the download's peer traffic; kind 2: the class of web
// source id. 0 for any other kind.
int Base_SetRuleName(BaseStruct *base, int kind, const char *id, const char *className);
// 1 by default; 0 keeps the content from writing and reading the download's resume file.
int Base_SetAcceleratorEnabled(BaseStruct *base, int on);
int Base_IsAcceleratorEnabled(BaseStruct *base, uint32_t *flag);
// The listener hears of every file that took its final name; none is set in this client.
int Base_SetFileCompleteCallback(BaseStruct *base, echandle context, BaseFileCompleteCallback callback);
int Base_NotifyFileComplete(BaseStruct *base, const char *name);

// ---- activity -------------------------------------------------------------------------------

// 1 switches the download on, 0 off; every switch-off sets the abort event first.
int Base_SetActive(BaseStruct *base, uint32_t on);
int Base_IsActive(BaseStruct *base, uint32_t *on);
// One pass of the engine thread over this download.
int Base_Process(BaseStruct *base);
int Base_GetAbortEvent(BaseStruct *base, EventStruct **event);

// ---- queries --------------------------------------------------------------------------------

int Base_GetManager(BaseStruct *base, ManagerStruct **manager);
int Base_GetContent(BaseStruct *base, ContentStruct **content);
int Base_GetIPList(BaseStruct *base, IPListStruct **list);
int Base_GetBitBase(BaseStruct *base, BitBaseStruct **set);
int Base_GetWebBase(BaseStruct *base, WebBaseStruct **set);
int Base_GetTracker(BaseStruct *base, TrackerStruct **tracker);
int Base_GetPiece(BaseStruct *base, PieceStruct **picker);
int Base_GetRandom(BaseStruct *base, RandomStruct **random);
// 0 (and none) when the download has no shaper of its own.
int Base_GetTrafficShape(BaseStruct *base, TrafficShapeStruct **shaper);
int Base_GetRuleNames(BaseStruct *base, AssocListStruct **list);
// 0 when no default class is set.
int Base_GetDefaultRuleName(BaseStruct *base, char *buffer, int size);
// kind 1: the peer traffic's class; kind 2: the class of web source id (the only class when
// exactly one is known and id is not). direction 1 receives. 0 with binding 0 when no class applies.
int Base_GetRuleBinding(BaseStruct *base, int kind, int direction, const char *id, int *binding);
// 0.0 while incomplete since the last activation.
int Base_GetCompleteTime(BaseStruct *base, double *seconds);
// Every file of the file list is marked complete.
int Base_IsComplete(BaseStruct *base, uint32_t *complete);
// Peer set plus web sources.
int Base_GetTotals(BaseStruct *base, uint64_t *read, uint64_t *sent, uint64_t *confirmed, uint64_t *corrupt,
                   uint64_t *discarded);
int Base_GetReadRates(BaseStruct *base, double *current, double *average, double *peak);
int Base_GetWriteRates(BaseStruct *base, double *current, double *average, double *peak);
// Every web source counts as one outgoing connection.
int Base_CountConnections(BaseStruct *base, uint64_t *incoming, uint64_t *outgoing);
// Peers first (with reset), then web sources on top; 0 when the peers' part fails.
int Base_AddAvailability(BaseStruct *base, uint8_t *counters, int32_t pieceCount);

// ---- logs -----------------------------------------------------------------------------------

// Into the status text; to the alert sink as "%10s: %s" (short name, text) when verbose.
int Base_LogUnchecked(BaseStruct *base, const char *format, ...);
template <typename... Args>
inline int Base_Log(BaseStruct *base, FormatOf<Args...> format, Args... args) {
  return Base_LogUnchecked(base, format.Text, orvo_format::Pass(args)...);
}
int Base_GetStatus(BaseStruct *base, char *buffer, int size);
int Base_PrintStatus(BaseStruct *base);
// The session statistics, written when the download is switched off.
int Base_PrintStats(BaseStruct *base);
