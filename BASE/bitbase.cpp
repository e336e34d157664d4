// Peer set of one download: the record, its member nodes with the walk protocol, its settings
// and figures. A node leaves the set marked closing and is freed by the purge only once no
// walker holds it; the engine thread services the members (bitbase_service.cpp).
#include "BASE/bitbase.h"

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase_internal.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/picker.h"
#include "BASE/trnsport.h"
#include "runtime/bitfield.h"

// Keeps the members of one download in a doubly linked list under a single mutex, with the
// download's settings and transfer figures beside it. A node enters at the head through
// BitBase_AddMember, is marked by BitBase_RemoveMember while it stays linked, and is unlinked
// later by BitBase_PurgeMembers, which also closes its peer. Walkers and finders raise InUse under
// the lock and must give each hold back through BitBase_NextMember or BitBase_ReleaseMember. The
// totals of a departing peer move into ClosedTotals, so the sums over the list stay complete.
// BitBase_SetParent supplies the manager and content handles, and code that uses them copes with
// their absence.
extern const char kBitBaseTag[];
const char kBitBaseTag[] = "bitbase.c";

namespace {

// One slot is kept beyond the regular ones: BitBase_SetUnchokeSlots stores slots + 1 and
// BitBase_GetRegularUnchokeSlots reports SlotCount - 1, so this default reads back as 10.
constexpr int32_t kDefaultSlots = 10 + 1;
constexpr int32_t kDefaultHaveCapacity = 16;

void Lock(BitBaseStruct *set) { Mutex_Lock(set->Lock, -1, CORE_SITE); }
void Unlock(BitBaseStruct *set) { Mutex_Unlock(set->Lock, CORE_SITE); }

// The element size is widened to 64 bits before the multiplication, so a large count cannot
// overflow a 32-bit product.
BitBaseMemberStruct **AllocSlots(int32_t count) {
  return static_cast<BitBaseMemberStruct **>(
      Memory_Alloc(static_cast<int64_t>(sizeof(BitBaseMemberStruct *)) * count, 1, CORE_SITE));
}

// The size handed back is computed from SlotCount, so this must run before SlotCount changes.
// Clearing the pointer makes a second call harmless.
void FreeSlots(BitBaseStruct *set) {
  if (set->Slots != nullptr) {
    Memory_Free(set->Slots, static_cast<int64_t>(sizeof(BitBaseMemberStruct *)) * set->SlotCount, 1, CORE_SITE);
  }
  set->Slots = nullptr;
}

BitBaseHaveStruct *AllocHaves(int32_t count) {
  return static_cast<BitBaseHaveStruct *>(
      Memory_Alloc(static_cast<int64_t>(sizeof(BitBaseHaveStruct)) * count, 1, CORE_SITE));
}

// Like FreeSlots, this derives the size from the stored capacity, which must still be the one the
// array was allocated with.
void FreeHaves(BitBaseStruct *set) {
  if (set->Haves != nullptr) {
    Memory_Free(set->Haves, static_cast<int64_t>(sizeof(BitBaseHaveStruct)) * set->HaveCapacity, 1, CORE_SITE);
  }
  set->Haves = nullptr;
}

void OpenSelect(TransportSelectStruct **select, uint32_t type) {
  TransportSelect_Open(select);
  TransportSelect_SetType(*select, type);
}

// Called by the purge on nodes already unlinked and without the set's lock held, because closing
// the peer can lead back into the set.
void FreeNode(BitBaseMemberStruct *node) {
  if (node->Peer != nullptr) BitPeer_Close(&node->Peer);
  MEMORY_DELETE(node);
}

// The caller holds the lock. A node without a predecessor is the head, so Head moves on instead.
// Both links are cleared, which leaves Next free for the purge to chain the node elsewhere.
void Unlink(BitBaseStruct *set, BitBaseMemberStruct *node) {
  if (node->Previous != nullptr) node->Previous->Next = node->Next;
  else set->Head = node->Next;
  if (node->Next != nullptr) node->Next->Previous = node->Previous;
  node->Next = node->Previous = nullptr;
}

// Returns the node itself when it is open, else the next open one, or null at the end of the list.
// The caller holds the lock, since the links may change without it.
BitBaseMemberStruct *OpenAfter(BitBaseMemberStruct *node) {
  while (node != nullptr && node->Closing) node = node->Next;
  return node;
}

// Only compares pointers and does not read through node, so a caller may ask about a node that has
// already been freed. The lock must be held for the walk.
int IsListed(BitBaseStruct *set, BitBaseMemberStruct *node) {
  for (BitBaseMemberStruct *at = set->Head; at != nullptr; at = at->Next) {
    if (at == node) return 1;
  }
  return 0;
}

// The caller holds the lock. InUse is an unsigned byte, so lowering it from 0 would wrap to 255
// and the unforced purge would keep passing the node over.
void ReleaseLocked(BitBaseMemberStruct *node) {
  CORE_ASSERT(node->InUse > 0, "A member is released only by a walker that holds it");
  node->InUse--;
}

}  // namespace

