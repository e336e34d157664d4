// The transport table. Row "Normal" adapts the socket layer's functions to word-sized handles;
// row "UDT" starts as a row whose every entry logs and fails, and is replaced by the UDT library
// when it starts (Transport_RegisterRow), so the table never names that library's functions.
#include "net/transport.h"

// Same order as the rows of TransportInterface, so one row index fits both arrays.
const char *const TransportTypeNames[kTransportRowCount] = {"Normal", "UDT"};

namespace {

// A handle of this row is the record's address held in an integer, so converting needs no lookup
// and checks nothing: 0 becomes a null pointer, and a handle from another transport becomes a
// pointer to the wrong kind of record. Handles must go back to the row that made them.
SocketStruct *AsSocket(echandle handle) { return reinterpret_cast<SocketStruct *>(handle); }
SocketSetStruct *AsSet(echandle handle) { return reinterpret_cast<SocketSetStruct *>(handle); }

// The handle is written whether or not creation worked; since set starts as null, a failure that
// leaves it alone yields handle 0.
int CreateSet(echandle *handle) {
  CORE_CHECK_POINTER(handle);
  SocketSetStruct *set = nullptr;
  int result = SocketSet_Create(&set);
  *handle = reinterpret_cast<echandle>(set);
  return result;
}

// SocketSet_Destroy takes the address of a pointer, so the handle goes through a local one. The
// caller's handle becomes 0 whatever the result, so a failed destroy cannot be tried again with
// it.
int DestroySet(echandle *handle) {
  CORE_CHECK_POINTER(handle);
  SocketSetStruct *set = AsSet(*handle);
  int result = SocketSet_Destroy(&set);
  *handle = 0;
  return result;
}

int CreateSocket(echandle *handle) {
  CORE_CHECK_POINTER(handle);
  SocketStruct *socket = nullptr;
  int result = Socket_Create(&socket);
  *handle = reinterpret_cast<echandle>(socket);
  return result;
}

// Clears the caller's handle even on failure, as DestroySet does. Other copies of the handle are
// not touched and must not be used after a successful destroy.
int DestroySocket(echandle *handle) {
  CORE_CHECK_POINTER(handle);
  SocketStruct *socket = AsSocket(*handle);
  int result = Socket_Destroy(&socket);
  *handle = 0;
  return result;
}

// Overwrites handle with the accepted socket, or with 0 if Socket_Accept stored none. The new
// socket is an ordinary handle of this row and is released through DestroySocket.
int AcceptSocket(echandle listener, echandle *handle) {
  CORE_CHECK_POINTER(handle);
  SocketStruct *accepted = nullptr;
  int result = Socket_Accept(AsSocket(listener), &accepted);
  *handle = reinterpret_cast<echandle>(accepted);
  return result;
}
// The adapters that follow cast their handles, forward the other arguments in the same order and
// return the result unchanged; create, destroy and accept go through the helpers above. The plain
// casts check nothing, so what a bad argument leads to is decided by the function called. A new
// entry needs an adapter here, a Missing counterpart and a place in both rows.
int NormalSelectGetMaxSize(echandle set, uint32_t *capacity) { return SocketSet_GetMaxSize(AsSet(set), capacity); }
int NormalSelectCopy(echandle destination, echandle source) { return SocketSet_Copy(AsSet(destination), AsSet(source)); }
int NormalSelectClear(echandle set) { return SocketSet_Clear(AsSet(set)); }
int NormalSelectAdd(echandle set, echandle socket) { return SocketSet_Add(AsSet(set), AsSocket(socket)); }
int NormalSelectRemove(echandle set, echandle socket) { return SocketSet_Remove(AsSet(set), AsSocket(socket)); }
int NormalSelectIsSet(echandle set, echandle socket) { return SocketSet_IsSet(AsSet(set), AsSocket(socket)); }
// The three sets are cast separately, so a set handle of 0 reaches Socket_Wait as a null pointer.
int NormalWait(echandle readSet, echandle writeSet, echandle exceptSet, int32_t *cancel, uint32_t timeoutMs, uint32_t *ready) { return Socket_Wait(AsSet(readSet), AsSet(writeSet), AsSet(exceptSet), cancel, timeoutMs, ready); }
int NormalSelectCreate(echandle *set) { return CreateSet(set); }
int NormalSelectDestroy(echandle *set) { return DestroySet(set); }
int NormalOpen(echandle socket, uint32_t protocol) { return Socket_Open(AsSocket(socket), protocol); }
int NormalIsOpen(echandle socket) { return Socket_IsOpen(AsSocket(socket)); }
int NormalIsIncoming(echandle socket) { return Socket_IsIncoming(AsSocket(socket)); }
int NormalBind(echandle socket, const IPv4Address *address, uint32_t port) { return Socket_Bind(AsSocket(socket), address, port); }
int NormalConnect(echandle socket, const IPv4Address *address, uint32_t port) { return Socket_Connect(AsSocket(socket), address, port); }
int NormalListen(echandle socket) { return Socket_Listen(AsSocket(socket)); }
int NormalAccept(echandle listener, echandle *newSocket) { return AcceptSocket(listener, newSocket); }
int NormalClose(echandle socket) { return Socket_Close(AsSocket(socket)); }
int NormalWrite(echandle socket, const uint8_t *data, uint32_t length, uint32_t *written) { return Socket_Write(AsSocket(socket), data, length, written); }
int NormalRead(echandle socket, uint8_t *buffer, uint32_t size, uint32_t *read) { return Socket_Read(AsSocket(socket), buffer, size, read); }
int NormalGetPeerAddress(echandle socket, IPv4Address *address, uint32_t *port) { return Socket_GetPeerAddress(AsSocket(socket), address, port); }
int NormalGetLocalAddress(echandle socket, IPv4Address *address, uint32_t *port) { return Socket_GetLocalAddress(AsSocket(socket), address, port); }
int NormalGetRemoteAddress(echandle socket, IPv4Address *address, uint32_t *port) { return Socket_GetRemoteAddress(AsSocket(socket), address, port); }
int NormalGetRemoteAddressString(echandle socket, char *text, uint32_t size) { return Socket_GetRemoteAddressString(AsSocket(socket), text, size); }
int NormalSetBlocking(echandle socket, uint32_t blocking) { return Socket_SetBlocking(AsSocket(socket), blocking); }
int NormalSetReuseAddress(echandle socket, uint32_t on) { return Socket_SetReuseAddress(AsSocket(socket), on); }
int NormalSetLinger(echandle socket, uint32_t on, uint32_t seconds) { return Socket_SetLinger(AsSocket(socket), on, seconds); }
int NormalSetBacklog(echandle socket, uint32_t backlog) { return Socket_SetBacklog(AsSocket(socket), backlog); }
int NormalSetSendBufferSize(echandle socket, uint32_t bytes) { return Socket_SetSendBufferSize(AsSocket(socket), bytes); }
int NormalSetRecvBufferSize(echandle socket, uint32_t bytes) { return Socket_SetRecvBufferSize(AsSocket(socket), bytes); }
int NormalSetTimeouts(echandle socket, int32_t readMs, int32_t connectMs, int32_t acceptMs) { return Socket_SetTimeouts(AsSocket(socket), readMs, connectMs, acceptMs); }
int NormalGetBacklog(echandle socket, uint32_t *backlog) { return Socket_GetBacklog(AsSocket(socket), backlog); }
int NormalGetSendBufferSize(echandle socket, uint32_t *bytes) { return Socket_GetSendBufferSize(AsSocket(socket), bytes); }
int NormalGetRecvBufferSize(echandle socket, uint32_t *bytes) { return Socket_GetRecvBufferSize(AsSocket(socket), bytes); }
int NormalGetTimeouts(echandle socket, int32_t *readMs, int32_t *connectMs, int32_t *acceptMs) { return Socket_GetTimeouts(AsSocket(socket), readMs, connectMs, acceptMs); }
// From here to the limit waits, the calls end in the rate blocks of the socket record. The row has
// no entry for counting bytes or for cutting a transfer to its allowance.
int NormalResetStatistics(echandle socket) { return Socket_ResetStatistics(AsSocket(socket)); }
int NormalGetTotals(echandle socket, uint64_t *received, uint64_t *sent) { return Socket_GetTotals(AsSocket(socket), received, sent); }
int NormalGetAverageRates(echandle socket, double *receive, double *send) { return Socket_GetAverageRates(AsSocket(socket), receive, send); }
int NormalGetPeakRates(echandle socket, double *receive, double *send) { return Socket_GetPeakRates(AsSocket(socket), receive, send); }
int NormalGetCurrentRates(echandle socket, double *receive, double *send) { return Socket_GetCurrentRates(AsSocket(socket), receive, send); }
int NormalGetRateLimits(echandle socket, uint32_t *receive, uint32_t *send) { return Socket_GetRateLimits(AsSocket(socket), receive, send); }
int NormalSetRateLimits(echandle socket, uint32_t receive, uint32_t send) { return Socket_SetRateLimits(AsSocket(socket), receive, send); }
int NormalGetRecvLimitWait(echandle socket, uint32_t *ms) { return Socket_GetRecvLimitWait(AsSocket(socket), ms); }
int NormalGetSendLimitWait(echandle socket, uint32_t *ms) { return Socket_GetSendLimitWait(AsSocket(socket), ms); }
int32_t NormalGetLastError(echandle socket) { return Socket_GetLastError(AsSocket(socket)); }
const char * NormalErrorText(int32_t code) { return Socket_ErrorText(code); }
const char * NormalGetLastErrorText(echandle socket) { return Socket_GetLastErrorText(AsSocket(socket)); }
int NormalCreate(echandle *socket) { return CreateSocket(socket); }
int NormalDestroy(echandle *socket) { return DestroySocket(socket); }

// Until the UDT library registers its row.
int ReportMissing() {
  // Shared by the Missing entries: one message per call and the failure result 0. A caller that
  // polls such an entry prints the line each time.
  Core_Print("UDT transport is not available\n");
  return 0;
}
// The parameters are there to match the row's signature, and the casts to void avoid warnings
// about unused ones. Apart from the create entries, output arguments keep whatever the caller had
// in them, so the result must be tested before they are read.
int MissingSelectGetMaxSize(echandle set, uint32_t *capacity) {
  (void)set; (void)capacity;
  return ReportMissing();
}
int MissingSelectCopy(echandle destination, echandle source) {
  (void)destination; (void)source;
  return ReportMissing();
}
int MissingSelectClear(echandle set) {
  (void)set;
  return ReportMissing();
}
int MissingSelectAdd(echandle set, echandle socket) {
  (void)set; (void)socket;
  return ReportMissing();
}
int MissingSelectRemove(echandle set, echandle socket) {
  (void)set; (void)socket;
  return ReportMissing();
}
int MissingSelectIsSet(echandle set, echandle socket) {
  (void)set; (void)socket;
  return ReportMissing();
}
// Returns at once whatever timeoutMs says and leaves ready unwritten, so a loop that relies on
// this call to pause gets no pause.
int MissingWait(echandle readSet, echandle writeSet, echandle exceptSet, int32_t *cancel, uint32_t timeoutMs, uint32_t *ready) {
  (void)readSet; (void)writeSet; (void)exceptSet; (void)cancel; (void)timeoutMs; (void)ready;
  return ReportMissing();
}
// Zeroes the handle so that a caller who looks only at it also sees the failure; a null pointer is
// accepted.
int MissingSelectCreate(echandle *set) {
  if (set) *set = 0;
  return ReportMissing();
}
// Unlike DestroySet it leaves the handle as it is: this row makes no sets, so there is nothing to
// release.
int MissingSelectDestroy(echandle *set) {
  (void)set;
  return ReportMissing();
}
int MissingOpen(echandle socket, uint32_t protocol) {
  (void)socket; (void)protocol;
  return ReportMissing();
}
int MissingIsOpen(echandle socket) {
  (void)socket;
  return ReportMissing();
}
int MissingIsIncoming(echandle socket) {
  (void)socket;
  return ReportMissing();
}
int MissingBind(echandle socket, const IPv4Address *address, uint32_t port) {
  (void)socket; (void)address; (void)port;
  return ReportMissing();
}
int MissingConnect(echandle socket, const IPv4Address *address, uint32_t port) {
  (void)socket; (void)address; (void)port;
  return ReportMissing();
}
int MissingListen(echandle socket) {
  (void)socket;
  return ReportMissing();
}
// newSocket is not cleared, unlike in AcceptSocket, so only the result shows that there is no
// connection.
int MissingAccept(echandle listener, echandle *newSocket) {
  (void)listener; (void)newSocket;
  return ReportMissing();
}
int MissingClose(echandle socket) {
  (void)socket;
  return ReportMissing();
}
int MissingWrite(echandle socket, const uint8_t *data, uint32_t length, uint32_t *written) {
  (void)socket; (void)data; (void)length; (void)written;
  return ReportMissing();
}
int MissingRead(echandle socket, uint8_t *buffer, uint32_t size, uint32_t *read) {
  (void)socket; (void)buffer; (void)size; (void)read;
  return ReportMissing();
}
int MissingGetPeerAddress(echandle socket, IPv4Address *address, uint32_t *port) {
  (void)socket; (void)address; (void)port;
  return ReportMissing();
}
int MissingGetLocalAddress(echandle socket, IPv4Address *address, uint32_t *port) {
  (void)socket; (void)address; (void)port;
  return ReportMissing();
}
int MissingGetRemoteAddress(echandle socket, IPv4Address *address, uint32_t *port) {
  (void)socket; (void)address; (void)port;
  return ReportMissing();
}
int MissingGetRemoteAddressString(echandle socket, char *text, uint32_t size) {
  (void)socket; (void)text; (void)size;
  return ReportMissing();
}
int MissingSetBlocking(echandle socket, uint32_t blocking) {
  (void)socket; (void)blocking;
  return ReportMissing();
}
int MissingSetReuseAddress(echandle socket, uint32_t on) {
  (void)socket; (void)on;
  return ReportMissing();
}
int MissingSetLinger(echandle socket, uint32_t on, uint32_t seconds) {
  (void)socket; (void)on; (void)seconds;
  return ReportMissing();
}
int MissingSetBacklog(echandle socket, uint32_t backlog) {
  (void)socket; (void)backlog;
  return ReportMissing();
}
int MissingSetSendBufferSize(echandle socket, uint32_t bytes) {
  (void)socket; (void)bytes;
  return ReportMissing();
}
int MissingSetRecvBufferSize(echandle socket, uint32_t bytes) {
  (void)socket; (void)bytes;
  return ReportMissing();
}
int MissingSetTimeouts(echandle socket, int32_t readMs, int32_t connectMs, int32_t acceptMs) {
  (void)socket; (void)readMs; (void)connectMs; (void)acceptMs;
  return ReportMissing();
}
int MissingGetBacklog(echandle socket, uint32_t *backlog) {
  (void)socket; (void)backlog;
  return ReportMissing();
}
int MissingGetSendBufferSize(echandle socket, uint32_t *bytes) {
  (void)socket; (void)bytes;
  return ReportMissing();
}
int MissingGetRecvBufferSize(echandle socket, uint32_t *bytes) {
  (void)socket; (void)bytes;
  return ReportMissing();
}
int MissingGetTimeouts(echandle socket, int32_t *readMs, int32_t *connectMs, int32_t *acceptMs) {
  (void)socket; (void)readMs; (void)connectMs; (void)acceptMs;
  return ReportMissing();
}
int MissingResetStatistics(echandle socket) {
  (void)socket;
  return ReportMissing();
}
int MissingGetTotals(echandle socket, uint64_t *received, uint64_t *sent) {
  (void)socket; (void)received; (void)sent;
  return ReportMissing();
}
int MissingGetAverageRates(echandle socket, double *receive, double *send) {
  (void)socket; (void)receive; (void)send;
  return ReportMissing();
}
int MissingGetPeakRates(echandle socket, double *receive, double *send) {
  (void)socket; (void)receive; (void)send;
  return ReportMissing();
}
int MissingGetCurrentRates(echandle socket, double *receive, double *send) {
  (void)socket; (void)receive; (void)send;
  return ReportMissing();
}
int MissingGetRateLimits(echandle socket, uint32_t *receive, uint32_t *send) {
  (void)socket; (void)receive; (void)send;
  return ReportMissing();
}
int MissingSetRateLimits(echandle socket, uint32_t receive, uint32_t send) {
  (void)socket; (void)receive; (void)send;
  return ReportMissing();
}
// Here 0 comes with ms unwritten, whereas the normal row sets ms to 0 when no wait is due. The
// return value alone does not tell the two cases apart.
int MissingGetRecvLimitWait(echandle socket, uint32_t *ms) {
  (void)socket; (void)ms;
  return ReportMissing();
}
int MissingGetSendLimitWait(echandle socket, uint32_t *ms) {
  (void)socket; (void)ms;
  return ReportMissing();
}
// The return value is an error code here, not a success flag. Passing on the 0 from ReportMissing
// would read as "no error" in Winsock terms, so a fixed code is returned.
int32_t MissingGetLastError(echandle socket) {
  (void)socket;
  ReportMissing();
  return kWsaNotInitialised;
}
// Turning a code into text needs no UDT library, so this entry does its normal work and prints
// nothing.
const char * MissingErrorText(int32_t code) { return Socket_ErrorText(code); }
const char * MissingGetLastErrorText(echandle socket) {
  (void)socket;
  ReportMissing();
  return Socket_ErrorText(kWsaNotInitialised);
}
int MissingCreate(echandle *socket) {
  if (socket) *socket = 0;
  return ReportMissing();
}
int MissingDestroy(echandle *socket) {
  (void)socket;
  return ReportMissing();
}

// Entries are matched to fields by position alone, so their order must be that of
// TransportRowStruct. Some neighbours share a signature, such as NormalSelectAdd and
// NormalSelectRemove, and swapping those would still compile. An entry left out at the end would
// become a null pointer, and this row does not pass through RowIsComplete.
constexpr TransportRowStruct kNormalRow = {
    NormalSelectGetMaxSize,
    NormalSelectCopy,
    NormalSelectClear,
    NormalSelectAdd,
    NormalSelectRemove,
    NormalSelectIsSet,
    NormalWait,
    NormalSelectCreate,
    NormalSelectDestroy,
    NormalOpen,
    NormalIsOpen,
    NormalIsIncoming,
    NormalBind,
    NormalConnect,
    NormalListen,
    NormalAccept,
    NormalClose,
    NormalWrite,
    NormalRead,
    NormalGetPeerAddress,
    NormalGetLocalAddress,
    NormalGetRemoteAddress,
    NormalGetRemoteAddressString,
    NormalSetBlocking,
    NormalSetReuseAddress,
    NormalSetLinger,
    NormalSetBacklog,
    NormalSetSendBufferSize,
    NormalSetRecvBufferSize,
    NormalSetTimeouts,
    NormalGetBacklog,
    NormalGetSendBufferSize,
    NormalGetRecvBufferSize,
    NormalGetTimeouts,
    NormalResetStatistics,
    NormalGetTotals,
    NormalGetAverageRates,
    NormalGetPeakRates,
    NormalGetCurrentRates,
    NormalGetRateLimits,
    NormalSetRateLimits,
    NormalGetRecvLimitWait,
    NormalGetSendLimitWait,
    NormalGetLastError,
    NormalErrorText,
    NormalGetLastErrorText,
    NormalCreate,
    NormalDestroy,
};

// Must fill the same slots in the same order as kNormalRow. With a function in every slot, callers
// can use the UDT row before registration without testing for null.
constexpr TransportRowStruct kMissingRow = {
    MissingSelectGetMaxSize,
    MissingSelectCopy,
    MissingSelectClear,
    MissingSelectAdd,
    MissingSelectRemove,
    MissingSelectIsSet,
    MissingWait,
    MissingSelectCreate,
    MissingSelectDestroy,
    MissingOpen,
    MissingIsOpen,
    MissingIsIncoming,
    MissingBind,
    MissingConnect,
    MissingListen,
    MissingAccept,
    MissingClose,
    MissingWrite,
    MissingRead,
    MissingGetPeerAddress,
    MissingGetLocalAddress,
    MissingGetRemoteAddress,
    MissingGetRemoteAddressString,
    MissingSetBlocking,
    MissingSetReuseAddress,
    MissingSetLinger,
    MissingSetBacklog,
    MissingSetSendBufferSize,
    MissingSetRecvBufferSize,
    MissingSetTimeouts,
    MissingGetBacklog,
    MissingGetSendBufferSize,
    MissingGetRecvBufferSize,
    MissingGetTimeouts,
    MissingResetStatistics,
    MissingGetTotals,
    MissingGetAverageRates,
    MissingGetPeakRates,
    MissingGetCurrentRates,
    MissingGetRateLimits,
    MissingSetRateLimits,
    MissingGetRecvLimitWait,
    MissingGetSendLimitWait,
    MissingGetLastError,
    MissingErrorText,
    MissingGetLastErrorText,
    MissingCreate,
    MissingDestroy,
};

// Every entry of a row that is handed in must be set.
int RowIsComplete(const TransportRowStruct *row) {
  // Reads the row as an array of pointers, which works only while the struct holds nothing but
  // function pointers the size of a void pointer. The count comes from sizeof, so added entries
  // are covered: 48 pointers of 8 bytes make 384 bytes and thus 48 tests.
  const void *const *slots = reinterpret_cast<const void *const *>(row);
  for (size_t i = 0; i < sizeof(TransportRowStruct) / sizeof(void *); i++) {
    if (slots[i] == nullptr) return 0;
  }
  return 1;
}

}  // namespace

