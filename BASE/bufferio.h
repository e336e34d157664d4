// A growable byte buffer bound to a transport, with an optional RC4 state that encrypts bytes as
// they are appended or decrypts them as they are received. Each peer-wire stream owns two (input
// and output). Buffered bytes always start at offset 0, so a whole message can be read in place.
// Engine thread only; no lock.
#pragma once
#include <cstdint>

#include "runtime/rc4.h"

struct TransportStruct;

constexpr int32_t kBufferIOInitialSize = 20480;
constexpr int32_t kBufferIOGrowStep = 4096;
constexpr int32_t kBufferIOMaximumSize = 167936;

struct BufferIOStruct {
  const char *ClassCheck;
  uint8_t *Data;
  int32_t Capacity;
  int32_t Used;
  uint64_t Total;  // bytes sent (output) or received (input)
  uint32_t Crypt;
  RC4Struct *RC4;
};

int BufferIO_Open(BufferIOStruct **buffer);
int BufferIO_Close(BufferIOStruct **buffer);
// Used and total to 0, crypt off, the RC4 state back to the identity permutation.
int BufferIO_Reset(BufferIOStruct *buffer);
// The key schedule over the present RC4 state: call it on a fresh or reset buffer.
int BufferIO_SetKey(BufferIOStruct *buffer, const void *key, int length);
int BufferIO_GetRC4(BufferIOStruct *buffer, RC4Struct **rc4);
int BufferIO_SetCrypt(BufferIOStruct *buffer, uint32_t on);
int BufferIO_GetData(BufferIOStruct *buffer, uint8_t **data);
int BufferIO_GetUsed(BufferIOStruct *buffer, int32_t *used);
int BufferIO_GetCapacity(BufferIOStruct *buffer, int32_t *capacity);
int BufferIO_GetTotal(BufferIOStruct *buffer, uint64_t *total);
int BufferIO_GetCrypt(BufferIOStruct *buffer, uint32_t *on);

// 4096 bytes more room; 0 (nothing changed) beyond 167936.
int BufferIO_Grow(BufferIOStruct *buffer);
// At least n free bytes: flushes first, then grows; 0 when the room cannot be made.
int BufferIO_Reserve(BufferIOStruct *buffer, TransportStruct *transport, int32_t n);
// Adds the bytes (encrypted when crypt is on) without sending; 0 and nothing added when the room
// cannot be made.
int BufferIO_Append(BufferIOStruct *buffer, TransportStruct *transport, const void *bytes, int32_t n);
int BufferIO_Write(BufferIOStruct *buffer, TransportStruct *transport, const void *bytes, int32_t n);
// Sends what the transport takes now; 1 also when nothing could be sent, 0 on a transport failure.
int BufferIO_Flush(BufferIOStruct *buffer, TransportStruct *transport);
// Receives what the transport has (decrypted when crypt is on). 0 when the buffer cannot grow or
// the connection failed or ended; bytes received before that are kept.
int BufferIO_Fill(BufferIOStruct *buffer, TransportStruct *transport);
// Drops n bytes from the front; 0 and nothing changed for n below 0 or above the used count.
int BufferIO_Consume(BufferIOStruct *buffer, int32_t n);

// Bytes sent, or -1 on failure. Datagram transports send one datagram.
int32_t BufferIO_TransportSend(const uint8_t *bytes, int32_t length, TransportStruct *transport);
// Bytes received; closed becomes 1 when the transport failed or the connection ended.
int32_t BufferIO_TransportReceive(uint8_t *buffer, int32_t size, TransportStruct *transport, int *closed);
