// The socket layer over the platform's BSD sockets: records with their own last error in Winsock
// numbering, blocking calls built from non-blocking ones and a wait loop in slices of at most one
// second (so another thread's cancel flag ends them promptly), select sets of 64 handles,
// host names and this host's adapters. URLs and byte order: sockets_names.cpp; statistics and
// rate limits: sockstat.cpp.
#include "net/sockets.h"

#include "platform/clock.h"
#include "platform/socket.h"

// Wraps each system socket in a record holding its handle, mode, time-outs, cancel flag and last
// error. Calls return 1 or 0 and leave the reason for a failed system call in the record; a handle
// below 0 means closed. Blocking reads and connects wait in SelectLoop, which also serves
// Socket_Wait, while Socket_Accept polls by itself; all of them watch a cancel flag that another
// thread may set. Reads and writes first ask the rate limiter how much they may move and
// afterwards report what they moved. A record must be created and opened before it can carry data.
const char kSocketClassCheck[] = "socket.c";

namespace {

// Five minutes, for reading and connecting alike.
constexpr int32_t kDefaultTimeoutMs = 300000;
constexpr uint32_t kDefaultBacklog = 5;
constexpr uint32_t kAcceptPollMs = 10;
// The longest single poll, and so about the longest delay before SelectLoop notices a cancel.
constexpr int64_t kWaitSliceMs = 1000;
constexpr int kMaxAdapters = 32;
constexpr int kMaxLocalAddresses = 64;

// Counts Socket_Init calls not yet matched by Socket_Exit. Only the adapter queries depend on it.
int gStarted = 0;

struct ErrorRow {
  int32_t Code;
  const char *Text;
};

// Searched from the top by Socket_ErrorText, so the first row with a code wins.
constexpr ErrorRow kErrorTexts[] = {
    {0, "No Error"},
    {kWsaAccess, "Permission denied"},
    {kWsaAddressInUse, "Address already in use"},
    {kWsaAddressNotAvailable, "Cannot assign requested address"},
    {kWsaAddressFamilyNotSupported, "Address family not supported by protocol family"},
    {kWsaAlready, "Operation already in progress"},
    {kWsaBadFile, "Bad file number"},
    {10103, "Cancelled"},
    {kWsaConnectionAborted, "Software caused connection abort"},
    {kWsaConnectionRefused, "Connection refused"},
    {kWsaConnectionReset, "Connection reset by peer"},
    {kWsaDestinationRequired, "Destination address required"},
    {10101, "Graceful shutdown in progress"},
    {kWsaDiskQuota, "Disk quota"},
    {kWsaFault, "Bad address"},
    {kWsaHostDown, "Host is down"},
    {kWsaHostUnreachable, "No route to host"},
    {kWsaInProgress, "Operation now in progress"},
    {kWsaInterrupted, "Interrupted function call"},
    {kWsaInvalid, "Invalid argument"},
    {10104, "Invalid proctable"},
    {10105, "Invalid provider"},
    {kWsaIsConnected, "Socket is already connected"},
    {kWsaLoop, "Loop"},
    {kWsaTooManyFiles, "Too many open files"},
    {kWsaMessageSize, "Message too long"},
    {kWsaNameTooLong, "Name too long"},
    {kWsaNetworkDown, "Network is down"},
    {kWsaNetworkReset, "Network dropped connection on reset"},
    {kWsaNetworkUnreachable, "Network is unreachable"},
    {kWsaNoBuffers, "No buffer space available"},
    {10102, "No more"},
    {kWsaNoProtocolOption, "Bad protocol option"},
    {kWsaNotConnected, "Socket is not connected"},
    {kWsaNotEmpty, "Directory not empty"},
    {kWsaNotSocket, "Socket operation on non-socket"},
    {kWsaOperationNotSupported, "Operation not supported"},
    {kWsaProtocolFamilyNotSupported, "Protocol family not supported"},
    {kWsaProcessLimit, "Too many processes"},
    {kWsaProtocolNotSupported, "Protocol not supported"},
    {kWsaProtocolType, "Protocol wrong type for socket"},
    {10106, "Provider failed to init"},
    {10112, "Refused"},
    {kWsaRemote, "Remote"},
    {kWsaShutdown, "Cannot send after socket shutdown"},
    {kWsaSocketTypeNotSupported, "Socket type not supported"},
    {kWsaStale, "Stale"},
    {kWsaTimedOut, "Connection timed out"},
    {kWsaTooManyReferences, "Too many references"},
    {kWsaUsers, "Too many users"},
    {kWsaWouldBlock, "Resource temporarily unavailable"},
    {kWsaHostNotFound, "Host not found"},
    {kWsaNotInitialised, "Successful WSAStartup not yet performed"},
    {kWsaNoData, "Valid name, no data record of requested type"},
    {kWsaNoRecovery, "This is a non-recoverable error"},
    {10108, "Service not found"},
    {10107, "Network subsystem call failed"},
    {kWsaSystemNotReady, "Network subsystem is unavailable"},
    {kWsaTryAgain, "Non-authoritative host not found"},
    {10109, "Type not found"},
    {kWsaVersionNotSupported, "WINSOCK.DLL version out of range"},
    {10111, "Cancelled"},
    {10110, "No more"},
    {kWsaTimeout, "Timeout"},
};
// Adding or removing a row breaks the build until this number is changed too.
static_assert(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) == 64, "the error table has 64 rows");

// The error of the last failed call that had no record to keep it (the wait loop's own).
thread_local int32_t tLastError = 0;

void StoreError(SocketStruct *socket, int32_t code) {
  // A record without a handle reports "closed" whatever the call returned, for example when the
  // socket was closed while the call was under way.
  socket->LastError = socket->System < 0 ? kSocketErrorClosed : code;
}

// Gives back 0 so that a caller can store the error and return in one statement.
int FailWith(SocketStruct *socket, int code) {
  StoreError(socket, code);
  return 0;
}

