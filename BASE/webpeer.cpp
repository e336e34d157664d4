// Web-source connection: its life, the state handlers of the tick, reserving pieces and sending
// and running the ranged GET of each request. The HTTP client's callbacks, which place the body
// in the piece buffer and verify what it completes, are in webpeer_http.cpp. Everything here
// runs on the engine thread; the set's start and stop reach it through the set's own tick.
#include "BASE/webpeer.h"

#include <cstring>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/manager.h"
#include "BASE/picker.h"
#include "BASE/slice.h"
#include "BASE/trafshap.h"
#include "BASE/trnsport.h"
#include "BASE/webbase.h"
#include "net/webget.h"
#include "runtime/bitfield.h"
#include "runtime/log.h"

// Moves content data from a web source in repeated passes of one state machine. WebPeer_Process
// runs the handler of the current state until a handler asks to wait or leaves the state as it
// was. Contact reserves slices, picks the file and sets up one GET; Good pumps that GET and hands
// its outcome to WebPeer_FinishRequest, which goes back to Contact, yields the turn or ends the
// connection. Failure gives the slices back and may return to Contact later. The slice queue, Fill
// and CurrentFile carry unfinished work from one request to the next, while connections to one
// source in a ring take turns.
static const char kWebPeerTag[] = "webpeer.c";
constexpr int32_t kWebPeerAttempts = 2;
// Consecutive failures that are still retried. The counter is raised before the test and compared
// with "greater than", so failures 1, 2 and 3 lead to another try and the 4th gives up.
constexpr int32_t kWebPeerFailuresAllowed = 3;
// The delays are in seconds, compared with differences of Time_GetSeconds.
constexpr double kWebPeerCheckingDelay = 1.0;
constexpr double kWebPeerBytesLeftDelay = 30.0;
constexpr double kWebPeerMissingDelay = 60.0;
constexpr double kWebPeerGiveUpDelay = 300.0;
// Lower and upper bound of a half-open range: 400 to 499 means the source lacks the file, while
// 500 and above is counted as an ordinary failed request.
constexpr int kWebPeerHttpClientError = 400;
constexpr int kWebPeerHttpServerError = 500;

// Compares the address of the tag, not its text, so only an object stamped by WebPeer_Open in this
// file passes. WebPeer_Close clears the stamp before it frees the object.
int WebPeer_IsValid(const void *pointer) {
  return pointer != nullptr && static_cast<const WebPeerStruct *>(pointer)->ClassCheck == kWebPeerTag;
}

#define WEBPEER_CHECK(connection) CORE_CHECK_HANDLE((connection), kWebPeerTag)

// ---- life -----------------------------------------------------------------------------------

int WebPeer_Open(WebPeerStruct **connection) {
  CORE_CHECK_POINTER(connection);
  WebPeerStruct *created = MEMORY_NEW(WebPeerStruct);
  created->ClassCheck = kWebPeerTag;
  String_CopyN(created->Status, "Initialized", kWebPeerTextSize);
  WebGet_Create(&created->Request);
  // The connection itself is the cookie the callbacks get back, so the request must not outlive
  // it; WebPeer_Close destroys the request before freeing the connection.
  WebGet_SetStartCallback(created->Request, reinterpret_cast<echandle>(created), WebPeer_OnProgress);
  WebGet_SetRedirectCallback(created->Request, reinterpret_cast<echandle>(created), WebPeer_OnRedirect);
  WebGet_SetDebug(created->Request, 1);
  WebGet_SetMaxAttempts(created->Request, kWebPeerAttempts);
  WebGet_GetSocket(created->Request, &created->Socket);
  Transport_Create(&created->Transport);
  Transport_SetType(created->Transport, kTransportNormal);
  // The transport only borrows the request's socket, to measure rates and report the remote
  // address.
  Transport_AttachSocket(created->Transport, created->Socket);
  Slice_Open(&created->Queue);
  BitField_Create(&created->Allowed);
  created->OrderMode = kPieceScarcity;
  created->State = kWebPeerContact;
  created->Created = Time_GetSeconds();
  created->RetryDelay = 0;
  // No piece is reserved yet; 0 would be a valid piece index.
  created->FirstPiece = -1;
  *connection = created;
  return 1;
}

// Binds the connection to its content, once only. The allowed mask gets one bit per piece and
// starts with all of them set, so the first choice is not tied to a file.
int WebPeer_SetParent(WebPeerStruct *connection, BaseStruct *base) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(base);
  if (connection->Base != nullptr) CORE_FAIL("Parent handle already set\n");
  connection->Base = base;
  Base_GetManager(base, &connection->Manager);
  Base_GetContent(base, &connection->Content);
  CORE_CHECK_POINTER(connection->Content);
  // The bit base is fetched only here and only if Set is already filled in, so the set has to be
  // assigned before the parent.
  if (connection->Set != nullptr) WebBase_GetBitBase(connection->Set, &connection->BitBase);
  Content_GetFileList(connection->Content, &connection->FileList);
  int32_t pieces = 0;
  Content_GetPieceCount(connection->Content, &pieces);
  BitField_SetSize(connection->Allowed, pieces);
  BitField_SetAll(connection->Allowed);
  Slice_SetParent(connection->Queue, base);
  BitFieldStruct *reserved = nullptr;
  Content_GetReservedBitfield(connection->Content, &reserved);
  // The queue works on the content's own reserved bitfield, the same one WebPeer_ReservePieces
  // reads to see which pieces are held.
  Slice_SetBitField(connection->Queue, reserved);
  return 1;
}

