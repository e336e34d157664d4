// Peer connection, request side: our queue of blocks asked of the peer, cancelled or handed back
// to the picker when another connection takes them over or this one stops.
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/bufferio.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/picker.h"
#include "BASE/slice.h"
#include "BASE/stream.h"
#include "BASE/trafshap.h"
#include "runtime/bitfield.h"

namespace {

constexpr int32_t kBitPeerPieceHeader = 13;
// Output kept free of block data, so control messages still fit while a slow reader leaves the
// buffer full of blocks (a failed write would close the connection): our requests, Haves,
// choke and keep-alive, and with Fast the Reject a choke owes each request the peer has queued.
constexpr int32_t kBitPeerControlRoom = 4096 + kBitPeerMaxPeerRequests * 17;
// A block of the largest length alone in the output still leaves room for those Rejects.
static_assert(kBufferIOMaximumSize - (kBitPeerPieceHeader + kSliceMaxRequestLength) >= kBitPeerMaxPeerRequests * 17);

// A block already asked for needs a Cancel on the wire.
int WriteCancel(BitPeerStruct *peer, const SliceStruct *node) {
  if (node->State != kSliceRequested) return 1;
  if (peer->Transport != nullptr && Stream_WriteCancel(peer->Stream, static_cast<uint32_t>(node->Piece),
                                                       static_cast<uint32_t>(node->Offset),
                                                       static_cast<uint32_t>(node->Length))) {
    return 1;
  }
  BitPeer_Log(peer, "Failed to cancel request (%d:%d:%d)", node->Piece, node->Offset, node->Length);
  return 0;
}

PieceStruct *PickerOf(BitPeerStruct *peer) {
  PieceStruct *picker = nullptr;
  if (peer->BitBase != nullptr) BitBase_GetPicker(peer->BitBase, &picker);
  return picker;
}

// One pick for our queue; 1 when the picker queued something.
int Pick(BitPeerStruct *peer) {
  PieceStruct *picker = PickerOf(peer);
  if (picker == nullptr) return 0;
  Piece_SetOrderMode(picker, peer->RequestMode);
  BitFieldStruct *pieces = peer->PeerMap;
  if (peer->RejectedMap->SetCount > 0 && peer->PickMap->BitCount == peer->PeerMap->BitCount) {
    BitField_Copy(peer->PickMap, peer->PeerMap);
    BitField_Except(peer->PickMap, peer->RejectedMap);
    pieces = peer->PickMap;
  }
  return Piece_ChooseNext(picker, peer, pieces, 1, 1, peer->LastPickedPiece, peer->RequestQueue, 1,
                          &peer->LastPickedPiece, &peer->ContinuedPick);
}

// The shaper's word on moving length bytes of block data now (direction 1 receives, 0 sends),
// charged when it allows them. No shaper or no class for the download's peers: always allowed.
int ShaperAllows(BitPeerStruct *peer, int direction, int32_t length) {
  if (peer->Manager == nullptr || peer->Base == nullptr) return 1;
  TrafficShapeStruct *shaper = nullptr;
  if (!Base_GetTrafficShape(peer->Base, &shaper) || shaper == nullptr) Manager_GetTrafficShaper(peer->Manager, &shaper);
  if (shaper == nullptr) return 1;
  int binding = 0;
  Base_GetRuleBinding(peer->Base, 1, direction, nullptr, &binding);
  if (binding != 0) {
    // A block is charged whole: the burst must hold at least one.
    int64_t burst = 0;
    TrafficShape_GetBurst(shaper, binding, direction, &burst);
    if (burst < length) TrafficShape_SetBurst(shaper, binding, direction, length);
  }
  return TrafficShape_AllowSend(shaper, binding, direction, length);
}

int Flush(BitPeerStruct *peer) {
  if (peer->Transport == nullptr) return 0;
  return Stream_Flush(peer->Stream);
}

}  // namespace

int BitPeer_CancelPiece(BitPeerStruct *peer, int32_t piece) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  int result = 1;
  SliceStruct *node = nullptr;
  Slice_First(peer->RequestQueue, &node);
  while (node != nullptr) {
    SliceStruct *next = nullptr;
    Slice_Next(peer->RequestQueue, node, &next);
    if (node->Piece == piece) {
      if (!WriteCancel(peer, node)) result = 0;
      Slice_Remove(peer->RequestQueue, node);
    }
    node = next;
  }
  return result;
}

int BitPeer_CancelRequests(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  SliceStruct *node = nullptr;
  for (Slice_First(peer->RequestQueue, &node); node != nullptr; Slice_Next(peer->RequestQueue, node, &node)) {
    if (!WriteCancel(peer, node)) return 0;
  }
  Slice_Clear(peer->RequestQueue);
  if (peer->Transport == nullptr) return 1;
  return Flush(peer);
}

int BitPeer_HandOffRequests(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  if (Slice_IsEmpty(peer->RequestQueue)) return 1;
  BitPeer_Log(peer, "Handing off slice queue [%d]", peer->LastPickedPiece);
  PieceStruct *picker = nullptr;
  if (peer->BitBase == nullptr || !BitBase_GetPicker(peer->BitBase, &picker)) {
    Slice_Clear(peer->RequestQueue);
    return 1;
  }
  return Piece_QueuePartial(picker, peer->RequestQueue);
}

