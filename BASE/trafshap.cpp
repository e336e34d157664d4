// Traffic shaper: rule sets, the rule tree, rates from settings, time windows and class bindings.
// The charging, borrowing, tick and status log live in trafshap_charge.cpp. Configuration
// operations run under the caller's TrafficShape_Lock; nothing a configuration holds can reach a
// fatal report: a bad value is a log line and a failed return, and every rate saturates at the
// 32-bit range so no product or sum can overflow.
#include "BASE/trafshap.h"

#include <cmath>
#include <cstring>

#include "BASE/alert.h"
#include "runtime/pool.h"
#include "runtime/str.h"

// Builds and maintains the configuration behind the traffic shaper: daily-window rule sets, their
// rule trees, and the class bindings that point at leaves. Callers add a set, give it a root and
// child rules, store settings, then run TrafficShape_UpdateRuleSet to turn settings into byte
// rates. TrafficShape_SelectRuleSets picks one active set per direction by the clock, and bindings
// find their leaf by name in that set and cache the pointer. Those cached pointers are the shared
// state to watch: they must be cleared whenever the active set changes or rules are freed.
static const char kRuleSetTag[] = "RuleSetStruct";
static const char kRuleTag[] = "TSRuleStruct";
// The pool that supplies rule sets grows by this many members per chunk.
constexpr int kRuleSetChunkMembers = 2;
constexpr double kDefaultPrintInterval = 5.0;
constexpr uint32_t kMinutesPerDay = 24 * 60;
constexpr uint32_t kDefaultWindowEnd = 23 * 60 + 59;
// Equals 2^31 - 1, the bound for both rates and bursts.
constexpr int64_t kRateLimit = 2147483647;
// The percentage factor is a single-precision 0.01, kept for the exact rounding of the rates.
constexpr double kPercent = static_cast<double>(0.01f);

// Process-wide, so a replaced clock affects all shapers at once; null selects the real clock.
static int (*gMinuteSource)(void *) = nullptr;
static void *gMinuteContext = nullptr;

// The NaN test has to come first: NaN compares false against both bounds and would otherwise reach
// the integer cast, whose result is undefined for it. Values in range are truncated toward zero,
// so 468.75 becomes 468.
int64_t TrafficShape_SaturateRate(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(kRateLimit)) return kRateLimit;
  if (value <= -static_cast<double>(kRateLimit)) return -kRateLimit;
  return static_cast<int64_t>(value);
}

// ---- life and switches ----------------------------------------------------------------------

int TrafficShape_Open(TrafficShapeStruct **shaper) {
  CORE_CHECK_POINTER(shaper);
  auto *created = MEMORY_NEW(TrafficShapeStruct);
  created->ClassCheck = kTrafficShapeTag;
  created->Enabled = 0;
  created->Logging = 0;
  created->Verbose = 1;
  created->AllowAssuredBorrow = 0;
  // If the mutex cannot be created, nothing else has been acquired yet, so deleting the struct is
  // the whole cleanup and the caller gets null and 0.
  if (!Mutex_Create(&created->Mutex)) {
    Core_Print("TrafficShape unable to create mutex\n");
    MEMORY_DELETE(created);
    *shaper = nullptr;
    return 0;
  }
  Pool_Create(&created->RuleSetPool, CORE_SITE);
  Pool_SetMemberSize(created->RuleSetPool, sizeof(RuleSetStruct));
  Pool_SetChunkMembers(created->RuleSetPool, kRuleSetChunkMembers);
  created->PrintInterval = kDefaultPrintInterval;
  *shaper = created;
  return 1;
}

// The tree owns the rules and the table merely points at them, so rules are freed through Root and
// the table afterwards as a plain array. The size passed for the table must come from
// RuleCapacity, which is what it was allocated with, not from RuleCount. The caller must drop its
// own list, active and cached pointers.
static void FreeRuleSet(TrafficShapeStruct *shaper, RuleSetStruct *set) {
  if (set->Root != nullptr) TrafficShape_FreeRule(set->Root);
  if (set->Rules != nullptr) {
    Memory_Free(set->Rules, static_cast<int64_t>(sizeof(TSRuleStruct *)) * set->RuleCapacity, 1, CORE_SITE);
  }
  set->ClassCheck = nullptr;
  Pool_Free(shaper->RuleSetPool, &set, sizeof(RuleSetStruct), CORE_SITE);
}

