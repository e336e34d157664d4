// The UDP socket of one UDT multiplexer, with the select set used to wait on it. Packets go
// out in network order and come back in host order.
#pragma once
#include <cstdint>

#include "net/sockets.h"
#include "udt/packet.h"

struct UDTMutexStruct;

// The worker receives and sends; callers' threads send a shutdown or ask for the address,
// so every call that touches the socket record is made under Lock.
struct ChannelStruct {
  const char *ClassCheck;
  SocketStruct *Socket;
  SocketSetStruct *Set;
  UDTMutexStruct *Lock;
};

int Channel_Create(ChannelStruct **channel);
int Channel_Destroy(ChannelStruct **channel);
// address null: the socket stays unbound until it first sends. 0 with the socket's error.
int Channel_Open(ChannelStruct *channel, const HostEntryStruct *address, int32_t *error);
int Channel_GetLocalAddress(ChannelStruct *channel, HostEntryStruct *entry);
// The result of the send; a would-block counts as success with 0 bytes.
int Channel_Send(ChannelStruct *channel, const HostEntryStruct *address, PacketStruct *packet);
// 1 when a datagram of at least a header arrived within ms; the packet is in host order.
int Channel_Receive(ChannelStruct *channel, HostEntryStruct *from, PacketStruct *packet, int ms);
int Channel_GetSocket(ChannelStruct *channel, SocketStruct **socket);
