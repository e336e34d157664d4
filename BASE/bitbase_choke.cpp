// Peer set, upload policy: the choke evaluation every 30 s (regular slots for the peers that
// sent us most, or while seeding for those unchoked longest ago, and one random opportunistic
// slot), the switch into seed mode once the download is complete, and the Have queue that
// batches the announcements of newly verified pieces. All on the engine thread.
#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitbase_internal.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/slice.h"
#include "BASE/stream.h"
#include "runtime/bitfield.h"
#include "runtime/random.h"

// Choosing slots takes several passes over the member list under set->Lock: count the candidates,
// draw a random one for the last entry of Slots, keep the best of the rest in the entries before
// it, then send chokes and after them unchokes. The ranking switches from received bytes to
// unchoke times once our own bit field is full. Verified pieces enter Haves through
// BitBase_QueueHave and leave through BitBase_FlushHaves, which runs when the queue fills, before
// its array is replaced and before seed mode starts.
extern const char kBitBaseTag[];

namespace {

// Without content the answer is 0, so peers are then ranked as for a download.
int WeAreComplete(BitBaseStruct *set) {
  if (set->Content == nullptr) return 0;
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(set->Content, &have);
  Content_LockState(set->Content);
  int full = BitField_IsFull(have);
  Content_UnlockState(set->Content);
  return full;
}

// The download's own generator comes first, the manager's is the fallback. The result is null when
// neither supplies one, which BitBase_EvaluateChoke allows for.
RandomStruct *RandomOf(BitBaseStruct *set) {
  RandomStruct *random = nullptr;
  if (set->Base != nullptr) Base_GetRandom(set->Base, &random);
  if (random == nullptr && set->Manager != nullptr) Manager_GetRandom(set->Manager, &random);
  return random;
}

int IsCandidate(BitPeerStruct *peer) { return BitPeer_IsPeerInterested(peer) && BitPeer_PeerNeedsPieces(peer); }

// Whether candidate deserves the slot more than its occupant.
int Beats(BitPeerStruct *candidate, BitPeerStruct *occupant, int seeding) {
  // An unchoke time of 0 means never, so such a peer beats one that has had a turn. The comparison
  // is strict: on a tie the occupant keeps its slot.
  if (seeding) return BitBase_WeUnchokedAt(candidate) < BitBase_WeUnchokedAt(occupant);
  return BitBase_PeerReceived(candidate) > BitBase_PeerReceived(occupant);
}

// The worse of two occupants.
int Worse(BitPeerStruct *a, BitPeerStruct *b, int seeding) {
  if (seeding) return BitBase_WeUnchokedAt(a) > BitBase_WeUnchokedAt(b);
  return BitBase_PeerReceived(a) < BitBase_PeerReceived(b);
}

}  // namespace

int BitBase_CountUnchoked(BitBaseStruct *set, int32_t *count) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(count);
  int32_t unchoked = 0;
  Mutex_Lock(set->Lock, -1, CORE_SITE);
  for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) {
    if (!node->Closing && node->Peer != nullptr && !BitPeer_IsChoking(node->Peer)) unchoked++;
  }
  Mutex_Unlock(set->Lock, CORE_SITE);
  *count = unchoked;
  return 1;
}

