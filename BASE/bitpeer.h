// Peer connection: one BitTorrent peer-wire connection of one download, with the remote peer's
// piece map, both sides' choke and interest flags, our request queue to the peer (mirrored into
// the content's reserved set) and the peer's queue to us. The peer set owns its connections and
// drives them on the engine thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct BigIntStruct;
struct BitBaseStruct;
struct BitFieldStruct;
struct ContentStruct;
struct KeyExchangeStruct;
struct RandomStruct;
struct ManagerStruct;
struct ManagerMemberStruct;
struct SliceListStruct;
struct StreamStruct;
struct TransportStruct;

enum BitPeerState : uint8_t {
  kBitPeerInactive = 0,
  kBitPeerContact = 1,
  kBitPeerIdentify = 2,
  kBitPeerHandoff = 3,
  kBitPeerSelect = 4,
  kBitPeerKeyExchange = 5,
  kBitPeerNegotiate = 6,
  kBitPeerGood = 7,
  kBitPeerFailure = 10,
  kBitPeerClose = 11,
};

constexpr int kBitPeerTextSize = 320;
constexpr int kBitPeerIdSize = 20;
constexpr int kBitPeerAllowedFastSlots = 16;
// Requests a peer may keep queued with us; more are ignored (or rejected with Fast).
constexpr int32_t kBitPeerMaxPeerRequests = 2000;

struct BitPeerAllowedFastStruct {
  uint32_t Piece;
  uint32_t Active;
};

struct BitPeerStruct {
  const char *ClassCheck;
  uint32_t Verbose;
  uint32_t RequestMode;
  uint32_t HaveSuppression;
  uint32_t ReleaseOnChoke;
  uint32_t PeerLog;
  uint32_t Flow;
  uint32_t Fast;
  int32_t MaxRequests;
  uint32_t HandshakeSent;
  uint8_t PeerId[kBitPeerIdSize];
  // Written by the engine thread, summed by the client's threads (BitBase_GetTotals).
  std::atomic<uint64_t> Sent;
  std::atomic<uint64_t> Received;
  std::atomic<uint64_t> Confirmed;
  std::atomic<uint64_t> Corrupt;
  std::atomic<uint64_t> Discarded;
  double ConnectTime;
  double LastReceive;
  double LastPiece;
  double ReceiveInterval;
  double SendInterval;
  double DownloadActivity;
  double UploadActivity;
  double UnchokedByPeerAt;
  double WeUnchokedAt;
  double UnchokedByPeerTotal;
  double WeUnchokedTotal;
  uint8_t KeepAliveSent;
  uint8_t State;
  uint32_t HandshakeCounted;
  TransportStruct *Transport;
  uint8_t PeerChokesUs;
  uint8_t PeerInterested;
  uint8_t WeChokePeer;
  uint8_t WeInterested;
  BitPeerAllowedFastStruct AllowedFast[kBitPeerAllowedFastSlots];
  int32_t AllowedFastCount;
  int32_t ReceivedSinceUnchoke;
  int32_t Errors;
  int32_t CorruptPieces;
  int32_t GoodPieces;
  int32_t BadPieces;
  uint32_t SeedingMode;
  char Status[kBitPeerTextSize];
  int32_t LastPickedPiece;
  uint32_t ContinuedPick;
  uint32_t Rebuilding;
  SliceListStruct *RequestQueue;
  SliceListStruct *PeerRequestQueue;
  int32_t KeyExchangePhase;
  int32_t ScannedLength;
  BigIntStruct *Prime;
  BigIntStruct *PrivateKey;
  BigIntStruct *PublicKey;
  BigIntStruct *PeerPublicKey;
  BigIntStruct *SharedSecret;
  uint8_t VerificationConstant[8];
  BitFieldStruct *ScratchMap;
  BitFieldStruct *AdvertisedMap;
  BitFieldStruct *PeerMap;
  // Pieces this peer rejected since it last unchoked us: not asked of it again until then.
  BitFieldStruct *RejectedMap;
  BitFieldStruct *PickMap;  // the peer's pieces less the rejected ones, for the picker
  // Set while the read handler takes a batch of messages: the requests its blocks free are
  // appended as they arise and leave in one write at its end, not in one write each.
  uint32_t HoldRequestFlush;
  StreamStruct *Stream;
  ManagerStruct *Manager;
  BaseStruct *Base;
  BitBaseStruct *BitBase;
  ContentStruct *Content;
  KeyExchangeStruct *Exchange;  // owned; the key-exchange state and numbers of encrypted kinds
  RandomStruct *Random;         // owned; pads of the key exchange
};

