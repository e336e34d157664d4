// Offset index. Used by the IP filter to start its walks of the sorted range list near the
// address asked for. A bucket keeps its lowest offset, so a seek gives an entry at or before
// the greatest recorded offset below the one asked for; the owner walks forward from there.
#include "runtime/lista.h"

static const char kListaTag[] = "lista.c";

static int Lista_BucketOf(const ListaStruct *index, uint32_t offset) {
  uint32_t bucket = offset / index->BucketWidth;
  if (bucket >= static_cast<uint32_t>(index->BucketCount)) bucket = index->BucketCount - 1;
  return static_cast<int>(bucket);
}

int Lista_Create(ListaStruct **index) {
  CORE_CHECK_POINTER(index);
  ListaStruct *created = MEMORY_NEW(ListaStruct);
  created->ClassCheck = kListaTag;
  *index = created;
  return 1;
}

static void Lista_FreeBuckets(ListaStruct *index) {
  if (index->Buckets != nullptr) {
    Memory_Free(index->Buckets, static_cast<int64_t>(sizeof(ListaBucketStruct)) * index->BucketCount, 1, CORE_SITE);
    index->Buckets = nullptr;
  }
}

int Lista_Destroy(ListaStruct **index) {
  CORE_CHECK_POINTER(index);
  ListaStruct *doomed = *index;
  CORE_CHECK_HANDLE(doomed, kListaTag);
  Lista_FreeBuckets(doomed);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *index = nullptr;
  return 1;
}

int Lista_SetBuckets(ListaStruct *index, int count) {
  CORE_CHECK_HANDLE(index, kListaTag);
  if (count < kListaMinBuckets + 1) count = kListaMinBuckets;
  if (count > kListaMaxBuckets) count = kListaMaxBuckets;
  if (count == index->BucketCount) return 1;
  Lista_FreeBuckets(index);
  index->Buckets = static_cast<ListaBucketStruct *>(
      Memory_Alloc(static_cast<int64_t>(sizeof(ListaBucketStruct)) * count, 1, CORE_SITE));
  index->BucketCount = count;
  index->BucketWidth = 0xFFFFFFFFu / static_cast<uint32_t>(count);
  return Lista_Reset(index);
}

int Lista_Reset(ListaStruct *index) {
  CORE_CHECK_HANDLE(index, kListaTag);
  for (int i = 0; i < index->BucketCount; i++) index->Buckets[i] = ListaBucketStruct{};
  index->LastOffset = 0;
  index->LastValue = nullptr;
  index->Enabled = 1;
  return 1;
}

int Lista_Record(ListaStruct *index, uint32_t offset, void *value) {
  CORE_CHECK_HANDLE(index, kListaTag);
  if (!index->Enabled) return 0;
  if (value == nullptr) {
    CORE_FAIL("NULL handle passed to accelerator [%.8X]\n", offset);
  }
  index->LastOffset = offset;
  index->LastValue = value;
  // Reset before any bucket count: only the last pair is kept.
  if (index->BucketCount == 0) return 1;
  ListaBucketStruct *bucket = &index->Buckets[Lista_BucketOf(index, offset)];
  bucket->Hits++;
  if (bucket->Value == nullptr || bucket->Offset > offset) {
    bucket->Offset = offset;
    bucket->Value = value;
  }
  return 1;
}

int Lista_Seek(ListaStruct *index, uint32_t offset, void **value) {
  CORE_CHECK_HANDLE(index, kListaTag);
  CORE_CHECK_POINTER(value);
  *value = nullptr;
  if (!index->Enabled || index->BucketCount == 0) return 0;
  for (int i = Lista_BucketOf(index, offset); i >= 0; i--) {
    const ListaBucketStruct *bucket = &index->Buckets[i];
    if (bucket->Value == nullptr || bucket->Offset >= offset) continue;
    if (index->LastValue != nullptr && index->LastOffset > bucket->Offset && index->LastOffset < offset) {
      *value = index->LastValue;
    } else {
      *value = bucket->Value;
    }
    return 1;
  }
  return 0;
}