// ---- lifecycle ------------------------------------------------------------------------------

int BitBase_Open(BitBaseStruct **set) {
  CORE_CHECK_POINTER(set);
  // The new set reaches the caller's pointer only after its arrays, lock, scratch field and
  // selectors have been made.
  BitBaseStruct *made = MEMORY_NEW(BitBaseStruct);
  made->ClassCheck = kBitBaseTag;
  made->Verbose = 1;
  made->PureSource = 1;
  made->Outbound = 1;
  made->PeerExtra = 10;
  made->ChunkSelection = 2;
  made->SliceTimeout = 120;
  made->GracePeriod = 300;
  made->InstantUnchoke = 1;
  made->CloseSeeds = 1;
  made->MaxRequests = 20;
  made->MaxPeers = 65536;
  made->ConnectTimeout = 20;
  made->ConnectInterval = 5;
  made->KeepAliveInterval = 120;
  made->ChokeInterval = 30;
  made->SlotCount = kDefaultSlots;
  made->Slots = AllocSlots(kDefaultSlots);
  made->HaveCapacity = kDefaultHaveCapacity;
  made->Haves = AllocHaves(kDefaultHaveCapacity);
  Mutex_Create(&made->Lock);
  BitField_Create(&made->Scratch);
  // Each transport type gets its own selector for reading and for writing; BitBase_Close closes
  // all four.
  OpenSelect(&made->NormalRead, kTransportNormal);
  OpenSelect(&made->NormalWrite, kTransportNormal);
  OpenSelect(&made->UDTRead, kTransportUDT);
  OpenSelect(&made->UDTWrite, kTransportUDT);
  String_CopyN(made->Status, "Initialized", kBitBaseTextSize);
  *set = made;
  return 1;
}

int BitBase_Close(BitBaseStruct **set) {
  CORE_CHECK_POINTER(set);
  BitBaseStruct *doomed = *set;
  CORE_CHECK_HANDLE(doomed, kBitBaseTag);
  doomed->Active = 0;
  doomed->CloseAllPending = 0;
  BitBase_CloseAll(doomed, "Close all");  // no later pass will: the set ends here
  Lock(doomed);
  for (BitBaseMemberStruct *node = doomed->Head; node != nullptr; node = node->Next) {
    if (node->InUse == 0) continue;
    char what[48];
    // A peer is identified by the low 32 bits of its transport's address, a member without a peer
    // by those of the node itself.
    if (node->Peer != nullptr) {
      String_Format(what, sizeof(what), "Peer [%.8X]",
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(BitBase_PeerTransport(node->Peer))));
    } else {
      String_Format(what, sizeof(what), "Null peer [%.8X]", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node)));
    }
    Alert_Post(kAlertWarning, kAlertLevelNormal, "BitBase member instance still in use (%d:%s)",
               static_cast<int>(node->InUse), static_cast<const char *>(what));
  }
  Unlock(doomed);
  // Even a forced purge takes only nodes marked Closing, so whatever is still open is marked here.
  // MemberCount drops only for those, because BitBase_RemoveMember has already counted the others
  // out.
  for (BitBaseMemberStruct *node = doomed->Head; node != nullptr; node = node->Next) {
    if (!node->Closing) doomed->MemberCount--;
    node->Closing = 1;
  }
  BitBase_PurgeMembers(doomed, 1);
  FreeSlots(doomed);
  FreeHaves(doomed);
  TransportSelect_Close(&doomed->NormalRead);
  TransportSelect_Close(&doomed->NormalWrite);
  TransportSelect_Close(&doomed->UDTRead);
  TransportSelect_Close(&doomed->UDTWrite);
  BitField_Destroy(&doomed->Scratch);
  // The mutex has to outlive the purge above, which locks it on every walk.
  Mutex_Destroy(&doomed->Lock);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *set = nullptr;
  return 1;
}

