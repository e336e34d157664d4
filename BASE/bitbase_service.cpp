// Peer set, service loop: one pass of the engine thread polls every member's transport with a
// zero timeout in batches that fit one select set, then gives each member its rate limits, its
// timeouts and one step of its handshake or message handling. Nothing here blocks.
#include <vector>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitbase_internal.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/slice.h"
#include "BASE/stream.h"
#include "BASE/trnsport.h"

// Drives the connections from opening to removal. A pass first handles a pending close of
// everything and, while the set is active, the set-wide work of connecting, choking and
// keep-alives; it then polls members in batches, and each polled member is scheduled, checked for
// timeouts and serviced, in that order. A failed connect may go on with another transport type and
// a failed handshake with another kind, on the same node. Ended members are unlisted later in the
// walk and purged at the end. Nodes kept in a batch carry an extra hold until they have been
// handled.
extern const char kBitBaseTag[];

namespace {

// Either flag sends the connection through the key exchange before the ordinary handshake.
int IsFlowEncrypted(uint32_t flow) { return (flow & (kBitPeerFlowPlainText | kBitPeerFlowPE)) != 0; }

// The time belongs to the set, not to a member, so one check round covers all members together.
int KeepAliveDue(BitBaseStruct *set, double now) { return now - set->LastKeepAlive >= set->KeepAliveInterval; }

// A Good connection silent for 3 intervals is closed, one silent for 1 is sent a keep-alive;
// 0 when it was closed.
int KeepAliveMember(BitPeerStruct *peer, double now, int32_t interval) {
  double last = 0;
  BitPeer_GetLastReceiveTime(peer, &last);
  double silence = now - last;
  // With an interval of 100 seconds, a peer silent for 100 is sent a keep-alive and one silent for
  // 300 is closed. The longer limit is tested first so that a dead connection does not get another
  // message.
  if (silence >= 3.0 * interval) {
    BitPeer_CloseConnection(peer, "KeepAlive timeout", 1);
    return 0;
  }
  // Peers still in the handshake are sent nothing here: a message before the handshake is complete
  // would not fit the protocol.
  if (BitBase_PeerState(peer) == kBitPeerGood && silence >= interval && !BitPeer_SendKeepAlive(peer)) {
    BitPeer_CloseConnection(peer, "KeepAlive Not OK", 1);
    return 0;
  }
  return 1;
}

// Block bytes received and sent so far.
uint64_t MovedBytes(BitPeerStruct *peer) {
  // Five totals are fetched because the call fills them together; the first two are the traffic.
  // BitBase_ServiceMember takes the sum before and after its handlers and reports the difference.
  uint64_t totals[5] = {};
  BitPeer_GetTotals(peer, &totals[0], &totals[1], &totals[2], &totals[3], &totals[4]);
  return totals[0] + totals[1];
}

// A failed handshake phase closes the connection and tries the next kind; always 0.
int FailPhase(BitBaseStruct *set, BitBaseMemberStruct *node, const char *phase) {
  // The close has to come before the retry, since in the other order it would take down the new
  // attempt.
  BitPeer_CloseConnection(node->Peer, phase, 1);
  BitBase_RetryConnection(set, node);
  return 0;
}

// Finds the candidate by the transport's remote address and port. An address that is not in the
// list, as may happen with an incoming peer, is left out without an error.
void MarkConnected(BitBaseStruct *set, BitPeerStruct *peer) {
  TransportStruct *transport = BitBase_PeerTransport(peer);
  if (set->IPList == nullptr || transport == nullptr) return;
  IPv4Address address{};
  uint32_t port = 0;
  Transport_GetRemoteAddress(transport, &address, &port);
  IPListMemberStruct *entry = nullptr;
  if (IPList_FindMember(set->IPList, &entry, kIPKindPeer, address.Bytes, static_cast<int>(port)) && entry != nullptr) {
    IPList_SetMemberConnected(set->IPList, entry);
  }
}

// A connect that timed out or was refused: the next transport type, with the same kind; 1 when
// a new attempt was started.
int ConnectFailed(BitBaseStruct *set, BitBaseMemberStruct *node, const char *reason) {
  BitPeerStruct *peer = node->Peer;
  uint32_t type = 0, next = 0;
  TransportStruct *transport = BitBase_PeerTransport(peer);
  // The type that failed is read first, because it decides which one comes next.
  if (transport != nullptr) Transport_GetType(transport, &type);
  BitPeer_CloseConnection(peer, reason, 1);
  // Without a port there is nothing to dial. In this case, and when no further type is left, the
  // member stays in its failed state and a later pass removes it.
  if (node->Port == 0 || transport == nullptr || !BitBase_NextTransportType(set, type, &next)) return 0;
  char before[16], after[16];
  Transport_GetTypeName(transport, before, sizeof(before));
  // The same transport object is switched to the new type, between the close of the old attempt
  // and the opening of the new one.
  Transport_SetType(transport, next);
  Transport_GetTypeName(transport, after, sizeof(after));
  Alert_Post(kAlertWarning, kAlertLevelNormal, "Failed to connect using [%s], trying [%s]",
             static_cast<const char *>(before), static_cast<const char *>(after));
  if (!BitBase_OpenConnection(set, node, node->Address, node->Port, transport)) return 0;
  // The close left the peer in Failure, so this is a real state change, and entering Contact
  // restarts ConnectTime. The new attempt thus gets the full connect timeout.
  BitPeer_SetState(peer, kBitPeerContact);
  return 1;
}

// A TCP connect the peer refused shows as readable and never as writable. Seen at once, the
// address gives its place to the next candidate instead of holding it for the connect timeout
// (with one new attempt per connect interval, a few dead addresses would delay the start by
// seconds each).
int ConnectRefused(BitPeerStruct *peer, uint32_t type, int readable, int writable) {
  // A connect that succeeded is writable, so it is not mistaken for a refusal even if the peer's
  // first bytes have already arrived.
  return readable && !writable && type == kTransportNormal && BitBase_PeerState(peer) == kBitPeerContact &&
         !BitPeer_IsIncoming(peer);
}

// One more hold on a node the walker already holds: it is listed, so no search of the list
// (which would make the pass quadratic in the members).
void HoldAgain(BitBaseStruct *set, BitBaseMemberStruct *node) {
  // InUse is changed under the set's lock. The matching release is the one at the end of the batch
  // loop in BitBase_Process.
  Mutex_Lock(set->Lock, -1, CORE_SITE);
  CORE_ASSERT(node->InUse > 0, "Only a node the walker holds is held again");
  node->InUse++;
  Mutex_Unlock(set->Lock, CORE_SITE);
}

}  // namespace

