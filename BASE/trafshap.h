// Traffic shaper: decides, before the engine sends or requests data, whether a number of bytes
// may go now. Bandwidth is described by rule sets (one direction each, active in a daily time
// window), each a tree of rules with a ceiling and an assured rate; leaves hold token buckets and
// traffic classes are bound to leaves by name. A new shaper is disabled and allows everything.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/core.h"

struct PoolStruct;

// The handle tags: one object each, shared by the shaper's files.
inline constexpr char kTrafficShapeTag[] = "trafshap.c";
constexpr int kTrafficShapeNameSize = 64;
// Levels of a rule tree, the root counted.
constexpr int kTrafficShapeMaxDepth = 32;
constexpr int kTrafficOutgoing = 0;
constexpr int kTrafficIncoming = 1;

struct TrafficShapeStruct;
struct RuleSetStruct;

struct TSRuleStruct {
  const char *ClassCheck;
  int64_t GrantedSecond;
  int64_t DemandedSecond;
  TrafficShapeStruct *Shaper;
  TSRuleStruct *Parent;
  TSRuleStruct *FirstChild;
  int32_t ChildCount;
  TSRuleStruct *NextSibling;
  char Name[kTrafficShapeNameSize];
  int64_t Ceiling;
  int64_t CeilingSetting;
  int64_t AssuredRateBytes;
  int64_t AssuredSetting;
  int64_t GrantedRate;
  int64_t DemandRate;
  int64_t TotalDemanded;
  int64_t TotalGranted;
  int64_t Burst;
  int32_t AllowBorrow;
  int32_t Regulated;
  int64_t Tokens;
};

struct RuleSetStruct {
  const char *ClassCheck;
  int32_t Enabled;
  char Name[kTrafficShapeNameSize];
  uint32_t WindowStart;  // minute of the day
  uint32_t WindowEnd;
  int32_t Direction;
  TSRuleStruct *Root;
  TSRuleStruct **Rules;  // indexed by rule id - 1
  int32_t RuleCount;
  int32_t RuleCapacity;
  RuleSetStruct *Next;
};

struct TrafficShapeLookupStruct {
  char ClassName[kTrafficShapeNameSize];
  int64_t TotalDemanded;
  int64_t TotalGranted;
  TSRuleStruct *OutgoingLeaf;
  TSRuleStruct *IncomingLeaf;
  TrafficShapeLookupStruct *Next;
};

// The switches are written by the configuring thread and read by the engine thread without the
// lock, hence atomic.
struct TrafficShapeStruct {
  const char *ClassCheck;
  std::atomic<int32_t> Enabled;
  std::atomic<int32_t> Logging;
  std::atomic<int32_t> Verbose;
  std::atomic<int32_t> AllowAssuredBorrow;
  MutexStruct *Mutex;
  PoolStruct *RuleSetPool;
  double SecondAccumulator;
  double PrintAccumulator;
  std::atomic<double> PrintInterval;
  double LastTickTime;
  RuleSetStruct *RuleSets;
  RuleSetStruct *ActiveOutgoing;
  RuleSetStruct *ActiveIncoming;
  TrafficShapeLookupStruct *Lookups;
  int32_t LookupCount;
  int64_t BytesGranted;
  int64_t BytesDropped;
};

// ---- life and switches ----
int TrafficShape_Open(TrafficShapeStruct **shaper);
int TrafficShape_Close(TrafficShapeStruct **shaper);
int TrafficShape_Lock(TrafficShapeStruct *shaper);
int TrafficShape_Unlock(TrafficShapeStruct *shaper);
// Enabling also closes the current second of both active sets.
int TrafficShape_SetEnabled(TrafficShapeStruct *shaper, int flag);
int TrafficShape_SetLogEnabled(TrafficShapeStruct *shaper, int flag);
int TrafficShape_SetPrintEnabled(TrafficShapeStruct *shaper, int flag);
int TrafficShape_SetAllowAssuredBorrow(TrafficShapeStruct *shaper, int flag);
int TrafficShape_SetPrintInterval(TrafficShapeStruct *shaper, double seconds);
// "Outgoing"/"Incoming" and 1, or "Unknown" and 0.
int TrafficShape_GetDirectionName(TrafficShapeStruct *shaper, int direction, const char **text);

// ---- rule sets (the caller holds TrafficShape_Lock around every configuration change) ----
int TrafficShape_AddRuleSet(TrafficShapeStruct *shaper, const char *name, RuleSetStruct **ruleSet);
// Always 1; a bound that does not parse reads as 00:00.
int TrafficShape_SetRuleSetWindow(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, const char *start,
                                  const char *end);
