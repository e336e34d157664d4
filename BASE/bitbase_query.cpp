// Peer set, read-only views: availability counts for the scarcity order, the density arrays of
// the client's availability bar, the pieces obtainable from us and our peers, the connection a
// starved one may take requests from, and the one-line status in the debug log.
#include "BASE/alert.h"
#include "BASE/bitbase.h"
#include "BASE/bitbase_internal.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/slice.h"
#include "BASE/tracker.h"
#include "runtime/bitfield.h"

// Walks the member list and condenses the peers' piece maps, request queues and flags into counts,
// one chosen peer or a printed line. Two functions hold the set's lock for their whole walk; the
// others step with BitBase_FirstMember and BitBase_NextMember, which hold the current node, so
// leaving such a loop early requires BitBase_ReleaseMember. Our own piece map is read under the
// content's state lock. The set's Scratch map is shared working space, overwritten by the
// useful-piece count that the status line also uses.
extern const char kBitBaseTag[];

namespace {

// A holder idle this long has stalled: a requester without timings of its own may take over.
constexpr double kStalledHolderSeconds = 30.0;

// A set without content counts as having 0 pieces, which the callers use as their "nothing mapped"
// case.
int32_t OwnPieceCount(BitBaseStruct *set) {
  int32_t count = 0;
  if (set->Content != nullptr) Content_GetPieceCount(set->Content, &count);
  return count;
}

}  // namespace

// Scales the counts down while keeping their rough order. A count of 1 stays 1, so a piece
// somebody holds does not turn into one nobody holds: 5 becomes 2, 1 stays 1, 0 stays 0. It takes
// no lock, which lets BitBase_AddAvailability call it with the set's lock held.
int BitBase_HalveAvailability(BitBaseStruct *set, uint8_t *counts, int32_t size) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(counts);
  for (int32_t index = 0; index < size; index++) {
    if (counts[index] > 1) counts[index] = static_cast<uint8_t>(counts[index] >> 1);
  }
  return 1;
}

// Adds one to a piece's count for each live member that has it. Unless reset is 1, the counts
// already in the array are built upon, so the caller must have initialised them.
int BitBase_AddAvailability(BitBaseStruct *set, uint32_t reset, uint8_t *counts, int32_t pieceCount) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(counts);
  if (reset == 1) {
    for (int32_t index = 0; index < pieceCount; index++) counts[index] = 0;
  }
  int result = 1;
  Mutex_Lock(set->Lock, -1, CORE_SITE);
  for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) {
    // A connection that has ended has no pieces to offer, though its node waits for the purge.
    if (node->Closing || node->Peer == nullptr || BitBase_PeerState(node->Peer) >= kBitPeerFailure) continue;
    BitFieldStruct *map = BitBase_PeerMap(node->Peer);
    // A map of another length cannot be indexed by these piece numbers. The walk stops with result
    // 0, and the counts added by earlier members remain in the array.
    if (map->BitCount != pieceCount) {
      Alert_Post(kAlertError, kAlertLevelNormal, "Scarcity failed on bit comparision (%d != %d)", map->BitCount,
                 pieceCount);
      result = 0;
      break;
    }
    if (map->SetCount == 0) continue;
    int full = BitField_IsFull(map);
    const uint8_t *bytes = map->Bytes;
    int over = 0;
    // The bulk is done a byte at a time and the tail bit by bit. With 21 pieces, whole is 16: two
    // bytes go through the first loop and pieces 16 to 20 through the second.
    int32_t whole = pieceCount & ~7;
    for (int32_t base = 0; base < whole; base += 8) {
      // A full map is taken as all ones without looking at its bytes.
      unsigned bits = full ? 0xFFu : bytes[base >> 3];
      if (bits == 0) continue;
      for (int bit = 0; bit < 8; bit++) {
        // The highest bit of a byte is the lowest piece number, so bit 0 of this loop tests 0x80.
        if (!((bits >> (7 - bit)) & 1u)) continue;
        // Passing the limit is only noted here. Halving in the middle of a map would give its
        // later pieces more weight than its earlier ones.
        over |= ++counts[base + bit] > kBitBaseMaxAvailability;
      }
    }
    for (int32_t index = whole; index < pieceCount; index++) {
      if (full || (bytes[index >> 3] & (0x80u >> (index & 7)))) over |= ++counts[index] > kBitBaseMaxAvailability;
    }
    // One map adds at most 1 to a piece, so a single halving after each map is enough to bring the
    // counts back under the limit.
    if (over) BitBase_HalveAvailability(set, counts, pieceCount);
  }
  Mutex_Unlock(set->Lock, CORE_SITE);
  return result;
}

