// The send buffer of a UDT connection: the stream's bytes in payload-sized packets, oldest
// unacknowledged first, kept until the peer acknowledges them. Guarded by the socket mutex.
#pragma once
#include <cstdint>

#include "udt/packet.h"

struct SendBufferStruct {
  const char *ClassCheck;
  PacketStruct *First;       // oldest unacknowledged packet
  PacketStruct *Last;        // newest packet
  PacketStruct *NextToSend;  // oldest packet not yet sent, or null
  PacketStruct *FreePackets;
  int32_t PayloadSize;
  int32_t Limit;  // packets the list may hold
  int32_t PacketsInUse;
  int32_t PendingBytes;
};

int SendBuffer_Create(SendBufferStruct **sb);
int SendBuffer_Destroy(SendBufferStruct **sb);
// limit = limitBytes / payloadSize packets, at least 1.
int SendBuffer_Open(SendBufferStruct *sb, int payloadSize, int limitBytes);
// Takes what fits; wake = 1 when the buffer had nothing unsent before and has now.
int SendBuffer_Add(SendBufferStruct *sb, const uint8_t *buf, int len, int *taken, int *wake);
// Null when every packet was handed out.
int SendBuffer_GetNextPacket(SendBufferStruct *sb, PacketStruct **packet);
// 0 = oldest; null past the end.
int SendBuffer_GetPacketAt(SendBufferStruct *sb, int offset, PacketStruct **packet);
int SendBuffer_Acknowledge(SendBufferStruct *sb, int count);
int SendBuffer_GetFreeSpace(SendBufferStruct *sb, int *bytes);
int SendBuffer_GetPendingCount(SendBufferStruct *sb, int *bytes);
