// Peer set of one download: its peer-wire connections in member nodes, the policy that governs
// them (connecting, choking, seed mode, the Have queue) and the queries other modules read.
// The engine thread services it; other threads walk its members with in-use counts and change
// its settings, which are atomic words read on the next pass.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct BitFieldStruct;
struct BitPeerStruct;
struct ContentStruct;
struct IPListStruct;
struct ManagerStruct;
struct PieceStruct;
struct TrackerStruct;
struct TransportSelectStruct;
struct TransportStruct;

constexpr int kBitBaseMaxAvailability = 250;
constexpr int kBitBaseTextSize = 320;

// How a complete download advertises itself to a new connection.
enum SeedingMode : uint32_t { kSeedingNormal = 0, kSeedingSuper = 1, kSeedingStealth = 2 };

struct BitBaseMemberStruct {
  uint8_t InUse;    // walkers holding the node
  uint8_t Closing;  // left the set; freed by the purge once InUse is 0
  uint8_t Address[4];
  uint32_t Port;  // address and port: outgoing connections only
  BitPeerStruct *Peer;
  double NextReceive;  // 0: no wait pending
  double NextSend;
  BitBaseMemberStruct *Next;
  BitBaseMemberStruct *Previous;
};

struct BitBaseHaveStruct {
  uint32_t Piece;
  double Queued;
};

struct BitBaseStruct {
  const char *ClassCheck;
  std::atomic<uint32_t> Active;
  // Switched off from another thread: the engine thread closes every member on its next pass.
  std::atomic<uint32_t> CloseAllPending;
  uint32_t Verbose;
  MutexStruct *Lock;
  // Cleared by a switch-on from the client's threads, set and read by the engine thread.
  std::atomic<uint32_t> SeedMode;
  std::atomic<uint32_t> PureSource;
  uint32_t Outbound;
  std::atomic<uint32_t> SeedingMode;
  std::atomic<uint32_t> PeerExtra;
  std::atomic<uint32_t> ChunkSelection;
  std::atomic<uint32_t> HaveSuppression;
  int32_t SliceTimeout;
  int32_t GracePeriod;
  std::atomic<uint32_t> ReleaseOnChoke;
  uint32_t InstantUnchoke;
  std::atomic<uint32_t> CloseSeeds;
  std::atomic<uint32_t> PeerLogging;
  uint32_t MaxRequests;
  std::atomic<int32_t> MaxPeers;
  TransportSelectStruct *NormalRead;
  TransportSelectStruct *NormalWrite;
  TransportSelectStruct *UDTRead;
  TransportSelectStruct *UDTWrite;
  std::atomic<int32_t> ConnectTimeout;
  std::atomic<int32_t> ConnectInterval;
  double LastConnect;
  std::atomic<int32_t> KeepAliveInterval;
  double LastKeepAlive;
  BitBaseMemberStruct **Slots;
  int32_t SlotCount;
  int32_t ChokeInterval;
  double LastChoke;
  uint64_t ClosedTotals[5];
  uint64_t ConnectionsIn;
  uint64_t ConnectionsOut;
  std::atomic<uint32_t> SplitRateLimit;
  std::atomic<int32_t> ReceiveLimit;
  std::atomic<double> ReceiveRates[3];  // current, average, peak
  std::atomic<int32_t> SendLimit;
  std::atomic<double> SendRates[3];
  BitBaseHaveStruct *Haves;
  std::atomic<int32_t> HaveCount;  // emptied by a switch-on from another thread
  int32_t HaveCapacity;
  BitBaseMemberStruct *Head;
  std::atomic<int32_t> MemberCount;
  BitFieldStruct *Scratch;
  char Status[kBitBaseTextSize];
  uint32_t LogCount;
  BaseStruct *Base;
  ManagerStruct *Manager;
  ContentStruct *Content;
  TrackerStruct *Tracker;
  IPListStruct *IPList;
  PieceStruct *Picker;      // set by the download; else the download's own picker
  uint8_t LocalPeerId[20];  // ours, as every handshake of the download sends it
  uint32_t FastOffered;     // the Fast extension is offered and accepted on new handshakes
};

// ---- lifecycle ------------------------------------------------------------------------------

