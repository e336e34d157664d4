// The peer-wire message stream of one connection: the standard framing (a 32-bit big-endian
// length, then an id and its payload) over two buffered-I/O objects bound to the connection's
// transport. Writers lay out every message the engine sends; the reader tells when a whole
// message is at the front of the input. Encryption lives below, in the buffers, so the stream
// always handles plain messages. Engine thread only; no lock.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BitPeerStruct;
struct BufferIOStruct;
struct TransportStruct;

// The largest message accepted: 128 KiB of block data and the 13 bytes of a piece header.
constexpr uint32_t kStreamMaxMessage = 0x2000D;

enum StreamMessageId : int {
  kStreamChoke = 0,
  kStreamUnchoke = 1,
  kStreamInterested = 2,
  kStreamNotInterested = 3,
  kStreamHave = 4,
  kStreamBitField = 5,
  kStreamRequest = 6,
  kStreamPiece = 7,
  kStreamCancel = 8,
  kStreamPort = 9,
  kStreamSuggest = 13,
  kStreamHaveAll = 14,
  kStreamHaveNone = 15,
  kStreamReject = 16,
  kStreamAllowFast = 17,
  kStreamKeepAlive = -1,  // no id on the wire; for the message log only
};

// Where the stream's status lines go: the peer connection's log and its message trace. The
// peer-connection module registers it once; without it the lines go to the debug log.
struct StreamReporterStruct {
  void (*Log)(BitPeerStruct *peer, const char *text);
  void (*LogMessage)(BitPeerStruct *peer, int sent, int id, const char *detail);
};
int Stream_SetReporter(const StreamReporterStruct *reporter);

struct StreamStruct {
  const char *ClassCheck;
  TransportStruct *Transport;  // not owned
  BitPeerStruct *Parent;       // not owned
  BufferIOStruct *Input;
  BufferIOStruct *Output;
};

int Stream_Open(StreamStruct **stream);
// Reports a transport still open, prints the buffer sizes, frees the buffers and the record.
int Stream_Close(StreamStruct **stream);
int Stream_SetTransport(StreamStruct *stream, TransportStruct *transport);
// Once: a second call is the fatal report "Parent handle already set\n".
int Stream_SetParent(StreamStruct *stream, BitPeerStruct *peer);
int Stream_GetInputBuffer(StreamStruct *stream, BufferIOStruct **buffer);
int Stream_GetOutputBuffer(StreamStruct *stream, BufferIOStruct **buffer);

// A status line on the parent connection (the key exchange and handshake use it too).
int Stream_LogUnchecked(StreamStruct *stream, const char *format, ...);
template <typename... Args>
inline int Stream_Log(StreamStruct *stream, FormatOf<Args...> format, Args... args) {
  return Stream_LogUnchecked(stream, format.Text, orvo_format::Pass(args)...);
}

// ---- writers: 1 when the bytes were taken, 0 when the buffer or the transport failed -------

int Stream_WriteKeepAlive(StreamStruct *stream);
int Stream_WriteFlow(StreamStruct *stream, int id);
int Stream_WriteHave(StreamStruct *stream, uint32_t piece);
int Stream_WriteBitField(StreamStruct *stream, const uint8_t *bytes, int32_t count);
// Requests and cancels stay in the output until Stream_Flush.
int Stream_WriteRequest(StreamStruct *stream, uint32_t piece, uint32_t offset, uint32_t length);
// Room for the whole message is made first; sent is 0 until it is taken, then the length.
int Stream_WritePiece(StreamStruct *stream, uint32_t piece, uint32_t offset, const uint8_t *data, uint32_t length,
                      uint32_t *sent);
int Stream_WriteCancel(StreamStruct *stream, uint32_t piece, uint32_t offset, uint32_t length);
int Stream_WriteSuggest(StreamStruct *stream, uint32_t piece);
int Stream_WriteHaveAll(StreamStruct *stream);
int Stream_WriteHaveNone(StreamStruct *stream);
int Stream_WriteReject(StreamStruct *stream, uint32_t piece, uint32_t offset, uint32_t length);
int Stream_WriteAllowFast(StreamStruct *stream, uint32_t piece);
// Raw bytes (handshake, key exchange), written and flushed.
int Stream_WriteBuffer(StreamStruct *stream, const void *bytes, int32_t count);

// ---- input and control ----------------------------------------------------------------------

// 0 when the input cannot grow or the transport failed or the connection ended.
int Stream_Receive(StreamStruct *stream);
// complete is 1 when a whole message starts the input; 0 (with the error) for a length above
// kStreamMaxMessage.
int Stream_HasMessage(StreamStruct *stream, int *complete);
int Stream_GetInput(StreamStruct *stream, uint8_t **data, int32_t *count);
// Drops the message at the front (its length field plus 4); 0 without a whole message there.
int Stream_ConsumeMessage(StreamStruct *stream);
// 0 and nothing dropped when count is negative or above what is buffered.
int Stream_ConsumeInput(StreamStruct *stream, int32_t count);
int Stream_Flush(StreamStruct *stream);
// 1 while the output holds unsent bytes.
int Stream_HasOutput(StreamStruct *stream);
// 1 when the output could take count more bytes without sending any (growing up to its ceiling):
// a writer that fails while this is 0 failed for room, not for the transport.
int Stream_HasRoom(StreamStruct *stream, int32_t count);
// Closes the transport (unless it is a datagram socket) and empties both buffers, resetting their
// counters and cipher state.
int Stream_Disconnect(StreamStruct *stream);