// Leaves the stagger ring: the predecessor links to the successor; a ring of one is dissolved.
static void WebPeer_Unlink(WebPeerStruct *connection) {
  if (connection->RingNext == nullptr) return;
  // The ring is linked one way, so the predecessor is found by walking all the way round. With A
  // to B to C to A, removing A ends at C, which is then linked to B. With just A and B, B gets a
  // null link, because a lone connection is marked by null and not by a link to itself.
  WebPeerStruct *before = connection->RingNext;
  while (before->RingNext != connection) before = before->RingNext;
  before->RingNext = connection->RingNext == before ? nullptr : connection->RingNext;
  if (before->RingNext == before) before->RingNext = nullptr;
  connection->RingNext = nullptr;
}

// Tears down in dependency order: out of the ring first, so no member is left pointing at freed
// memory, then the transport, and only after it the request that owns the socket. The caller's
// pointer is nulled.
int WebPeer_Close(WebPeerStruct **connection) {
  CORE_CHECK_POINTER(connection);
  WebPeerStruct *doomed = *connection;
  WEBPEER_CHECK(doomed);
  WebPeer_Unlink(doomed);
  // Capacity must still be the size the buffer was allocated with; WebPeer_HandleStartup changes
  // both together.
  if (doomed->Buffer != nullptr) Memory_Free(doomed->Buffer, doomed->Capacity, 1, CORE_SITE);
  // The socket belongs to the HTTP request.
  Transport_Detach(doomed->Transport);
  Transport_Destroy(&doomed->Transport);
  BitField_Destroy(&doomed->Allowed);
  WebGet_Destroy(&doomed->Request);
  Slice_Close(&doomed->Queue);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *connection = nullptr;
  return 1;
}

// ---- settings and facts ---------------------------------------------------------------------

int WebPeer_SetUrl(WebPeerStruct *connection, const char *url) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(url);
  String_CopyN(connection->Url, url, kWebPeerTextSize);
  return 1;
}

int WebPeer_GetUrl(WebPeerStruct *connection, char *buffer, int size) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(buffer);
  String_CopyN(buffer, connection->Url, size);
  return 1;
}

// The name is more than a label: WebPeer_ShaperAllows looks up the traffic rule by it, and
// companions are created with the same one.
int WebPeer_SetName(WebPeerStruct *connection, const char *name) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(name);
  String_CopyN(connection->Name, name, kWebPeerNameSize);
  return 1;
}

// Appended to the request URL as it stands, after the escaped file name, so the text must already
// be encoded and bring its own separator.
int WebPeer_SetUrlParameters(WebPeerStruct *connection, const char *parameters) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(parameters);
  String_CopyN(connection->UrlParameters, parameters, kWebPeerTextSize);
  return 1;
}

// The mode has two effects: it is passed to the picker at each reservation, and kPieceSequential
// makes WebPeer_SendRequest ask for the whole file instead of a byte range.
int WebPeer_SetOrderMode(WebPeerStruct *connection, uint32_t mode) {
  WEBPEER_CHECK(connection);
  connection->OrderMode = mode;
  return 1;
}

// Governs only the posting of alerts; the status text is updated either way.
int WebPeer_SetLogEnabled(WebPeerStruct *connection, uint32_t on) {
  WEBPEER_CHECK(connection);
  connection->LogEnabled = on;
  return 1;
}

int WebPeer_GetState(WebPeerStruct *connection, uint32_t *state) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(state);
  *state = connection->State;
  return 1;
}

const char *WebPeer_StateName(uint32_t state) {
  switch (state) {
    case kWebPeerInactive: return "Inactive";
    case kWebPeerStartup: return "Startup";
    case kWebPeerContact: return "Contact";
    case kWebPeerGood: return "Good";
    case kWebPeerShutdown: return "Shutdown";
    case kWebPeerFailure: return "Failure";
    case kWebPeerClose: return "Close";
    default: return "Unknown";
  }
}

int WebPeer_GetStateName(WebPeerStruct *connection, char *buffer, int size) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(buffer);
  String_CopyN(buffer, WebPeer_StateName(connection->State), size);
  return 1;
}

// Lends the live queue, which stays owned by the connection and is closed with it.
int WebPeer_GetQueue(WebPeerStruct *connection, SliceListStruct **queue) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(queue);
  *queue = connection->Queue;
  return 1;
}

int WebPeer_GetTransport(WebPeerStruct *connection, TransportStruct **transport) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(transport);
  *transport = connection->Transport;
  return 1;
}

// The counters run across retries, because a retry goes back to Contact and only the Startup
// handler here zeroes them.
int WebPeer_GetTotals(WebPeerStruct *connection, int64_t *read, int64_t *written, int64_t *confirmed,
                      int64_t *corrupt, int64_t *discarded) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(read);
  CORE_CHECK_POINTER(written);
  CORE_CHECK_POINTER(confirmed);
  CORE_CHECK_POINTER(corrupt);
  CORE_CHECK_POINTER(discarded);
  *read = connection->BytesRead;
  *written = connection->BytesWritten;
  *confirmed = connection->BytesConfirmed;
  *corrupt = connection->BytesCorrupt;
  *discarded = connection->BytesDiscarded;
  return 1;
}