// 0.0.0.2 is any address; 0.0.0.1 and 0.0.0.3 the broadcast address.
void MapAddress(const IPv4Address *in, uint8_t out[4]) {
  const uint8_t *b = in->Bytes;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && (b[3] == 1 || b[3] == 2 || b[3] == 3)) {
    uint8_t fill = b[3] == 2 ? 0 : 255;
    out[0] = out[1] = out[2] = out[3] = fill;
    return;
  }
  for (int i = 0; i < 4; i++) out[i] = b[i];
}

void ClearAddress(IPv4Address *address) {
  for (int i = 0; i < 4; i++) address->Bytes[i] = 0;
}

// The flag is written by one thread while another waits, hence the atomic load here and the
// matching release store below.
int32_t LoadCancel(const int32_t *cancel) { return __atomic_load_n(cancel, __ATOMIC_ACQUIRE); }
void StoreCancel(int32_t *cancel, int32_t value) { __atomic_store_n(cancel, value, __ATOMIC_RELEASE); }

uint32_t CountMembers(SocketSetStruct *set) { return set ? set->Count : 0; }

// The wait loop of Socket_Wait and the blocking calls. Rewrites every given set to its ready
// members; ready is the number of ready memberships.
int SelectLoop(const char *label, SocketSetStruct *readSet, SocketSetStruct *writeSet, SocketSetStruct *exceptSet,
               int32_t *cancel, uint32_t timeoutMs, uint32_t *ready) {
  *ready = 0;
  // Sets and events run in parallel: position 0 is read, 1 write and 2 error.
  SocketSetStruct *sets[3] = {readSet, writeSet, exceptSet};
  const int events[3] = {kPlatformPollRead, kPlatformPollWrite, kPlatformPollError};
  uint32_t members = CountMembers(readSet) + CountMembers(writeSet) + CountMembers(exceptSet);
  // With nothing to watch it returns at once with ready 0 and does not sit out the time-out.
  if (members == 0) return 1;
  // Room for three full sets, 3 x 64 = 192 entries.
  PlatformPollEntry entries[3 * kSocketSetSize];
  // Remembers which set each entry came from, so a ready handle goes back into the right one.
  int entrySet[3 * kSocketSetSize];
  int count = 0;
  for (int s = 0; s < 3; s++) {
    if (!sets[s]) continue;
    for (uint32_t i = 0; i < sets[s]->Count; i++) {
      entries[count].Handle = sets[s]->Handles[i];
      entries[count].Events = events[s];
      entries[count].Returned = 0;
      entrySet[count] = s;
      count++;
    }
  }
  // Signed and 64 bits wide: it must hold any 32-bit time-out and may drop below zero in the last
  // round.
  int64_t remaining = timeoutMs;
  int result = 0;
  for (;;) {
    // Only the value 1 cancels. The result is 1 with ready 0 and empty sets, just as for a
    // time-out, so callers look at the flag to tell the two apart.
    if (cancel && LoadCancel(cancel) == 1) {
      for (int s = 0; s < 3; s++) {
        if (sets[s]) sets[s]->Count = 0;
      }
      return 1;
    }
    // A time-out of 2500 ms is polled as 1000, 1000 and 500.
    int slice = static_cast<int>(remaining >= kWaitSliceMs ? kWaitSliceMs : remaining);
    int error = 0;
    // On failure the caller's sets still hold their original members, since they are rewritten
    // only after the loop.
    if (!PlatformSocket_Poll(entries, count, slice, &result, &error)) {
      tLastError = error;
      Core_Print("Select failed [%s: %s]\n", label, Socket_ErrorText(error));
      return 0;
    }
    // A whole slice is taken off even after a shorter poll; after the last 500 ms this gives -500
    // and ends the loop. A time-out of 0 therefore polls exactly once.
    remaining -= kWaitSliceMs;
    if (result > 0 || remaining <= 0) break;
    Platform_Sleep(0);  // between rounds only: a poll with no time left has nothing to yield for
  }
  // Can be emptied now because the entries hold copies of the handles.
  for (int s = 0; s < 3; s++) {
    if (sets[s]) sets[s]->Count = 0;
  }
  for (int i = 0; i < count; i++) {
    if (!entries[i].Returned) continue;
    SocketSetStruct *set = sets[entrySet[i]];
    // A set gets back at most the members it had, so this cannot run past its end.
    set->Handles[set->Count++] = entries[i].Handle;
  }
  *ready = static_cast<uint32_t>(result);
  return 1;
}

void SetSingle(SocketSetStruct *set, SocketStruct *socket) {
  set->Count = 1;
  set->Handles[0] = socket->System;
}

int HasHandle(SocketSetStruct *set, int handle) {
  for (uint32_t i = 0; i < set->Count; i++) {
    if (set->Handles[i] == handle) return 1;
  }
  return 0;
}

// Waits for the socket to become readable, as blocking Read and ReadIP do. 1 ready; 0 failed
// (the message logged and the last error set).
int WaitReadable(SocketStruct *socket, const char *label, const char *cancelled, const char *timedOut) {
  SocketSetStruct set;
  SetSingle(&set, socket);
  uint32_t ready = 0;
  // The signed time-out is read as unsigned: 0 means one immediate look, and -1 becomes 4294967295
  // ms, about 49 days.
  if (!SelectLoop(label, &set, nullptr, nullptr, &socket->Cancel, static_cast<uint32_t>(socket->ReadTimeout),
                  &ready)) {
    return FailWith(socket, tLastError);
  }
  if (ready != 0) return 1;
  // A cancelled wait leaves the last error at the 0 its callers set, whereas a time-out stores
  // kSocketErrorTimeout.
  if (LoadCancel(&socket->Cancel) == 1) {
    Core_PrintUncheckedFormat(cancelled);
  } else {
    StoreError(socket, kSocketErrorTimeout);
    Core_PrintUncheckedFormat(timedOut, socket->ReadTimeout);
  }
  // The cancel is used up here, so the next read waits normally.
  StoreCancel(&socket->Cancel, 0);
  return 0;
}

