// Receive buffer: out-of-order packets wait in slots beyond the acknowledged position until
// an ACK moves the position past them; fully read packets are recycled to the worker.
#include "udt/rcvbuf.h"

#include <cstring>

#include "runtime/core.h"

// Turns packets arriving in any order into a byte stream, using a ring with two positions.
// RecvBuffer_AddPacket files packets from AckPosition on, RecvBuffer_Acknowledge moves that
// position forward, and RecvBuffer_Read consumes the slots from ReadPosition up to it. Link is
// free for the recycling list because packets in slots do not use it. Nothing here locks, so
// callers have to serialise access.
static const char kRecvBufferTag[] = "rcvbuf.c";

int RecvBuffer_Create(RecvBufferStruct **rb) {
  CORE_CHECK_POINTER(rb);
  RecvBufferStruct *r = MEMORY_NEW(RecvBufferStruct);
  r->ClassCheck = kRecvBufferTag;
  *rb = r;
  return 1;
}

int RecvBuffer_Destroy(RecvBufferStruct **rb) {
  CORE_CHECK_POINTER(rb);
  RecvBufferStruct *r = *rb;
  CORE_CHECK_HANDLE(r, kRecvBufferTag);
  // A buffer that was never opened has Size 0 and skips this loop.
  for (int i = 0; i < r->Size; i++) {
    if (r->Slots[i] != nullptr) Packet_Destroy(&r->Slots[i]);
  }
  if (r->Slots != nullptr) Memory_Free(r->Slots, sizeof(PacketStruct *) * static_cast<int64_t>(r->Size), 0, CORE_SITE);
  PacketStruct *p = r->FreePackets;
  while (p != nullptr) {
    PacketStruct *next = p->Link;
    Packet_Destroy(&p);
    p = next;
  }
  r->ClassCheck = nullptr;
  MEMORY_DELETE(r);
  *rb = nullptr;
  return 1;
}

int RecvBuffer_Open(RecvBufferStruct *rb, int size) {
  CORE_CHECK_HANDLE(rb, kRecvBufferTag);
  CORE_VERIFY(size > 0, "BufSize (%d) is not positive\n", size);
  CORE_VERIFY(rb->Slots == nullptr, "Do not call RecvBuffer_Open() more then once\n");
  // A null slot means empty, so the code relies on this array coming back zeroed.
  rb->Slots = static_cast<PacketStruct **>(Memory_Alloc(sizeof(PacketStruct *) * static_cast<int64_t>(size), 0, CORE_SITE));
  rb->Size = size;
  return 1;
}

int RecvBuffer_AddPacket(RecvBufferStruct *rb, PacketStruct **packet, int offset) {
  CORE_CHECK_HANDLE(rb, kRecvBufferTag);
  CORE_CHECK_POINTER(packet);
  CORE_ASSERT(offset >= 0 && offset < rb->Size, "Offset outside the receive buffer\n");
  // Wraps around the ring: with Size 8 and AckPosition 6, offset 3 lands in slot 1. A taken slot
  // usually means a duplicate packet.
  int slot = (rb->AckPosition + offset) % rb->Size;
  if (rb->Slots[slot] != nullptr) return 0;
  rb->Slots[slot] = *packet;
  (*packet)->Link = nullptr;
  PacketStruct *recycled = rb->FreePackets;
  if (recycled != nullptr) {
    rb->FreePackets = recycled->Link;
    recycled->Link = nullptr;
  }
  *packet = recycled;
  return 1;
}

int RecvBuffer_Read(RecvBufferStruct *rb, uint8_t *buf, int len, int *count) {
  CORE_CHECK_HANDLE(rb, kRecvBufferTag);
  CORE_CHECK_POINTER(count);
  int done = 0;
  while (done < len && rb->ReadPosition != rb->AckPosition) {
    PacketStruct *p = rb->Slots[rb->ReadPosition];
    if (p == nullptr) {
      // An acknowledged slot without a packet: nothing readable is lost, skip it.
      rb->ReadPosition = (rb->ReadPosition + 1) % rb->Size;
      rb->ReadOffset = 0;
      continue;
    }
    int left = p->PayloadLength - rb->ReadOffset;
    int n = len - done < left ? len - done : left;
    memcpy(buf + done, p->Payload + rb->ReadOffset, n);
    done += n;
    rb->ReadOffset += n;
    // A packet can be read in parts: 60 bytes of a 100-byte payload leave ReadOffset at 60, and
    // the next read starts there. An empty payload meets this test at once, so it cannot stall the
    // loop.
    if (rb->ReadOffset >= p->PayloadLength) {
      // The slot must be emptied, or RecvBuffer_AddPacket would refuse it on the next trip round
      // the ring.
      rb->Slots[rb->ReadPosition] = nullptr;
      p->Link = rb->FreePackets;
      rb->FreePackets = p;
      rb->ReadPosition = (rb->ReadPosition + 1) % rb->Size;
      rb->ReadOffset = 0;
    }
  }
  *count = done;
  return 1;
}

int RecvBuffer_Acknowledge(RecvBufferStruct *rb, int count) {
  CORE_CHECK_HANDLE(rb, kRecvBufferTag);
  // Offsets count from this position, so after a move by 2 a packet stored at offset 3 is at
  // offset 1.
  rb->AckPosition = (rb->AckPosition + count) % rb->Size;
  return 1;
}

// Counts slots, not bytes, and a partly read packet counts as one. The remainder can be negative,
// hence the added Size: AckPosition 1 and ReadPosition 6 with Size 8 give -5, then 3.
int RecvBuffer_GetDataCount(RecvBufferStruct *rb, int *count) {
  CORE_CHECK_HANDLE(rb, kRecvBufferTag);
  *count = ((rb->AckPosition - rb->ReadPosition) % rb->Size + rb->Size) % rb->Size;
  return 1;
}

// Holding one slot back keeps a full ring apart from an empty one: with 8 of 8 slots waiting the
// two positions would be equal and the data count 0.
int RecvBuffer_GetFreeSpace(RecvBufferStruct *rb, int *count) {
  CORE_CHECK_HANDLE(rb, kRecvBufferTag);
  int data;
  RecvBuffer_GetDataCount(rb, &data);
  *count = rb->Size - 1 - data;
  return 1;
}