// Closes with failure 0, so the peers end in Close and not in Failure. The nodes stay in the list;
// BitBase_Process unlists them when it meets their ended state.
int BitBase_CloseAll(BitBaseStruct *set, const char *reason) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(reason);
  BitBaseMemberStruct *node = nullptr;
  for (int more = BitBase_FirstMember(set, &node); more; more = BitBase_NextMember(set, node, &node)) {
    if (node->Peer != nullptr) BitPeer_CloseConnection(node->Peer, reason, 0);
  }
  return 1;
}

// Does nothing until the set's interval has passed, then checks each Good member once.
int BitBase_KeepAlive(BitBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  double now = Time_GetSeconds();
  int32_t interval = set->KeepAliveInterval;
  if (!KeepAliveDue(set, now)) return 1;
  char name[10] = "Unmapped";
  if (set->Content != nullptr) Content_GetSourceFilename(set->Content, name, sizeof(name));
  Alert_Post(kAlertInformation, kAlertLevelNormal, "%10s: KeepAlive check (%.2f) %.2f %.2f",
             static_cast<const char *>(name), now - set->LastKeepAlive, now, set->LastKeepAlive);
  // Set after the message above, which prints the old value, and before the walk, so the next
  // round is counted from the start of this one.
  set->LastKeepAlive = now;
  BitBaseMemberStruct *node = nullptr;
  for (int more = BitBase_FirstMember(set, &node); more; more = BitBase_NextMember(set, node, &node)) {
    if (node->Peer != nullptr && BitBase_PeerState(node->Peer) == kBitPeerGood) KeepAliveMember(node->Peer, now, interval);
  }
  return 1;
}

// Passes the limits to the member's transport and turns the transport's waiting times into points
// in time, which BitBase_ServiceMember compares with now before it reads or writes.
int BitBase_ScheduleMember(BitBaseStruct *set, BitBaseMemberStruct *node, double now) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(node);
  TransportStruct *transport = BitBase_PeerTransport(node->Peer);
  if (transport == nullptr) return 1;
  // A negative limit is passed on as 0, since the conversion to unsigned would make it a huge one.
  uint32_t receive = static_cast<uint32_t>(set->ReceiveLimit > 0 ? set->ReceiveLimit.load() : 0);
  uint32_t send = static_cast<uint32_t>(set->SendLimit > 0 ? set->SendLimit.load() : 0);
  // Read once, so the value tested for zero is also the divisor, even if the count changes
  // meanwhile.
  int32_t members = set->MemberCount;
  if (set->SplitRateLimit && members > 0) {
    // Each member gets an equal share: a limit of 100000 with 8 members gives 12500 each.
    receive /= static_cast<uint32_t>(members);
    send /= static_cast<uint32_t>(members);
  }
  Transport_SetRateLimits(transport, receive, send);
  uint32_t wait = 0;
  if (now > node->NextReceive) {
    Transport_GetRecvLimitWait(transport, &wait);
    // The wait is in milliseconds, so 250 makes the member due at now + 0.25. A value of 0 means
    // it may receive at once. While the stored time lies ahead, the transport is not asked again.
    node->NextReceive = wait > 0 ? now + wait / 1000.0 : 0;
  }
  wait = 0;
  if (now > node->NextSend) {
    Transport_GetSendLimitWait(transport, &wait);
    node->NextSend = wait > 0 ? now + wait / 1000.0 : 0;
  }
  return 1;
}

