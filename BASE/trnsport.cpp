// The transport handle over the two rows of the transport interface. A handle without a socket
// (no type set yet) fails every socket operation with a log line instead of handing a null
// socket to a row.
#include "BASE/trnsport.h"

#include "udt/udt.h"

// Each wrapper turns a handle into a row, the function table of one socket library, and passes
// that row the handle's raw socket or set. The stored Type alone picks the row, so it must match
// the socket at all times; whatever replaces a socket destroys the old one before Type changes.
// Select sets follow the same pattern with their own Type, and a set works only with transports of
// its own type. The usual order is create, set the type, open the socket, then bind, connect or
// listen. Most socket calls go through one forwarding macro, while accept, the datagram calls and
// the error text have bodies of their own.
static const char kTransportTag[] = "trnsport.c";
static const char kTransportSelectTag[] = "TransportSelectStruct";

// The row of a type; any other type is a programming error.
static const TransportRowStruct *RowOfType(uint32_t type) {
  // Two results are tested, the lookup's return value and the pointer, so callers can use the row
  // without a check of their own.
  const TransportRowStruct *row = nullptr;
  if (!Transport_GetRow(type, &row) || row == nullptr) {
    CORE_FAIL("Pointer is NULL\n");
  }
  return row;
}

// Goes by Type, not by the stored Row index. A handle whose type was never set ends in the failure
// of RowOfType, so callers look at Socket first.
static const TransportRowStruct *RowOf(TransportStruct *transport) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  return RowOfType(transport->Type);
}

// The row of a transport that has a socket; 0 (with a log line) without one.
static const TransportRowStruct *SocketRow(TransportStruct *transport, const char *operation) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  // Tested before the row lookup, because a fresh handle has type 0 and RowOfType would treat that
  // as fatal. This way an early call merely fails and names the operation in the log.
  if (transport->Socket == 0) {
    Core_Print("Transport %s without a socket\n", operation);
    return nullptr;
  }
  return RowOfType(transport->Type);
}

int Transport_Init() {
  Socket_Init();
  UDTSocket_Init();
  return 1;
}

int Transport_Exit() {
  Socket_Exit();
  UDTSocket_Remove();
  return 1;
}

int Transport_Create(TransportStruct **transport) {
  CORE_CHECK_POINTER(transport);
  TransportStruct *created = MEMORY_NEW(TransportStruct);
  // Only the tag is written here, so the record relies on MEMORY_NEW handing out zeroed fields:
  // Socket 0 and Type 0 are what the other functions read as "not set yet".
  created->ClassCheck = kTransportTag;
  *transport = created;
  return 1;
}

static void DestroySocket(TransportStruct *transport) {
  if (transport->Socket == 0) return;
  // The row comes from the current Type, so this must run while Type still names the library that
  // made the socket. Zeroing the handle afterwards makes a second call do nothing.
  RowOf(transport)->Destroy(&transport->Socket);
  transport->Socket = 0;
}

int Transport_Destroy(TransportStruct **transport) {
  CORE_CHECK_POINTER(transport);
  TransportStruct *doomed = *transport;
  CORE_CHECK_HANDLE(doomed, kTransportTag);
  // An adopted socket is destroyed here like an own one, unless Transport_Detach has cleared the
  // handle before.
  DestroySocket(doomed);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *transport = nullptr;
  return 1;
}

int Transport_SetType(TransportStruct *transport, uint32_t type) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  // Both conditions count: after Transport_Detach the type still matches but the socket is 0, so
  // the same type set again makes a new socket.
  if (transport->Socket != 0 && transport->Type == type) return 1;
  // Looked up before anything is destroyed, so an unknown type stops here with the old socket
  // untouched. In a change from Normal to UDT, this fetches the UDT row, DestroySocket still sees
  // Normal and uses the Normal row, and only then is Type rewritten.
  const TransportRowStruct *row = RowOfType(type);
  DestroySocket(transport);
  transport->Row = Transport_RowIndex(type);
  transport->Type = type;
  // The result of Create is not passed on. If the handle stays 0, the next forwarded call fails in
  // SocketRow.
  row->Create(&transport->Socket);
  return 1;
}

