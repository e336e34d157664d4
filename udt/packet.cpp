// The UDT packet record: allocation, header fields and byte-order conversion. Every other
// UDT module carries its data in these records; buffers link them through Link.
#include "udt/packet.h"

#include "runtime/core.h"

// Manages the life of a packet record and translates between its fields and the header words. A
// record starts without a buffer; Packet_SetPayloadSize has to run before any function that
// touches the header or payload. The setters work on host-order words, so they belong before
// Packet_ToNetwork or after Packet_ToHost. On receipt, Packet_SetReceived derives the payload
// length from the datagram size and does the conversion itself.
static const char kPacketTag[] = "packet.c";

// Swaps unconditionally, which gives network order on a little-endian host. The swap is its own
// inverse, so both directions use it.
static inline uint32_t ToBig32(uint32_t v) { return __builtin_bswap32(v); }

int Packet_Create(PacketStruct **packet) {
  CORE_CHECK_POINTER(packet);
  PacketStruct *p = MEMORY_NEW(PacketStruct);
  p->ClassCheck = kPacketTag;
  *packet = p;
  return 1;
}

// Does not follow Link: whoever destroys a chain must read the next pointer first. A packet that
// never got a buffer is accepted.
int Packet_Destroy(PacketStruct **packet) {
  CORE_CHECK_POINTER(packet);
  PacketStruct *p = *packet;
  CORE_CHECK_HANDLE(p, kPacketTag);
  if (p->Buffer != nullptr) Memory_Free(p->Buffer, kPacketHeaderSize + p->PayloadCapacity, 0, CORE_SITE);
  p->ClassCheck = nullptr;
  MEMORY_DELETE(p);
  *packet = nullptr;
  return 1;
}

int Packet_SetPayloadSize(PacketStruct *packet, int size) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  CORE_VERIFY(size >= 0, "Payload size (%d) is negative\n", size);
  CORE_VERIFY(packet->Buffer == nullptr, "Do not call Packet_SetPayloadSize() more then once\n");
  // Header and payload share this block, so Payload points into it and is not freed separately.
  // The capacity is kept because Packet_Destroy needs it to pass the same size to Memory_Free.
  packet->Buffer = static_cast<uint8_t *>(Memory_Alloc(kPacketHeaderSize + size, 0, CORE_SITE));
  packet->Payload = packet->Buffer + kPacketHeaderSize;
  packet->PayloadCapacity = size;
  packet->PayloadLength = 0;
  return 1;
}

int Packet_GetHeader(PacketStruct *packet, uint32_t **header) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  *header = Packet_Words(packet);
  return 1;
}

int Packet_GetPayload(PacketStruct *packet, uint8_t **payload) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  *payload = packet->Payload;
  return 1;
}

// Reports the room in the buffer, not the bytes in use: a capacity of 1456 gives 1472 whatever the
// payload length is.
int Packet_GetBufferLength(PacketStruct *packet, int *length) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  *length = kPacketHeaderSize + packet->PayloadCapacity;
  return 1;
}

int Packet_GetPayloadLength(PacketStruct *packet, int *length) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  *length = packet->PayloadLength;
  return 1;
}

int Packet_SetPayloadLength(PacketStruct *packet, int length) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  CORE_ASSERT(length >= 0 && length <= packet->PayloadCapacity, "Payload length out of range\n");
  packet->PayloadLength = length;
  return 1;
}

int Packet_GetLink(PacketStruct *packet, PacketStruct **link) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  *link = packet->Link;
  return 1;
}

int Packet_SetLink(PacketStruct *packet, PacketStruct *link) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  packet->Link = link;
  return 1;
}

int Packet_IsControl(PacketStruct *packet) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  return (Packet_Words(packet)[0] & kPacketControlBit) != 0 ? 1 : 0;
}

// Does not test the control bit; on a data packet the result would be bits of the sequence number,
// so check Packet_IsControl first.
int Packet_GetControlType(PacketStruct *packet, int32_t *type) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  *type = Packet_TypeOfWord(Packet_Words(packet)[0]);
  return 1;
}

int Packet_SetControlType(PacketStruct *packet, int32_t type) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  // For kUDTAck (2) the word becomes 0x80020000.
  Packet_Words(packet)[0] = kPacketControlBit | (static_cast<uint32_t>(type) << kPacketTypeShift);
  return 1;
}

int Packet_GetSeqNo(PacketStruct *packet, int32_t *seq) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  *seq = static_cast<int32_t>(Packet_Words(packet)[0] & kPacketSeqNoMask);
  return 1;
}

int Packet_SetSeqNo(PacketStruct *packet, int32_t seq) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  // The mask keeps the control bit clear, so even -1 is stored as 0x7FFFFFFF and still reads as a
  // data packet.
  Packet_Words(packet)[0] = static_cast<uint32_t>(seq) & kPacketSeqNoMask;
  return 1;
}

int Packet_GetInfo(PacketStruct *packet, int32_t *info) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  *info = static_cast<int32_t>(Packet_Words(packet)[1]);
  return 1;
}

int Packet_SetInfo(PacketStruct *packet, int32_t info) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  Packet_Words(packet)[1] = static_cast<uint32_t>(info);
  return 1;
}

int Packet_GetSocketId(PacketStruct *packet, int32_t *id) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  *id = static_cast<int32_t>(Packet_Words(packet)[3]);
  return 1;
}

int Packet_SetSocketId(PacketStruct *packet, int32_t id) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  Packet_Words(packet)[3] = static_cast<uint32_t>(id);
  return 1;
}

static void SwapPayloadWords(PacketStruct *packet) {
  uint32_t *words = reinterpret_cast<uint32_t *>(packet->Payload);
  // PayloadLength must already be set; a length of 30 turns 7 words.
  int count = packet->PayloadLength / 4;
  for (int i = 0; i < count; i++) words[i] = ToBig32(words[i]);
}

static void SwapHeader(PacketStruct *packet) {
  uint32_t *h = Packet_Words(packet);
  for (int i = 0; i < 4; i++) h[i] = ToBig32(h[i]);
}

int Packet_ToNetwork(PacketStruct *packet) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  // The control bit can be read only while word 0 is in host order, so the payload goes first.
  // After the swap an ACK's 0x80020000 would read as 0x00000280, with the bit clear.
  if ((Packet_Words(packet)[0] & kPacketControlBit) != 0) SwapPayloadWords(packet);
  SwapHeader(packet);
  return 1;
}

int Packet_ToHost(PacketStruct *packet) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  // The reverse order of Packet_ToNetwork: the header must be in host order before its control bit
  // decides about the payload.
  SwapHeader(packet);
  if ((Packet_Words(packet)[0] & kPacketControlBit) != 0) SwapPayloadWords(packet);
  return 1;
}

int Packet_SetReceived(PacketStruct *packet, uint32_t received) {
  CORE_CHECK_HANDLE(packet, kPacketTag);
  packet->PayloadLength = 0;
  // Sizes beyond the buffer are refused as well. With a capacity of 1456, 16 to 1472 bytes pass;
  // 16 gives an empty payload and 44 gives 28 bytes, the size of a handshake. A refused packet
  // keeps its header unconverted.
  if (received < static_cast<uint32_t>(kPacketHeaderSize) ||
      received > static_cast<uint32_t>(kPacketHeaderSize + packet->PayloadCapacity)) {
    return 0;
  }
  // Has to precede Packet_ToHost, which takes the number of payload words from this length.
  packet->PayloadLength = static_cast<int32_t>(received) - kPacketHeaderSize;
  Packet_ToHost(packet);
  return 1;
}
