// Linux stand-in for Winsock 1.1 and the IP Helper adapter queries: BSD sockets over IPv4,
// poll (never select), MSG_NOSIGNAL, MSG_TRUNC detection, getaddrinfo, getifaddrs,
// /proc/net/route and /sys/class/net/*/carrier. Every failure reports a Winsock error code
// (EAGAIN and EINPROGRESS become 10035, ECONNRESET 10054, ...) so the socket layer above can keep
// the numbering its callers test. Addresses are four bytes in network order; ports host order.
#pragma once
#include <cstdint>

#include "platform/wsaerror.h"

// Socket kinds of PlatformSocket_Open.
constexpr int kPlatformSocketStream = 1;
constexpr int kPlatformSocketDatagram = 2;
constexpr int kPlatformSocketRaw = 3;

// Winsock codes produced here that callers test by name.
constexpr int kPlatformSocketWouldBlock = kWsaWouldBlock;
constexpr int kPlatformSocketMessageTooLong = kWsaMessageSize;
constexpr int kPlatformSocketInvalid = kWsaInvalid;
constexpr int kPlatformHostNotFound = kWsaHostNotFound;

int PlatformSocket_MapErrno(int error);

int PlatformSocket_Open(int kind, int protocol, int *handle, int *error);
int PlatformSocket_Close(int handle, int *error);
int PlatformSocket_SetNonBlocking(int handle, int on, int *error);
int PlatformSocket_Bind(int handle, const uint8_t address[4], uint32_t port, int *error);
// Non-blocking connects report 10035 while under way.
int PlatformSocket_Connect(int handle, const uint8_t address[4], uint32_t port, int *error);
int PlatformSocket_Listen(int handle, int backlog, int *error);
// The accepted socket is blocking and close-on-exec.
int PlatformSocket_Accept(int handle, int *accepted, uint8_t address[4], uint32_t *port, int *error);
int PlatformSocket_Shutdown(int handle, int *error);
int PlatformSocket_Send(int handle, const void *data, uint32_t length, uint32_t *sent, int *error);
// 1 with got 0 when the peer closed the stream.
int PlatformSocket_Recv(int handle, void *buffer, uint32_t size, uint32_t *got, int *error);
int PlatformSocket_SendTo(int handle, const uint8_t address[4], uint32_t port, const void *data, uint32_t length,
                          uint32_t *sent, int *error);
// A datagram longer than size fails with 10040 (its bytes are dropped, never returned cut).
int PlatformSocket_RecvFrom(int handle, void *buffer, uint32_t size, uint32_t *got, uint8_t address[4],
                            uint32_t *port, int *error);

// 4-byte options named by their Winsock 1.1 level and number (SOL_SOCKET 0xFFFF, IPPROTO_IP 0,
// IPPROTO_TCP 6); one without a Linux counterpart fails with 10042.
int PlatformSocket_SetOption(int handle, int level, int name, int32_t value, int *error);
int PlatformSocket_GetOption(int handle, int level, int name, int32_t *value, int *error);
int PlatformSocket_SetReuseAddress(int handle, int on, int *error);
int PlatformSocket_SetNoDelay(int handle, int on, int *error);
int PlatformSocket_SetLinger(int handle, int on, int seconds, int *error);
int PlatformSocket_SetBufferSize(int handle, int send, int32_t bytes, int *error);
int PlatformSocket_GetBufferSize(int handle, int send, int32_t *bytes, int *error);
int PlatformSocket_SetMulticastInterface(int handle, const uint8_t address[4], int *error);
int PlatformSocket_JoinMulticastGroup(int handle, const uint8_t group[4], const uint8_t interface[4], int *error);
int PlatformSocket_GetLocalName(int handle, uint8_t address[4], uint32_t *port, int *error);
int PlatformSocket_GetPeerName(int handle, uint8_t address[4], uint32_t *port, int *error);
// The error a failed non-blocking connect left behind (SO_ERROR), as a Winsock code (0: none).
int PlatformSocket_GetPendingError(int handle, int *pending, int *error);

// Poll interest and result bits.
constexpr int kPlatformPollRead = 0x1;   // data, end of stream or a pending connection
constexpr int kPlatformPollWrite = 0x2;  // can send; a connect completed
constexpr int kPlatformPollError = 0x4;  // an error is pending (a refused connect)

struct PlatformPollEntry {
  int Handle;
  int Events;    // interest
  int Returned;  // what is ready
};
// timeoutMs 0 polls once. ready = the number of entries with a non-zero Returned.
int PlatformSocket_Poll(PlatformPollEntry *entries, int count, int timeoutMs, int *ready, int *error);

// First IPv4 address of a name through the system's resolver; the canonical name when known.
int PlatformSocket_Resolve(const char *name, char *official, int officialSize, uint8_t address[4], int *error);
int PlatformSocket_GetHostName(char *name, int size);
// This host's IPv4 addresses, interfaces that are up, loopback last. 1 with the count.
int PlatformSocket_GetLocalAddresses(uint8_t (*addresses)[4], int capacity, int *count);

constexpr int kPlatformAdapterGateways = 4;
struct PlatformAdapter {
  char Name[64];
  uint8_t Mac[6];
  char Gateways[kPlatformAdapterGateways][16];  // dotted texts
  int GatewayCount;
  int Carrier;  // 1 connected, 0 not, -1 unknown
};
// Network adapters other than loopback, in the system's interface order.
int PlatformSocket_GetAdapters(PlatformAdapter *adapters, int capacity, int *count, int *error);