int BitPeer_RejectPiece(BitPeerStruct *peer, int32_t piece) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  if (piece < 0 || piece >= peer->RejectedMap->BitCount) return 1;
  BitField_Set(peer->RejectedMap, piece);
  SliceStruct *node = nullptr;
  for (Slice_First(peer->RequestQueue, &node); node != nullptr; Slice_Next(peer->RequestQueue, node, &node)) {
    uint32_t state = 0;
    Slice_GetState(peer->RequestQueue, node, &state);
    if (node->Piece == piece && state == kSliceRequested) return 1;  // its block or Reject is still due
  }
  SliceListStruct *handed = nullptr;
  Slice_Open(&handed);
  Slice_First(peer->RequestQueue, &node);
  while (node != nullptr) {
    SliceStruct *next = nullptr;
    Slice_Next(peer->RequestQueue, node, &next);
    if (node->Piece == piece) {
      Slice_Add(handed, node->Piece, node->Offset, node->Length);
      Slice_Remove(peer->RequestQueue, node);
    }
    node = next;
  }
  BitPeer_Log(peer, "Handing off rejected piece [%d]", piece);
  PieceStruct *picker = PickerOf(peer);
  if (picker != nullptr) Piece_QueuePartial(picker, handed);
  Slice_Clear(handed);
  Slice_Close(&handed);
  // Something else for the pipeline, or for the allowed-fast slot while choked.
  return Slice_IsEmpty(peer->RequestQueue) ? BitPeer_UpdateInterest(peer) : 1;
}

int BitPeer_UpdateInterest(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(peer->Content, &have);
  Content_LockState(peer->Content);
  int complete = BitField_IsFull(have);
  Content_UnlockState(peer->Content);
  if (complete) {
    uint32_t closeSeeds = 0;
    if (peer->BitBase != nullptr) BitBase_GetCloseSeeds(peer->BitBase, &closeSeeds);
    if (closeSeeds && BitField_IsFull(peer->PeerMap)) return 0;
    return BitPeer_SendFlow(peer, kStreamNotInterested);
  }
  if (!BitPeer_WeNeedPieces(peer)) return BitPeer_SendFlow(peer, kStreamNotInterested);
  if (peer->Fast && peer->PeerChokesUs) BitPeer_QueueAllowedFastPieces(peer);
  if (!BitPeer_SendFlow(peer, kStreamInterested)) return 0;
  if (peer->Fast && !Slice_IsEmpty(peer->RequestQueue) && !BitPeer_SendRequests(peer, 0)) return 0;
  if (Slice_IsEmpty(peer->RequestQueue) && !peer->PeerChokesUs) {
    // Nothing for this peer yet (pieces reserved elsewhere, unchecked or unwanted) keeps the
    // connection: the next interest update asks again. Only a failed write closes it.
    peer->Rebuilding = 0;
    peer->DownloadActivity = Time_GetSeconds();
    if (Pick(peer)) return BitPeer_SendRequests(peer, 1);
  }
  return 1;
}

int BitPeer_RefillRequests(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  peer->Rebuilding = 0;
  peer->DownloadActivity = Time_GetSeconds();
  if (!Pick(peer)) return 0;
  return BitPeer_SendRequests(peer, 1);
}

int BitPeer_SendRequests(BitPeerStruct *peer, int respectChoke) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  int32_t count = 0;
  Slice_GetRequestedCount(peer->RequestQueue, &count);
  if ((respectChoke && peer->PeerChokesUs) || Slice_IsEmpty(peer->RequestQueue) || count >= peer->MaxRequests) {
    return 1;
  }
  SliceStruct *node = nullptr;
  Slice_First(peer->RequestQueue, &node);
  while (node != nullptr && count < peer->MaxRequests) {
    uint32_t state = 0;
    Slice_GetState(peer->RequestQueue, node, &state);
    // A block the peer rejected is not asked again while it holds others of that piece.
    int rejected = node->Piece >= 0 && node->Piece < peer->RejectedMap->BitCount &&
                   BitField_IsSet(peer->RejectedMap, node->Piece);
    if (state == kSliceQueued && !rejected && ShaperAllows(peer, 1, node->Length)) {
      if (!Stream_WriteRequest(peer->Stream, static_cast<uint32_t>(node->Piece), static_cast<uint32_t>(node->Offset),
                               static_cast<uint32_t>(node->Length))) {
        return 0;
      }
      Slice_SetState(peer->RequestQueue, node, kSliceRequested);
    }
    // The requested entries are counted once, at the start: counting them again as they are
    // passed would keep only about half of max requests outstanding.
    if (state == kSliceQueued) count++;
    if (peer->PeerChokesUs) break;  // while choked only the first entry is ever asked for
    // A full pipeline asks the picker for nothing more: a piece is reserved only when asked for.
    if (count >= peer->MaxRequests) break;
    SliceStruct *next = nullptr;
    if (!Slice_Next(peer->RequestQueue, node, &next)) {
      if (!Pick(peer)) break;
      Slice_First(peer->RequestQueue, &next);
    }
    node = next;
  }
  if (peer->HoldRequestFlush) return 1;
  return Flush(peer);
}

