// Peer connection: the record, its state machine, its log lines and closing. The connection is
// created by the peer set or the accept loop and lives as a member of the peer set.
#include "BASE/bitpeer.h"

#include <cstring>


#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/mse.h"
#include "BASE/slice.h"
#include "BASE/stream.h"
#include "BASE/trnsport.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/random.h"

// Keeps one peer connection from creation to destruction. A new record gets its queues, stream and
// maps first, then its parent, which sizes the maps to the content, and its transport. State
// changes go through one function that also keeps the manager's count of running handshakes.
// Closing a connection logs it, hands off its requests and updates the candidate list, but leaves
// the record alive for a retry or for removal; destroying the record is a separate call. Log lines
// pass through the Status text, which holds the latest one.
extern const char kBitPeerTag[];
// A record is recognised by the address of this array, not by its text. The extern declaration
// above is needed because a const at this level would otherwise be private to its source file.
const char kBitPeerTag[] = "bitpeer.c";

namespace {

// Applies to a new connection until another value is stored in MaxRequests.
constexpr int32_t kBitPeerDefaultMaxRequests = 1;

const char *StateName(uint8_t state) {
  switch (state) {
    case kBitPeerInactive: return "Inactive";
    case kBitPeerContact: return "Contact";
    case kBitPeerIdentify: return "Identify";
    case kBitPeerHandoff: return "Handoff";
    case kBitPeerSelect: return "Select";
    case kBitPeerKeyExchange: return "KeyExchange";
    case kBitPeerNegotiate: return "Negotiate";
    case kBitPeerGood: return "Good";
    case kBitPeerFailure: return "Failure";
    case kBitPeerClose: return "Close";
    default: return "Unknown";
  }
}

// Names for the message trace. Ids 0 to 9 are the BitTorrent base messages with the port message,
// and 13 to 17 belong to the Fast extension. Other ids, such as 20 for extension messages, print
// as "U".
const char *MessageName(int id) {
  switch (id) {
    case 0: return "Choke";
    case 1: return "Unchoke";
    case 2: return "Int";
    case 3: return "NotInt";
    case 4: return "Have";
    case 5: return "BitField";
    case 6: return "Request";
    case 7: return "Piece";
    case 8: return "Cancel";
    case 9: return "Port";
    case 13: return "FastSuggest";
    case 14: return "FastHaveAll";
    case 15: return "FastHaveNone";
    case 16: return "FastReject";
    case 17: return "FastAllowFast";
    default: return "U";
  }
}

// The text goes in as an argument and not as the format, so a percent sign in it is printed as it
// stands.
void ReportLine(BitPeerStruct *peer, const char *text) { BitPeer_Log(peer, "%s", text); }
// Translates the stream's sent flag into the direction codes of BitPeer_LogMessage: 2 for sent, 1
// for received.
void ReportMessage(BitPeerStruct *peer, int sent, int id, const char *detail) {
  BitPeer_LogMessage(peer, sent ? 2 : 1, id, detail);
}
const StreamReporterStruct kReporter = {ReportLine, ReportMessage};

// What one side has that the other lacks: have minus lacks, in the scratch map.
int Lacks(BitPeerStruct *peer, BitFieldStruct *has, BitFieldStruct *lacks) {
  // Maps of different lengths cannot be compared and count as nothing missing.
  if (has->BitCount != lacks->BitCount) return 0;
  BitField_Copy(peer->ScratchMap, has);
  // With pieces 1, 2 and 5 on one side and 2 on the other, 1 and 5 remain and the answer is 1.
  // ScratchMap is overwritten, so its content does not outlive a call.
  BitField_Except(peer->ScratchMap, lacks);
  return BitField_IsEmpty(peer->ScratchMap) ? 0 : 1;
}

}  // namespace

// Creates the record in Contact with both sides choking, which is how a BitTorrent connection
// begins. It has no parent and no transport yet, and the maps still lack their size;
// BitPeer_SetParent supplies it.
int BitPeer_Open(BitPeerStruct **peer) {
  CORE_CHECK_POINTER(peer);
  BitPeerStruct *made = MEMORY_NEW(BitPeerStruct);
  made->ClassCheck = kBitPeerTag;
  made->RequestMode = 2;  // Scarcity until the peer set says otherwise
  made->MaxRequests = kBitPeerDefaultMaxRequests;
  made->ConnectTime = Time_GetSeconds();
  // Equal to ConnectTime until something arrives. BitPeer_CloseConnection uses the difference to
  // tell whether there is a performance summary to log.
  made->LastReceive = made->ConnectTime;
  made->State = kBitPeerContact;
  made->PeerChokesUs = 1;
  made->WeChokePeer = 1;
  String_CopyN(made->Status, "Initialized", kBitPeerTextSize);
  Slice_Open(&made->RequestQueue);
  Slice_Open(&made->PeerRequestQueue);
  // The reporter is set before the stream is opened, and is the same constant table for every
  // connection.
  Stream_SetReporter(&kReporter);
  Stream_Open(&made->Stream);
  Stream_SetParent(made->Stream, made);
  BitField_Create(&made->ScratchMap);
  BitField_Create(&made->AdvertisedMap);
  BitField_Create(&made->PeerMap);
  BitField_Create(&made->RejectedMap);
  BitField_Create(&made->PickMap);
  *peer = made;
  return 1;
}

