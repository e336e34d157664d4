// One UDT datagram: a 16-byte header of four 32-bit words followed directly by the payload,
// in one block so that both go out as one datagram. Host order in memory; the channel turns
// a packet to network order just before sending and back right after.
#pragma once
#include <cstdint>
#include <cstring>

constexpr int kPacketHeaderSize = 16;
// Word 0: the control bit, then a control packet's type in bits 16-30 or a data packet's
// sequence number in bits 0-30.
constexpr uint32_t kPacketControlBit = 0x80000000u;
constexpr uint32_t kPacketSeqNoMask = 0x7FFFFFFFu;
constexpr int kPacketTypeShift = 16;
constexpr uint32_t kPacketTypeMask = 0x7FFFu;
// A loss-report word with the top bit set starts a range; the word after it is the range's
// last number. The bit is cleared (kPacketSeqNoMask) to read the first number.
constexpr uint32_t kLossRangeStart = 0x80000000u;

// The control type of a header word 0.
inline int32_t Packet_TypeOfWord(uint32_t word) {
  return static_cast<int32_t>((word >> kPacketTypeShift) & kPacketTypeMask);
}

// Control types of word 0, bits 16-30.
enum UDTControlType : int32_t {
  kUDTHandshake = 0,
  kUDTKeepAlive = 1,
  kUDTAck = 2,
  kUDTNak = 3,
  kUDTUnused = 4,
  kUDTShutdown = 5,
  kUDTAck2 = 6,
};

// The seven words of a handshake payload.
struct UDTHandshake {
  int32_t Version;
  int32_t SocketType;
  int32_t InitialSeqNo;
  int32_t MSS;
  int32_t FlowWindow;
  int32_t RequestType;
  int32_t SocketId;
};
static_assert(sizeof(UDTHandshake) == 28, "the handshake is seven words on the wire");
constexpr int kUDTHandshakeSize = static_cast<int>(sizeof(UDTHandshake));

// The words of an ACK's payload, by position: a light ACK carries only the number, a full ACK
// the first four words, a full ACK with the receiver's rates all six.
enum UDTAckWord : int {
  kUDTAckNumber = 0,       // the first sequence number not yet received
  kUDTAckRtt = 1,          // microseconds
  kUDTAckRttVariance = 2,  // microseconds
  kUDTAckWindow = 3,       // free packets in the receiver's buffer
  kUDTAckRecvRate = 4,     // packets per second
  kUDTAckBandwidth = 5,    // packets per second
};
constexpr int kUDTLightAckSize = 4;
constexpr int kUDTFullAckSize = 16;
constexpr int kUDTRatesAckSize = 24;

struct PacketStruct {
  const char *ClassCheck;
  uint8_t *Buffer;   // kPacketHeaderSize + PayloadCapacity bytes
  uint8_t *Payload;  // Buffer + kPacketHeaderSize
  int32_t PayloadLength;
  int32_t PayloadCapacity;
  PacketStruct *Link;  // next packet in a send, free or receive list
};

int Packet_Create(PacketStruct **packet);
int Packet_Destroy(PacketStruct **packet);
// Allocates the buffer, once; a negative size is a fatal report.
int Packet_SetPayloadSize(PacketStruct *packet, int size);

int Packet_GetHeader(PacketStruct *packet, uint32_t **header);
int Packet_GetPayload(PacketStruct *packet, uint8_t **payload);
int Packet_GetBufferLength(PacketStruct *packet, int *length);
int Packet_GetPayloadLength(PacketStruct *packet, int *length);
int Packet_SetPayloadLength(PacketStruct *packet, int length);
int Packet_GetLink(PacketStruct *packet, PacketStruct **link);
int Packet_SetLink(PacketStruct *packet, PacketStruct *link);

// 1 for a control packet.
int Packet_IsControl(PacketStruct *packet);
int Packet_GetControlType(PacketStruct *packet, int32_t *type);
// Writes the whole word 0 (control bit, type, low 16 bits 0).
int Packet_SetControlType(PacketStruct *packet, int32_t type);
int Packet_GetSeqNo(PacketStruct *packet, int32_t *seq);
// Writes the whole word 0 (a data packet).
int Packet_SetSeqNo(PacketStruct *packet, int32_t seq);
int Packet_GetInfo(PacketStruct *packet, int32_t *info);
int Packet_SetInfo(PacketStruct *packet, int32_t info);
int Packet_GetSocketId(PacketStruct *packet, int32_t *id);
int Packet_SetSocketId(PacketStruct *packet, int32_t id);

// In place; a control payload turns word by word (length / 4 words, the rest untouched).
int Packet_ToNetwork(PacketStruct *packet);
int Packet_ToHost(PacketStruct *packet);
// A datagram of received bytes has just been read into the buffer: 0 when it is shorter than
// a header (no packet, payload length 0); else the payload length is the rest and the packet
// is in host order.
int Packet_SetReceived(PacketStruct *packet, uint32_t received);

// Fast accessors for the engine's hot paths (the handle is the caller's own, already checked).
inline uint32_t *Packet_Words(PacketStruct *packet) { return reinterpret_cast<uint32_t *>(packet->Buffer); }
inline int32_t *Packet_PayloadWords(PacketStruct *packet) { return reinterpret_cast<int32_t *>(packet->Payload); }
// The handshake record of a payload of at least kUDTHandshakeSize bytes, copied out and in.
inline UDTHandshake Packet_ReadHandshake(const PacketStruct *packet) {
  UDTHandshake hs;
  memcpy(&hs, packet->Payload, sizeof(hs));
  return hs;
}
inline void Packet_WriteHandshake(PacketStruct *packet, const UDTHandshake &hs) {
  memcpy(packet->Payload, &hs, sizeof(hs));
}
