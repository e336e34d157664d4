// Peer connection, request side: our queue of blocks asked of the peer, cancelled or handed back
// to the picker when another connection takes them over or this one stops.
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/piece.h"
#include "BASE/slice.h"

namespace {

// A block already asked for needs a Cancel on the wire; without a stream none can be written.
int WriteCancel(BitPeerStruct *peer, const SliceStruct *node) {
  if (node->State != kSliceRequested) return 1;
  if (peer->Stream != nullptr) return 1;
  BitPeer_Log(peer, "Failed to cancel request (%d:%d:%d)", node->Piece, node->Offset, node->Length);
  return 0;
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
  return 1;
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
