// Buffered transport I/O of the peer-wire stream. Encryption happens in place, once per byte, as
// bytes enter the buffer; bytes are moved to the front after every consume and partial send.
// A datagram transport is never a peer connection: it is refused rather than half-served.
#include "BASE/bufferio.h"

#include <cstring>

#include "BASE/trnsport.h"

// Holds the bytes of a stream connection between the protocol code and a transport, in one
// growable array whose first Used bytes are live. Outgoing data is appended, encrypted in place if
// Crypt is on, and flushed from the front; incoming data is filled in at the end, decrypted the
// same way, and consumed from the front. Both directions share the RC4 state, Used and Total, so a
// connection needs a separate buffer for each. The key has to be set before Crypt is turned on,
// and pointers into the array go stale once it is grown or shifted.
static const char kBufferIOTag[] = "bufferio.c";

int BufferIO_Open(BufferIOStruct **buffer) {
  CORE_CHECK_POINTER(buffer);
  BufferIOStruct *created = MEMORY_NEW(BufferIOStruct);
  created->ClassCheck = kBufferIOTag;
  created->Capacity = kBufferIOInitialSize;
  created->Data = static_cast<uint8_t *>(Memory_Alloc(created->Capacity, 1, CORE_SITE));
  RC4_Create(&created->RC4);
  *buffer = created;
  return 1;
}

int BufferIO_Close(BufferIOStruct **buffer) {
  CORE_CHECK_POINTER(buffer);
  BufferIOStruct *doomed = *buffer;
  CORE_CHECK_HANDLE(doomed, kBufferIOTag);
  Memory_Free(doomed->Data, doomed->Capacity, 1, CORE_SITE);
  RC4_Destroy(&doomed->RC4);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *buffer = nullptr;
  return 1;
}

// Empties the buffer for reuse but keeps the allocated array, including whatever size it has grown
// to.
int BufferIO_Reset(BufferIOStruct *buffer) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  buffer->Used = 0;
  buffer->Total = 0;
  buffer->Crypt = 0;
  RC4_Reset(buffer->RC4);
  return 1;
}

int BufferIO_SetKey(BufferIOStruct *buffer, const void *key, int length) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  return RC4_SetKey(buffer->RC4, key, length);
}

int BufferIO_GetRC4(BufferIOStruct *buffer, RC4Struct **rc4) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  CORE_CHECK_POINTER(rc4);
  *rc4 = buffer->RC4;
  return 1;
}

// Affects only bytes that enter afterwards; those already buffered keep the form they had, so a
// stream can switch to encryption midway.
int BufferIO_SetCrypt(BufferIOStruct *buffer, uint32_t on) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  buffer->Crypt = on ? 1 : 0;
  return 1;
}

// The pointer is borrowed. Growing replaces the array, and a flush or consume shifts its contents,
// so fetch it again after such calls.
int BufferIO_GetData(BufferIOStruct *buffer, uint8_t **data) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  CORE_CHECK_POINTER(data);
  *data = buffer->Data;
  return 1;
}

int BufferIO_GetUsed(BufferIOStruct *buffer, int32_t *used) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  CORE_CHECK_POINTER(used);
  *used = buffer->Used;
  return 1;
}

int BufferIO_GetCapacity(BufferIOStruct *buffer, int32_t *capacity) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  CORE_CHECK_POINTER(capacity);
  *capacity = buffer->Capacity;
  return 1;
}

int BufferIO_GetTotal(BufferIOStruct *buffer, uint64_t *total) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  CORE_CHECK_POINTER(total);
  *total = buffer->Total;
  return 1;
}

int BufferIO_GetCrypt(BufferIOStruct *buffer, uint32_t *on) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  CORE_CHECK_POINTER(on);
  *on = buffer->Crypt;
  return 1;
}

int BufferIO_Grow(BufferIOStruct *buffer) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  int32_t capacity = buffer->Capacity + kBufferIOGrowStep;
  // The ceiling is tested before anything is allocated, so a refusal leaves the buffer and its
  // contents intact.
  if (capacity > kBufferIOMaximumSize) return 0;
  auto *fresh = static_cast<uint8_t *>(Memory_Alloc(capacity, 1, CORE_SITE));
  if (buffer->Used > 0) memcpy(fresh, buffer->Data, static_cast<size_t>(buffer->Used));
  Memory_Free(buffer->Data, buffer->Capacity, 1, CORE_SITE);
  buffer->Data = fresh;
  buffer->Capacity = capacity;
  return 1;
}

int BufferIO_Reserve(BufferIOStruct *buffer, TransportStruct *transport, int32_t n) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  // Append relies on this check too: a negative n would pass the free-space test below and become
  // a huge memcpy size.
  if (n < 0 || n > kBufferIOMaximumSize) return 0;
  if (buffer->Capacity - buffer->Used >= n) return 1;
  // Sending first may avoid growth. With capacity 100, 90 used and n = 20, a flush that sends 15
  // leaves 75 used and 25 free, so the loop below never runs.
  if (!BufferIO_Flush(buffer, transport)) return 0;
  while (buffer->Capacity - buffer->Used < n) {
    if (!BufferIO_Grow(buffer)) return 0;
  }
  return 1;
}