// Returns 1 when the member may be serviced in this pass, and 0 when it was closed, removed or
// could not be reconnected.
int BitBase_CheckTimeouts(BitBaseStruct *set, BitBaseMemberStruct *node, double now) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(node);
  BitPeerStruct *peer = node->Peer;
  uint8_t state = BitBase_PeerState(peer);
  if (state >= kBitPeerFailure) {
    BitBase_RemoveMember(set, node);
    return 0;
  }
  if (KeepAliveDue(set, now) && !KeepAliveMember(peer, now, set->KeepAliveInterval)) return 0;
  double connected = 0;
  BitPeer_GetConnectTime(peer, &connected);
  if (state == kBitPeerContact && now - connected >= set->ConnectTimeout) {
    // A new attempt with the next transport type returns 1, so the member goes on as a fresh
    // connect.
    return ConnectFailed(set, node, "Connect timeout");
  }
  double age = now - connected;
  // A young connection is spared the activity checks below. With GracePeriod at 0 nobody is
  // spared, and the two "Value timeout" checks are off as well.
  if (set->GracePeriod > 0 && age < set->GracePeriod) return 1;
  int32_t ours = 0, theirs = 0;
  BitPeer_GetQueueCounts(peer, &ours, &theirs);
  double downloaded = 0, uploaded = 0;
  BitPeer_GetActivityTimes(peer, &downloaded, &uploaded);
  // When seeding, just the upload side is judged, since we have nothing to ask for.
  if (set->SeedMode) {
    double idle = now - uploaded;
    // The peer has requests waiting and we have sent it nothing for too long.
    if (set->SliceTimeout > 0 && theirs > 0 && idle > set->SliceTimeout) {
      BitPeer_Log(peer, "No slice activity (seed) in %d/%d secs (%d slices)", static_cast<int>(age),
                  static_cast<int>(idle), theirs);
      BitPeer_CloseConnection(peer, "Slice timeout", 1);
      return 0;
    }
    // Idleness is held against a peer only if we have unchoked it; a choked one had no chance to
    // take anything.
    if (set->GracePeriod > 0 && BitBase_WeUnchokedAt(peer) != 0 && idle > set->GracePeriod) {
      BitPeer_Log(peer, "No actual transfer activity (seed) in %d/%d secs", static_cast<int>(age), static_cast<int>(idle));
      BitPeer_CloseConnection(peer, "Value timeout", 1);
      return 0;
    }
    return 1;
  }
  double idle = now - downloaded;
  // We have requests waiting and nothing comes. With a SliceTimeout of 60, a peer whose last
  // download activity was 61 seconds ago is closed.
  if (set->SliceTimeout > 0 && ours > 0 && idle > set->SliceTimeout) {
    BitPeer_Log(peer, "No slice activity (client) in %d/%d secs (%d slices)", static_cast<int>(age),
                static_cast<int>(idle), ours);
    BitPeer_CloseConnection(peer, "Slice timeout", 1);
    return 0;
  }
  double lastPiece = 0;
  BitPeer_GetLastPieceTime(peer, &lastPiece);
  double starved = now - lastPiece;
  // Covers the peer we ask for nothing: it is closed once its last piece is older than the grace
  // period. With requests queued, the slice timeout above decides instead.
  if (set->GracePeriod > 0 && ours == 0 && starved > set->GracePeriod) {
    BitPeer_Log(peer, "No actual transfer activity (client) in %d/%d secs", static_cast<int>(age),
                static_cast<int>(starved));
    BitPeer_CloseConnection(peer, "Value timeout", 1);
    return 0;
  }
  return 1;
}

