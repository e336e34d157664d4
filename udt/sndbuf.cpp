// Send buffer: a list of packets linked through their Link field, with a pointer to the
// next one to send. Released packets go to a free list and are reused by later writes.
#include "udt/sndbuf.h"

#include <cstring>

#include "runtime/core.h"

// Copies written bytes into packets of one payload size and holds them until an acknowledgement
// frees them, so a packet already handed out can be fetched again by its distance from the oldest.
// NextToSend splits the First-to-Last list: packets before it have been handed out, those from it
// onward have not. PacketsInUse and PendingBytes count that list alone, not the free packets. Open
// must come before Add, because it sets the payload size and the limit.
static const char kSendBufferTag[] = "sndbuf.c";

int SendBuffer_Create(SendBufferStruct **sb) {
  CORE_CHECK_POINTER(sb);
  SendBufferStruct *s = MEMORY_NEW(SendBufferStruct);
  s->ClassCheck = kSendBufferTag;
  *sb = s;
  return 1;
}

static void DestroyChain(PacketStruct *p) {
  while (p != nullptr) {
    PacketStruct *next = p->Link;
    Packet_Destroy(&p);
    p = next;
  }
}

int SendBuffer_Destroy(SendBufferStruct **sb) {
  CORE_CHECK_POINTER(sb);
  SendBufferStruct *s = *sb;
  CORE_CHECK_HANDLE(s, kSendBufferTag);
  DestroyChain(s->First);
  DestroyChain(s->FreePackets);
  s->ClassCheck = nullptr;
  MEMORY_DELETE(s);
  *sb = nullptr;
  return 1;
}

int SendBuffer_Open(SendBufferStruct *sb, int payloadSize, int limitBytes) {
  CORE_CHECK_HANDLE(sb, kSendBufferTag);
  CORE_VERIFY(payloadSize > 0, "PayloadSize (%d) is not positive\n", payloadSize);
  CORE_VERIFY(limitBytes > 0, "Limit (%d) is not positive\n", limitBytes);
  // A payload size of zero marks a buffer that has not been opened yet.
  CORE_VERIFY(sb->PayloadSize == 0, "Do not call SendBuffer_Open() more then once\n");
  sb->PayloadSize = payloadSize;
  // The division rounds down: 10000 bytes with a payload of 1400 give 7 packets.
  sb->Limit = limitBytes / payloadSize;
  if (sb->Limit < 1) sb->Limit = 1;
  return 1;
}

int SendBuffer_Add(SendBufferStruct *sb, const uint8_t *buf, int len, int *taken, int *wake) {
  CORE_CHECK_HANDLE(sb, kSendBufferTag);
  CORE_CHECK_POINTER(taken);
  CORE_CHECK_POINTER(wake);
  int hadUnsent = sb->NextToSend != nullptr;
  int done = 0;
  if (len > 0) CORE_CHECK_POINTER(buf);
  // Only a packet not yet handed out may grow. While anything is unsent, Last is unsent too, since
  // NextToSend never lies behind it.
  if (hadUnsent && len > 0) {
    PacketStruct *last = sb->Last;
    int room = sb->PayloadSize - last->PayloadLength;
    int n = len < room ? len : room;
    if (n > 0) {
      memcpy(last->Payload + last->PayloadLength, buf, n);
      last->PayloadLength += n;
      done += n;
    }
  }
  while (done < len) {
    PacketStruct *p = sb->FreePackets;
    if (p != nullptr) {
      sb->FreePackets = p->Link;
    } else if (sb->PacketsInUse < sb->Limit) {
      Packet_Create(&p);
      Packet_SetPayloadSize(p, sb->PayloadSize);
    } else {
      break;
    }
    if (sb->PacketsInUse >= sb->Limit) {
      // A recycled packet may not take the buffer past its limit either.
      p->Link = sb->FreePackets;
      sb->FreePackets = p;
      break;
    }
    sb->PacketsInUse++;
    // With a payload of 1000, 2500 bytes fill packets of 1000, 1000 and 500.
    int n = len - done < sb->PayloadSize ? len - done : sb->PayloadSize;
    memcpy(p->Payload, buf + done, n);
    p->PayloadLength = n;
    p->Link = nullptr;
    done += n;
    if (sb->Last != nullptr) {
      sb->Last->Link = p;
    } else {
      sb->First = p;
    }
    sb->Last = p;
    if (sb->NextToSend == nullptr) sb->NextToSend = p;
  }
  sb->PendingBytes += done;
  *taken = done;
  *wake = !hadUnsent && sb->NextToSend != nullptr ? 1 : 0;
  return 1;
}

int SendBuffer_GetNextPacket(SendBufferStruct *sb, PacketStruct **packet) {
  CORE_CHECK_HANDLE(sb, kSendBufferTag);
  *packet = sb->NextToSend;
  // The packet stays in the list and still belongs to the buffer; only the send position moves.
  if (sb->NextToSend != nullptr) sb->NextToSend = sb->NextToSend->Link;
  return 1;
}

int SendBuffer_GetPacketAt(SendBufferStruct *sb, int offset, PacketStruct **packet) {
  CORE_CHECK_HANDLE(sb, kSendBufferTag);
  PacketStruct *p = offset < 0 ? nullptr : sb->First;
  for (int i = 0; p != nullptr && i < offset; i++) p = p->Link;
  *packet = p;
  return 1;
}

int SendBuffer_Acknowledge(SendBufferStruct *sb, int count) {
  CORE_CHECK_HANDLE(sb, kSendBufferTag);
  for (int i = 0; i < count && sb->First != nullptr; i++) {
    PacketStruct *p = sb->First;
    // A packet acknowledged before it was sent (a forged ACK is refused earlier) must not
    // stay the next to send.
    if (sb->NextToSend == p) sb->NextToSend = p->Link;
    // Link must be read before it is reused below to chain the packet into the free list.
    sb->First = p->Link;
    if (sb->First == nullptr) sb->Last = nullptr;
    sb->PendingBytes -= p->PayloadLength;
    sb->PacketsInUse--;
    p->PayloadLength = 0;
    p->Link = sb->FreePackets;
    sb->FreePackets = p;
  }
  return 1;
}

int SendBuffer_GetFreeSpace(SendBufferStruct *sb, int *bytes) {
  CORE_CHECK_HANDLE(sb, kSendBufferTag);
  int space = (sb->Limit - sb->PacketsInUse) * sb->PayloadSize;
  // The tail of the last packet counts only while Add may still fill it. With a limit of 10, 3 in
  // use, a payload of 1000 and 400 bytes in the last, the space is 7000 + 600 = 7600.
  if (sb->NextToSend != nullptr) space += sb->PayloadSize - sb->Last->PayloadLength;
  *bytes = space;
  return 1;
}

int SendBuffer_GetPendingCount(SendBufferStruct *sb, int *bytes) {
  CORE_CHECK_HANDLE(sb, kSendBufferTag);
  *bytes = sb->PendingBytes;
  return 1;
}
