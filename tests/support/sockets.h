// Sockets for the tests' own servers, clients and gateways, over the platform layer (BSD sockets
// on Linux, Winsock on Windows), so one fixture serves both builds. Handles are the platform's;
// -1 means none. Addresses are four bytes in network order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace test_net {

constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};
constexpr uint8_t kAny[4] = {0, 0, 0, 0};

// A TCP listener on the address and port (0: the system picks); its port through *port.
int TcpListen(uint16_t *port, int backlog = 16, const uint8_t *address = kLoopback, uint16_t wanted = 0);
// A blocking connection to the address and port.
int TcpConnect(uint32_t port, const uint8_t *address = kLoopback);
// The next pending connection, blocking (the accepted socket is blocking too).
int Accept(int listener);
// A datagram socket bound to the address, on a port the system picks.
int UdpOpen(const uint8_t *address = kLoopback, uint16_t *port = nullptr);

void Close(int handle);
// Ends the next close with a reset instead of an orderly close.
void SetAbortiveClose(int handle);
void ShutdownBoth(int handle);
uint16_t LocalPort(int handle);

// 1 when the socket became readable (data, end of stream, an error) within the time.
bool WaitReadable(int handle, int timeoutMs);
// The bytes read (> 0), 0 when the peer closed, -1 on an error (reset: true for a reset).
long Recv(int handle, void *buffer, size_t size, bool *reset = nullptr);
// Everything of the text, or false.
bool SendAll(int handle, const std::string &text);
long Send(int handle, const void *data, size_t length);
bool SendTo(int handle, uint32_t port, const void *data, size_t length, const uint8_t *address = kLoopback);
// One datagram: its length (-1 on an error) and its sender.
long RecvFrom(int handle, void *buffer, size_t size, uint8_t from[4] = nullptr, uint32_t *fromPort = nullptr);

}  // namespace test_net