int Transport_GetType(TransportStruct *transport, uint32_t *type) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  CORE_CHECK_POINTER(type);
  *type = transport->Type;
  return 1;
}

int Transport_GetTypeName(TransportStruct *transport, char *buffer, int size) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  CORE_CHECK_POINTER(buffer);
  const char *name = "";
  // Tests the two known types itself instead of asking RowOfType, so a transport without a type
  // gets the empty text and not a fatal error.
  if (transport->Type == kTransportNormal || transport->Type == kTransportUDT) {
    name = TransportTypeNames[Transport_RowIndex(transport->Type)];
  }
  String_CopyN(buffer, name, size);
  return 1;
}

int Transport_AttachSocket(TransportStruct *transport, SocketStruct *socket) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  CORE_CHECK_POINTER(socket);
  // The type must be set to Normal beforehand, which also makes a socket; DestroySocket then
  // discards that one in favour of the given socket. The given socket must not be the one already
  // held, as that is destroyed first.
  if (transport->Type != kTransportNormal) return 0;
  DestroySocket(transport);
  transport->Socket = reinterpret_cast<echandle>(socket);
  return 1;
}

int Transport_Detach(TransportStruct *transport) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  // Drops the handle without destroying the socket, and does not return it, so the caller must
  // still have its own pointer. Type stays as it was.
  transport->Socket = 0;
  return 1;
}

int Transport_GetUDTSocket(TransportStruct *transport, echandle *socket) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  CORE_CHECK_POINTER(socket);
  *socket = 0;
  // The handle given out is still owned by the transport and ends with it or with a change of
  // type.
  if (transport->Type != kTransportUDT || transport->Socket == 0) return 0;
  *socket = transport->Socket;
  return 1;
}

int Transport_GetProtocol(TransportStruct *transport, uint32_t *protocol) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  CORE_CHECK_POINTER(protocol);
  *protocol = 0;
  // Answered before the socket test, so a UDT transport reports a stream even when it has no
  // socket. A Normal one without a socket returns 0 and leaves the protocol at 0.
  if (transport->Type == kTransportUDT) {
    *protocol = kSocketTCP;
    return 1;
  }
  if (transport->Type != kTransportNormal || transport->Socket == 0) return 0;
  return Socket_GetProtocol(reinterpret_cast<SocketStruct *>(transport->Socket), protocol);
}

// ---- select sets ----------------------------------------------------------------------------

int TransportSelect_Open(TransportSelectStruct **set) {
  CORE_CHECK_POINTER(set);
  TransportSelectStruct *created = MEMORY_NEW(TransportSelectStruct);
  created->ClassCheck = kTransportSelectTag;
  *set = created;
  return 1;
}

int TransportSelect_SetType(TransportSelectStruct *set, uint32_t type) {
  CORE_CHECK_HANDLE(set, kTransportSelectTag);
  // A set that already has this type is kept as it is, with its members; TransportSelect_Clear is
  // what empties it.
  if (set->Set != 0 && set->Type == type) return 1;
  const TransportRowStruct *row = RowOfType(type);
  // The old set is destroyed through the row of the old type, so this has to come before Type is
  // overwritten below.
  if (set->Set != 0) RowOfType(set->Type)->SelectDestroy(&set->Set);
  set->Set = 0;
  set->Row = Transport_RowIndex(type);
  set->Type = type;
  row->SelectCreate(&set->Set);
  return 1;
}

int TransportSelect_Close(TransportSelectStruct **set) {
  CORE_CHECK_POINTER(set);
  TransportSelectStruct *doomed = *set;
  CORE_CHECK_HANDLE(doomed, kTransportSelectTag);
  // A set that never got a type has no underlying set, and asking for the row of type 0 would be
  // fatal.
  if (doomed->Set != 0) RowOfType(doomed->Type)->SelectDestroy(&doomed->Set);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *set = nullptr;
  return 1;
}