int BitBase_SetParent(BitBaseStruct *set, BaseStruct *base) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(base);
  // The handles below are fetched once and cached, so a set cannot be moved to another download
  // later.
  if (set->Base != nullptr) {
    CORE_FAIL("Parent handle already set\n");
  }
  set->Base = base;
  Base_GetManager(base, &set->Manager);
  Base_GetContent(base, &set->Content);
  Base_GetIPList(base, &set->IPList);
  Base_GetTracker(base, &set->Tracker);
  // Depends on the manager fetched above. Without one, LocalPeerId is left for
  // BitBase_SetLocalPeerId to fill.
  if (set->Manager != nullptr) Manager_GetPeerId(set->Manager, set->LocalPeerId, sizeof(set->LocalPeerId));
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
  // The fallback is not stored in the set: each call asks the download again, and a picker given
  // later to BitBase_SetPicker takes precedence at once.
  if (*picker == nullptr && set->Base != nullptr) Base_GetPiece(set->Base, picker);
  return *picker != nullptr ? 1 : 0;
}

int BitBase_SetLocalPeerId(BitBaseStruct *set, const uint8_t *id) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(id);
  // Reads exactly 20 bytes, so the caller's buffer must hold at least that many.
  for (int at = 0; at < 20; at++) set->LocalPeerId[at] = id[at];
  return 1;
}

int BitBase_SetFastOffered(BitBaseStruct *set, uint32_t on) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  set->FastOffered = on ? 1 : 0;
  return 1;
}

int BitBase_SetActive(BitBaseStruct *set, uint32_t on) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  // Reduced to 0 or 1 so the comparison with Active works: a value of 5 on an active set would
  // otherwise look like a change and wipe its totals.
  on = on ? 1 : 0;
  Lock(set);
  if (set->Active == on) {
    Unlock(set);
    return 1;
  }
  if (on) {
    // The figures are cleared before Active is raised, so a thread that sees the set active finds
    // them already reset. For the Have queue only the count is emptied; its array and capacity
    // stay.
    for (uint64_t &total : set->ClosedTotals) total = 0;
    set->HaveCount = 0;
    set->SeedMode = 0;
    if (set->IPList != nullptr) IPList_ResetStates(set->IPList);
    set->Active = 1;
    Unlock(set);
    return 1;
  }
  // The connections have no lock and belong to the engine thread: its next pass closes them.
  set->Active = 0;
  set->CloseAllPending = 1;
  Unlock(set);
  return 1;
}

int BitBase_IsActive(BitBaseStruct *set, uint32_t *on) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(on);
  Lock(set);
  *on = set->Active;
  Unlock(set);
  return 1;
}

int BitBase_LogUnchecked(BitBaseStruct *set, const char *format, ...) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  va_list arguments;
  va_start(arguments, format);
  // Status keeps the latest message and LogCount rises even when Verbose is off; Verbose decides
  // only whether an alert is posted.
  String_FormatV(set->Status, kBitBaseTextSize, format, arguments);
  va_end(arguments);
  set->LogCount++;
  if (set->Verbose) {
    // The buffer holds nine characters and the terminator. "Unmapped" remains as the label while
    // the set has no content.
    char name[10] = "Unmapped";
    if (set->Content != nullptr) Content_GetSourceFilename(set->Content, name, sizeof(name));
    // The finished text is passed as an argument, not as the format, so percent signs in it are
    // not interpreted a second time.
    Alert_Post(kAlertInformation, kAlertLevelVerbose, "%10s: %s", static_cast<const char *>(name),
               static_cast<const char *>(set->Status));
  }
  return 1;
}

// ---- members --------------------------------------------------------------------------------