int WebPeer_LogUnchecked(WebPeerStruct *connection, const char *format, ...) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(format);
  va_list arguments;
  va_start(arguments, format);
  // The message is kept in Status even with logging off. The alert below passes it as an argument
  // and not as the format, so a percent sign from a file name or URL is not interpreted again.
  String_FormatV(connection->Status, kWebPeerTextSize, format, arguments);
  va_end(arguments);
  if (connection->LogEnabled) {
    Alert_Post(kAlertInformation, kAlertLevelNormal, "%.8X: %s",
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(connection->Socket)),
               static_cast<const char *>(connection->Status));
  }
  return 1;
}

// Setting the current state again does nothing and logs nothing. Entering Close also takes a ring
// member out of its set; a connection without a ring is left in the set by this call.
int WebPeer_SetState(WebPeerStruct *connection, uint32_t state) {
  WEBPEER_CHECK(connection);
  uint32_t old = connection->State;
  if (old == state) return 1;
  connection->State = static_cast<uint8_t>(state);
  WebPeer_Log(connection, "State changed from (%s to %s)", WebPeer_StateName(old), WebPeer_StateName(state));
  if (state == kWebPeerClose && connection->RingNext != nullptr && connection->Set != nullptr) {
    WebBase_RemovePeer(connection->Set, connection);
  }
  return 1;
}

// ---- helpers shared with the callbacks -------------------------------------------------------

int WebPeer_HasEveryPiece(WebPeerStruct *connection) {
  WEBPEER_CHECK(connection);
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(connection->Content, &have);
  Content_LockState(connection->Content);
  int full = BitField_IsFull(have);
  Content_UnlockState(connection->Content);
  return full;
}

// Hands unfinished slices to the set's picker, so other sources can take them, then wakes those
// that ran out of work. Without a set or picker the slices are just dropped. An empty queue
// returns early and wakes nobody, which lets the Failure and Close handlers call this on each
// tick.
int WebPeer_ReturnSlices(WebPeerStruct *connection) {
  WEBPEER_CHECK(connection);
  if (Slice_IsEmpty(connection->Queue)) return 1;
  PieceStruct *picker = nullptr;
  if (connection->Set != nullptr && WebBase_GetPicker(connection->Set, &picker)) {
    Piece_QueuePartial(picker, connection->Queue);
    WebBase_WakeStarvedPeers(connection->Set, connection);
  } else {
    Slice_Clear(connection->Queue);
  }
  return 1;
}

static int WebPeer_IsScanning(WebPeerStruct *connection) {
  uint32_t scanning = 0;
  Content_IsScanning(connection->Content, &scanning);
  return scanning ? 1 : 0;
}

// The connection's own file by the metainfo, without a leading separator.
static void WebPeer_FileName(WebPeerStruct *connection, FileListMemberStruct *file, char *buffer, int size) {
  char name[kFileListNameSize];
  FileList_GetMemberOriginalName(connection->FileList, file, name, sizeof(name));
  const char *start = name;
  while (*start == '/' || *start == '\\') start++;
  String_CopyN(buffer, start, size);
}

// ---- shutting down --------------------------------------------------------------------------

int WebPeer_Shutdown(WebPeerStruct *connection, const char *reason, int failure) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(reason);
  if (connection->State >= kWebPeerFailure) return 1;
  connection->Starved = 0;
  connection->Woken = 0;
  WebGet_CloseConnection(connection->Request, 0);
  double averageReceive = 0, averageSend = 0, peakReceive = 0, peakSend = 0;
  Transport_GetAverageRates(connection->Transport, &averageReceive, &averageSend);
  Transport_GetPeakRates(connection->Transport, &peakReceive, &peakSend);
  WebPeer_Log(connection, "Web Performance summary [Overall R:%.2fk W:%.2fk] [Max R:%.2fk W:%.2fk] ",
              averageReceive / 1024, averageSend / 1024, peakReceive / 1024, peakSend / 1024);
  int32_t queued = 0;
  Slice_GetCount(connection->Queue, &queued);
  // The shift by 10 turns bytes into whole kilobytes, rounded down: 3000000 bytes show as 2929.
  int64_t read = connection->BytesRead, written = connection->BytesWritten;
  WebPeer_Log(connection, "Closing at [%s] [R:%I64dk W:%I64dk] [SR:%d SW:%d] [E:%d]", reason, read >> 10,
              written >> 10, queued, 0, connection->Errors);
  LogStruct *stats = nullptr;
  // Connections that moved no data leave no line in the statistics. A source that fails and
  // retries can write several, each with running totals and the time since WebPeer_Open.
  if ((read > 0 || written > 0) && connection->Manager != nullptr && Manager_GetStatsLog(connection->Manager, &stats) &&
      stats != nullptr) {
    char hash[80];
    Content_GetInfoHashText(connection->Content, hash, sizeof(hash));
    IPv4Address address = {};
    uint32_t port = 0;
    Transport_GetRemoteAddress(connection->Transport, &address, &port);
    Log_Print(stats, "%s %s %s %d.%d.%d.%d:%d %I64d %I64d %d\n", static_cast<const char *>(hash), "Webserver", "Out",
              static_cast<int32_t>(address.Bytes[0]), static_cast<int32_t>(address.Bytes[1]),
              static_cast<int32_t>(address.Bytes[2]), static_cast<int32_t>(address.Bytes[3]),
              static_cast<int32_t>(port), read, written, static_cast<int32_t>(Time_GetSeconds() - connection->Created));
  }
  WebPeer_SetState(connection, failure ? kWebPeerFailure : kWebPeerClose);
  return 1;
}

// ---- the stagger ring -----------------------------------------------------------------------