static const TransportRowStruct *SetRow(TransportSelectStruct *set) {
  CORE_CHECK_HANDLE(set, kTransportSelectTag);
  // A set without a type already fails in this lookup; the assertion after it covers a known type
  // whose underlying set is missing.
  const TransportRowStruct *row = RowOfType(set->Type);
  CORE_ASSERT(set->Set != 0, "A select set has its type set before use");
  return row;
}

// The set and the transport must come from one row.
static void CheckSameType(TransportSelectStruct *set, TransportStruct *transport) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  // A socket handle means something only to the library that made it, so a UDT handle must never
  // reach a Normal set or the other way round.
  if (set->Type != transport->Type) {
    CORE_FAIL("Pointer is NULL\n");
  }
}

int TransportSelect_GetMaxSize(TransportSelectStruct *set, uint32_t *capacity) {
  return SetRow(set)->SelectGetMaxSize(set->Set, capacity);
}

int TransportSelect_Clear(TransportSelectStruct *set) { return SetRow(set)->SelectClear(set->Set); }

int TransportSelect_Add(TransportSelectStruct *set, TransportStruct *transport) {
  const TransportRowStruct *row = SetRow(set);
  CheckSameType(set, transport);
  return row->SelectAdd(set->Set, transport->Socket);
}

int TransportSelect_IsSet(TransportSelectStruct *set, TransportStruct *transport) {
  const TransportRowStruct *row = SetRow(set);
  CheckSameType(set, transport);
  return row->SelectIsSet(set->Set, transport->Socket);
}

int Transport_Wait(TransportSelectStruct *readSet, TransportSelectStruct *writeSet, TransportSelectStruct *exceptSet,
                   int32_t *cancel, uint32_t timeoutMs, uint32_t *ready) {
  TransportSelectStruct *sets[3] = {readSet, writeSet, exceptSet};
  TransportSelectStruct *first = nullptr;
  for (TransportSelectStruct *set : sets) {
    if (set == nullptr) continue;
    // Called for its checks alone; the row it returns is not needed until all the sets have been
    // compared.
    SetRow(set);
    // The first set given becomes the yardstick for the others. With a null read set and UDT write
    // and except sets, the write set is first, the except set is compared with it, and the UDT row
    // does the waiting.
    if (first == nullptr) first = set;
    if (set->Type != first->Type) {
      CORE_FAIL("Pointer is NULL\n");
    }
  }
  CORE_CHECK_POINTER(first);
  echandle handles[3];
  // Positions are kept: a set not given becomes handle 0 in its own place, so the row can still
  // tell read, write and except apart.
  for (int i = 0; i < 3; i++) handles[i] = sets[i] != nullptr ? sets[i]->Set : 0;
  return RowOfType(first->Type)->Wait(handles[0], handles[1], handles[2], cancel, timeoutMs, ready);
}

// ---- sockets ----------------------------------------------------------------------------------