int BitBase_AddMember(BitBaseStruct *set, BitBaseMemberStruct *node) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(node);
  CORE_ASSERT(BitPeer_IsValid(node->Peer), "A member holds a peer connection");
  Lock(set);
  // These two counters only grow: BitBase_RemoveMember leaves them alone, unlike MemberCount.
  if (BitPeer_IsIncoming(node->Peer)) set->ConnectionsIn++;
  else set->ConnectionsOut++;
  // Linking at the head means a walk already past the start does not meet the new node, and no
  // walker's position is disturbed.
  node->Previous = nullptr;
  node->Next = set->Head;
  if (set->Head != nullptr) set->Head->Previous = node;
  set->Head = node;
  set->MemberCount++;
  // The hold is taken before the lock is released, so an ordinary purge cannot free the node while
  // its peer is still being attached below or before the caller has finished with it.
  node->InUse++;
  node->Closing = 0;
  Unlock(set);
  BitPeer_SetPeerSet(node->Peer, set);
  return 1;
}

int BitBase_AddPeer(BitBaseStruct *set, BitPeerStruct *peer, const uint8_t *address, uint32_t port) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  BitBaseMemberStruct *node = MEMORY_NEW(BitBaseMemberStruct);
  if (address != nullptr) {
    for (int at = 0; at < 4; at++) node->Address[at] = address[at];
    node->Port = port;
  }
  node->Peer = peer;
  BitBase_AddMember(set, node);
  // Gives back the hold that BitBase_AddMember took. From here the node may be purged as soon as
  // it is marked closing, so it must not be touched again.
  BitBase_ReleaseMember(set, node);
  return 1;
}

int BitBase_RemoveMember(BitBaseStruct *set, BitBaseMemberStruct *node) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(node);
  Lock(set);
  // The check makes a second removal harmless: neither the totals nor MemberCount is adjusted
  // twice. The node stays linked, so a walker that holds it can still step on through Next.
  if (!node->Closing) {
    if (node->Peer != nullptr) {
      uint64_t totals[5] = {};
      BitPeer_GetTotals(node->Peer, &totals[0], &totals[1], &totals[2], &totals[3], &totals[4]);
      // Totals move over under the same lock that sets Closing. If the peer had received 500
      // bytes, ClosedTotals[0] grows by 500 just as BitBase_GetTotals starts skipping the node, so
      // the reported sum does not jump.
      for (int at = 0; at < 5; at++) set->ClosedTotals[at] += totals[at];
    }
    set->MemberCount--;
    node->Closing = 1;
  }
  Unlock(set);
  return 1;
}

int BitBase_PurgeMembers(BitBaseStruct *set, int force) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  // Repeats until a walk finds nothing to free, since closing peers can let further nodes go.
  // Nodes still held are left for a later purge unless force is set.
  for (;;) {
    // One walk unlinks every node that may go, so the purge stays linear in the members.
    BitBaseMemberStruct *doomed = nullptr;
    Lock(set);
    for (BitBaseMemberStruct *node = set->Head, *next = nullptr; node != nullptr; node = next) {
      // Saved first because Unlink clears the node's links and Next is then reused for the private
      // chain of doomed nodes.
      next = node->Next;
      if (!node->Closing || (!force && node->InUse != 0)) continue;
      Unlink(set, node);
      node->Next = doomed;
      doomed = node;
    }
    Unlock(set);
    if (doomed == nullptr) return 1;
    // Outside the lock: closing a connection hands its requests to the picker, which may walk;
    // a node let go meanwhile is found by the next walk.
    while (doomed != nullptr) {
      // The nodes are out of the list by now, so this chain belongs to the purge alone and needs
      // no lock.
      BitBaseMemberStruct *next = doomed->Next;
      FreeNode(doomed);
      doomed = next;
    }
  }
}

int BitBase_FirstMember(BitBaseStruct *set, BitBaseMemberStruct **node) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(node);
  // Choosing the node and raising its count under one lock leaves no gap in which a purge could
  // free it. With no open member the result is null and 0, and there is nothing to release.
  Lock(set);
  *node = OpenAfter(set->Head);
  if (*node != nullptr) (*node)->InUse++;
  Unlock(set);
  return *node != nullptr ? 1 : 0;
}