// Takes one step according to the peer's state. The handshake functions are given the state to
// enter on success, so the next step usually comes in a later pass. Returns 0 when the connection
// was closed, which includes a handshake that failed and is being retried.
int BitBase_ServiceMember(BitBaseStruct *set, BitBaseMemberStruct *node, double now, int writable) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  CORE_CHECK_POINTER(node);
  BitPeerStruct *peer = node->Peer;
  uint32_t flow = 0;
  BitPeer_GetFlowType(peer, &flow);
  switch (BitBase_PeerState(peer)) {
    case kBitPeerContact:
    case kBitPeerHandoff:
      if (!BitPeer_IsIncoming(peer)) {
        // An outgoing connect is finished when its transport becomes writable; until then the
        // member waits for the connect timeout.
        if (!writable) return 1;
        BitPeer_SetState(peer, IsFlowEncrypted(flow) ? kBitPeerKeyExchange : kBitPeerSelect);
        return 1;
      }
      // An encrypted one was identified inside its key exchange, which goes on from there.
      if (IsFlowEncrypted(flow) && peer->Exchange != nullptr) {
        BitPeer_SetState(peer, kBitPeerKeyExchange);
        return 1;
      }
      // An incoming peer speaks first, so nothing is decided before some of its bytes are here.
      if (!BitPeer_HasInput(peer)) return 1;
      if (IsFlowEncrypted(flow)) {
        BitPeer_SetState(peer, kBitPeerKeyExchange);
        return 1;
      }
      if (!BitPeer_SyncHandshake(peer, kBitPeerSelect)) return FailPhase(set, node, "Handshake Phase (Sync)");
      return 1;
    case kBitPeerKeyExchange:
      if (!BitPeer_KeyExchange(peer, kBitPeerNegotiate)) return FailPhase(set, node, "Handshake Phase (KeyExchange)");
      return 1;
    case kBitPeerSelect:
      // Our handshake starts only when earlier output has left completely. Output still pending
      // gives 0 from the flush and is no failure; the next pass tries again.
      if (BitPeer_FlushOutput(peer) && !BitPeer_StartHandshake(peer, kBitPeerNegotiate)) {
        return FailPhase(set, node, "Handshake Phase (Write)");
      }
      if (!BitPeer_ReceiveInput(peer)) return FailPhase(set, node, "Handshake Phase (Select)");
      return 1;
    case kBitPeerNegotiate:
      if (BitPeer_HasInput(peer)) {
        if (!BitPeer_ReadHandshake(peer, kBitPeerGood)) return FailPhase(set, node, "Handshake Phase (Read)");
        // The read can succeed without being finished, when just part of the handshake has
        // arrived. The state tells whether it is complete.
        if (BitBase_PeerState(peer) == kBitPeerGood) {
          MarkConnected(set, peer);
          return 1;
        }
      }
      // BitPeer_HasInput gives 0 both for no data and for a broken stream. This call tells them
      // apart, so that a lost connection ends the phase instead of lingering.
      if (!BitPeer_ReceiveInput(peer)) return FailPhase(set, node, "Handshake Phase (Negotiate)");
      return 1;
    case kBitPeerGood: {
      uint64_t before = MovedBytes(peer);
      // Reading and writing have separate times, so a member held back by its receive limit can
      // still send, and the other way round.
      if (node->NextReceive == 0 || now >= node->NextReceive) {
        if (!BitPeer_ReadHandler(peer)) {
          BitPeer_CloseConnection(peer, "Read Handler", 1);
          return 0;
        }
      }
      if (node->NextSend == 0 || now >= node->NextSend) {
        if (!BitPeer_WriteHandler(peer)) {
          BitPeer_CloseConnection(peer, "Write Handler", 1);
          return 0;
        }
      }
      if (set->Manager != nullptr) {
        // The flag is set for a peer that wants our pieces, does not choke us and has no output
        // waiting.
        uint32_t flag = BitPeer_IsPeerInterested(peer) && !BitPeer_IsPeerChoking(peer) &&
                                !Stream_HasOutput(BitBase_PeerStream(peer))
                            ? 1
                            : 0;
        Manager_AddTrafficPeer(set->Manager, peer, MovedBytes(peer) - before, flag);
      }
      return 1;
    }
    default:
      return 1;
  }
}

