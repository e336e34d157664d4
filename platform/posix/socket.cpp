// BSD sockets behind the Winsock-shaped calls of the socket layer. Each failure comes back as a
// Winsock code (PlatformSocket_MapErrno); sockets are IPv4, close-on-exec, and never raise
// SIGPIPE (MSG_NOSIGNAL on every send).
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_backend.h"

#include <cstdio>
#include <cstring>

namespace {

// Wraps the system's socket calls so that callers deal in Winsock error codes and option numbers.
// Most calls run one system call, retry it where a signal may interrupt a transfer, and on failure
// pass errno through FailErrno and the error table; success returns 1. Options arrive as Winsock
// numbers and go through a second table before they reach the system. Further calls imitate select
// on top of poll, resolve names, and list local addresses and adapters from getifaddrs and the
// kernel's text files. No state is kept between calls: the caller holds the descriptor.
struct ErrnoMap {
  int Errno;
  int Code;
};

// Several errnos share one code, so a code cannot be turned back into its errno. EINPROGRESS maps
// to the same code as EAGAIN, so a non-blocking connect that has just begun reads as "would
// block".
constexpr ErrnoMap kErrnoMap[] = {
    {EAGAIN, kWsaWouldBlock},        {EINPROGRESS, kWsaWouldBlock},     {EALREADY, kWsaAlready},      {ECONNRESET, kWsaConnectionReset},
    {ECONNREFUSED, kWsaConnectionRefused},  {ETIMEDOUT, kWsaTimedOut},       {EADDRINUSE, kWsaAddressInUse},    {EADDRNOTAVAIL, kWsaAddressNotAvailable},
    {EAFNOSUPPORT, kWsaAddressFamilyNotSupported},  {EBADF, kWsaBadFile},           {ECONNABORTED, kWsaConnectionAborted},  {EDESTADDRREQ, kWsaDestinationRequired},
    {EFAULT, kWsaFault},        {EHOSTDOWN, kWsaHostDown},       {EHOSTUNREACH, kWsaHostUnreachable},  {EINTR, kWsaInterrupted},
    {EINVAL, kWsaInvalid},        {EISCONN, kWsaIsConnected},         {ELOOP, kWsaLoop},         {EMFILE, kWsaTooManyFiles},
    {ENFILE, kWsaTooManyFiles},        {EMSGSIZE, kWsaMessageSize},        {ENAMETOOLONG, kWsaNameTooLong},  {ENETDOWN, kWsaNetworkDown},
    {ENETRESET, kWsaNetworkReset},     {ENETUNREACH, kWsaNetworkUnreachable},     {ENOBUFS, kWsaNoBuffers},       {ENOMEM, kWsaNoBuffers},
    {ENOPROTOOPT, kWsaNoProtocolOption},   {ENOTCONN, kWsaNotConnected},        {ENOTEMPTY, kWsaNotEmpty},     {ENOTSOCK, kWsaNotSocket},
    {EOPNOTSUPP, kWsaOperationNotSupported},    {EPFNOSUPPORT, kWsaProtocolFamilyNotSupported},    {EPROTONOSUPPORT, kWsaProtocolNotSupported}, {EPROTOTYPE, kWsaProtocolType},
    {EPIPE, kWsaShutdown},         {ESHUTDOWN, kWsaShutdown},       {ESOCKTNOSUPPORT, kWsaSocketTypeNotSupported}, {ESTALE, kWsaStale},
    {ETOOMANYREFS, kWsaTooManyReferences},  {EUSERS, kWsaUsers},          {EACCES, kWsaAccess},        {EPERM, kWsaAccess},
    {EDQUOT, kWsaDiskQuota},        {EREMOTE, kWsaRemote},
};

// "Network subsystem call failed" for an errno without a Winsock counterpart.
constexpr int kUnmappedError = kWsaSystemCallFailure;

using platform_socket::Fail;
using platform_socket::MakeAddress;
using platform_socket::TakeAddress;

// Must directly follow the failed call, before anything else can change errno.
int FailErrno(int *error) { return Fail(error, PlatformSocket_MapErrno(errno)); }

}  // namespace

