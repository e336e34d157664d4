// Peer-wire framing over the connection's two buffers. Fixed-size messages are written and sent
// at once; requests and cancels are batched until the caller flushes; a piece reserves room for
// its whole message first so header and block leave together.
#include "BASE/stream.h"

#include <cstdarg>

#include "BASE/alert.h"
#include "BASE/bufferio.h"
#include "BASE/trnsport.h"

// Turns calls into length-prefixed messages in an output buffer and finds message boundaries in an
// input buffer, leaving the meaning of received ids and payloads to the caller. A writer builds
// its header on the stack, reports the message and hands the bytes to BufferIO together with the
// stream's transport. For input the order is Stream_Receive, Stream_HasMessage, Stream_GetInput,
// then Stream_ConsumeMessage once the message is handled. A stream owns its two buffers but not
// its transport or parent, and one reporter serves all streams. These functions take no lock.
static const char kStreamTag[] = "stream.c";
constexpr int kStreamLineSize = 256;
constexpr int kStreamHeaderSize = 17;  // length, id and three integers
// Four length bytes, one id byte, then piece index and offset at four bytes each; the block
// follows.
constexpr int kStreamPieceHeader = 13;

// Kept as a pointer, not copied, so the reporter must stay alive while it is set. With null, log
// lines go to Core_Print and message reports are dropped.
static const StreamReporterStruct *StreamReporter = nullptr;

int Stream_SetReporter(const StreamReporterStruct *reporter) {
  StreamReporter = reporter;
  return 1;
}

// The reporter gets the line only when the stream has a parent, so lines logged before
// Stream_SetParent go to Core_Print.
int Stream_LogUnchecked(StreamStruct *stream, const char *format, ...) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  char line[kStreamLineSize];
  va_list arguments;
  va_start(arguments, format);
  String_FormatV(line, sizeof(line), format, arguments);
  va_end(arguments);
  if (StreamReporter != nullptr && StreamReporter->Log != nullptr && stream->Parent != nullptr) {
    StreamReporter->Log(stream->Parent, line);
  } else {
    // The low 32 bits of the transport's address serve only as a label; two transports may share
    // it on a 64-bit system.
    Core_Print("%.8X: %s\n", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stream->Transport)), line);
  }
  return 1;
}

// Unlike the text log this has no fallback: without a reporter, its callback or a parent, the
// report is dropped.
static void LogMessage(StreamStruct *stream, int id, const char *detail) {
  if (StreamReporter != nullptr && StreamReporter->LogMessage != nullptr && stream->Parent != nullptr) {
    StreamReporter->LogMessage(stream->Parent, 1, id, detail);
  }
}

// Transport and parent are not supplied here; they come through Stream_SetTransport and
// Stream_SetParent.
int Stream_Open(StreamStruct **stream) {
  CORE_CHECK_POINTER(stream);
  StreamStruct *created = MEMORY_NEW(StreamStruct);
  created->ClassCheck = kStreamTag;
  BufferIO_Open(&created->Input);
  BufferIO_Open(&created->Output);
  *stream = created;
  return 1;
}

// An open transport is logged but not closed, so Stream_Disconnect belongs before this call. The
// transport is still queried here and must not have been freed.
int Stream_Close(StreamStruct **stream) {
  CORE_CHECK_POINTER(stream);
  StreamStruct *doomed = *stream;
  CORE_CHECK_HANDLE(doomed, kStreamTag);
  if (doomed->Transport != nullptr && Transport_IsOpen(doomed->Transport)) {
    Stream_Log(doomed, "Stream not closed on exit");
  }
  // Capacities are read before the buffers are closed. The shift by 10 prints kilobytes, so 65536
  // bytes show as 64k.
  int32_t in = 0, out = 0;
  BufferIO_GetCapacity(doomed->Input, &in);
  BufferIO_GetCapacity(doomed->Output, &out);
  Core_Print("%.8X: Buffer (In:%dk  Out:%dk)\n", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(doomed->Transport)),
             in >> 10, out >> 10);
  BufferIO_Close(&doomed->Input);
  BufferIO_Close(&doomed->Output);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *stream = nullptr;
  return 1;
}

// Replaces the pointer without closing the old transport or emptying the buffers;
// Stream_Disconnect does both for a non-UDP connection.
int Stream_SetTransport(StreamStruct *stream, TransportStruct *transport) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  stream->Transport = transport;
  return 1;
}

int Stream_SetParent(StreamStruct *stream, BitPeerStruct *peer) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  // The parent can be set only once; even the same peer given again ends in CORE_FAIL.
  if (stream->Parent != nullptr) {
    CORE_FAIL("Parent handle already set\n");
  }
  stream->Parent = peer;
  return 1;
}