// The common frame of an operation on an open socket: 0 at once when closed, the last error
// cleared, then the system call; its failure is stored as the last error.
template <typename Call>
int OnOpenSocket(SocketStruct *socket, Call call) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  // A closed socket gives 0 without touching the last error, so an earlier error can still be
  // read.
  if (socket->System < 0) return 0;
  socket->LastError = 0;
  int error = 0;
  if (!call(socket->System, &error)) return FailWith(socket, error);
  return 1;
}

}  // namespace

// ---- start and stop -------------------------------------------------------------------------

int Socket_Init() {
  gStarted++;
  return 1;
}

int Socket_Exit() {
  // Never drops below 0, so an extra call cannot spoil a later Socket_Init.
  if (gStarted > 0) gStarted--;
  return 1;
}

// ---- records --------------------------------------------------------------------------------

int Socket_Create(SocketStruct **socket) {
  CORE_CHECK_POINTER(socket);
  SocketStruct *record = MEMORY_NEW(SocketStruct);
  record->ClassCheck = kSocketClassCheck;
  // 0 is a valid handle on BSD sockets, so closed has to be a negative value.
  record->System = -1;
  record->Blocking = 1;
  record->ReadTimeout = kDefaultTimeoutMs;
  record->ConnectTimeout = kDefaultTimeoutMs;
  // 0 lets Socket_Accept wait without a limit.
  record->AcceptTimeout = 0;
  record->Backlog = kDefaultBacklog;
  *socket = record;
  return 1;
}

// Closes the socket if needed and frees the record even when closing fails. The class mark is
// cleared before the memory is given back.
int Socket_Destroy(SocketStruct **socket) {
  CORE_CHECK_POINTER(socket);
  CORE_CHECK_HANDLE(*socket, kSocketClassCheck);
  if ((*socket)->System >= 0) Socket_Close(*socket);
  (*socket)->ClassCheck = nullptr;
  MEMORY_DELETE(*socket);
  return 1;
}

int Socket_Open(SocketStruct *socket, uint32_t protocol) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  if (socket->System >= 0) {
    Core_Print("Socket must be closed first!\n");
    return 0;
  }
  // A cancel left over from earlier use would otherwise end the first wait on the new socket.
  StoreCancel(&socket->Cancel, 0);
  // Assumes that a new system socket starts out blocking; the record must agree with the handle
  // because Socket_SetBlocking skips the system call when the mode seems unchanged.
  socket->Blocking = 1;
  socket->LastError = 0;
  // The cases below override only what differs from a datagram socket. 6, 17 and 1 are the IP
  // protocol numbers of TCP, UDP and ICMP.
  int kind = kPlatformSocketDatagram;
  int number = 0;
  switch (protocol) {
    case kSocketTCP: kind = kPlatformSocketStream; number = 6; break;
    case kSocketUDP: number = 17; break;
    case kSocketDatagram3: number = 3; break;
    case kSocketICMP: number = 1; break;
    case kSocketDatagram: case kSocketMulticast: number = 0; break;
    case kSocketRaw: kind = kPlatformSocketRaw; number = 0; break;
    default:
      Core_Print("Unknown socket protocol '%d'\n", protocol);
      socket->Protocol = 0;
      return 0;
  }
  int handle = -1;
  int error = 0;
  if (!PlatformSocket_Open(kind, number, &handle, &error)) {
    socket->Protocol = 0;
    // Set directly: the handle is still -1 here, so StoreError would replace the real reason with
    // "closed".
    socket->LastError = error;
    return 0;
  }
  socket->System = handle;
  socket->Protocol = protocol;
  Socket_ResetStatistics(socket);
  return 1;
}

int Socket_Close(SocketStruct *socket) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  // Closing a closed socket succeeds, so callers need not test first.
  if (socket->System < 0) return 1;
  int error = 0;
  int closed = PlatformSocket_Close(socket->System, &error);
  socket->Incoming = 0;
  // The handle is forgotten even when the system reports a failure, so it cannot be closed a
  // second time.
  socket->System = -1;
  if (!closed) {
    socket->LastError = error;
    return 0;
  }
  return 1;
}

int Socket_IsOpen(SocketStruct *socket) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  return socket->System >= 0 ? 1 : 0;
}

// Only records made by Socket_Accept carry the mark, and closing removes it.
int Socket_IsIncoming(SocketStruct *socket) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  return socket->System >= 0 && socket->Incoming == 1 ? 1 : 0;
}

int Socket_GetProtocol(SocketStruct *socket, uint32_t *code) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(code);
  *code = 0;
  if (socket->System < 0) return 0;
  *code = socket->Protocol;
  return 1;
}

// Meant to be called while another thread waits on the socket: 1 ends a read or connect at its
// next slice and an accept at its next poll.
void Socket_SetCancel(SocketStruct *socket, int32_t value) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  StoreCancel(&socket->Cancel, value);
}

int32_t Socket_GetCancel(SocketStruct *socket) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  return LoadCancel(&socket->Cancel);
}

// ---- connections and data -------------------------------------------------------------------

int Socket_Bind(SocketStruct *socket, const IPv4Address *address, uint32_t port) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(address);
  if (socket->System < 0) return 0;
  socket->LastError = 0;
  uint8_t mapped[4];
  MapAddress(address, mapped);
  int error = 0;
  if (!PlatformSocket_Bind(socket->System, mapped, port, &error)) return FailWith(socket, error);
  // The bound address goes into the remote fields, so Socket_GetRemoteAddress returns it until a
  // connect or a received datagram replaces it.
  for (int i = 0; i < 4; i++) socket->RemoteAddress.Bytes[i] = mapped[i];
  socket->RemotePort = port;
  return 1;
}

