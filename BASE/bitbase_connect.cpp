// Peer set, connection policy: which candidate address is contacted next and how often, with
// which connection kind over which transport, the fallback to the next kind (then the next
// transport) when a handshake fails, and the hand-off of incoming connections the manager has
// identified for this download.
#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitbase_internal.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/trnsport.h"

// BitBase_ConnectPeers takes at most one pending address per call and creates a transport for it,
// and BitBase_ContactPeer opens the connection, wraps it in a peer and adds that to the set.
// BitBase_RetryConnection moves an existing outgoing member on to the next kind or transport,
// through the same BitBase_OpenConnection. BitBase_AcceptPeer adds peers that called us, after
// checks for room, duplicates and blocked addresses. Both directions run BitBase_InitPeer before
// BitBase_AddPeer, and the manager's masks decide which kinds and transports may be tried.
extern const char kBitBaseTag[];

namespace {

// The kinds in the order they are tried.
constexpr uint32_t kFlowOrder[] = {kBitPeerFlowPE, kBitPeerFlowMunge, kBitPeerFlowPlainText, kBitPeerFlowNormal};
constexpr uint32_t kTransportOrder[] = {kTransportNormal, kTransportUDT};

// A MaxPeers of 0 or less means no limit.
int AtLimit(BitBaseStruct *set) {
  int32_t limit = set->MaxPeers;
  return limit > 0 && set->MemberCount >= limit;
}

// The first entry of the order after current (from the start when current is not in it) that
// the mask allows; 0 when none is left.
uint32_t NextInOrder(const uint32_t *order, int count, uint32_t current, uint32_t mask) {
  // With current kBitPeerFlowMunge, found at index 1, the search starts at 2; if the mask lacks
  // kBitPeerFlowPlainText, the result is kBitPeerFlowNormal. A current of 0 matches nothing, so
  // callers pass 0 to get the first allowed entry.
  int from = 0;
  for (int at = 0; at < count; at++) {
    if (order[at] == current) from = at + 1;
  }
  for (int at = from; at < count; at++) {
    if (mask & order[at]) return order[at];
  }
  return 0;
}

void FlowName(uint32_t flow, char *text, int size) { BitPeer_FlowName(flow, text, size); }

}  // namespace

int BitBase_NextFlow(BitBaseStruct *set, uint32_t current, uint32_t *next) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(next);
  uint32_t closed = 0, mask = 11;
  if (set->Content != nullptr) Content_IsClosed(set->Content, &closed);
  if (set->Manager != nullptr) Manager_GetOutgoingTypes(set->Manager, &mask);
  // There is no second choice here: once kBitPeerFlowPE has been tried, the result is 0 and the
  // caller has to change the transport or give up.
  if (closed) {
    // A closed torrent speaks only encrypted.
    *next = current != kBitPeerFlowPE && (mask & kBitPeerFlowPE) ? static_cast<uint32_t>(kBitPeerFlowPE) : 0u;
  } else {
    *next = NextInOrder(kFlowOrder, 4, current, mask);
  }
  return *next != 0 ? 1 : 0;
}

int BitBase_NextTransportType(BitBaseStruct *set, uint32_t current, uint32_t *next) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(next);
  uint32_t mask = 1;
  if (set->Manager != nullptr) Manager_GetOutgoingTransports(set->Manager, &mask);
  *next = NextInOrder(kTransportOrder, 2, current, mask);
  return *next != 0 ? 1 : 0;
}

// Copies the set's current options into the peer, so it has to run before the peer joins the set.
// A parent that is already there is kept.
int BitBase_InitPeer(BitBaseStruct *set, BitPeerStruct *peer) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  BitPeer_SetVerbose(peer, 0);
  if (peer->Base == nullptr) BitPeer_SetParent(peer, set->Base);
  BitPeer_SetRequestMode(peer, set->ChunkSelection);
  BitPeer_SetHaveSuppression(peer, set->HaveSuppression);
  BitPeer_SetLogging(peer, set->PeerLogging);
  BitPeer_SetMaxRequests(peer, static_cast<int32_t>(set->MaxRequests));
  BitPeer_SetReleaseOnChoke(peer, set->ReleaseOnChoke);
  BitPeer_SetSeedingMode(peer, set->SeedingMode);
  BitPeer_SetState(peer, kBitPeerContact);
  return 1;
}