int WebPeer_AddCompanion(WebPeerStruct *connection) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(connection->Set);
  WebPeerStruct *companion = nullptr;
  WebBase_CreatePeer(connection->Set, connection->Url, connection->Name, &companion);
  WebPeer_SetUrlParameters(companion, connection->UrlParameters);
  companion->RingNext = connection->RingNext != nullptr ? connection->RingNext : connection;
  connection->RingNext = companion;
  return 1;
}

// A member that can still start this one: it works or is about to; end states never will.
static int WebPeer_IsBusy(WebPeerStruct *member) {
  uint8_t state = member->State;
  return state == kWebPeerStartup || state == kWebPeerContact || state == kWebPeerGood;
}

// ---- reserving pieces -----------------------------------------------------------------------

// Sets bits from..to (inclusive) a byte at a time where it can: this runs after every piece,
// over every piece of the file.
static void WebPeer_SetRange(BitFieldStruct *field, int32_t from, int32_t to) {
  // Bits run from the high end of each byte, so piece 0 is 0x80. For 3 to 20 the first loop sets 3
  // to 7, the second fills the byte of 8 to 15, and the third sets 16 to 20. A range with from
  // above to sets nothing.
  int32_t at = from;
  for (; at <= to && (at & 7) != 0; at++) field->Bytes[at >> 3] |= static_cast<uint8_t>(0x80u >> (at & 7));
  for (; at + 7 <= to; at += 8) field->Bytes[at >> 3] = 0xFF;
  for (; at <= to; at++) field->Bytes[at >> 3] |= static_cast<uint8_t>(0x80u >> (at & 7));
  // The bytes were written directly, behind the bitfield's back, so its count of set bits has to
  // be brought up to date.
  BitField_Recount(field);
}

// Rebuilds the mask that steers the next choice, so that the source stays within its current file.
// Missing inner pieces come first, then the missing edge pieces, which may be shared with
// neighbouring files, and at last the whole content. WebPeer_ReservePieces narrows the mask in
// place, so it is rebuilt for each request.
int WebPeer_UpdateReservedBits(WebPeerStruct *connection) {
  WEBPEER_CHECK(connection);
  BitFieldStruct *allowed = connection->Allowed;
  if (connection->CurrentFile == nullptr) return BitField_SetAll(allowed);
  int32_t first = 0, last = 0;
  FileList_GetMemberPieces(connection->FileList, connection->CurrentFile, &first, &last);
  int32_t count = allowed->BitCount;
  // The range is clamped to the mask, since the loops below write its bytes without a check. It
  // can come out empty, hence the first <= last tests before single bits are read.
  if (first < 0) first = 0;
  if (last >= count) last = count - 1;
  BitFieldStruct *have = nullptr, *reserved = nullptr;
  Content_GetBitfield(connection->Content, &have);
  Content_GetReservedBitfield(connection->Content, &reserved);
  // Edges are left out only in a file of four pieces or more: 10 to 14 gives 11 to 13, while 10 to
  // 12 is taken whole.
  bool spans = last - first > 2;
  BitField_ClearAll(allowed);
  WebPeer_SetRange(allowed, spans ? first + 1 : first, spans ? last - 1 : last);
  Content_LockState(connection->Content);
  if (have->BitCount == count) BitField_Except(allowed, have);
  bool firstHad = first <= last && BitField_IsSet(have, first);
  bool firstFree = first <= last && !BitField_IsSet(have, first);
  bool lastFree = first <= last && !BitField_IsSet(have, last);
  Content_UnlockState(connection->Content);
  bool lastReserved = first <= last && reserved->BitCount == count && BitField_IsSet(reserved, last);
  // With the first piece verified and the last one reserved, the mask opens to the whole content,
  // even if inner pieces are still missing.
  if (firstHad && lastReserved) return BitField_SetAll(allowed);
  // In a file of pieces 10 to 14 with 11 to 13 verified, this is where 10 and 14 become available,
  // each only if it is missing.
  if (BitField_IsEmpty(allowed)) {
    if (firstFree) BitField_Set(allowed, first);
    if (lastFree) BitField_Set(allowed, last);
  }
  if (BitField_IsEmpty(allowed)) BitField_SetAll(allowed);
  return 1;
}

