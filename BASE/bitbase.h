// Peer set of one download: its connections, walked on the engine thread. Only what the piece
// picker and the peer connection call is here so far: membership, the idle count, the hand-off
// holder and the availability counts for the scarcity order.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct BitPeerStruct;
struct PieceStruct;

constexpr int kBitBaseMaxAvailability = 250;

struct BitBaseStruct {
  const char *ClassCheck;
  BaseStruct *Base;
  PieceStruct *Picker;  // the download's picker, not owned
  BitPeerStruct **Members;
  int32_t MemberCount;
  int32_t MemberCapacity;
  uint8_t LocalPeerId[20];  // ours, as every handshake of the download sends it
  uint32_t FastOffered;     // the Fast extension is offered and accepted on new handshakes
};

int BitBase_Open(BitBaseStruct **set);
// Closes every member still held.
int BitBase_Close(BitBaseStruct **set);
int BitBase_SetParent(BitBaseStruct *set, BaseStruct *base);
// The set owns the connection from here on.
// The picker that takes back the requests of stopping connections.
int BitBase_SetPicker(BitBaseStruct *set, PieceStruct *picker);
int BitBase_GetPicker(BitBaseStruct *set, PieceStruct **picker);
// Our peer id and whether the Fast extension may be offered, for the handshakes.
int BitBase_SetLocalPeerId(BitBaseStruct *set, const uint8_t *id);
int BitBase_SetFastOffered(BitBaseStruct *set, uint32_t on);
int BitBase_AddMember(BitBaseStruct *set, BitPeerStruct *peer);
int BitBase_GetMemberCount(BitBaseStruct *set, int32_t *count);
// Members by position, 0 .. count - 1; 0 past the end.
int BitBase_GetMemberPeer(BitBaseStruct *set, int32_t index, BitPeerStruct **peer);
// Connections whose request list is empty.
int BitBase_CountIdlePeers(BitBaseStruct *set, int32_t *count);
// A connection in state Good, other than peer, with a non-empty request list whose first piece
// peer has, that is slower to deliver blocks than peer: a queue only moves towards a faster
// connection, so two connections never pass one back and forth. other is null when none fits.
int BitBase_FindPieceHolder(BitBaseStruct *set, BitPeerStruct *peer, BitPeerStruct **other);
// One byte per piece: the number of open connections that have it, at most 250 (all counts
// halved, non-zero ones kept at least 1, after a connection's pass that took one above 250).
int BitBase_AddAvailability(BitBaseStruct *set, uint32_t reset, uint8_t *counts, int32_t pieceCount);
// A newly verified piece is announced to every connection in state Good.
int BitBase_QueueHave(BitBaseStruct *set, int32_t piece);
// Shifts every count right by one bit, except that 0 and 1 stay.
int BitBase_HalveAvailability(BitBaseStruct *set, uint8_t *counts, int32_t size);

// ---- the swarm side: activity, service pass, figures, incoming hand-off ----------------------
// (bodies in bitbase_pending.cpp until the peer set's service loop lands)

int BitBase_SetActive(BitBaseStruct *set, uint32_t on);
int BitBase_IsActive(BitBaseStruct *set, uint32_t *on);
// One pass on the engine thread.
int BitBase_Process(BitBaseStruct *set);
// Bytes per second, 0 = none.
int BitBase_SetRateLimits(BitBaseStruct *set, uint32_t receive, uint32_t send);
int BitBase_SetChunkSelection(BitBaseStruct *set, uint32_t mode);
int BitBase_GetTotals(BitBaseStruct *set, uint64_t *received, uint64_t *sent, uint64_t *confirmed, uint64_t *corrupt,
                      uint64_t *discarded);
int BitBase_GetReadRates(BitBaseStruct *set, double *current, double *average, double *peak);
int BitBase_GetWriteRates(BitBaseStruct *set, double *current, double *average, double *peak);
// Connections ever added, by direction.
int BitBase_GetTransferTotals(BitBaseStruct *set, uint64_t *incoming, uint64_t *outgoing);
// Current connections, by direction.
int BitBase_CountConnections(BitBaseStruct *set, uint64_t *incoming, uint64_t *outgoing);
// Connections still in their connect phase.
int BitBase_CountConnecting(BitBaseStruct *set, int32_t *count);
// An incoming connection whose handshake named this download; 1 when it joined the set (the set
// owns it from then on), 0 leaves it with the caller.
int BitBase_AcceptPeer(BitBaseStruct *set, const uint8_t *infoHash, BitPeerStruct *peer);
int BitBase_PrintStatus(BitBaseStruct *set);