int BitPeer_Open(BitPeerStruct **peer);
int BitPeer_Close(BitPeerStruct **peer);
int BitPeer_IsValid(const void *pointer);
// Once (fatal on a second call); sizes the piece maps to the content's piece count and mirrors
// our request queue into the content's reserved set.
int BitPeer_SetParent(BitPeerStruct *peer, BaseStruct *base);
int BitPeer_SetPeerSet(BitPeerStruct *peer, BitBaseStruct *set);
int BitPeer_GetState(BitPeerStruct *peer, uint8_t *state);
int BitPeer_GetStateName(BitPeerStruct *peer, char *text, int size);
int BitPeer_SetState(BitPeerStruct *peer, uint8_t state);
int BitPeer_SetRequestMode(BitPeerStruct *peer, uint32_t mode);
int BitPeer_GetPeerBitfield(BitPeerStruct *peer, BitFieldStruct **bitfield);
int BitPeer_GetRequestQueue(BitPeerStruct *peer, SliceListStruct **list);
int BitPeer_LogUnchecked(BitPeerStruct *peer, const char *format, ...);
template <typename... Args>
inline int BitPeer_Log(BitPeerStruct *peer, FormatOf<Args...> format, Args... args) {
  return BitPeer_LogUnchecked(peer, format.Text, orvo_format::Pass(args)...);
}
// Does nothing once the connection is in Failure or Close; hands our outstanding requests back
// to the picker and ends in Failure (failure 1) or Close.
int BitPeer_CloseConnection(BitPeerStruct *peer, const char *reason, int failure);

// Our have set lacks a piece the peer has / the peer lacks one we have.
int BitPeer_WeNeedPieces(BitPeerStruct *peer);
int BitPeer_PeerNeedsPieces(BitPeerStruct *peer);
// The transport is owned by the connection from here on.
int BitPeer_SetTransport(BitPeerStruct *peer, TransportStruct *transport);
int BitPeer_GetStream(BitPeerStruct *peer, StreamStruct **stream);
// The transport came from an accept; 0 without a transport.
int BitPeer_IsIncoming(BitPeerStruct *peer);
// Receives what the transport has; 1 when that worked and input is buffered.
int BitPeer_HasInput(BitPeerStruct *peer);
// Sends buffered output; 1 when none is left unsent.
int BitPeer_FlushOutput(BitPeerStruct *peer);
// Receives what the transport has; 0 when the connection failed or ended.
int BitPeer_ReceiveInput(BitPeerStruct *peer);
// The message trace: direction 1 received, 2 sent.
int BitPeer_LogMessage(BitPeerStruct *peer, int direction, int id, const char *detail);

// ---- messages (bitpeer_messages.cpp) ----
// 1 keeps the connection, 0 closes it.
int BitPeer_ReadHandler(BitPeerStruct *peer);
// Handles the whole message at the front of the input.
int BitPeer_ReadMessage(BitPeerStruct *peer);
// 0 choke, 1 unchoke, 2 interested, 3 not interested; nothing is sent when the flag stands.
int BitPeer_SendFlow(BitPeerStruct *peer, int flow);
int BitPeer_SendKeepAlive(BitPeerStruct *peer);
// One block of a Piece message; data holds length bytes.
int BitPeer_ReceivePiece(BitPeerStruct *peer, int32_t piece, int32_t offset, int32_t length, const uint8_t *data);
int BitPeer_CompletePiece(BitPeerStruct *peer, int32_t piece);
// Pieces the peer lets us request while it chokes us: at most 15, inside the torrent.
int BitPeer_AddAllowedFast(BitPeerStruct *peer, int32_t piece);
int BitPeer_IsAllowedFast(BitPeerStruct *peer, int32_t piece);
int BitPeer_IsAllowedFastActive(BitPeerStruct *peer, int32_t piece);
int BitPeer_InternalSendFastReject(BitPeerStruct *peer, int32_t piece, int32_t offset, int32_t length);