// Makes sure the queue holds slices and derives FirstPiece and RequestTotal from it. An empty
// queue is filled by the picker and starts at Fill 0. A queue with slices left is kept along with
// its Fill, so the next request goes on where the last one stopped. Returns 0 when there is
// nothing to request.
int WebPeer_ReservePieces(WebPeerStruct *connection) {
  WEBPEER_CHECK(connection);
  PieceStruct *picker = nullptr;
  if (!WebBase_GetPicker(connection->Set, &picker)) {
    WebPeer_Log(connection, "Download has no piece picker");
    return 0;
  }
  Piece_SetOrderMode(picker, connection->OrderMode);
  int32_t most = 1;
  WebBase_GetReserveMaxPieces(connection->Set, &most);
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(connection->Content, &have);
  Content_LockState(connection->Content);
  BitField_Except(connection->Allowed, have);
  Content_UnlockState(connection->Content);
  // A piece another connection holds is no more to be had than one verified: when those are all
  // that is left, any piece may be taken, or this source would wait out its delay beside free ones.
  BitFieldStruct *reserved = nullptr;
  Content_GetReservedBitfield(connection->Content, &reserved);
  // Done only when a new choice is about to be made; with slices still queued the mask is not
  // consulted. The bit counts must agree before one field is subtracted from the other.
  if (Slice_IsEmpty(connection->Queue) && reserved->BitCount == connection->Allowed->BitCount) {
    BitField_Except(connection->Allowed, reserved);
  }
  if (BitField_IsEmpty(connection->Allowed)) BitField_SetAll(connection->Allowed);
  if (Slice_IsEmpty(connection->Queue)) {
    int32_t chosen = -1;
    uint32_t fromList = 0;
    if (!Piece_ChooseNext(picker, connection, connection->Allowed, 0, 0, 0, connection->Queue, most, &chosen,
                          &fromList)) {
      return 0;
    }
    int32_t firstQueued = -1;
    // The byte offset of the GET is computed from FirstPiece, so the queue must begin with the
    // piece the picker named. Otherwise the body would be fetched for the wrong place, and the
    // slices are handed back instead.
    if (!Slice_GetFirstPiece(connection->Queue, &firstQueued) || firstQueued != chosen) {
      WebPeer_Log(connection, "Reserved piece mismatch (%d != %d)", firstQueued, chosen);
      WebPeer_ReturnSlices(connection);
      return 0;
    }
    connection->FirstPiece = chosen;
    connection->NextStarted = 0;
    connection->Fill = 0;
  } else {
    Slice_GetFirstPiece(connection->Queue, &connection->FirstPiece);
  }
  int64_t total = 0;
  // The queue is treated as one unbroken run of bytes starting at FirstPiece, so its total length
  // is all the request needs to know.
  Slice_GetTotalLength(connection->Queue, &total);
  connection->RequestTotal = total;
  return 1;
}

// ---- sending a request (Contact) ------------------------------------------------------------

// Asks the shaper for the bytes of the next request: 0 when it refuses them for now.
static int WebPeer_ShaperAllows(WebPeerStruct *connection, int64_t bytes) {
  // The content's own shaper takes precedence over the manager's; without either, nothing is
  // limited.
  TrafficShapeStruct *shaper = nullptr;
  if (!Base_GetTrafficShape(connection->Base, &shaper) && connection->Manager != nullptr) {
    Manager_GetTrafficShaper(connection->Manager, &shaper);
  }
  if (shaper == nullptr) return 1;
  int lookup = 0;
  if (Base_GetRuleBinding(connection->Base, 2, kTrafficIncoming, connection->Name, &lookup) == 1) {
    int64_t burst = 0;
    // A request is granted as a whole, so a rule with a smaller burst is raised to its size: with
    // a burst of 65536 and a request of 262144, the burst becomes 262144.
    if (TrafficShape_GetBurst(shaper, lookup, kTrafficIncoming, &burst) && burst < bytes) {
      TrafficShape_SetBurst(shaper, lookup, kTrafficIncoming, bytes);
    }
  }
  return TrafficShape_AllowSend(shaper, lookup, kTrafficIncoming, bytes);
}

// The file that holds the torrent offset `start`: the current one while it still does (a short
// answer is continued), else the next data file; the first file of the first piece to begin with.
static int WebPeer_ChooseFile(WebPeerStruct *connection, int64_t start) {
  FileListStruct *list = connection->FileList;
  FileListMemberStruct *file = connection->CurrentFile;
  char name[kFileListNameSize];
  int64_t currentOffset = 0;
  // The loop below only moves forward, so a current file that begins after the offset is dropped
  // and the search restarts from the first piece.
  if (file != nullptr && FileList_GetMemberOffset(list, file, &currentOffset) && start < currentOffset) file = nullptr;
  if (file == nullptr) {
    if (!FileList_FindMemberByPiece(list, connection->FirstPiece, &file)) {
      Alert_Post(kAlertError, kAlertLevelNormal, "Unable to find member for piece %d", connection->FirstPiece);
      WebPeer_Shutdown(connection, "Unable to find member", 1);
      return 0;
    }
    WebPeer_FileName(connection, file, name, sizeof(name));
    WebPeer_Log(connection, "Gathering data from index %d member [%s]", connection->FirstPiece,
                static_cast<const char *>(name));
  }
  for (;;) {
    int64_t offset = 0, size = 0;
    FileList_GetMemberOffset(list, file, &offset);
    FileList_GetMemberSize(list, file, &size);
    // The end is exclusive and empty files are passed over. With a file at 0 of size 100 and the
    // next at 100 of size 50, offset 120 fails the first test and stops at the second file, since
    // 120 is below 150.
    if (start < offset + size && size > 0) break;
    FileListMemberStruct *next = nullptr;
    char from[kFileListNameSize];
    WebPeer_FileName(connection, file, from, sizeof(from));
    if (!FileList_GetNextDataMember(list, file, &next) || next == nullptr) {
      WebPeer_Log(connection, "No subsequent members in reliable source");
      WebPeer_Shutdown(connection, "No subsequent members", 1);
      return 0;
    }
    WebPeer_FileName(connection, next, name, sizeof(name));
    WebPeer_Log(connection, "Switching boundary member from [%s] to [%s]", static_cast<const char *>(from),
                static_cast<const char *>(name));
    file = next;
  }
  connection->CurrentFile = file;
  return 1;
}