int TrafficShape_Close(TrafficShapeStruct **shaper) {
  CORE_CHECK_POINTER(shaper);
  TrafficShapeStruct *doomed = *shaper;
  CORE_CHECK_HANDLE(doomed, kTrafficShapeTag);
  for (RuleSetStruct *set = doomed->RuleSets; set != nullptr;) {
    // Next is read before the set goes back to the pool, because the link lives inside the freed
    // block.
    RuleSetStruct *next = set->Next;
    FreeRuleSet(doomed, set);
    set = next;
  }
  for (TrafficShapeLookupStruct *binding = doomed->Lookups; binding != nullptr;) {
    TrafficShapeLookupStruct *next = binding->Next;
    MEMORY_DELETE(binding);
    binding = next;
  }
  if (!Mutex_Lock(doomed->Mutex, -1, CORE_SITE)) {
    Alert_Post(kAlertWarning, kAlertLevelNormal, "Unable to lock TrafficShape mutex");
  } else {
    Mutex_Unlock(doomed->Mutex, CORE_SITE);
  }
  Mutex_Destroy(&doomed->Mutex);
  // The pool can only go once the loop above has returned its sets, and before the shaper that
  // holds its pointer is deleted.
  Pool_Destroy(&doomed->RuleSetPool);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *shaper = nullptr;
  return 1;
}

int TrafficShape_Lock(TrafficShapeStruct *shaper) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  return Mutex_Lock(shaper->Mutex, -1, CORE_SITE) ? 1 : 0;
}

int TrafficShape_Unlock(TrafficShapeStruct *shaper) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  return Mutex_Unlock(shaper->Mutex, CORE_SITE);
}


// Needs the lock held when flag is 1, because TrafficShape_ResetSecondLocked expects its caller to
// hold it. Another nonzero flag is stored but does not close the second.
int TrafficShape_SetEnabled(TrafficShapeStruct *shaper, int flag) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  shaper->Enabled = flag;
  if (flag == 1) TrafficShape_ResetSecondLocked(shaper);
  return 1;
}

int TrafficShape_SetLogEnabled(TrafficShapeStruct *shaper, int flag) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  shaper->Logging = flag;
  return 1;
}

int TrafficShape_SetPrintEnabled(TrafficShapeStruct *shaper, int flag) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  shaper->Verbose = flag;
  return 1;
}

int TrafficShape_SetAllowAssuredBorrow(TrafficShapeStruct *shaper, int flag) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  shaper->AllowAssuredBorrow = flag;
  return 1;
}

int TrafficShape_SetPrintInterval(TrafficShapeStruct *shaper, double seconds) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  shaper->PrintInterval = seconds;
  return 1;
}

// The text handed back is a string literal, so the caller must not free or modify it. It is set on
// failure too, which lets log code print it without testing the result.
int TrafficShape_GetDirectionName(TrafficShapeStruct *shaper, int direction, const char **text) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_POINTER(text);
  if (direction == kTrafficOutgoing) {
    *text = "Outgoing";
    return 1;
  }
  if (direction == kTrafficIncoming) {
    *text = "Incoming";
    return 1;
  }
  *text = "Unknown";
  return 0;
}

// ---- rule sets ------------------------------------------------------------------------------

int TrafficShape_AddRuleSet(TrafficShapeStruct *shaper, const char *name, RuleSetStruct **ruleSet) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(ruleSet);
  auto *set = static_cast<RuleSetStruct *>(Pool_Alloc(shaper->RuleSetPool, sizeof(RuleSetStruct), CORE_SITE));
  *set = RuleSetStruct{};
  set->ClassCheck = kRuleSetTag;
  set->Enabled = 1;
  String_CopyN(set->Name, name, kTrafficShapeNameSize);
  set->WindowStart = 0;
  set->WindowEnd = kDefaultWindowEnd;
  // Appending at the tail matters: FirstActive takes the first match, so when windows overlap in
  // one direction the set added earlier wins.
  RuleSetStruct **tail = &shaper->RuleSets;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = set;
  *ruleSet = set;
  return 1;
}

// Only the bounds change here. The active pointers keep their old values until
// TrafficShape_SelectRuleSets runs again.
int TrafficShape_SetRuleSetWindow(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, const char *start,
                                  const char *end) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_HANDLE(ruleSet, kRuleSetTag);
  CORE_CHECK_POINTER(start);
  CORE_CHECK_POINTER(end);
  TrafficShape_ParseTime(start, &ruleSet->WindowStart);
  TrafficShape_ParseTime(end, &ruleSet->WindowEnd);
  return 1;
}

int TrafficShape_SetRuleSetDirection(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int direction) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_HANDLE(ruleSet, kRuleSetTag);
  ruleSet->Direction = direction;
  return 1;
}

int TrafficShape_ParseDirection(TrafficShapeStruct *shaper, const char *text, int *direction) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(direction);
  if (String_EqualNoCase(text, "Outgoing")) {
    *direction = kTrafficOutgoing;
    return 1;
  }
  if (String_EqualNoCase(text, "Incoming")) {
    *direction = kTrafficIncoming;
    return 1;
  }
  return 0;
}

