// Test transports for the peer wire: an in-memory pipe row (registered in place of the UDT row
// while alive) that hands each read at most the bytes the test released, so any split of a byte
// stream can be forced; and connected loopback pairs over the real rows.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "BASE/trnsport.h"

struct PipeEnd {
  std::deque<uint8_t> Incoming;  // written by the other end, not yet read
  PipeEnd *Other = nullptr;
  int64_t Allowance = -1;  // bytes a read may still take; -1 no limit
  bool Open = true;
  bool Incoming_ = false;
  bool FailWrites = false;
  int64_t WriteRoom = -1;  // bytes a write may still take; -1 no limit
  std::vector<uint8_t> Written;  // everything this end wrote
};

// Registers the pipe row as the "UDT" row while alive; the previous row comes back after.
struct PipeRow {
  PipeRow();
  ~PipeRow();
  // Two transports joined by a pipe; the second reports itself incoming.
  void MakePair(TransportStruct **a, TransportStruct **b);
  static PipeEnd *End(TransportStruct *transport) { return reinterpret_cast<PipeEnd *>(transport->Socket); }
  TransportRowStruct Saved;
};

// A connected pair over a real row on 127.0.0.1, both ends non-blocking. false on failure.
bool MakeLoopbackPair(uint32_t type, TransportStruct **client, TransportStruct **server);