// Runs one pass for the set. It returns 1 also when members were closed or failed, since those are
// handled one by one.
int BitBase_Process(BitBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kBitBaseTag);
  uint32_t capacity = 0;
  TransportSelect_GetMaxSize(set->NormalRead, &capacity);
  // A batch holds capacity - 1 members. With a capacity of 1 the batch loop would take nobody and
  // the outer loop would not end; with 0 the subtraction would wrap round.
  if (capacity < 2) capacity = 2;
  // A switch-off from another thread closes the connections here, on the thread that owns them.
  if (set->CloseAllPending.exchange(0)) {
    BitBase_CloseAll(set, "Close all");
    // Switched on again before this pass: the closes just marked those addresses closed after
    // the switch-on had made every candidate idle, so they are made idle again.
    if (set->Active && set->IPList != nullptr) IPList_ResetStates(set->IPList);
  }
  if (set->Active) {
    BitBase_CheckSeedMode(set);
    BitBase_ConnectPeers(set);
    BitBase_EvaluateChoke(set);
    BitBase_KeepAlive(set);
  }
  if (set->Head == nullptr) return 1;
  // One time serves the whole walk, so the members are measured alike however long the pass takes.
  double now = Time_GetSeconds();
  std::vector<BitBaseMemberStruct *> batch;
  batch.reserve(capacity - 1);
  BitBaseMemberStruct *walker = nullptr;
  int more = BitBase_FirstMember(set, &walker);
  while (more) {
    batch.clear();
    TransportSelect_Clear(set->NormalRead);
    TransportSelect_Clear(set->NormalWrite);
    TransportSelect_Clear(set->UDTRead);
    TransportSelect_Clear(set->UDTWrite);
    int normal = 0, udt = 0;
    while (more && batch.size() < capacity - 1) {
      BitPeerStruct *peer = walker->Peer;
      TransportStruct *transport = BitBase_PeerTransport(peer);
      if (BitBase_PeerState(peer) >= kBitPeerFailure) {
        // The node is unlisted while the walker still holds it, so the walk can go on from it; the
        // purge comes after the last batch.
        BitBase_RemoveMember(set, walker);
      } else {
        // BitBase_NextMember gives up the walker's hold on the node it leaves, and without this
        // second one the node could be purged while still in the batch.
        HoldAgain(set, walker);  // held for the batch's second walk
        batch.push_back(walker);
        uint32_t type = 0;
        // A member without an open transport joins the batch but not the select sets: there is
        // nothing to poll, yet its timeouts still have to run.
        if (transport != nullptr && Transport_IsOpen(transport)) {
          Transport_GetType(transport, &type);
          int isUDT = type == kTransportUDT;
          TransportSelect_Add(isUDT ? set->UDTRead : set->NormalRead, transport);
          TransportSelect_Add(isUDT ? set->UDTWrite : set->NormalWrite, transport);
          (isUDT ? udt : normal)++;
        }
      }
      more = BitBase_NextMember(set, walker, &walker);
    }
    uint32_t ready = 0;
    int32_t cancel = 0;  // a zero-timeout poll is never cancelled, but the UDT row wants the flag
    if (normal > 0) Transport_Wait(set->NormalRead, set->NormalWrite, nullptr, &cancel, 0, &ready);
    if (udt > 0) Transport_Wait(set->UDTRead, set->UDTWrite, nullptr, &cancel, 0, &ready);
    for (BitBaseMemberStruct *node : batch) {
      BitPeerStruct *peer = node->Peer;
      // The state is tested again because the peer may have ended since it was put in the batch.
      if (BitBase_PeerState(peer) < kBitPeerFailure) {
        // In an inactive set a member gets no service, just a close. It counts as no failure, so
        // the address is marked closed and not failed.
        if (!set->Active) {
          BitPeer_CloseConnection(peer, "Paused", 0);
        } else {
          int writable = 0, readable = 0;
          uint32_t type = 0;
          TransportStruct *transport = BitBase_PeerTransport(peer);
          if (transport != nullptr && Transport_IsOpen(transport)) {
            Transport_GetType(transport, &type);
            int isUDT = type == kTransportUDT;
            writable = TransportSelect_IsSet(isUDT ? set->UDTWrite : set->NormalWrite, transport);
            readable = TransportSelect_IsSet(isUDT ? set->UDTRead : set->NormalRead, transport);
          }
          // Scheduling comes first because servicing relies on the times it sets.
          BitBase_ScheduleMember(set, node, now);
          // A refusal is handled before the timeouts and takes their place for this pass, together
          // with the service step.
          if (ConnectRefused(peer, type, readable, writable)) {
            ConnectFailed(set, node, "Connect refused");
          } else if (BitBase_CheckTimeouts(set, node, now)) {
            BitBase_ServiceMember(set, node, now, writable);
          }
        }
      }
      // Gives back the batch's hold on every path, closed members included; a node that kept it
      // would stay in use.
      BitBase_ReleaseMember(set, node);
    }
  }
  BitBase_UpdateRates(set);
  // Comes last, when neither the walker nor a batch holds a node any more.
  BitBase_PurgeMembers(set, 0);
  return 1;
}
