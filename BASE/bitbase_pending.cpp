// Peer set, swarm side: placeholder bodies until the service loop, choking and the incoming
// hand-off land. The set reports no traffic and refuses incoming connections.
#include <cstring>

#include "BASE/bitbase.h"

// Answers calls on the peer set with fixed results: every body checks its set pointer, directly or
// through the function it forwards to, and changes nothing in the set. Calls with output
// parameters write zeros there, and the return value is 1 for everything except an offered
// incoming peer, which gets 0. No call depends on another having come first.
int BitBase_SetActive(BitBaseStruct *set, uint32_t) {
  CORE_CHECK_POINTER(set);
  return 1;
}

int BitBase_IsActive(BitBaseStruct *set, uint32_t *on) {
  CORE_CHECK_POINTER(set);
  CORE_CHECK_POINTER(on);
  *on = 0;
  return 1;
}

int BitBase_Process(BitBaseStruct *set) {
  CORE_CHECK_POINTER(set);
  return 1;
}

int BitBase_SetRateLimits(BitBaseStruct *set, uint32_t, uint32_t) {
  CORE_CHECK_POINTER(set);
  return 1;
}

int BitBase_SetChunkSelection(BitBaseStruct *set, uint32_t) {
  CORE_CHECK_POINTER(set);
  return 1;
}

// The five outputs are written without a pointer check, so a caller has to supply storage for
// every total, even those it has no use for.
int BitBase_GetTotals(BitBaseStruct *set, uint64_t *received, uint64_t *sent, uint64_t *confirmed, uint64_t *corrupt,
                      uint64_t *discarded) {
  CORE_CHECK_POINTER(set);
  *received = *sent = *confirmed = *corrupt = *discarded = 0;
  return 1;
}

int BitBase_GetReadRates(BitBaseStruct *set, double *current, double *average, double *peak) {
  CORE_CHECK_POINTER(set);
  *current = *average = *peak = 0.0;
  return 1;
}

// Both directions read as zero, so the read version can fill the outputs.
int BitBase_GetWriteRates(BitBaseStruct *set, double *current, double *average, double *peak) {
  return BitBase_GetReadRates(set, current, average, peak);
}

int BitBase_GetTransferTotals(BitBaseStruct *set, uint64_t *incoming, uint64_t *outgoing) {
  CORE_CHECK_POINTER(set);
  *incoming = *outgoing = 0;
  return 1;
}

// Shares the body of the transfer totals because both calls have the same two zeroed outputs.
int BitBase_CountConnections(BitBaseStruct *set, uint64_t *incoming, uint64_t *outgoing) {
  return BitBase_GetTransferTotals(set, incoming, outgoing);
}

int BitBase_CountConnecting(BitBaseStruct *set, int32_t *count) {
  CORE_CHECK_POINTER(set);
  *count = 0;
  return 1;
}

int BitBase_AcceptPeer(BitBaseStruct *set, const uint8_t *, BitPeerStruct *) {
  CORE_CHECK_POINTER(set);
  return 0;
}

int BitBase_PrintStatus(BitBaseStruct *set) {
  CORE_CHECK_POINTER(set);
  return 1;
}