int BitBase_EvaluateChoke(BitBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  double now = Time_GetSeconds();
  // LastChoke stays untouched on this return, so a set that was inactive or empty for longer than
  // the interval is evaluated on the first call after it is active and has a member.
  if (!set->Active || now - set->LastChoke < set->ChokeInterval || set->MemberCount == 0) return 1;
  BitBase_Log(set, "Unchoke check (%.2f) %.2f %d : %d", now - set->LastChoke, now, set->ChokeInterval, set->SlotCount);
  set->LastChoke = now;
  RandomStruct *random = RandomOf(set);
  int seeding = WeAreComplete(set);
  Mutex_Lock(set->Lock, -1, CORE_SITE);
  // The last slot belongs to the random pick: with SlotCount 4, indexes 0 to 2 are regular and 3
  // is opportunistic.
  int32_t slots = set->SlotCount, regular = slots - 1;
  for (int32_t at = 0; at < slots; at++) set->Slots[at] = nullptr;
  int32_t unchoked = 0, candidates = 0;
  for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) {
    if (node->Closing || node->Peer == nullptr || BitBase_PeerState(node->Peer) != kBitPeerGood) continue;
    if (!BitPeer_IsChoking(node->Peer)) unchoked++;
    if (IsCandidate(node->Peer)) candidates++;
  }
  // A zero-based index among the candidates: with 5 candidates a draw of 13 gives 13 % 5 = 3, so
  // the one numbered 4 below is picked. Testing candidates first avoids a modulo by zero; without
  // a generator the first candidate is picked.
  int32_t lucky = candidates > 0 && random != nullptr ? static_cast<int32_t>(Random_Next(random) % candidates) : 0;
  Alert_Post(kAlertInformation, kAlertLevelNormal,
             "Potentially %d members (%d total, %d unchoked, %d max) evaluated, opportunistically unchoking member %d",
             candidates, set->MemberCount.load(), unchoked, slots, lucky);
  int32_t number = 0;
  for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) {
    if (node->Closing || node->Peer == nullptr || BitBase_PeerState(node->Peer) != kBitPeerGood ||
        !IsCandidate(node->Peer)) {
      continue;
    }
    number++;
    if (number == lucky + 1) {
      set->Slots[slots - 1] = node;
      continue;
    }
    int32_t target = -1;
    // Finds the first empty slot, or else the weakest occupant. If two regular slots hold peers
    // that sent 500 and 300, target ends on the 300: a candidate with 400 replaces it, one with
    // 200 is dropped. The displaced peer needs no second try, as the other occupants rank at least
    // as high.
    for (int32_t at = 0; at < regular; at++) {
      if (set->Slots[at] == nullptr) {
        target = at;
        break;
      }
      if (target < 0 || Worse(set->Slots[at]->Peer, set->Slots[target]->Peer, seeding)) target = at;
    }
    // With a SlotCount of 1 there are no regular slots, only the random pick.
    if (target < 0) continue;
    if (set->Slots[target] == nullptr || Beats(node->Peer, set->Slots[target]->Peer, seeding)) set->Slots[target] = node;
  }
  // Slots was rebuilt from empty, so an unchoked peer is choked here both when it was outranked
  // and when it is no longer a candidate.
  for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) {
    if (node->Closing || node->Peer == nullptr || BitBase_PeerState(node->Peer) != kBitPeerGood ||
        BitPeer_IsChoking(node->Peer)) {
      continue;
    }
    int slotted = 0;
    for (int32_t at = 0; at < slots && !slotted; at++) slotted = set->Slots[at] == node;
    if (!slotted && !BitPeer_SendFlow(node->Peer, kStreamChoke)) {
      BitPeer_CloseConnection(node->Peer, "Choke Evaluation", 1);
    }
  }
  for (int32_t at = 0; at < slots; at++) {
    BitBaseMemberStruct *node = set->Slots[at];
    if (node == nullptr || BitBase_PeerState(node->Peer) != kBitPeerGood) continue;
    if (!BitPeer_SendFlow(node->Peer, kStreamUnchoke)) BitPeer_CloseConnection(node->Peer, "Eval Unchoke", 1);
  }
  Mutex_Unlock(set->Lock, CORE_SITE);
  return 1;
}

int BitBase_CloseSeeds(BitBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  BitBaseMemberStruct *node = nullptr;
  for (int more = BitBase_FirstMember(set, &node); more; more = BitBase_NextMember(set, node, &node)) {
    BitPeerStruct *peer = node->Peer;
    if (peer != nullptr && BitBase_PeerState(peer) < kBitPeerFailure && BitField_IsFull(BitBase_PeerMap(peer))) {
      BitPeer_CloseConnection(peer, "Close all seeds", 0);
    }
  }
  return 1;
}

int BitBase_CheckSeedMode(BitBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  double completed = 0;
  if (set->Base != nullptr) Base_GetCompleteTime(set->Base, &completed);
  // SeedMode lets the switch happen once. Without a Base the completion time stays 0 and the
  // function returns here, which is why set->Base is used below without a null test.
  if (set->SeedMode || completed == 0 || !WeAreComplete(set)) return 1;
  // Must come before connections are closed or the transfer is stopped, or the last queued pieces
  // would go unannounced.
  BitBase_FlushHaves(set);
  set->SeedMode = 1;
  if (set->CloseSeeds) BitBase_CloseSeeds(set);
  if (!set->PureSource) {
    BitBase_Log(set, "Seed mode disabled, shutting down transfer.");
    Base_SetActive(set->Base, 0);
    return 0;
  }
  BitBase_Log(set, "Active as pure content source (seed mode).");
  BitBaseMemberStruct *node = nullptr;
  for (int more = BitBase_FirstMember(set, &node); more; more = BitBase_NextMember(set, node, &node)) {
    BitPeerStruct *peer = node->Peer;
    if (peer == nullptr || BitBase_PeerState(peer) >= kBitPeerFailure) continue;
    SliceListStruct *ours = nullptr;
    BitPeer_GetRequestQueue(peer, &ours);
    Slice_Clear(ours);
    if (BitBase_PeerStream(peer) != nullptr && BitBase_PeerTransport(peer) != nullptr &&
        !BitPeer_SendFlow(peer, kStreamNotInterested)) {
      BitPeer_CloseConnection(peer, "Seed Not Interested", 1);
    }
  }
  return 1;
}

