// The tests' sockets over the platform layer's calls.
#include "tests/support/sockets.h"

#include "platform/socket.h"

namespace test_net {

// Turns the platform layer's calls, which return success and fill in an error code, into functions
// that return a handle or byte count, with -1 for failure. The functions that open a socket close
// it again if a later step fails, so a caller owns a handle only when it receives one. Error codes
// stay inside, except that Recv can tell a reset from other failures.
int TcpListen(uint16_t *port, int backlog, const uint8_t *address, uint16_t wanted) {
  int handle = -1, error = 0;
  if (!PlatformSocket_Open(kPlatformSocketStream, 6, &handle, &error)) return -1;
  PlatformSocket_SetReuseAddress(handle, 1, &error);
  uint8_t bound[4];
  uint32_t local = 0;
  // The order matters: with wanted 0 the port exists only after the bind, so the local name is
  // read last.
  if (!PlatformSocket_Bind(handle, address, wanted, &error) || !PlatformSocket_Listen(handle, backlog, &error) ||
      !PlatformSocket_GetLocalName(handle, bound, &local, &error)) {
    PlatformSocket_Close(handle, &error);
    return -1;
  }
  if (port) *port = static_cast<uint16_t>(local);
  return handle;
}

int TcpConnect(uint32_t port, const uint8_t *address) {
  int handle = -1, error = 0;
  if (!PlatformSocket_Open(kPlatformSocketStream, 6, &handle, &error)) return -1;
  if (!PlatformSocket_Connect(handle, address, port, &error)) {
    PlatformSocket_Close(handle, &error);
    return -1;
  }
  return handle;
}

int Accept(int listener) {
  int accepted = -1, error = 0;
  uint8_t peer[4];
  uint32_t port = 0;
  // The peer's address and port are required by the call but dropped here.
  return PlatformSocket_Accept(listener, &accepted, peer, &port, &error) ? accepted : -1;
}

int UdpOpen(const uint8_t *address, uint16_t *port) {
  int handle = -1, error = 0;
  if (!PlatformSocket_Open(kPlatformSocketDatagram, 17, &handle, &error)) return -1;
  if (!PlatformSocket_Bind(handle, address, 0, &error)) {
    PlatformSocket_Close(handle, &error);
    return -1;
  }
  // The bind asked for port 0, so the chosen port has to be read back from the socket.
  if (port) *port = LocalPort(handle);
  return handle;
}

void Close(int handle) {
  int error = 0;
  // A negative handle is skipped, so the -1 of a failed open can be passed in.
  if (handle >= 0) PlatformSocket_Close(handle, &error);
}

void SetAbortiveClose(int handle) {
  int error = 0;
  // Linger on with a time of zero makes the close drop unsent data and send a reset.
  PlatformSocket_SetLinger(handle, 1, 0, &error);
}

void ShutdownBoth(int handle) {
  int error = 0;
  PlatformSocket_Shutdown(handle, &error);
}

uint16_t LocalPort(int handle) {
  uint8_t address[4];
  uint32_t port = 0;
  int error = 0;
  PlatformSocket_GetLocalName(handle, address, &port, &error);
  return static_cast<uint16_t>(port);
}

bool WaitReadable(int handle, int timeoutMs) {
  PlatformPollEntry entry = {handle, kPlatformPollRead | kPlatformPollError, 0};
  int ready = 0, error = 0;
  // A poll that succeeds with nothing ready is a timeout and gives false.
  return PlatformSocket_Poll(&entry, 1, timeoutMs, &ready, &error) && ready > 0;
}

long Recv(int handle, void *buffer, size_t size, bool *reset) {
  if (reset) *reset = false;
  uint32_t got = 0;
  int error = 0;
  if (!PlatformSocket_Recv(handle, buffer, static_cast<uint32_t>(size), &got, &error)) {
    // Both builds compare with the same Winsock code, so tests need no platform case.
    if (reset) *reset = error == kWsaConnectionReset;
    return -1;
  }
  return static_cast<long>(got);
}

long Send(int handle, const void *data, size_t length) {
  uint32_t sent = 0;
  int error = 0;
  if (!PlatformSocket_Send(handle, data, static_cast<uint32_t>(length), &sent, &error)) return -1;
  return static_cast<long>(sent);
}

bool SendAll(int handle, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    // A send may take only part: of 10 bytes with 4 taken, the next round starts at offset 4 with
    // 6 left.
    long sent = Send(handle, text.data() + done, text.size() - done);
    // Zero counts as failure too, or the loop could spin without progress.
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

bool SendTo(int handle, uint32_t port, const void *data, size_t length, const uint8_t *address) {
  uint32_t sent = 0;
  int error = 0;
  // A datagram counts as sent only when its full length was taken.
  return PlatformSocket_SendTo(handle, address, port, data, static_cast<uint32_t>(length), &sent, &error) &&
         sent == length;
}

long RecvFrom(int handle, void *buffer, size_t size, uint8_t from[4], uint32_t *fromPort) {
  uint32_t got = 0, port = 0;
  uint8_t sender[4] = {};
  int error = 0;
  // On failure the caller's from and fromPort stay untouched.
  if (!PlatformSocket_RecvFrom(handle, buffer, static_cast<uint32_t>(size), &got, sender, &port, &error)) return -1;
  if (from) {
    for (int i = 0; i < 4; i++) from[i] = sender[i];
  }
  if (fromPort) *fromPort = port;
  return static_cast<long>(got);
}

}  // namespace test_net
