// Bit fields. The set count is kept on every single-bit change and rebuilt after every bulk change;
// the rebuild counts whole words at a time and masks the spare bits of the last byte, so empty and
// full stretches of a piece map cost one step per word.
#include "runtime/bitfield.h"

#include <cstring>

#include "runtime/core.h"

// Keeps an array of bits in a byte buffer next to its size and its number of set bits, so count,
// full and empty queries read a field instead of scanning. BitField_SetSize is the one place that
// allocates the buffer, and the copying functions go through it when sizes differ. Single-bit
// changes adjust the count by one, while the combinations and BitField_SetBytes end in
// BitField_Recount. Nothing here takes a lock except BitField_Snapshot. The tag below is stored in
// each new field and checked at the entry of the other public functions.
static const char kBitFieldTag[] = "bitfield.c";

// Only the tag is assigned here. BitField_SetSize reads BitCount and Bytes before writing them, so
// it depends on the state MEMORY_NEW leaves them in.
int BitField_Create(BitFieldStruct **bitfield) {
  CORE_CHECK_POINTER(bitfield);
  BitFieldStruct *created = MEMORY_NEW(BitFieldStruct);
  created->ClassCheck = kBitFieldTag;
  *bitfield = created;
  return 1;
}

// Resets pointer and byte count together, so a field without a buffer has ByteCount 0 and the byte
// loops do nothing. BitCount and SetCount are left to the caller.
static void FreeBytes(BitFieldStruct *bitfield) {
  if (bitfield->Bytes != nullptr) Memory_Free(bitfield->Bytes, bitfield->ByteCount, 1, CORE_SITE);
  bitfield->Bytes = nullptr;
  bitfield->ByteCount = 0;
}

// The buffer goes before the struct that points to it, and the caller's pointer is nulled.
// OwnerLock is not touched, since the field does not own it.
int BitField_Destroy(BitFieldStruct **bitfield) {
  CORE_CHECK_POINTER(bitfield);
  BitFieldStruct *doomed = *bitfield;
  CORE_CHECK_HANDLE(doomed, kBitFieldTag);
  FreeBytes(doomed);
  *bitfield = nullptr;
  MEMORY_DELETE(doomed);
  return 1;
}

// The set bits, without the spare bits of the last byte.
static int CountSetBits(const BitFieldStruct *bitfield) {
  const uint8_t *bytes = bitfield->Bytes;
  int whole = bitfield->BitCount / 8;
  int64_t count = 0;
  int i = 0;
  for (; i + 8 <= whole; i += 8) {
    uint64_t word;
    // memcpy reads the eight bytes without needing an aligned address; byte order does not matter,
    // as only the number of ones is used.
    memcpy(&word, bytes + i, sizeof(word));
    count += __builtin_popcountll(word);
  }
  for (; i < whole; i++) count += __builtin_popcount(bytes[i]);
  // With 13 bits there are 2 bytes, whole is 1 and spare is 3, so kept is 0xF8 and only the top
  // five bits of byte 1 count. With 16 bits spare is 0, and bytes[whole] would lie past the
  // buffer, hence the test.
  int spare = bitfield->ByteCount * 8 - bitfield->BitCount;
  if (spare > 0) {
    unsigned kept = (0xFFu << spare) & 0xFFu;
    count += __builtin_popcount(bytes[whole] & kept);
  }
  return static_cast<int>(count);
}

// The running count always equals the set bits: checked after every change.
static void CheckSetCount(const BitFieldStruct *bitfield) {
  CORE_INVARIANT(CountSetBits(bitfield) == bitfield->SetCount, "Bit field set count is wrong\n");
}

int BitField_SetSize(BitFieldStruct *bitfield, int bits) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  // A negative size would make the byte and clear counts negative: it holds nothing, like 0.
  if (bits < 0) bits = 0;
  if (bits == bitfield->BitCount) return 1;
  // Must come before ByteCount is recomputed, because the old count is handed to Memory_Free. It
  // also leaves the field without a buffer when the new size is 0.
  FreeBytes(bitfield);
  bitfield->BitCount = bits;
  bitfield->SetCount = 0;
  if (bits > 0) {
    // The sum is taken in 64 bits so that adding 7 cannot overflow near the top of int. 13 bits
    // give 20 / 8 = 2 bytes.
    bitfield->ByteCount = static_cast<int>((static_cast<int64_t>(bits) + 7) / 8);
    bitfield->Bytes = static_cast<uint8_t *>(Memory_Alloc(bitfield->ByteCount, 1, CORE_SITE));
  }
  // Holds only if the new buffer starts out zeroed, as SetCount was set to 0 without clearing any
  // byte here.
  CheckSetCount(bitfield);
  return 1;
}

