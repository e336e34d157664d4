// Linux stand-in for the ICMP echo library: an unprivileged ICMP datagram ("ping") socket, or a
// raw ICMP socket where ping sockets are not allowed and the process may open raw ones. Replies,
// time-exceeded and unreachable answers come back with the Windows IP_STATUS numbering.
#pragma once
#include <cstdint>

constexpr uint32_t kIcmpStatusSuccess = 0;
constexpr uint32_t kIcmpStatusNetUnreachable = 11002;
constexpr uint32_t kIcmpStatusHostUnreachable = 11003;
constexpr uint32_t kIcmpStatusProtocolUnreachable = 11004;
constexpr uint32_t kIcmpStatusPortUnreachable = 11005;
constexpr uint32_t kIcmpStatusPacketTooBig = 11009;
constexpr uint32_t kIcmpStatusTimedOut = 11010;
constexpr uint32_t kIcmpStatusTtlExpiredTransit = 11013;
constexpr uint32_t kIcmpStatusTtlExpiredReassembly = 11014;
constexpr uint32_t kIcmpStatusGeneralFailure = 11050;

// Which kind of socket PlatformIcmp_Open may use.
constexpr int kPlatformIcmpAny = 0;       // the ping socket, else a raw socket
constexpr int kPlatformIcmpPingOnly = 1;
constexpr int kPlatformIcmpRawOnly = 2;

struct PlatformIcmpReply {
  uint8_t Address[4];  // who answered (the target, or the router that sent an error)
  uint32_t Status;
  uint32_t RoundTripMs;
  uint32_t Ttl;        // of the reply's IP header; 0 when unknown
  uint32_t DataSize;   // echoed bytes copied to the caller's buffer
};

// 1 with a socket; raw tells which kind it is. error holds errno of the last refusal otherwise.
int PlatformIcmp_Open(int mode, int *handle, int *raw, int *error);
int PlatformIcmp_Close(int handle);
// One echo. Returns 1 with a reply or an ICMP error answer in reply, 0 when nothing came within
// timeoutMs (status kIcmpStatusTimedOut), -1 when the request could not be sent (error = errno).
// ttl 0 keeps the system's default. Echoed data beyond dataSize is not copied.
int PlatformIcmp_Echo(int handle, int raw, const uint8_t address[4], uint32_t ttl, const void *request,
                      uint32_t requestSize, uint32_t timeoutMs, PlatformIcmpReply *reply, void *data,
                      uint32_t dataSize, int *error);