// The buffer remains the stream's property and goes away with Stream_Close.
int Stream_GetInputBuffer(StreamStruct *stream, BufferIOStruct **buffer) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  CORE_CHECK_POINTER(buffer);
  *buffer = stream->Input;
  return 1;
}

int Stream_GetOutputBuffer(StreamStruct *stream, BufferIOStruct **buffer) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  CORE_CHECK_POINTER(buffer);
  *buffer = stream->Output;
  return 1;
}

// ---- writers ----------------------------------------------------------------------------------

static void PutWord(uint8_t *at, uint32_t value) {
  // Highest byte first, as the wire expects: 0x00000105 becomes 00 00 01 05.
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// Builds length, id and up to three integers; returns the header's size.
static int BuildHeader(uint8_t *header, uint32_t length, int id, int integers, uint32_t a = 0, uint32_t b = 0,
                       uint32_t c = 0) {
  PutWord(header, length);
  // A negative id means the message has no id byte, so the header is just the length field.
  if (id < 0) return 4;
  header[4] = static_cast<uint8_t>(id);
  const uint32_t values[3] = {a, b, c};
  // The integers land at bytes 5, 9 and 13. The third ends at byte 17, exactly filling the header
  // array, so integers must not exceed 3.
  for (int i = 0; i < integers; i++) PutWord(header + 5 + 4 * i, values[i]);
  return 5 + 4 * integers;
}

static int WriteNow(StreamStruct *stream, const uint8_t *bytes, int size) {
  return BufferIO_Write(stream->Output, stream->Transport, bytes, size);
}

int Stream_WriteKeepAlive(StreamStruct *stream) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  uint8_t header[kStreamHeaderSize];
  int size = BuildHeader(header, 0, kStreamKeepAlive, 0);
  Stream_Log(stream, "[Write] Keep alive");
  LogMessage(stream, kStreamKeepAlive, "");
  return WriteNow(stream, header, size);
}

int Stream_WriteFlow(StreamStruct *stream, int id) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  static const char *const kFlowNames[4] = {"Choke", "Unchoke", "Interested", "Not Interested"};
  // An id outside 0 to 3 is only named "Unknown"; it is still sent.
  const char *name = id >= 0 && id < 4 ? kFlowNames[id] : "Unknown";
  uint8_t header[kStreamHeaderSize];
  // The mask keeps the id from being negative, which would make BuildHeader omit the id byte that
  // length 1 promises. An id of -1 goes out as 255.
  int size = BuildHeader(header, 1, id & 0xFF, 0);
  Stream_Log(stream, "[Write] Flow [%d:%s]", id, name);
  LogMessage(stream, id, "");
  return WriteNow(stream, header, size);
}

// The messages of one piece index: have, suggest and allowed fast.
static int WriteIndex(StreamStruct *stream, int id, uint32_t piece, const char *line, const char *detailFormat) {
  uint8_t header[kStreamHeaderSize];
  // Length 5 covers the id and the four-byte index; the whole message takes 9 bytes.
  int size = BuildHeader(header, 5, id, 1, piece);
  char text[64];
  // Both format texts must take exactly one integer, the piece. The finished text is then logged
  // through "%s" so that it is not read as a format again.
  String_FormatUnchecked(text, sizeof(text), line, piece);
  Stream_Log(stream, "%s", text);
  String_FormatUnchecked(text, sizeof(text), detailFormat, piece);
  LogMessage(stream, id, text);
  return WriteNow(stream, header, size);
}

int Stream_WriteHave(StreamStruct *stream, uint32_t piece) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  return WriteIndex(stream, kStreamHave, piece, "[Write] Have it [%d]", "Index %d");
}

int Stream_WriteBitField(StreamStruct *stream, const uint8_t *bytes, int32_t count) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  // A null pointer is accepted only with an empty field.
  if (count > 0) CORE_CHECK_POINTER(bytes);
  if (count < 0) return 0;
  uint8_t header[kStreamHeaderSize];
  // The length counts the id as well: 100 bytes of bits give a length of 101 and 105 bytes on the
  // wire.
  int size = BuildHeader(header, static_cast<uint32_t>(count) + 1, kStreamBitField, 0);
  Stream_Log(stream, "[Write] BitField [%d]", count);
  LogMessage(stream, kStreamBitField, "");
  // The header and the bytes must go together or not at all.
  if (!BufferIO_Reserve(stream->Output, stream->Transport, size + count)) return 0;
  // Only appended here; the write below sends header and bits together.
  if (!BufferIO_Append(stream->Output, stream->Transport, header, size)) return 0;
  return BufferIO_Write(stream->Output, stream->Transport, bytes, count);
}

