// The client's one seam onto the download object: every read of a download's peers, web
// sources, content and rates, and every change of its own shaper and traffic classes, that the
// client's controls and traffic-shape modules make goes through here. The controls paint from
// the plain arrays and figures these calls hand back.
#pragma once
#include <cstdint>

#include "runtime/core.h"

struct AssocListStruct;
struct BaseStruct;
struct ManagerStruct;
struct TrafficShapeStruct;

constexpr int kEngineSourceClassSize = 80;  // the download keeps at most 79 bytes of its peer class
constexpr uint8_t kEngineSourcePeerGood = 7;

// 1 when the handle is a download (a skin may hand any handle to a control).
int EngineSource_IsBase(const void *handle);
// The number of pieces of the download's content; 0 (count 0) when it has none yet.
int EngineSource_GetPieceCount(BaseStruct *base, int32_t *count);

// The peer set's figures for the availability bar: the connections in state Good, all
// connections, and, when count equals the content's piece count, per piece the number of good
// peers that have it and the number whose request queue starts there (both arrays cleared
// first; only when there are good peers). 0 when the download has no peer set.
struct EngineDensity {
  int32_t GoodPeers;
  int32_t Members;
  int32_t Filled;  // 1 when the arrays were filled
};
int EngineSource_GetDensity(BaseStruct *base, int32_t count, int32_t *availability, int32_t *inFlight,
                            EngineDensity *density);

// Rates in bytes per second; inbound 1 reads receive rates, otherwise send rates. All 0 when
// the download has no such set.
struct EngineRates {
  double Current;
  double Average;
  double Peak;
};
int EngineSource_GetPeerRates(BaseStruct *base, int inbound, EngineRates *rates);
int EngineSource_GetWebRates(BaseStruct *base, int inbound, EngineRates *rates);
// The download's own totals over peers and web sources.
int EngineSource_GetBaseRates(BaseStruct *base, int inbound, EngineRates *rates);

// The metainfo source text (path or URL); 0 with an empty buffer when there is none.
int EngineSource_GetSourceText(BaseStruct *base, char *buffer, int size);
// The download's display name (its source's file name).
int EngineSource_GetName(BaseStruct *base, char *buffer, int size);

// ---- the download's own shaper and traffic classes --------------------------------------------

// Gives the download its own shaper unless it has one. Always 1.
int EngineSource_CreateShaper(BaseStruct *base);
// 1 with the download's own shaper, 0 (null) when it has none.
int EngineSource_GetShaper(BaseStruct *base, TrafficShapeStruct **shaper);
// kind 1: the peer class (cut to 79 bytes; id unused); kind 2: the class of the web source id,
// replacing an earlier one of that id (any case). 0 for another kind.
int EngineSource_SetRuleName(BaseStruct *base, int kind, const char *id, const char *name);
// 1 with the peer class copied, 0 (empty buffer) when it is empty.
int EngineSource_GetPeerRuleName(BaseStruct *base, char *buffer, int size);
// Calls visit for every (web source id, class name) pair of the download, in order.
int EngineSource_ForEachWebRule(BaseStruct *base, void (*visit)(void *context, const char *id, const char *name),
                                void *context);
// The number of web-source classes of the download.
int EngineSource_CountWebRules(BaseStruct *base);

// ---- the manager's downloads -------------------------------------------------------------------

// Calls visit for every download of the manager that is not closing, each held while visited.
// 0 when the manager is not valid or has no downloads.
int EngineSource_ForEachBase(ManagerStruct *manager, void (*visit)(void *context, BaseStruct *base), void *context);