int BitField_GetSize(BitFieldStruct *bitfield, int *bits) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  CORE_CHECK_POINTER(bits);
  *bits = bitfield->BitCount;
  return 1;
}

int BitField_GetByteSize(BitFieldStruct *bitfield, int *bytes) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  CORE_CHECK_POINTER(bytes);
  *bytes = bitfield->ByteCount;
  return 1;
}

int BitField_GetSetCount(BitFieldStruct *bitfield, int *count) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  CORE_CHECK_POINTER(count);
  *count = bitfield->SetCount;
  return 1;
}

int BitField_GetClearCount(BitFieldStruct *bitfield, int *count) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  CORE_CHECK_POINTER(count);
  *count = bitfield->BitCount - bitfield->SetCount;
  return 1;
}

// In a field of size 0 every bit number fails here, so the callers never index its null buffer.
static void CheckBit(BitFieldStruct *bitfield, int bit) {
  // Unsigned, so a negative bit number is outside as well.
  if (static_cast<unsigned>(bit) >= static_cast<unsigned>(bitfield->BitCount)) {
    CORE_FAIL("Bit outside boundary %d >= %d\n", bit, bitfield->BitCount);
  }
}

// The highest bit of a byte comes first: bit 10 lies in byte 1, where 10 & 7 = 2 gives the mask
// 0x20.
static uint8_t MaskOf(int bit) { return static_cast<uint8_t>(0x80u >> (bit & 7)); }

int BitField_Set(BitFieldStruct *bitfield, int bit) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  CheckBit(bitfield, bit);
  uint8_t &byte = bitfield->Bytes[bit >> 3];
  // The count moves only when the bit really changes, so setting a bit twice counts it once.
  if ((byte & MaskOf(bit)) == 0) {
    byte |= MaskOf(bit);
    bitfield->SetCount++;
  }
  CheckSetCount(bitfield);
  return 1;
}

int BitField_Clear(BitFieldStruct *bitfield, int bit) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  CheckBit(bitfield, bit);
  uint8_t &byte = bitfield->Bytes[bit >> 3];
  if ((byte & MaskOf(bit)) != 0) {
    byte = static_cast<uint8_t>(byte & ~MaskOf(bit));
    bitfield->SetCount--;
  }
  CheckSetCount(bitfield);
  return 1;
}

int BitField_IsSet(BitFieldStruct *bitfield, int bit) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  CheckBit(bitfield, bit);
  return (bitfield->Bytes[bit >> 3] & MaskOf(bit)) != 0 ? 1 : 0;
}

int BitField_IsClear(BitFieldStruct *bitfield, int bit) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  CheckBit(bitfield, bit);
  return (bitfield->Bytes[bit >> 3] & MaskOf(bit)) == 0 ? 1 : 0;
}

// A field of size 0 is both full and empty, as both of its counts are 0.
int BitField_IsFull(BitFieldStruct *bitfield) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  return bitfield->SetCount == bitfield->BitCount ? 1 : 0;
}

int BitField_IsEmpty(BitFieldStruct *bitfield) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  return bitfield->SetCount < 1 ? 1 : 0;
}

int BitField_SetAll(BitFieldStruct *bitfield) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  if (bitfield->BitCount < 1) return 1;
  memset(bitfield->Bytes, 0xFF, bitfield->ByteCount);
  // The size, not ByteCount * 8: for 13 bits the memset sets 16, but three of them are spare.
  bitfield->SetCount = bitfield->BitCount;
  CheckSetCount(bitfield);
  return 1;
}

int BitField_ClearAll(BitFieldStruct *bitfield) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  if (bitfield->ByteCount > 0) memset(bitfield->Bytes, 0, bitfield->ByteCount);
  bitfield->SetCount = 0;
  CheckSetCount(bitfield);
  return 1;
}

int BitField_Invert(BitFieldStruct *bitfield) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  for (int i = 0; i < bitfield->ByteCount; i++) bitfield->Bytes[i] = static_cast<uint8_t>(~bitfield->Bytes[i]);
  // Former clear bits are now the set ones, so no scan is needed: 13 bits with 5 set become 8 set.
  bitfield->SetCount = bitfield->BitCount - bitfield->SetCount;
  CheckSetCount(bitfield);
  return 1;
}

int BitField_Recount(BitFieldStruct *bitfield) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  bitfield->SetCount = CountSetBits(bitfield);
  return 1;
}

// Replaces size, bits and count, but the destination keeps its own OwnerLock. When the sizes
// already match its buffer is reused.
int BitField_Copy(BitFieldStruct *destination, BitFieldStruct *source) {
  CORE_CHECK_HANDLE(destination, kBitFieldTag);
  CORE_CHECK_HANDLE(source, kBitFieldTag);
  if (destination == source) return 1;
  BitField_SetSize(destination, source->BitCount);
  if (source->ByteCount > 0) memcpy(destination->Bytes, source->Bytes, source->ByteCount);
  destination->SetCount = source->SetCount;
  CheckSetCount(destination);
  return 1;
}