// Shared by request, cancel and reject, each with length 13 (id and three integers), 17 bytes on
// the wire. Only reject passes flush; the other two wait in the output for Stream_Flush.
static int AppendTriple(StreamStruct *stream, int id, uint32_t piece, uint32_t offset, uint32_t length, int flush) {
  uint8_t header[kStreamHeaderSize];
  int size = BuildHeader(header, 13, id, 3, piece, offset, length);
  char detail[64];
  // The report for a reject omits the block length, though the message still carries it.
  if (id == kStreamReject) {
    String_Format(detail, sizeof(detail), "%d/%d", piece, offset);
  } else {
    String_Format(detail, sizeof(detail), "Index/Offset/Length %d/%d/%d", piece, offset, length);
  }
  LogMessage(stream, id, detail);
  if (flush) return WriteNow(stream, header, size);
  return BufferIO_Append(stream->Output, stream->Transport, header, size);
}

int Stream_WriteRequest(StreamStruct *stream, uint32_t piece, uint32_t offset, uint32_t length) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  Stream_Log(stream, "[Write] Looking for [%d:%d:%d]", piece, offset, length);
  return AppendTriple(stream, kStreamRequest, piece, offset, length, 0);
}

int Stream_WritePiece(StreamStruct *stream, uint32_t piece, uint32_t offset, const uint8_t *data, uint32_t length,
                      uint32_t *sent) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  CORE_CHECK_POINTER(sent);
  *sent = 0;
  if (length > 0) CORE_CHECK_POINTER(data);
  Stream_Log(stream, "[Write] Send Piece (%d:%d:%d)", piece, offset, length);
  // Checked before the cast to int32_t, so the total below cannot exceed kStreamMaxMessage.
  if (length > kStreamMaxMessage - kStreamPieceHeader) return 0;
  int32_t total = kStreamPieceHeader + static_cast<int32_t>(length);
  // Reserving comes before the report and the first append, so a message without room is neither
  // reported nor left in the output as a lone header.
  if (!BufferIO_Reserve(stream->Output, stream->Transport, total)) return 0;
  uint8_t header[kStreamHeaderSize];
  // The 9 stands for the id and two integers: a block of 16384 bytes gives a length of 16393 and a
  // total of 16397 bytes.
  int size = BuildHeader(header, 9 + length, kStreamPiece, 2, piece, offset);
  char detail[64];
  String_Format(detail, sizeof(detail), "Index/Offset %d/%d", piece, offset);
  LogMessage(stream, kStreamPiece, detail);
  if (!BufferIO_Append(stream->Output, stream->Transport, header, size)) return 0;
  if (!BufferIO_Append(stream->Output, stream->Transport, data, static_cast<int32_t>(length))) return 0;
  // The message is in the output now; a failed send still fails the call.
  if (!BufferIO_Flush(stream->Output, stream->Transport)) return 0;
  *sent = length;
  return 1;
}

int Stream_WriteCancel(StreamStruct *stream, uint32_t piece, uint32_t offset, uint32_t length) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  Stream_Log(stream, "[Write] Cancel [%d:%d:%d]", piece, offset, length);
  return AppendTriple(stream, kStreamCancel, piece, offset, length, 0);
}

int Stream_WriteSuggest(StreamStruct *stream, uint32_t piece) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  return WriteIndex(stream, kStreamSuggest, piece, "[Write] Suggest [%d]", "Index %d");
}

// Messages with no payload: length 1 and the id, five bytes in all.
static int WriteBare(StreamStruct *stream, int id, const char *line) {
  uint8_t header[kStreamHeaderSize];
  int size = BuildHeader(header, 1, id, 0);
  Stream_Log(stream, "%s", line);
  LogMessage(stream, id, "");
  return WriteNow(stream, header, size);
}

int Stream_WriteHaveAll(StreamStruct *stream) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  return WriteBare(stream, kStreamHaveAll, "[Write] Have all");
}

int Stream_WriteHaveNone(StreamStruct *stream) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  return WriteBare(stream, kStreamHaveNone, "[Write] Have none");
}

int Stream_WriteReject(StreamStruct *stream, uint32_t piece, uint32_t offset, uint32_t length) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  Stream_Log(stream, "[Write] Send Reject (%d:%d:%d)", piece, offset, length);
  return AppendTriple(stream, kStreamReject, piece, offset, length, 1);
}

int Stream_WriteAllowFast(StreamStruct *stream, uint32_t piece) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  return WriteIndex(stream, kStreamAllowFast, piece, "[Write] Allow Fast [%d]", "%d");
}