// ---- handshake (bitpeer_handshake.cpp) ----
enum BitPeerFlow : uint32_t {
  kBitPeerFlowNormal = 1,
  kBitPeerFlowMunge = 2,
  kBitPeerFlowPlainText = 4,
  kBitPeerFlowPE = 8,
};
int BitPeer_SetFlowType(BitPeerStruct *peer, uint32_t flow);
// "Normal", "PE", "Munge", "PlainText" joined by "/"; "All" for every bit.
int BitPeer_GetFlowName(BitPeerStruct *peer, char *text, int size);
int BitPeer_FlowName(uint32_t flow, char *text, int size);
// Writes our handshake once per connection.
int BitPeer_SendHandshake(BitPeerStruct *peer);
int BitPeer_StartHandshake(BitPeerStruct *peer, uint8_t nextState);
// Incoming Normal or Munge: 1 while the start of the peer's handshake matches (state set once
// 48 bytes are in), 0 to fail.
int BitPeer_SyncHandshake(BitPeerStruct *peer, uint8_t nextState);
// 1 when done or waiting for more, 0 to fail.
int BitPeer_ReadHandshake(BitPeerStruct *peer, uint8_t nextState);
// A length other than 20 stores nothing.
int BitPeer_SetPeerId(BitPeerStruct *peer, const uint8_t *id, int length);
int BitPeer_PeerIdToText(const uint8_t *id, int hexOnly, char *text, int size);
// Another connection of the download in state Good already speaks with that id.
int BitPeer_IsAddressConnected(BitPeerStruct *peer, const uint8_t *peerId);
// Our piece map after the handshake (BitField, HaveAll or HaveNone) and, with Fast, the
// allowed-fast set with its suggestions.
int BitPeer_SendBitfield(BitPeerStruct *peer);
int BitPeer_GenerateFastSet(BitPeerStruct *peer);
// The piece is in the allowed-fast set we give this peer (the one it may ask for while choked).
int BitPeer_IsInOwnFastSet(BitPeerStruct *peer, int32_t piece);
// Encrypted kinds (PE or PlainText): a fresh key pair from the system's random source and the
// exchange set up for our side; our handshake travels inside it.
int BitPeer_SetupKeyExchange(BitPeerStruct *peer, int incoming);
// One step of the exchange; the state becomes nextState once it is complete (the flow is then
// the kind chosen). 0 on a failure.
int BitPeer_KeyExchange(BitPeerStruct *peer, uint8_t nextState);
// Keys one buffer of the connection ("keyA" or "keyB") from its exchange's shared secret and
// the torrent; 0 for a connection without a key exchange.
int BitPeer_SetupRC4(BitPeerStruct *peer, const char *name, struct BufferIOStruct *buffer);
// An incoming connection, on each of the manager's passes: 1 while waiting or once identified
// (member set to the download's slot, with a reference the caller gives back; the flow is the
// kind found, and an encrypted one is left in KeyExchange for the download's peer set), 0 to drop.
int BitPeer_Identify(BitPeerStruct *peer, ManagerStruct *manager, ManagerMemberStruct **member);
// The allowed-fast set of a peer address: k indices below n (all pieces when n < k).
int BitPeer_GenerateFastSetIndices(uint32_t *set, int32_t *count, int32_t k, int32_t n, const uint8_t *infoHash,
                                   const uint8_t *address);

