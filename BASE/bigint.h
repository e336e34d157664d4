// Signed multi-precision integers for the Diffie-Hellman exchange of message stream encryption
// and the manager's key cache. The numbers met are at most 768 bits with 160-bit exponents.
// Magnitudes are 32-bit limbs, least significant first; after every operation the top used limb
// is non-zero and 0 limbs is the value 0. Null or foreign handles are fatal reports.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BigIntStruct {
  const char *ClassCheck;
  uint32_t *Limbs;
  int32_t Capacity;  // limbs allocated; the allocation holds one limb more
  int32_t Used;
  uint32_t Negative;
};

int BigInt_Open(BigIntStruct **x);
int BigInt_Close(BigIntStruct **x);
// Capacity at least limbs (rounded up to a multiple of 64); the value is kept.
int BigInt_Reserve(BigIntStruct *x, int32_t limbs);
int BigInt_Normalize(BigIntStruct *x);
int BigInt_SetZero(BigIntStruct *x);
int BigInt_SetWord(BigIntStruct *x, uint32_t word);
int BigInt_Copy(BigIntStruct *destination, const BigIntStruct *source);
// n big-endian bytes as a non-negative value; n = 0 gives 0.
int BigInt_FromBytes(BigIntStruct *x, const uint8_t *bytes, int32_t n);
// Hexadecimal digits after an optional "-"; the first other character ends the number. 0 (and
// the value 0) for a null text or one without digits.
int BigInt_FromHex(BigIntStruct *x, const char *text);
// The magnitude's significant bytes, most significant first (nothing for 0); 0 when they do not
// fit in size. Callers that need a fixed width pad with leading zeros themselves.
int BigInt_ToBytes(const BigIntStruct *x, uint8_t *buffer, int32_t size, int32_t *written);
int32_t BigInt_BitLength(const BigIntStruct *x);
int32_t BigInt_ByteLength(const BigIntStruct *x);
int32_t BigInt_WordBitLength(uint32_t word);
// 0 for a negative index or one beyond the used limbs.
int BigInt_TestBit(const BigIntStruct *x, int32_t bit);
int BigInt_CompareMagnitude(const BigIntStruct *a, const BigIntStruct *b);
// out = a + b over n limbs; 0 when n is below 1.
int BigInt_AddLimbs(uint32_t *out, const uint32_t *a, const uint32_t *b, int32_t n, uint32_t *carry);
int BigInt_AddMagnitude(BigIntStruct *r, const BigIntStruct *a, const BigIntStruct *b);
// abs(a) - abs(b); 0 when a has fewer used limbs than b, or a smaller magnitude.
int BigInt_SubMagnitude(BigIntStruct *r, const BigIntStruct *a, const BigIntStruct *b);
int BigInt_Add(BigIntStruct *r, const BigIntStruct *a, const BigIntStruct *b);
int BigInt_Sub(BigIntStruct *r, const BigIntStruct *a, const BigIntStruct *b);
// Magnitude shifted, sign of a kept; r may be a. A right shift that leaves nothing gives 0.
int BigInt_ShiftLeft(BigIntStruct *r, const BigIntStruct *a, int32_t bits);
int BigInt_ShiftRight(BigIntStruct *r, const BigIntStruct *a, int32_t bits);
// r = abs(a) x abs(b); r may be a or b. scratch is working room owned by the caller.
int BigInt_Mul(BigIntStruct *scratch, BigIntStruct *r, const BigIntStruct *a, const BigIntStruct *b);
// r = abs(a) mod abs(m), non-negative; r may be a. 0 (with a log line) for m = 0.
int BigInt_Mod(BigIntStruct *scratch, BigIntStruct *r, const BigIntStruct *a, const BigIntStruct *m);
// r = abs(base)^exponent mod m, by the right-to-left binary method (exponent 0 gives 1). Odd
// moduli use Montgomery multiplication; the results are those of multiply-then-reduce. 0 (with a
// log line) for m = 0. r must not be one of the operands.
int BigInt_ModExp(BigIntStruct *r, const BigIntStruct *base, const BigIntStruct *exponent, const BigIntStruct *m);
