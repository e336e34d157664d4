// Channel: the multiplexer's UDP socket. Every datagram is one UDT packet, header and payload
// in one block; the packet is turned to network order only for the send itself.
#include "udt/channel.h"

#include "runtime/core.h"
#include "udt/condvar.h"

// Carries UDT packets over one UDP socket. A channel is created, opened, and then used through
// Channel_Send and Channel_Receive, both of which work directly on the packet's own Buffer. Lock
// serialises sending, reading and the address query, while the wait for incoming data runs outside
// it.
static const char kChannelTag[] = "channel.c";
constexpr uint32_t kChannelBufferBytes = 1048576;

int Channel_Create(ChannelStruct **channel) {
  CORE_CHECK_POINTER(channel);
  ChannelStruct *c = MEMORY_NEW(ChannelStruct);
  c->ClassCheck = kChannelTag;
  Socket_Create(&c->Socket);
  SocketSet_Create(&c->Set);
  UDTMutex_Create(&c->Lock);
  *channel = c;
  return 1;
}

int Channel_Destroy(ChannelStruct **channel) {
  CORE_CHECK_POINTER(channel);
  ChannelStruct *c = *channel;
  CORE_CHECK_HANDLE(c, kChannelTag);
  // A channel that was never opened, or whose open failed, has no open socket, so the close is
  // conditional while the socket object is destroyed either way.
  if (Socket_IsOpen(c->Socket)) Socket_Close(c->Socket);
  Socket_Destroy(&c->Socket);
  SocketSet_Destroy(&c->Set);
  UDTMutex_Destroy(&c->Lock);
  c->ClassCheck = nullptr;
  MEMORY_DELETE(c);
  *channel = nullptr;
  return 1;
}

int Channel_Open(ChannelStruct *channel, const HostEntryStruct *address, int32_t *error) {
  CORE_CHECK_HANDLE(channel, kChannelTag);
  CORE_CHECK_POINTER(error);
  SocketStruct *s = channel->Socket;
  int ok = Socket_Open(s, kSocketUDP);
  if (ok) {
    // Address reuse only affects a later bind, so it is set first. Its result is ignored; a failed
    // bind does fail the open.
    Socket_SetReuseAddress(s, 1);
    if (address != nullptr) ok = Socket_Bind(s, &address->Address, address->Port);
  }
  if (ok) ok = Socket_SetSendBufferSize(s, kChannelBufferBytes) && Socket_SetRecvBufferSize(s, kChannelBufferBytes);
  // Reads never block: the worker waits on the select set itself, and a zero wait is a
  // plain read (the socket layer's empty poll round costs a sleep).
  if (ok) ok = Socket_SetBlocking(s, 0);
  // The error is read before the close, so that closing cannot replace it. The channel keeps its
  // socket object and must still be destroyed by the caller.
  if (!ok) {
    *error = Socket_GetLastError(s);
    if (Socket_IsOpen(s)) Socket_Close(s);
    return 0;
  }
  *error = 0;
  return 1;
}

int Channel_GetLocalAddress(ChannelStruct *channel, HostEntryStruct *entry) {
  CORE_CHECK_HANDLE(channel, kChannelTag);
  CORE_CHECK_POINTER(entry);
  UDTMutex_Lock(channel->Lock);
  int result = Socket_GetLocalAddress(channel->Socket, &entry->Address, &entry->Port);
  UDTMutex_Unlock(channel->Lock);
  return result;
}

int Channel_Send(ChannelStruct *channel, const HostEntryStruct *address, PacketStruct *packet) {
  CORE_CHECK_HANDLE(channel, kChannelTag);
  // The conversion happens in place, so no other thread may read the packet until Packet_ToHost
  // has run. That runs whatever the send returned, so the caller gets host order back even after a
  // failure.
  Packet_ToNetwork(packet);
  uint32_t sent = 0;
  UDTMutex_Lock(channel->Lock);
  int result = Socket_SendTo(channel->Socket, &address->Address, address->Port, packet->Buffer,
                             static_cast<uint32_t>(kPacketHeaderSize + packet->PayloadLength), &sent);
  UDTMutex_Unlock(channel->Lock);
  Packet_ToHost(packet);
  return result;
}

int Channel_Receive(ChannelStruct *channel, HostEntryStruct *from, PacketStruct *packet, int ms) {
  CORE_CHECK_HANDLE(channel, kChannelTag);
  CORE_CHECK_POINTER(from);
  // With ms of 0 or less the set is left alone and the non-blocking read below answers at once.
  if (ms > 0) {
    SocketSet_Clear(channel->Set);
    SocketSet_Add(channel->Set, channel->Socket);
  }
  int32_t cancel = 0;
  uint32_t ready = 0;
  // Cleared before the first possible return, so a timeout or failed read does not leave the
  // length of an earlier datagram.
  packet->PayloadLength = 0;
  // Waiting without Lock lets other threads send meanwhile; holding it would stall them for up to
  // ms.
  if (ms > 0 && (!Socket_Wait(channel->Set, nullptr, nullptr, &cancel, static_cast<uint32_t>(ms), &ready) || ready == 0)) {
    return 0;
  }
  uint32_t received = 0;
  UDTMutex_Lock(channel->Lock);
  int ok = Socket_ReadIP(channel->Socket, &from->Address, &from->Port, packet->Buffer,
                         static_cast<uint32_t>(kPacketHeaderSize + packet->PayloadCapacity), &received);
  UDTMutex_Unlock(channel->Lock);
  if (!ok) return 0;
  // The received count includes the header, so Packet_SetReceived gets the whole datagram length
  // and its verdict becomes the result.
  return Packet_SetReceived(packet, received);
}

// The socket is lent, not handed over: the channel still owns it, and the pointer dies with
// Channel_Destroy.
int Channel_GetSocket(ChannelStruct *channel, SocketStruct **socket) {
  CORE_CHECK_HANDLE(channel, kChannelTag);
  *socket = channel->Socket;
  return channel->Socket != nullptr ? 1 : 0;
}