int BufferIO_Append(BufferIOStruct *buffer, TransportStruct *transport, const void *bytes, int32_t n) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  if (n == 0) return 1;
  CORE_CHECK_POINTER(bytes);
  if (!BufferIO_Reserve(buffer, transport, n)) return 0;
  // Taken only after the reserve, which may have moved the data or replaced the array.
  uint8_t *end = buffer->Data + buffer->Used;
  memcpy(end, bytes, static_cast<size_t>(n));
  // Encrypts the copy, so the caller's bytes stay unchanged. The keystream advances with each
  // byte, so bytes must be appended in the order they go out.
  if (buffer->Crypt) RC4_Crypt(buffer->RC4, end, n);
  buffer->Used += n;
  return 1;
}

int BufferIO_Write(BufferIOStruct *buffer, TransportStruct *transport, const void *bytes, int32_t n) {
  if (!BufferIO_Append(buffer, transport, bytes, n)) return 0;
  return BufferIO_Flush(buffer, transport);
}

// Success does not mean empty: what the transport would not take stays buffered for a later flush.
// With 100 used and 60 sent, the last 40 move to the front and Total rises by 60.
int BufferIO_Flush(BufferIOStruct *buffer, TransportStruct *transport) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  if (buffer->Used == 0) return 1;
  int32_t sent = BufferIO_TransportSend(buffer->Data, buffer->Used, transport);
  if (sent < 0) return 0;
  if (sent > 0) {
    buffer->Total += static_cast<uint64_t>(sent);
    buffer->Used -= sent;
    memmove(buffer->Data, buffer->Data + sent, static_cast<size_t>(buffer->Used));
  }
  return 1;
}

int BufferIO_Fill(BufferIOStruct *buffer, TransportStruct *transport) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  // Guarantees at least one grow step of free room before reading. If the caller leaves input
  // unconsumed until the array cannot grow, this fails without reading.
  if (buffer->Capacity - buffer->Used < kBufferIOGrowStep && !BufferIO_Grow(buffer)) return 0;
  int closed = 0;
  uint8_t *end = buffer->Data + buffer->Used;
  int32_t received = BufferIO_TransportReceive(end, buffer->Capacity - buffer->Used, transport, &closed);
  if (received > 0) {
    if (buffer->Crypt) RC4_Crypt(buffer->RC4, end, received);
    buffer->Used += received;
    buffer->Total += static_cast<uint64_t>(received);
  }
  // Bytes that arrived before the close are already stored and counted, so they can still be
  // consumed after a 0 return.
  return closed ? 0 : 1;
}

int BufferIO_Consume(BufferIOStruct *buffer, int32_t n) {
  CORE_CHECK_HANDLE(buffer, kBufferIOTag);
  if (n < 0 || n > buffer->Used) return 0;
  buffer->Used -= n;
  memmove(buffer->Data, buffer->Data + n, static_cast<size_t>(buffer->Used));
  return 1;
}

// A peer-wire buffer over a datagram socket would drop or duplicate bytes: refuse it.
static int IsStreamTransport(TransportStruct *transport) {
  uint32_t protocol = 0;
  Transport_GetProtocol(transport, &protocol);
  if (protocol == kSocketUDP) {
    Core_Print("BufferIO: a datagram transport carries no byte stream\n");
    return 0;
  }
  return 1;
}

int32_t BufferIO_TransportSend(const uint8_t *bytes, int32_t length, TransportStruct *transport) {
  CORE_CHECK_POINTER(transport);
  if (!IsStreamTransport(transport)) return -1;
  int32_t done = 0;
  while (done < length) {
    uint32_t written = 0;
    if (!Transport_Write(transport, bytes + done, static_cast<uint32_t>(length - done), &written)) return -1;
    // Nothing accepted without an error means the transport is full for now, so the partial count
    // is returned.
    if (written == 0) break;
    done += static_cast<int32_t>(written);
  }
  return done;
}

int32_t BufferIO_TransportReceive(uint8_t *buffer, int32_t size, TransportStruct *transport, int *closed) {
  CORE_CHECK_POINTER(transport);
  CORE_CHECK_POINTER(closed);
  *closed = 0;
  if (!IsStreamTransport(transport)) {
    *closed = 1;
    return 0;
  }
  int32_t done = 0;
  // Reads until the space is full, nothing more is waiting, or a read fails; a failure sets closed
  // yet still returns the bytes gathered so far.
  while (done < size) {
    uint32_t read = 0;
    if (!Transport_Read(transport, buffer + done, static_cast<uint32_t>(size - done), &read)) {
      *closed = 1;
      break;
    }
    if (read == 0) break;
    done += static_cast<int32_t>(read);
  }
  return done;
}