// Never fails.
int BitBase_Open(BitBaseStruct **set);
// Frees every node, held or not (a held one is reported), and clears the handle.
int BitBase_Close(BitBaseStruct **set);
// Once (fatal on a second call); takes the manager, content, address list, tracker and our peer
// id from the download.
int BitBase_SetParent(BitBaseStruct *set, BaseStruct *base);
int BitBase_SetPicker(BitBaseStruct *set, PieceStruct *picker);
// 0 when neither the download nor a setter gave one.
int BitBase_GetPicker(BitBaseStruct *set, PieceStruct **picker);
// Our peer id and whether the Fast extension may be offered, for the handshakes.
int BitBase_SetLocalPeerId(BitBaseStruct *set, const uint8_t *id);
int BitBase_SetFastOffered(BitBaseStruct *set, uint32_t on);
// On: totals, Have queue and seed mode cleared, candidates reset. Off from any thread: the
// connections are closed with "Close all" on the engine thread's next pass.
int BitBase_SetActive(BitBaseStruct *set, uint32_t on);
int BitBase_IsActive(BitBaseStruct *set, uint32_t *on);
int BitBase_LogUnchecked(BitBaseStruct *set, const char *format, ...);
template <typename... Args>
inline int BitBase_Log(BitBaseStruct *set, FormatOf<Args...> format, Args... args) {
  return BitBase_LogUnchecked(set, format.Text, orvo_format::Pass(args)...);
}

// ---- members and the walk -------------------------------------------------------------------
// A walker takes FirstMember, then NextMember with the node it holds until that returns 0; one
// that stops early releases its node once. Between the calls the node cannot be freed.

// Links the node at the head with its in-use count raised; the caller releases it.
int BitBase_AddMember(BitBaseStruct *set, BitBaseMemberStruct *node);
// A new node for the connection (address and port for outgoing ones, else null and 0), added
// and released. The set owns the connection from here on.
int BitBase_AddPeer(BitBaseStruct *set, BitPeerStruct *peer, const uint8_t *address, uint32_t port);
// Marks the node closing and keeps its connection's totals; the purge frees it later.
int BitBase_RemoveMember(BitBaseStruct *set, BitBaseMemberStruct *node);
// Frees closing nodes nobody holds (every closing node with force).
int BitBase_PurgeMembers(BitBaseStruct *set, int force);
int BitBase_FirstMember(BitBaseStruct *set, BitBaseMemberStruct **node);
int BitBase_NextMember(BitBaseStruct *set, BitBaseMemberStruct *node, BitBaseMemberStruct **next);
// 0 when the node is not in the list.
int BitBase_AcquireMember(BitBaseStruct *set, BitBaseMemberStruct *node);
int BitBase_ReleaseMember(BitBaseStruct *set, BitBaseMemberStruct *node);
int BitBase_GetMemberPeer(BitBaseStruct *set, BitBaseMemberStruct *node, BitPeerStruct **peer);
int BitBase_GetMemberCount(BitBaseStruct *set, int32_t *count);
// A member other than exclude, not failing, on that address (and port when ports tell peers
// apart), with its count raised; 0 when none.
int BitBase_FindMember(BitBaseStruct *set, BitBaseMemberStruct *exclude, const uint8_t *address, uint32_t port,
                       BitBaseMemberStruct **node);

// ---- settings -------------------------------------------------------------------------------

int BitBase_SetSplitRateLimit(BitBaseStruct *set, uint32_t on);
// Bytes per second, 0 = none.
int BitBase_SetRateLimits(BitBaseStruct *set, uint32_t receive, uint32_t send);
int BitBase_SetConnectTimeout(BitBaseStruct *set, int32_t seconds);
int BitBase_SetConnectInterval(BitBaseStruct *set, int32_t seconds);
int BitBase_SetUnchokeSlots(BitBaseStruct *set, int32_t slots);
int BitBase_GetRegularUnchokeSlots(BitBaseStruct *set, int32_t *slots);
int BitBase_IsInstantUnchoke(BitBaseStruct *set, uint32_t *on);
int BitBase_SetKeepAliveInterval(BitBaseStruct *set, int32_t seconds);
int BitBase_SetPureSource(BitBaseStruct *set, uint32_t on);
int BitBase_SetSeedingMode(BitBaseStruct *set, uint32_t mode);
int BitBase_SetPeerExtra(BitBaseStruct *set, uint32_t extra);
int BitBase_SetHaveSuppression(BitBaseStruct *set, uint32_t on);
// n below 1 is fatal; the queue is flushed first.
int BitBase_SetHaveQueueSize(BitBaseStruct *set, int32_t n);
int BitBase_SetReleaseOnChoke(BitBaseStruct *set, uint32_t on);
int BitBase_SetCloseSeeds(BitBaseStruct *set, uint32_t on);
int BitBase_GetCloseSeeds(BitBaseStruct *set, uint32_t *on);
int BitBase_SetPeerLogging(BitBaseStruct *set, uint32_t on);
int BitBase_SetChunkSelection(BitBaseStruct *set, uint32_t mode);
// Below 1: no limit.
int BitBase_SetMaxPeers(BitBaseStruct *set, int32_t n);
int BitBase_GetMaxPeers(BitBaseStruct *set, int32_t *n);

