// Traffic-shape client (see the header). Every shaper change happens under that shaper's lock;
// the client's own lock guards its list and is always taken before any shaper's.
#include "CLIENT/trafshcl.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "BASE/alert.h"
#include "BASE/trafshap.h"
#include "SHARED/engine_source.h"

// Spreads one bandwidth total over the root rules of several downloads and reads limits and speeds
// back as totals. AddBase snapshots a download's root ceilings into a record; SetLimit later walks
// the manager's downloads, matches each to its record and writes the new share to both the record
// and the shaper. The two limit getters read only the records, while GetSpeeds and the peer and
// web setters work from the manager's downloads and need no record. So the manager has to be set
// before those walks, and a download added before SetLimit can reach it.
static const char kTrafficShapeClientTag[] = "trafshcl.c";

static bool Incoming(int direction) { return direction == kTrafficIncoming; }
// The shaper knows only its two directions; every value but 1 means outgoing here.
static int Direction(int direction) { return Incoming(direction) ? kTrafficIncoming : kTrafficOutgoing; }

static uint64_t &CurrentOf(TrafficShapeClientBaseStruct *record, int direction) {
  return Incoming(direction) ? record->CurrentIncoming : record->CurrentOutgoing;
}
// In a listed record only AddBase writes the initial values. Shares are computed from them and not
// from the current limits, so repeated SetLimit calls do not pile up rounding losses.
static uint64_t InitialOf(const TrafficShapeClientBaseStruct *record, int direction) {
  return Incoming(direction) ? record->InitialIncoming : record->InitialOutgoing;
}

