// Peer set of one download, the part that the picker and the connections call: members in
// arrival order, the idle count, the hand-off holder and the scarcity counts.
#include "BASE/bitbase.h"

#include "BASE/alert.h"
#include "BASE/bitpeer.h"
#include "BASE/slice.h"
#include "BASE/stream.h"
#include "runtime/bitfield.h"

static const char kBitBaseTag[] = "bitbase.c";
constexpr int32_t kBitBaseInitialCapacity = 16;

int BitBase_Open(BitBaseStruct **set) {
  CORE_CHECK_POINTER(set);
  BitBaseStruct *made = MEMORY_NEW(BitBaseStruct);
  made->ClassCheck = kBitBaseTag;
  *set = made;
  return 1;
}

int BitBase_Close(BitBaseStruct **set) {
  CORE_CHECK_POINTER(set);
  BitBaseStruct *doomed = *set;
  CORE_CHECK_HANDLE(doomed, kBitBaseTag);
  for (int32_t index = 0; index < doomed->MemberCount; index++) BitPeer_Close(&doomed->Members[index]);
  if (doomed->Members != nullptr) {
    Memory_Free(doomed->Members, static_cast<int64_t>(sizeof(BitPeerStruct *)) * doomed->MemberCapacity, 1, CORE_SITE);
  }
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *set = nullptr;
  return 1;
}

int BitBase_SetParent(BitBaseStruct *set, BaseStruct *base) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(base);
  if (set->Base != nullptr) {
    CORE_FAIL("Parent handle already set\n");
  }
  set->Base = base;
  return 1;
}

int BitBase_SetPicker(BitBaseStruct *set, PieceStruct *picker) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  set->Picker = picker;
  return 1;
}

int BitBase_GetPicker(BitBaseStruct *set, PieceStruct **picker) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(picker);
  *picker = set->Picker;
  return set->Picker != nullptr ? 1 : 0;
}

int BitBase_SetLocalPeerId(BitBaseStruct *set, const uint8_t *id) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(id);
  for (int at = 0; at < 20; at++) set->LocalPeerId[at] = id[at];
  return 1;
}

int BitBase_SetFastOffered(BitBaseStruct *set, uint32_t on) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  set->FastOffered = on ? 1 : 0;
  return 1;
}

int BitBase_AddMember(BitBaseStruct *set, BitPeerStruct *peer) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_ASSERT(BitPeer_IsValid(peer), "A member is a peer connection");
  if (set->MemberCount == set->MemberCapacity) {
    int32_t capacity = set->MemberCapacity == 0 ? kBitBaseInitialCapacity : set->MemberCapacity * 2;
    auto *grown = static_cast<BitPeerStruct **>(
        Memory_Alloc(static_cast<int64_t>(sizeof(BitPeerStruct *)) * capacity, 1, CORE_SITE));
    for (int32_t index = 0; index < set->MemberCount; index++) grown[index] = set->Members[index];
    if (set->Members != nullptr) {
      Memory_Free(set->Members, static_cast<int64_t>(sizeof(BitPeerStruct *)) * set->MemberCapacity, 1, CORE_SITE);
    }
    set->Members = grown;
    set->MemberCapacity = capacity;
  }
  set->Members[set->MemberCount++] = peer;
  BitPeer_SetPeerSet(peer, set);
  return 1;
}

int BitBase_GetMemberCount(BitBaseStruct *set, int32_t *count) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(count);
  *count = set->MemberCount;
  return 1;
}

int BitBase_GetMemberPeer(BitBaseStruct *set, int32_t index, BitPeerStruct **peer) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(peer);
  *peer = index >= 0 && index < set->MemberCount ? set->Members[index] : nullptr;
  return *peer != nullptr ? 1 : 0;
}

