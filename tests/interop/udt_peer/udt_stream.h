// The stream of the UDT interop and benchmark protocol, shared by the peer built on the UDT
// library (udt_peer.cpp), our benchmark side (bench/udt_ours.cpp) and the interop test:
// a u64 length, then that many bytes of a seeded pattern; the reader answers with the
// FNV-1a-64 of what it read. Move is bool(uint8_t *bytes, size_t count) and moves all count
// bytes or fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint64_t kUDTStreamHashStart = 0xcbf29ce484222325ull;
constexpr size_t kUDTStreamBlock = 1 << 20;

inline uint64_t UDTStream_Hash(uint64_t h, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

inline void UDTStream_Fill(uint32_t *x, uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    *x = *x * 1664525u + 1013904223u;
    p[i] = static_cast<uint8_t>(*x >> 24);
  }
}

template <typename Move>
bool UDTStream_Send(Move send, uint64_t length, uint32_t seed, uint64_t *hash) {
  if (!send(reinterpret_cast<uint8_t *>(&length), 8)) return false;
  std::vector<uint8_t> block(kUDTStreamBlock);
  uint64_t h = kUDTStreamHashStart;
  for (uint64_t done = 0; done < length;) {
    size_t n = static_cast<size_t>(length - done < block.size() ? length - done : block.size());
    UDTStream_Fill(&seed, block.data(), n);
    h = UDTStream_Hash(h, block.data(), n);
    if (!send(block.data(), n)) return false;
    done += n;
  }
  *hash = h;
  return true;
}

template <typename Move>
bool UDTStream_Receive(Move receive, uint64_t *length, uint64_t *hash) {
  if (!receive(reinterpret_cast<uint8_t *>(length), 8)) return false;
  std::vector<uint8_t> block(kUDTStreamBlock);
  uint64_t h = kUDTStreamHashStart;
  for (uint64_t done = 0; done < *length;) {
    size_t n = static_cast<size_t>(*length - done < block.size() ? *length - done : block.size());
    if (!receive(block.data(), n)) return false;
    h = UDTStream_Hash(h, block.data(), n);
    done += n;
  }
  *hash = h;
  return true;
}
