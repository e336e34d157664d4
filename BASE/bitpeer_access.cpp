// Peer connection, its own interface to the other modules: the settings the peer set hands to a
// new connection, and the flags, totals and times the peer set, the picker and the client's
// controls read. The record's fields stay the connection's; everyone else comes through here.
#include "BASE/bitpeer.h"
#include "BASE/slice.h"

// Gives other modules controlled access to a connection's record, so that they need not touch its
// fields. Three macros generate the plain setters and getters and a fourth the flag queries; the
// remaining functions are written out because they return a pointer, atomic counters, list lengths
// or a computed duration. Each one checks the handle against the tag declared here before it reads
// a field, and there is no required order between calls.
extern const char kBitPeerTag[];

// The pointer is lent, not handed over: the connection goes on owning the transport. It can be
// null, a case the handshake code tests for before it asks for the remote address.
int BitPeer_GetTransport(BitPeerStruct *peer, TransportStruct **transport) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(transport);
  *transport = peer->Transport;
  return 1;
}

// ---- settings: plain stores -----------------------------------------------------------------

#define BITPEER_STORE(name, field, Type)      \
  int name(BitPeerStruct *peer, Type value) { \
    CORE_CHECK_HANDLE(peer, kBitPeerTag);     \
    peer->field = value;                      \
    return 1;                                 \
  }
// Values are stored unchecked and act when other code next reads the field. SeedingMode is read
// when BitPeer_SendBitfield builds the map, so a later store does not change what was announced; a
// later MaxRequests store replaces the cap that BitPeer_SetPeerId may have set.
BITPEER_STORE(BitPeer_SetVerbose, Verbose, uint32_t)
BITPEER_STORE(BitPeer_SetHaveSuppression, HaveSuppression, uint32_t)
BITPEER_STORE(BitPeer_SetLogging, PeerLog, uint32_t)
BITPEER_STORE(BitPeer_SetMaxRequests, MaxRequests, int32_t)
BITPEER_STORE(BitPeer_SetReleaseOnChoke, ReleaseOnChoke, uint32_t)
BITPEER_STORE(BitPeer_SetSeedingMode, SeedingMode, uint32_t)
#undef BITPEER_STORE

// ---- queries --------------------------------------------------------------------------------

#define BITPEER_LOAD(name, field, Type)        \
  int name(BitPeerStruct *peer, Type *value) { \
    CORE_CHECK_HANDLE(peer, kBitPeerTag);      \
    CORE_CHECK_POINTER(value);                 \
    *value = peer->field;                      \
    return 1;                                  \
  }
BITPEER_LOAD(BitPeer_GetHaveSuppression, HaveSuppression, uint32_t)
BITPEER_LOAD(BitPeer_GetFlowType, Flow, uint32_t)
BITPEER_LOAD(BitPeer_GetConnectTime, ConnectTime, double)
BITPEER_LOAD(BitPeer_GetLastReceiveTime, LastReceive, double)
BITPEER_LOAD(BitPeer_GetLastPieceTime, LastPiece, double)
#undef BITPEER_LOAD

#define BITPEER_LOAD_PAIR(name, first, second, Type)                 \
  int name(BitPeerStruct *peer, Type *firstValue, Type *secondValue) { \
    CORE_CHECK_HANDLE(peer, kBitPeerTag);                            \
    CORE_CHECK_POINTER(firstValue);                                  \
    CORE_CHECK_POINTER(secondValue);                                 \
    *firstValue = peer->first;                                       \
    *secondValue = peer->second;                                     \
    return 1;                                                        \
  }
BITPEER_LOAD_PAIR(BitPeer_GetActivityTimes, DownloadActivity, UploadActivity, double)
BITPEER_LOAD_PAIR(BitPeer_GetBlockIntervals, ReceiveInterval, SendInterval, double)
BITPEER_LOAD_PAIR(BitPeer_GetUnchokeTimes, UnchokedByPeerAt, WeUnchokedAt, double)
#undef BITPEER_LOAD_PAIR

int BitPeer_GetTotals(BitPeerStruct *peer, uint64_t *received, uint64_t *sent, uint64_t *confirmed,
                      uint64_t *corrupt, uint64_t *discarded) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  uint64_t *out[5] = {received, sent, confirmed, corrupt, discarded};
  // All five pointers are checked before the first store. Each counter is then loaded atomically
  // on its own, so the five values need not belong to one instant while the engine thread is
  // adding to them.
  for (uint64_t *pointer : out) CORE_CHECK_POINTER(pointer);
  *received = peer->Received;
  *sent = peer->Sent;
  *confirmed = peer->Confirmed;
  *corrupt = peer->Corrupt;
  *discarded = peer->Discarded;
  return 1;
}

int BitPeer_GetQueueCounts(BitPeerStruct *peer, int32_t *ours, int32_t *theirs) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(ours);
  CORE_CHECK_POINTER(theirs);
  *ours = *theirs = 0;
  Slice_GetCount(peer->RequestQueue, ours);
  Slice_GetCount(peer->PeerRequestQueue, theirs);
  return 1;
}

// With a total of 120 seconds, an unchoke at 1000 and the clock at 1030, an open side reports 150
// and a choked one 120. An unchoke time of 0 means there was none; without that test the whole
// clock value would be added.
int BitPeer_GetUnchokedDurations(BitPeerStruct *peer, double *byPeer, double *byUs) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(byPeer);
  CORE_CHECK_POINTER(byUs);
  double now = Time_GetSeconds();
  // The running interval counts only for the side that is unchoked now.
  *byPeer = peer->UnchokedByPeerTotal;
  if (!peer->PeerChokesUs && peer->UnchokedByPeerAt > 0) *byPeer += now - peer->UnchokedByPeerAt;
  *byUs = peer->WeUnchokedTotal;
  if (!peer->WeChokePeer && peer->WeUnchokedAt > 0) *byUs += now - peer->WeUnchokedAt;
  return 1;
}

// The result is the flag itself, not the success code that the functions above return, so 0 here
// is an ordinary answer.
#define BITPEER_FLAG(name, field)          \
  int name(BitPeerStruct *peer) {          \
    CORE_CHECK_HANDLE(peer, kBitPeerTag);  \
    return peer->field != 0 ? 1 : 0;       \
  }
BITPEER_FLAG(BitPeer_IsPeerInterested, PeerInterested)
BITPEER_FLAG(BitPeer_IsPeerChoking, PeerChokesUs)
BITPEER_FLAG(BitPeer_IsInterested, WeInterested)
BITPEER_FLAG(BitPeer_IsChoking, WeChokePeer)
#undef BITPEER_FLAG