// Prepares one GET and moves to Good. Returning 0 leaves the state at Contact until the next tick;
// the other early exits have already changed the state, so they return 1 and let WebPeer_Process
// carry on.
static int WebPeer_SendRequest(WebPeerStruct *connection) {
  WebBase_GetStagger(connection->Set, &connection->Stagger);
  if (connection->Stagger && connection->RingNext == nullptr) WebPeer_AddCompanion(connection);
  if (Slice_IsEmpty(connection->Queue)) {
    if (WebPeer_HasEveryPiece(connection)) return WebPeer_SetState(connection, kWebPeerShutdown);
    uint64_t left = 0;
    Content_GetBytesLeft(connection->Content, &left);
    // The retry delay set below is measured from this moment.
    connection->LastAttempt = Time_GetSeconds();
    if (!WebPeer_ReservePieces(connection)) {
      // A running scan may soon show what is missing, so the wait is 1 second; otherwise 30
      // seconds while bytes are left. A delay of 0 means WebPeer_HandleFailure will not retry.
      connection->RetryDelay = WebPeer_IsScanning(connection) ? kWebPeerCheckingDelay
                               : left > 0                     ? kWebPeerBytesLeftDelay
                                                              : 0;
      WebPeer_Shutdown(connection, "Unable to get next piece", 1);
      // Set after the shutdown, which clears it.
      connection->Starved = connection->RetryDelay != 0 ? 1 : 0;
      return 1;
    }
  } else {
    WebPeer_ReservePieces(connection);
  }
  // Only what has not yet arrived is asked for: a total of 1048576 with 262144 filled leaves
  // 786432.
  int64_t bytes = connection->RequestTotal - connection->Fill;
  // On refusal the slices stay queued, so the next tick asks again for the same bytes without a
  // new choice. They are marked as requested only once the shaper agrees.
  if (!WebPeer_ShaperAllows(connection, bytes)) return 0;
  SliceStruct *node = nullptr;
  for (Slice_First(connection->Queue, &node); node != nullptr; Slice_Next(connection->Queue, node, &node)) {
    Slice_SetState(connection->Queue, node, kSliceRequested);
  }
  int32_t pieceLength = 0;
  Content_GetPieceLength(connection->Content, &pieceLength);
  // Widened before multiplying, because the product outgrows 32 bits: piece 5000 at 1048576 bytes
  // starts at 5242880000.
  int64_t start = static_cast<int64_t>(connection->FirstPiece) * pieceLength + connection->Fill;
  if (!WebPeer_ChooseFile(connection, start)) return 1;
  // Needs CurrentFile, just set by WebPeer_ChooseFile. It does not affect this request, only the
  // choice made for the next one.
  WebPeer_UpdateReservedBits(connection);
  int64_t fileOffset = 0, fileSize = 0;
  FileList_GetMemberOffset(connection->FileList, connection->CurrentFile, &fileOffset);
  FileList_GetMemberSize(connection->FileList, connection->CurrentFile, &fileSize);
  int64_t inFile = start - fileOffset;
  int64_t length = bytes;
  // One GET stays within one file. With a file at 1000 of size 500, start 1200 and 800 bytes
  // wanted, inFile is 200 and length is cut to 300. The rest stays queued, and the next request
  // moves on to the following file.
  if (length > fileSize - inFile) length = fileSize - inFile;
  Core_Print("Offsets [%I64d] [%I64d] [%I64d] [%I64d] Size [%I64d/%d/%I64d] [%d]\n", start, fileOffset, inFile, length,
             connection->RequestTotal, connection->Fill, fileSize, connection->FirstPiece);
  if (length <= 0) {
    WebPeer_Log(connection, "Nothing to request at offset %I64d", start);
    return WebPeer_Shutdown(connection, "Nothing to request", 1);
  }

  char name[kFileListNameSize];
  WebPeer_FileName(connection, connection->CurrentFile, name, sizeof(name));
  char base[kWebBaseUrlSize];
  // A redirect the set has on record for this file replaces the connection's own address.
  if (!WebBase_GetRedirect(connection->Set, name, base, sizeof(base))) String_CopyN(base, connection->Url, sizeof(base));
  // Every segment of the name is percent-encoded, so the server finds exactly this file.
  char escaped[kWebPeerRequestUrlSize];
  char url[kWebPeerRequestUrlSize];
  int fits = WebGet_EscapePath(connection->Request, name, escaped, sizeof(escaped));
  // The sum must be strictly below the buffer size, to leave room for the terminator. It is
  // evaluated only if the escaping succeeded.
  fits = fits && String_Length(base) + String_Length(escaped) + String_Length(connection->UrlParameters) <
                     static_cast<int>(sizeof(url));
  if (!fits) {
    WebPeer_Log(connection, "Request URL too long for [%s]", static_cast<const char *>(name));
    return WebPeer_Shutdown(connection, "Request URL too long", 1);
  }
  String_Format(url, sizeof(url), "%s%s%s", static_cast<const char *>(base), static_cast<const char *>(escaped),
                static_cast<const char *>(connection->UrlParameters));
  char proxy[kManagerProxySize];
  proxy[0] = 0;
  if (connection->Manager != nullptr) Manager_GetProxy(connection->Manager, proxy, sizeof(proxy));
  // Set for each request, so a changed proxy setting applies from the next one. The buffer is
  // terminated beforehand, as no manager may be there to fill it.
  WebGet_SetProxy(connection->Request, proxy);
  WebGet_SetURL(connection->Request, url);
  // The results of the previous request are wiped before the new one runs, since
  // WebPeer_FinishRequest judges success by them.
  connection->Requested = length;
  connection->Delivered = 0;
  connection->HeaderRefused = 0;
  connection->ServerStatus = 0;
  connection->StreamRestart = 0;
  connection->Placed = 0;
  if (connection->OrderMode != kPieceSequential) {
    // The end of a range is inclusive: inFile 200 with length 300 gives 499.
    int64_t last = inFile + length - 1;
    // The HTTP client reads a range ending at 0 as "to the end" and sends none, so a file's lone
    // first byte is asked as its first two; the byte beyond is placed by its offset or ignored.
    if (last == 0 && fileSize > 1) last = 1;
    connection->AskedFirst = inFile;
    connection->AskedLast = last;
    // The asked range counts from the start of the file, StreamStart from the start of the
    // content. For a file at 1000 and inFile 200, a ranged body begins at 1200, while a whole-file
    // body begins at 1000.
    connection->StreamStart = start;
    WebGet_SetRange(connection->Request, static_cast<uint64_t>(inFile), static_cast<uint64_t>(last));
  } else {
    // The whole file comes from its first byte.
    connection->AskedFirst = 0;
    connection->AskedLast = fileSize - 1;
    connection->StreamStart = fileOffset;
  }
  return WebPeer_SetState(connection, kWebPeerGood);
}