// Serves new contacts, where node is null, and retries, where node is the member calling again. A
// return of 1 means that the connect was started on a non-blocking socket, not that the peer has
// answered.
int BitBase_OpenConnection(BitBaseStruct *set, BitBaseMemberStruct *node, const uint8_t *address, uint32_t port,
                           TransportStruct *transport) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(transport);
  // A member called again with another kind or transport is one of the members already.
  if (node == nullptr && AtLimit(set)) return 0;
  BitBaseMemberStruct *found = nullptr;
  if (BitBase_FindMember(set, node, address, port, &found)) {
    // The member that BitBase_FindMember hands out has to be released again, even though it is
    // only used here to detect a duplicate.
    BitBase_ReleaseMember(set, found);
    return 0;
  }
  // A retry already has its peer, so its key exchange is prepared before the socket is opened. For
  // a new contact BitBase_ContactPeer does this later, once the peer exists.
  uint32_t flow = 0;
  if (node != nullptr && BitPeer_IsValid(node->Peer) && BitPeer_GetFlowType(node->Peer, &flow) &&
      flow == kBitPeerFlowPE && !BitPeer_SetupKeyExchange(node->Peer, 0)) {
    return 0;
  }
  if (!Transport_OpenSocket(transport, 1) || !Transport_SetBlocking(transport, 0)) return 0;
  uint32_t type = 0;
  Transport_GetType(transport, &type);
  BitBase_Log(set, "Contacting peer [%d.%d.%d.%d:%d] [%.8X] [%X]", address[0], address[1], address[2], address[3],
              port, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(transport)), type);
  if (set->Manager != nullptr) {
    int32_t connects = 0;
    Manager_GetActiveConnects(set->Manager, &connects);
    Manager_SetActiveConnects(set->Manager, connects + 1);
  }
  IPv4Address remote{};
  for (int at = 0; at < 4; at++) remote.Bytes[at] = address[at];
  return Transport_Connect(transport, &remote, port) ? 1 : 0;
}

// On 1 the transport belongs to the new peer, which is now a member of the set. On 0 the set has
// gained no member and the caller still has to destroy the transport.
int BitBase_ContactPeer(TransportStruct *transport, BitBaseStruct *set, const uint8_t *address, uint32_t port) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(transport);
  CORE_CHECK_POINTER(address);
  // No kind allowed (a closed torrent without PE in the mask): the address is not contacted.
  uint32_t flow = 0;
  if (!BitBase_NextFlow(set, 0, &flow)) return 0;
  if (!BitBase_OpenConnection(set, nullptr, address, port, transport)) return 0;
  BitPeerStruct *peer = nullptr;
  BitPeer_Open(&peer);
  BitPeer_SetTransport(peer, transport);
  BitPeer_SetFlowType(peer, flow);
  BitBase_InitPeer(set, peer);
  if (flow == kBitPeerFlowPE && !BitPeer_SetupKeyExchange(peer, 0)) {
    Transport_Close(transport);
    peer->Transport = nullptr;  // the caller keeps the transport on failure
    BitPeer_Close(&peer);
    return 0;
  }
  char name[64];
  FlowName(flow, name, sizeof(name));
  Alert_Post(kAlertInformation, kAlertLevelNormal, "Attempting connection type [%s]", static_cast<const char *>(name));
  // The address and port go along so that the member can be called again; BitBase_RetryConnection
  // gives up on a member whose port is 0.
  BitBase_AddPeer(set, peer, address, port);
  return 1;
}