// Adds no length or id, so the caller must supply any framing the bytes need.
int Stream_WriteBuffer(StreamStruct *stream, const void *bytes, int32_t count) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  Stream_Log(stream, "[Write] Buffer [%d]", count);
  if (count < 0) return 0;
  return BufferIO_Write(stream->Output, stream->Transport, bytes, count);
}

// ---- input and control ------------------------------------------------------------------------

int Stream_Receive(StreamStruct *stream) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  // A stream without a transport reports failure instead of reaching BufferIO with null.
  if (stream->Transport == nullptr) return 0;
  return BufferIO_Fill(stream->Input, stream->Transport);
}

// The length field of the message at the front; 0 when fewer than 4 bytes are buffered.
static int FrontLength(StreamStruct *stream, uint32_t *length) {
  uint8_t *data = nullptr;
  int32_t used = 0;
  BufferIO_GetData(stream->Input, &data);
  BufferIO_GetUsed(stream->Input, &used);
  // Tested before data is read, since all four length bytes must be present. Bytes 00 00 00 05
  // then give 5.
  if (used < 4) return 0;
  *length = (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
            (static_cast<uint32_t>(data[2]) << 8) | data[3];
  return 1;
}

// The result and complete answer different questions: 0 means a length over the limit, while 1
// with complete 0 means more bytes are needed. Callers have to look at both.
int Stream_HasMessage(StreamStruct *stream, int *complete) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  CORE_CHECK_POINTER(complete);
  *complete = 0;
  uint32_t length = 0;
  if (!FrontLength(stream, &length)) return 1;
  // Rejected as soon as the length field is in, without waiting for a body that would never be
  // accepted.
  if (length > kStreamMaxMessage) {
    Alert_Post(kAlertError, kAlertLevelNormal, "%.8X: Message too long (%d > %d)",
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stream->Transport)), length, kStreamMaxMessage);
    return 0;
  }
  // The length field does not count itself: length 5 needs 9 buffered bytes, and a keep-alive is
  // complete at 4. The sum is made in 64 bits so it cannot wrap.
  int32_t used = 0;
  BufferIO_GetUsed(stream->Input, &used);
  *complete = static_cast<int64_t>(used) >= 4 + static_cast<int64_t>(length) ? 1 : 0;
  return 1;
}

// Data begins at the length field of the front message, and count covers everything buffered,
// which may be several messages or only part of one.
int Stream_GetInput(StreamStruct *stream, uint8_t **data, int32_t *count) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  CORE_CHECK_POINTER(data);
  CORE_CHECK_POINTER(count);
  BufferIO_GetData(stream->Input, data);
  BufferIO_GetUsed(stream->Input, count);
  return 1;
}

// Does not test whether the whole message has arrived, so call it only after Stream_HasMessage has
// set complete.
int Stream_ConsumeMessage(StreamStruct *stream) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  uint32_t length = 0;
  if (!FrontLength(stream, &length) || length > kStreamMaxMessage) return 0;
  return BufferIO_Consume(stream->Input, static_cast<int32_t>(length) + 4);
}

// Ignores message boundaries. Stopping inside a message would make FrontLength read payload bytes
// as the next length.
int Stream_ConsumeInput(StreamStruct *stream, int32_t count) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  return BufferIO_Consume(stream->Input, count);
}

// Requests and cancels need this call, since their writers only append.
int Stream_Flush(StreamStruct *stream) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  if (stream->Transport == nullptr) return 0;
  return BufferIO_Flush(stream->Output, stream->Transport);
}

int Stream_HasOutput(StreamStruct *stream) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  int32_t used = 0;
  BufferIO_GetUsed(stream->Output, &used);
  return used > 0 ? 1 : 0;
}

int Stream_HasRoom(StreamStruct *stream, int32_t count) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  int32_t used = 0;
  BufferIO_GetUsed(stream->Output, &used);
  // Subtracting from the maximum avoids the overflow that used + count could reach with a large
  // count. The measure is the largest size the buffer may have, not its present capacity.
  return count >= 0 && count <= kBufferIOMaximumSize - used ? 1 : 0;
}

int Stream_Disconnect(StreamStruct *stream) {
  CORE_CHECK_HANDLE(stream, kStreamTag);
  if (stream->Transport != nullptr) {
    uint32_t protocol = 0;
    Transport_GetProtocol(stream->Transport, &protocol);
    // A UDP transport is left open. The stream keeps its pointer in either case.
    if (protocol != kSocketUDP && Transport_IsOpen(stream->Transport)) Transport_Close(stream->Transport);
  }
  // Done even without a transport, so half a message from this connection cannot be taken for the
  // start of the next one's data.
  BufferIO_Reset(stream->Input);
  BufferIO_Reset(stream->Output);
  return 1;
}