// A blocking connect is made from a non-blocking one plus a wait, which is what gives it a
// time-out and a cancel. On a non-blocking socket a result of 1 may only mean that the connect has
// begun.
int Socket_Connect(SocketStruct *socket, const IPv4Address *address, uint32_t port) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(address);
  if (socket->System < 0) return 0;
  socket->LastError = 0;
  // The counters belong to one connection, so they start again here.
  Socket_ResetStatistics(socket);
  uint8_t mapped[4];
  MapAddress(address, mapped);
  uint32_t blocking = socket->Blocking;
  int error = 0;
  if (blocking == 1 && !PlatformSocket_SetNonBlocking(socket->System, 1, &error)) return FailWith(socket, error);
  // "Would block" is the normal answer of a connect still under way; other errors end it at once.
  if (!PlatformSocket_Connect(socket->System, mapped, port, &error) && error != kSocketErrorWouldBlock) {
    if (blocking == 1) PlatformSocket_SetNonBlocking(socket->System, 0, nullptr);
    return FailWith(socket, error);
  }
  if (blocking != 1) {
    for (int i = 0; i < 4; i++) socket->RemoteAddress.Bytes[i] = mapped[i];
    socket->RemotePort = port;
    return 1;
  }
  // A finished connect shows up as writable and a failed one as an error, so both are watched.
  SocketSetStruct writeSet;
  SocketSetStruct exceptSet;
  SetSingle(&writeSet, socket);
  SetSingle(&exceptSet, socket);
  uint32_t ready = 0;
  int waited = SelectLoop("Connect", nullptr, &writeSet, &exceptSet, &socket->Cancel,
                          static_cast<uint32_t>(socket->ConnectTimeout), &ready);
  // The blocking mode comes back before the outcome is examined, so the returns below need not
  // restore it.
  PlatformSocket_SetNonBlocking(socket->System, 0, nullptr);
  if (!waited) return FailWith(socket, tLastError);
  if (ready == 0) {
    if (LoadCancel(&socket->Cancel) == 1) {
      Core_Print("Socket connect cancelled\n");
    } else {
      StoreError(socket, kSocketErrorTimeout);
      Core_Print("Socket connect timeout (%d)\n", socket->ConnectTimeout);
    }
    // Cleared after a time-out as well, so a cancel arriving late does not hit the next call.
    StoreCancel(&socket->Cancel, 0);
    return 0;
  }
  // Tested before the write set, because a failed connect may be reported in both.
  if (HasHandle(&exceptSet, socket->System)) {
    int pending = 0;
    PlatformSocket_GetPendingError(socket->System, &pending, nullptr);
    // The cause is asked of the system; if it has none to give, the connect counts as refused.
    return FailWith(socket, pending != 0 ? pending : kSocketErrorRefused);
  }
  if (!HasHandle(&writeSet, socket->System)) return 0;
  for (int i = 0; i < 4; i++) socket->RemoteAddress.Bytes[i] = mapped[i];
  socket->RemotePort = port;
  return 1;
}

int Socket_Listen(SocketStruct *socket) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  // Read at this moment, so Socket_SetBacklog has to come before this call to affect it.
  int backlog = static_cast<int>(socket->Backlog);
  return OnOpenSocket(socket, [backlog](int fd, int *error) { return PlatformSocket_Listen(fd, backlog, error); });
}

// Polls a non-blocking listener every 10 ms instead of using SelectLoop. On success the caller
// owns the new record, which has default time-outs and not the listener's.
int Socket_Accept(SocketStruct *listener, SocketStruct **newSocket) {
  CORE_CHECK_HANDLE(listener, kSocketClassCheck);
  CORE_CHECK_POINTER(newSocket);
  *newSocket = nullptr;
  if (listener->System < 0) return 0;
  listener->LastError = 0;
  uint32_t blocking = listener->Blocking;
  int error = 0;
  // Without this the system call itself could wait for a connection, and neither the cancel nor
  // the time-out would be seen.
  if (blocking == 1 && !PlatformSocket_SetNonBlocking(listener->System, 1, &error)) {
    return FailWith(listener, error);
  }
  int64_t remaining = listener->AcceptTimeout;
  // The flag is only read here, so after a cancel later accepts also end at once until it is set
  // to another value or the listener is opened again.
  while (LoadCancel(&listener->Cancel) != 1) {
    int handle = -1;
    uint8_t peer[4] = {0, 0, 0, 0};
    uint32_t port = 0;
    if (PlatformSocket_Accept(listener->System, &handle, peer, &port, &error)) {
      if (blocking == 1) PlatformSocket_SetNonBlocking(listener->System, 0, nullptr);
      SocketStruct *accepted = nullptr;
      Socket_Create(&accepted);
      accepted->System = handle;
      accepted->Incoming = 1;
      accepted->Protocol = listener->Protocol;
      for (int i = 0; i < 4; i++) accepted->RemoteAddress.Bytes[i] = peer[i];
      accepted->RemotePort = port;
      Socket_ResetStatistics(accepted);
      *newSocket = accepted;
      return 1;
    }
    // Any error other than "nothing waiting yet" ends the accept.
    if (error != kSocketErrorWouldBlock) {
      if (blocking == 1) PlatformSocket_SetNonBlocking(listener->System, 0, nullptr);
      return FailWith(listener, error);
    }
    // A non-blocking listener never waits for a connection.
    if (blocking != 1) return FailWith(listener, kSocketErrorWouldBlock);
    // With a time-out of 25 ms the budget runs 15, 5, -5, so the third empty poll ends the wait.
    if (listener->AcceptTimeout != 0) {
      remaining -= kAcceptPollMs;
      if (remaining < 0) {
        // Needs no test of the mode, since a non-blocking listener has returned above.
        PlatformSocket_SetNonBlocking(listener->System, 0, nullptr);
        return FailWith(listener, kSocketErrorTimeout);
      }
    }
    Platform_Sleep(kAcceptPollMs);
  }
  Core_Print("Socket accept cancelled\n");
  if (blocking == 1) PlatformSocket_SetNonBlocking(listener->System, 0, nullptr);
  return 0;
}

