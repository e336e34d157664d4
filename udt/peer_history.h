// Process-wide cache of each peer's last RTT and link capacity, keyed by IPv4 address, so
// that a new connection to the same host starts with them. Has its own mutex.
#pragma once
#include <cstdint>

constexpr int kPeerHistoryLimit = 1024;

struct PeerHistoryEntry {
  uint32_t Address;
  double Rtt;
  int32_t Bandwidth;
  PeerHistoryEntry *Next;
};

int PeerHistory_Init();
int PeerHistory_Exit();
// 1 with both values when the address is known; else 0 and the outputs untouched.
int PeerHistory_Lookup(uint32_t address, double *rtt, int32_t *bandwidth);
int PeerHistory_Update(uint32_t address, double rtt, int32_t bandwidth);