namespace {

// Scoped hold on the client's lock: the destructor releases it on early returns too, as in
// RemoveBase.
struct Held {
  explicit Held(TrafficShapeClientStruct *client) : Client(client) { Mutex_Lock(client->Lock, -1, CORE_SITE); }
  ~Held() { Mutex_Unlock(Client->Lock, CORE_SITE); }
  TrafficShapeClientStruct *Client;
};

// The caller must hold the client's lock for as long as it uses the returned record, since
// RemoveBase frees records under that lock.
TrafficShapeClientBaseStruct *FindLocked(TrafficShapeClientStruct *client, BaseStruct *download) {
  for (TrafficShapeClientBaseStruct *r = client->Bases; r != nullptr; r = r->Next) {
    if (r->Base == download) return r;
  }
  return nullptr;
}

// The downloads of the manager, each visited while the manager holds it.
template <typename Visit>
int ForEachBase(TrafficShapeClientStruct *client, Visit visit) {
  // The visitor travels as the context pointer and is cast back to its own type. It lives in this
  // call's frame, so it is valid only until the call returns.
  return EngineSource_ForEachBase(
      client->Manager, [](void *context, BaseStruct *base) { (*static_cast<Visit *>(context))(base); }, &visit);
}

// Avoids an out-of-range cast, which C++ leaves undefined. The negated test sends NaN to 0 along
// with zero and negative values; the bound rounds to 2 to the power 64 as a double, and from there
// on the result is UINT64_MAX.
uint64_t Truncate(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace

static TrafficShapeClientStruct *Checked(TrafficShapeClientStruct *client) {
  CORE_CHECK_HANDLE(client, kTrafficShapeClientTag);
  return client;
}

int TrafficShapeClient_Create(TrafficShapeClientStruct **client) {
  CORE_CHECK_POINTER(client);
  TrafficShapeClientStruct *created = MEMORY_NEW(TrafficShapeClientStruct);
  created->ClassCheck = kTrafficShapeClientTag;
  Mutex_Create(&created->Lock);
  *client = created;
  return 1;
}

int TrafficShapeClient_Destroy(TrafficShapeClientStruct **client) {
  CORE_CHECK_POINTER(client);
  TrafficShapeClientStruct *doomed = Checked(*client);
  // The list is freed without taking the lock, so no other thread may still be using the client.
  while (doomed->Bases != nullptr) {
    TrafficShapeClientBaseStruct *next = doomed->Bases->Next;
    MEMORY_DELETE(doomed->Bases);
    doomed->Bases = next;
  }
  Mutex_Destroy(&doomed->Lock);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(*client);
  return 1;
}

int TrafficShapeClient_SetManager(TrafficShapeClientStruct *client, ManagerStruct *manager) {
  Checked(client)->Manager = manager;
  return 1;
}

int TrafficShapeClient_SetVerbose(TrafficShapeClientStruct *client, uint32_t flag) {
  Checked(client)->Verbose = flag;
  return 1;
}

// ---- the list ----------------------------------------------------------------------------------

int TrafficShapeClient_AddBase(TrafficShapeClientStruct *client, BaseStruct *download) {
  Checked(client);
  CORE_CHECK_POINTER(download);
  auto *record = MEMORY_NEW(TrafficShapeClientBaseStruct);
  record->Base = download;
  TrafficShapeStruct *shaper = nullptr;
  if (EngineSource_GetShaper(download, &shaper)) {
    TrafficShape_Lock(shaper);
    for (int direction : {kTrafficIncoming, kTrafficOutgoing}) {
      RuleSetStruct *set = nullptr;
      int64_t ceiling = 0;
      // Rule 1 is the one SetLimit writes later. Without an active rule set the ceiling stays 0,
      // and the download then gets a zero share in that direction.
      if (TrafficShape_GetActiveRuleSet(shaper, direction, &set)) TrafficShape_GetRuleCeiling(shaper, set, 1, &ceiling);
      uint64_t limit = static_cast<uint64_t>(ceiling);
      if (Incoming(direction)) {
        record->InitialIncoming = record->CurrentIncoming = limit;
      } else {
        record->InitialOutgoing = record->CurrentOutgoing = limit;
      }
    }
    TrafficShape_Unlock(shaper);
  }
  {
    // The shaper's lock is already released here; taking this one inside it would reverse
    // SetLimit's order and could deadlock. Duplicates are not refused: a download added twice has
    // two records, lookups find the newer and the limit sums count both.
    Held hold(client);
    record->Next = client->Bases;
    client->Bases = record;
  }
  char name[kEngineSourceClassSize * 4];
  EngineSource_GetName(download, name, sizeof name);
  Alert_Post(kAlertInformation, kAlertLevelNormal, "Traffic shape client add base [Path %s Incoming %I64d Outgoing %I64d]",
             name, static_cast<int64_t>(record->InitialIncoming), static_cast<int64_t>(record->InitialOutgoing));
  return 1;
}

int TrafficShapeClient_FindBase(TrafficShapeClientStruct *client, BaseStruct *download,
                                TrafficShapeClientBaseStruct *record) {
  Checked(client);
  CORE_CHECK_POINTER(record);
  Held hold(client);
  TrafficShapeClientBaseStruct *found = FindLocked(client, download);
  *record = found != nullptr ? *found : TrafficShapeClientBaseStruct{};
  // The copy is used outside the lock, so its link is cut to keep the caller from walking into
  // records that may be freed.
  record->Next = nullptr;
  return found != nullptr;
}

int TrafficShapeClient_RemoveBase(TrafficShapeClientStruct *client, BaseStruct *download) {
  Checked(client);
  Held hold(client);
  // Walking the address of each link lets the head and an inner record be unlinked by the same
  // assignment. Only the first match is removed.
  for (TrafficShapeClientBaseStruct **at = &client->Bases; *at != nullptr; at = &(*at)->Next) {
    if ((*at)->Base != download) continue;
    TrafficShapeClientBaseStruct *doomed = *at;
    *at = doomed->Next;
    MEMORY_DELETE(doomed);
    return 1;
  }
  return 0;
}

int TrafficShapeClient_GetOriginalLimit(TrafficShapeClientStruct *client, int direction, uint64_t *sum) {
  Checked(client);
  CORE_CHECK_POINTER(sum);
  Held hold(client);
  *sum = 0;
  for (TrafficShapeClientBaseStruct *r = client->Bases; r != nullptr; r = r->Next) *sum += InitialOf(r, direction);
  return 1;
}

int TrafficShapeClient_GetLimit(TrafficShapeClientStruct *client, int direction, uint64_t *sum) {
  Checked(client);
  CORE_CHECK_POINTER(sum);
  Held hold(client);
  *sum = 0;
  // Adds the remembered limits rather than asking the shapers. Shares are rounded down, so 100 set
  // over three equal downloads is stored as 33 each and reads back as 99.
  for (TrafficShapeClientBaseStruct *r = client->Bases; r != nullptr; r = r->Next) *sum += CurrentOf(r, direction);
  return 1;
}

// ---- changes -----------------------------------------------------------------------------------

int TrafficShapeClient_SetLimit(TrafficShapeClientStruct *client, int direction, uint64_t total) {
  Checked(client);
  direction = Direction(direction);
  Held hold(client);
  uint64_t original = 0;
  // The divisor covers all listed records, even those whose download the walk below does not
  // reach; their share is not handed to the others.
  for (TrafficShapeClientBaseStruct *r = client->Bases; r != nullptr; r = r->Next) original += InitialOf(r, direction);
  auto change = [&](BaseStruct *base) {
    TrafficShapeClientBaseStruct *record = FindLocked(client, base);
    TrafficShapeStruct *shaper = nullptr;
    if (record == nullptr || !EngineSource_GetShaper(base, &shaper)) return;
    TrafficShape_Lock(shaper);
    RuleSetStruct *set = nullptr;
    if (TrafficShape_GetActiveRuleSet(shaper, direction, &set)) {
      // With initial limits of 300000 and 100000 and a total of 200000, the ratios are 0.75 and
      // 0.25 and the limits 150000 and 50000. When the initial limits sum to 0, the ratio and so
      // the limit are 0 instead of a division by zero.
      double ratio = original != 0 ? static_cast<double>(InitialOf(record, direction)) / static_cast<double>(original) : 0.0;
      uint64_t limit = Truncate(ratio * static_cast<double>(total));
      uint64_t previous = CurrentOf(record, direction);
      CurrentOf(record, direction) = limit;
      // The shaper takes a signed value, so a limit above INT64_MAX is capped for it; the record
      // keeps the uncapped number.
      TrafficShape_SetRuleCeiling(shaper, set, 1, static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX)));
      TrafficShape_UpdateRuleSet(shaper, set);
      if (client->Verbose) {
        Alert_Post(kAlertInformation, kAlertLevelNormal,
                   "Traffic shape client setting base limit [Handle %08x Ratio %.2f New %I64d Current %I64d Original %I64d]",
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base)), ratio, static_cast<int64_t>(limit),
                   static_cast<int64_t>(previous), static_cast<int64_t>(InitialOf(record, direction)));
      }
    }
    TrafficShape_Unlock(shaper);
  };
  return ForEachBase(client, change);
}