#define TRANSPORT_FORWARD(transport, operation, ...)                                 \
  do {                                                                               \
    const TransportRowStruct *row = SocketRow((transport), #operation);               \
    if (row == nullptr) return 0;                                                    \
    return row->operation((transport)->Socket __VA_OPT__(, ) __VA_ARGS__);           \
  } while (0)

int Transport_OpenSocket(TransportStruct *transport, uint32_t protocol) {
  // The macro is the whole body, both returns included, so nothing may follow it. Here it becomes
  // row->Open(Socket, protocol), and SocketRow logs the word "Open" if there is no socket.
  TRANSPORT_FORWARD(transport, Open, protocol);
}
int Transport_IsOpen(TransportStruct *transport) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  // Written out instead of forwarded, so that asking about a transport without a socket is an
  // ordinary "no" and leaves no log line.
  if (transport->Socket == 0) return 0;
  return RowOf(transport)->IsOpen(transport->Socket);
}
// With no further arguments __VA_OPT__ drops the comma, and the call becomes
// row->IsIncoming(Socket).
int Transport_IsIncoming(TransportStruct *transport) { TRANSPORT_FORWARD(transport, IsIncoming); }
int Transport_Bind(TransportStruct *transport, const IPv4Address *address, uint32_t port) {
  TRANSPORT_FORWARD(transport, Bind, address, port);
}
// Peer-wire connections write small messages (requests, Haves) that must leave at once: with
// Nagle's algorithm each one waits for the peer's (often delayed) acknowledgement of the one
// before, which empties the request pipeline on every round trip. UDT has no such delay.
static void SendSmallWritesAtOnce(TransportStruct *transport) {
  uint32_t protocol = 0;
  // Nagle's algorithm belongs to TCP, so Normal datagram sockets are passed over too. The type
  // test also guards the cast below, as only the Normal row's handle is a SocketStruct pointer.
  if (transport->Type != kTransportNormal || !Transport_GetProtocol(transport, &protocol) || protocol != kSocketTCP) {
    return;
  }
  auto *socket = reinterpret_cast<SocketStruct *>(transport->Socket);
  // A refusal is only logged: the connection still works, just with slower small writes.
  if (!Socket_SetNagle(socket, 0)) Core_Print("Transport: Nagle's algorithm stays on [%s]\n", Socket_GetLastErrorText(socket));
}

int Transport_Connect(TransportStruct *transport, const IPv4Address *address, uint32_t port) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  // Done before connecting, so the first message already leaves at once. The protocol must be
  // known by then, so Transport_OpenSocket comes first. Without a socket this step is skipped and
  // the macro reports the failure.
  if (transport->Socket != 0) SendSmallWritesAtOnce(transport);
  TRANSPORT_FORWARD(transport, Connect, address, port);
}
int Transport_Listen(TransportStruct *transport) { TRANSPORT_FORWARD(transport, Listen); }

int Transport_Accept(TransportStruct *listener, TransportStruct **accepted) {
  CORE_CHECK_POINTER(accepted);
  *accepted = nullptr;
  // The macro would return straight from the row's call, so the lookup is spelled out to leave
  // room for wrapping the new socket.
  const TransportRowStruct *row = SocketRow(listener, "Accept");
  if (row == nullptr) return 0;
  echandle socket = 0;
  int result = row->Accept(listener->Socket, &socket);
  // The row's result is returned unchanged. If it is nonzero but the handle is 0, no transport is
  // made and the caller finds a null pointer, so it should look at both.
  if (result && socket != 0) {
    // The fields are filled in directly, since Transport_SetType would make a fresh socket of its
    // own instead of taking over the accepted one.
    Transport_Create(accepted);
    (*accepted)->Type = listener->Type;
    (*accepted)->Row = listener->Row;
    (*accepted)->Socket = socket;
    SendSmallWritesAtOnce(*accepted);
  }
  return result;
}

