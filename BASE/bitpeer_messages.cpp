// Peer connection, reading side: every message a peer sends in state Good is checked against
// its exact length and our state, traced and acted on. Lengths, indexes and offsets from the
// peer are checked before use; a hostile message fails only its own connection. Legal races of
// standard peers (requests in flight when we choked, cancels and blocks crossing ours) cost no
// error count.
#include "BASE/alert.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/bufferio.h"
#include "BASE/content.h"
#include "BASE/picker.h"
#include "BASE/slice.h"
#include "BASE/stream.h"
#include "runtime/bitfield.h"

namespace {

constexpr int32_t kBitPeerMaxErrors = 64;
constexpr int32_t kBitPeerAllowedFastLimit = 15;
constexpr int32_t kPieceHeader = 9;  // id, index, begin
constexpr int32_t kBitPeerReadBudget = 1 << 20;  // bytes one connection may take in one pass
constexpr int kBitPeerRequestBatch = 4;          // receives with blocks per write of requests

uint32_t ReadWord(const uint8_t *bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

int32_t PieceCount(BitPeerStruct *peer) {
  int32_t count = 0;
  Content_GetPieceCount(peer->Content, &count);
  return count;
}

int32_t Missing(BitPeerStruct *peer) {
  return peer->PeerMap->BitCount - peer->PeerMap->SetCount;
}

// Both sides complete and the peer set closes seeds: the connection has nothing left to do.
int BothComplete(BitPeerStruct *peer) {
  uint32_t closeSeeds = 0;
  if (peer->BitBase == nullptr || !BitBase_GetCloseSeeds(peer->BitBase, &closeSeeds) || !closeSeeds) return 0;
  if (!BitField_IsFull(peer->PeerMap)) return 0;
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(peer->Content, &have);
  Content_LockState(peer->Content);
  int full = BitField_IsFull(have);
  Content_UnlockState(peer->Content);
  return full;
}

int ReadInterested(BitPeerStruct *peer) {
  peer->PeerInterested = 1;
  uint32_t instant = 0;
  int32_t unchoked = 0, slots = 0;
  if (peer->BitBase != nullptr) {
    BitBase_GetRegularUnchokeSlots(peer->BitBase, &slots);
    BitBase_CountUnchoked(peer->BitBase, &unchoked);
    BitBase_IsInstantUnchoke(peer->BitBase, &instant);
  }
  BitPeer_Log(peer, "[Read]  Interested (Successful %d:%d:%d)", instant, unchoked, slots);
  if (instant == 1 && unchoked < slots && !BitPeer_SendFlow(peer, kStreamUnchoke)) {
    BitPeer_Log(peer, "[Read]  Interested (Failed; available unchoke)");
    return 0;
  }
  return 1;
}

int Reject(BitPeerStruct *peer, uint32_t piece, uint32_t offset, uint32_t length) {
  return BitPeer_InternalSendFastReject(peer, static_cast<int32_t>(piece), static_cast<int32_t>(offset),
                                        static_cast<int32_t>(length));
}

int ReadChoke(BitPeerStruct *peer) {
  peer->PeerChokesUs = 1;
  if (peer->Fast) return 1;  // outstanding requests are rejected or served by the peer
  Slice_ResetStates(peer->RequestQueue);
  double now = Time_GetSeconds();
  if (peer->UnchokedByPeerAt > 0) peer->UnchokedByPeerTotal += now - peer->UnchokedByPeerAt;
  int32_t queued = 0;
  Slice_GetCount(peer->RequestQueue, &queued);
  BitPeer_Log(peer, "[Read]  Choke (Successful, %d slices in queue, %d received, unchoked total %d secs)", queued,
              peer->ReceivedSinceUnchoke, static_cast<int>(peer->UnchokedByPeerTotal));
  if (peer->ReleaseOnChoke) BitPeer_HandOffRequests(peer);
  return 1;
}

int ReadUnchoke(BitPeerStruct *peer) {
  peer->PeerChokesUs = 0;
  BitField_ClearAll(peer->RejectedMap);  // a fresh unchoke: everything may be asked again
  peer->ReceivedSinceUnchoke = 0;
  peer->UnchokedByPeerAt = Time_GetSeconds();
  int32_t queued = 0;
  Slice_GetCount(peer->RequestQueue, &queued);
  BitPeer_Log(peer, "[Read]  Unchoke (Successful, %d slices in queue)", queued);
  if (queued > 0) {
    // With Fast a choke keeps our requests outstanding (the peer serves or rejects each), so
    // asking for them again would fetch every such block twice.
    if (!peer->Fast) Slice_ResetStates(peer->RequestQueue);
    return BitPeer_SendRequests(peer, 1);
  }
  return BitPeer_UpdateInterest(peer);
}

int ReadHave(BitPeerStruct *peer, const uint8_t *payload) {
  uint32_t index = ReadWord(payload);
  uint32_t count = static_cast<uint32_t>(PieceCount(peer));
  if (index >= count) {
    BitPeer_Log(peer, "[Read]  Have (Failed; Index invalid (%d >= %d)", index, count);
    return 0;
  }
  if (BitField_IsSet(peer->PeerMap, static_cast<int>(index))) {
    BitPeer_Log(peer, "[Read]  Have (Index already set as having (%d))", index);
    return 1;
  }
  BitField_Set(peer->PeerMap, static_cast<int>(index));
  if (BothComplete(peer)) {
    BitPeer_Log(peer, "[Read]  Have (Disconnect; Both peers complete %d)", index);
    return 0;
  }
  BitPeer_Log(peer, "[Read]  Have (Successful %d, %d left)", index, Missing(peer));
  return BitPeer_UpdateInterest(peer);
}

int ReadBitField(BitPeerStruct *peer, const uint8_t *payload, uint32_t length) {
  int bytes = peer->PeerMap->ByteCount;
  if (length != 1u + static_cast<uint32_t>(bytes)) {
    BitPeer_Log(peer, "[Read]  BitField (Failed; Message length (%d != %d)", length - 1, bytes);
    return 0;
  }
  // Some clients (aria2) send a whole bit field again instead of a run of Haves; it replaces
  // what the peer had, and availability is counted from the maps afresh on every pass.
  if (peer->PeerMap->SetCount > 0) {
    BitPeer_Log(peer, "[Read]  BitField (Replacing %d pieces)", peer->PeerMap->SetCount);
  }
  BitField_SetBytes(peer->PeerMap, payload, bytes);
  if (BothComplete(peer)) {
    BitPeer_Log(peer, "[Read]  BitField (Disconnect; Both peers complete)");
    return 0;
  }
  BitPeer_Log(peer, "[Read]  BitField (Successful; needs %d pieces)", Missing(peer));
  return BitPeer_UpdateInterest(peer);
}

int ReadRequest(BitPeerStruct *peer, const uint8_t *payload) {
  uint32_t index = ReadWord(payload), begin = ReadWord(payload + 4), length = ReadWord(payload + 8);
  int fail = 0;
  if (!peer->PeerInterested) {
    BitPeer_Log(peer, "[Read]  Request (Failed; BitPeer not interested %d:%d:%d)", index, begin, length);
    fail = 1;
  } else if (index >= static_cast<uint32_t>(PieceCount(peer))) {
    BitPeer_Log(peer, "[Read]  Request (Failed; Not valid %d:%d:%d)", index, begin, length);
    fail = 1;
  } else if (!Content_HasPiece(peer->Content, static_cast<int32_t>(index))) {
    BitPeer_Log(peer, "[Read]  Request (Failed; Not available %d:%d:%d)", index, begin, length);
    fail = 1;
  } else if (begin > 0x7FFFFFFFu || length > 0x7FFFFFFFu ||
             !Slice_IsValid(peer->PeerRequestQueue, static_cast<int32_t>(index), static_cast<int32_t>(begin),
                            static_cast<int32_t>(length))) {
    BitPeer_Log(peer, "[Read]  Request (Failed; Not valid %d:%d:%d)", index, begin, length);
    fail = 1;
  }
  if (fail) {
    if (peer->Fast) Reject(peer, index, begin, length);
    return 0;
  }
  int32_t piece = static_cast<int32_t>(index), offset = static_cast<int32_t>(begin), size = static_cast<int32_t>(length);
  SliceStruct *existing = nullptr;
  int duplicate = Slice_Find(peer->PeerRequestQueue, &existing, piece, offset, size);
  // While we choke, only the allowed-fast set we gave the peer is served; the list the peer
  // sent us names what we may ask of it, never what it may take from us.
  if (peer->WeChokePeer && !(peer->Fast && BitPeer_IsInOwnFastSet(peer, piece))) {
    // A request that crossed our choke: standard peers send them at every rotation.
    BitPeer_Log(peer, "[Read]  Request (Failed; BitPeer is choked %d:%d:%d)", index, begin, length);
    if (peer->Fast) return BitPeer_InternalSendFastReject(peer, piece, offset, size);
    return 1;
  }
  if (duplicate) {
    peer->Errors++;
    BitPeer_Log(peer, "[Read]  Request (Failed; Duplicate %d:%d:%d)", index, begin, length);
    if (peer->Fast) return BitPeer_InternalSendFastReject(peer, piece, offset, size);
    return 1;
  }
  int32_t queued = 0;
  Slice_GetCount(peer->PeerRequestQueue, &queued);
  if (queued >= kBitPeerMaxPeerRequests) {
    BitPeer_Log(peer, "[Read]  Request (Failed; Queue full %d:%d:%d)", index, begin, length);
    if (peer->Fast) return BitPeer_InternalSendFastReject(peer, piece, offset, size);
    return 1;
  }
  if (!Slice_Add(peer->PeerRequestQueue, piece, offset, size) ||
      !Slice_Find(peer->PeerRequestQueue, &existing, piece, offset, size)) {
    BitPeer_Log(peer, "[Read]  Request (Failed; Unable to add %d:%d:%d)", index, begin, length);
    return 0;
  }
  Slice_SetState(peer->PeerRequestQueue, existing, kSliceRequested);
  peer->UploadActivity = Time_GetSeconds();
  BitPeer_Log(peer, "[Read]  Request (Successful %d:%d:%d)", index, begin, length);
  return 1;
}

int ReadPiece(BitPeerStruct *peer, const uint8_t *payload, uint32_t length) {
  uint32_t index = ReadWord(payload), begin = ReadWord(payload + 4);
  uint32_t size = length - kPieceHeader;
  if (Slice_IsEmpty(peer->RequestQueue)) {
    // A block that crossed our cancel or hand-off: dropped, not counted.
    BitPeer_Log(peer, "[Read]  Piece (Failed; Nothing in queue %d %d:%d:%d)", peer->Errors, index, begin, size);
    peer->Discarded += size;
    if (peer->Fast) Reject(peer, index, begin, size);
    return 1;
  }
  if (!peer->WeInterested) {
    peer->Errors++;
    BitPeer_Log(peer, "[Read]  Piece (Failed; BitPeer not interested %d %d:%d:%d)", peer->Errors, index, begin, size);
    if (peer->Fast) Reject(peer, index, begin, size);
    return 1;
  }
  if (index > 0x7FFFFFFFu || begin > 0x7FFFFFFFu ||
      (peer->Fast && !Slice_ContainsPiece(peer->RequestQueue, static_cast<int32_t>(index)))) {
    peer->Discarded += size;
    if (peer->Fast) Reject(peer, index, begin, size);
    return 1;
  }
  peer->ReceivedSinceUnchoke++;
  int32_t queued = 0, requested = 0;
  Slice_GetCount(peer->RequestQueue, &queued);
  Slice_GetRequestedCount(peer->RequestQueue, &requested);
  BitPeer_Log(peer, "[Read]  Piece (Successful %d:%d:%d  Left %d:%d)", index, begin, size, queued - 1, requested);
  if (!BitPeer_ReceivePiece(peer, static_cast<int32_t>(index), static_cast<int32_t>(begin), static_cast<int32_t>(size),
                             payload + 8)) {
    return 0;
  }
  // Re-evaluating interest after every block keeps the pipeline full (with Fast it sends the
  // next requests at once) instead of letting it drain until the pass's write handler.
  return BitPeer_UpdateInterest(peer);
}

int ReadCancel(BitPeerStruct *peer, const uint8_t *payload) {
  uint32_t index = ReadWord(payload), begin = ReadWord(payload + 4), length = ReadWord(payload + 8);
  SliceStruct *node = nullptr;
  int found = index <= 0x7FFFFFFFu && begin <= 0x7FFFFFFFu && length <= 0x7FFFFFFFu &&
              Slice_Find(peer->PeerRequestQueue, &node, static_cast<int32_t>(index), static_cast<int32_t>(begin),
                         static_cast<int32_t>(length));
  if (peer->Fast) {
    // The peer expects the block or a Reject for each cancel, never both.
    if (!found) return 1;
    Slice_Remove(peer->PeerRequestQueue, node);
    return Reject(peer, index, begin, length);
  }
  if (!peer->PeerInterested) {
    BitPeer_Log(peer, "[Read]  Cancel (Failed; BitPeer not interested)");
    return 0;
  }
  if (found) {
    Slice_Remove(peer->PeerRequestQueue, node);
    BitPeer_Log(peer, "[Read]  Cancel (Success %d:%d:%d)", index, begin, length);
    return 1;
  }
  // End-game cancels for blocks we have already sent: not counted.
  int32_t queued = 0;
  Slice_GetCount(peer->PeerRequestQueue, &queued);
  BitPeer_Log(peer, "[Read]  Cancel (Failed; Unable to remove %d:%d:%d %d [%d])", index, begin, length, peer->Errors,
              queued);
  return 1;
}

int ReadReject(BitPeerStruct *peer, const uint8_t *payload) {
  uint32_t index = ReadWord(payload), begin = ReadWord(payload + 4), length = ReadWord(payload + 8);
  SliceStruct *node = nullptr;
  if (index <= 0x7FFFFFFFu && begin <= 0x7FFFFFFFu && length <= 0x7FFFFFFFu &&
      Slice_Find(peer->RequestQueue, &node, static_cast<int32_t>(index), static_cast<int32_t>(begin),
                 static_cast<int32_t>(length))) {
    // The block is not lost: it waits queued until it goes back to the picker with its piece.
    Slice_SetState(peer->RequestQueue, node, kSliceQueued);
    return BitPeer_RejectPiece(peer, static_cast<int32_t>(index));
  }
  BitPeer_Log(peer, "[Read] Fast-HaveReject (Failed; Member %d not active", index);
  return 1;
}

int ReadAllowedFast(BitPeerStruct *peer, const uint8_t *payload) {
  uint32_t index = ReadWord(payload);
  if (index >= static_cast<uint32_t>(PieceCount(peer))) {
    BitPeer_Log(peer, "[Read] Fast-AllowFast (Failed; Index invalid (%d >= %d)", index, PieceCount(peer));
    return 0;
  }
  if (!Slice_ContainsPiece(peer->RequestQueue, static_cast<int32_t>(index))) {
    BitPeer_AddAllowedFast(peer, static_cast<int32_t>(index));
  }
  return BitPeer_UpdateInterest(peer);
}

// With Fast a choke rejects nothing by itself: the peer keeps each request outstanding until
// it gets the block or a Reject, so every pending one is rejected after the choke.
int ChokeWithRejects(BitPeerStruct *peer) {
  if (!Stream_WriteFlow(peer->Stream, kStreamChoke)) return 0;
  SliceStruct *node = nullptr;
  for (Slice_First(peer->PeerRequestQueue, &node); node != nullptr; Slice_Next(peer->PeerRequestQueue, node, &node)) {
    if (!BitPeer_InternalSendFastReject(peer, node->Piece, node->Offset, node->Length)) return 0;
  }
  Slice_Clear(peer->PeerRequestQueue);
  return Stream_Flush(peer->Stream);
}

// The trace of an accepted message with its numbers; its length was checked first.
void TraceReceived(BitPeerStruct *peer, int id, const uint8_t *payload) {
  char detail[64] = "";
  auto word = [payload](int at) { return static_cast<int>(ReadWord(payload + at)); };
  switch (id) {
    case kStreamHave:
    case kStreamSuggest:
    case kStreamAllowFast:
      String_Format(detail, sizeof(detail), "Index %d", word(0));
      break;
    case kStreamRequest:
    case kStreamCancel:
      String_Format(detail, sizeof(detail), "Index/Offset/Length %d/%d/%d", word(0), word(4), word(8));
      break;
    case kStreamPiece:
    case kStreamReject:
      String_Format(detail, sizeof(detail), "Index/Offset %d/%d", word(0), word(4));
      break;
    case kStreamPort:
      String_Format(detail, sizeof(detail), "Port %d", (payload[0] << 8) | payload[1]);
      break;
    default:
      break;
  }
  BitPeer_LogMessage(peer, 1, id, detail);
}

struct LengthRule {
  const char *Failure;
  uint32_t Required;  // 0: checked by the handler
  uint32_t NeedsFast;
  const char *NotEnabled;
};

const LengthRule *RuleFor(int id) {
  static const LengthRule kRules[] = {
      {"[Read]  Choke (Failed; Message length (%d != %d)", 1, 0, nullptr},
      {"[Read]  Unchoke (Failed; Message length (%d != %d)", 1, 0, nullptr},
      {"[Read]  Interested (Failed; Message length (%d != %d)", 1, 0, nullptr},
      {"[Read]  Not Interested (Failed; Message length (%d != %d)", 1, 0, nullptr},
      {"[Read]  Have (Failed; Message length (%d != %d)", 5, 0, nullptr},
      {nullptr, 0, 0, nullptr},
      {"[Read]  Request (Failed; Message length (%d != %d)", 13, 0, nullptr},
      {"[Read]  Piece (Failed; Message length (%d < %d)", 0, 0, nullptr},
      {"[Read]  Cancel (Failed; Message length (%d != %d)", 13, 0, nullptr},
      {"[Read]  Port (Failed; Message length (%d != %d)", 3, 0, nullptr},
  };
  static const LengthRule kFastRules[] = {
      {"[Read] Fast-Suggest (Failed; Message length (%d != %d)", 5, 1,
       "[Read] Fast-Suggest message received when FastExtension is not enabled on the connection"},
      {"[Read] Fast-HaveAll (Failed; Message length (%d != %d)", 1, 1,
       "[Read] Fast-HaveAll message received when FastExtension is not enabled on the connection"},
      {"[Read] Fast-HaveNone (Failed; Message length (%d != %d)", 1, 1,
       "[Read] Fast-HaveNone message received when FastExtension is not enabled on the connection"},
      {"[Read] Fast-HaveReject (Failed; Message length (%d != %d)", 13, 1,
       "[Read] Fast-Reject message received when FastExtension is not enabled on the connection"},
      {"[Read] Fast-HaveAllowFast (Failed; Message length (%d != %d)", 5, 1,
       "[Read] Fast-AllowFast message received when FastExtension is not enabled on the connection"},
  };
  if (id >= 0 && id <= kStreamPort) return &kRules[id];
  if (id >= kStreamSuggest && id <= kStreamAllowFast) return &kFastRules[id - kStreamSuggest];
  return nullptr;
}

}  // namespace

int BitPeer_ReadMessage(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  uint8_t *data = nullptr;
  int32_t used = 0;
  Stream_GetInput(peer->Stream, &data, &used);
  if (used < 4) return 0;
  uint32_t length = ReadWord(data);
  if (static_cast<int64_t>(length) + 4 > used) return 0;
  if (length == 0) {
    if (!peer->KeepAliveSent && !Stream_WriteKeepAlive(peer->Stream)) return 0;
    peer->KeepAliveSent = 0;
    if (Slice_IsEmpty(peer->RequestQueue)) return BitPeer_UpdateInterest(peer);
    return 1;
  }
  peer->LastReceive = Time_GetSeconds();
  int id = data[4];
  const uint8_t *payload = data + 5;
  const LengthRule *rule = RuleFor(id);
  if (rule == nullptr) {
    BitPeer_Log(peer, "[Read]  Unknown [%d]", id);
    return 0;
  }
  if (rule->NeedsFast && !peer->Fast) {
    BitPeer_Log(peer, "%s", rule->NotEnabled);
    return 0;
  }
  if (rule->Required != 0 && length != rule->Required) {
    BitPeer_LogUnchecked(peer, rule->Failure, length, rule->Required);
    return 0;
  }
  switch (id) {
    case kStreamChoke:
      TraceReceived(peer, id, payload);
      return ReadChoke(peer);
    case kStreamUnchoke:
      TraceReceived(peer, id, payload);
      return ReadUnchoke(peer);
    case kStreamInterested:
      TraceReceived(peer, id, payload);
      return ReadInterested(peer);
    case kStreamNotInterested:
      TraceReceived(peer, id, payload);
      peer->PeerInterested = 0;
      if (peer->Fast) Slice_Clear(peer->PeerRequestQueue);
      BitPeer_Log(peer, "[Read]  Not Interested (Successful)");
      return 1;
    case kStreamHave:
      TraceReceived(peer, id, payload);
      return ReadHave(peer, payload);
    case kStreamBitField:
      TraceReceived(peer, id, payload);
      return ReadBitField(peer, payload, length);
    case kStreamRequest:
      TraceReceived(peer, id, payload);
      return ReadRequest(peer, payload);
    case kStreamPiece:
      // Shorter than its header: nothing of it may be read.
      if (length < static_cast<uint32_t>(kPieceHeader)) {
        BitPeer_LogUnchecked(peer, rule->Failure, length, kPieceHeader);
        return 0;
      }
      TraceReceived(peer, id, payload);
      return ReadPiece(peer, payload, length);
    case kStreamCancel:
      TraceReceived(peer, id, payload);
      return ReadCancel(peer, payload);
    case kStreamPort: {
      int port = (payload[0] << 8) | payload[1];
      TraceReceived(peer, id, payload);
      BitPeer_Log(peer, "[Read]  Port (Successful %d)", port);
      return 1;
    }
    case kStreamSuggest:
      TraceReceived(peer, id, payload);
      return BitPeer_UpdateInterest(peer);
    case kStreamHaveAll:
      TraceReceived(peer, id, payload);
      BitField_SetAll(peer->PeerMap);
      BitField_Recount(peer->PeerMap);
      if (BothComplete(peer)) {
        BitPeer_Log(peer, "[Read]  BitField (Disconnect; Both peers complete)");
        return 0;
      }
      BitPeer_Log(peer, "[Read]  HaveAll (Successful; needs 0 pieces)");
      if (BitPeer_WeNeedPieces(peer) && !BitPeer_SendFlow(peer, kStreamInterested)) return 0;
      return BitPeer_UpdateInterest(peer);
    case kStreamHaveNone:
      TraceReceived(peer, id, payload);
      BitField_ClearAll(peer->PeerMap);
      BitPeer_Log(peer, "[Read]  HaveNone (Successful; needs %d pieces)", PieceCount(peer));
      return BitPeer_UpdateInterest(peer);
    case kStreamReject:
      TraceReceived(peer, id, payload);
      return ReadReject(peer, payload);
    case kStreamAllowFast:
      TraceReceived(peer, id, payload);
      return ReadAllowedFast(peer, payload);
    default:
      return 0;
  }
}

namespace {

int ReadBatches(BitPeerStruct *peer) {
  // The input buffer holds about one block, so one receive a pass would cap a fast peer at a
  // block a pass: while a receive fills the buffer the socket may hold more, and it is taken
  // at once, up to a budget that leaves the other connections their turn.
  BufferIOStruct *input = nullptr;
  Stream_GetInputBuffer(peer->Stream, &input);
  int32_t taken = 0;
  int unsent = 0;  // receives with blocks whose requests wait in the output
  for (;;) {
    int32_t before = 0;
    BufferIO_GetUsed(input, &before);
    int received = Stream_Receive(peer->Stream);
    int32_t used = 0, capacity = 0;
    BufferIO_GetUsed(input, &used);
    BufferIO_GetCapacity(input, &capacity);
    uint64_t blocks = peer->Received;
    for (;;) {
      int complete = 0;
      if (!Stream_HasMessage(peer->Stream, &complete)) return 0;
      if (!complete) break;
      if (!BitPeer_ReadMessage(peer)) return 0;
      if (!Stream_ConsumeMessage(peer->Stream)) return 0;
      if (peer->State >= kBitPeerFailure) return 0;
    }
    // Without Fast a block does not ask for the next one (with it, the interest update does):
    // the blocks just taken are replaced now, not when the pass reaches the write handler.
    if (!peer->Fast && peer->Received != blocks && !BitPeer_SendRequests(peer, 1)) return 0;
    // The requests of a few blocks leave in one write: a write for each block costs more than
    // the block's own decryption, while holding them for the whole batch would drain the pipeline.
    if (peer->Received != blocks && ++unsent >= kBitPeerRequestBatch) {
      if (!Stream_Flush(peer->Stream)) return 0;
      unsent = 0;
    }
    if (!received) return 0;
    taken += used - before;
    if (used < capacity || used == before || taken >= kBitPeerReadBudget) return 1;
  }
}

}  // namespace

int BitPeer_ReadHandler(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  if (peer->Errors > kBitPeerMaxErrors) return 0;
  peer->HoldRequestFlush = 1;
  int result = ReadBatches(peer);
  peer->HoldRequestFlush = 0;
  // What the batch appended leaves now, also when the connection is about to close.
  if (peer->Transport != nullptr && peer->State < kBitPeerFailure && !Stream_Flush(peer->Stream)) return 0;
  return result;
}

int BitPeer_SendFlow(BitPeerStruct *peer, int flow) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  double now = Time_GetSeconds();
  switch (flow) {
    case kStreamChoke:
      if (peer->WeChokePeer) return 1;
      peer->WeChokePeer = 1;
      if (peer->WeUnchokedAt > 0) peer->WeUnchokedTotal += now - peer->WeUnchokedAt;
      if (peer->Fast) return ChokeWithRejects(peer);
      Slice_Clear(peer->PeerRequestQueue);
      break;
    case kStreamUnchoke:
      if (!peer->WeChokePeer) return 1;
      peer->WeUnchokedAt = now;
      peer->WeChokePeer = 0;
      break;
    case kStreamInterested:
    case kStreamNotInterested: {
      uint8_t interested = flow == kStreamInterested ? 1 : 0;
      if (peer->WeInterested == interested) return 1;
      peer->WeInterested = interested;
      break;
    }
    default:
      Alert_Post(kAlertError, kAlertLevelNormal, "Unknown flow [%d]", flow);
      return 0;
  }
  return Stream_WriteFlow(peer->Stream, flow);
}

