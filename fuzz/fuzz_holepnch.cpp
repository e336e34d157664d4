// Hole-punching datagrams under hostile input: any bytes are decoded; an accepted datagram must
// be exactly 36 bytes, carry the marker and encode back to the same bytes.
#include <cstdint>
#include <cstring>

#include "BASE/holepnch.h"
#include "fuzz/fuzz_start.h"
#include "runtime/random.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Fuzz_StartQuietRuntime();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  static RandomStruct *random = [] {
    RandomStruct *created = nullptr;
    Random_Create(&created);
    return created;
  }();
  HolePunchDatagramStruct fields;
  if (!HolePunch_Decode(random, data, static_cast<uint32_t>(size), &fields)) return 0;
  if (size != kHolePunchDatagramSize || fields.Marker != kHolePunchMarker) __builtin_trap();
  uint8_t again[kHolePunchDatagramSize];
  HolePunch_Encode(random, &fields, again);
  if (memcmp(again, data, sizeof(again)) != 0) __builtin_trap();
  return 0;
}