// The handle keeps its socket and type after this; the socket itself is released by
// Transport_Destroy or a change of type.
int Transport_Close(TransportStruct *transport) { TRANSPORT_FORWARD(transport, Close); }
int Transport_Write(TransportStruct *transport, const uint8_t *data, uint32_t length, uint32_t *written) {
  // Without a socket the macro returns before the row is called, so written keeps its former
  // value. The same holds for the output arguments of the other forwarded calls: read them only
  // after a nonzero result.
  TRANSPORT_FORWARD(transport, Write, data, length, written);
}
int Transport_Read(TransportStruct *transport, uint8_t *buffer, uint32_t size, uint32_t *read) {
  TRANSPORT_FORWARD(transport, Read, buffer, size, read);
}
int Transport_GetPeerAddress(TransportStruct *transport, IPv4Address *address, uint32_t *port) {
  TRANSPORT_FORWARD(transport, GetPeerAddress, address, port);
}
int Transport_GetLocalAddress(TransportStruct *transport, IPv4Address *address, uint32_t *port) {
  TRANSPORT_FORWARD(transport, GetLocalAddress, address, port);
}
int Transport_GetRemoteAddress(TransportStruct *transport, IPv4Address *address, uint32_t *port) {
  TRANSPORT_FORWARD(transport, GetRemoteAddress, address, port);
}
int Transport_GetRemoteAddressString(TransportStruct *transport, char *text, uint32_t size) {
  TRANSPORT_FORWARD(transport, GetRemoteAddressString, text, size);
}
int Transport_SetBlocking(TransportStruct *transport, uint32_t blocking) {
  TRANSPORT_FORWARD(transport, SetBlocking, blocking);
}
int Transport_SetReuseAddress(TransportStruct *transport, uint32_t on) {
  TRANSPORT_FORWARD(transport, SetReuseAddress, on);
}
int Transport_SetBacklog(TransportStruct *transport, uint32_t backlog) {
  TRANSPORT_FORWARD(transport, SetBacklog, backlog);
}
int Transport_ResetStatistics(TransportStruct *transport) { TRANSPORT_FORWARD(transport, ResetStatistics); }
// Receive comes before send in the rate and limit calls. Both have the same type, so swapped
// arguments would compile without complaint.
int Transport_GetAverageRates(TransportStruct *transport, double *receive, double *send) {
  TRANSPORT_FORWARD(transport, GetAverageRates, receive, send);
}
int Transport_GetPeakRates(TransportStruct *transport, double *receive, double *send) {
  TRANSPORT_FORWARD(transport, GetPeakRates, receive, send);
}
int Transport_GetCurrentRates(TransportStruct *transport, double *receive, double *send) {
  TRANSPORT_FORWARD(transport, GetCurrentRates, receive, send);
}
int Transport_SetRateLimits(TransportStruct *transport, uint32_t receive, uint32_t send) {
  TRANSPORT_FORWARD(transport, SetRateLimits, receive, send);
}
int Transport_GetRecvLimitWait(TransportStruct *transport, uint32_t *ms) {
  TRANSPORT_FORWARD(transport, GetRecvLimitWait, ms);
}
int Transport_GetSendLimitWait(TransportStruct *transport, uint32_t *ms) {
  TRANSPORT_FORWARD(transport, GetSendLimitWait, ms);
}

const char *Transport_GetLastErrorText(TransportStruct *transport) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  if (transport->Socket == 0) return "";
  const char *text = RowOf(transport)->GetLastErrorText(transport->Socket);
  // Null from the row is turned into an empty text, so the result can go straight into a log
  // format.
  return text != nullptr ? text : "";
}

// Datagram calls go straight to the socket layer; they have no UDT form.
static SocketStruct *DatagramSocket(TransportStruct *transport) {
  CORE_CHECK_HANDLE(transport, kTransportTag);
  // Must come before the cast, because a UDT handle is no SocketStruct pointer. A transport
  // without a type fails here too; a Normal one without a socket yields null, which the callers
  // turn into a plain 0 without a log line.
  if (transport->Type != kTransportNormal) {
    CORE_FAIL("Pointer is NULL\n");
  }
  return reinterpret_cast<SocketStruct *>(transport->Socket);
}

int Transport_SendTo(TransportStruct *transport, const IPv4Address *address, uint32_t port, const uint8_t *data,
                     uint32_t length, uint32_t *sent) {
  SocketStruct *socket = DatagramSocket(transport);
  if (socket == nullptr) return 0;
  return Socket_SendTo(socket, address, port, data, length, sent);
}

int Transport_ReceiveFrom(TransportStruct *transport, IPv4Address *address, uint32_t *port, uint8_t *buffer,
                          uint32_t size, uint32_t *received) {
  SocketStruct *socket = DatagramSocket(transport);
  // Returns with address, port and received untouched.
  if (socket == nullptr) return 0;
  return Socket_ReadIP(socket, address, port, buffer, size, received);
}
