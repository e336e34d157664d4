// Web-source connection, the HTTP side: the client's callbacks check each answer's status and
// range, follow and remember redirects, and place the body bytes by their offset in the torrent
// into the piece buffer; every full piece is delivered block by block through the content and
// verified. A server that ignores ranges switches the connection to reading whole files.
#include <cstring>

#include "BASE/alert.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/picker.h"
#include "BASE/slice.h"
#include "BASE/webbase.h"
#include "BASE/webpeer.h"
#include "net/webget.h"
#include "runtime/bitfield.h"

constexpr int32_t kWebPeerErrorLimit = 3;
constexpr double kWebPeerCheckingDelay = 1.0;
constexpr double kWebPeerIntegrityDelay = 300.0;
constexpr int kWebPeerRangeTextSize = 512;

static WebPeerStruct *WebPeer_FromContext(echandle context) {
  auto *connection = reinterpret_cast<WebPeerStruct *>(context);
  CORE_CHECK_POINTER(connection);
  CORE_ASSERT(WebPeer_IsValid(connection), "The HTTP request's context is a web-source connection");
  return connection;
}

int WebPeer_OnProgress(WebGetStruct *request, echandle context) {
  WebPeerStruct *connection = WebPeer_FromContext(context);
  // The last attempt has failed, and the client only waits out its retry delay before it ends
  // the request: the pieces go back now, so another source need not wait with it.
  uint32_t phase = 0;
  WebGet_GetPhase(request, &phase);
  if (phase == kWebGetRetry && request->Attempts >= request->MaxAttempts && !Slice_IsEmpty(connection->Queue)) {
    WebPeer_Log(connection, "Request failed - pieces handed back");
    WebPeer_ReturnSlices(connection);
  }
  return 1;
}

// ---- redirects ------------------------------------------------------------------------------

int WebPeer_OnRedirect(WebGetStruct *request, echandle context, const char *url) {
  WebPeerStruct *connection = WebPeer_FromContext(context);
  CORE_CHECK_POINTER(url);
  if (connection->CurrentFile == nullptr) return 1;
  char name[kFileListNameSize];
  FileList_GetMemberOriginalName(connection->FileList, connection->CurrentFile, name, sizeof(name));
  const char *plain = name;
  while (*plain == '/' || *plain == '\\') plain++;
  char escaped[kWebPeerRequestUrlSize];
  if (!WebGet_EscapePath(request, plain, escaped, sizeof(escaped)) || escaped[0] == 0) return 1;
  const char *found = nullptr;
  if (!String_FindLast(url, escaped, &found)) return 1;
  char rest[kWebGetURLSize];
  String_CopyN(rest, found, sizeof(rest));
  const char *query = nullptr;
  if (String_FindChar(rest, '?', &query)) rest[query - rest] = 0;
  const char *slash = nullptr;
  if (String_Equal(rest, escaped) && String_FindChar(url, '/', &slash)) {
    char base[kWebBaseUrlSize];
    int length = static_cast<int>(found - url);
    if (length < static_cast<int>(sizeof(base))) {
      memcpy(base, url, static_cast<size_t>(length));
      base[length] = 0;
      WebBase_AddRedirect(connection->Set, plain, base);
      WebPeer_Log(connection, "Redirect for [%s] remembered as [%s]", plain, static_cast<const char *>(base));
    }
  }
  return 1;
}

// ---- the answer's header --------------------------------------------------------------------

// "bytes first-last/total": 1 with first and last when the text has that form.
static int WebPeer_ParseContentRange(const char *text, int64_t *first, int64_t *last) {
  const char *at = text;
  while (*at == ' ') at++;
  if (!String_StartsWithNoCase(at, "bytes")) return 0;
  at += 5;
  while (*at == ' ' || *at == '=') at++;
  int64_t values[2] = {0, 0};
  for (int part = 0; part < 2; part++) {
    if (*at < '0' || *at > '9') return 0;
    int64_t value = 0;
    for (; *at >= '0' && *at <= '9'; at++) {
      if (value > (INT64_MAX - 9) / 10) return 0;
      value = value * 10 + (*at - '0');
    }
    values[part] = value;
    if (part == 0) {
      if (*at != '-') return 0;
      at++;
    }
  }
  if (*at != '/') return 0;
  *first = values[0];
  *last = values[1];
  return 1;
}