int Socket_Shutdown(SocketStruct *socket) {
  return OnOpenSocket(socket, [](int fd, int *error) { return PlatformSocket_Shutdown(fd, error); });
}

// May send less than asked, through the rate limit or the system, so the caller must go on from
// written. A result of 1 with written 0 means try again later.
int Socket_Write(SocketStruct *socket, const uint8_t *data, uint32_t length, uint32_t *written) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(written);
  *written = 0;
  if (socket->System < 0) return 0;
  socket->LastError = 0;
  // The allowance call may reduce length; at 0 nothing may be sent now, which is not an error.
  if (Socket_GetSendAllowance(socket, &length) && length == 0) return 1;
  if (length == 0) return 1;
  CORE_CHECK_POINTER(data);
  int error = 0;
  uint32_t sent = 0;
  if (!PlatformSocket_Send(socket->System, data, length, &sent, &error)) {
    // A full send buffer is a temporary state, so it counts as success with nothing written.
    if (error == kSocketErrorWouldBlock || error == kSocketErrorNoBuffers) return 1;
    return FailWith(socket, error);
  }
  *written = sent;
  Socket_CountSent(socket, sent);
  return 1;
}

// A result of 1 with read 0 means no data for now, while 0 means failure, time-out, cancel or the
// peer's close. In the last two cases the last error is 0.
int Socket_Read(SocketStruct *socket, uint8_t *buffer, uint32_t size, uint32_t *read) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(read);
  *read = 0;
  if (socket->System < 0) return 0;
  socket->LastError = 0;
  // Asked before waiting, so a used-up allowance returns at once instead of waiting for data it
  // may not take.
  if (Socket_GetRecvAllowance(socket, &size) && size == 0) return 1;
  if (size == 0) return 1;
  CORE_CHECK_POINTER(buffer);
  if (socket->Blocking == 1 &&
      !WaitReadable(socket, "Read", "Socket Read cancelled\n", "Socket Read timeout (%d)\n")) {
    return 0;
  }
  int error = 0;
  uint32_t got = 0;
  if (!PlatformSocket_Recv(socket->System, buffer, size, &got, &error)) {
    // A socket reported readable can still have nothing to give, and a non-blocking one often has
    // not.
    if (error == kSocketErrorWouldBlock) return 1;
    return FailWith(socket, error);
  }
  if (got == 0) return 0;  // the peer closed the connection
  *read = got;
  Socket_CountReceived(socket, got);
  return 1;
}

int Socket_SendTo(SocketStruct *socket, const IPv4Address *address, uint32_t port, const uint8_t *data,
                  uint32_t length, uint32_t *sent) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(sent);
  *sent = 0;
  if (socket->System < 0) return 0;
  socket->LastError = 0;
  // A datagram is never cut to the allowance: it waits for a second that has room for it.
  uint32_t allowed = length;
  // If 300 bytes are allowed and the datagram has 500, nothing goes out: the result is 1 with sent
  // 0.
  if (Socket_GetSendAllowance(socket, &allowed) && allowed < length) return 1;
  if (length > 0) CORE_CHECK_POINTER(data);
  uint8_t mapped[4];
  MapAddress(address, mapped);
  int error = 0;
  uint32_t moved = 0;
  if (!PlatformSocket_SendTo(socket->System, mapped, port, data, length, &moved, &error)) {
    if (error == kSocketErrorWouldBlock) return 1;
    return FailWith(socket, error);
  }
  *sent = moved;
  Socket_CountSent(socket, moved);
  return 1;
}

// Takes one datagram and its sender. As in Socket_Read, 1 with received 0 means nothing for now.
int Socket_ReadIP(SocketStruct *socket, IPv4Address *from, uint32_t *port, uint8_t *buffer, uint32_t size,
                  uint32_t *received) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(from);
  CORE_CHECK_POINTER(port);
  CORE_CHECK_POINTER(received);
  CORE_CHECK_POINTER(buffer);
  *received = 0;
  if (socket->System < 0) return 0;
  socket->LastError = 0;
  if (Socket_GetRecvAllowance(socket, &size) && size == 0) return 1;
  if (socket->Blocking == 1 &&
      !WaitReadable(socket, "ReadIP", "Socket ReadIP cancelled\n", "Socket ReadIP timeout (%d)\n")) {
    return 0;
  }
  int error = 0;
  uint32_t got = 0;
  uint8_t sender[4] = {0, 0, 0, 0};
  uint32_t senderPort = 0;
  if (!PlatformSocket_RecvFrom(socket->System, buffer, size, &got, sender, &senderPort, &error)) {
    StoreError(socket, error);
    // On a datagram socket a reset usually reports that an earlier send was rejected by its target
    // and says nothing about this socket, so it is cleared and treated as no data.
    if (error == kSocketErrorWouldBlock || error == kSocketErrorReset) {
      socket->LastError = 0;
      return 1;
    }
    return 0;
  }
  // An empty datagram also gives 0, but with a last error of 0.
  if (got == 0) return 0;
  IPv4Address raw;
  for (int i = 0; i < 4; i++) raw.Bytes[i] = sender[i];
  MapAddress(&raw, from->Bytes);
  *port = senderPort;
  // The remote fields follow the most recent sender, so Socket_GetRemoteAddress names whoever
  // wrote last.
  socket->RemoteAddress = *from;
  socket->RemotePort = senderPort;
  *received = got;
  Socket_CountReceived(socket, got);
  return 1;
}

// ---- options --------------------------------------------------------------------------------

int Socket_SetBlocking(SocketStruct *socket, uint32_t mode) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  uint32_t blocking = mode == 1 ? 1 : 0;
  // No system call when nothing changes, so this succeeds even on a closed socket.
  if (blocking == socket->Blocking) return 1;
  if (socket->System < 0) return 0;
  socket->LastError = 0;
  int error = 0;
  if (!PlatformSocket_SetNonBlocking(socket->System, blocking ? 0 : 1, &error)) return FailWith(socket, error);
  // Changed only after the system agreed, which keeps the record and the handle in step.
  socket->Blocking = blocking;
  return 1;
}

