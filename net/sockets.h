// The program's socket layer: a socket record with its own last error (Winsock numbering),
// timeouts, cancel flag, byte statistics and rate limits; select sets of up to 64 sockets;
// stream and datagram transfer; options; address, host-name and URL helpers; this host's
// adapters; the error-text table. It fills the "Normal" row of the transport interface and is
// used directly by the HTTP client, the UDT channel, the DHT, UPnP and NAT-PMP.
// One thread uses a socket at a time; another thread may only set its cancel flag.
#pragma once
#include <cstdint>

#include "platform/wsaerror.h"
#include "runtime/core.h"

// Four bytes in network order; 0.0.0.2 means any address where a local address is given, and
// 0.0.0.1 or 0.0.0.3 mean the broadcast address wherever an address reaches the system.
struct IPv4Address {
  uint8_t Bytes[4];
};
static_assert(sizeof(IPv4Address) == 4, "an address is four bytes");

// A resolved host. The UDT library keeps peer addresses in the same layout.
struct HostEntryStruct {
  char Name[256];
  IPv4Address Address;
  uint32_t Port;
};

// Protocol codes of Socket_Open (all IPv4).
constexpr uint32_t kSocketTCP = 1;
constexpr uint32_t kSocketUDP = 2;
constexpr uint32_t kSocketDatagram3 = 3;
constexpr uint32_t kSocketICMP = 4;
constexpr uint32_t kSocketDatagram = 5;
constexpr uint32_t kSocketMulticast = 6;
constexpr uint32_t kSocketRaw = 10;

// Error codes the callers test (Winsock numbering).
constexpr int32_t kSocketErrorWouldBlock = kWsaWouldBlock;
constexpr int32_t kSocketErrorNoBuffers = kWsaNoBuffers;
constexpr int32_t kSocketErrorReset = kWsaConnectionReset;
constexpr int32_t kSocketErrorTimedOut = kWsaTimedOut;
constexpr int32_t kSocketErrorRefused = kWsaConnectionRefused;
constexpr int32_t kSocketErrorTimeout = kWsaTimeout;  // the layer's own timeouts
constexpr int32_t kSocketErrorClosed = -1;     // an error stored on a closed record

constexpr uint32_t kSocketSetSize = 64;

// Option levels and names of Socket_SetOption / Socket_GetOption, in Winsock 1.1 numbering (the
// platform layer maps them to the system's).
constexpr int32_t kSocketLevelSocket = 0xFFFF;
constexpr int32_t kSocketLevelIP = 0;
constexpr int32_t kSocketLevelTCP = 6;
constexpr int32_t kSocketOptionDebug = 0x1;
constexpr int32_t kSocketOptionReuseAddress = 0x4;
constexpr int32_t kSocketOptionKeepAlive = 0x8;
constexpr int32_t kSocketOptionDontRoute = 0x10;
constexpr int32_t kSocketOptionBroadcast = 0x20;
constexpr int32_t kSocketOptionOutOfBandInline = 0x100;
constexpr int32_t kSocketOptionSendBuffer = 0x1001;
constexpr int32_t kSocketOptionRecvBuffer = 0x1002;
constexpr int32_t kSocketOptionError = 0x1007;
constexpr int32_t kSocketOptionType = 0x1008;
constexpr int32_t kSocketOptionMulticastTimeToLive = 3;
constexpr int32_t kSocketOptionMulticastLoop = 4;
constexpr int32_t kSocketOptionTimeToLive = 7;
constexpr int32_t kSocketOptionTypeOfService = 8;
constexpr int32_t kSocketOptionNoDelay = 1;  // at kSocketLevelTCP

// The byte statistics and rate limit of one direction of a connection, the same for both
// transports (socket records and UDT sockets). Whole clock seconds: the block counts the bytes
// of the second it last counted in, and a limit allows at most Limit bytes in one such second.
struct SocketRateBlock {
  uint64_t Total;
  uint32_t CountedSecond;
  int32_t SecondBytes;
  int32_t Limit;  // bytes per second; 0 or less is no limit
  double Rate;
  double Peak;
};

// The operations on one block; the caller holds whatever guards it. Constant time, one clock
// read at the most.
void SocketRate_Count(SocketRateBlock *block, uint32_t bytes);
// 1 when a limit applies, with length cut to what the current second still allows (maybe 0);
// 0 without a limit, length untouched.
int SocketRate_CutToAllowance(SocketRateBlock *block, uint32_t *length);
// 1 with the milliseconds until the limit allows more bytes; 0 (ms 0) when nothing need wait.
int SocketRate_GetLimitWait(const SocketRateBlock *block, uint32_t *ms);
// Empties the counts as of the clock second of now; the limit stays.
void SocketRate_Reset(SocketRateBlock *block, double now);
// The rate of the last whole second counted; a block idle for more than 4 seconds has none
// (its rate is cleared).
double SocketRate_GetCurrent(SocketRateBlock *block, double now);
// The average rates of two blocks since start: 0 (rates 0) when the statistics never started,
// 1 with rates 0 in their first 4 seconds.
int SocketRate_GetAverages(const SocketRateBlock *receive, const SocketRateBlock *send, double start, double *receiveRate,
                           double *sendRate);

