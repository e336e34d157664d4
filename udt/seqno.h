// Arithmetic of UDT's 31-bit sequence numbers (0 to 0x7FFFFFFE, then 0 again), and the
// library's own 15-bit pseudo-random generator that seeds socket ids, initial sequence numbers
// and the randomised rate decrease.
#pragma once
#include <cstdint>

constexpr int32_t kSeqNoLast = 0x7FFFFFFE;      // the largest sequence number
constexpr int32_t kSeqNoThreshold = 0x3FFFFFFF; // half the number space
constexpr int32_t kSeqNoModulus = 0x7FFFFFFF;   // count of distinct numbers

// Sign orders a and b across the wrap.
int32_t SeqNo_Compare(int32_t a, int32_t b);
// Count of numbers from a to b inclusive.
int32_t SeqNo_Length(int32_t a, int32_t b);
// Signed distance from a to b.
int32_t SeqNo_Offset(int32_t a, int32_t b);
int32_t SeqNo_Increment(int32_t a);
int32_t SeqNo_Decrement(int32_t a);

// The generator keeps one state per thread, as the platform runtime's generator does.
void UDTRandom_Seed(uint32_t seed);
// Next value, 0 to 32767.
int32_t UDTRandom_Next();
