// One UDT datagram: a 16-byte header of four 32-bit words followed directly by the payload,
// in one block so that both go out as one datagram. Host order in memory; the channel turns
// a packet to network order just before sending and back right after.
#pragma once
#include <cstdint>

constexpr int kPacketHeaderSize = 16;
constexpr uint32_t kPacketControlBit = 0x80000000u;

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