// Fills two arrays of pieceCount entries: how many Good peers have a piece, and how many of our
// request queues start with it. The length must equal the content's own piece count, otherwise the
// arrays are left untouched and 0 is returned.
int BitBase_GetDensity(BitBaseStruct *set, int32_t pieceCount, uint32_t *availability, uint32_t *inFlight) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(availability);
  CORE_CHECK_POINTER(inFlight);
  int32_t own = OwnPieceCount(set);
  if (own != pieceCount) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Invalid lengths for density [%d != %d]", own, pieceCount);
    return 0;
  }
  for (int32_t index = 0; index < pieceCount; index++) availability[index] = inFlight[index] = 0;
  BitBaseMemberStruct *node = nullptr;
  for (int more = BitBase_FirstMember(set, &node); more; more = BitBase_NextMember(set, node, &node)) {
    BitPeerStruct *peer = node->Peer;
    if (peer == nullptr || BitBase_PeerState(peer) != kBitPeerGood) continue;
    int32_t first = 0;
    SliceListStruct *ours = nullptr;
    BitPeer_GetRequestQueue(peer, &ours);
    // Just the first piece of a queue is counted, so a peer adds at most 1 to inFlight however
    // many requests it has.
    if (Slice_GetFirstPiece(ours, &first) && first >= 0 && first < pieceCount) inFlight[first]++;
    BitFieldStruct *map = BitBase_PeerMap(peer);
    if (map->BitCount != pieceCount) continue;
    for (int32_t index = 0; index < pieceCount; index++) {
      if (BitField_IsSet(map, index)) availability[index]++;
    }
  }
  return 1;
}

// Counts the union of our pieces and those of the Good peers. If we have pieces 0 to 3 and one
// peer has 2 to 6, the result is 7.
int BitBase_CountUsefulPieces(BitBaseStruct *set, int32_t *count) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(count);
  *count = 0;
  if (set->Content == nullptr) return 1;
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(set->Content, &have);
  // The state lock covers just the test and the copy; the walk then works on Scratch, so the
  // content is not locked while peers are visited.
  Content_LockState(set->Content);
  int full = BitField_IsFull(have);
  if (!full) {
    BitField_SetSize(set->Scratch, have->BitCount);
    BitField_Copy(set->Scratch, have);
  }
  Content_UnlockState(set->Content);
  if (full) {
    *count = have->BitCount;
    return 1;
  }
  BitBaseMemberStruct *node = nullptr;
  for (int more = BitBase_FirstMember(set, &node); more; more = BitBase_NextMember(set, node, &node)) {
    BitPeerStruct *peer = node->Peer;
    BitFieldStruct *map = peer != nullptr ? BitBase_PeerMap(peer) : nullptr;
    if (map == nullptr || BitBase_PeerState(peer) != kBitPeerGood || map->BitCount != set->Scratch->BitCount) continue;
    BitField_Combine(set->Scratch, map);
    // Once the union is full, further peers cannot add to it. Leaving here skips
    // BitBase_NextMember, so the node's hold has to be given back by hand.
    if (BitField_IsFull(set->Scratch)) {
      BitBase_ReleaseMember(set, node);
      break;
    }
  }
  *count = set->Scratch->SetCount;
  return 1;
}

