// Multi-precision integers of the key exchange. Additions, shifts and comparisons work limb by
// limb; multiplication is word-wise schoolbook, remainders use long division by words, and the
// modular power of an odd modulus (the key exchange's prime) runs in Montgomery form, so a
// 768-bit power with a 160-bit exponent costs well under a millisecond.
#include "BASE/bigint.h"

#include <cstring>
#include <vector>

// Stores each number as a sign flag and an array of 32-bit limbs, least significant first, where
// Used counts the limbs in use and Capacity those reserved. Arithmetic mostly copies the operands
// into vectors, computes there and writes back through StoreVector and StoreLimbs, which trim
// leading zero limbs and clear the sign of zero. That is why a result may usually be the same
// object as an operand. BigInt_ModExp picks the Montgomery path for an odd modulus and the plain
// multiply-and-reduce path for an even one; both rely on ReduceVector for their first reductions.
static const char kBigIntTag[] = "bigint.c";
// Capacity grows in steps of this many limbs, so small growth seldom needs a new block.
constexpr int32_t kBigIntReserveStep = 64;
constexpr int kLimbBits = 32;

typedef std::vector<uint32_t> LimbVector;

// Bit length of each byte value.
static constexpr uint8_t kByteBits[256] = {
    0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

// Private keys and secrets live here: storage goes back cleared.
static void FreeLimbs(BigIntStruct *x) {
  // The block holds Capacity + 1 limbs, so the clearing and the size handed back both count the
  // extra one. Used is left alone: BigInt_Reserve relies on that when it swaps the storage.
  if (x->Limbs != nullptr) {
    memset(x->Limbs, 0, (static_cast<size_t>(x->Capacity) + 1) * sizeof(uint32_t));
    Memory_Free(x->Limbs, (static_cast<int64_t>(x->Capacity) + 1) * sizeof(uint32_t), 1, CORE_SITE);
    x->Limbs = nullptr;
  }
  x->Capacity = 0;
}

int BigInt_Open(BigIntStruct **x) {
  CORE_CHECK_POINTER(x);
  BigIntStruct *created = MEMORY_NEW(BigIntStruct);
  created->ClassCheck = kBigIntTag;
  *x = created;
  return 1;
}

int BigInt_Close(BigIntStruct **x) {
  CORE_CHECK_POINTER(x);
  BigIntStruct *doomed = *x;
  CORE_CHECK_HANDLE(doomed, kBigIntTag);
  FreeLimbs(doomed);
  // The tag is removed before the memory goes back, so the released object no longer carries a
  // valid class mark.
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *x = nullptr;
  return 1;
}

// Makes room for at least this many limbs while keeping value, Used and sign; it never shrinks.
// Any pointer taken from Limbs earlier may be stale afterwards.
int BigInt_Reserve(BigIntStruct *x, int32_t limbs) {
  CORE_CHECK_HANDLE(x, kBigIntTag);
  if (limbs <= x->Capacity) return 1;
  // Rounds up to a multiple of 64: 1 gives 64, 65 gives 128.
  int32_t capacity = (limbs + kBigIntReserveStep - 1) / kBigIntReserveStep * kBigIntReserveStep;
  auto *fresh = static_cast<uint32_t *>(
      Memory_Alloc((static_cast<int64_t>(capacity) + 1) * sizeof(uint32_t), 1, CORE_SITE));
  if (x->Used > 0) memcpy(fresh, x->Limbs, static_cast<size_t>(x->Used) * sizeof(uint32_t));
  // The old limbs must be copied before this call wipes them, and Capacity is set after it because
  // it resets the field to 0.
  FreeLimbs(x);
  x->Limbs = fresh;
  x->Capacity = capacity;
  return 1;
}

// Restores the form the other functions count on: the top limb in use is non-zero, and zero has
// Used 0 and no sign. BigInt_BitLength reads only the top limb and would give a wrong length
// otherwise.
int BigInt_Normalize(BigIntStruct *x) {
  CORE_CHECK_HANDLE(x, kBigIntTag);
  while (x->Used > 0 && x->Limbs[x->Used - 1] == 0) x->Used--;
  if (x->Used == 0) x->Negative = 0;
  return 1;
}

// Stores n limbs as the magnitude of x (sign kept, normalised). limbs may not point into x.
static void StoreLimbs(BigIntStruct *x, const uint32_t *limbs, int32_t n) {
  while (n > 0 && limbs[n - 1] == 0) n--;
  // Reserving may free the old storage of x, which is why the source must lie outside it.
  BigInt_Reserve(x, n);
  if (n > 0) memcpy(x->Limbs, limbs, static_cast<size_t>(n) * sizeof(uint32_t));
  x->Used = n;
  if (n == 0) x->Negative = 0;
}

// The sign is set first so that StoreLimbs can still clear it when the magnitude turns out to be
// zero.
static void StoreVector(BigIntStruct *x, const LimbVector &limbs, uint32_t negative) {
  x->Negative = negative;
  StoreLimbs(x, limbs.data(), static_cast<int32_t>(limbs.size()));
}

// Returns a copy, so the result object may be overwritten while its operands are still needed.
static LimbVector Magnitude(const BigIntStruct *x) { return LimbVector(x->Limbs, x->Limbs + x->Used); }

int BigInt_SetZero(BigIntStruct *x) {
  CORE_CHECK_HANDLE(x, kBigIntTag);
  x->Used = 0;
  x->Negative = 0;
  return 1;
}

int BigInt_SetWord(BigIntStruct *x, uint32_t word) {
  CORE_CHECK_HANDLE(x, kBigIntTag);
  x->Negative = 0;
  StoreLimbs(x, &word, 1);
  return 1;
}

int BigInt_Copy(BigIntStruct *destination, const BigIntStruct *source) {
  CORE_CHECK_HANDLE(destination, kBigIntTag);
  CORE_CHECK_HANDLE(source, kBigIntTag);
  // Copying a number onto itself would hand StoreLimbs a pointer into its own target.
  if (destination == source) return 1;
  destination->Negative = source->Negative;
  StoreLimbs(destination, source->Limbs, source->Used);
  return 1;
}

// Reads an unsigned number with the most significant byte first. The bytes 01 02 03 04 05 give
// limb 0 = 0x02030405 and limb 1 = 0x01. A count of zero or less gives zero, and bytes may then be
// null.
int BigInt_FromBytes(BigIntStruct *x, const uint8_t *bytes, int32_t n) {
  CORE_CHECK_HANDLE(x, kBigIntTag);
  if (n > 0) CORE_CHECK_POINTER(bytes);
  if (n < 0) n = 0;
  BigInt_Reserve(x, (8 * n + 16) / kLimbBits + 1);
  int32_t limbs = (n + 3) / 4;
  // The bytes are merged in with OR, so leftovers of the previous value have to go first.
  for (int32_t i = 0; i < limbs; i++) x->Limbs[i] = 0;
  for (int32_t i = 0; i < n; i++) {
    int32_t fromEnd = n - 1 - i;  // byte position counted from the least significant end
    x->Limbs[fromEnd / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (fromEnd % 4));
  }
  x->Used = limbs;
  x->Negative = 0;
  // Leading zero bytes can leave zero limbs at the top; they are trimmed here.
  return BigInt_Normalize(x);
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an optional minus sign and then digits up to the first character that is not hexadecimal;
// the rest is ignored. Null text or text without a digit leaves x zero and returns 0.
int BigInt_FromHex(BigIntStruct *x, const char *text) {
  CORE_CHECK_HANDLE(x, kBigIntTag);
  BigInt_SetZero(x);
  if (text == nullptr) return 0;
  uint32_t negative = 0;
  if (*text == '-') {
    negative = 1;
    text++;
  }
  int32_t count = 0;
  while (HexValue(text[count]) >= 0) count++;
  if (count == 0) return 0;
  BigInt_Reserve(x, 4 * count / kLimbBits + 1);
  int32_t limbs = (count + 7) / 8;
  for (int32_t limb = 0; limb < limbs; limb++) {
    // Limbs are cut from the right end of the text. With the 9 digits "1A2B3C4D5", limb 0 takes
    // digits 1 to 8 (0xA2B3C4D5) and limb 1 takes the single digit 0 (0x1).
    int32_t end = count - 8 * limb;  // digits [start, end) form this limb
    int32_t start = end > 8 ? end - 8 : 0;
    uint32_t value = 0;
    for (int32_t i = start; i < end; i++) value = (value << 4) | static_cast<uint32_t>(HexValue(text[i]));
    x->Limbs[limb] = value;
  }
  x->Used = limbs;
  x->Negative = negative;
  // Besides trimming leading zeros this turns "-0" into plain zero.
  return BigInt_Normalize(x);
}

// Writes the magnitude, most significant byte first, without leading zero bytes or sign. Zero
// succeeds with no bytes written; a buffer that is too small returns 0 with written at 0. Callers
// that need a fixed width must pad on the left themselves.
int BigInt_ToBytes(const BigIntStruct *x, uint8_t *buffer, int32_t size, int32_t *written) {
  CORE_CHECK_HANDLE(x, kBigIntTag);
  CORE_CHECK_POINTER(written);
  *written = 0;
  int32_t n = BigInt_ByteLength(x);
  if (n == 0) return 1;
  if (n > size) return 0;
  CORE_CHECK_POINTER(buffer);
  for (int32_t i = 0; i < n; i++) {
    int32_t fromEnd = n - 1 - i;
    buffer[i] = static_cast<uint8_t>(x->Limbs[fromEnd / 4] >> (8 * (fromEnd % 4)));
  }
  *written = n;
  return 1;
}

// Finds the highest non-zero byte and adds the bits below it: 0x1234 has 0x12 on top, 5 bits long,
// so the answer is 8 + 5 = 13. Zero gives 0.
int32_t BigInt_WordBitLength(uint32_t word) {
  if (word >> 24) return 24 + kByteBits[word >> 24];
  if (word >> 16) return 16 + kByteBits[word >> 16];
  if (word >> 8) return 8 + kByteBits[word >> 8];
  return kByteBits[word];
}

int32_t BigInt_BitLength(const BigIntStruct *x) {
  CORE_CHECK_HANDLE(x, kBigIntTag);
  if (x->Used == 0) return 0;
  // All limbs below the top one count in full: two limbs with a top limb of 1 give 32 + 1 = 33
  // bits, which BigInt_ByteLength rounds up to 5 bytes.
  return kLimbBits * (x->Used - 1) + BigInt_WordBitLength(x->Limbs[x->Used - 1]);
}

int32_t BigInt_ByteLength(const BigIntStruct *x) { return (BigInt_BitLength(x) + 7) / 8; }

int BigInt_TestBit(const BigIntStruct *x, int32_t bit) {
  CORE_CHECK_HANDLE(x, kBigIntTag);
  // Bits beyond the stored limbs read as 0, as do negative positions, so callers may probe past
  // the end.
  if (bit < 0 || bit / kLimbBits >= x->Used) return 0;
  return (x->Limbs[bit / kLimbBits] >> (bit % kLimbBits)) & 1;
}

// Returns -1, 0 or 1. Leading zero limbs are skipped first, so untrimmed work vectors compare
// correctly; after that the longer number is the larger, and equal lengths are decided by the
// highest limb that differs.
static int CompareLimbs(const uint32_t *a, int32_t na, const uint32_t *b, int32_t nb) {
  while (na > 0 && a[na - 1] == 0) na--;
  while (nb > 0 && b[nb - 1] == 0) nb--;
  if (na != nb) return na < nb ? -1 : 1;
  for (int32_t i = na - 1; i >= 0; i--) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

int BigInt_CompareMagnitude(const BigIntStruct *a, const BigIntStruct *b) {
  CORE_CHECK_HANDLE(a, kBigIntTag);
  CORE_CHECK_HANDLE(b, kBigIntTag);
  return CompareLimbs(a->Limbs, a->Used, b->Limbs, b->Used);
}

// Adds two arrays of equal length and hands the final carry back instead of storing it: with n =
// 1, 0xFFFFFFFF + 1 gives out 0 and carry 1. Each position is read before it is written, so out
// may be a or b. A length below 1 returns 0 with carry 0.
int BigInt_AddLimbs(uint32_t *out, const uint32_t *a, const uint32_t *b, int32_t n, uint32_t *carry) {
  CORE_CHECK_POINTER(carry);
  *carry = 0;
  if (n < 1) return 0;
  CORE_CHECK_POINTER(out);
  CORE_CHECK_POINTER(a);
  CORE_CHECK_POINTER(b);
  uint64_t c = 0;
  for (int32_t i = 0; i < n; i++) {
    c += static_cast<uint64_t>(a[i]) + b[i];
    out[i] = static_cast<uint32_t>(c);
    c >>= kLimbBits;
  }
  *carry = static_cast<uint32_t>(c);
  return 1;
}

static LimbVector AddVectors(const LimbVector &a, const LimbVector &b) {
  const LimbVector &longer = a.size() >= b.size() ? a : b;
  const LimbVector &shorter = a.size() >= b.size() ? b : a;
  // One limb more than the longer operand takes the last carry; StoreLimbs trims it when it stays
  // zero.
  LimbVector sum(longer.size() + 1, 0);
  uint64_t c = 0;
  for (size_t i = 0; i < longer.size(); i++) {
    c += static_cast<uint64_t>(longer[i]) + (i < shorter.size() ? shorter[i] : 0);
    sum[i] = static_cast<uint32_t>(c);
    c >>= kLimbBits;
  }
  sum[longer.size()] = static_cast<uint32_t>(c);
  return sum;
}

// a - b for a magnitude a not below b.
static LimbVector SubVectors(const LimbVector &a, const LimbVector &b) {
  LimbVector difference(a.size(), 0);
  int64_t borrow = 0;
  for (size_t i = 0; i < a.size(); i++) {
    // The signed 64-bit difference goes negative exactly when a borrow is needed. For limbs {0, 1}
    // minus {1}, the first step gives -1, stored as 0xFFFFFFFF with borrow 1, and the second gives
    // 1 - 0 - 1 = 0.
    int64_t t = static_cast<int64_t>(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
    borrow = t < 0 ? 1 : 0;
    difference[i] = static_cast<uint32_t>(t);
  }
  return difference;
}

int BigInt_AddMagnitude(BigIntStruct *r, const BigIntStruct *a, const BigIntStruct *b) {
  CORE_CHECK_HANDLE(r, kBigIntTag);
  CORE_CHECK_HANDLE(a, kBigIntTag);
  CORE_CHECK_HANDLE(b, kBigIntTag);
  StoreVector(r, AddVectors(Magnitude(a), Magnitude(b)), 0);
  return 1;
}

// Computes |a| - |b| as a non-negative number. On refusal r keeps its old value, so the return
// value must be checked before r is used.
int BigInt_SubMagnitude(BigIntStruct *r, const BigIntStruct *a, const BigIntStruct *b) {
  CORE_CHECK_HANDLE(r, kBigIntTag);
  CORE_CHECK_HANDLE(a, kBigIntTag);
  CORE_CHECK_HANDLE(b, kBigIntTag);
  // A smaller magnitude would wrap around; refused rather than giving a wrong number.
  if (a->Used < b->Used || BigInt_CompareMagnitude(a, b) < 0) return 0;
  StoreVector(r, SubVectors(Magnitude(a), Magnitude(b)), 0);
  return 1;
}

// Signed sum of a and (b with its sign flipped when flip is 1).
static int AddSigned(BigIntStruct *r, const BigIntStruct *a, const BigIntStruct *b, uint32_t flip) {
  CORE_CHECK_HANDLE(r, kBigIntTag);
  CORE_CHECK_HANDLE(a, kBigIntTag);
  CORE_CHECK_HANDLE(b, kBigIntTag);
  // Subtraction is addition with the sign of b flipped. Equal signs add the magnitudes; different
  // signs subtract the smaller from the larger and take the larger one's sign. For 5 - 8, b counts
  // as negative and is larger, so the result is 8 - 5 = 3 with a negative sign.
  uint32_t bNegative = b->Negative ^ flip;
  LimbVector ma = Magnitude(a), mb = Magnitude(b);
  if (a->Negative == bNegative) {
    StoreVector(r, AddVectors(ma, mb), a->Negative);
  } else if (CompareLimbs(ma.data(), a->Used, mb.data(), b->Used) >= 0) {
    StoreVector(r, SubVectors(ma, mb), a->Negative);
  } else {
    StoreVector(r, SubVectors(mb, ma), bNegative);
  }
  return 1;
}

int BigInt_Add(BigIntStruct *r, const BigIntStruct *a, const BigIntStruct *b) { return AddSigned(r, a, b, 0); }

int BigInt_Sub(BigIntStruct *r, const BigIntStruct *a, const BigIntStruct *b) { return AddSigned(r, a, b, 1); }

// Moves whole limbs first and the remaining bits second: 33 bits are one limb and one bit. The
// sign is kept, and a negative count shifts the other way.
int BigInt_ShiftLeft(BigIntStruct *r, const BigIntStruct *a, int32_t bits) {
  CORE_CHECK_HANDLE(r, kBigIntTag);
  CORE_CHECK_HANDLE(a, kBigIntTag);
  if (bits < 0) return BigInt_ShiftRight(r, a, -bits);
  int32_t limbShift = bits / kLimbBits, bitShift = bits % kLimbBits;
  LimbVector shifted(static_cast<size_t>(a->Used + limbShift + 1), 0);
  for (int32_t i = 0; i < a->Used; i++) {
    // Widening to 64 bits keeps the bits pushed out of the limb; they land in the next one, where
    // OR joins them with that limb's own low part. A bit shift of 0 simply carries over nothing.
    uint64_t v = static_cast<uint64_t>(a->Limbs[i]) << bitShift;
    shifted[static_cast<size_t>(i + limbShift)] |= static_cast<uint32_t>(v);
    shifted[static_cast<size_t>(i + limbShift + 1)] |= static_cast<uint32_t>(v >> kLimbBits);
  }
  StoreVector(r, shifted, a->Negative);
  return 1;
}

// Shifts the magnitude and keeps the sign, so -5 shifted by 1 gives -2, rounded toward zero. The
// return value is 0 when the result is zero, not only on failure, which lets a loop stop on it.
int BigInt_ShiftRight(BigIntStruct *r, const BigIntStruct *a, int32_t bits) {
  CORE_CHECK_HANDLE(r, kBigIntTag);
  CORE_CHECK_HANDLE(a, kBigIntTag);
  if (bits < 0) return BigInt_ShiftLeft(r, a, -bits);
  int32_t limbShift = bits / kLimbBits, bitShift = bits % kLimbBits;
  if (limbShift >= a->Used) {
    BigInt_SetZero(r);
    return 0;
  }
  LimbVector shifted(static_cast<size_t>(a->Used - limbShift), 0);
  for (size_t i = 0; i < shifted.size(); i++) {
    uint64_t v = a->Limbs[i + static_cast<size_t>(limbShift)];
    if (i + static_cast<size_t>(limbShift) + 1 < static_cast<size_t>(a->Used)) {
      // The next higher limb supplies the bits that move down into this one; the top limb has no
      // such neighbour and is filled with zeros.
      v |= static_cast<uint64_t>(a->Limbs[i + static_cast<size_t>(limbShift) + 1]) << kLimbBits;
    }
    shifted[i] = static_cast<uint32_t>(v >> bitShift);
  }
  StoreVector(r, shifted, a->Negative);
  return r->Used == 0 ? 0 : 1;
}

// out (na + nb limbs) = a x b.
static void MulLimbs(uint32_t *out, const uint32_t *a, int32_t na, const uint32_t *b, int32_t nb) {
  for (int32_t i = 0; i < na + nb; i++) out[i] = 0;
  for (int32_t i = 0; i < na; i++) {
    uint64_t carry = 0;
    uint64_t ai = a[i];
    for (int32_t j = 0; j < nb; j++) {
      // Cannot overflow: (2^32 - 1)^2 plus two further values of at most 2^32 - 1 is exactly 2^64
      // - 1.
      uint64_t t = ai * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint32_t>(t);
      carry = t >> kLimbBits;
    }
    out[i + nb] = static_cast<uint32_t>(carry);
  }
}

// Multiplies the magnitudes only; the result is stored without a sign. The product is built in a
// separate vector, so r may be a or b. The scratch number has its handle checked but takes no part
// in the calculation.
int BigInt_Mul(BigIntStruct *scratch, BigIntStruct *r, const BigIntStruct *a, const BigIntStruct *b) {
  CORE_CHECK_HANDLE(scratch, kBigIntTag);
  CORE_CHECK_HANDLE(r, kBigIntTag);
  CORE_CHECK_HANDLE(a, kBigIntTag);
  CORE_CHECK_HANDLE(b, kBigIntTag);
  LimbVector product(static_cast<size_t>(a->Used + b->Used) + 1, 0);
  MulLimbs(product.data(), a->Limbs, a->Used, b->Limbs, b->Used);
  StoreVector(r, product, 0);
  return 1;
}

// Remainder of u (m limbs) by v (n limbs, top limb non-zero, m >= n) into rem (n limbs): long
// division by words with normalised divisor (Knuth's algorithm D).
static void RemainderLimbs(const uint32_t *u, int32_t m, const uint32_t *v, int32_t n, uint32_t *rem) {
  // The estimate further down reads the divisor's second-highest limb, so a one-limb divisor needs
  // this path. It carries the remainder from limb to limb: 2^32 + 5 by 7 gives 1 from the top
  // limb, then (2^32 + 5) % 7 = 2.
  if (n == 1) {
    uint64_t k = 0;
    for (int32_t j = m - 1; j >= 0; j--) k = ((k << kLimbBits) | u[j]) % v[0];
    rem[0] = static_cast<uint32_t>(k);
    return;
  }
  // Shifting both numbers until the divisor's top bit is set keeps the quotient estimates close.
  // The remainder grows by the same shift, which is undone at the end. When s is 0 the guards
  // below avoid a shift by 32, which is undefined for a 32-bit value.
  int s = kLimbBits - BigInt_WordBitLength(v[n - 1]);
  LimbVector vn(static_cast<size_t>(n)), un(static_cast<size_t>(m) + 1);
  for (int32_t i = n - 1; i > 0; i--) {
    vn[i] = (v[i] << s) | (s ? v[i - 1] >> (kLimbBits - s) : 0);
  }
  vn[0] = v[0] << s;
  // The dividend gets one extra top limb for the bits shifted out of it.
  un[m] = s ? u[m - 1] >> (kLimbBits - s) : 0;
  for (int32_t i = m - 1; i > 0; i--) un[i] = (u[i] << s) | (s ? u[i - 1] >> (kLimbBits - s) : 0);
  un[0] = u[0] << s;
  const uint64_t base = 1ull << kLimbBits;
  for (int32_t j = m - n; j >= 0; j--) {
    uint64_t numerator = (static_cast<uint64_t>(un[j + n]) << kLimbBits) | un[j + n - 1];
    uint64_t qhat = numerator / vn[n - 1];
    uint64_t rhat = numerator % vn[n - 1];
    // The estimate from the top two limbs can be too large; the third limb corrects it. Once rhat
    // reaches 2^32 the test can no longer succeed, and shifting rhat up would overflow, so the
    // loop ends.
    while (qhat >= base || qhat * vn[n - 2] > ((rhat << kLimbBits) | un[j + n - 2])) {
      qhat--;
      rhat += vn[n - 1];
      if (rhat >= base) break;
    }
    // Subtracts qhat times the divisor from the current window of the dividend. The borrow
    // combines the product's upper half with the sign part of t.
    int64_t borrow = 0, t = 0;
    for (int32_t i = 0; i < n; i++) {
      uint64_t p = qhat * vn[i];
      t = static_cast<int64_t>(un[i + j]) - borrow - static_cast<int64_t>(p & 0xFFFFFFFFu);
      un[i + j] = static_cast<uint32_t>(t);
      borrow = static_cast<int64_t>(p >> kLimbBits) - (t >> kLimbBits);
    }
    t = static_cast<int64_t>(un[j + n]) - borrow;
    un[j + n] = static_cast<uint32_t>(t);
    // A negative result means that the estimate was still one too large, so the divisor is added
    // back once. The quotient digit is not corrected because only the remainder is wanted.
    if (t < 0) {
      uint64_t carry = 0;
      for (int32_t i = 0; i < n; i++) {
        uint64_t sum = static_cast<uint64_t>(un[i + j]) + vn[i] + carry;
        un[i + j] = static_cast<uint32_t>(sum);
        carry = sum >> kLimbBits;
      }
      un[j + n] = static_cast<uint32_t>(un[j + n] + carry);
    }
  }
  // What is left in the low n limbs is the shifted remainder; shifting back gives the true one.
  for (int32_t i = 0; i < n - 1; i++) rem[i] = (un[i] >> s) | (s ? un[i + 1] << (kLimbBits - s) : 0);
  rem[n - 1] = un[n - 1] >> s;
}

// result = a mod m (magnitudes; m non-zero), into a vector of m's length.
static LimbVector ReduceVector(const uint32_t *a, int32_t na, const uint32_t *m, int32_t nm) {
  while (na > 0 && a[na - 1] == 0) na--;
  LimbVector result(static_cast<size_t>(nm), 0);
  // A smaller value is its own remainder. This also guarantees the long division at least as many
  // dividend limbs as divisor limbs; the divisor must come with a non-zero top limb.
  if (CompareLimbs(a, na, m, nm) < 0) {
    for (int32_t i = 0; i < na; i++) result[i] = a[i];
    return result;
  }
  RemainderLimbs(a, na, m, nm, result.data());
  return result;
}

int BigInt_Mod(BigIntStruct *scratch, BigIntStruct *r, const BigIntStruct *a, const BigIntStruct *m) {
  CORE_CHECK_HANDLE(scratch, kBigIntTag);
  CORE_CHECK_HANDLE(r, kBigIntTag);
  CORE_CHECK_HANDLE(a, kBigIntTag);
  CORE_CHECK_HANDLE(m, kBigIntTag);
  if (m->Used == 0) {
    Core_Print("BigInt: remainder by zero refused\n");
    return 0;
  }
  // The remainder is that of the magnitudes and never negative. It is complete before r is
  // written, so r may be a or m.
  StoreVector(r, ReduceVector(a->Limbs, a->Used, m->Limbs, m->Used), 0);
  return 1;
}

// ---- Montgomery arithmetic for an odd modulus -------------------------------------------------
// Runs on 64-bit words (two limbs each), which quarters the multiplications of 32-bit limbs.

// a x b + c + d as two words (it never exceeds 2^128 - 1); *high takes the upper one.
#ifdef __SIZEOF_INT128__
static inline uint64_t MultiplyAdd(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t *high) {
  const unsigned __int128 s = static_cast<unsigned __int128>(a) * b + c + d;
  *high = static_cast<uint64_t>(s >> 64);
  return static_cast<uint64_t>(s);
}
#else
// 32-bit targets have no 128-bit integer: the product from its four 32-bit partial products.
static inline uint64_t MultiplyAdd(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t *high) {
  const uint64_t a0 = static_cast<uint32_t>(a), a1 = a >> 32;
  const uint64_t b0 = static_cast<uint32_t>(b), b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  // Sums the parts that fall into bits 32 to 63; three 32-bit values fit easily, and what exceeds
  // 32 bits moves into the upper word.
  const uint64_t middle = (p00 >> 32) + static_cast<uint32_t>(p01) + static_cast<uint32_t>(p10);
  uint64_t low = (middle << 32) | static_cast<uint32_t>(p00);
  uint64_t top = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
  low += c;
  // An unsigned sum smaller than its addend has wrapped, which is a carry into the upper word.
  top += low < c;
  low += d;
  top += low < d;
  *high = top;
  return low;
}
#endif
typedef std::vector<uint64_t> WordVector;

// Everything that stays the same during one modular power, plus the work area that
// MontgomeryMultiply overwrites on each call; one context therefore serves one calculation at a
// time.
struct MontgomeryContext {
  WordVector Modulus;
  int32_t N;        // 64-bit words
  uint64_t Factor;  // -modulus^-1 mod 2^64
  WordVector Work;  // n + 2 words
};

// Joins limbs in pairs, low half first. Missing limbs read as zero, so an odd limb count leaves
// the upper half of the last word empty.
static WordVector ToWords(const LimbVector &limbs, int32_t n) {
  WordVector words(static_cast<size_t>(n), 0);
  for (size_t i = 0; i < limbs.size() && i / 2 < words.size(); i++) {
    words[i / 2] |= static_cast<uint64_t>(limbs[i]) << (32 * (i % 2));
  }
  return words;
}

static LimbVector ToLimbs(const WordVector &words) {
  LimbVector limbs(words.size() * 2);
  for (size_t i = 0; i < limbs.size(); i++) limbs[i] = static_cast<uint32_t>(words[i / 2] >> (32 * (i % 2)));
  return limbs;
}

// out = a x b x R^-1 mod modulus, for a, b below the modulus (R = 2^(64n)). out may alias a or b.
static void MontgomeryMultiply(MontgomeryContext *context, uint64_t *out, const uint64_t *a, const uint64_t *b) {
  const int32_t n = context->N;
  const uint64_t *m = context->Modulus.data();
  uint64_t *t = context->Work.data();
  for (int32_t i = 0; i < n + 2; i++) t[i] = 0;
  for (int32_t i = 0; i < n; i++) {
    uint64_t carry = 0;
    const uint64_t bi = b[i];
    // Adds a times the current word of b to the running total. The old carry is passed by value,
    // so it may be replaced by the same call.
    for (int32_t j = 0; j < n; j++) t[j] = MultiplyAdd(a[j], bi, t[j], carry, &carry);
    t[n] = MultiplyAdd(0, 0, t[n], carry, &t[n + 1]);
    // Picks q so that adding q times the modulus clears the lowest word. In miniature, with words
    // modulo 16 and modulus 7, the factor is 9; a low word of 3 gives q = 27 mod 16 = 11, and 3 +
    // 77 = 80 divides by 16.
    const uint64_t q = t[0] * context->Factor;
    MultiplyAdd(q, m[0], t[0], 0, &carry);
    // Storing at j - 1 drops the cleared word, which is the division by 2^64. After n rounds the
    // total has been divided by R.
    for (int32_t j = 1; j < n; j++) t[j - 1] = MultiplyAdd(q, m[j], t[j], carry, &carry);
    uint64_t high;
    t[n - 1] = MultiplyAdd(0, 0, t[n], carry, &high);
    t[n] = t[n + 1] + high;
  }
  // t < 2m: one subtraction brings it below m.
  bool reduce = t[n] != 0;
  if (!reduce) {
    reduce = true;
    for (int32_t j = n - 1; j >= 0; j--) {
      if (t[j] != m[j]) {
        reduce = t[j] > m[j];
        break;
      }
    }
  }
  if (reduce) {
    uint64_t borrow = 0;
    for (int32_t j = 0; j < n; j++) {
      const uint64_t d = t[j] - m[j] - borrow;
      // The borrow has to be worked out before t[j] is overwritten, and an equal pair borrows only
      // when a borrow came in.
      borrow = (t[j] < m[j] || (t[j] == m[j] && borrow)) ? 1 : 0;
      t[j] = d;
    }
  }
  // Writing out only now is what allows it to share storage with a or b.
  for (int32_t j = 0; j < n; j++) out[j] = t[j];
}

static LimbVector ModExpMontgomery(const LimbVector &base, const BigIntStruct *exponent, const uint32_t *m,
                                   int32_t n32) {
  const int32_t n = (n32 + 1) / 2;
  LimbVector modulus(m, m + n32);
  MontgomeryContext context{ToWords(modulus, n), n, 0, WordVector(static_cast<size_t>(n) + 2, 0)};
  uint64_t inverse = 1;  // Newton's iteration: each step doubles the correct low bits
  // An odd modulus times 1 is correct in the lowest bit, so six doublings go 1, 2, 4, 8, 16, 32,
  // 64 and cover the whole word. Unsigned wrap-around supplies the reduction modulo 2^64.
  for (int step = 0; step < 6; step++) inverse *= 2 - context.Modulus[0] * inverse;
  context.Factor = 0 - inverse;
  // R^2 mod m from 2^(128n).
  LimbVector rr(static_cast<size_t>(4 * n) + 1, 0);
  // Bit 128n is bit 0 of limb 4n, hence the vector of 4n + 1 limbs.
  rr[static_cast<size_t>(4 * n)] = 1;
  WordVector r2 = ToWords(ReduceVector(rr.data(), 4 * n + 1, m, n32), n);
  WordVector b = ToWords(ReduceVector(base.data(), static_cast<int32_t>(base.size()), m, n32), n);
  WordVector one(static_cast<size_t>(n), 0);
  one[0] = 1;
  WordVector result(static_cast<size_t>(n), 0);
  // Multiplying by R^2 and dividing by R puts a value into Montgomery form, x times R. The base
  // and the starting value 1 both need it before they can be combined.
  MontgomeryMultiply(&context, b.data(), b.data(), r2.data());
  MontgomeryMultiply(&context, result.data(), one.data(), r2.data());
  int32_t bits = BigInt_BitLength(exponent);
  // Walks the exponent from its lowest bit while b runs through base, base^2, base^4 and so on.
  // Exponent 5 (binary 101) multiplies in base and base^4. The squaring after the last bit is
  // skipped because nothing would use it.
  for (int32_t i = 0; i < bits; i++) {
    if (BigInt_TestBit(exponent, i)) MontgomeryMultiply(&context, result.data(), result.data(), b.data());
    if (i + 1 < bits) MontgomeryMultiply(&context, b.data(), b.data(), b.data());
  }
  // Multiplying by a plain 1 divides out the remaining R and returns the ordinary value.
  MontgomeryMultiply(&context, result.data(), result.data(), one.data());
  return ToLimbs(result);
}

// Serves even moduli, which have no inverse modulo 2^64 and so cannot use the Montgomery form. It
// walks the exponent in the same order but divides after every product.
static LimbVector ModExpPlain(const LimbVector &base, const BigIntStruct *exponent, const uint32_t *m, int32_t n) {
  LimbVector b = ReduceVector(base.data(), static_cast<int32_t>(base.size()), m, n);
  LimbVector result(static_cast<size_t>(n), 0);
  result[0] = 1;
  // Reducing the starting 1 matters only for modulus 1, where it becomes 0.
  result = ReduceVector(result.data(), n, m, n);
  LimbVector product(static_cast<size_t>(2 * n), 0);
  int32_t bits = BigInt_BitLength(exponent);
  for (int32_t i = 0; i < bits; i++) {
    if (BigInt_TestBit(exponent, i)) {
      MulLimbs(product.data(), result.data(), n, b.data(), n);
      result = ReduceVector(product.data(), 2 * n, m, n);
    }
    MulLimbs(product.data(), b.data(), n, b.data(), n);
    b = ReduceVector(product.data(), 2 * n, m, n);
  }
  return result;
}

int BigInt_ModExp(BigIntStruct *r, const BigIntStruct *base, const BigIntStruct *exponent, const BigIntStruct *m) {
  CORE_CHECK_HANDLE(r, kBigIntTag);
  CORE_CHECK_HANDLE(base, kBigIntTag);
  CORE_CHECK_HANDLE(exponent, kBigIntTag);
  CORE_CHECK_HANDLE(m, kBigIntTag);
  CORE_ASSERT(r != base && r != exponent && r != m, "The result of a modular power is a separate number");
  if (m->Used == 0) {
    Core_Print("BigInt: modular power with a zero modulus refused\n");
    return 0;
  }
  // The binary method starts from 1 and reduces only after a multiplication.
  if (exponent->Used == 0) return BigInt_SetWord(r, 1);
  LimbVector base1 = Magnitude(base);
  // A zero base has no limbs; one zero limb gives the reductions real storage to point at.
  if (base1.empty()) base1.push_back(0);
  // The lowest bit of the lowest limb tells whether the modulus is odd.
  LimbVector result = (m->Limbs[0] & 1) ? ModExpMontgomery(base1, exponent, m->Limbs, m->Used)
                                        : ModExpPlain(base1, exponent, m->Limbs, m->Used);
  StoreVector(r, result, 0);
  return 1;
}