int BitBase_CountIdlePeers(BitBaseStruct *set, int32_t *count) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(count);
  int32_t idle = 0;
  for (int32_t index = 0; index < set->MemberCount; index++) {
    if (Slice_IsEmpty(set->Members[index]->RequestQueue)) idle++;
  }
  *count = idle;
  return 1;
}

int BitBase_FindPieceHolder(BitBaseStruct *set, BitPeerStruct *peer, BitPeerStruct **other) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(peer);
  CORE_CHECK_POINTER(other);
  *other = nullptr;
  // A peer that has not delivered a block yet has no timing to compare: it takes nobody's queue.
  if (peer->ReceiveInterval <= 0) return 1;
  double slowest = peer->ReceiveInterval;
  for (int32_t index = 0; index < set->MemberCount; index++) {
    BitPeerStruct *member = set->Members[index];
    if (member == peer || member->State != kBitPeerGood) continue;
    int32_t first = 0;
    if (!Slice_GetFirstPiece(member->RequestQueue, &first)) continue;
    if (first < 0 || first >= peer->PeerMap->BitCount || !BitField_IsSet(peer->PeerMap, first)) continue;
    // Unmeasured holders count as slowest: they have had requests and delivered nothing.
    double interval = member->ReceiveInterval > 0 ? member->ReceiveInterval : 1e300;
    if (interval > slowest) {
      slowest = interval;
      *other = member;
    }
  }
  return 1;
}

int BitBase_HalveAvailability(BitBaseStruct *set, uint8_t *counts, int32_t size) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(counts);
  for (int32_t index = 0; index < size; index++) {
    if (counts[index] > 1) counts[index] = static_cast<uint8_t>(counts[index] >> 1);
  }
  return 1;
}

int BitBase_AddAvailability(BitBaseStruct *set, uint32_t reset, uint8_t *counts, int32_t pieceCount) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(counts);
  if (reset == 1) {
    for (int32_t index = 0; index < pieceCount; index++) counts[index] = 0;
  }
  // Counts rise by at most one a pass: only when that bound passes the cap can a count have.
  int32_t bound = 0;
  for (int32_t member = 0; member < set->MemberCount; member++) {
    BitPeerStruct *peer = set->Members[member];
    if (peer->State >= kBitPeerFailure) continue;
    if (peer->PeerMap->BitCount != pieceCount) {
      Alert_Post(kAlertWarning, kAlertLevelNormal, "Scarcity failed on bit comparision (%d != %d)",
                 peer->PeerMap->BitCount, pieceCount);
      return 0;
    }
    int full = BitField_IsFull(peer->PeerMap);
    const uint8_t *bytes = peer->PeerMap->Bytes;
    int32_t whole = pieceCount & ~7;
    for (int32_t base = 0; base < whole; base += 8) {
      unsigned bits = full ? 0xFFu : bytes[base >> 3];
      if (bits == 0) continue;
      for (int bit = 0; bit < 8; bit++) counts[base + bit] = static_cast<uint8_t>(counts[base + bit] + ((bits >> (7 - bit)) & 1u));
    }
    for (int32_t index = whole; index < pieceCount; index++) {
      if (full || (bytes[index >> 3] & (0x80u >> (index & 7)))) counts[index]++;
    }
    if (++bound > kBitBaseMaxAvailability) {
      int over = 0;
      for (int32_t index = 0; index < pieceCount && !over; index++) over = counts[index] > kBitBaseMaxAvailability;
      if (over) BitBase_HalveAvailability(set, counts, pieceCount);
      bound = over ? kBitBaseMaxAvailability / 2 + 1 : kBitBaseMaxAvailability;
    }
  }
  return 1;
}

int BitBase_QueueHave(BitBaseStruct *set, int32_t piece) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  for (int32_t index = 0; index < set->MemberCount; index++) {
    BitPeerStruct *peer = set->Members[index];
    if (peer->State == kBitPeerGood && peer->Stream != nullptr) Stream_WriteHave(peer->Stream, static_cast<uint32_t>(piece));
  }
  return 1;
}
