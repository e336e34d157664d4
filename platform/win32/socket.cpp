// Winsock 2 behind the socket layer's calls. Failures are WSAGetLastError's own codes, which are
// the numbers the layer above reports, so nothing is mapped. Waiting is select, whose except set
// is where a refused connect shows: it is reported as readable and failed, never writable, as a
// socket in error is on Linux. Winsock is started once when the program loads.
#include "platform/socket.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <iphlpapi.h>

#include "platform/socket_backend.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// WSAStartup's outcome is kept, since an initialiser that runs at load has no caller to report to.
// FailLast, Resolve and GetHostName read it later, so a failed start shows up as the failure of
// the calls themselves.
const bool gStarted = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

using platform_socket::Fail;
using platform_socket::MakeAddress;
using platform_socket::TakeAddress;

// Has to run straight after the failing call: WSAGetLastError holds one code per thread, and
// another Winsock call in between may replace it.
int FailLast(int *error) { return Fail(error, gStarted ? WSAGetLastError() : kWsaNotInitialised); }

// Goes through uint32_t so the widening to pointer size fills with zeros. A direct cast of a
// negative int would copy its sign into the upper half on 64-bit Windows.
SOCKET Sock(int handle) { return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<uint32_t>(handle))); }

// A socket handle in an int word, as the layer above keeps it.
int TakeSocket(SOCKET s, int *handle, int *error) {
  if (s == INVALID_SOCKET) return FailLast(error);
  // SOCKET is as wide as a pointer, so a value above 2147483647 would not survive the int. Such a
  // socket is closed here because the caller gets no handle to close it with.
  if (static_cast<uintptr_t>(s) > INT32_MAX) {
    closesocket(s);
    return Fail(error, kWsaTooManyFiles);
  }
  // Not inherited by programs the client starts.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  *handle = static_cast<int>(s);
  return 1;
}

}  // namespace

int PlatformSocket_MapErrno(int error) { return error; }

int PlatformSocket_Open(int kind, int protocol, int *handle, int *error) {
  *handle = -1;
  // Any kind other than stream or datagram ends up as a raw socket; there is no error for an
  // unknown one.
  int type = kind == kPlatformSocketStream ? SOCK_STREAM : kind == kPlatformSocketDatagram ? SOCK_DGRAM : SOCK_RAW;
  // The flag makes the socket non-inheritable from its creation, so a process started by another
  // thread in the meantime can't pick it up. TakeSocket clears the flag again for accepted
  // sockets, which accept gives no such option for.
  SOCKET s = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return TakeSocket(s, handle, error);
}

int PlatformSocket_Close(int handle, int *error) {
  if (closesocket(Sock(handle)) != 0) return FailLast(error);
  return 1;
}

int PlatformSocket_SetNonBlocking(int handle, int on, int *error) {
  u_long mode = on ? 1 : 0;
  if (ioctlsocket(Sock(handle), FIONBIO, &mode) != 0) return FailLast(error);
  return 1;
}

