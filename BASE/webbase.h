// Web-source set of one download: the HTTP web seeds ("reliable" sources) named by the content's
// web-source list, one connection each (two with staggering), ticked on the engine thread, with
// the set's byte totals and rates, the redirects learnt per file and the sources' share of every
// piece's availability.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"
#include "runtime/linked.h"

struct BaseStruct;
struct BitBaseStruct;
struct ContentStruct;
struct ManagerStruct;
struct PieceStruct;
struct WebPeerStruct;

constexpr int kWebBaseUrlSize = 320;

struct WebBaseMemberStruct {
  uint8_t InUse;
  uint8_t Released;
  WebPeerStruct *Connection;
  WebBaseMemberStruct *Next;
  WebBaseMemberStruct *Previous;
};

struct WebBaseRedirectStruct {
  uint32_t Key;
  char Url[kWebBaseUrlSize];
  WebBaseRedirectStruct *Next;
  WebBaseRedirectStruct *Previous;
};

struct WebBaseStruct {
  const char *ClassCheck;
  std::atomic<uint32_t> Active;  // the wanted state; the engine thread applies it
  MutexStruct *Mutex;
  uint32_t ChunkSelection;
  uint32_t Stagger;
  int32_t ReserveMaxPieces;
  int64_t ReleasedRead;
  int64_t ReleasedWritten;
  int64_t ReleasedConfirmed;
  int64_t ReleasedCorrupt;
  int64_t ReleasedDiscarded;
  std::atomic<double> ReadCurrent;
  std::atomic<double> ReadAverage;
  std::atomic<double> ReadPeak;
  std::atomic<double> WriteCurrent;
  std::atomic<double> WriteAverage;
  std::atomic<double> WritePeak;
  WebBaseMemberStruct *FirstMember;
  LinkedListStruct Redirects;
  int32_t LiveMembers;
  ManagerStruct *Manager;
  BaseStruct *Base;
  ContentStruct *Content;
  // The download's picker and peer set, taken when first needed.
  PieceStruct *Picker;
  BitBaseStruct *BitBase;
  uint32_t Applied;  // the state the connections were last switched to (engine thread)
  // Changes of the wanted state, and how many of them the engine thread has applied: an off and
  // on again between two passes still restarts the connections.
  uint32_t Switches;
  uint32_t AppliedSwitches;
};

int WebBase_Open(WebBaseStruct **set);
// Switches the set off and frees its web sources.
int WebBase_Close(WebBaseStruct **set);
int WebBase_IsValid(const void *pointer);
// Once; a second binding is a fatal report.
int WebBase_SetParent(WebBaseStruct *set, BaseStruct *base);
// Stores the wanted state; the next WebBase_Process scans the web-source list and starts the
// sources (1), or stops them (0). Switching on clears the set's byte totals.
int WebBase_SetActive(WebBaseStruct *set, uint32_t on);
int WebBase_IsActive(WebBaseStruct *set, uint32_t *on);
// One pass on the engine thread: every source's tick, the rates, the purge of closed sources.
int WebBase_Process(WebBaseStruct *set);
// The piece order of connections made from now on.
int WebBase_SetChunkSelection(WebBaseStruct *set, uint32_t mode);
int WebBase_SetStagger(WebBaseStruct *set, uint32_t on);
// 0 whenever the chunk selection is Sequential.
int WebBase_GetStagger(WebBaseStruct *set, uint32_t *on);
// A count below 1 is a fatal report.
int WebBase_SetReserveMaxPieces(WebBaseStruct *set, int32_t count);
int WebBase_GetReserveMaxPieces(WebBaseStruct *set, int32_t *count);
// Walks over the live members: each step raises the member's in-use count and lowers the one
// before; 0 at the end. A walk left early gives its member back with WebBase_ReleasePeerRef.
int WebBase_FirstPeer(WebBaseStruct *set, WebBaseMemberStruct **member);
int WebBase_NextPeer(WebBaseStruct *set, WebBaseMemberStruct *member, WebBaseMemberStruct **next);
int WebBase_ReleasePeerRef(WebBaseStruct *set, WebBaseMemberStruct *member);
int WebBase_GetPeer(WebBaseStruct *set, WebBaseMemberStruct *member, WebPeerStruct **connection);
// A new connection in state Startup with the set's piece order, added at the head of the list.
int WebBase_CreatePeer(WebBaseStruct *set, const char *url, const char *name, WebPeerStruct **connection);
// 1 when a live member held the connection (it is released, its totals kept); 0 otherwise.
int WebBase_RemovePeer(WebBaseStruct *set, WebPeerStruct *connection);
int WebBase_GetInstanceCount(WebBaseStruct *set, int32_t *count);
int WebBase_GetTotals(WebBaseStruct *set, uint64_t *read, uint64_t *sent, uint64_t *confirmed, uint64_t *corrupt,
                      uint64_t *discarded);
int WebBase_GetReadRates(WebBaseStruct *set, double *current, double *average, double *peak);
int WebBase_GetWriteRates(WebBaseStruct *set, double *current, double *average, double *peak);
// first is always 0; second is the number of web sources.
int WebBase_CountPeers(WebBaseStruct *set, uint64_t *first, uint64_t *second);
// Adds the number of web sources to every piece's counter below 250 (capped at 250, then all
// halved when any was capped); reset 1 clears first.
int WebBase_AddAvailability(WebBaseStruct *set, uint32_t reset, uint8_t *counters, int32_t pieceCount);
// The base URL (everything before the file's name) that a redirect named for the file.
int WebBase_AddRedirect(WebBaseStruct *set, const char *fileName, const char *url);
// 1 with the URL when a redirect with a non-empty URL is known for the name; buffer emptied first.
int WebBase_GetRedirect(WebBaseStruct *set, const char *fileName, char *buffer, int size);
int WebBase_PrintStatus(WebBaseStruct *set);

// Every connection but `except` that waits in Failure only for pieces to fetch tries again on
// its next tick, without waiting out its retry delay.
int WebBase_WakeStarvedPeers(WebBaseStruct *set, WebPeerStruct *except);

// The download's picker and peer set as the connections use them; 0 when the download has none.
int WebBase_GetPicker(WebBaseStruct *set, PieceStruct **picker);
int WebBase_GetBitBase(WebBaseStruct *set, BitBaseStruct **peerSet);