int Socket_SetOption(SocketStruct *socket, int32_t level, int32_t name, int32_t value) {
  return OnOpenSocket(socket, [=](int fd, int *error) { return PlatformSocket_SetOption(fd, level, name, value, error); });
}

// value is 0 whenever the socket is closed.
int Socket_GetOption(SocketStruct *socket, int32_t level, int32_t name, int32_t *value) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(value);
  *value = 0;
  if (socket->System < 0) return 0;
  socket->LastError = 0;
  int error = 0;
  if (!PlatformSocket_GetOption(socket->System, level, name, value, &error)) return FailWith(socket, error);
  return 1;
}

int Socket_SetReuseAddress(SocketStruct *socket, uint32_t on) {
  // Only 1 switches the option on; other values switch it off.
  return OnOpenSocket(socket, [on](int fd, int *error) { return PlatformSocket_SetReuseAddress(fd, on == 1, error); });
}

// Nagle's algorithm on means TCP_NODELAY off.
int Socket_SetNagle(SocketStruct *socket, uint32_t on) {
  return OnOpenSocket(socket, [on](int fd, int *error) { return PlatformSocket_SetNoDelay(fd, on == 1 ? 0 : 1, error); });
}

int Socket_SetLinger(SocketStruct *socket, uint32_t on, uint32_t seconds) {
  int flag = on == 1 ? 1 : 0;
  // Only the low 16 bits of the time count: 65537 seconds become 1.
  int time = static_cast<int>(seconds & 0xFFFF);
  return OnOpenSocket(socket, [=](int fd, int *error) { return PlatformSocket_SetLinger(fd, flag, time, error); });
}

// send picks the buffer: 1 for sending, 0 for receiving.
static int SetBuffer(SocketStruct *socket, int send, uint32_t bytes) {
  int32_t value = static_cast<int32_t>(bytes);
  return OnOpenSocket(socket, [=](int fd, int *error) { return PlatformSocket_SetBufferSize(fd, send, value, error); });
}

static int GetBuffer(SocketStruct *socket, int send, uint32_t *bytes) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(bytes);
  *bytes = 0;
  if (socket->System < 0) return 0;
  socket->LastError = 0;
  int error = 0;
  // The system reports a signed number, so it goes through a local before it reaches the caller's
  // unsigned one.
  int32_t value = 0;
  if (!PlatformSocket_GetBufferSize(socket->System, send, &value, &error)) return FailWith(socket, error);
  *bytes = static_cast<uint32_t>(value);
  return 1;
}

int Socket_SetSendBufferSize(SocketStruct *socket, uint32_t bytes) { return SetBuffer(socket, 1, bytes); }
int Socket_GetSendBufferSize(SocketStruct *socket, uint32_t *bytes) { return GetBuffer(socket, 1, bytes); }
int Socket_SetRecvBufferSize(SocketStruct *socket, uint32_t bytes) { return SetBuffer(socket, 0, bytes); }
int Socket_GetRecvBufferSize(SocketStruct *socket, uint32_t *bytes) { return GetBuffer(socket, 0, bytes); }

int Socket_SetBacklog(SocketStruct *socket, uint32_t backlog) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  // 0 asks for the default, so a stored backlog is never 0.
  socket->Backlog = backlog == 0 ? kDefaultBacklog : backlog;
  return 1;
}

// The reverse of the setter: the default is reported as 0, and so is a backlog explicitly set to
// 5.
int Socket_GetBacklog(SocketStruct *socket, uint32_t *backlog) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(backlog);
  *backlog = socket->Backlog == kDefaultBacklog ? 0 : socket->Backlog;
  return 1;
}

// The values are read when a wait begins, so a wait under way keeps its old limit. For accepting,
// 0 means no limit, whereas for reading and connecting it means a single immediate check.
int Socket_SetTimeouts(SocketStruct *socket, int32_t readMs, int32_t connectMs, int32_t acceptMs) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  socket->ReadTimeout = readMs;
  socket->ConnectTimeout = connectMs;
  socket->AcceptTimeout = acceptMs;
  return 1;
}

int Socket_GetTimeouts(SocketStruct *socket, int32_t *readMs, int32_t *connectMs, int32_t *acceptMs) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(readMs);
  CORE_CHECK_POINTER(connectMs);
  CORE_CHECK_POINTER(acceptMs);
  *readMs = socket->ReadTimeout;
  *connectMs = socket->ConnectTimeout;
  *acceptMs = socket->AcceptTimeout;
  return 1;
}

int Socket_SetMulticastInterface(SocketStruct *socket, const IPv4Address *address) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(address);
  if (socket->System < 0) return 0;
  socket->LastError = 0;
  uint8_t mapped[4];
  MapAddress(address, mapped);
  int error = 0;
  if (!PlatformSocket_SetMulticastInterface(socket->System, mapped, &error)) return FailWith(socket, error);
  return 1;
}

int Socket_JoinMulticastGroup(SocketStruct *socket, const IPv4Address *group, const IPv4Address *interface) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(group);
  CORE_CHECK_POINTER(interface);
  if (socket->System < 0) return 0;
  socket->LastError = 0;
  uint8_t mappedGroup[4];
  uint8_t mappedInterface[4];
  MapAddress(group, mappedGroup);
  MapAddress(interface, mappedInterface);
  int error = 0;
  if (!PlatformSocket_JoinMulticastGroup(socket->System, mappedGroup, mappedInterface, &error)) {
    return FailWith(socket, error);
  }
  return 1;
}

// ---- addresses ------------------------------------------------------------------------------

// The socket's own or its peer's address as the system reports it now.
static int AskName(SocketStruct *socket, IPv4Address *address, uint32_t *port, bool peer) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(port);
  ClearAddress(address);
  *port = 0;
  if (socket->System < 0) return 0;
  socket->LastError = 0;
  int error = 0;
  int asked = peer ? PlatformSocket_GetPeerName(socket->System, address->Bytes, port, &error)
                   : PlatformSocket_GetLocalName(socket->System, address->Bytes, port, &error);
  if (!asked) return FailWith(socket, error);
  return 1;
}