int BitBase_QueueHave(BitBaseStruct *set, int32_t piece) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  // One read of the count: a switch-on may empty the queue from another thread meanwhile.
  int32_t count = set->HaveCount;
  set->Haves[count].Piece = static_cast<uint32_t>(piece);
  set->Haves[count].Queued = Time_GetSeconds();
  set->HaveCount = count + 1;
  // Flushing as soon as the queue is full leaves room for the next entry: with a capacity of 4 the
  // fourth piece triggers it, with 1 each piece is announced at once.
  if (count + 1 >= set->HaveCapacity) BitBase_FlushHaves(set);
  return 1;
}

int BitBase_FlushHaves(BitBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  const int32_t count = set->HaveCount;
  if (count == 0) return 1;
  char text[kBitBaseTextSize];
  String_Format(text, sizeof(text), "Performing queued flush of %d members:", count);
  for (int32_t at = 0; at < count; at++) {
    int used = String_Length(text);
    // A full buffer cuts short only the logged list; all count entries are still announced below.
    if (used >= kBitBaseTextSize - 1) break;
    String_Format(text + used, kBitBaseTextSize - used, " %d", static_cast<int32_t>(set->Haves[at].Piece));
  }
  Alert_Post(kAlertInformation, kAlertLevelNormal, "%s", static_cast<const char *>(text));
  BitBaseMemberStruct *node = nullptr;
  for (int more = BitBase_FirstMember(set, &node); more; more = BitBase_NextMember(set, node, &node)) {
    BitPeerStruct *peer = node->Peer;
    if (peer == nullptr || BitBase_PeerState(peer) != kBitPeerGood) continue;
    double connected = 0;
    uint32_t suppress = 0;
    BitPeer_GetConnectTime(peer, &connected);
    BitPeer_GetHaveSuppression(peer, &suppress);
    BitFieldStruct *theirs = BitBase_PeerMap(peer);
    for (int32_t at = 0; at < count; at++) {
      // For example, a peer connected at 100.0 is not told of a piece queued at 98.5 but is told
      // of one queued at 101.2.
      const BitBaseHaveStruct &entry = set->Haves[at];
      // A connection that started after the piece was queued learns it from its bit field.
      if (connected > entry.Queued) continue;
      int32_t piece = static_cast<int32_t>(entry.Piece);
      // With suppression on, a peer that already has the piece is not told. The bound keeps the
      // lookup inside the peer's map; a piece beyond it is announced.
      if (suppress && piece < theirs->BitCount && BitField_IsSet(theirs, piece)) {
        BitPeer_Log(peer, "Global Have supressed (%d)", piece);
        continue;
      }
      if (!Stream_WriteHave(BitBase_PeerStream(peer), entry.Piece)) {
        // One failed write ends the announcements to this peer only; the outer loop goes on with
        // the next member.
        BitPeer_CloseConnection(peer, "Tell Piece Have", 1);
        break;
      }
    }
  }
  set->HaveCount = 0;
  return 1;
}

int BitBase_SetHaveQueueSize(BitBaseStruct *set, int32_t n) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  if (n == set->HaveCapacity) return 1;
  // BitBase_QueueHave stores an entry before it compares the count with the capacity, so there
  // must be room for at least one.
  if (n < 1) {
    CORE_FAIL("Have queue must be at least 1\n");
  }
  // Entries are not copied to the new array, so they have to be sent before the old one is freed.
  BitBase_FlushHaves(set);
  Mutex_Lock(set->Lock, -1, CORE_SITE);
  // The size passed here is computed from the old capacity, so HaveCapacity may change only after
  // this call.
  Memory_Free(set->Haves, static_cast<int64_t>(sizeof(BitBaseHaveStruct)) * set->HaveCapacity, 1, CORE_SITE);
  set->Haves = static_cast<BitBaseHaveStruct *>(
      Memory_Alloc(static_cast<int64_t>(sizeof(BitBaseHaveStruct)) * n, 1, CORE_SITE));
  set->HaveCapacity = n;
  set->HaveCount = 0;
  Mutex_Unlock(set->Lock, CORE_SITE);
  return 1;
}