int TrafficShapeClient_SetPeerRate(TrafficShapeClientStruct *client, int direction, int32_t percent) {
  Checked(client);
  direction = Direction(direction);
  Held hold(client);
  auto change = [&](BaseStruct *base) {
    TrafficShapeStruct *shaper = nullptr;
    char name[kEngineSourceClassSize];
    if (!EngineSource_GetShaper(base, &shaper) || !EngineSource_GetPeerRuleName(base, name, sizeof name)) return;
    TrafficShape_Lock(shaper);
    RuleSetStruct *set = nullptr;
    int id = 0;
    if (TrafficShape_GetActiveRuleSet(shaper, direction, &set) && TrafficShape_FindRule(shaper, set, name, &id)) {
      // Ceiling and assured rate get the same percentage before the one update. A download without
      // this rule is left as it is, and the method still returns 1.
      TrafficShape_SetRuleCeilingRate(shaper, set, id, percent);
      TrafficShape_SetRuleAssured(shaper, set, id, percent);
      TrafficShape_UpdateRuleSet(shaper, set);
      if (client->Verbose) {
        Alert_Post(kAlertInformation, kAlertLevelNormal, "Traffic shape client peer rule rate modified [Name %s Rate %d]",
                   name, percent);
      }
    }
    TrafficShape_Unlock(shaper);
  };
  ForEachBase(client, change);
  return 1;
}