// Reselects at once, so disabling the active set immediately hands its direction to the next
// matching set, or to none, and drops the cached leaves of that direction.
int TrafficShape_EnableRuleSet(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int flag) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_HANDLE(ruleSet, kRuleSetTag);
  ruleSet->Enabled = flag;
  TrafficShape_SelectRuleSets(shaper);
  return 1;
}

// Not a pure read: it reselects by the current minute first, which may move the active pointers
// and clear cached leaves, so it belongs under the lock. An unknown direction yields null and 0.
int TrafficShape_GetActiveRuleSet(TrafficShapeStruct *shaper, int direction, RuleSetStruct **ruleSet) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_POINTER(ruleSet);
  TrafficShape_SelectRuleSets(shaper);
  *ruleSet = direction == kTrafficOutgoing   ? shaper->ActiveOutgoing
             : direction == kTrafficIncoming ? shaper->ActiveIncoming
                                             : nullptr;
  return *ruleSet != nullptr ? 1 : 0;
}

int TrafficShape_RemoveAll(TrafficShapeStruct *shaper) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  for (RuleSetStruct *set = shaper->RuleSets; set != nullptr;) {
    RuleSetStruct *next = set->Next;
    FreeRuleSet(shaper, set);
    set = next;
  }
  // Setting the active pointers to null also protects later selections.
  // TrafficShape_SelectRuleSets detects a change by comparing addresses, and a new set could be
  // given the address of a freed one.
  shaper->RuleSets = nullptr;
  shaper->ActiveOutgoing = nullptr;
  shaper->ActiveIncoming = nullptr;
  // The bindings outlive the sets, and their cached leaves would point into freed rules. Once
  // cleared, the next resolve looks the class up by name in whatever set is active then, so lookup
  // ids given out earlier keep working.
  TrafficShape_ClearLookupCache(shaper, kTrafficOutgoing);
  TrafficShape_ClearLookupCache(shaper, kTrafficIncoming);
  return 1;
}

// ---- rules ----------------------------------------------------------------------------------

static TSRuleStruct *NewRule(TrafficShapeStruct *shaper, const char *name) {
  auto *rule = MEMORY_NEW(TSRuleStruct);
  *rule = TSRuleStruct{};
  rule->ClassCheck = kRuleTag;
  rule->Shaper = shaper;
  String_CopyN(rule->Name, name, kTrafficShapeNameSize);
  rule->AllowBorrow = 1;
  rule->Regulated = 1;
  return rule;
}

// Doubles the table when full: 4, 8, 16 and so on. Only the array of pointers moves; the rules
// stay where they are, so pointers held by the tree and the bindings survive growth.
static void AppendToTable(RuleSetStruct *set, TSRuleStruct *rule) {
  if (set->RuleCount == set->RuleCapacity) {
    int32_t capacity = set->RuleCapacity == 0 ? 4 : set->RuleCapacity * 2;
    auto **grown = static_cast<TSRuleStruct **>(
        Memory_Alloc(static_cast<int64_t>(sizeof(TSRuleStruct *)) * capacity, 1, CORE_SITE));
    for (int32_t i = 0; i < set->RuleCount; i++) grown[i] = set->Rules[i];
    if (set->Rules != nullptr) {
      // The old block is released with its old capacity, so this must happen before RuleCapacity
      // is updated.
      Memory_Free(set->Rules, static_cast<int64_t>(sizeof(TSRuleStruct *)) * set->RuleCapacity, 1, CORE_SITE);
    }
    set->Rules = grown;
    set->RuleCapacity = capacity;
  }
  set->Rules[set->RuleCount++] = rule;
}

// Ids are table positions plus one, which keeps 0 free to mean no rule. Rules are never removed
// singly from the table, so an id stays valid as long as its set.
static TSRuleStruct *RuleById(RuleSetStruct *set, int id) {
  if (id < 1 || id > set->RuleCount) return nullptr;
  return set->Rules[id - 1];
}

int TrafficShape_CreateRootRule(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, const char *name, int *id) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_HANDLE(ruleSet, kRuleSetTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(id);
  // A second root would orphan the first tree: refuse it rather than leak or mix the trees.
  if (ruleSet->Root != nullptr) {
    Alert_Post(kAlertError, kAlertLevelNormal, "TrafficShape RuleSet '%s' already has a root rule", ruleSet->Name);
    *id = 0;
    return 0;
  }
  ruleSet->Root = NewRule(shaper, name);
  // The id is known to be 1: each other rule needs an existing parent, so the table is empty until
  // the root goes in.
  AppendToTable(ruleSet, ruleSet->Root);
  *id = 1;
  return 1;
}

