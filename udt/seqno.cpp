// Sequence-number arithmetic for the UDT engine and its buffers, and the 15-bit generator.
// The comparisons work on the distance taken with 64-bit arithmetic so that the ISN - 1 of
// a fresh connection (-1) compares like any other number.
#include "udt/seqno.h"

static int64_t Distance(int32_t a, int32_t b) {
  int64_t d = static_cast<int64_t>(a) - static_cast<int64_t>(b);
  return d < 0 ? -d : d;
}

int32_t SeqNo_Compare(int32_t a, int32_t b) {
  if (Distance(a, b) < kSeqNoThreshold) return static_cast<int32_t>(static_cast<int64_t>(a) - b);
  return static_cast<int32_t>(static_cast<int64_t>(b) - a);
}

int32_t SeqNo_Length(int32_t a, int32_t b) {
  uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  if (a <= b) return static_cast<int32_t>(ub - ua + 1u);
  return static_cast<int32_t>(ub - ua + static_cast<uint32_t>(kSeqNoModulus) + 1u);
}

int32_t SeqNo_Offset(int32_t a, int32_t b) {
  int64_t d = static_cast<int64_t>(b) - a;
  if (Distance(a, b) < kSeqNoThreshold) return static_cast<int32_t>(d);
  if (a < b) return static_cast<int32_t>(d - kSeqNoModulus);
  return static_cast<int32_t>(d + kSeqNoModulus);
}

int32_t SeqNo_Increment(int32_t a) { return a == kSeqNoLast ? 0 : a + 1; }

int32_t SeqNo_Decrement(int32_t a) { return a == 0 ? kSeqNoLast : a - 1; }

static thread_local uint32_t gRandomNext = 1;

void UDTRandom_Seed(uint32_t seed) { gRandomNext = seed; }

int32_t UDTRandom_Next() {
  gRandomNext = gRandomNext * 1103515245u + 12345u;
  return static_cast<int32_t>((gRandomNext / 65536u) % 32768u);
}