// The type tag of socket records ("socket.c"), compared by address.
extern const char kSocketClassCheck[];

struct SocketStruct {
  const char *ClassCheck;
  int32_t Cancel;  // set from another thread only through Socket_SetCancel
  int System;      // the system socket; -1 while closed
  int32_t LastError;
  uint32_t Blocking;
  uint32_t Incoming;
  int32_t ReadTimeout;
  int32_t ConnectTimeout;
  int32_t AcceptTimeout;
  uint32_t Backlog;
  uint32_t Protocol;
  IPv4Address RemoteAddress;
  uint32_t RemotePort;
  double StatisticsStart;
  SocketRateBlock Receive;
  SocketRateBlock Send;
};

struct SocketSetStruct {
  uint32_t Count;
  int Handles[kSocketSetSize];
};

// ---- start and stop -------------------------------------------------------------------------

int Socket_Init();
int Socket_Exit();

// ---- records --------------------------------------------------------------------------------

int Socket_Create(SocketStruct **socket);
// Closes an open socket, frees the record and clears the handle.
int Socket_Destroy(SocketStruct **socket);
int Socket_Open(SocketStruct *socket, uint32_t protocol);
int Socket_Close(SocketStruct *socket);
int Socket_IsOpen(SocketStruct *socket);
int Socket_IsIncoming(SocketStruct *socket);
int Socket_GetProtocol(SocketStruct *socket, uint32_t *code);
// The one operation another thread may call on a socket in use: 1 ends a blocking call.
void Socket_SetCancel(SocketStruct *socket, int32_t value);
int32_t Socket_GetCancel(SocketStruct *socket);

// ---- connections and data (0 at once on a closed socket) ------------------------------------

int Socket_Bind(SocketStruct *socket, const IPv4Address *address, uint32_t port);
int Socket_Connect(SocketStruct *socket, const IPv4Address *address, uint32_t port);
int Socket_Listen(SocketStruct *socket);
// The new handle is cleared first; never blocks on a non-blocking listener.
int Socket_Accept(SocketStruct *listener, SocketStruct **newSocket);
int Socket_Shutdown(SocketStruct *socket);
// Would-block is 1 with 0 bytes, never a failure.
int Socket_Write(SocketStruct *socket, const uint8_t *data, uint32_t length, uint32_t *written);
// 0 when the connection failed or the peer closed it; 1 with 0 bytes when nothing is there.
int Socket_Read(SocketStruct *socket, uint8_t *buffer, uint32_t size, uint32_t *read);
int Socket_SendTo(SocketStruct *socket, const IPv4Address *address, uint32_t port, const uint8_t *data,
                  uint32_t length, uint32_t *sent);
// One datagram of at most size bytes. A longer datagram is cut by the system: it fails with
// 10040 ("Message too long") and nothing of it is returned.
int Socket_ReadIP(SocketStruct *socket, IPv4Address *from, uint32_t *port, uint8_t *buffer, uint32_t size,
                  uint32_t *received);

// ---- options --------------------------------------------------------------------------------

int Socket_SetBlocking(SocketStruct *socket, uint32_t mode);
// A 4-byte option by its Winsock level and name (kSocketLevel*, kSocketOption*); an option
// without a counterpart fails with 10042. The getter clears value first.
int Socket_SetOption(SocketStruct *socket, int32_t level, int32_t name, int32_t value);
int Socket_GetOption(SocketStruct *socket, int32_t level, int32_t name, int32_t *value);
int Socket_SetReuseAddress(SocketStruct *socket, uint32_t on);
int Socket_SetNagle(SocketStruct *socket, uint32_t on);
int Socket_SetLinger(SocketStruct *socket, uint32_t on, uint32_t seconds);
int Socket_SetSendBufferSize(SocketStruct *socket, uint32_t bytes);
int Socket_GetSendBufferSize(SocketStruct *socket, uint32_t *bytes);
int Socket_SetRecvBufferSize(SocketStruct *socket, uint32_t bytes);
int Socket_GetRecvBufferSize(SocketStruct *socket, uint32_t *bytes);
// 0 means the default 5.
int Socket_SetBacklog(SocketStruct *socket, uint32_t backlog);
// Reports 0 while the backlog is the default 5.
int Socket_GetBacklog(SocketStruct *socket, uint32_t *backlog);
int Socket_SetTimeouts(SocketStruct *socket, int32_t readMs, int32_t connectMs, int32_t acceptMs);
int Socket_GetTimeouts(SocketStruct *socket, int32_t *readMs, int32_t *connectMs, int32_t *acceptMs);
int Socket_SetMulticastInterface(SocketStruct *socket, const IPv4Address *address);
int Socket_JoinMulticastGroup(SocketStruct *socket, const IPv4Address *group, const IPv4Address *interface);

