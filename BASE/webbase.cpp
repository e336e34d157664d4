// Web-source set: placeholder bodies until the web seeds land. The set holds no source, so it
// adds nothing to the download's totals, rates, connections or availability.
#include "BASE/webbase.h"

#include <cstring>

static const char kWebBaseTag[] = "webbase.c";

struct WebBaseStruct {
  const char *ClassCheck;
  BaseStruct *Base;
  uint32_t Active;
  uint32_t ChunkSelection;
};

int WebBase_Open(WebBaseStruct **set) {
  CORE_CHECK_POINTER(set);
  WebBaseStruct *created = MEMORY_NEW(WebBaseStruct);
  created->ClassCheck = kWebBaseTag;
  created->ChunkSelection = 2;
  *set = created;
  return 1;
}

int WebBase_Close(WebBaseStruct **set) {
  CORE_CHECK_POINTER(set);
  CORE_CHECK_HANDLE(*set, kWebBaseTag);
  (*set)->ClassCheck = nullptr;
  MEMORY_DELETE(*set);
  *set = nullptr;
  return 1;
}

int WebBase_IsValid(const void *pointer) {
  return pointer != nullptr && static_cast<const WebBaseStruct *>(pointer)->ClassCheck == kWebBaseTag;
}

int WebBase_SetParent(WebBaseStruct *set, BaseStruct *base) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(base);
  if (set->Base != nullptr) {
    CORE_FAIL("Parent handle already set\n");
  }
  set->Base = base;
  return 1;
}

int WebBase_SetActive(WebBaseStruct *set, uint32_t on) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  set->Active = on == 1 ? 1 : 0;
  return 1;
}

int WebBase_IsActive(WebBaseStruct *set, uint32_t *on) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(on);
  *on = set->Active;
  return 1;
}

int WebBase_Process(WebBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  return 1;
}

int WebBase_SetChunkSelection(WebBaseStruct *set, uint32_t mode) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  set->ChunkSelection = mode;
  return 1;
}

int WebBase_GetTotals(WebBaseStruct *set, uint64_t *read, uint64_t *sent, uint64_t *confirmed, uint64_t *corrupt,
                      uint64_t *discarded) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(read);
  CORE_CHECK_POINTER(sent);
  CORE_CHECK_POINTER(confirmed);
  CORE_CHECK_POINTER(corrupt);
  CORE_CHECK_POINTER(discarded);
  *read = *sent = *confirmed = *corrupt = *discarded = 0;
  return 1;
}

static int WebBase_ZeroRates(WebBaseStruct *set, double *current, double *average, double *peak) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(current);
  CORE_CHECK_POINTER(average);
  CORE_CHECK_POINTER(peak);
  *current = *average = *peak = 0.0;
  return 1;
}

int WebBase_GetReadRates(WebBaseStruct *set, double *current, double *average, double *peak) {
  return WebBase_ZeroRates(set, current, average, peak);
}

int WebBase_GetWriteRates(WebBaseStruct *set, double *current, double *average, double *peak) {
  return WebBase_ZeroRates(set, current, average, peak);
}

int WebBase_CountPeers(WebBaseStruct *set, uint64_t *first, uint64_t *second) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(first);
  CORE_CHECK_POINTER(second);
  *first = *second = 0;
  return 1;
}

int WebBase_AddAvailability(WebBaseStruct *set, uint32_t reset, uint8_t *counters, int32_t pieceCount) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  CORE_CHECK_POINTER(counters);
  if (reset == 1 && pieceCount > 0) memset(counters, 0, static_cast<size_t>(pieceCount));
  return 1;
}

int WebBase_PrintStatus(WebBaseStruct *set) {
  CORE_CHECK_HANDLE(set, kWebBaseTag);
  return 1;
}