int BitPeer_QueueAllowedFastPieces(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  if (!peer->Fast) return 1;
  for (int32_t index = 0; index < peer->AllowedFastCount; index++) {
    BitPeerAllowedFastStruct &entry = peer->AllowedFast[index];
    if (entry.Active && Slice_ContainsPiece(peer->RequestQueue, static_cast<int32_t>(entry.Piece))) entry.Active = 0;
  }
  int32_t depth = BitPeer_ComputeRequestDepth(peer);
  int32_t queued = 0;
  Slice_GetCount(peer->RequestQueue, &queued);
  for (int32_t index = 0; queued < depth && index < depth - queued && index < peer->AllowedFastCount; index++) {
    BitPeerAllowedFastStruct &entry = peer->AllowedFast[index];
    if (!entry.Active) continue;
    int32_t piece = static_cast<int32_t>(entry.Piece);
    if (BitField_IsSet(peer->RejectedMap, piece)) continue;
    // Only pieces we still lack and nobody has reserved, so a piece is never fetched twice.
    BitFieldStruct *reserved = nullptr;
    Content_GetReservedBitfield(peer->Content, &reserved);
    if (Content_HasPiece(peer->Content, piece) || BitField_IsSet(reserved, piece)) continue;
    Slice_AddPiece(peer->RequestQueue, piece);
  }
  return 1;
}

int BitPeer_ComputeRequestDepth(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  double rate = 0, current = 0, peak = 0;  // the peer set's average receive rate
  if (peer->BitBase != nullptr) BitBase_GetReadRates(peer->BitBase, &current, &rate, &peak);
  int32_t slice = 0;
  Content_GetSliceSize(peer->Content, &slice);
  if (slice <= 0) slice = 16384;
  float depth = static_cast<float>(4.0 * rate / slice + 2.0);
  if (peer->Received < 4u * static_cast<uint64_t>(slice) && depth <= 10) depth = 10;
  if (depth > 50) {
    float scaled = static_cast<float>(static_cast<int32_t>(depth * 0.075f));
    depth = scaled > 50 ? scaled : 50;
  }
  return static_cast<int32_t>(depth);
}

int BitPeer_ServeRequests(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  for (;;) {
    SliceStruct *node = nullptr;
    if (!Slice_First(peer->PeerRequestQueue, &node)) return 1;
    int32_t piece = 0, offset = 0, length = 0;
    Slice_Get(peer->PeerRequestQueue, node, &piece, &offset, &length);
    // A full output buffer is a slow reader, not a failure: the block waits in the queue.
    BufferIOStruct *output = nullptr;
    Stream_GetOutputBuffer(peer->Stream, &output);
    if (!Flush(peer)) return 0;
    int32_t used = 0;
    BufferIO_GetUsed(output, &used);
    // The room is kept behind blocks still waiting: into an output the peer has taken all of,
    // any block goes, also the largest a peer may ask for, and leaves room for the Rejects.
    if (used > 0 && used + kBitPeerPieceHeader + length > kBufferIOMaximumSize - kBitPeerControlRoom) return 1;
    uint8_t *buffer = nullptr;
    if (!Manager_LockSharedBuffer(peer->Manager, &buffer, length)) return 0;
    if (!Content_ReadBlock(peer->Content, buffer, piece, offset, length)) {
      BitPeer_Log(peer, "Response unable to read piece (%d:%d)", piece, offset);
      Manager_UnlockSharedBuffer(peer->Manager);
      return 0;
    }
    if (!ShaperAllows(peer, 0, length)) {
      Manager_UnlockSharedBuffer(peer->Manager);
      return 1;
    }
    uint32_t sent = 0;
    if (!Stream_WritePiece(peer->Stream, static_cast<uint32_t>(piece), static_cast<uint32_t>(offset), buffer,
                           static_cast<uint32_t>(length), &sent)) {
      BitPeer_Log(peer, "Response unable to send piece (%d:%d)", piece, offset);
      Manager_UnlockSharedBuffer(peer->Manager);
      return 0;
    }
    Manager_UnlockSharedBuffer(peer->Manager);
    if (sent == 0) return 1;
    if (!Slice_Remove(peer->PeerRequestQueue, node)) {
      peer->Errors++;
      BitPeer_Log(peer, "Response unable to remove from queue (%d)", peer->Errors);
    }
    double now = Time_GetSeconds();
    if (peer->UploadActivity > 0) peer->SendInterval = (now - peer->UploadActivity + peer->SendInterval) * 0.5;
    peer->UploadActivity = now;
    peer->Sent += static_cast<uint64_t>(length);
  }
}

int BitPeer_WriteHandler(BitPeerStruct *peer) {
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  if (!Flush(peer)) return 0;
  if (!BitPeer_ServeRequests(peer)) return 0;
  return BitPeer_SendRequests(peer, 1);
}