int Socket_GetLocalAddress(SocketStruct *socket, IPv4Address *address, uint32_t *port) {
  return AskName(socket, address, port, false);
}

int Socket_GetPeerAddress(SocketStruct *socket, IPv4Address *address, uint32_t *port) {
  return AskName(socket, address, port, true);
}

// Returns what the record remembers without asking the system, so it also works after the socket
// was closed.
int Socket_GetRemoteAddress(SocketStruct *socket, IPv4Address *address, uint32_t *port) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(address);
  CORE_CHECK_POINTER(port);
  *address = socket->RemoteAddress;
  *port = socket->RemotePort;
  return 1;
}

int Socket_GetRemoteAddressString(SocketStruct *socket, char *text, uint32_t size) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  CORE_CHECK_POINTER(text);
  const uint8_t *b = socket->RemoteAddress.Bytes;
  String_Format(text, static_cast<int>(size), "%d.%d.%d.%d:%d", b[0], b[1], b[2], b[3], socket->RemotePort);
  return 1;
}

// ---- select sets and waiting ----------------------------------------------------------------

int SocketSet_Create(SocketSetStruct **set) {
  CORE_CHECK_POINTER(set);
  *set = MEMORY_NEW(SocketSetStruct);
  return 1;
}

int SocketSet_Destroy(SocketSetStruct **set) {
  CORE_CHECK_POINTER(set);
  // A set that was never created is accepted.
  if (*set) MEMORY_DELETE(*set);
  return 1;
}

int SocketSet_GetMaxSize(SocketSetStruct *set, uint32_t *capacity) {
  CORE_CHECK_POINTER(set);
  CORE_CHECK_POINTER(capacity);
  *capacity = kSocketSetSize;
  return 1;
}

int SocketSet_Copy(SocketSetStruct *destination, SocketSetStruct *source) {
  CORE_CHECK_POINTER(destination);
  CORE_CHECK_POINTER(source);
  *destination = *source;
  return 1;
}

// Only the count is reset; handles beyond it are never read. Needed before refilling a set that
// Socket_Wait has reduced.
int SocketSet_Clear(SocketSetStruct *set) {
  CORE_CHECK_POINTER(set);
  set->Count = 0;
  return 1;
}

// 0 for a null or closed socket. The set stores the bare handle, so a socket closed later stays in
// it, and adding one twice makes two members. A full set stays as it is and the result is still 1.
int SocketSet_Add(SocketSetStruct *set, SocketStruct *socket) {
  CORE_CHECK_POINTER(set);
  if (socket == nullptr) return 0;
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  if (socket->System < 0) return 0;
  if (set->Count < kSocketSetSize) set->Handles[set->Count++] = socket->System;
  return 1;
}

// Works by the current handle, so a socket has to be removed before it is closed.
int SocketSet_Remove(SocketSetStruct *set, SocketStruct *socket) {
  CORE_CHECK_POINTER(set);
  if (socket == nullptr) return 0;
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  if (socket->System < 0) return 0;
  for (uint32_t i = 0; i < set->Count; i++) {
    if (set->Handles[i] != socket->System) continue;
    // Closes the gap by moving later handles down one place, which keeps their order. Only the
    // first match is removed.
    for (uint32_t j = i + 1; j < set->Count; j++) set->Handles[j - 1] = set->Handles[j];
    set->Count--;
    break;
  }
  return 1;
}

// After Socket_Wait this tells whether the socket was ready, because only ready members remain.
int SocketSet_IsSet(SocketSetStruct *set, SocketStruct *socket) {
  CORE_CHECK_POINTER(set);
  if (socket == nullptr) return 0;
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  if (socket->System < 0) return 0;
  return HasHandle(set, socket->System);
}

// The sets are both input and output, so they must be filled again before the next wait. cancel
// may be null; when it is used, it stays set and clearing it is up to its owner.
int Socket_Wait(SocketSetStruct *readSet, SocketSetStruct *writeSet, SocketSetStruct *exceptSet, int32_t *cancel,
                uint32_t timeoutMs, uint32_t *ready) {
  CORE_CHECK_POINTER(ready);
  return SelectLoop("Wait", readSet, writeSet, exceptSet, cancel, timeoutMs, ready);
}

// ---- errors ---------------------------------------------------------------------------------

int32_t Socket_GetLastError(SocketStruct *socket) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  return socket->LastError;
}

// The texts are constants, so the caller may keep the pointer and must not free it. An unknown
// code is logged with its number, since the returned text does not contain it.
const char *Socket_ErrorText(int32_t code) {
  for (const ErrorRow &row : kErrorTexts) {
    if (row.Code == code) return row.Text;
  }
  Core_Print("\nUnknown (%d) (0x%.8X)\n", code, code);
  return "Unknown error code";
}

const char *Socket_GetLastErrorText(SocketStruct *socket) {
  CORE_CHECK_HANDLE(socket, kSocketClassCheck);
  return Socket_ErrorText(socket->LastError);
}

// ---- host names and URLs --------------------------------------------------------------------

int Socket_ResolveHost(HostEntryStruct *entry, const char *name) {
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(name);
  // The whole entry is cleared first, so a failed lookup does not leave an earlier host in it.
  for (char &c : entry->Name) c = 0;
  ClearAddress(&entry->Address);
  entry->Port = 0;
  // A dotted address is taken as it is, without a name lookup that could take time or fail.
  if (String_ToIPv4(name, entry->Address.Bytes)) {
    String_CopyN(entry->Name, name, sizeof(entry->Name));
    return 1;
  }
  if (name[0] == 0) return 0;
  int error = 0;
  if (!PlatformSocket_Resolve(name, entry->Name, sizeof(entry->Name), entry->Address.Bytes, &error)) {
    // There is no socket record to hold the error, so it goes into the thread's own variable.
    tLastError = error;
    return 0;
  }
  return 1;
}