int TrafficShape_SetRuleSetDirection(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int direction);
// 0 (direction untouched) for a text other than "Outgoing" or "Incoming" (any case).
int TrafficShape_ParseDirection(TrafficShapeStruct *shaper, const char *text, int *direction);
int TrafficShape_EnableRuleSet(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int flag);
int TrafficShape_GetActiveRuleSet(TrafficShapeStruct *shaper, int direction, RuleSetStruct **ruleSet);
// Frees every rule set; the bindings stay (their cached leaves cleared).
int TrafficShape_RemoveAll(TrafficShapeStruct *shaper);

// ---- rules (ids are 1-based; an unknown id returns 0 without effect) ----
int TrafficShape_CreateRootRule(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, const char *name, int *id);
// 0 with an error line for an unknown parent id or a tree deeper than kTrafficShapeMaxDepth.
int TrafficShape_AddRule(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, const char *name, int parentId,
                         int *id);
int TrafficShape_HasRootRule(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int *flag);
int TrafficShape_FindRule(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, const char *name, int *id);
int TrafficShape_GetRule(RuleSetStruct *ruleSet, int id, TSRuleStruct **rule);
int TrafficShape_SetRuleCeiling(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int64_t value);
int TrafficShape_SetRuleCeilingRate(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int64_t value);
int TrafficShape_GetRuleCeiling(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int64_t *value);
int TrafficShape_GetRuleCeilingRate(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int64_t *value);
int TrafficShape_SetRuleAssured(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int64_t value);
int TrafficShape_SetRuleAllowBorrow(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int flag);
int TrafficShape_SetRuleRegulated(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int flag);
// Recomputes every rate from the settings and empties every bucket of the set. Always 1.
int TrafficShape_UpdateRuleSet(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet);
int TrafficShape_FreeRule(TSRuleStruct *rule);

// ---- bindings (lookup ids are 1-based positions in the lookup list) ----
int TrafficShape_BindClass(TrafficShapeStruct *shaper, int direction, const char *className, int *lookupId);
int TrafficShape_GetLookupHandleFromID(TrafficShapeStruct *shaper, int index, TrafficShapeLookupStruct **binding);
int TrafficShape_ResolveLookup(TrafficShapeStruct *shaper, int lookupId, int direction, TSRuleStruct **leaf,
                               TrafficShapeLookupStruct **binding);
int TrafficShape_ClearLookupCache(TrafficShapeStruct *shaper, int direction);
int TrafficShape_SetBurst(TrafficShapeStruct *shaper, int lookupId, int direction, int64_t bytes);
int TrafficShape_GetBurst(TrafficShapeStruct *shaper, int lookupId, int direction, int64_t *bytes);
// Both totals 0 for an unknown id; the result carries no information.
int TrafficShape_GetBindingTotals(TrafficShapeStruct *shaper, int lookupId, int64_t *granted, int64_t *demanded);

// ---- time ----
// "H:M" into a minute of the day; 0 (and an error line) for an hour above 24 or a minute above 60.
int TrafficShape_ParseTime(const char *text, uint32_t *packed);
int TrafficShape_IsTimeInWindow(int hour, int minute, int startHour, int startMinute, int endHour, int endMinute);
int TrafficShape_SelectRuleSets(TrafficShapeStruct *shaper);
// Tests replace the local wall clock's minute of the day (0..1439); null restores it.
void TrafficShape_SetMinuteSource(int (*source)(void *context), void *context);

// ---- charging, the tick and the status log ----
int TrafficShape_AllowSend(TrafficShapeStruct *shaper, int lookupId, int direction, int64_t length);
// The tick; 0 only when the mutex could not be taken.
int TrafficShape_Process(TrafficShapeStruct *shaper);
int TrafficShape_ResetCounters(TrafficShapeStruct *shaper);
int TrafficShape_Print(TrafficShapeStruct *shaper);
// Closes the current second of both active trees; the caller holds the lock.
void TrafficShape_ResetSecondLocked(TrafficShapeStruct *shaper);
int TrafficShape_InternalAllowSend(TrafficShapeStruct *shaper, TSRuleStruct *leaf, int64_t length);
int64_t TrafficShape_RuleGetAvailableTokens(TrafficShapeStruct *shaper, TSRuleStruct *rule);
int TrafficShape_RuleFindLender(TrafficShapeStruct *shaper, TSRuleStruct *rule, int64_t length, TSRuleStruct **lender);
// 0 "Red", 1 "Yellow", 2 "Green".
int TrafficShape_RuleGetColor(TSRuleStruct *rule);
const char *TrafficShape_RuleGetColorName(TSRuleStruct *rule);
// Saturating conversion of a rate product to the 32-bit range (+-(2^31 - 1)); NaN gives 0.
int64_t TrafficShape_SaturateRate(double value);