int TrafficShape_AddRule(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, const char *name, int parentId,
                         int *id) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_HANDLE(ruleSet, kRuleSetTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(id);
  TSRuleStruct *parent = RuleById(ruleSet, parentId);
  if (parent == nullptr) {
    // A configuration names the parent, so an unknown one is bad input, not a program fault.
    Alert_Post(kAlertError, kAlertLevelNormal, "Unable to find parent rule");
    *id = 0;
    return 0;
  }
  // Counts the parent's level, the root being 1. With a limit of 32, a parent on level 31 may
  // still take a child, while one on level 32 is refused and the log line reports 33 levels.
  int depth = 1;
  for (TSRuleStruct *at = parent; at->Parent != nullptr; at = at->Parent) depth++;
  // The tree is walked recursively on every send; a deeper one from a configuration is refused
  // rather than let it exhaust the stack.
  if (depth >= kTrafficShapeMaxDepth) {
    Alert_Post(kAlertError, kAlertLevelNormal, "TrafficShape rule '%s' is nested too deep (%d levels)", name, depth + 1);
    *id = 0;
    return 0;
  }
  // A leaf that gains its first child stops holding a bucket; taking its tokens out of its
  // ancestors keeps every inner rule's tokens the sum of its leaves'.
  if (parent->FirstChild == nullptr && parent->Tokens != 0) {
    // The amount is copied first because the loop's first step zeroes parent->Tokens. For example,
    // a leaf holding 300 under a root holding 500 ends at 0 and leaves the root 200. A negative
    // balance is handled the same way, which raises the ancestors.
    int64_t held = parent->Tokens;
    for (TSRuleStruct *at = parent; at != nullptr; at = at->Parent) at->Tokens -= held;
  }
  TSRuleStruct *rule = NewRule(shaper, name);
  rule->Parent = parent;
  TSRuleStruct **tail = &parent->FirstChild;
  while (*tail != nullptr) tail = &(*tail)->NextSibling;
  *tail = rule;
  parent->ChildCount++;
  // Goes into the table after linking, so the new id is simply the count after the append.
  AppendToTable(ruleSet, rule);
  *id = ruleSet->RuleCount;
  return 1;
}

int TrafficShape_HasRootRule(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int *flag) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_HANDLE(ruleSet, kRuleSetTag);
  CORE_CHECK_POINTER(flag);
  *flag = ruleSet->Root != nullptr ? 1 : 0;
  return 1;
}

// Searches in creation order and returns the first match, so with duplicate names the later rules
// cannot be reached by name, only by id. Returns 0 when nothing matches.
static int FindRuleId(RuleSetStruct *set, const char *name) {
  for (int32_t i = 0; i < set->RuleCount; i++) {
    if (String_Equal(set->Rules[i]->Name, name)) return i + 1;
  }
  return 0;
}

int TrafficShape_FindRule(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, const char *name, int *id) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_HANDLE(ruleSet, kRuleSetTag);
  CORE_CHECK_POINTER(name);
  CORE_CHECK_POINTER(id);
  *id = FindRuleId(ruleSet, name);
  return *id != 0 ? 1 : 0;
}

int TrafficShape_GetRule(RuleSetStruct *ruleSet, int id, TSRuleStruct **rule) {
  CORE_CHECK_HANDLE(ruleSet, kRuleSetTag);
  CORE_CHECK_POINTER(rule);
  *rule = RuleById(ruleSet, id);
  return *rule != nullptr ? 1 : 0;
}

// The rule of an id after the handle checks; null (the operation fails) outside 1..count.
static TSRuleStruct *CheckedRule(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_HANDLE(ruleSet, kRuleSetTag);
  return RuleById(ruleSet, id);
}

// Stores the setting and zeroes the effective ceiling, which stays 0 until
// TrafficShape_UpdateRuleSet recomputes it. On the root the value is an absolute rate; on other
// rules it is a percentage of the root's ceiling.
int TrafficShape_SetRuleCeiling(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int64_t value) {
  TSRuleStruct *rule = CheckedRule(shaper, ruleSet, id);
  if (rule == nullptr) return 0;
  rule->CeilingSetting = value;
  rule->Ceiling = 0;
  return 1;
}

// Writes the setting just as TrafficShape_SetRuleCeiling does, so below the root the value is
// still a percentage.
int TrafficShape_SetRuleCeilingRate(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int64_t value) {
  return TrafficShape_SetRuleCeiling(shaper, ruleSet, id, value);
}

