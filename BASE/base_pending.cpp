// Download object, swarm side: placeholder bodies until the peer set, web sources and tracker
// are owned by the download. It reports no children, no traffic and stays inactive.
#include <cstring>

#include "BASE/base.h"

// Answers the download's child getters, activity calls and traffic queries with fixed results. One
// macro generates the getters, which store null and return 0 so that a caller can tell from either
// value that there is no child. The traffic queries succeed with zeros, so sums built on them stay
// valid. The object itself is touched only by a switch-off, which signals the abort event.
#define BASE_PENDING_NULL(name, Type)                 \
  int name(BaseStruct *base, Type **handle) {          \
    CORE_CHECK_POINTER(base);                          \
    CORE_CHECK_POINTER(handle);                        \
    *handle = nullptr;                                 \
    return 0;                                          \
  }
BASE_PENDING_NULL(Base_GetBitBase, BitBaseStruct)
BASE_PENDING_NULL(Base_GetWebBase, WebBaseStruct)
BASE_PENDING_NULL(Base_GetTracker, TrackerStruct)
BASE_PENDING_NULL(Base_GetPiece, PieceStruct)
BASE_PENDING_NULL(Base_GetRandom, RandomStruct)

int Base_SetActive(BaseStruct *base, uint32_t on) {
  CORE_CHECK_POINTER(base);
  // A switch-on returns 1 but stores nothing, so Base_IsActive goes on answering 0 after it.
  if (on == 0) Event_Set(base->AbortEvent, 1);
  return 1;
}

int Base_IsActive(BaseStruct *base, uint32_t *on) {
  CORE_CHECK_POINTER(base);
  CORE_CHECK_POINTER(on);
  *on = 0;
  return 1;
}

int Base_Process(BaseStruct *base) {
  CORE_CHECK_POINTER(base);
  return 1;
}

int Base_GetTotals(BaseStruct *base, uint64_t *read, uint64_t *sent, uint64_t *confirmed, uint64_t *corrupt,
                   uint64_t *discarded) {
  CORE_CHECK_POINTER(base);
  *read = *sent = *confirmed = *corrupt = *discarded = 0;
  return 1;
}

int Base_GetReadRates(BaseStruct *base, double *current, double *average, double *peak) {
  CORE_CHECK_POINTER(base);
  *current = *average = *peak = 0.0;
  return 1;
}

// Shares the read-rate body because both answers are three zeros.
int Base_GetWriteRates(BaseStruct *base, double *current, double *average, double *peak) {
  return Base_GetReadRates(base, current, average, peak);
}

int Base_CountConnections(BaseStruct *base, uint64_t *incoming, uint64_t *outgoing) {
  CORE_CHECK_POINTER(base);
  *incoming = *outgoing = 0;
  return 1;
}

int Base_AddAvailability(BaseStruct *base, uint8_t *counters, int32_t pieceCount) {
  CORE_CHECK_POINTER(base);
  CORE_CHECK_POINTER(counters);
  // A negative count cast to size_t would become a huge length, so only a positive count clears
  // the counters.
  if (pieceCount > 0) memset(counters, 0, static_cast<size_t>(pieceCount));
  return 1;
}

// Result 0 together with binding 0 is the header's answer for "no class applies".
int Base_GetRuleBinding(BaseStruct *base, int, int, const char *, int *binding) {
  CORE_CHECK_POINTER(base);
  CORE_CHECK_POINTER(binding);
  *binding = 0;
  return 0;
}
