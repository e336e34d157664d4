// Growable bit arrays with a running count of set bits: the torrent engine's piece maps. Bit n
// lies in byte n / 8 under the mask 0x80 >> (n mod 8), the order peers exchange on the wire.
#pragma once
#include <cstdint>

struct MutexStruct;

struct BitFieldStruct {
  const char *ClassCheck;
  uint8_t *Bytes;
  int ByteCount;  // (bits + 7) / 8
  int BitCount;
  int SetCount;  // never counts the spare bits of the last byte
  // Not owned: the lock its owner holds over every change, when other threads read the field.
  MutexStruct *OwnerLock;
};

int BitField_Create(BitFieldStruct **bitfield);
int BitField_Destroy(BitFieldStruct **bitfield);
// A new size drops every bit (all clear); the same size keeps them. A size below 1 holds no bytes.
int BitField_SetSize(BitFieldStruct *bitfield, int bits);
int BitField_GetSize(BitFieldStruct *bitfield, int *bits);
int BitField_GetByteSize(BitFieldStruct *bitfield, int *bytes);
int BitField_GetSetCount(BitFieldStruct *bitfield, int *count);
int BitField_GetClearCount(BitFieldStruct *bitfield, int *count);
// Bit numbers outside 0 .. size - 1 are fatal for these four.
int BitField_Set(BitFieldStruct *bitfield, int bit);
int BitField_Clear(BitFieldStruct *bitfield, int bit);
int BitField_IsSet(BitFieldStruct *bitfield, int bit);
int BitField_IsClear(BitFieldStruct *bitfield, int bit);
int BitField_IsFull(BitFieldStruct *bitfield);
int BitField_IsEmpty(BitFieldStruct *bitfield);
// SetAll and Invert change the spare bits of the last byte along with the rest.
int BitField_SetAll(BitFieldStruct *bitfield);
int BitField_ClearAll(BitFieldStruct *bitfield);
int BitField_Invert(BitFieldStruct *bitfield);
int BitField_Copy(BitFieldStruct *destination, BitFieldStruct *source);
// Declares that the field changes only under the lock; readers on other threads then take a
// copy through BitField_Snapshot instead of reading it live.
int BitField_SetOwnerLock(BitFieldStruct *bitfield, MutexStruct *lock);
// BitField_Copy under the source's owner lock, when it has one.
int BitField_Snapshot(BitFieldStruct *destination, BitFieldStruct *source);
// The three combinations need fields of one size (fatal otherwise).
int BitField_Combine(BitFieldStruct *bitfield, BitFieldStruct *other);
int BitField_Intersect(BitFieldStruct *bitfield, BitFieldStruct *other);
int BitField_Except(BitFieldStruct *bitfield, BitFieldStruct *other);
// size must equal the byte size (fatal otherwise); spare bits travel as they stand.
int BitField_GetBytes(BitFieldStruct *bitfield, void *buffer, int size);
int BitField_SetBytes(BitFieldStruct *bitfield, const void *bytes, int size);
int BitField_Recount(BitFieldStruct *bitfield);
