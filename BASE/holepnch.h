// Hole punching: once a minute per download, a 36-byte datagram to the relay its tracker named,
// sent from the UDP port under the UDT listener, so the home gateway keeps a way in open for
// incoming UDT peers. The relay sees the gateway's outside address and port of the sender.
#pragma once
#include <cstdint>

#include "net/sockets.h"
#include "runtime/core.h"

struct BaseStruct;
struct ManagerStruct;
struct RandomStruct;

constexpr uint32_t kHolePunchDatagramSize = 36;
constexpr uint32_t kHolePunchMarker = 0x4B4F5250;  // the relay checks this word after unscrambling
constexpr double kHolePunchInterval = 60.0;

struct HolePunchStruct {
  const char *ClassCheck;
  uint32_t Active;
  MutexStruct *Lock;
  RandomStruct *Random;
  SocketStruct *Socket;  // not owned; none while the manager has no UDT listener
  double Interval;
  ManagerStruct *Manager;
};

// The fields of one datagram, unscrambled.
struct HolePunchDatagramStruct {
  uint32_t Time;
  uint32_t Marker;
  uint8_t InfoHash[20];
  IPv4Address LANAddress;
  uint32_t Port;
};

int HolePunch_Create(HolePunchStruct **holePunch);
int HolePunch_Destroy(HolePunchStruct **holePunch);
int HolePunch_SetManager(HolePunchStruct *holePunch, ManagerStruct *manager);
int HolePunch_SetSocket(HolePunchStruct *holePunch, SocketStruct *socket);
// 1 when the flag changed, 0 when it already had this value.
int HolePunch_SetActive(HolePunchStruct *holePunch, uint32_t on);
// One tick for one download (its tracker holds the relay and the time of the last datagram):
// 1 when a datagram was handed to the socket, else 0.
int HolePunch_Process(HolePunchStruct *holePunch, BaseStruct *download);

// Builds the scrambled datagram of these fields (Time is sent plain and seeds the scrambling).
int HolePunch_Encode(RandomStruct *random, const HolePunchDatagramStruct *fields,
                     uint8_t datagram[kHolePunchDatagramSize]);
// Reads a received datagram back: 0 with a log line unless it is exactly 36 bytes with the marker.
int HolePunch_Decode(RandomStruct *random, const uint8_t *data, uint32_t length, HolePunchDatagramStruct *fields);