// Returns 1 even when nobody qualifies; the caller has to test *holder. A member qualifies through
// the first piece in its request queue, which the requester's peer must have and must not have
// rejected.
int BitBase_FindPieceHolder(BitBaseStruct *set, BitPeerStruct *peer, BitPeerStruct **holder) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(peer);
  CORE_CHECK_POINTER(holder);
  *holder = nullptr;
  // Only a holder at least twice as slow is relieved: taking a faster one's queue slows the download.
  double best = peer->ReceiveInterval;
  // The pieces the requester's peer will serve, as the picker's copy takes them: a piece it
  // rejected would leave nothing to copy while the holder still lost its queue.
  BitFieldStruct *rejected = peer->RejectedMap;
  // The rejected map is consulted only when it has entries and matches the peer map's length, so
  // that the index checked against one is valid in the other.
  int checkRejected = rejected != nullptr && rejected->SetCount > 0 && rejected->BitCount == peer->PeerMap->BitCount;
  double now = Time_GetSeconds();
  BitBaseMemberStruct *node = nullptr;
  for (int more = BitBase_FirstMember(set, &node); more; more = BitBase_NextMember(set, node, &node)) {
    BitPeerStruct *member = node->Peer;
    if (member == nullptr || member == peer || member->State != kBitPeerGood) continue;
    int32_t first = 0;
    if (!Slice_GetFirstPiece(member->RequestQueue, &first)) continue;
    if (first < 0 || first >= peer->PeerMap->BitCount || !BitField_IsSet(peer->PeerMap, first)) continue;
    if (checkRejected && BitField_IsSet(rejected, first)) continue;
    // A holder that has had requests and delivered nothing counts as the slowest.
    double interval = member->ReceiveInterval > 0 ? member->ReceiveInterval : 1e300;
    int chosen = 0;
    if (best > 0) {
      // With best at 3, a holder at 7 is chosen because 7 exceeds 6, and best becomes 7. A later
      // holder at 12 is passed over, since it would have to exceed 14.
      chosen = interval > 2.0 * best;
    } else if (*holder == nullptr) {
      // A requester without timings of its own relieves only a holder that stalled.
      chosen = now - member->DownloadActivity > kStalledHolderSeconds;
    }
    if (chosen) {
      *holder = member;
      // Without timings best stays 0, which keeps the walk on the stall rule and leaves the first
      // stalled holder in place.
      if (best > 0) best = interval;
    }
  }
  return 1;
}

// The number returned is that of open members with at least one of our requests queued. What the
// peers have requested from us is fetched but plays no part.
int BitBase_CountIdlePeers(BitBaseStruct *set, int32_t *count) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(count);
  int32_t busy = 0;
  Mutex_Lock(set->Lock, -1, CORE_SITE);
  for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) {
    int32_t ours = 0, theirs = 0;
    if (!node->Closing && node->Peer != nullptr && BitPeer_GetQueueCounts(node->Peer, &ours, &theirs) && ours > 0) {
      busy++;
    }
  }
  Mutex_Unlock(set->Lock, CORE_SITE);
  *count = busy;
  return 1;
}

