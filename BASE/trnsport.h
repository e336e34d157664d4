// The engine's transport handle: one socket of either row of the transport interface ("Normal"
// TCP/UDP sockets or UDT), and one select set of either row. Every wrapper checks its handle and
// calls the row its type selects with the underlying socket or set first, so the code above never
// knows which library serves a connection. The wrappers keep no state beyond the handle and take
// no locks; a transport has one owner at a time.
#pragma once
#include <cstdint>

#include "net/transport.h"

struct TransportStruct {
  const char *ClassCheck;
  echandle Socket;  // made by the row's Create; 0 until a type is set
  uint32_t Type;    // TransportType; 0 until set
  uint32_t Row;
};

struct TransportSelectStruct {
  const char *ClassCheck;
  echandle Set;
  uint32_t Type;
  uint32_t Row;
};

// Starts the socket layer, then the UDT library (its row registers itself); Exit stops them in
// the same order. Both return 1.
int Transport_Init();
int Transport_Exit();

// ---- handle life ----------------------------------------------------------------------------

// A transport without socket or type.
int Transport_Create(TransportStruct **transport);
// Destroys the socket (when there is one), frees the record and clears the handle.
int Transport_Destroy(TransportStruct **transport);
// Same type with a socket: nothing happens. Otherwise the old socket is destroyed through its
// row and a new one made through the new row. An unknown type is fatal.
int Transport_SetType(TransportStruct *transport, uint32_t type);
int Transport_GetType(TransportStruct *transport, uint32_t *type);
// "Normal" or "UDT", cut to the buffer; an empty text for a transport without a type.
int Transport_GetTypeName(TransportStruct *transport, char *buffer, int size);
// Normal transports only (else 0, nothing changed): destroys the own socket and adopts the given
// one, which Transport_Detach gives back before the transport is destroyed.
int Transport_AttachSocket(TransportStruct *transport, SocketStruct *socket);
int Transport_Detach(TransportStruct *transport);
// The UDT row's socket; 0 (and a 0 handle) for a Normal transport or one without a socket.
int Transport_GetUDTSocket(TransportStruct *transport, echandle *socket);
// Normal: the protocol the socket was opened with; UDT: always 1 (a stream).
int Transport_GetProtocol(TransportStruct *transport, uint32_t *protocol);

int TransportSelect_Open(TransportSelectStruct **set);
int TransportSelect_SetType(TransportSelectStruct *set, uint32_t type);
int TransportSelect_Close(TransportSelectStruct **set);

// ---- dispatch (1 success, 0 failure with the row's last error) ------------------------------

int TransportSelect_GetMaxSize(TransportSelectStruct *set, uint32_t *capacity);
int TransportSelect_Clear(TransportSelectStruct *set);
// The set and the transport must be of one type (fatal otherwise).
int TransportSelect_Add(TransportSelectStruct *set, TransportStruct *transport);
int TransportSelect_IsSet(TransportSelectStruct *set, TransportStruct *transport);
// Sets not given are null; at least one must be, and all given ones of one row (fatal otherwise).
int Transport_Wait(TransportSelectStruct *readSet, TransportSelectStruct *writeSet, TransportSelectStruct *exceptSet,
                   int32_t *cancel, uint32_t timeoutMs, uint32_t *ready);

int Transport_OpenSocket(TransportStruct *transport, uint32_t protocol);
int Transport_IsOpen(TransportStruct *transport);
int Transport_IsIncoming(TransportStruct *transport);
int Transport_Bind(TransportStruct *transport, const IPv4Address *address, uint32_t port);
int Transport_Connect(TransportStruct *transport, const IPv4Address *address, uint32_t port);
int Transport_Listen(TransportStruct *transport);
// A new transport of the listener's type around the accepted socket, owned by the caller; the
// result is cleared first and stays null on failure.
int Transport_Accept(TransportStruct *listener, TransportStruct **accepted);
// Closes the connection; the record stays for reuse.
int Transport_Close(TransportStruct *transport);
// Sends what the socket takes now: written may be below length, or 0.
int Transport_Write(TransportStruct *transport, const uint8_t *data, uint32_t length, uint32_t *written);
int Transport_Read(TransportStruct *transport, uint8_t *buffer, uint32_t size, uint32_t *read);
int Transport_GetPeerAddress(TransportStruct *transport, IPv4Address *address, uint32_t *port);
int Transport_GetLocalAddress(TransportStruct *transport, IPv4Address *address, uint32_t *port);
int Transport_GetRemoteAddress(TransportStruct *transport, IPv4Address *address, uint32_t *port);
int Transport_GetRemoteAddressString(TransportStruct *transport, char *text, uint32_t size);
int Transport_SetBlocking(TransportStruct *transport, uint32_t blocking);
int Transport_SetReuseAddress(TransportStruct *transport, uint32_t on);
int Transport_SetBacklog(TransportStruct *transport, uint32_t backlog);
int Transport_ResetStatistics(TransportStruct *transport);
int Transport_GetAverageRates(TransportStruct *transport, double *receive, double *send);
int Transport_GetPeakRates(TransportStruct *transport, double *receive, double *send);
int Transport_GetCurrentRates(TransportStruct *transport, double *receive, double *send);
int Transport_SetRateLimits(TransportStruct *transport, uint32_t receive, uint32_t send);
int Transport_GetRecvLimitWait(TransportStruct *transport, uint32_t *ms);
int Transport_GetSendLimitWait(TransportStruct *transport, uint32_t *ms);
// The row's text of the socket's last error ("" without a socket).
const char *Transport_GetLastErrorText(TransportStruct *transport);

// Datagrams, Normal transports only (a UDT transport is fatal).
int Transport_SendTo(TransportStruct *transport, const IPv4Address *address, uint32_t port, const uint8_t *data,
                     uint32_t length, uint32_t *sent);
int Transport_ReceiveFrom(TransportStruct *transport, IPv4Address *address, uint32_t *port, uint8_t *buffer,
                          uint32_t size, uint32_t *received);