// Frees the record and what it owns, including the transport given to BitPeer_SetTransport, and
// clears the caller's pointer.
int BitPeer_Close(BitPeerStruct **peer) {
  CORE_CHECK_POINTER(peer);
  BitPeerStruct *doomed = *peer;
  CORE_CHECK_HANDLE(doomed, kBitPeerTag);
  // A record destroyed in the middle of a handshake gives back its place in the manager's count,
  // which would otherwise stay too high.
  if (doomed->HandshakeCounted) Manager_DecHandshakeCount(doomed->Manager);
  // The stream works on the transport, so it is disconnected and closed before the transport is
  // destroyed.
  if (doomed->Transport != nullptr && Transport_IsOpen(doomed->Transport)) Stream_Disconnect(doomed->Stream);
  Stream_Close(&doomed->Stream);
  if (doomed->Exchange != nullptr) KeyExchange_Close(&doomed->Exchange);
  if (doomed->Random != nullptr) Random_Destroy(&doomed->Random);
  if (doomed->Transport != nullptr) Transport_Destroy(&doomed->Transport);
  BitField_Destroy(&doomed->ScratchMap);
  BitField_Destroy(&doomed->AdvertisedMap);
  BitField_Destroy(&doomed->PeerMap);
  BitField_Destroy(&doomed->RejectedMap);
  BitField_Destroy(&doomed->PickMap);
  Slice_Clear(doomed->RequestQueue);
  Slice_Clear(doomed->PeerRequestQueue);
  Slice_Close(&doomed->RequestQueue);
  Slice_Close(&doomed->PeerRequestQueue);
  // The tag is cleared before the memory is released, so the record no longer passes as a valid
  // peer.
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *peer = nullptr;
  return 1;
}

// Null gives 0, but any other pointer is read through, so it has to point at readable memory.
int BitPeer_IsValid(const void *pointer) {
  return pointer != nullptr && static_cast<const BitPeerStruct *>(pointer)->ClassCheck == kBitPeerTag;
}

// Ties the connection to its torrent and can be done once. The manager and content are taken from
// the parent, and the content must already know its piece count, since the maps get their size
// here.
int BitPeer_SetParent(BitPeerStruct *peer, BaseStruct *base) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(base);
  if (peer->Base != nullptr) {
    CORE_FAIL("Parent handle already set\n");
  }
  peer->Base = base;
  Base_GetManager(base, &peer->Manager);
  Base_GetContent(base, &peer->Content);
  Slice_SetParent(peer->RequestQueue, base);
  Slice_SetParent(peer->PeerRequestQueue, base);
  BitFieldStruct *have = nullptr, *reserved = nullptr;
  Content_GetBitfield(peer->Content, &have);
  Content_GetReservedBitfield(peer->Content, &reserved);
  // The five maps get the content's length. Comparisons such as the one in Lacks depend on equal
  // lengths.
  BitField_SetSize(peer->ScratchMap, have->BitCount);
  BitField_SetSize(peer->AdvertisedMap, have->BitCount);
  BitField_SetSize(peer->PeerMap, have->BitCount);
  BitField_SetSize(peer->RejectedMap, have->BitCount);
  BitField_SetSize(peer->PickMap, have->BitCount);
  // Only our own request queue gets the content's reserved map; the queue of the peer's requests
  // does not touch it.
  Slice_SetBitField(peer->RequestQueue, reserved);
  return 1;
}

int BitPeer_SetPeerSet(BitPeerStruct *peer, BitBaseStruct *set) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  peer->BitBase = set;
  return 1;
}

int BitPeer_GetState(BitPeerStruct *peer, uint8_t *state) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(state);
  *state = peer->State;
  return 1;
}

int BitPeer_GetStateName(BitPeerStruct *peer, char *text, int size) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(text);
  String_CopyN(text, StateName(peer->State), size);
  return 1;
}