int BitPeer_SendKeepAlive(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  peer->KeepAliveSent = 1;
  return Stream_WriteKeepAlive(peer->Stream);
}

int BitPeer_ReceivePiece(BitPeerStruct *peer, int32_t piece, int32_t offset, int32_t length, const uint8_t *data) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  if (!Slice_RemoveSlice(peer->RequestQueue, piece, offset, length)) {
    // A block we no longer asked for (cancelled or handed off while in flight): dropped.
    BitPeer_Log(peer, "Receiver unable to remove from queue (%d)", peer->Errors);
    peer->Discarded += static_cast<uint64_t>(length);
    return 1;
  }
  double now = Time_GetSeconds();
  auto account = [&]() {
    BitPeer_Log(peer, "Received %d:%d:%d in %.2f secs", piece, offset, length, now - peer->DownloadActivity);
    peer->Received += static_cast<uint64_t>(length);
    if (peer->DownloadActivity > 0) peer->ReceiveInterval = (now - peer->DownloadActivity + peer->ReceiveInterval) * 0.5;
    peer->DownloadActivity = now;
    peer->LastPiece = now;
  };
  if (Content_HasPiece(peer->Content, piece)) {
    account();
    BitPeer_Log(peer, "Receiver discarding %d bytes", length);
    peer->Discarded += static_cast<uint64_t>(length);
    return 1;
  }
  if (!Content_WriteBlock(peer->Content, data, piece, offset, length)) {
    peer->Errors++;
    BitPeer_Log(peer, "Receiver unable to write (%d)", peer->Errors);
    return 1;
  }
  account();
  if (peer->Rebuilding && Content_VerifyPiece(peer->Content, piece) == 0) {
    BitPeer_Log(peer, "Resumed corrupt partial slice now complete (%d)", peer->Errors);
    BitPeer_CancelRequests(peer);
  }
  if (Slice_ContainsPiece(peer->RequestQueue, piece)) return 1;
  if (!BitPeer_CompletePiece(peer, piece)) return 0;
  PieceStruct *picker = nullptr;
  uint32_t endgame = 0;
  if (peer->BitBase != nullptr && BitBase_GetPicker(peer->BitBase, &picker)) Piece_GetEndgame(picker, &endgame);
  if (endgame) {
    BitBaseMemberStruct *node = nullptr;
    for (int more = BitBase_FirstMember(peer->BitBase, &node); more;
         more = BitBase_NextMember(peer->BitBase, node, &node)) {
      if (node->Peer->State < kBitPeerFailure) BitPeer_CancelPiece(node->Peer, piece);
    }
  }
  return 1;
}