int TrafficShapeClient_SetWebRate(TrafficShapeClientStruct *client, int32_t percent) {
  Checked(client);
  Held hold(client);
  auto change = [&](BaseStruct *base) {
    TrafficShapeStruct *shaper = nullptr;
    if (!EngineSource_GetShaper(base, &shaper)) return;
    // The names are copied and gathered before the shaper's lock is taken, so the sources are not
    // enumerated under it.
    std::vector<std::pair<std::string, std::string>> sources;
    EngineSource_ForEachWebRule(
        base,
        [](void *context, const char *id, const char *name) {
          static_cast<std::vector<std::pair<std::string, std::string>> *>(context)->emplace_back(id, name);
        },
        &sources);
    TrafficShape_Lock(shaper);
    RuleSetStruct *set = nullptr;
    if (TrafficShape_GetActiveRuleSet(shaper, kTrafficIncoming, &set) && !sources.empty()) {
      // The emptiness test above prevents a division by zero. The remainder is dropped: 100 over
      // three sources gives 33 each. A source whose rule is not found still counts in the divisor.
      int32_t share = percent / static_cast<int32_t>(sources.size());
      for (const auto &source : sources) {
        int id = 0;
        if (!TrafficShape_FindRule(shaper, set, source.second.c_str(), &id)) continue;
        TrafficShape_SetRuleCeilingRate(shaper, set, id, share);
        TrafficShape_SetRuleAssured(shaper, set, id, share);
        if (client->Verbose) {
          Alert_Post(kAlertInformation, kAlertLevelNormal,
                     "Traffic shape client web rule rate modified [ID %s Name %s Rate %d]", source.first.c_str(),
                     source.second.c_str(), share);
        }
      }
      TrafficShape_UpdateRuleSet(shaper, set);
    }
    TrafficShape_Unlock(shaper);
  };
  ForEachBase(client, change);
  return 1;
}

int TrafficShapeClient_SetPeerShare(TrafficShapeClientStruct *client, int direction, int32_t percent) {
  Checked(client);
  if (static_cast<uint32_t>(percent) > 100) return 0;
  TrafficShapeClient_SetPeerRate(client, direction, percent);
  // Incoming shares add up to 100: a peer share of 30 leaves 70 for the web rules. For outgoing
  // only the peer rule changes.
  if (Incoming(direction)) TrafficShapeClient_SetWebRate(client, 100 - percent);
  return 1;
}

int TrafficShapeClient_SetWebShare(TrafficShapeClientStruct *client, int32_t percent) {
  Checked(client);
  if (static_cast<uint32_t>(percent) > 100) return 0;
  TrafficShapeClient_SetWebRate(client, percent);
  TrafficShapeClient_SetPeerRate(client, kTrafficIncoming, 100 - percent);
  return 1;
}

int TrafficShapeClient_GetSpeeds(TrafficShapeClientStruct *client, int direction, uint64_t *current,
                                 uint64_t *average, uint64_t *peak) {
  Checked(client);
  CORE_CHECK_POINTER(current);
  CORE_CHECK_POINTER(average);
  CORE_CHECK_POINTER(peak);
  *current = *average = *peak = 0;
  uint64_t averages = 0, counted = 0;
  double highest = 0;
  auto sum = [&](BaseStruct *base) {
    TrafficShapeStruct *shaper = nullptr;
    if (!EngineSource_GetShaper(base, &shaper)) return;
    EngineRates rates{};
    EngineSource_GetBaseRates(base, Incoming(direction) ? 1 : 0, &rates);
    *current += Truncate(rates.Current);
    averages += Truncate(rates.Average);
    // Current and average rates count toward the peak too. Two downloads with current 100 and 50,
    // average 80 and 40, and peak 120 and 60 give 150, 60 and 120, so the summed current can
    // exceed the peak.
    highest = std::max({highest, rates.Peak, rates.Current, rates.Average});
    counted++;
  };
  int any = ForEachBase(client, sum);
  if (counted > 0) *average = averages / counted;
  *peak = Truncate(highest);
  return any;
}