// Changes the state and keeps the handshake count in step: one up on leaving Contact for a
// handshake state, one down on reaching Good, an ended state or Contact again. From Contact
// through KeyExchange and Negotiate to Good, the count rises once and falls once.
int BitPeer_SetState(BitPeerStruct *peer, uint8_t state) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  // Setting the current state again has no effect; in particular, it does not restart the connect
  // clock.
  if (state == peer->State) return 1;
  int starts = state == kBitPeerIdentify || state == kBitPeerSelect || state == kBitPeerKeyExchange;
  int ends = state == kBitPeerGood || state == kBitPeerFailure || state == kBitPeerClose || state == kBitPeerContact;
  if (!peer->HandshakeCounted && peer->State == kBitPeerContact && starts && peer->Manager != nullptr) {
    // The flag remembers that this connection was counted, so the count is lowered just for those
    // that raised it.
    peer->HandshakeCounted = 1;
    Manager_IncHandshakeCount(peer->Manager);
  } else if (peer->HandshakeCounted && ends) {
    peer->HandshakeCounted = 0;
    peer->HandshakeSent = 0;  // a retried connection sends its handshake again
    Manager_DecHandshakeCount(peer->Manager);
  }
  // Entering Contact starts a new attempt, and the connect timeout is measured from here.
  if (state == kBitPeerContact) peer->ConnectTime = Time_GetSeconds();
  uint8_t old = peer->State;
  peer->State = state;
  BitPeer_Log(peer, "BitPeer State changed from (%s to %s)", StateName(old), StateName(state));
  return 1;
}

int BitPeer_SetRequestMode(BitPeerStruct *peer, uint32_t mode) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  peer->RequestMode = mode;
  return 1;
}

int BitPeer_GetPeerBitfield(BitPeerStruct *peer, BitFieldStruct **bitfield) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(bitfield);
  *bitfield = peer->PeerMap;
  return 1;
}

// Hands out the connection's own queue, not a copy. It lives as long as the record, and the caller
// must not close it.
int BitPeer_GetRequestQueue(BitPeerStruct *peer, SliceListStruct **list) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(list);
  *list = peer->RequestQueue;
  return 1;
}

// One line in "peers/<transport>.log" beside the program's log; a file that cannot be opened
// loses the line.
static void WritePeerLog(BitPeerStruct *peer) {
  const char *log = Core_GetLogPath();
  if (log == nullptr) return;
  char path[kFilePathSize];
  String_CopyN(path, log, sizeof(path));
  char *slash = strrchr(path, '/');
  // The part of the path up to and including the last slash is kept: for "/a/b/x.log" that is 5
  // characters. Without a slash the name is used relative to the working directory.
  int folder = slash != nullptr ? static_cast<int>(slash - path) + 1 : 0;
  char name[32];
  // The low 32 bits of the transport's address name the file. The alert in BitPeer_LogUnchecked
  // starts with the same number, so the two can be matched.
  String_Format(name, sizeof(name), "peers/%.8X.log",
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(peer->Transport)));
  // Stops before the name is cut short, which would send the line to a different file.
  if (folder + String_Length(name) >= kFilePathSize) return;
  String_CopyN(path + folder, name, kFilePathSize - folder);
  if (!File_CreateDirectory(path, 1, 0)) return;
  FileStruct *file = nullptr;
  File_Create(&file);
  if (File_Open(file, path, kFileWrite | kFileAppend)) {
    // Times are seconds since ConnectTime, so they begin again near 0 when a connection is
    // retried.
    File_Print(file, "%10.3f : %s\n", Time_GetSeconds() - peer->ConnectTime, static_cast<const char *>(peer->Status));
    File_Close(file);
  }
  File_Destroy(&file);
}

// One row per connection that moved data, in the manager's statistics log (which writes only
// while it is switched on).
static void WriteStatsRow(BitPeerStruct *peer, const IPv4Address &address, uint32_t port, double now) {
  LogStruct *log = nullptr;
  // Nothing is written for a connection without a manager or when the manager offers no statistics
  // log.
  if (peer->Manager == nullptr || !Manager_GetStatsLog(peer->Manager, &log) || log == nullptr) return;
  char hash[48] = "";
  if (peer->Content != nullptr) Content_GetInfoHashText(peer->Content, hash, sizeof(hash));
  char id[80];
  BitPeer_PeerIdToText(peer->PeerId, 0, id, sizeof(id));
  Log_Print(log, "%s %s %s %d.%d.%d.%d:%d %I64d %I64d %I64d %I64d %I64d %d", static_cast<const char *>(hash),
            static_cast<const char *>(id), BitPeer_IsIncoming(peer) ? "In" : "Out", address.Bytes[0], address.Bytes[1],
            address.Bytes[2], address.Bytes[3], port, static_cast<int64_t>(peer->Received),
            static_cast<int64_t>(peer->Sent), static_cast<int64_t>(peer->Confirmed), static_cast<int64_t>(peer->Corrupt),
            static_cast<int64_t>(peer->Discarded), static_cast<int>(now - peer->ConnectTime));
}