int BitPeer_CompletePiece(BitPeerStruct *peer, int32_t piece) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  int32_t size = 0;
  Content_GetPieceSize(peer->Content, piece, &size);
  uint32_t corrupt = 0;
  if (Content_AcceptPiece(peer->Content, piece, &corrupt)) {
    peer->GoodPieces++;
    if (peer->BitBase != nullptr) BitBase_QueueHave(peer->BitBase, piece);
    peer->Confirmed += static_cast<uint64_t>(size);
  } else if (corrupt) {
    peer->CorruptPieces++;
    peer->Corrupt += static_cast<uint64_t>(size);
    peer->LastPickedPiece = piece;
    if (peer->ContinuedPick && !peer->Rebuilding) {
      BitPeer_Log(peer, "Building full (3) request off index (%d) on corrupt content", piece);
      Slice_AddPiece(peer->RequestQueue, piece);
      peer->Rebuilding = 1;
    }
    peer->Errors++;
  } else {
    peer->BadPieces++;
    peer->Discarded += static_cast<uint64_t>(size);
    peer->Errors++;
  }
  if (peer->State >= kBitPeerFailure) return 0;
  return BitPeer_UpdateInterest(peer);
}

int BitPeer_AddAllowedFast(BitPeerStruct *peer, int32_t piece) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  if (piece < 0 || piece >= PieceCount(peer)) return 0;
  if (BitPeer_IsAllowedFast(peer, piece) || peer->AllowedFastCount >= kBitPeerAllowedFastLimit) return 0;
  peer->AllowedFast[peer->AllowedFastCount].Piece = static_cast<uint32_t>(piece);
  peer->AllowedFast[peer->AllowedFastCount].Active = 1;
  peer->AllowedFastCount++;
  return 1;
}

int BitPeer_IsAllowedFast(BitPeerStruct *peer, int32_t piece) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  for (int32_t index = 0; index < peer->AllowedFastCount; index++) {
    if (peer->AllowedFast[index].Piece == static_cast<uint32_t>(piece)) return 1;
  }
  return 0;
}

int BitPeer_IsAllowedFastActive(BitPeerStruct *peer, int32_t piece) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  for (int32_t index = 0; index < peer->AllowedFastCount; index++) {
    if (peer->AllowedFast[index].Piece == static_cast<uint32_t>(piece) && peer->AllowedFast[index].Active) return 1;
  }
  return 0;
}

int BitPeer_InternalSendFastReject(BitPeerStruct *peer, int32_t piece, int32_t offset, int32_t length) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  return Stream_WriteReject(peer->Stream, static_cast<uint32_t>(piece), static_cast<uint32_t>(offset),
                            static_cast<uint32_t>(length));
}
