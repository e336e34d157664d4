// NAT Port Mapping Protocol client (RFC 6886): asks the default gateway for its external address
// and maps, renews or deletes TCP and UDP port mappings over UDP port 5351. Every call opens its
// own socket, sends up to three requests and waits for the answer on the caller's thread.
// An answer counts only when it comes from the gateway's address and port, has version 0, the
// opcode of the request plus 128, the size of its kind, result code 0 and (for a mapping) the
// private port that was asked for. A client belongs to one thread.
#pragma once
#include <cstdint>

#include "net/sockets.h"

constexpr uint32_t kNatPmpPort = 5351;
constexpr int kNatPmpPacketSize = 512;
constexpr uint32_t kNatPmpTCP = 1;
constexpr uint32_t kNatPmpUDP = 2;

struct NatPmpStruct {
  const char *ClassCheck;
  int32_t Attempts;
  int32_t WaitMs;
  uint8_t Packet[kNatPmpPacketSize];
  uint32_t ReceivedLength;
  SocketStruct *Socket;
  SocketSetStruct *Set;
  IPv4Address ExternalAddress;
  IPv4Address BindAddress;
  uint32_t BindPort;
  IPv4Address GatewayAddress;
  uint32_t GatewayPort;
  EventStruct *Abort;  // set: an exchange under way ends at once, as unanswered (not owned)
};

int NatPmp_Create(NatPmpStruct **natpmp);
int NatPmp_Destroy(NatPmpStruct **natpmp);
// Every field to its default; the socket and the set are kept.
int NatPmp_Reset(NatPmpStruct *natpmp);
int NatPmp_SetGateway(NatPmpStruct *natpmp, const IPv4Address *address);
// An event whose setting ends the exchange under way as unanswered (null: none); kept by Reset.
int NatPmp_SetAbortEvent(NatPmpStruct *natpmp, EventStruct *event);
// 1 when the gateway answered as a NAT-PMP gateway with result 0; the address is kept.
int NatPmp_GetExternalAddress(NatPmpStruct *natpmp);
int NatPmp_GetLastExternalAddress(NatPmpStruct *natpmp, IPv4Address *address);
// protocols: kNatPmpTCP, kNatPmpUDP or both (TCP first; UDP only after TCP was granted, asking for
// what TCP got). 1 when granted; the out-values are 0 until an answer is accepted.
int NatPmp_MapPorts(NatPmpStruct *natpmp, uint32_t protocols, uint32_t publicPort, uint32_t privatePort,
                    uint32_t lifetime, uint32_t *grantedPort, uint32_t *grantedLifetime);
// Checks one received datagram as the answer to a request of that opcode (0 address, 1 UDP,
// 2 TCP); the answer is logged and kept in the packet. -1 when it is dropped (the wait goes on),
// 0 when it is the gateway's refusal, 1 when it is a grant.
int NatPmp_TakeAnswer(NatPmpStruct *natpmp, const uint8_t *data, uint32_t length, const IPv4Address *from,
                      uint32_t fromPort, uint32_t opcode, uint32_t privatePort);
// The same requests with lifetime 0.
int NatPmp_UnmapPorts(NatPmpStruct *natpmp, uint32_t protocols, uint32_t publicPort, uint32_t privatePort);