// Formats the line into Status whether or not logging is on, so Status shows the latest event. The
// alert and the peer's own file are separate switches, and both use that text.
int BitPeer_LogUnchecked(BitPeerStruct *peer, const char *format, ...) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  va_list arguments;
  va_start(arguments, format);
  String_FormatV(peer->Status, kBitPeerTextSize, format, arguments);
  va_end(arguments);
  if (peer->Verbose) {
    Alert_Post(kAlertInformation, kAlertLevelVerbose, "%.8X: %s\n",
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(peer->Transport)),
               static_cast<const char *>(peer->Status));
  }
  if (peer->PeerLog) WritePeerLog(peer);
  return 1;
}

// Ends the connection but keeps the record. A nonzero failure leads to the Failure state,
// otherwise to Close, and both the address's mark and its traffic go into the candidate list.
int BitPeer_CloseConnection(BitPeerStruct *peer, const char *reason, int failure) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(reason);
  // A second close does nothing. The first reason stands, and the traffic is not added to the
  // candidate list twice.
  if (peer->State >= kBitPeerFailure) return 1;
  int32_t ours = 0, theirs = 0;
  // The counts are taken before the requests are handed off further down, so the log shows what
  // was open at the time of the close.
  Slice_GetCount(peer->RequestQueue, &ours);
  Slice_GetCount(peer->PeerRequestQueue, &theirs);
  IPv4Address address{};
  uint32_t port = 0;
  double averageReceive = 0, averageSend = 0, peakReceive = 0, peakSend = 0;
  if (peer->Transport != nullptr) {
    // Address and rates are read while the transport is still connected, since the stream is cut
    // at the end.
    Transport_GetRemoteAddress(peer->Transport, &address, &port);
    Transport_GetAverageRates(peer->Transport, &averageReceive, &averageSend);
    Transport_GetPeakRates(peer->Transport, &peakReceive, &peakSend);
  }
  double now = Time_GetSeconds();
  double unchokedByPeer = 0, weUnchoked = 0;
  BitPeer_GetUnchokedDurations(peer, &unchokedByPeer, &weUnchoked);
  // A peer is blocked when more than one piece was corrupt and the corrupt ones outnumber the
  // good. Two corrupt and one good block it; a single corrupt piece does not, even with none good.
  int blocked = peer->CorruptPieces > peer->GoodPieces && peer->CorruptPieces > 1;
  if (peer->LastReceive > peer->ConnectTime) {
    BitPeer_Log(peer, "Bit Performance summary [Overall R:%.2fk W:%.2fk] [Max R:%.2fk W:%.2fk]",
                averageReceive / 1024.0, averageSend / 1024.0, peakReceive / 1024.0, peakSend / 1024.0);
    BitPeer_Log(peer, "Time [T:%d R%d:%d (%d) W%d:%d (%d)]", static_cast<int>(now - peer->ConnectTime),
                static_cast<int>(peer->PeerChokesUs), static_cast<int>(unchokedByPeer),
                static_cast<int>(peer->ReceiveInterval), static_cast<int>(peer->WeChokePeer),
                static_cast<int>(weUnchoked), static_cast<int>(peer->SendInterval));
    BitPeer_Log(peer, "Piece results [Good:%d Corrupt:%d Bad:%d] Errors=%d%s", peer->GoodPieces,
                peer->CorruptPieces, peer->BadPieces, peer->Errors, blocked ? " *Blocked*" : "");
    BitPeer_Log(peer, "Total [R:%I64dk W:%I64dk] [SR:%d SW:%d]", static_cast<int64_t>(peer->Received / 1024),
                static_cast<int64_t>(peer->Sent / 1024), ours, theirs);
  }
  BitPeer_Log(peer, "Closing at [%s]", reason);
  // A connection that moved nothing leaves no row in the statistics.
  if (peer->Received + peer->Sent > 0) WriteStatsRow(peer, address, port, now);
  BitPeer_HandOffRequests(peer);
  IPListStruct *candidates = nullptr;
  IPListMemberStruct *entry = nullptr;
  if (peer->Base != nullptr && peer->Transport != nullptr && Base_GetIPList(peer->Base, &candidates) &&
      candidates != nullptr &&
      IPList_FindMember(candidates, &entry, kIPKindPeer, address.Bytes, static_cast<int>(port)) && entry != nullptr) {
    // Blocked takes precedence over failed, and failed over closed, so a peer that sent bad data
    // stays marked as such however the connection ended.
    IPList_SetMemberState(candidates, entry, blocked ? kIPStateBlocked : failure ? kIPStateFailed : kIPStateClosed);
    uint64_t received = 0, sent = 0;
    IPList_GetMemberStatistics(candidates, entry, &received, &sent);
    // The traffic is added to what the candidate already had, so its figures cover several
    // connections: 500 stored and 200 received now give 700.
    IPList_SetMemberStatistics(candidates, entry, received + peer->Received, sent + peer->Sent);
  }
  // The state is changed before the stream is cut, so another close call from then on returns at
  // the top. It also gives back the handshake count if one was still running.
  BitPeer_SetState(peer, failure ? kBitPeerFailure : kBitPeerClose);
  if (peer->Transport != nullptr) Stream_Disconnect(peer->Stream);
  return 1;
}