// Gives back the raw setting as it was stored, including a negative one that the rate computation
// reads as 0.
int TrafficShape_GetRuleCeiling(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int64_t *value) {
  CORE_CHECK_POINTER(value);
  TSRuleStruct *rule = CheckedRule(shaper, ruleSet, id);
  *value = rule != nullptr ? rule->CeilingSetting : 0;
  return rule != nullptr ? 1 : 0;
}

// Gives the computed rate, not the setting: after storing 50 it reads 0 until the set is updated,
// and then the child's share of its parent's ceiling.
int TrafficShape_GetRuleCeilingRate(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int64_t *value) {
  CORE_CHECK_POINTER(value);
  TSRuleStruct *rule = CheckedRule(shaper, ruleSet, id);
  *value = rule != nullptr ? rule->Ceiling : 0;
  return rule != nullptr ? 1 : 0;
}

// Follows the same two steps as the ceiling: the setting is kept and the effective rate is 0 until
// the next update. Absolute on the root, a percentage of the root's ceiling elsewhere.
int TrafficShape_SetRuleAssured(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int64_t value) {
  TSRuleStruct *rule = CheckedRule(shaper, ruleSet, id);
  if (rule == nullptr) return 0;
  rule->AssuredSetting = value;
  rule->AssuredRateBytes = 0;
  return 1;
}

int TrafficShape_SetRuleAllowBorrow(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int flag) {
  TSRuleStruct *rule = CheckedRule(shaper, ruleSet, id);
  if (rule == nullptr) return 0;
  rule->AllowBorrow = flag;
  return 1;
}

int TrafficShape_SetRuleRegulated(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet, int id, int flag) {
  TSRuleStruct *rule = CheckedRule(shaper, ruleSet, id);
  if (rule == nullptr) return 0;
  rule->Regulated = flag;
  return 1;
}

// A negative setting has no meaning as a rate; it reads as 0 so no rule can drain for ever.
static int64_t NonNegative(const TSRuleStruct *rule, int64_t setting, const char *what) {
  if (setting >= 0) return setting;
  Core_Print("TrafficShape rule '%s' negative %s %I64d read as 0\n", rule->Name, what, setting);
  return 0;
}

// First pass of an update, parent before children. The root's settings are taken as rates; the
// others become percentages of the root's ceiling. With a root ceiling of 1000, a ceiling setting
// of 50 gives 500 and an assured setting of 20 gives 200.
static void ResolveRates(TSRuleStruct *rule, int64_t rootCeiling) {
  rule->Tokens = 0;
  if (rule->Parent == nullptr) {
    rule->Ceiling = TrafficShape_SaturateRate(static_cast<double>(NonNegative(rule, rule->CeilingSetting, "ceiling")));
    rule->AssuredRateBytes =
        TrafficShape_SaturateRate(static_cast<double>(NonNegative(rule, rule->AssuredSetting, "assured rate")));
  } else {
    double root = static_cast<double>(rootCeiling);
    // kPercent is slightly below 0.01, so 1000 * 50 * kPercent lands just under 500; rounding up
    // restores 500 where truncation would give 499.
    rule->Ceiling = TrafficShape_SaturateRate(
        std::ceil(root * static_cast<double>(NonNegative(rule, rule->CeilingSetting, "ceiling")) * kPercent));
    rule->AssuredRateBytes = TrafficShape_SaturateRate(
        std::ceil(root * static_cast<double>(NonNegative(rule, rule->AssuredSetting, "assured rate")) * kPercent));
  }
  // The root passes down its own fresh ceiling and deeper rules pass on what they received, so a
  // percentage refers to the root at each level, not to the direct parent.
  int64_t root = rule->Parent == nullptr ? rule->Ceiling : rootCeiling;
  for (TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) ResolveRates(child, root);
}

// Second pass: scales the children so that their ceilings together fill the parent's. Under a
// ceiling of 1000, children resolved to 500 and 300 total 800 and become 625 and 375. Assured
// rates use the same factor, so 200 and 100 become 250 and 125. Shares are scaled up as well as
// down.
static void ShareRates(TSRuleStruct *rule) {
  if (rule->FirstChild == nullptr) return;
  float sum = 0.0f;
  for (TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) {
    sum += static_cast<float>(child->Ceiling);
  }
  // When all children have a ceiling of 0 there is nothing to share and the division must be
  // skipped. Any assured rate left on them is later cut to 0 by FixAssured.
  if (sum > 0.0f) {
    double total = static_cast<double>(sum);
    double ceiling = static_cast<double>(rule->Ceiling);
    for (TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) {
      child->AssuredRateBytes =
          TrafficShape_SaturateRate(static_cast<double>(child->AssuredRateBytes) / total * ceiling);
      child->Ceiling = TrafficShape_SaturateRate(static_cast<double>(child->Ceiling) / total * ceiling);
    }
  }
  // Recursion comes after the scaling because each child's new ceiling is what its own children
  // divide. If the child raised to 625 has children at 100 and 300, they become 156 and 468,
  // truncated from 156.25 and 468.75.
  for (TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) ShareRates(child);
}