// ---- service (engine thread) ----------------------------------------------------------------

int BitBase_Process(BitBaseStruct *set);
int BitBase_ScheduleMember(BitBaseStruct *set, BitBaseMemberStruct *node, double now);
// 0 when the member is finished for this pass.
int BitBase_CheckTimeouts(BitBaseStruct *set, BitBaseMemberStruct *node, double now);
int BitBase_ServiceMember(BitBaseStruct *set, BitBaseMemberStruct *node, double now, int writable);
int BitBase_KeepAlive(BitBaseStruct *set);
int BitBase_UpdateRates(BitBaseStruct *set);
int BitBase_CloseAll(BitBaseStruct *set, const char *reason);
int BitBase_ResetTransportStats(BitBaseStruct *set);
int BitBase_GetReadRates(BitBaseStruct *set, double *current, double *average, double *peak);
int BitBase_GetWriteRates(BitBaseStruct *set, double *current, double *average, double *peak);
int BitBase_GetTotals(BitBaseStruct *set, uint64_t *received, uint64_t *sent, uint64_t *confirmed, uint64_t *corrupt,
                      uint64_t *discarded);
// Connections ever added, by direction.
int BitBase_GetTransferTotals(BitBaseStruct *set, uint64_t *incoming, uint64_t *outgoing);
// Current connections, by direction.
int BitBase_CountConnections(BitBaseStruct *set, uint64_t *incoming, uint64_t *outgoing);

// ---- connecting (bitbase_connect.cpp) -------------------------------------------------------

int BitBase_ConnectPeers(BitBaseStruct *set);
// An outgoing connection on a prepared transport; 1 when the member was added (the set owns the
// transport then), 0 leaves the transport with the caller.
int BitBase_ContactPeer(TransportStruct *transport, BitBaseStruct *set, const uint8_t *address, uint32_t port);
int BitBase_OpenConnection(BitBaseStruct *set, BitBaseMemberStruct *node, const uint8_t *address, uint32_t port,
                           TransportStruct *transport);
int BitBase_InitPeer(BitBaseStruct *set, BitPeerStruct *peer);
// 0 (next 0) when no kind or type is left after current; current 0 starts the order.
int BitBase_NextFlow(BitBaseStruct *set, uint32_t current, uint32_t *next);
int BitBase_NextTransportType(BitBaseStruct *set, uint32_t current, uint32_t *next);
int BitBase_RetryConnection(BitBaseStruct *set, BitBaseMemberStruct *node);
// An incoming connection whose handshake named this download; 1 when it joined the set (the set
// owns it from then on), 0 leaves it with the caller.
int BitBase_AcceptPeer(BitBaseStruct *set, const uint8_t *infoHash, BitPeerStruct *peer);
// Connections still in their connect phase.
int BitBase_CountConnecting(BitBaseStruct *set, int32_t *count);

// ---- choking, seed mode, the Have queue (bitbase_choke.cpp) --------------------------------

int BitBase_EvaluateChoke(BitBaseStruct *set);
int BitBase_CountUnchoked(BitBaseStruct *set, int32_t *count);
// 0 when it stopped the download.
int BitBase_CheckSeedMode(BitBaseStruct *set);
int BitBase_CloseSeeds(BitBaseStruct *set);
// Engine thread only; flushes when the queue is full.
int BitBase_QueueHave(BitBaseStruct *set, int32_t piece);
int BitBase_FlushHaves(BitBaseStruct *set);

// ---- queries (bitbase_query.cpp) ------------------------------------------------------------

// One byte per piece: the connections that have it, halved whenever one passes 250. 0 on a
// peer whose map does not match the piece count.
int BitBase_AddAvailability(BitBaseStruct *set, uint32_t reset, uint8_t *counts, int32_t pieceCount);
// Every count halved, except that 0 and 1 stay.
int BitBase_HalveAvailability(BitBaseStruct *set, uint8_t *counts, int32_t size);
// Per piece: Good peers that have it, and Good peers whose first request with us is for it.
int BitBase_GetDensity(BitBaseStruct *set, int32_t pieceCount, uint32_t *availability, uint32_t *inFlight);
int BitBase_CountUsefulPieces(BitBaseStruct *set, int32_t *count);
// A Good connection other than peer whose first requested piece peer's peer has and that
// delivers blocks at most half as fast; holder is null when none fits.
int BitBase_FindPieceHolder(BitBaseStruct *set, BitPeerStruct *peer, BitPeerStruct **holder);
// Members with at least one request outstanding.
int BitBase_CountIdlePeers(BitBaseStruct *set, int32_t *count);
int BitBase_PrintStatus(BitBaseStruct *set);