int BitBase_ConnectPeers(BitBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  double now = Time_GetSeconds();
  // A set without members does not wait for the interval. LastConnect is set before the checks
  // below, so a call that contacts nobody still uses up its turn.
  if (set->MemberCount > 0 && now - set->LastConnect < set->ConnectInterval) return 1;
  set->LastConnect = now;
  if (set->IPList != nullptr) IPList_Expire(set->IPList);
  if (!set->Active || !set->Outbound || set->IPList == nullptr) return 1;
  if (AtLimit(set)) return 1;
  if (set->Manager != nullptr) {
    int32_t limit = 0, current = 0;
    Manager_GetActiveConnectLimit(set->Manager, &limit);
    Manager_GetActiveConnects(set->Manager, &current);
    // The limit itself still passes: with a limit of 10, a current of 10 goes on and 11 stops. The
    // handshake check below works the same way.
    if (limit > 0 && current > limit) {
      Alert_Post(kAlertWarning, kAlertLevelNormal, "Active connects limit hit (%d > %d)", current, limit);
      return 1;
    }
    Manager_GetHandshakeLimit(set->Manager, &limit);
    Manager_GetHandshakeCount(set->Manager, &current);
    if (limit > 0 && current > limit) {
      Alert_Post(kAlertWarning, kAlertLevelNormal, "Handshake connects limit hit (%d > %d)", current, limit);
      return 1;
    }
  }
  IPListMemberStruct *entry = nullptr;
  if (!IPList_GetNextPending(set->IPList, &entry, kIPKindPeer) || entry == nullptr) return 1;
  // A peer that called us is listed with the source port of its call, not a port it listens
  // on: it is never called back there. Closed, it stays listed (blocks, totals) but not pending.
  while (entry->Source == kIPSourceIncoming) {
    // The new state is also what lets the loop advance, because the next search for a pending
    // entry passes over this one.
    IPList_SetMemberState(set->IPList, entry, kIPStateClosed);
    if (!IPList_GetNextPending(set->IPList, &entry, kIPKindPeer) || entry == nullptr) return 1;
  }
  uint8_t address[4];
  int port = 0;
  IPList_GetMemberAddress(set->IPList, entry, address, &port);
  TransportStruct *transport = nullptr;
  Transport_Create(&transport);
  uint32_t type = 0;
  int contacted = BitBase_NextTransportType(set, 0, &type);
  if (contacted) {
    Transport_SetType(transport, type);
    contacted = BitBase_ContactPeer(transport, set, address, static_cast<uint32_t>(port));
  }
  // Reached when no transport is allowed or the contact failed. In both cases the transport is
  // still ours to destroy; after a success it must be left alone.
  if (!contacted) {
    IPList_SetMemberState(set->IPList, entry, kIPStateIdle);
    Transport_Destroy(&transport);
  }
  return 1;
}

// Returns 1 when another attempt is under way, and 0 when the member cannot be called again, has
// no combination left or fails to open the connection.
int BitBase_RetryConnection(BitBaseStruct *set, BitBaseMemberStruct *node) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(node);
  BitPeerStruct *peer = node->Peer;
  TransportStruct *transport = peer != nullptr ? BitBase_PeerTransport(peer) : nullptr;
  // Only outgoing members know where to call again.
  if (transport == nullptr || node->Port == 0 || BitPeer_IsIncoming(peer)) return 0;
  uint32_t old = 0, flow = 0;
  BitPeer_GetFlowType(peer, &old);
  // Kinds run out before the transport changes. If kBitPeerFlowNormal was the last kind over
  // kTransportNormal and the mask allows kTransportUDT, the loop switches to that and starts over
  // with the first allowed kind, such as kBitPeerFlowPE.
  if (!BitBase_NextFlow(set, old, &flow)) {
    uint32_t type = 0, next = 0;
    Transport_GetType(transport, &type);
    for (;;) {
      if (!BitBase_NextTransportType(set, type, &next)) return 0;
      Transport_SetType(transport, next);
      if (BitBase_NextFlow(set, 0, &flow)) break;
      type = next;
    }
  }
  // Has to be set before BitBase_OpenConnection, which reads the kind from the peer to decide
  // whether a key exchange is needed.
  BitPeer_SetFlowType(peer, flow);
  char before[64], after[64];
  FlowName(old, before, sizeof(before));
  FlowName(flow, after, sizeof(after));
  Alert_Post(kAlertWarning, kAlertLevelNormal, "Failed to connect using [%s], trying [%s]",
             static_cast<const char *>(before), static_cast<const char *>(after));
  if (!BitBase_OpenConnection(set, node, node->Address, node->Port, transport)) return 0;
  // Back in this state, the member is counted by BitBase_CountConnecting again.
  BitPeer_SetState(peer, kBitPeerContact);
  return 1;
}