int PlatformSocket_Bind(int handle, const uint8_t address[4], uint32_t port, int *error) {
  sockaddr_in in = MakeAddress(address, port);
  if (bind(Sock(handle), reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0) return FailLast(error);
  return 1;
}

int PlatformSocket_Connect(int handle, const uint8_t address[4], uint32_t port, int *error) {
  sockaddr_in in = MakeAddress(address, port);
  // On a non-blocking socket this fails with WSAEWOULDBLOCK while the attempt goes on, and the
  // code is passed up like any other failure. Callers have to tell it from a real one.
  if (connect(Sock(handle), reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0) return FailLast(error);
  return 1;
}

int PlatformSocket_Listen(int handle, int backlog, int *error) {
  if (listen(Sock(handle), backlog) != 0) return FailLast(error);
  return 1;
}

int PlatformSocket_Accept(int handle, int *accepted, uint8_t address[4], uint32_t *port, int *error) {
  *accepted = -1;
  sockaddr_in in;
  int length = sizeof(in);
  // The peer address is read further down, after TakeSocket has accepted the socket; on failure it
  // was never filled and the outputs for it stay untouched.
  SOCKET s = accept(Sock(handle), reinterpret_cast<sockaddr *>(&in), &length);
  if (!TakeSocket(s, accepted, error)) return 0;
  // An accepted socket inherits the listener's non-blocking mode here; callers expect blocking.
  u_long mode = 0;
  ioctlsocket(s, FIONBIO, &mode);
  TakeAddress(in, address, port);
  return 1;
}

int PlatformSocket_Shutdown(int handle, int *error) {
  // Ends both directions but keeps the handle, which still has to go through PlatformSocket_Close.
  if (shutdown(Sock(handle), SD_BOTH) != 0) return FailLast(error);
  return 1;
}

int PlatformSocket_Send(int handle, const void *data, uint32_t length, uint32_t *sent, int *error) {
  *sent = 0;
  // May take fewer bytes than offered on a non-blocking stream, so callers go on from the count in
  // sent rather than assume the whole length went out.
  int result = send(Sock(handle), static_cast<const char *>(data), static_cast<int>(length), 0);
  if (result == SOCKET_ERROR) return FailLast(error);
  *sent = static_cast<uint32_t>(result);
  return 1;
}

int PlatformSocket_Recv(int handle, void *buffer, uint32_t size, uint32_t *got, int *error) {
  *got = 0;
  // A result of 0 is a success with nothing in got: on a stream it means the peer has finished
  // sending, not that data is yet to come.
  int result = recv(Sock(handle), static_cast<char *>(buffer), static_cast<int>(size), 0);
  if (result == SOCKET_ERROR) return FailLast(error);
  *got = static_cast<uint32_t>(result);
  return 1;
}

int PlatformSocket_SendTo(int handle, const uint8_t address[4], uint32_t port, const void *data, uint32_t length,
                          uint32_t *sent, int *error) {
  *sent = 0;
  sockaddr_in in = MakeAddress(address, port);
  int result = sendto(Sock(handle), static_cast<const char *>(data), static_cast<int>(length), 0,
                      reinterpret_cast<sockaddr *>(&in), sizeof(in));
  if (result == SOCKET_ERROR) return FailLast(error);
  *sent = static_cast<uint32_t>(result);
  return 1;
}

// A datagram larger than the buffer fails with WSAEMSGSIZE, its rest discarded by the system.
int PlatformSocket_RecvFrom(int handle, void *buffer, uint32_t size, uint32_t *got, uint8_t address[4],
                            uint32_t *port, int *error) {
  *got = 0;
  sockaddr_in in;
  // recvfrom leaves the address unfilled on a connection-oriented socket; zeroing it first keeps
  // stack contents out of TakeAddress.
  memset(&in, 0, sizeof(in));
  int length = sizeof(in);
  int result = recvfrom(Sock(handle), static_cast<char *>(buffer), static_cast<int>(size), 0,
                        reinterpret_cast<sockaddr *>(&in), &length);
  if (result == SOCKET_ERROR) {
    // Read once into a local, since the code is both tested and reported. A cut-off datagram still
    // names its sender, while got stays 0 although the buffer was filled; other failures leave
    // address and port alone.
    int code = WSAGetLastError();
    if (code == WSAEMSGSIZE) TakeAddress(in, address, port);
    return Fail(error, code);
  }
  TakeAddress(in, address, port);
  *got = static_cast<uint32_t>(result);
  return 1;
}

namespace {

// The callers number options as Winsock 1.1 does; Winsock 2 renumbered the IP level's.
struct IpOption {
  int Old;
  int Now;
};
// Left is the number callers pass, right the constant of the Winsock 2 headers. The two ranges
// overlap: a caller's 4 means multicast loopback, but 4 is IP_TTL in Winsock 2, so an unmapped
// number could set a different option without an error.
constexpr IpOption kIpOptions[] = {
    {2, IP_MULTICAST_IF}, {3, IP_MULTICAST_TTL},   {4, IP_MULTICAST_LOOP}, {5, IP_ADD_MEMBERSHIP},
    {6, IP_DROP_MEMBERSHIP}, {7, IP_TTL},          {8, IP_TOS},            {9, IP_DONTFRAGMENT},
};

// Rewrites the name in place for the IP level and lets other levels through unchanged. An IP
// option outside the table gives false, which SetOption and GetOption turn into
// kWsaNoProtocolOption without asking the system.
bool MapOption(int level, int *name) {
  if (level != IPPROTO_IP) return true;
  for (const IpOption &option : kIpOptions) {
    if (option.Old == *name) {
      *name = option.Now;
      return true;
    }
  }
  return false;
}

}  // namespace

int PlatformSocket_SetOption(int handle, int level, int name, int32_t value, int *error) {
  if (!MapOption(level, &name)) return Fail(error, kWsaNoProtocolOption);
  if (setsockopt(Sock(handle), level, name, reinterpret_cast<const char *>(&value), sizeof(value)) != 0) {
    return FailLast(error);
  }
  return 1;
}

int PlatformSocket_GetOption(int handle, int level, int name, int32_t *value, int *error) {
  *value = 0;
  if (!MapOption(level, &name)) return Fail(error, kWsaNoProtocolOption);
  // The value was zeroed above because some options write fewer than four bytes; the bytes left
  // over then read as zero.
  int length = sizeof(*value);
  if (getsockopt(Sock(handle), level, name, reinterpret_cast<char *>(value), &length) != 0) return FailLast(error);
  return 1;
}

int PlatformSocket_SetReuseAddress(int handle, int on, int *error) {
  return PlatformSocket_SetOption(handle, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0, error);
}

int PlatformSocket_SetNoDelay(int handle, int on, int *error) {
  return PlatformSocket_SetOption(handle, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, error);
}

int PlatformSocket_SetLinger(int handle, int on, int seconds, int *error) {
  // Needs its own setsockopt call because SetOption carries a single int32_t. Both fields are 16
  // bits wide, so seconds has a range of 0 to 65535.
  linger value;
  value.l_onoff = static_cast<u_short>(on);
  value.l_linger = static_cast<u_short>(seconds);
  if (setsockopt(Sock(handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&value), sizeof(value)) != 0) {
    return FailLast(error);
  }
  return 1;
}

int PlatformSocket_SetBufferSize(int handle, int send, int32_t bytes, int *error) {
  return PlatformSocket_SetOption(handle, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, bytes, error);
}

int PlatformSocket_GetBufferSize(int handle, int send, int32_t *bytes, int *error) {
  return PlatformSocket_GetOption(handle, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, bytes, error);
}

int PlatformSocket_SetMulticastInterface(int handle, const uint8_t address[4], int *error) {
  in_addr value;
  memcpy(&value.s_addr, address, 4);
  // Calls setsockopt directly, as the constant is already Winsock 2's. Sent through SetOption, its
  // value 9 would be taken for the caller's 9 and mapped to IP_DONTFRAGMENT.
  if (setsockopt(Sock(handle), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char *>(&value), sizeof(value)) !=
      0) {
    return FailLast(error);
  }
  return 1;
}

int PlatformSocket_JoinMulticastGroup(int handle, const uint8_t group[4], const uint8_t local[4], int *error) {
  ip_mreq request;
  memcpy(&request.imr_multiaddr.s_addr, group, 4);
  memcpy(&request.imr_interface.s_addr, local, 4);
  // Direct for the same reason, and because the request is a pair of addresses: the group to join
  // and the local interface to join it on.
  if (setsockopt(Sock(handle), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char *>(&request),
                 sizeof(request)) != 0) {
    return FailLast(error);
  }
  return 1;
}

int PlatformSocket_GetLocalName(int handle, uint8_t address[4], uint32_t *port, int *error) {
  sockaddr_in in;
  int length = sizeof(in);
  // Fails with WSAEINVAL on a socket that is neither bound nor connected, as it has no local name
  // yet.
  if (getsockname(Sock(handle), reinterpret_cast<sockaddr *>(&in), &length) != 0) return FailLast(error);
  TakeAddress(in, address, port);
  return 1;
}

int PlatformSocket_GetPeerName(int handle, uint8_t address[4], uint32_t *port, int *error) {
  sockaddr_in in;
  int length = sizeof(in);
  if (getpeername(Sock(handle), reinterpret_cast<sockaddr *>(&in), &length) != 0) return FailLast(error);
  TakeAddress(in, address, port);
  return 1;
}

int PlatformSocket_GetPendingError(int handle, int *pending, int *error) {
  *pending = 0;
  int32_t value = 0;
  // Two errors are kept apart: the return value and error tell whether the query worked, pending
  // is what happened to the socket. Reading SO_ERROR also clears it, so a second call gives 0.
  if (!PlatformSocket_GetOption(handle, SOL_SOCKET, SO_ERROR, &value, error)) return 0;
  *pending = value;
  return 1;
}

int PlatformSocket_Poll(PlatformPollEntry *entries, int count, int timeoutMs, int *ready, int *error) {
  *ready = 0;
  // Each entry adds at most one socket to a set, so this limit keeps every set within its array.
  // FD_SET drops a socket without notice once the set is full.
  if (count < 0 || count > FD_SETSIZE) return Fail(error, kPlatformSocketInvalid);
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (int i = 0; i < count; i++) {
    entries[i].Returned = 0;
    SOCKET s = Sock(entries[i].Handle);
    if (entries[i].Events & kPlatformPollRead) FD_SET(s, &readable);
    if (entries[i].Events & kPlatformPollWrite) FD_SET(s, &writable);
    // Added whatever the entry asks for, so failures are noticed and at least one set is non-empty
    // even when all Events are 0.
    FD_SET(s, &failed);
  }
  if (count == 0) {
    // select refuses empty sets here; a wait without sockets is a sleep.
    if (timeoutMs > 0) Sleep(static_cast<DWORD>(timeoutMs));
    return 1;
  }
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. A timeout of 0
  // makes select return at once, and a negative one passes no timeval, which waits without limit.
  timeval wait;
  wait.tv_sec = timeoutMs / 1000;
  wait.tv_usec = (timeoutMs % 1000) * 1000;
  // Winsock ignores the first argument. The sets are rewritten to hold just the sockets that are
  // ready, which the loop below tests.
  int result = select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &wait);
  if (result == SOCKET_ERROR) return FailLast(error);
  int marked = 0;
  for (int i = 0; i < count; i++) {
    SOCKET s = Sock(entries[i].Handle);
    int returned = 0;
    if (FD_ISSET(s, &readable)) returned |= kPlatformPollRead;
    if (FD_ISSET(s, &writable)) returned |= kPlatformPollWrite;
    if (FD_ISSET(s, &failed)) returned = kPlatformPollRead | kPlatformPollError;
    // Keeps only the bits the caller asked for. Entries are counted here because select's own
    // result counts a socket once for each set it is in.
    entries[i].Returned = returned & entries[i].Events;
    if (entries[i].Returned) marked++;
  }
  *ready = marked;
  return 1;
}

int PlatformSocket_Resolve(const char *name, char *official, int officialSize, uint8_t address[4], int *error) {
  // Emptied before anything can fail, so a caller never reads an old name after an error.
  if (official && officialSize > 0) official[0] = 0;
  if (!gStarted) return Fail(error, kWsaNotInitialised);
  addrinfo hints = platform_socket::ResolveHints();
  addrinfo *list = nullptr;
  int result = getaddrinfo(name, nullptr, &hints, &list);
  // getaddrinfo returns its code directly, so WSAGetLastError isn't used. The four host lookup
  // codes pass through; any other becomes kPlatformHostNotFound.
  if (result != 0) return Fail(error, result == WSAHOST_NOT_FOUND || result == WSATRY_AGAIN ||
                                               result == WSANO_RECOVERY || result == WSANO_DATA
                                           ? result
                                           : kPlatformHostNotFound);
  if (!platform_socket::TakeResolved(list, name, official, officialSize, address)) {
    return Fail(error, kPlatformHostNotFound);
  }
  return 1;
}

int PlatformSocket_GetHostName(char *name, int size) {
  if (size <= 0) return 0;
  if (!gStarted || gethostname(name, size) != 0) {
    name[0] = 0;
    return 0;
  }
  // Ends the text even if the name filled the whole buffer.
  name[size - 1] = 0;
  return 1;
}

namespace {

// The adapter list of the IP Helper, grown until it fits.
bool ReadAdapters(std::vector<uint8_t> *buffer, int *error) {
  // On overflow GetAdaptersInfo writes the size it needs back here, and the next round allocates
  // that much. The list can grow between two calls, hence several tries, with a limit so the loop
  // ends.
  ULONG size = 16 * 1024;
  for (int tries = 0; tries < 4; tries++) {
    buffer->resize(size);
    ULONG result = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO *>(buffer->data()), &size);
    if (result == ERROR_SUCCESS) return true;
    // A machine without adapters is a success with an empty buffer, which callers must check
    // before reading a first record.
    if (result == ERROR_NO_DATA) {
      buffer->clear();
      return true;
    }
    if (result != ERROR_BUFFER_OVERFLOW) {
      if (error) *error = static_cast<int>(result);
      return false;
    }
  }
  if (error) *error = ERROR_BUFFER_OVERFLOW;
  return false;
}

bool ParseQuad(const char *text, uint8_t address[4]) {
  unsigned parts[4];
  char tail = 0;
  if (sscanf(text, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) return false;
  for (int i = 0; i < 4; i++) {
    if (parts[i] > 255) return false;
    address[i] = static_cast<uint8_t>(parts[i]);
  }
  return true;
}

}  // namespace

int PlatformSocket_GetLocalAddresses(uint8_t (*addresses)[4], int capacity, int *count) {
  *count = 0;
  std::vector<uint8_t> buffer;
  if (!ReadAdapters(&buffer, nullptr)) return 0;
  if (!buffer.empty()) {
    // The records and their Next pointers lie inside buffer, so it must not be resized or freed
    // during the walk.
    for (auto *adapter = reinterpret_cast<IP_ADAPTER_INFO *>(buffer.data()); adapter; adapter = adapter->Next) {
      for (IP_ADDR_STRING *ip = &adapter->IpAddressList; ip; ip = ip->Next) {
        uint8_t address[4];
        if (!ParseQuad(ip->IpAddress.String, address) || (address[0] | address[1] | address[2] | address[3]) == 0) {
          continue;
        }
        // A full array ends the walk as a success, and loopback is then left out too.
        if (*count >= capacity) return 1;
        memcpy(addresses[(*count)++], address, 4);
      }
    }
  }
  // The adapter list leaves loopback out; it comes last, as on the other systems.
  if (*count < capacity) {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    memcpy(addresses[(*count)++], loopback, 4);
  }
  return 1;
}

int PlatformSocket_GetAdapters(PlatformAdapter *adapters, int capacity, int *count, int *error) {
  *count = 0;
  std::vector<uint8_t> buffer;
  if (!ReadAdapters(&buffer, error)) return 0;
  if (buffer.empty()) return 1;
  // Adapters beyond capacity are dropped without an error.
  for (auto *info = reinterpret_cast<IP_ADAPTER_INFO *>(buffer.data()); info && *count < capacity; info = info->Next) {
    PlatformAdapter *adapter = &adapters[*count];
    memset(adapter, 0, sizeof(*adapter));
    snprintf(adapter->Name, sizeof(adapter->Name), "%s", info->AdapterName);
    // Shorter hardware addresses are not copied and leave Mac at the zeros set above.
    if (info->AddressLength >= 6) memcpy(adapter->Mac, info->Address, 6);
    for (IP_ADDR_STRING *gateway = &info->GatewayList;
         gateway && adapter->GatewayCount < kPlatformAdapterGateways; gateway = gateway->Next) {
      uint8_t address[4];
      if (!ParseQuad(gateway->IpAddress.String, address) || (address[0] | address[1] | address[2] | address[3]) == 0) {
        continue;
      }
      snprintf(adapter->Gateways[adapter->GatewayCount++], sizeof(adapter->Gateways[0]), "%s",
               gateway->IpAddress.String);
    }
    adapter->Carrier = -1;
    (*count)++;
  }
  return 1;
}