int BitBase_PrintStatus(BitBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  constexpr int kCodeLimit = 300;
  int32_t pieces = OwnPieceCount(set), useful = 0, verified = 0;
  BitBase_CountUsefulPieces(set, &useful);
  if (set->Content != nullptr) {
    BitFieldStruct *have = nullptr;
    Content_GetBitfield(set->Content, &have);
    Content_LockState(set->Content);
    verified = have->SetCount;
    Content_UnlockState(set->Content);
  }
  char code[kBitBaseTextSize] = "";
  int used = 0, seeds = 0;
  BitBaseMemberStruct *node = nullptr;
  for (int more = BitBase_FirstMember(set, &node); more; more = BitBase_NextMember(set, node, &node)) {
    BitPeerStruct *peer = node->Peer;
    if (peer == nullptr) continue;
    // The limit is tested before a member is added, and a member takes at most 7 characters with
    // its space. The text can therefore reach 307, and the dots with their terminator need
    // kBitBaseTextSize to be at least 311.
    if (used > kCodeLimit) {
      String_CopyN(code + used, "...", kBitBaseTextSize - used);
      BitBase_ReleaseMember(set, node);
      break;
    }
    if (used > 0) code[used++] = ' ';
    // States without a case below, such as the key exchange, keep this letter.
    char letter = 'U';
    uint8_t state = BitBase_PeerState(peer);
    switch (state) {
      case kBitPeerInactive: letter = 'I'; break;
      case kBitPeerContact: letter = 'C'; break;
      case kBitPeerHandoff: letter = 'H'; break;
      case kBitPeerSelect: letter = 'S'; break;
      case kBitPeerNegotiate: letter = 'N'; break;
      case kBitPeerGood: letter = BitPeer_IsIncoming(peer) ? 'g' : 'G'; break;
      case kBitPeerFailure: letter = 'F'; break;
      case kBitPeerClose: letter = 'D'; break;
      default: break;
    }
    code[used++] = letter;
    if (state == kBitPeerGood) {
      BitFieldStruct *map = BitBase_PeerMap(peer);
      char complete = 'X';
      if (BitField_IsFull(map)) {
        seeds++;
      } else {
        // Tenths of the pieces, rounded down: 37 of 50 gives 7. The cap at 9 leaves 'X' as the one
        // sign for a full map.
        int digit = pieces > 0 ? static_cast<int>(static_cast<double>(map->SetCount) / pieces * 10) : 0;
        complete = static_cast<char>('0' + (digit > 9 ? 9 : digit));
      }
      code[used++] = complete;
      int theyWant = BitPeer_IsPeerInterested(peer), weChoke = BitPeer_IsChoking(peer);
      int weWant = BitPeer_IsInterested(peer), theyChoke = BitPeer_IsPeerChoking(peer);
      int32_t ours = 0, theirs = 0;
      BitPeer_GetQueueCounts(peer, &ours, &theirs);
      // Lower case means wanted but choked, upper case wanted and allowed. "G7-L-D" is an outgoing
      // peer with at least 70% that wants nothing, lets us download and has requests of ours
      // queued.
      code[used++] = !theyWant ? '-' : weChoke ? 'r' : 'R';
      code[used++] = !weWant ? '-' : theyChoke ? 'l' : 'L';
      code[used++] = theirs > 0 && theyWant && !weChoke ? 'U' : '-';
      code[used++] = ours > 0 && weWant && !theyChoke ? 'D' : '-';
    }
    code[used] = 0;
  }
  uint32_t trackerActive = 1;
  // With no member to show, the space in the brackets goes to the reason the tracker failed, if it
  // is inactive.
  if (used == 0 && set->Tracker != nullptr) {
    Tracker_IsActive(set->Tracker, &trackerActive);
    if (!trackerActive) Tracker_GetFailureReason(set->Tracker, code, sizeof(code));
  }
  char pieceText[32];
  if (pieces > 0 && verified == pieces) String_CopyN(pieceText, "   Complete", sizeof(pieceText));
  else String_Format(pieceText, sizeof(pieceText), "%5d/%5d", verified, useful);
  char name[10] = "Unmapped";
  if (set->Content != nullptr) Content_GetSourceFilename(set->Content, name, sizeof(name));
  constexpr double kPerKilobyte = 1.0 / 1024;
  Core_Print("%10s: %s = D:%4d/%4d U:%4d/%4d [%3d/%3d:%s]\n", static_cast<const char *>(name),
             static_cast<const char *>(pieceText), static_cast<int>(set->ReceiveRates[1] * kPerKilobyte),
             static_cast<int>(set->ReceiveRates[0] * kPerKilobyte), static_cast<int>(set->SendRates[1] * kPerKilobyte),
             static_cast<int>(set->SendRates[0] * kPerKilobyte), set->MemberCount.load(), seeds,
             static_cast<const char *>(code));
  return 1;
}