// Every other connection to the same server is shut down: it would ask for ranges in vain.
static void WebPeer_ShutDownSameServer(WebPeerStruct *connection) {
  WebBaseStruct *set = connection->Set;
  int32_t live = 0;
  WebBase_GetInstanceCount(set, &live);
  if (live <= 1) return;
  WebBaseMemberStruct *member = nullptr;
  for (int more = WebBase_FirstPeer(set, &member); more; more = WebBase_NextPeer(set, member, &member)) {
    WebPeerStruct *other = nullptr;
    WebBase_GetPeer(set, member, &other);
    if (other == connection || !String_EqualNoCase(other->Url, connection->Url)) continue;
    if (other->State >= kWebPeerFailure) continue;
    WebPeer_Shutdown(other, "Webserver appears to only support sequential reads", 1);
    // Its answer in flight is of no use now.
    WebGet_CloseConnection(other->Request, 1);
  }
}

static int WebPeer_Refuse(WebPeerStruct *connection, const char *reason) {
  connection->HeaderRefused = 1;
  WebPeer_Shutdown(connection, reason, 1);
  return 0;
}

int WebPeer_OnHeaders(WebGetStruct *request, echandle context) {
  WebPeerStruct *connection = WebPeer_FromContext(context);
  connection->Delivered = 0;
  int32_t status = 0;
  WebGet_GetStatus(request, &status);
  if (status < 200 || status > 299) {
    connection->ServerStatus = status;
    return WebPeer_Refuse(connection, "Reliable server returned failure");
  }
  char range[kWebPeerRangeTextSize];
  if (status == 206 && WebGet_GetResponseHeader(request, "Content-Range", range, sizeof(range))) {
    // The body is placed by the range asked for, so it must be that range (or its start).
    int64_t first = -1, last = -1;
    if (!WebPeer_ParseContentRange(range, &first, &last) || first != connection->AskedFirst || last < first ||
        last > connection->AskedLast) {
      WebPeer_Log(connection, "Content range [%s] does not match the range asked for (%I64d-%I64d)",
                  static_cast<const char *>(range), connection->AskedFirst, connection->AskedLast);
      return WebPeer_Refuse(connection, "Reliable server returned a wrong range");
    }
    return 1;
  }
  if (connection->OrderMode == kPieceSequential) return 1;
  // A whole file asked for from its first byte is the same answer with or without a range.
  int64_t size = 0;
  if (connection->CurrentFile != nullptr) FileList_GetMemberSize(connection->FileList, connection->CurrentFile, &size);
  if (connection->AskedFirst == 0 && connection->AskedLast == size - 1) return 1;

  WebPeer_ShutDownSameServer(connection);
  WebPeer_ReturnSlices(connection);
  WebPeer_Log(connection, "Webserver appears to only support sequential reads - reconfiguring");
  connection->OrderMode = kPieceSequential;
  if (!WebPeer_ReservePieces(connection)) {
    uint32_t scanning = 0;
    Content_IsScanning(connection->Content, &scanning);
    if (scanning) connection->RetryDelay = kWebPeerCheckingDelay;
    return WebPeer_Refuse(connection, "Unable to get next piece for sequential read");
  }
  // The body now holds the whole file from its first byte.
  int64_t fileOffset = 0;
  FileList_GetMemberOffset(connection->FileList, connection->CurrentFile, &fileOffset);
  connection->StreamStart = fileOffset;
  connection->AskedFirst = 0;
  connection->AskedLast = size - 1;
  return 1;
}

// ---- the body -------------------------------------------------------------------------------

static void WebPeer_WriteFailed(WebPeerStruct *connection) {
  connection->Errors++;
  connection->WriteFailed = 1;
  WebPeer_Log(connection, "Deliver unable to write (%d)", connection->Errors);
}