// ---- running a request (Good) ---------------------------------------------------------------

static int WebPeer_FinishRequest(WebPeerStruct *connection, uint32_t ok) {
  // A requested restart is not counted as a failure: the queue is kept, but Fill and file are
  // forgotten, so the same slices are asked for again from their beginning.
  if (connection->StreamRestart) {
    connection->StreamRestart = 0;
    WebGet_CloseConnection(connection->Request, 1);
    connection->Fill = 0;
    connection->CurrentFile = nullptr;
    return WebPeer_SetState(connection, kWebPeerContact);
  }
  if (ok && connection->Placed == 0 && connection->State < kWebPeerFailure) {
    // An answer without one byte for the pieces asked for (an empty body, a page in place of
    // the file) is no progress: it counts as a failed request, else the source would be asked
    // again at every pass without end.
    WebPeer_Log(connection, "No data for the pieces asked for (%I64d bytes received)", connection->Delivered);
    ok = 0;
  }
  if (!ok) {
    int32_t code = 0;
    char text[kWebPeerTextSize];
    WebGet_GetStatus(connection->Request, &code);
    WebGet_GetStatusText(connection->Request, text, sizeof(text));
    WebGet_CloseConnection(connection->Request, 1);
    connection->RequestFailures++;
    connection->Fill = 0;
    connection->CurrentFile = nullptr;
    // The pieces go back at once: another source must not wait out this one's retries for them.
    WebPeer_ReturnSlices(connection);
    // A callback that ended the connection for a reason of its own (a corrupt or misplaced
    // stream) keeps its state and delay; only the header check's refusal is followed up here.
    if (connection->State >= kWebPeerFailure && !connection->HeaderRefused) return 1;
    int32_t server = connection->ServerStatus;
    // A refused 404 ends the connection at once with a 60 second delay, whereas a 503 falls
    // through to the failure count.
    if (connection->HeaderRefused && server >= kWebPeerHttpClientError && server < kWebPeerHttpServerError) {
      WebGet_StatusText(server, text, sizeof(text));
      WebPeer_Log(connection, "Unable to locate content from reliable source (%d:%s)", server,
                  static_cast<const char *>(text));
      WebPeer_Shutdown(connection, "Missing source", 1);
      // Set after the call and regardless of it: if a callback had already ended the connection,
      // WebPeer_Shutdown returned early, yet the delay still has to apply.
      connection->RetryDelay = kWebPeerMissingDelay;
      return 1;
    }
    if (connection->RequestFailures > kWebPeerFailuresAllowed) {
      if (server != 0) {
        code = server;
        WebGet_StatusText(server, text, sizeof(text));
      }
      WebPeer_Log(connection, "Failed to contact reliable source (%d:%s)", code, static_cast<const char *>(text));
      WebPeer_Shutdown(connection, "Unable to contact source", 1);
      connection->RetryDelay = kWebPeerGiveUpDelay;
      return 1;
    }
  } else {
    // One good answer clears the count, so only failures in a row lead to giving up.
    connection->RequestFailures = 0;
    // A short answer is merely reported; what is still queued is continued from Fill by the next
    // request.
    if (connection->Requested > connection->Delivered) {
      Alert_Post(kAlertWarning, kAlertLevelNormal, "Request size/delivered mismatch (%I64d:%I64d)",
                 connection->Requested, connection->Delivered);
    }
    // A callback can end the connection although the transfer itself succeeded, and that end state
    // must not be overwritten below.
    if (connection->State >= kWebPeerFailure) return 1;
  }
  if (WebPeer_HasEveryPiece(connection)) return WebPeer_SetState(connection, kWebPeerShutdown);
  // Leftover slices keep the turn with this connection. With an empty queue and staggering on, it
  // goes Inactive, so another ring member can take over.
  if (!Slice_IsEmpty(connection->Queue) || connection->Stagger == 0) {
    WebPeer_SetState(connection, kWebPeerContact);
    // After a failure the next request waits for the next tick, so a source woken by the pieces
    // handed back takes them first rather than this one asking again for what it just failed.
    return ok ? 1 : 0;
  }
  return WebPeer_SetState(connection, kWebPeerInactive);
}

