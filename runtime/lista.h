// Offset index: an accelerator for a list sorted by a 32-bit offset. For each of a fixed number
// of equal slices of the offset range it keeps the lowest offset recorded there with its list
// entry, plus the pair recorded last, so an owner can start a forward walk near the right place.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct ListaBucketStruct {
  uint32_t Offset;
  void *Value;
  int Hits;
};

struct ListaStruct {
  const char *ClassCheck;
  int Enabled;  // 0 until the first Lista_Reset or Lista_SetBuckets
  ListaBucketStruct *Buckets;
  uint32_t LastOffset;
  void *LastValue;
  int BucketCount;  // 5 to 65536 once set
  uint32_t BucketWidth;
};

constexpr int kListaMinBuckets = 5;
constexpr int kListaMaxBuckets = 65536;

int Lista_Create(ListaStruct **index);
int Lista_Destroy(ListaStruct **index);
// Counts below 6 become 5, above 65536 become 65536; a changed count resets the index.
int Lista_SetBuckets(ListaStruct *index, int count);
// Clears every bucket and the last pair and enables the index.
int Lista_Reset(ListaStruct *index);
// 0 when not enabled; a null value is fatal.
int Lista_Record(ListaStruct *index, uint32_t offset, void *value);
// 1 with an entry recorded under an offset below the given one; 0 (value null) when none.
int Lista_Seek(ListaStruct *index, uint32_t offset, void **value);