int BitBase_NextMember(BitBaseStruct *set, BitBaseMemberStruct *node, BitBaseMemberStruct **next) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(node);
  CORE_CHECK_POINTER(next);
  Lock(set);
  // Release and step share one lock. Once the count reaches 0 the node could be freed as soon as
  // the lock is let go, so its Next has to be read before that. With A, a closing B and C in the
  // list, stepping from A lowers A's count and returns C with its count raised.
  ReleaseLocked(node);
  *next = OpenAfter(node->Next);
  if (*next != nullptr) (*next)->InUse++;
  Unlock(set);
  return *next != nullptr ? 1 : 0;
}

int BitBase_AcquireMember(BitBaseStruct *set, BitBaseMemberStruct *node) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(node);
  Lock(set);
  // The list is searched first because the caller may hold nothing on the node yet. A closing node
  // that is still linked counts as listed and can be acquired.
  int listed = IsListed(set, node);
  if (listed) node->InUse++;
  Unlock(set);
  return listed;
}

int BitBase_ReleaseMember(BitBaseStruct *set, BitBaseMemberStruct *node) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(node);
  Lock(set);
  ReleaseLocked(node);
  Unlock(set);
  return 1;
}

int BitBase_GetMemberPeer(BitBaseStruct *set, BitBaseMemberStruct *node, BitPeerStruct **peer) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(node);
  // Reads the node without the lock; the caller's hold is what keeps the node alive meanwhile.
  CORE_CHECK_POINTER(peer);
  *peer = node->Peer;
  return *peer != nullptr ? 1 : 0;
}

int BitBase_GetMemberCount(BitBaseStruct *set, int32_t *count) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  // The count is atomic and needs no lock. It leaves out closing nodes, even though they stay
  // linked until the purge.
  CORE_CHECK_POINTER(count);
  *count = set->MemberCount;
  return 1;
}

int BitBase_FindMember(BitBaseStruct *set, BitBaseMemberStruct *exclude, const uint8_t *address, uint32_t port,
                       BitBaseMemberStruct **node) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(node);
  // Stays 0 without a manager, in which case the address alone decides a match.
  uint32_t distinct = 0;
  if (set->Manager != nullptr) Manager_GetPortDistinct(set->Manager, &distinct);
  *node = nullptr;
  Lock(set);
  for (BitBaseMemberStruct *at = set->Head; at != nullptr; at = at->Next) {
    if (at == exclude || at->Closing || at->Peer == nullptr || BitBase_PeerState(at->Peer) == kBitPeerFailure) continue;
    TransportStruct *transport = BitBase_PeerTransport(at->Peer);
    if (transport == nullptr) continue;
    IPv4Address remote{};
    uint32_t remotePort = 0;
    Transport_GetRemoteAddress(transport, &remote, &remotePort);
    int same = 1;
    for (int byte = 0; byte < 4; byte++) same = same && remote.Bytes[byte] == address[byte];
    // With the same address, a remote port of 6881 and a requested 7000, the member matches while
    // distinct is 0 and is passed over when it is set.
    if (!same || (distinct && remotePort != port)) continue;
    // The hold is taken before the lock is released; the caller must give it back with
    // BitBase_ReleaseMember.
    at->InUse++;
    *node = at;
    break;
  }
  Unlock(set);
  return *node != nullptr ? 1 : 0;
}

// ---- settings -------------------------------------------------------------------------------

int BitBase_SetSplitRateLimit(BitBaseStruct *set, uint32_t on) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  set->SplitRateLimit = on ? 1 : 0;
  return BitBase_ResetTransportStats(set);
}

int BitBase_SetRateLimits(BitBaseStruct *set, uint32_t receive, uint32_t send) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  set->ReceiveLimit = static_cast<int32_t>(receive);
  set->SendLimit = static_cast<int32_t>(send);
  // A new limit also resets the statistics of the open members' transports. The set's own stored
  // rates are not touched here; BitBase_UpdateRates rewrites them.
  return BitBase_ResetTransportStats(set);
}

// Generates setters that store into atomic fields without taking the lock. Values are kept exactly
// as given, with no range check and no reduction to 0 or 1.
#define BITBASE_STORE(name, field, Type)      \
  int name(BitBaseStruct *set, Type value) { \
    CORE_CHECK_HANDLE(set, kBitBaseTag);     \
    set->field = value;                      \
    return 1;                                \
  }