static void WebPeer_Deliver(WebPeerStruct *connection, int32_t piece, int32_t offset, int32_t length) {
  Alert_Post(kAlertInformation, kAlertLevelVerbose, "Deliver %d:%d:%d (%d) (%d)", piece, offset, length,
             connection->Fill, offset);
  connection->BytesRead += length;
  if (!Slice_RemoveSlice(connection->Queue, piece, offset, length)) {
    connection->Errors++;
    WebPeer_Log(connection, "Deliver unable to remove from queue (%d)", connection->Errors);
    return;
  }
  // A whole-piece write that failed failed for each of its blocks.
  if (connection->WholeWrite == kWebPeerWholeFailed ||
      (connection->WholeWrite == kWebPeerBlockWrites &&
       !Content_WriteBlock(connection->Content, connection->Buffer + offset, piece, offset, length))) {
    WebPeer_WriteFailed(connection);
    return;
  }
  if (Slice_ContainsPiece(connection->Queue, piece)) return;
  Alert_Post(kAlertInformation, kAlertLevelNormal, "Deliver %d: Complete", piece);
  WebPeer_VerifyPiece(connection, piece);
  if (connection->OrderMode != kPieceSequential && Slice_IsEmpty(connection->Queue)) connection->CurrentFile = nullptr;
}

// Every queued block of the first piece that the buffer holds. A buffer that holds the whole
// piece goes to the content in one write rather than one a block; each block still leaves the
// queue and is counted on its own.
static void WebPeer_DeliverFirstPiece(WebPeerStruct *connection) {
  int32_t piece = connection->FirstPiece;
  int32_t size = 0;
  Content_GetPieceSize(connection->Content, piece, &size);
  connection->WriteFailed = 0;
  connection->WholeWrite = kWebPeerBlockWrites;
  if (size > 0 && connection->Fill >= size && Slice_ContainsPiece(connection->Queue, piece)) {
    connection->WholeWrite = Content_WriteBlock(connection->Content, connection->Buffer, piece, 0, size)
                                 ? kWebPeerWholeWritten
                                 : kWebPeerWholeFailed;
  }
  for (;;) {
    SliceStruct *node = nullptr;
    if (!Slice_FindPiece(connection->Queue, piece, &node) || node == nullptr) return;
    int32_t blockPiece = 0, offset = 0, length = 0;
    Slice_Get(connection->Queue, node, &blockPiece, &offset, &length);
    if (offset < 0 || length <= 0 || static_cast<int64_t>(offset) + length > connection->Fill) {
      connection->Errors++;
      WebPeer_Log(connection, "Deliver outside the buffer (%d:%d:%d > %d)", blockPiece, offset, length, connection->Fill);
      Slice_RemoveSlice(connection->Queue, blockPiece, offset, length);
      continue;
    }
    WebPeer_Deliver(connection, blockPiece, offset, length);
  }
}

int WebPeer_VerifyPiece(WebPeerStruct *connection, int32_t piece) {
  CORE_CHECK_POINTER(connection);
  uint32_t corrupt = 0;
  int32_t size = 0;
  Content_GetPieceSize(connection->Content, piece, &size);
  // The buffer holds the piece as it was written: hashing it there spares reading it back. A
  // block that failed to write is not on disk, so then the piece is checked from what is.
  int whole = piece == connection->FirstPiece && size > 0 && connection->Fill >= size && !connection->WriteFailed;
  int accepted = whole ? Content_AcceptPieceBytes(connection->Content, piece, connection->Buffer, &corrupt)
                       : Content_AcceptPiece(connection->Content, piece, &corrupt);
  if (accepted) {
    BitField_Clear(connection->Allowed, piece);
    WebPeer_UpdateReservedBits(connection);
    if (connection->BitBase != nullptr) BitBase_QueueHave(connection->BitBase, piece);
    connection->BytesConfirmed += size;
    return 1;
  }
  connection->BytesCorrupt += size;
  connection->Errors++;
  if (connection->Errors > kWebPeerErrorLimit) {
    int64_t corruptBytes = connection->BytesCorrupt, discardedBytes = connection->BytesDiscarded;
    WebPeer_Log(connection, "Failed to retrieve content, integrity corrupt (%d:%I64d:%I64d)", connection->Errors,
                corruptBytes, discardedBytes);
    WebPeer_Shutdown(connection, "Unable to verify integrity", 1);
    connection->RetryDelay = kWebPeerIntegrityDelay;
  }
  return 0;
}