// Zero stays zero, so a value read from SO_ERROR can be passed in without a test for "no error".
int PlatformSocket_MapErrno(int error) {
  if (error == 0) return 0;
  // The table lists only EAGAIN. On Linux the two are equal; this line covers a system where they
  // differ.
  if (error == EWOULDBLOCK) return kWsaWouldBlock;
  for (const ErrnoMap &entry : kErrnoMap) {
    if (entry.Errno == error) return entry.Code;
  }
  return kUnmappedError;
}

int PlatformSocket_Open(int kind, int protocol, int *handle, int *error) {
  *handle = -1;
  // A kind that is neither stream nor datagram opens a raw socket, which the system usually grants
  // to privileged processes only.
  int type = kind == kPlatformSocketStream ? SOCK_STREAM : kind == kPlatformSocketDatagram ? SOCK_DGRAM : SOCK_RAW;
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return FailErrno(error);
  *handle = fd;
  return 1;
}

int PlatformSocket_Close(int handle, int *error) {
  // On Linux the descriptor is released even when close reports EINTR. Closing again could hit a
  // descriptor that another thread has just been given, so this counts as success.
  if (close(handle) != 0 && errno != EINTR) return FailErrno(error);
  return 1;
}

// Reads the flags first and changes one bit, so the other status flags of the descriptor survive.
int PlatformSocket_SetNonBlocking(int handle, int on, int *error) {
  int flags = fcntl(handle, F_GETFL, 0);
  if (flags < 0) return FailErrno(error);
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(handle, F_SETFL, flags) != 0) return FailErrno(error);
  return 1;
}