BITBASE_STORE(BitBase_SetConnectTimeout, ConnectTimeout, int32_t)
BITBASE_STORE(BitBase_SetConnectInterval, ConnectInterval, int32_t)
BITBASE_STORE(BitBase_SetKeepAliveInterval, KeepAliveInterval, int32_t)
BITBASE_STORE(BitBase_SetPureSource, PureSource, uint32_t)
BITBASE_STORE(BitBase_SetSeedingMode, SeedingMode, uint32_t)
BITBASE_STORE(BitBase_SetPeerExtra, PeerExtra, uint32_t)
BITBASE_STORE(BitBase_SetHaveSuppression, HaveSuppression, uint32_t)
BITBASE_STORE(BitBase_SetReleaseOnChoke, ReleaseOnChoke, uint32_t)
BITBASE_STORE(BitBase_SetCloseSeeds, CloseSeeds, uint32_t)
BITBASE_STORE(BitBase_SetPeerLogging, PeerLogging, uint32_t)
BITBASE_STORE(BitBase_SetMaxPeers, MaxPeers, int32_t)
#undef BITBASE_STORE

#define BITBASE_LOAD(name, field, Type)        \
  int name(BitBaseStruct *set, Type *value) { \
    CORE_CHECK_HANDLE(set, kBitBaseTag);      \
    CORE_CHECK_POINTER(value);                \
    *value = set->field;                      \
    return 1;                                 \
  }
BITBASE_LOAD(BitBase_GetCloseSeeds, CloseSeeds, uint32_t)
BITBASE_LOAD(BitBase_GetMaxPeers, MaxPeers, int32_t)
BITBASE_LOAD(BitBase_IsInstantUnchoke, InstantUnchoke, uint32_t)
#undef BITBASE_LOAD

int BitBase_SetUnchokeSlots(BitBaseStruct *set, int32_t slots) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  // A negative count is treated as 0, which still leaves the one extra slot; 4 gives a SlotCount
  // of 5.
  if (slots < 0) slots = 0;
  // An unchanged count returns early and so keeps the present slots, while a real change below
  // replaces the array without carrying its entries over.
  if (slots + 1 == set->SlotCount) return 1;
  Lock(set);
  // Freed before SlotCount changes, because FreeSlots computes the size of the old array from it.
  FreeSlots(set);
  set->SlotCount = slots + 1;
  set->Slots = AllocSlots(set->SlotCount);
  Unlock(set);
  return 1;
}

int BitBase_GetRegularUnchokeSlots(BitBaseStruct *set, int32_t *slots) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(slots);
  *slots = set->SlotCount - 1;
  return 1;
}

int BitBase_SetChunkSelection(BitBaseStruct *set, uint32_t mode) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  set->ChunkSelection = mode;
  // The picker is needed only to name the mode in the alert. The mode is already stored, and
  // without a picker the alert says "Unknown".
  char name[32] = "Unknown";
  PieceStruct *picker = nullptr;
  if (BitBase_GetPicker(set, &picker)) Piece_GetOrderModeName(picker, mode, name, sizeof(name));
  Alert_Post(kAlertInformation, kAlertLevelNormal, "BitBase chunk selection set to %s", static_cast<const char *>(name));
  return 1;
}

// ---- figures --------------------------------------------------------------------------------

int BitBase_ResetTransportStats(BitBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  Lock(set);
  for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) {
    // Closing members and those without a peer are treated as having no transport and are skipped.
    TransportStruct *transport = node->Closing || node->Peer == nullptr ? nullptr : BitBase_PeerTransport(node->Peer);
    if (transport != nullptr) Transport_ResetStatistics(transport);
  }
  Unlock(set);
  return 1;
}

int BitBase_GetReadRates(BitBaseStruct *set, double *current, double *average, double *peak) {
  // The three rates are separate atomics read without the lock, so during a concurrent
  // BitBase_UpdateRates they may come from different passes.
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(current);
  CORE_CHECK_POINTER(average);
  CORE_CHECK_POINTER(peak);
  *current = set->ReceiveRates[0];
  *average = set->ReceiveRates[1];
  *peak = set->ReceiveRates[2];
  return 1;
}

int BitBase_GetWriteRates(BitBaseStruct *set, double *current, double *average, double *peak) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(current);
  CORE_CHECK_POINTER(average);
  CORE_CHECK_POINTER(peak);
  *current = set->SendRates[0];
  *average = set->SendRates[1];
  *peak = set->SendRates[2];
  return 1;
}