// The record and its stream must refer to the same transport, so both are set here. The record
// takes ownership and destroys it in BitPeer_Close.
int BitPeer_SetTransport(BitPeerStruct *peer, TransportStruct *transport) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(transport);
  peer->Transport = transport;
  Stream_SetTransport(peer->Stream, transport);
  return 1;
}

int BitPeer_GetStream(BitPeerStruct *peer, StreamStruct **stream) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  CORE_CHECK_POINTER(stream);
  *stream = peer->Stream;
  return 1;
}

// Without a transport the answer is 0, the same as for an outgoing connection.
int BitPeer_IsIncoming(BitPeerStruct *peer) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  return peer->Transport != nullptr && Transport_IsIncoming(peer->Transport) ? 1 : 0;
}

// Receives first and then looks at the buffer, so data left from an earlier pass counts too. A 0
// can mean no data or a failed receive; BitPeer_ReceiveInput gives the receive result alone.
int BitPeer_HasInput(BitPeerStruct *peer) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  if (!Stream_Receive(peer->Stream)) return 0;
  uint8_t *data = nullptr;
  int32_t used = 0;
  Stream_GetInput(peer->Stream, &data, &used);
  return used > 0 ? 1 : 0;
}

// Gives 1 only when no output is left. A partial send returns 0 just as a failed one does, so 0 is
// a reason to wait, not proof of a lost connection.
int BitPeer_FlushOutput(BitPeerStruct *peer) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  if (!Stream_Flush(peer->Stream)) return 0;
  return Stream_HasOutput(peer->Stream) ? 0 : 1;
}

int BitPeer_ReceiveInput(BitPeerStruct *peer) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  return Stream_Receive(peer->Stream);
}

int BitPeer_LogMessage(BitPeerStruct *peer, int direction, int id, const char *detail) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  // The switch is the manager's; a connection not yet given to one traces nothing.
  uint32_t on = 0;
  // The trace is optional, so having it off, or having no manager, still counts as success.
  if (peer->Manager == nullptr || !Manager_GetLogMessages(peer->Manager, &on) || !on) return 1;
  Core_Print("[MSG] %s %s %s\n", direction == 1 ? "R" : direction == 2 ? "S" : "U", MessageName(id),
             detail != nullptr ? detail : "");
  return 1;
}

// Tells whether the peer has a piece we lack. The content's state lock keeps our map from changing
// during the comparison, which uses ScratchMap.
int BitPeer_WeNeedPieces(BitPeerStruct *peer) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(peer->Content, &have);
  Content_LockState(peer->Content);
  // The order gives quick answers first: if we are complete we need nothing, and if only the peer
  // is complete it must have something for us. Just two partial maps are compared piece by piece.
  int result = BitField_IsFull(have) ? 0 : BitField_IsFull(peer->PeerMap) ? 1 : Lacks(peer, peer->PeerMap, have);
  Content_UnlockState(peer->Content);
  return result;
}

// The same test with the sides exchanged: whether we have a piece the peer lacks. It also
// overwrites ScratchMap, so neither result can be read from the map after the other call.
int BitPeer_PeerNeedsPieces(BitPeerStruct *peer) {
  CORE_CHECK_HANDLE(peer, kBitPeerTag);
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(peer->Content, &have);
  Content_LockState(peer->Content);
  int result = BitField_IsFull(peer->PeerMap) ? 0 : BitField_IsFull(have) ? 1 : Lacks(peer, have, peer->PeerMap);
  Content_UnlockState(peer->Content);
  return result;
}