int PlatformSocket_Bind(int handle, const uint8_t address[4], uint32_t port, int *error) {
  sockaddr_in in = MakeAddress(address, port);
  if (bind(handle, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0) return FailErrno(error);
  return 1;
}

// On a non-blocking socket a connect still under way comes back as a failure with kWsaWouldBlock.
// The outcome can then be had from PlatformSocket_Poll and PlatformSocket_GetPendingError.
int PlatformSocket_Connect(int handle, const uint8_t address[4], uint32_t port, int *error) {
  sockaddr_in in = MakeAddress(address, port);
  int result;
  do {
    result = connect(handle, reinterpret_cast<sockaddr *>(&in), sizeof(in));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return FailErrno(error);
  return 1;
}

int PlatformSocket_Listen(int handle, int backlog, int *error) {
  if (listen(handle, backlog) != 0) return FailErrno(error);
  return 1;
}

// On Linux the accepted socket does not inherit the listener's non-blocking mode; a caller that
// wants it must set it on the new handle. *accepted stays -1 unless the call succeeds.
int PlatformSocket_Accept(int handle, int *accepted, uint8_t address[4], uint32_t *port, int *error) {
  *accepted = -1;
  sockaddr_in in;
  socklen_t length = sizeof(in);
  int fd;
  do {
    fd = accept4(handle, reinterpret_cast<sockaddr *>(&in), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailErrno(error);
  TakeAddress(in, address, port);
  *accepted = fd;
  return 1;
}

// Ends both directions but keeps the descriptor, which still has to go through
// PlatformSocket_Close.
int PlatformSocket_Shutdown(int handle, int *error) {
  if (shutdown(handle, SHUT_RDWR) != 0) return FailErrno(error);
  return 1;
}

// A stream may take fewer bytes than offered and still succeed, so the caller must look at *sent
// and send the rest.
int PlatformSocket_Send(int handle, const void *data, uint32_t length, uint32_t *sent, int *error) {
  *sent = 0;
  ssize_t result;
  do {
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which by default
    // ends the process. With it the call fails with EPIPE, reported as kWsaShutdown.
    result = send(handle, data, length, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return FailErrno(error);
  *sent = static_cast<uint32_t>(result);
  return 1;
}

// Success with *got at 0 means, for a stream and a size above 0, that the peer has finished
// sending.
int PlatformSocket_Recv(int handle, void *buffer, uint32_t size, uint32_t *got, int *error) {
  *got = 0;
  ssize_t result;
  do {
    result = recv(handle, buffer, size, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return FailErrno(error);
  *got = static_cast<uint32_t>(result);
  return 1;
}

int PlatformSocket_SendTo(int handle, const uint8_t address[4], uint32_t port, const void *data, uint32_t length,
                          uint32_t *sent, int *error) {
  *sent = 0;
  sockaddr_in in = MakeAddress(address, port);
  ssize_t result;
  do {
    result = sendto(handle, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&in), sizeof(in));
  } while (result < 0 && errno == EINTR);
  if (result < 0) return FailErrno(error);
  *sent = static_cast<uint32_t>(result);
  return 1;
}

// Uses recvmsg because its message flags tell whether the datagram was cut. In that case the call
// fails with *got at 0, and the rest of the datagram is gone.
int PlatformSocket_RecvFrom(int handle, void *buffer, uint32_t size, uint32_t *got, uint8_t address[4],
                            uint32_t *port, int *error) {
  *got = 0;
  sockaddr_in in;
  // Cleared so that the sender reads as zeros if the system supplies no address.
  memset(&in, 0, sizeof(in));
  iovec vector = {buffer, size};
  msghdr message;
  memset(&message, 0, sizeof(message));
  message.msg_name = &in;
  message.msg_namelen = sizeof(in);
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  ssize_t result;
  do {
    result = recvmsg(handle, &message, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return FailErrno(error);
  // Taken before the check for a cut datagram, so the caller learns the sender even then.
  TakeAddress(in, address, port);
  // A datagram cut to the buffer would look whole to the caller.
  if (message.msg_flags & MSG_TRUNC) return Fail(error, kPlatformSocketMessageTooLong);
  *got = static_cast<uint32_t>(result);
  return 1;
}

namespace {

// Pairs an option as Winsock numbers it with the level and name the system uses.
struct OptionMap {
  int WinsockLevel;
  int WinsockName;
  int Level;
  int Name;
};

// Only options whose value is a plain int belong here, because the two helpers below pass an int.
// Linger takes a struct and has its own call. For example, level 0xFFFF with name 0x1001 becomes
// SOL_SOCKET with SO_SNDBUF.
constexpr OptionMap kOptionMap[] = {
    {0xFFFF, 0x1, SOL_SOCKET, SO_DEBUG},          {0xFFFF, 0x4, SOL_SOCKET, SO_REUSEADDR},
    {0xFFFF, 0x8, SOL_SOCKET, SO_KEEPALIVE},      {0xFFFF, 0x10, SOL_SOCKET, SO_DONTROUTE},
    {0xFFFF, 0x20, SOL_SOCKET, SO_BROADCAST},     {0xFFFF, 0x100, SOL_SOCKET, SO_OOBINLINE},
    {0xFFFF, 0x1001, SOL_SOCKET, SO_SNDBUF},      {0xFFFF, 0x1002, SOL_SOCKET, SO_RCVBUF},
    {0xFFFF, 0x1007, SOL_SOCKET, SO_ERROR},       {0xFFFF, 0x1008, SOL_SOCKET, SO_TYPE},
    {0, 3, IPPROTO_IP, IP_MULTICAST_TTL},         {0, 4, IPPROTO_IP, IP_MULTICAST_LOOP},
    {0, 7, IPPROTO_IP, IP_TTL},                   {0, 8, IPPROTO_IP, IP_TOS},
    {6, 1, IPPROTO_TCP, TCP_NODELAY},
};

// Both numbers must match, since the same name number can occur under different levels. On false
// the outputs are left untouched.
bool MapOption(int level, int name, int *systemLevel, int *systemName) {
  for (const OptionMap &entry : kOptionMap) {
    if (entry.WinsockLevel == level && entry.WinsockName == name) {
      *systemLevel = entry.Level;
      *systemName = entry.Name;
      return true;
    }
  }
  return false;
}

int SetSystemOption(int handle, int level, int name, int value, int *error) {
  if (setsockopt(handle, level, name, &value, sizeof(value)) != 0) return FailErrno(error);
  return 1;
}

// The value of SO_ERROR is itself an errno, so it is translated like a failure; other values pass
// through unchanged.
int GetSystemOption(int handle, int level, int name, int32_t *value, int *error) {
  *value = 0;
  int v = 0;
  socklen_t length = sizeof(v);
  if (getsockopt(handle, level, name, &v, &length) != 0) return FailErrno(error);
  *value = level == SOL_SOCKET && name == SO_ERROR ? PlatformSocket_MapErrno(v) : v;
  return 1;
}

}  // namespace

// An option missing from the table is refused without a system call.
int PlatformSocket_SetOption(int handle, int level, int name, int32_t value, int *error) {
  int systemLevel = 0, systemName = 0;
  if (!MapOption(level, name, &systemLevel, &systemName)) return Fail(error, kWsaNoProtocolOption);
  return SetSystemOption(handle, systemLevel, systemName, value, error);
}

int PlatformSocket_GetOption(int handle, int level, int name, int32_t *value, int *error) {
  *value = 0;
  int systemLevel = 0, systemName = 0;
  if (!MapOption(level, name, &systemLevel, &systemName)) return Fail(error, kWsaNoProtocolOption);
  return GetSystemOption(handle, systemLevel, systemName, value, error);
}

int PlatformSocket_SetReuseAddress(int handle, int on, int *error) {
  return SetSystemOption(handle, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0, error);
}

int PlatformSocket_SetNoDelay(int handle, int on, int *error) {
  return SetSystemOption(handle, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, error);
}

// Turned on with 0 seconds, a later close drops unsent data and resets a TCP connection instead of
// ending it in the normal way.
int PlatformSocket_SetLinger(int handle, int on, int seconds, int *error) {
  linger value;
  value.l_onoff = on;
  value.l_linger = seconds;
  if (setsockopt(handle, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) != 0) return FailErrno(error);
  return 1;
}

int PlatformSocket_SetBufferSize(int handle, int send, int32_t bytes, int *error) {
  return SetSystemOption(handle, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, bytes, error);
}

// Linux doubles a requested size for its own bookkeeping and reports the doubled figure: after
// setting 8192 this typically gives 16384. Don't expect to read back what
// PlatformSocket_SetBufferSize was given.
int PlatformSocket_GetBufferSize(int handle, int send, int32_t *bytes, int *error) {
  return GetSystemOption(handle, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, bytes, error);
}

int PlatformSocket_SetMulticastInterface(int handle, const uint8_t address[4], int *error) {
  in_addr value;
  // The four bytes are already in network order, first part first, so they are copied without
  // conversion.
  memcpy(&value.s_addr, address, 4);
  if (setsockopt(handle, IPPROTO_IP, IP_MULTICAST_IF, &value, sizeof(value)) != 0) return FailErrno(error);
  return 1;
}

// The membership belongs to the socket and ends when that is closed. An interface of four zero
// bytes leaves the choice to the system.
int PlatformSocket_JoinMulticastGroup(int handle, const uint8_t group[4], const uint8_t interface[4], int *error) {
  ip_mreq request;
  memcpy(&request.imr_multiaddr.s_addr, group, 4);
  memcpy(&request.imr_interface.s_addr, interface, 4);
  if (setsockopt(handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) return FailErrno(error);
  return 1;
}

// After a bind to port 0 this tells which port the system chose.
int PlatformSocket_GetLocalName(int handle, uint8_t address[4], uint32_t *port, int *error) {
  sockaddr_in in;
  socklen_t length = sizeof(in);
  if (getsockname(handle, reinterpret_cast<sockaddr *>(&in), &length) != 0) return FailErrno(error);
  TakeAddress(in, address, port);
  return 1;
}

// A socket without a peer fails with kWsaNotConnected.
int PlatformSocket_GetPeerName(int handle, uint8_t address[4], uint32_t *port, int *error) {
  sockaddr_in in;
  socklen_t length = sizeof(in);
  if (getpeername(handle, reinterpret_cast<sockaddr *>(&in), &length) != 0) return FailErrno(error);
  TakeAddress(in, address, port);
  return 1;
}

// Two errors are kept apart: *pending is what happened on the socket, *error a failure to ask.
// Reading SO_ERROR also clears it, so a second call gives 0 unless something new has happened.
int PlatformSocket_GetPendingError(int handle, int *pending, int *error) {
  *pending = 0;
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return FailErrno(error);
  *pending = PlatformSocket_MapErrno(value);
  return 1;
}

// Runs one poll and translates its flags to select's three sets. A negative timeout waits without
// limit, and a timeout is a success with *ready at 0.
int PlatformSocket_Poll(PlatformPollEntry *entries, int count, int timeoutMs, int *ready, int *error) {
  *ready = 0;
  constexpr int kMaxEntries = 512;
  // The array below is of fixed size on the stack, so larger counts are refused rather than cut.
  if (count < 0 || count > kMaxEntries) return Fail(error, kPlatformSocketInvalid);
  pollfd polls[kMaxEntries];
  for (int i = 0; i < count; i++) {
    polls[i].fd = entries[i].Handle;
    polls[i].events = 0;
    if (entries[i].Events & kPlatformPollRead) polls[i].events |= POLLIN;
    if (entries[i].Events & kPlatformPollWrite) polls[i].events |= POLLOUT;
    // Only urgent data has to be asked for; poll reports POLLERR, POLLHUP and POLLNVAL without a
    // request.
    if (entries[i].Events & kPlatformPollError) polls[i].events |= POLLPRI;
    polls[i].revents = 0;
    entries[i].Returned = 0;
  }
  int result = poll(polls, static_cast<nfds_t>(count), timeoutMs);
  if (result < 0) {
    if (errno == EINTR) return 1;  // counts as a round with nothing ready
    return FailErrno(error);
  }
  int marked = 0;
  for (int i = 0; i < count; i++) {
    short r = polls[i].revents;
    // One descriptor that is not open fails the complete call. Entries before it may already have
    // Returned set, so the results are of use only on success.
    if (r & POLLNVAL) return Fail(error, kWsaNotSocket);
    int returned = 0;
    // select's rules: an error or hang-up makes a socket readable; a pending error keeps it
    // out of the write set (a refused connect is reported as an exception, not as writable).
    if (r & (POLLIN | POLLHUP | POLLERR)) returned |= kPlatformPollRead;
    if ((r & POLLOUT) && !(r & POLLERR)) returned |= kPlatformPollWrite;
    if (r & (POLLERR | POLLPRI)) returned |= kPlatformPollError;
    // Limits the answer to what was asked. A refused connect with POLLIN, POLLOUT and POLLERR
    // gives read and error; if write and error were asked for, just error remains.
    entries[i].Returned = returned & entries[i].Events;
    // Counts entries, not flags: a socket both readable and writable adds 1.
    if (entries[i].Returned) marked++;
  }
  *ready = marked;
  return 1;
}

// The official name is emptied first, so a failed lookup does not leave old text in the caller's
// buffer.
int PlatformSocket_Resolve(const char *name, char *official, int officialSize, uint8_t address[4], int *error) {
  if (official && officialSize > 0) official[0] = 0;
  addrinfo hints = platform_socket::ResolveHints();
  addrinfo *list = nullptr;
  int result = getaddrinfo(name, nullptr, &hints, &list);
  if (result != 0) {
    // The resolver has error numbers of its own, outside errno, so they cannot go through
    // FailErrno.
    switch (result) {
      case EAI_AGAIN: return Fail(error, kWsaTryAgain);
      case EAI_FAIL: return Fail(error, kWsaNoRecovery);
#ifdef EAI_NODATA
      case EAI_NODATA: return Fail(error, kWsaNoData);
#endif
      default: return Fail(error, kPlatformHostNotFound);
    }
  }
  if (!platform_socket::TakeResolved(list, name, official, officialSize, address)) {
    return Fail(error, kPlatformHostNotFound);
  }
  return 1;
}

// Returns 0 without an error code. With a size of 0 or less, name is not touched.
int PlatformSocket_GetHostName(char *name, int size) {
  if (size <= 0) return 0;
  if (gethostname(name, static_cast<size_t>(size)) != 0) {
    name[0] = 0;
    return 0;
  }
  // gethostname may leave a name that was cut to the buffer without its ending zero.
  name[size - 1] = 0;
  return 1;
}

// Lists the IPv4 addresses of interfaces that are up, at most capacity of them. Finding none is
// still a success with *count at 0.
int PlatformSocket_GetLocalAddresses(uint8_t (*addresses)[4], int capacity, int *count) {
  *count = 0;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  // Two passes: the interfaces that lead off the host first, loopback last.
  for (int pass = 0; pass < 2; pass++) {
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
      // getifaddrs gives a null address for an interface that has none.
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
      if (!(entry->ifa_flags & IFF_UP)) continue;
      bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      // Pass 0 takes the other interfaces and pass 1 loopback, so loopback is what a small
      // capacity drops first.
      if (loopback != (pass == 1)) continue;
      if (*count >= capacity) break;
      const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
      memcpy(addresses[*count], &in->sin_addr.s_addr, 4);
      (*count)++;
    }
  }
  freeifaddrs(list);
  return 1;
}

namespace {

// Gateways of an interface from /proc/net/route (default routes first, as "0.0.0.0" targets).
void ReadGateways(PlatformAdapter *adapter) {
  // The calling thread's own network namespace, which getifaddrs also reports; /proc/net is the
  // main thread's.
  FILE *file = fopen("/proc/thread-self/net/route", "re");
  // The fallback for a kernel without the per-thread path.
  if (!file) file = fopen("/proc/net/route", "re");
  if (!file) return;
  char line[512];
  // The first line holds the column headings.
  if (!fgets(line, sizeof(line), file)) {
    fclose(file);
    return;
  }
  while (fgets(line, sizeof(line), file) && adapter->GatewayCount < kPlatformAdapterGateways) {
    char name[64];
    unsigned destination = 0, gateway = 0, flags = 0;
    if (sscanf(line, "%63s %x %x %x", name, &destination, &gateway, &flags) != 4) continue;
    // Keeps routes of this adapter that go through a gateway; directly connected networks have a
    // gateway of 0.
    if (strcmp(name, adapter->Name) != 0 || gateway == 0 || !(flags & 0x2)) continue;
    uint8_t bytes[4];
    // On a little-endian machine the text 0101A8C0 is stored as bytes C0 A8 01 01 and printed as
    // 192, 168, 1 and 1.
    memcpy(bytes, &gateway, 4);  // the file holds the address in network order as a host word
    snprintf(adapter->Gateways[adapter->GatewayCount], sizeof(adapter->Gateways[0]), "%u.%u.%u.%u", bytes[0],
             bytes[1], bytes[2], bytes[3]);
    adapter->GatewayCount++;
  }
  fclose(file);
}

void ReadCarrier(PlatformAdapter *adapter) {
  // -1 means unknown and stays when the file is missing or cannot be read, as for an interface
  // that is down.
  adapter->Carrier = -1;
  char path[128];
  snprintf(path, sizeof(path), "/sys/class/net/%s/carrier", adapter->Name);
  FILE *file = fopen(path, "re");
  if (!file) return;
  int value = -1;
  if (fscanf(file, "%d", &value) == 1 && (value == 0 || value == 1)) adapter->Carrier = value;
  fclose(file);
}

}  // namespace

int PlatformSocket_GetAdapters(PlatformAdapter *adapters, int capacity, int *count, int *error) {
  *count = 0;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return FailErrno(error);
  for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
    // Each interface has one AF_PACKET entry however many IP addresses it has, so none is listed
    // twice and one without an address still appears.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if (entry->ifa_flags & IFF_LOOPBACK) continue;
    if (*count >= capacity) break;
    PlatformAdapter *adapter = &adapters[*count];
    // ReadGateways appends from GatewayCount, which has to start at 0. It and ReadCarrier look the
    // adapter up by Name, so that must be filled in before they run.
    memset(adapter, 0, sizeof(*adapter));
    snprintf(adapter->Name, sizeof(adapter->Name), "%s", entry->ifa_name);
    const sockaddr_ll *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
    // A shorter hardware address is not copied, which leaves Mac all zeros.
    if (link->sll_halen >= 6) memcpy(adapter->Mac, link->sll_addr, 6);
    ReadGateways(adapter);
    ReadCarrier(adapter);
    (*count)++;
  }
  freeifaddrs(list);
  return 1;
}