// BitField_Snapshot reads this pointer before it holds any lock, so it has to be in place before
// other threads take snapshots.
int BitField_SetOwnerLock(BitFieldStruct *bitfield, MutexStruct *lock) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  bitfield->OwnerLock = lock;
  return 1;
}

// Copies only in a pass where both sizes agree under the lock. Otherwise it unlocks, resizes the
// destination and tries again, since the source may have been resized meanwhile. The destination
// is changed outside the lock too, so it must belong to the calling thread.
int BitField_Snapshot(BitFieldStruct *destination, BitFieldStruct *source) {
  CORE_CHECK_HANDLE(destination, kBitFieldTag);
  CORE_CHECK_HANDLE(source, kBitFieldTag);
  MutexStruct *lock = source->OwnerLock;
  if (lock == nullptr || destination == source) return BitField_Copy(destination, source);
  for (;;) {
    Mutex_Lock(lock, -1, CORE_SITE);
    int bits = source->BitCount;
    if (bits == destination->BitCount) {
      if (source->ByteCount > 0) memcpy(destination->Bytes, source->Bytes, source->ByteCount);
      destination->SetCount = source->SetCount;
      Mutex_Unlock(lock, CORE_SITE);
      CheckSetCount(destination);
      return 1;
    }
    Mutex_Unlock(lock, CORE_SITE);
    // Sized outside the owner's lock, which stays innermost; the size is checked again under it.
    BitField_SetSize(destination, bits);
  }
}

// Equal bit counts mean equal byte counts, which lets the combining loops index both buffers with
// one bound.
static void CheckSameSize(BitFieldStruct *bitfield, BitFieldStruct *other, FormatOf<int, int> message) {
  if (bitfield->BitCount != other->BitCount) {
    CORE_FAIL(message, bitfield->BitCount, other->BitCount);
  }
}

int BitField_Combine(BitFieldStruct *bitfield, BitFieldStruct *other) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  CORE_CHECK_HANDLE(other, kBitFieldTag);
  CheckSameSize(bitfield, other, "Bit mismatch on combine (%d != %d)\n");
  for (int i = 0; i < bitfield->ByteCount; i++) bitfield->Bytes[i] |= other->Bytes[i];
  return BitField_Recount(bitfield);
}

int BitField_Intersect(BitFieldStruct *bitfield, BitFieldStruct *other) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  CORE_CHECK_HANDLE(other, kBitFieldTag);
  CheckSameSize(bitfield, other, "Bit mismatch on intersect (%d != %d)\n");
  for (int i = 0; i < bitfield->ByteCount; i++) bitfield->Bytes[i] &= other->Bytes[i];
  return BitField_Recount(bitfield);
}

int BitField_Except(BitFieldStruct *bitfield, BitFieldStruct *other) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  CORE_CHECK_HANDLE(other, kBitFieldTag);
  CheckSameSize(bitfield, other, "Bit mismatch on except (%d != %d)\n");
  // Keeps the bits that other lacks: 0xF0 except 0x30 leaves 0xC0. The complement is computed as
  // int, hence the cast back to a byte.
  for (int i = 0; i < bitfield->ByteCount; i++) bitfield->Bytes[i] = static_cast<uint8_t>(bitfield->Bytes[i] & ~other->Bytes[i]);
  return BitField_Recount(bitfield);
}

static void CheckByteSize(BitFieldStruct *bitfield, int size, FormatOf<int, int> message) {
  if (size != bitfield->ByteCount) {
    CORE_FAIL(message, size, bitfield->ByteCount);
  }
}

int BitField_GetBytes(BitFieldStruct *bitfield, void *buffer, int size) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  CheckByteSize(bitfield, size, "Byte size mismatch on get (%d != %d)\n");
  // Returns before the pointer check, so an empty field accepts a null buffer.
  if (size == 0) return 1;
  CORE_CHECK_POINTER(buffer);
  memcpy(buffer, bitfield->Bytes, size);
  return 1;
}

int BitField_SetBytes(BitFieldStruct *bitfield, const void *bytes, int size) {
  CORE_CHECK_HANDLE(bitfield, kBitFieldTag);
  CheckByteSize(bitfield, size, "Byte size mismatch on set (%d != %d)\n");
  if (size == 0) return 1;
  CORE_CHECK_POINTER(bytes);
  memcpy(bitfield->Bytes, bytes, size);
  // The incoming bytes may carry set spare bits; they stay in the buffer, but the recount masks
  // them out.
  return BitField_Recount(bitfield);
}
