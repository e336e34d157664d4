// Web-source set of one download: the HTTP web seeds ("reliable" sources) named by the content,
// each fetching pieces with ranged GET requests, with the set's byte totals and rates.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct BaseStruct;
struct WebBaseStruct;

int WebBase_Open(WebBaseStruct **set);
// Switches the set off and frees its web sources.
int WebBase_Close(WebBaseStruct **set);
int WebBase_IsValid(const void *pointer);
// Once; a second binding is a fatal report.
int WebBase_SetParent(WebBaseStruct *set, BaseStruct *base);
// 1 scans the content's web-source list and starts its sources; 0 stops every source.
int WebBase_SetActive(WebBaseStruct *set, uint32_t on);
int WebBase_IsActive(WebBaseStruct *set, uint32_t *on);
// One pass on the engine thread: every source's tick, the rates, the purge of closed sources.
int WebBase_Process(WebBaseStruct *set);
int WebBase_SetChunkSelection(WebBaseStruct *set, uint32_t mode);
int WebBase_GetTotals(WebBaseStruct *set, uint64_t *read, uint64_t *sent, uint64_t *confirmed, uint64_t *corrupt,
                      uint64_t *discarded);
int WebBase_GetReadRates(WebBaseStruct *set, double *current, double *average, double *peak);
int WebBase_GetWriteRates(WebBaseStruct *set, double *current, double *average, double *peak);
// first is always 0; second is the number of web sources.
int WebBase_CountPeers(WebBaseStruct *set, uint64_t *first, uint64_t *second);
// Adds the number of web sources to every piece's counter (capped at 250); reset 1 clears first.
int WebBase_AddAvailability(WebBaseStruct *set, uint32_t reset, uint8_t *counters, int32_t pieceCount);
int WebBase_PrintStatus(WebBaseStruct *set);