// Drives the non-blocking request as far as it will go in this tick. As long as a step changes the
// phase another follows at once; an unchanged phase means waiting for the network, and 0 ends the
// tick.
static int WebPeer_RunRequest(WebPeerStruct *connection) {
  connection->LastAttempt = Time_GetSeconds();
  for (;;) {
    uint32_t before = 0, after = 0, ok = 0;
    WebGet_GetPhase(connection->Request, &before);
    int running = WebGet_Process(connection->Request, &ok);
    if (!running) return WebPeer_FinishRequest(connection, ok);
    WebGet_GetPhase(connection->Request, &after);
    if (after == before) return 0;
  }
}

// ---- the tick -------------------------------------------------------------------------------

static int WebPeer_HandleInactive(WebPeerStruct *connection) {
  for (WebPeerStruct *member = connection->RingNext; member != nullptr && member != connection;
       member = member->RingNext) {
    if (WebPeer_IsBusy(member)) return 0;
  }
  return WebPeer_SetState(connection, kWebPeerContact);
}

// Puts the connection in a fresh state and installs the callbacks that receive headers and body,
// along with the buffer they need. With staggering on it goes to Inactive to wait for its turn.
static int WebPeer_HandleStartup(WebPeerStruct *connection) {
  WebGet_CloseConnection(connection->Request, 0);
  connection->CurrentFile = nullptr;
  connection->BytesRead = 0;
  connection->BytesWritten = 0;
  connection->BytesConfirmed = 0;
  connection->BytesCorrupt = 0;
  connection->BytesDiscarded = 0;
  int32_t pieceLength = 0;
  Content_GetPieceLength(connection->Content, &pieceLength);
  // The buffer holds one piece and is kept if the length is unchanged. A new one discards the
  // bytes gathered so far, so Fill goes back to 0.
  if (connection->Capacity != pieceLength) {
    if (connection->Buffer != nullptr) Memory_Free(connection->Buffer, connection->Capacity, 1, CORE_SITE);
    connection->Buffer = pieceLength > 0 ? static_cast<uint8_t *>(Memory_Alloc(pieceLength, 1, CORE_SITE)) : nullptr;
    connection->Capacity = pieceLength;
    connection->Fill = 0;
  }
  WebGet_SetMethod(connection->Request, kWebGetGet);
  WebGet_SetBlocking(connection->Request, 0);
  WebGet_SetPersistent(connection->Request, 1);
  WebGet_SetContentCallback(connection->Request, reinterpret_cast<echandle>(connection), WebPeer_OnData);
  WebGet_SetAcceptCallback(connection->Request, reinterpret_cast<echandle>(connection), WebPeer_OnHeaders);
  return WebPeer_SetState(connection, connection->Stagger ? kWebPeerInactive : kWebPeerContact);
}

// Gives the slices back, then waits for the delay or a wake-up. With RetryDelay 0 the connection
// stays failed, even if woken. Returning 1 without a change of state ends the tick.
static int WebPeer_HandleFailure(WebPeerStruct *connection) {
  WebPeer_ReturnSlices(connection);
  if (connection->RetryDelay == 0) return 1;
  int delayPassed = Time_GetSeconds() - connection->LastAttempt > connection->RetryDelay;
  if (delayPassed || connection->Woken) {
    connection->Starved = 0;
    connection->Woken = 0;
    connection->CurrentFile = nullptr;
    // Only a retry after the delay starts the counts afresh: two failing sources that wake each
    // other with the pieces they hand back must still reach their give-up.
    if (delayPassed) {
      connection->RequestFailures = 0;
      connection->Errors = 0;
    }
    // The mask of the file last worked on is dropped, so the retry may choose from the whole
    // content.
    BitField_SetAll(connection->Allowed);
    return WebPeer_SetState(connection, kWebPeerContact);
  }
  return 1;
}

// A handler returns 0 to wait for the next tick; any other result lets WebPeer_Process go on,
// provided the state has changed.
static int WebPeer_RunHandler(WebPeerStruct *connection) {
  switch (connection->State) {
    case kWebPeerInactive:
      return WebPeer_HandleInactive(connection);
    case kWebPeerStartup:
      return WebPeer_HandleStartup(connection);
    case kWebPeerContact:
      return WebPeer_SendRequest(connection);
    case kWebPeerGood:
      return WebPeer_RunRequest(connection);
    case kWebPeerShutdown:
      WebGet_CloseConnection(connection->Request, 1);
      return WebPeer_SetState(connection, kWebPeerClose);
    case kWebPeerFailure:
      return WebPeer_HandleFailure(connection);
    case kWebPeerClose:
      return WebPeer_ReturnSlices(connection);
    default:
      CORE_FAIL("Invalid webpeer state");
  }
}

// One tick of the connection. Several states can be passed in it, such as Startup, Contact and
// Good in a row, so a finished request can be followed by the next without waiting.
int WebPeer_Process(WebPeerStruct *connection) {
  WEBPEER_CHECK(connection);
  CORE_CHECK_POINTER(connection->Set);
  // Read on each tick, so staggering switched on or off in the set takes effect on a running
  // connection.
  WebBase_GetStagger(connection->Set, &connection->Stagger);
  uint32_t complete = 0;
  Base_IsComplete(connection->Base, &complete);
  // A connection in an end state gets no companion: it would start in its place, past its delay.
  if (!complete && connection->Stagger && connection->RingNext == nullptr && connection->State < kWebPeerShutdown) {
    WebPeer_AddCompanion(connection);
  }
  for (;;) {
    uint8_t before = connection->State;
    if (!WebPeer_RunHandler(connection) || connection->State == before) return 1;
  }
}