// Third pass, children before parent: an inner rule must promise at least what its children
// promise together, but not more than its own ceiling. A root with an assured rate of 300 over
// children at 250 and 125 is raised to 375.
static void FixAssured(TSRuleStruct *rule) {
  int64_t children = 0;
  for (TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) {
    FixAssured(child);
    children += child->AssuredRateBytes;
  }
  if (children > rule->AssuredRateBytes) rule->AssuredRateBytes = children;
  // The cap comes last so that it also limits the sum just taken from the children.
  if (rule->AssuredRateBytes > rule->Ceiling) rule->AssuredRateBytes = rule->Ceiling;
}

int TrafficShape_UpdateRuleSet(TrafficShapeStruct *shaper, RuleSetStruct *ruleSet) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_HANDLE(ruleSet, kRuleSetTag);
  if (ruleSet->Root == nullptr) return 1;
  // The order is fixed: sharing needs the resolved rates, and the assured fix compares against the
  // final, shared ceilings. The 0 passed here is unused, since the root computes its own ceiling.
  ResolveRates(ruleSet->Root, 0);
  ShareRates(ruleSet->Root);
  FixAssured(ruleSet->Root);
  return 1;
}

// Frees the rule and everything below it, children first. It does not unlink the rule from its
// parent, its siblings, the table or cached bindings, so it suits whole trees whose owner discards
// those pointers too.
int TrafficShape_FreeRule(TSRuleStruct *rule) {
  CORE_CHECK_HANDLE(rule, kRuleTag);
  for (TSRuleStruct *child = rule->FirstChild; child != nullptr;) {
    TSRuleStruct *next = child->NextSibling;
    TrafficShape_FreeRule(child);
    child = next;
  }
  rule->ClassCheck = nullptr;
  MEMORY_DELETE(rule);
  return 1;
}

// ---- bindings -------------------------------------------------------------------------------

static RuleSetStruct *ActiveSet(TrafficShapeStruct *shaper, int direction) {
  if (direction == kTrafficOutgoing) return shaper->ActiveOutgoing;
  if (direction == kTrafficIncoming) return shaper->ActiveIncoming;
  return nullptr;
}

// Expects the lock to be held. With no active set for the direction it returns 0 and leaves
// lookupId unwritten; the other failures write 0. A binding stores only the class name, so binding
// the same class for the other direction returns the same id.
static int BindClassLocked(TrafficShapeStruct *shaper, int direction, const char *className, int *lookupId) {
  RuleSetStruct *set = ActiveSet(shaper, direction);
  if (set == nullptr) return 0;
  // Rule and binding names are kept cut to the field; look the class up the same way.
  char name[kTrafficShapeNameSize];
  String_CopyN(name, className, sizeof(name));
  int id = FindRuleId(set, name);
  if (id == 0) {
    *lookupId = 0;
    Alert_Post(kAlertError, kAlertLevelNormal, "TrafficShape unable to find class '%s' for RuleSet '%s'", className,
               set->Name);
    return 0;
  }
  if (set->Rules[id - 1]->FirstChild != nullptr) {
    *lookupId = 0;
    Alert_Post(kAlertError, kAlertLevelNormal, "TrafficShape cannot bind class '%s' - is not a leaf", className);
    return 0;
  }
  // Ids are list positions starting at 1. Bindings are only appended and are not freed before the
  // shaper closes, so an id handed out stays good: with two bindings present, a new class gets 3.
  int position = 1;
  TrafficShapeLookupStruct *last = nullptr;
  for (TrafficShapeLookupStruct *binding = shaper->Lookups; binding != nullptr; binding = binding->Next) {
    if (String_Equal(binding->ClassName, name)) {
      *lookupId = position;
      return 1;
    }
    last = binding;
    position++;
  }
  auto *fresh = MEMORY_NEW(TrafficShapeLookupStruct);
  *fresh = TrafficShapeLookupStruct{};
  String_CopyN(fresh->ClassName, name, sizeof(fresh->ClassName));
  if (last == nullptr) {
    shaper->Lookups = fresh;
  } else {
    CORE_ASSERT(last->Next == nullptr, "TrafficShape_GetLookupHandleFromID() LastHandleLookup->Next != NULL");
    last->Next = fresh;
  }
  shaper->LookupCount++;
  *lookupId = shaper->LookupCount;
  return 1;
}