// The set takes the peer only in the last step, so on a return of 0 it has not become a member.
int BitBase_AcceptPeer(BitBaseStruct *set, const uint8_t *infoHash, BitPeerStruct *peer) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_ASSERT(BitPeer_IsValid(peer), "A peer connection");
  (void)infoHash;  // the manager matched it already
  // A switched-off set would only close it "Paused" on its next pass and count it.
  if (!set->Active) {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Refusing incoming peer: download not active");
    return 0;
  }
  int32_t limit = set->MaxPeers, count = set->MemberCount;
  // This comes before the duplicate search, so a full set also refuses a call that would have
  // replaced one of its members.
  if (limit >= 1 && count >= limit) {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Too many connected peers (%d >= %d)", count, limit);
    return 0;
  }
  TransportStruct *transport = BitBase_PeerTransport(peer);
  if (transport == nullptr) return 0;
  IPv4Address address{};
  uint32_t port = 0;
  Transport_GetPeerAddress(transport, &address, &port);
  BitBaseMemberStruct *existing = nullptr;
  if (BitBase_FindMember(set, nullptr, address.Bytes, port, &existing)) {
    BitPeerStruct *other = existing->Peer;
    IPv4Address at{};
    uint32_t atPort = 0;
    TransportStruct *theirs = BitBase_PeerTransport(other);
    if (theirs != nullptr) Transport_GetRemoteAddress(theirs, &at, &atPort);
    char state[32];
    BitPeer_GetStateName(other, state, sizeof(state));
    uint8_t otherState = BitBase_PeerState(other);
    // A member in a state from kBitPeerSelect to kBitPeerGood keeps its place and the new call is
    // refused. In a state outside that range it is closed and removed in favour of the incoming
    // connection.
    if (otherState >= kBitPeerSelect && otherState <= kBitPeerGood) {
      Alert_Post(kAlertWarning, kAlertLevelNormal, "Already connected [%d.%d.%d.%d:%d] [%d:%s]", at.Bytes[0],
                 at.Bytes[1], at.Bytes[2], at.Bytes[3], atPort, static_cast<int>(otherState),
                 static_cast<const char *>(state));
      BitBase_ReleaseMember(set, existing);
      return 0;
    }
    Alert_Post(kAlertInformation, kAlertLevelNormal, "Overriding existing connection [%d.%d.%d.%d:%d] [%d:%s]\n",
               at.Bytes[0], at.Bytes[1], at.Bytes[2], at.Bytes[3], atPort, static_cast<int>(otherState),
               static_cast<const char *>(state));
    BitPeer_CloseConnection(other, "Connect override", 1);
    BitBase_RemoveMember(set, existing);
    // The release comes last because the two calls before it still use the member.
    BitBase_ReleaseMember(set, existing);
  }
  if (set->IPList != nullptr) {
    IPListMemberStruct *entry = nullptr;
    if (!IPList_FindMember(set->IPList, &entry, kIPKindPeer, address.Bytes, static_cast<int>(port)) ||
        entry == nullptr) {
      IPList_AddMember(set->IPList, &entry, kIPKindPeer, address.Bytes, static_cast<int>(port));
      // This mark is what makes BitBase_ConnectPeers pass over the entry. An address that was
      // listed before keeps its source.
      if (entry != nullptr) IPList_SetMemberSource(set->IPList, entry, kIPSourceIncoming);
    }
    if (entry != nullptr) {
      uint32_t state = 0;
      IPList_GetMemberState(set->IPList, entry, &state);
      if (state == kIPStateFiltered || state == kIPStateBlocked) {
        Alert_Post(kAlertWarning, kAlertLevelNormal, "This peer has been blocked or filtered");
        return 0;
      }
      IPList_SetMemberState(set->IPList, entry, kIPStateTrying);
    }
  }
  BitBase_InitPeer(set, peer);
  // No address or port is given, since the source port of an incoming call is no place to call
  // back.
  BitBase_AddPeer(set, peer, nullptr, 0);
  return 1;
}

// Counts outgoing and incoming members alike, as BitBase_InitPeer puts both into kBitPeerContact;
// closing members are left out.
int BitBase_CountConnecting(BitBaseStruct *set, int32_t *count) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(count);
  int32_t connecting = 0;
  Mutex_Lock(set->Lock, -1, CORE_SITE);
  for (BitBaseMemberStruct *node = set->Head; node != nullptr; node = node->Next) {
    if (!node->Closing && node->Peer != nullptr && BitBase_PeerState(node->Peer) == kBitPeerContact) connecting++;
  }
  Mutex_Unlock(set->Lock, CORE_SITE);
  *count = connecting;
  return 1;
}