// ---- request queue (bitpeer_requests.cpp) ----
// 0 only when the connection must close (a failed write, or two complete sides).
int BitPeer_UpdateInterest(BitPeerStruct *peer);
int BitPeer_SendRequests(BitPeerStruct *peer, int respectChoke);
// 1 when the picker queued a piece and its requests went out.
int BitPeer_RefillRequests(BitPeerStruct *peer);
int BitPeer_QueueAllowedFastPieces(BitPeerStruct *peer);
int BitPeer_ComputeRequestDepth(BitPeerStruct *peer);
// Sends the blocks the peer asked for; 0 on a read or write failure.
int BitPeer_ServeRequests(BitPeerStruct *peer);
int BitPeer_WriteHandler(BitPeerStruct *peer);
// Drops every request for the piece; requests already sent need a Cancel each.
int BitPeer_CancelPiece(BitPeerStruct *peer, int32_t piece);
// Drops every outstanding request; 0 when a Cancel could not be written.
int BitPeer_CancelRequests(BitPeerStruct *peer);
// Our outstanding requests go to the picker's partial list.
int BitPeer_HandOffRequests(BitPeerStruct *peer);
// The peer rejected a block of the piece: it is not asked of this peer again until the peer
// unchokes us, and once no block of it is outstanding here its blocks go back to the picker.
int BitPeer_RejectPiece(BitPeerStruct *peer, int32_t piece);

// ---- the connection's own interface to the other modules (bitpeer_access.cpp) ----
// Settings, plain stores that the peer set makes on a new connection.
int BitPeer_SetVerbose(BitPeerStruct *peer, uint32_t on);
int BitPeer_SetHaveSuppression(BitPeerStruct *peer, uint32_t on);
int BitPeer_GetHaveSuppression(BitPeerStruct *peer, uint32_t *on);
// Each log line also goes to the connection's own log file.
int BitPeer_SetLogging(BitPeerStruct *peer, uint32_t on);
int BitPeer_SetMaxRequests(BitPeerStruct *peer, int32_t count);
int BitPeer_SetReleaseOnChoke(BitPeerStruct *peer, uint32_t on);
int BitPeer_SetSeedingMode(BitPeerStruct *peer, uint32_t mode);
int BitPeer_GetFlowType(BitPeerStruct *peer, uint32_t *flow);
int BitPeer_GetTransport(BitPeerStruct *peer, TransportStruct **transport);
// Bytes of block data, in this order.
int BitPeer_GetTotals(BitPeerStruct *peer, uint64_t *received, uint64_t *sent, uint64_t *confirmed,
                      uint64_t *corrupt, uint64_t *discarded);
// Entries of our request queue and of the peer's.
int BitPeer_GetQueueCounts(BitPeerStruct *peer, int32_t *ours, int32_t *theirs);
int BitPeer_GetConnectTime(BitPeerStruct *peer, double *seconds);
// The last message other than a keep-alive.
int BitPeer_GetLastReceiveTime(BitPeerStruct *peer, double *seconds);
int BitPeer_GetLastPieceTime(BitPeerStruct *peer, double *seconds);
int BitPeer_GetActivityTimes(BitPeerStruct *peer, double *download, double *upload);
// Running means of the seconds between blocks received and sent.
int BitPeer_GetBlockIntervals(BitPeerStruct *peer, double *receive, double *send);
// 0: never unchoked.
int BitPeer_GetUnchokeTimes(BitPeerStruct *peer, double *unchokedByPeerAt, double *weUnchokedAt);
// Seconds each side kept the other unchoked, the running interval included for a side that is
// unchoked now.
int BitPeer_GetUnchokedDurations(BitPeerStruct *peer, double *byPeer, double *byUs);
// The flags themselves, 1 or 0.
int BitPeer_IsPeerInterested(BitPeerStruct *peer);
int BitPeer_IsPeerChoking(BitPeerStruct *peer);
int BitPeer_IsInterested(BitPeerStruct *peer);
int BitPeer_IsChoking(BitPeerStruct *peer);