// ---- this host and its adapters -------------------------------------------------------------

static int IsPrivate(const uint8_t *b) {
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

// Returns the first private address in the platform's order. A host with only public addresses
// gives 0 and 0.0.0.0.
int Socket_GetLANAddress(IPv4Address *address) {
  CORE_CHECK_POINTER(address);
  ClearAddress(address);
  uint8_t list[kMaxLocalAddresses][4];
  int count = 0;
  if (!PlatformSocket_GetLocalAddresses(list, kMaxLocalAddresses, &count)) return 0;
  for (int i = 0; i < count; i++) {
    if (!IsPrivate(list[i])) continue;
    for (int k = 0; k < 4; k++) address->Bytes[k] = list[i][k];
    return 1;
  }
  return 0;
}

// The list is read anew for each call, so an index can mean another address after the network has
// changed. Counting up from 0 until the result is 0 visits them all.
int Socket_GetLocalAddressByIndex(uint32_t index, IPv4Address *address) {
  CORE_CHECK_POINTER(address);
  ClearAddress(address);
  uint8_t list[kMaxLocalAddresses][4];
  int count = 0;
  if (!PlatformSocket_GetLocalAddresses(list, kMaxLocalAddresses, &count)) return 0;
  if (index >= static_cast<uint32_t>(count)) return 0;
  for (int k = 0; k < 4; k++) address->Bytes[k] = list[index][k];
  return 1;
}

namespace {

// The adapter list for one query; the caller frees it. 0 when adapters cannot be listed.
int ReadAdapters(PlatformAdapter **list, int *count) {
  *list = nullptr;
  *count = 0;
  if (gStarted == 0) return 0;
  // Sized for the full 32 adapters and not for the number found, so FreeAdapters can work out the
  // same size without being told.
  int64_t bytes = static_cast<int64_t>(sizeof(PlatformAdapter)) * kMaxAdapters;
  PlatformAdapter *adapters = static_cast<PlatformAdapter *>(Memory_Alloc(bytes, 1, CORE_SITE));
  int error = 0;
  if (!PlatformSocket_GetAdapters(adapters, kMaxAdapters, count, &error)) {
    Core_Print("Unable to get Adapter info (%d)\n", error);
    // Freed here because the caller's pointer is still null and the caller returns without
    // freeing.
    Memory_Free(adapters, bytes, 1, CORE_SITE);
    return 0;
  }
  *list = adapters;
  return 1;
}

void FreeAdapters(PlatformAdapter *list) {
  Memory_Free(list, static_cast<int64_t>(sizeof(PlatformAdapter)) * kMaxAdapters, 1, CORE_SITE);
}

}  // namespace

int Socket_GetAdapterMAC(uint32_t adapter, uint8_t *mac, int size) {
  CORE_CHECK_POINTER(mac);
  // Checked before the array is cleared, since six bytes are written whatever the size says.
  if (size != 6) {
    CORE_FAIL("MAC addresses are 6 bytes in length (%d)\n", size);
  }
  for (int i = 0; i < 6; i++) mac[i] = 0;
  PlatformAdapter *list = nullptr;
  int count = 0;
  if (!ReadAdapters(&list, &count)) return 0;
  int found = adapter < static_cast<uint32_t>(count);
  // An index past the end leaves the address at zeros, and the list is still freed below.
  if (found) {
    for (int i = 0; i < 6; i++) mac[i] = list[adapter].Mac[i];
  }
  FreeAdapters(list);
  return found;
}

int Socket_GetAdapterName(uint32_t adapter, char *text, int size) {
  CORE_CHECK_POINTER(text);
  // Gives an empty text on every failure; a size of 0 leaves no room even for the terminator.
  if (size > 0) text[0] = 0;
  PlatformAdapter *list = nullptr;
  int count = 0;
  if (!ReadAdapters(&list, &count)) return 0;
  int found = adapter < static_cast<uint32_t>(count);
  if (found) String_CopyN(text, list[adapter].Name, size);
  FreeAdapters(list);
  return found;
}

int Socket_GetAdapterGateway(uint32_t adapter, uint32_t gateway, char *text, int size) {
  CORE_CHECK_POINTER(text);
  if (size > 0) text[0] = 0;
  PlatformAdapter *list = nullptr;
  int count = 0;
  if (!ReadAdapters(&list, &count)) return 0;
  // The adapter index is tested first, because the second test reads that adapter's entry.
  int found = adapter < static_cast<uint32_t>(count) && gateway < static_cast<uint32_t>(list[adapter].GatewayCount);
  if (found) String_CopyN(text, list[adapter].Gateways[gateway], size);
  FreeAdapters(list);
  return found;
}

// The result tells whether the state is known and connected what it is. The link state decides
// when the platform reports one; otherwise the first gateway does.
int Socket_IsAdapterConnected(uint32_t adapter, uint32_t *connected) {
  CORE_CHECK_POINTER(connected);
  *connected = 0;
  PlatformAdapter *list = nullptr;
  int count = 0;
  if (!ReadAdapters(&list, &count)) return 0;
  if (adapter >= static_cast<uint32_t>(count)) {
    FreeAdapters(list);
    return 0;
  }
  int carrier = list[adapter].Carrier;
  char gateway[16];
  String_CopyN(gateway, list[adapter].GatewayCount > 0 ? list[adapter].Gateways[0] : "", sizeof(gateway));
  int hasGateway = list[adapter].GatewayCount > 0;
  FreeAdapters(list);
  // A negative value means the link state is not known.
  if (carrier >= 0) {
    *connected = carrier == 1 ? 1 : 0;
    return 1;
  }
  // With neither a link state nor a gateway there is nothing to judge by.
  if (!hasGateway) return 0;
  uint8_t bytes[4] = {0, 0, 0, 0};
  String_ToIPv4(gateway, bytes);
  *connected = bytes[0] != 0 ? 1 : 0;
  return 1;
}
