// The receive buffer of a UDT connection: a ring of packet slots indexed by the sequence
// offset from the acknowledged position. Packets up to that position are readable.
#pragma once
#include <cstdint>

#include "udt/packet.h"

struct RecvBufferStruct {
  const char *ClassCheck;
  PacketStruct **Slots;
  int32_t Size;
  int32_t ReadPosition;
  int32_t AckPosition;  // slot after the last acknowledged packet
  int32_t ReadOffset;   // bytes already read from the packet at the read position
  PacketStruct *FreePackets;
};

int RecvBuffer_Create(RecvBufferStruct **rb);
int RecvBuffer_Destroy(RecvBufferStruct **rb);
int RecvBuffer_Open(RecvBufferStruct *rb, int size);
// 0 when the slot is taken (the caller keeps its packet); else the buffer keeps *packet and
// hands back a recycled packet in its place, or null.
int RecvBuffer_AddPacket(RecvBufferStruct *rb, PacketStruct **packet, int offset);
int RecvBuffer_Read(RecvBufferStruct *rb, uint8_t *buf, int len, int *count);
int RecvBuffer_Acknowledge(RecvBufferStruct *rb, int count);
int RecvBuffer_GetDataCount(RecvBufferStruct *rb, int *count);
// One slot always stays empty.
int RecvBuffer_GetFreeSpace(RecvBufferStruct *rb, int *count);