int BitBase_UpdateRates(BitBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  // Sums are built in locals and stored after the walk, so readers do not see half-added figures.
  double receive[3] = {0, 0, 0}, send[3] = {0, 0, 0};
  Lock(set);
  for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) {
    TransportStruct *transport = node->Closing || node->Peer == nullptr ? nullptr : BitBase_PeerTransport(node->Peer);
    if (transport == nullptr) continue;
    double in[3] = {0, 0, 0}, out[3] = {0, 0, 0};
    Transport_GetCurrentRates(transport, &in[0], &out[0]);
    Transport_GetAverageRates(transport, &in[1], &out[1]);
    Transport_GetPeakRates(transport, &in[2], &out[2]);
    for (int at = 0; at < 3; at++) {
      // Anything not above 0, a NaN included, counts as 0 and cannot spoil the sum.
      double r = in[at] > 0 ? in[at] : 0, s = out[at] > 0 ? out[at] : 0;
      // Current and average rates add up over the members, while the peak is the highest single
      // one. Two members at 30 and 50 with peaks of 90 and 70 give a current rate of 80 and a peak
      // of 90.
      if (at < 2) {
        receive[at] += r;
        send[at] += s;
      } else {
        if (r > receive[2]) receive[2] = r;
        if (s > send[2]) send[2] = s;
      }
    }
  }
  Unlock(set);
  set->ReceiveRates[0] = receive[0];
  set->ReceiveRates[1] = receive[1];
  // The stored peak only rises: after 90, a pass that finds 60 leaves it at 90. The current and
  // average rates are replaced on each pass.
  if (receive[2] > set->ReceiveRates[2]) set->ReceiveRates[2] = receive[2];
  set->SendRates[0] = send[0];
  set->SendRates[1] = send[1];
  if (send[2] > set->SendRates[2]) set->SendRates[2] = send[2];
  return 1;
}

int BitBase_GetTotals(BitBaseStruct *set, uint64_t *received, uint64_t *sent, uint64_t *confirmed, uint64_t *corrupt,
                      uint64_t *discarded) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  // The order here must match the arguments of BitPeer_GetTotals and the indices of ClosedTotals,
  // because the three are combined by position.
  uint64_t *out[5] = {received, sent, confirmed, corrupt, discarded};
  for (uint64_t *pointer : out) CORE_CHECK_POINTER(pointer);
  Lock(set);
  uint64_t totals[5];
  // Starts from what departed members left behind: 500 closed plus open peers at 200 and 300 gives
  // 1000.
  for (int at = 0; at < 5; at++) totals[at] = set->ClosedTotals[at];
  for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) {
    // A closing node's figures are already in ClosedTotals, so adding its peer again would count
    // them twice.
    if (node->Closing || node->Peer == nullptr) continue;
    uint64_t peer[5] = {};
    BitPeer_GetTotals(node->Peer, &peer[0], &peer[1], &peer[2], &peer[3], &peer[4]);
    for (int at = 0; at < 5; at++) totals[at] += peer[at];
  }
  Unlock(set);
  for (int at = 0; at < 5; at++) *out[at] = totals[at];
  return 1;
}

int BitBase_GetTransferTotals(BitBaseStruct *set, uint64_t *incoming, uint64_t *outgoing) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(incoming);
  CORE_CHECK_POINTER(outgoing);
  // These counters are plain 64-bit fields, unlike the atomic settings. The lock keeps them from
  // being read while BitBase_AddMember changes them.
  Lock(set);
  *incoming = set->ConnectionsIn;
  *outgoing = set->ConnectionsOut;
  Unlock(set);
  return 1;
}

int BitBase_CountConnections(BitBaseStruct *set, uint64_t *incoming, uint64_t *outgoing) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(incoming);
  CORE_CHECK_POINTER(outgoing);
  uint64_t in = 0, out = 0;
  Lock(set);
  for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) {
    // Counts only connections still open, so the results fall as members are removed, whereas
    // BitBase_GetTransferTotals keeps counting the departed ones.
    if (node->Closing || node->Peer == nullptr) continue;
    if (BitPeer_IsIncoming(node->Peer)) in++;
    else out++;
  }
  Unlock(set);
  *incoming = in;
  *outgoing = out;
  return 1;
}