// The live table, writable because the UDT row changes at run time; the two constant rows it
// starts from stay as they are, and kMissingRow is copied in again on unregistering.
TransportRowStruct TransportInterface[kTransportRowCount] = {kNormalRow, kMissingRow};

// A wrong type or a row with a null entry is refused before anything is written, so the table
// stays as it was. A second registration replaces the first.
int Transport_RegisterRow(uint32_t type, const TransportRowStruct *row) {
  CORE_CHECK_POINTER(row);
  if (type != kTransportUDT) {
    Core_Print("Transport row %d cannot be replaced\n", type);
    return 0;
  }
  if (!RowIsComplete(row)) {
    Core_Print("Transport row %d is incomplete\n", type);
    return 0;
  }
  // Copies the whole row, so the caller's struct may go away afterwards, but its functions must
  // stay loaded. Pointers handed out by Transport_GetRow aim at this slot and see the new
  // functions. No lock is taken here, so no other thread should be calling through the row
  // meanwhile.
  TransportInterface[Transport_RowIndex(type)] = *row;
  return 1;
}

// Puts the failing entries back, so later calls print a message instead of reaching into the
// library. Sockets and sets made through the registered row should be destroyed first, as
// MissingDestroy and MissingSelectDestroy release nothing. Repeating the call changes nothing
// more; another type gets 0 without a message.
int Transport_UnregisterRow(uint32_t type) {
  if (type != kTransportUDT) return 0;
  TransportInterface[Transport_RowIndex(type)] = kMissingRow;
  return 1;
}

// Hands out the table's own slot, not a copy, so the pointer stays valid for the whole run and
// follows later register and unregister calls. The UDT row is handed out even before registration,
// so a result of 1 does not mean that transport is available.
int Transport_GetRow(uint32_t type, const TransportRowStruct **row) {
  CORE_CHECK_POINTER(row);
  *row = nullptr;
  // Tested before the index is computed, so Transport_RowIndex gets only the two known types. row
  // is already null on this path, so the caller does not keep an old pointer.
  if (type != kTransportNormal && type != kTransportUDT) {
    Core_Print("Unknown transport type %d\n", type);
    return 0;
  }
  *row = &TransportInterface[Transport_RowIndex(type)];
  return 1;
}