// Once half of this request has come, the next member of the ring that waits starts its own.
static void WebPeer_StartNext(WebPeerStruct *connection) {
  if (!connection->Stagger || connection->NextStarted || connection->RingNext == nullptr) return;
  if (connection->Delivered * 2 < connection->Requested) return;
  connection->NextStarted = 1;
  WebPeerStruct *member = connection->RingNext;
  while (member != connection && member->State != kWebPeerInactive) member = member->RingNext;
  if (member != connection) WebPeer_SetState(member, kWebPeerContact);
}

int WebPeer_OnData(WebGetStruct *, echandle context, const uint8_t *data, uint32_t length, uint32_t *) {
  WebPeerStruct *connection = WebPeer_FromContext(context);
  if (length == 0) return 1;
  if (connection->State != kWebPeerGood) return 0;
  int32_t pieceLength = 0;
  Content_GetPieceLength(connection->Content, &pieceLength);
  // A part can hold the end of one piece and the start of the next: it is used up in steps.
  int64_t position = connection->StreamStart + connection->Delivered;
  uint32_t used = 0;
  while (used < length) {
    if (Slice_IsEmpty(connection->Queue)) break;  // nothing more was asked of this answer
    int64_t expected = static_cast<int64_t>(connection->FirstPiece) * pieceLength + connection->Fill;
    int64_t at = position + used;
    if (at < expected) {
      // Whole-file reads pass the pieces before the wanted one.
      int64_t skip = expected - at;
      used += skip < static_cast<int64_t>(length - used) ? static_cast<uint32_t>(skip) : length - used;
      continue;
    }
    if (at > expected) {
      int32_t piece = pieceLength > 0 ? static_cast<int32_t>(at / pieceLength) : 0;
      Alert_Post(kAlertWarning, kAlertLevelNormal, "Index passed (%d > %d)", piece, connection->FirstPiece);
      // A whole-file read meets the piece it wants again from the file's start; a ranged answer
      // that runs past the range it was asked for is broken.
      if (connection->OrderMode == kPieceSequential) {
        connection->StreamRestart = 1;
      } else {
        WebPeer_Shutdown(connection, "Index passed", 1);
      }
      return 0;
    }
    int32_t target = connection->RequestTotal < connection->Capacity ? static_cast<int32_t>(connection->RequestTotal)
                                                                      : connection->Capacity;
    int32_t room = target - connection->Fill;
    uint32_t take = room < static_cast<int64_t>(length - used) ? static_cast<uint32_t>(room) : length - used;
    memcpy(connection->Buffer + connection->Fill, data + used, take);
    connection->Fill += static_cast<int32_t>(take);
    connection->Placed += take;
    used += take;
    if (connection->Fill < target) break;
    WebPeer_DeliverFirstPiece(connection);
    if (connection->State != kWebPeerGood) return 0;
    connection->Fill = 0;
    if (connection->OrderMode == kPieceSequential || !Slice_IsEmpty(connection->Queue)) {
      if (!WebPeer_ReservePieces(connection)) {
        uint32_t scanning = 0;
        Content_IsScanning(connection->Content, &scanning);
        if (scanning) connection->RetryDelay = kWebPeerCheckingDelay;
        if (!WebPeer_HasEveryPiece(connection)) WebPeer_Shutdown(connection, "Unable to get subsequent piece", 1);
        return 0;
      }
    }
  }
  WebPeer_StartNext(connection);
  connection->Delivered += length;
  return 1;
}