// The engine thread binds while a configuration may be replacing the rule sets under the lock,
// so the walk over the active set and the lookup list takes the mutex too.
int TrafficShape_BindClass(TrafficShapeStruct *shaper, int direction, const char *className, int *lookupId) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_POINTER(className);
  CORE_CHECK_POINTER(lookupId);
  if (!Mutex_Lock(shaper->Mutex, -1, CORE_SITE)) return 0;
  int bound = BindClassLocked(shaper, direction, className, lookupId);
  Mutex_Unlock(shaper->Mutex, CORE_SITE);
  return bound;
}

// Takes a 0-based index, whereas lookup ids start at 1, so callers holding an id subtract 1 first.
// Out of range gives null and 0.
int TrafficShape_GetLookupHandleFromID(TrafficShapeStruct *shaper, int index, TrafficShapeLookupStruct **binding) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_POINTER(binding);
  *binding = nullptr;
  if (index < 0 || index >= shaper->LookupCount) return 0;
  TrafficShapeLookupStruct *at = shaper->Lookups;
  for (int i = 0; i < index && at != nullptr; i++) at = at->Next;
  *binding = at;
  return at != nullptr ? 1 : 0;
}

// Turns an id into the leaf for one direction, searching by name only when the cache is empty.
// Call it under the lock, as it may write the cache. When the class has no rule in the active set,
// binding is already filled but leaf is null, so go by the result.
int TrafficShape_ResolveLookup(TrafficShapeStruct *shaper, int lookupId, int direction, TSRuleStruct **leaf,
                               TrafficShapeLookupStruct **binding) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_POINTER(leaf);
  CORE_CHECK_POINTER(binding);
  *leaf = nullptr;
  *binding = nullptr;
  if (lookupId < 1 || !TrafficShape_GetLookupHandleFromID(shaper, lookupId - 1, binding)) return 0;
  RuleSetStruct *set = ActiveSet(shaper, direction);
  if (direction != kTrafficOutgoing && direction != kTrafficIncoming) return 0;
  TSRuleStruct **cached = direction == kTrafficOutgoing ? &(*binding)->OutgoingLeaf : &(*binding)->IncomingLeaf;
  // A filled cache is trusted to belong to the active set; TrafficShape_SelectRuleSets and
  // TrafficShape_RemoveAll keep that true by clearing it. A failed search is not cached, so the
  // next call tries again.
  if (*cached == nullptr) {
    if (set == nullptr) return 0;
    int id = FindRuleId(set, (*binding)->ClassName);
    if (id == 0) return 0;
    *cached = set->Rules[id - 1];
  }
  *leaf = *cached;
  return 1;
}

int TrafficShape_ClearLookupCache(TrafficShapeStruct *shaper, int direction) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  for (TrafficShapeLookupStruct *binding = shaper->Lookups; binding != nullptr; binding = binding->Next) {
    if (direction == kTrafficOutgoing) binding->OutgoingLeaf = nullptr;
    if (direction == kTrafficIncoming) binding->IncomingLeaf = nullptr;
  }
  return 1;
}

// The burst is stored on the rule, not on the binding, so it is lost when the rule sets are
// replaced and must be set again. The id must resolve in the active set.
int TrafficShape_SetBurst(TrafficShapeStruct *shaper, int lookupId, int direction, int64_t bytes) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  if (!Mutex_Lock(shaper->Mutex, -1, CORE_SITE)) return 0;
  TSRuleStruct *leaf = nullptr;
  TrafficShapeLookupStruct *binding = nullptr;
  int found = TrafficShape_ResolveLookup(shaper, lookupId, direction, &leaf, &binding);
  // Kept within the 32-bit range like the rates, so a leaf's debt (at most its burst) and the
  // sums over a tree stay far from overflow; a negative burst would refuse even full buckets.
  if (found) leaf->Burst = bytes < 0 ? 0 : bytes > kRateLimit ? kRateLimit : bytes;
  Mutex_Unlock(shaper->Mutex, CORE_SITE);
  return found;
}

int TrafficShape_GetBurst(TrafficShapeStruct *shaper, int lookupId, int direction, int64_t *bytes) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_POINTER(bytes);
  *bytes = 0;
  // Resolving may fill the binding's cache and reads rules a configuration may be freeing.
  if (!Mutex_Lock(shaper->Mutex, -1, CORE_SITE)) return 0;
  TSRuleStruct *leaf = nullptr;
  TrafficShapeLookupStruct *binding = nullptr;
  int found = TrafficShape_ResolveLookup(shaper, lookupId, direction, &leaf, &binding);
  if (found) *bytes = leaf->Burst;
  Mutex_Unlock(shaper->Mutex, CORE_SITE);
  return found;
}