// ---- addresses ------------------------------------------------------------------------------

int Socket_GetLocalAddress(SocketStruct *socket, IPv4Address *address, uint32_t *port);
int Socket_GetPeerAddress(SocketStruct *socket, IPv4Address *address, uint32_t *port);
int Socket_GetRemoteAddress(SocketStruct *socket, IPv4Address *address, uint32_t *port);
int Socket_GetRemoteAddressString(SocketStruct *socket, char *text, uint32_t size);

// ---- select sets and waiting ----------------------------------------------------------------

int SocketSet_Create(SocketSetStruct **set);
// A null set handle is accepted.
int SocketSet_Destroy(SocketSetStruct **set);
int SocketSet_GetMaxSize(SocketSetStruct *set, uint32_t *capacity);
int SocketSet_Copy(SocketSetStruct *destination, SocketSetStruct *source);
int SocketSet_Clear(SocketSetStruct *set);
// A 65th member is silently ignored (still 1).
int SocketSet_Add(SocketSetStruct *set, SocketStruct *socket);
int SocketSet_Remove(SocketSetStruct *set, SocketStruct *socket);
int SocketSet_IsSet(SocketSetStruct *set, SocketStruct *socket);
// Each set may be null; afterwards every given set holds only its ready members.
int Socket_Wait(SocketSetStruct *readSet, SocketSetStruct *writeSet, SocketSetStruct *exceptSet, int32_t *cancel,
                uint32_t timeoutMs, uint32_t *ready);

// ---- statistics and rate limits (also on a closed socket) -----------------------------------

int Socket_ResetStatistics(SocketStruct *socket);
int Socket_CountReceived(SocketStruct *socket, uint32_t bytes);
int Socket_CountSent(SocketStruct *socket, uint32_t bytes);
// 0 when the direction has no limit (length untouched); else 1 with length cut to the allowance.
int Socket_GetRecvAllowance(SocketStruct *socket, uint32_t *length);
int Socket_GetSendAllowance(SocketStruct *socket, uint32_t *length);
int Socket_GetTotals(SocketStruct *socket, uint64_t *received, uint64_t *sent);
// 0 when the statistics never started; 0.0 both for the first 4 seconds.
int Socket_GetAverageRates(SocketStruct *socket, double *receive, double *send);
int Socket_GetPeakRates(SocketStruct *socket, double *receive, double *send);
int Socket_GetCurrentRates(SocketStruct *socket, double *receive, double *send);
int Socket_GetRateLimits(SocketStruct *socket, uint32_t *receive, uint32_t *send);
int Socket_SetRateLimits(SocketStruct *socket, uint32_t receive, uint32_t send);
// 1 when the limit is used up for this second, with the milliseconds to the next one.
int Socket_GetRecvLimitWait(SocketStruct *socket, uint32_t *ms);
int Socket_GetSendLimitWait(SocketStruct *socket, uint32_t *ms);

// ---- errors ---------------------------------------------------------------------------------

int32_t Socket_GetLastError(SocketStruct *socket);
// Constant text; an unknown code logs a line and gives "Unknown error code".
const char *Socket_ErrorText(int32_t code);
const char *Socket_GetLastErrorText(SocketStruct *socket);

// ---- host names and URLs --------------------------------------------------------------------

int Socket_ResolveHost(HostEntryStruct *entry, const char *name);
// Always 1; every output is cut to its buffer.
int Socket_SplitURL(const char *url, char *scheme, int schemeSize, char *host, int hostSize, uint32_t *port,
                    char *path, int pathSize, char *file, int fileSize, char *user, int userSize, char *password,
                    int passwordSize);
int Socket_ResolveURL(HostEntryStruct *entry, const char *url);

// ---- this host and its adapters -------------------------------------------------------------

int Socket_GetLANAddress(IPv4Address *address);
int Socket_GetLocalAddressByIndex(uint32_t index, IPv4Address *address);
int Socket_GetAdapterMAC(uint32_t adapter, uint8_t *mac, int size);
int Socket_GetAdapterName(uint32_t adapter, char *text, int size);
int Socket_GetAdapterGateway(uint32_t adapter, uint32_t gateway, char *text, int size);
int Socket_IsAdapterConnected(uint32_t adapter, uint32_t *connected);

// ---- byte order and address operations ------------------------------------------------------

int Socket_NetToHost32(uint32_t *out, const void *in);
int Socket_HostToNet32(void *out, const uint32_t *in);
int Socket_NetToHost16(uint16_t *out, const void *in);
int Socket_HostToNet16(void *out, const uint16_t *in);
int Socket_IPToU32(const IPv4Address *address, uint32_t *out);
int Socket_IPEqual(const IPv4Address *a, const IPv4Address *b);