int TrafficShape_GetBindingTotals(TrafficShapeStruct *shaper, int lookupId, int64_t *granted, int64_t *demanded) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  CORE_CHECK_POINTER(granted);
  CORE_CHECK_POINTER(demanded);
  *granted = 0;
  *demanded = 0;
  if (!Mutex_Lock(shaper->Mutex, -1, CORE_SITE)) return 0;
  TrafficShapeLookupStruct *binding = nullptr;
  // The totals live in the binding rather than in a rule, so they carry on across a replacement of
  // the rule sets.
  if (lookupId >= 1 && TrafficShape_GetLookupHandleFromID(shaper, lookupId - 1, &binding)) {
    *granted = binding->TotalGranted;
    *demanded = binding->TotalDemanded;
  }
  Mutex_Unlock(shaper->Mutex, CORE_SITE);
  return 1;
}

// ---- time -----------------------------------------------------------------------------------

int TrafficShape_ParseTime(const char *text, uint32_t *packed) {
  CORE_CHECK_POINTER(text);
  CORE_CHECK_POINTER(packed);
  int64_t hour = 0;
  int64_t minute = 0;
  const char *colon = strchr(text, ':');
  if (colon != nullptr) {
    // The conversion reads only the leading run of digits, so it stops at the colon by itself.
    hour = String_ToInt(text);
    minute = String_ToInt(colon + 1);
  }
  // Negative values are refused too: they would land outside the day.
  if (hour < 0 || hour > 24 || minute < 0 || minute > 60) {
    Alert_Post(kAlertError, kAlertLevelNormal, "Error parsing time '%s'", text);
    *packed = 0;
    return 0;
  }
  *packed = static_cast<uint32_t>(hour * 60 + minute) % kMinutesPerDay;
  return 1;
}

// The start minute is inside the window and the end minute is outside, so equal bounds make an
// empty window.
int TrafficShape_IsTimeInWindow(int hour, int minute, int startHour, int startMinute, int endHour, int endMinute) {
  int t = hour * 60 + minute;
  int s = startHour * 60 + startMinute;
  int e = endHour * 60 + endMinute;
  if (s <= e) return s <= t && t < e ? 1 : 0;
  // The window runs past midnight. For 22:00 to 06:00 the bounds are 1320 and 360: 23:30 (1410)
  // passes the first test, 05:59 (359) the second, and 06:00 neither.
  return t >= s || t < e ? 1 : 0;
}

// The context pointer is kept and passed on each call, so it must stay valid until the source is
// replaced.
void TrafficShape_SetMinuteSource(int (*source)(void *context), void *context) {
  gMinuteSource = source;
  gMinuteContext = context;
}

// The clock's value is reduced to a minute of the day, but a replacement source is used as it is
// and must stay within 0 to 1439 itself.
static int NowMinuteOfDay() {
  if (gMinuteSource != nullptr) return gMinuteSource(gMinuteContext);
  uint32_t packed = 0;
  Time_GetNowMinutes(&packed);
  return static_cast<int>(packed % kMinutesPerDay);
}

// Returns the first enabled set of the direction whose window holds the minute, in the order the
// sets were added, or null when none fits.
static RuleSetStruct *FirstActive(TrafficShapeStruct *shaper, int direction, int now) {
  for (RuleSetStruct *set = shaper->RuleSets; set != nullptr; set = set->Next) {
    if (!set->Enabled || set->Direction != direction) continue;
    int s = static_cast<int>(set->WindowStart);
    int e = static_cast<int>(set->WindowEnd);
    if (TrafficShape_IsTimeInWindow(now / 60, now % 60, s / 60, s % 60, e / 60, e % 60)) return set;
  }
  return nullptr;
}

// The caller should hold the lock, as this rewrites the active pointers and may clear the
// bindings' caches.
int TrafficShape_SelectRuleSets(TrafficShapeStruct *shaper) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  RuleSetStruct *oldOutgoing = shaper->ActiveOutgoing;
  RuleSetStruct *oldIncoming = shaper->ActiveIncoming;
  // Read once so that both directions are judged by the same minute, even if the clock moves on in
  // between.
  int now = NowMinuteOfDay();
  shaper->ActiveOutgoing = FirstActive(shaper, kTrafficOutgoing, now);
  shaper->ActiveIncoming = FirstActive(shaper, kTrafficIncoming, now);
  // Cached leaves belong to the previous set and must go when it changes. An unchanged set keeps
  // them, which spares the name search on the next resolve.
  if (shaper->ActiveOutgoing != oldOutgoing) TrafficShape_ClearLookupCache(shaper, kTrafficOutgoing);
  if (shaper->ActiveIncoming != oldIncoming) TrafficShape_ClearLookupCache(shaper, kTrafficIncoming);
  return 1;
}
