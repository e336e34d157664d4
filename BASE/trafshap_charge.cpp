// Traffic shaper, working half: the per-send decision, borrowing from other rules, the tick that
// refills the buckets and closes each second, and "trafficshape.log" with its status print.
// Every refill adds in 64 bits and every rate product saturates at the 32-bit range, so a long
// pause or a huge ceiling can neither overflow a bucket nor leave a leaf stalled in debt.
#include <atomic>
#include <cmath>
#include <cstdint>

#include "BASE/trafshap.h"
#include "runtime/file.h"
#include "runtime/str.h"
#include "runtime/winsys.h"

// Judges a send against the token bucket of the leaf it resolves to; a leaf that cannot cover it
// may pass the cost to other rules, searched from the leaf upward. TrafficShape_Process is the
// other half and must be called repeatedly: it derives the inner rates, refills the leaves, prints
// and closes the second, in that order. Tokens change only through TrafficShape_RuleSetTokens,
// which keeps leaf and ancestor balances in step. TrafficShape_AllowSend, _Process, _ResetCounters
// and _Print lock the shaper's mutex; the other functions take no lock themselves.
static const char kLogName[] = "trafficshape.log";
constexpr int kLogLineSize = 1024;
constexpr int kRuleLineSize = 320;
constexpr int kTimeTextSize = 64;
constexpr uint32_t kTraceTimeFlags = 3068;
constexpr int kLogNormal = 0;
constexpr int kLogVerbose = 1;

// Set once the first shaper of the process has started the log afresh.
static std::atomic<int> gLogStarted{0};

// ---- the log file ---------------------------------------------------------------------------

static int LogPath(char *path, int size) {
  if (!WinSys_GetTempFolder(path, size)) return 0;
  return String_AppendN(path, kLogName, size) ? 1 : 0;
}

// Opens the log for appending; the first open of the process starts a fresh file.
static int TrafficShape_PrintInternal(FileStruct **file) {
  char path[kFilePathSize];
  *file = nullptr;
  if (!LogPath(path, sizeof(path))) return 0;
  FileStruct *opened = nullptr;
  File_Create(&opened);
  // The exchange lets exactly one opener see 0, even when shapers with different mutexes log at
  // the same moment, so the file starts afresh once and later opens append.
  int first = gLogStarted.exchange(1) == 0;
  FileMode mode = first ? kFileWrite : (kFileWrite | kFileAppend);
  if (!File_Open(opened, path, mode)) {
    if (first) gLogStarted = 0;  // the old file is still to be replaced by the next open
    File_Destroy(&opened);
    return 0;
  }
  if (first) File_Print(opened, "TrafficShape_PrintInternal::First\n");
  *file = opened;
  return 1;
}

static void TrafficShape_CloseLog(FileStruct *file) {
  if (file == nullptr) return;
  File_Close(file);
  File_Destroy(&file);
}

static void WriteText(FileStruct *file, const char *text) {
  int written = 0;
  File_Write(file, text, String_Length(text), &written);
}

// Each line opens, writes and closes the log, so no file stays open between sends. Both switches
// are tested before any formatting, and a verbose line needs Logging and Verbose together. If the
// log cannot be opened, the line is dropped and the caller is not told.
template <typename... Args>
static void TrafficShape_LogPrintf(TrafficShapeStruct *shaper, int level, FormatOf<Args...> format, Args... args) {
  if (!shaper->Logging) return;
  if (level == kLogVerbose && !shaper->Verbose) return;
  char line[kLogLineSize];
  String_Format(line, sizeof(line), format, args...);
  FileStruct *file = nullptr;
  if (!TrafficShape_PrintInternal(&file)) return;
  WriteText(file, line);
  TrafficShape_CloseLog(file);
}

// Counters of bytes saturate instead of wrapping: a caller may ask for any length.
static void Count(int64_t *counter, int64_t amount) {
  // The builtin stores the wrapped sum and reports the overflow; the maximum then replaces it.
  // Amounts should be zero or more, since an overflow downward would end at the maximum too.
  if (__builtin_add_overflow(*counter, amount, counter)) *counter = INT64_MAX;
}

// ---- tokens ---------------------------------------------------------------------------------

// Moves a leaf's tokens and every ancestor's by the same amount.
static void TrafficShape_RuleSetTokens(TSRuleStruct *rule, int64_t tokens) {
  // Only the difference travels upward: a leaf going from 500 to 380 takes 120 from every rule up
  // to the root, so inner balances are never summed again.
  int64_t change = tokens - rule->Tokens;
  for (TSRuleStruct *at = rule; at != nullptr; at = at->Parent) at->Tokens += change;
}

// Tells how much a rule could give away, never less than 0. A leaf keeps back its assured rate, or
// just its demand when assured borrowing is on and demand is lower: with 1000 tokens, assured rate
// 600 and demand 200 it offers 400, or 800 with assured borrowing. A rule that disallows borrowing
// offers 0 and so hides its whole subtree from the sums above it.
int64_t TrafficShape_RuleGetAvailableTokens(TrafficShapeStruct *shaper, TSRuleStruct *rule) {
  if (!rule->AllowBorrow) return 0;
  int assuredBorrow = shaper->AllowAssuredBorrow;
  if (rule->FirstChild != nullptr) {
    int64_t sum = 0;
    for (TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) {
      sum += TrafficShape_RuleGetAvailableTokens(shaper, child);
    }
    // With assured borrowing on, the root, or a rule below its assured rate, passes on all its
    // children offer. Otherwise the rule holds back its own assured rate on top of what the
    // children kept.
    if (assuredBorrow && (rule->Parent == nullptr || rule->DemandRate < rule->AssuredRateBytes)) return sum;
    int64_t left = sum - rule->AssuredRateBytes;
    return left > 0 ? left : 0;
  }
  int64_t left = assuredBorrow && rule->DemandRate < rule->AssuredRateBytes ? rule->Tokens - rule->DemandRate
                                                                           : rule->Tokens - rule->AssuredRateBytes;
  return left > 0 ? left : 0;
}

int TrafficShape_RuleFindLender(TrafficShapeStruct *shaper, TSRuleStruct *rule, int64_t length, TSRuleStruct **lender) {
  *lender = nullptr;
  // The nearest rule wins, starting with the leaf itself. Its offer must exceed the full length:
  // 500 offered for 500 bytes is not enough, and what the leaf could pay itself is not deducted
  // first.
  for (TSRuleStruct *at = rule; at != nullptr; at = at->Parent) {
    if (TrafficShape_RuleGetAvailableTokens(shaper, at) > length) {
      *lender = at;
      return 1;
    }
  }
  return 0;
}

// Charges an amount to a rule's children other than the requester, each in proportion to what
// it can lend; returns what was charged (the floors, or lenders with nothing, leave a rest).
static int64_t TrafficShape_RuleChargeTokens(TrafficShapeStruct *shaper, TSRuleStruct *rule, TSRuleStruct *requester,
                                             int64_t amount) {
  if (amount <= 0) return 0;
  // The children's offers are the weights. An amount of 100 against offers of 300 and 100 gives
  // shares of 75 and 25; three equal offers pay 33 each and leave 1 for the caller to place.
  float sum = 0.0f;
  for (TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) {
    if (child != requester) sum += static_cast<float>(TrafficShape_RuleGetAvailableTokens(shaper, child));
  }
  if (!(sum > 0.0f)) return 0;
  int64_t charged = 0;
  for (TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) {
    if (child == requester) continue;
    // Asking again gives the same offer as in the first pass, because charging a sibling changes
    // only that sibling's branch and the ancestors.
    float part = static_cast<float>(TrafficShape_RuleGetAvailableTokens(shaper, child)) / sum;
    int64_t share = TrafficShape_SaturateRate(std::floor(static_cast<double>(amount) * static_cast<double>(part)));
    if (child->FirstChild == nullptr) {
      TrafficShape_RuleSetTokens(child, child->Tokens - share);
      charged += share;
      TrafficShape_LogPrintf(shaper, kLogVerbose, "TrafficShape '%s'\tBorrow\t'%s'\t%I64d\n", requester->Name,
                             child->Name, amount);
    } else {
      // Only leaves are charged directly, so an inner child splits its share among its own
      // children. The requester is passed along because it may sit deeper in this branch and must
      // be skipped there too.
      charged += TrafficShape_RuleChargeTokens(shaper, child, requester, share);
    }
  }
  return charged;
}

// Walks up from the requester charging the amount to the rules that can lend; returns the part
// no rule paid.
static int64_t TrafficShape_RuleBorrowTokens(TrafficShapeStruct *shaper, TSRuleStruct *rule, int64_t amount,
                                             TSRuleStruct *requester) {
  // Nearby spare tokens go first: a rule offering less than the amount is charged for its offer
  // and the remainder climbs to the parent. The first rule that covers the remainder ends the
  // climb, even if rounding leaves some of it unpaid.
  for (TSRuleStruct *at = rule; at != nullptr && amount > 0; at = at->Parent) {
    int64_t available = TrafficShape_RuleGetAvailableTokens(shaper, at);
    if (available >= amount) {
      amount -= TrafficShape_RuleChargeTokens(shaper, at, requester, amount);
      return amount;
    }
    if (at != requester) amount -= TrafficShape_RuleChargeTokens(shaper, at, requester, available);
  }
  return amount > 0 ? amount : 0;
}

// ---- the decision ---------------------------------------------------------------------------

int TrafficShape_InternalAllowSend(TrafficShapeStruct *shaper, TSRuleStruct *leaf, int64_t length) {
  // Counted before the outcome is known, so refused bytes still raise DemandRate when the second
  // closes.
  Count(&leaf->DemandedSecond, length);
  // A leaf may go into debt by up to its Burst. With 100 tokens and a burst of 50, a send of 150
  // passes and leaves -50, while 151 bytes have to be borrowed.
  if (length - leaf->Burst <= leaf->Tokens) {
    TrafficShape_RuleSetTokens(leaf, leaf->Tokens - length);
    Count(&leaf->GrantedSecond, length);
    Count(&shaper->BytesGranted, length);
    TrafficShape_LogPrintf(shaper, kLogNormal, "TrafficShape_InternalAllowSend leaf success '%s' Length %I64d\n",
                           leaf->Name, length);
    return 1;
  }
  TSRuleStruct *lender = nullptr;
  // The lender found serves as a yes or no and as a name for the log; the charging below makes its
  // own climb.
  if (!TrafficShape_RuleFindLender(shaper, leaf, length, &lender)) {
    TrafficShape_LogPrintf(shaper, kLogNormal, "TrafficShape_InternalAllowSend leaf fail '%s' Length %I64d\n",
                           leaf->Name, length);
    Count(&shaper->BytesDropped, length);
    return 0;
  }
  // A leaf in debt makes take negative, which lifts the leaf to 0 and adds the old debt to the
  // bill. With -40 tokens and 100 bytes, 140 is borrowed; if 130 gets paid, the leaf ends at -10.
  int64_t take = leaf->Tokens < length ? leaf->Tokens : length;
  TrafficShape_RuleSetTokens(leaf, leaf->Tokens - take);
  // What the lenders could not pay (a debt larger than they hold, the floors of the shares)
  // stays with the leaf, so every granted byte is charged somewhere and the rates hold. The debt
  // left is never more than the leaf's debt before the send.
  int64_t unpaid = TrafficShape_RuleBorrowTokens(shaper, leaf, length - take, leaf);
  if (unpaid > 0) TrafficShape_RuleSetTokens(leaf, leaf->Tokens - unpaid);
  Count(&leaf->GrantedSecond, length);
  TrafficShape_LogPrintf(shaper, kLogNormal, "TrafficShape_InternalAllowSend borrow success '%s' '%s' Length %I64d\n",
                         leaf->Name, lender->Name, length);
  Count(&shaper->BytesGranted, length);
  return 1;
}

// Answers at once and queues nothing. Whatever no regulated leaf governs is allowed: a length of 0
// or less, a disabled shaper, a known direction without a rule set, an unresolved lookup, an
// unregulated rule or one with children. If the mutex cannot be locked, the send is refused.
int TrafficShape_AllowSend(TrafficShapeStruct *shaper, int lookupId, int direction, int64_t length) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  if (length <= 0) return 1;
  if (!Mutex_Lock(shaper->Mutex, -1, CORE_SITE)) return 0;
  int allowed = 1;
  TSRuleStruct *leaf = nullptr;
  TrafficShapeLookupStruct *binding = nullptr;
  RuleSetStruct *set = direction == kTrafficOutgoing   ? shaper->ActiveOutgoing
                       : direction == kTrafficIncoming ? shaper->ActiveIncoming
                                                       : nullptr;
  if (!shaper->Enabled || ((direction == kTrafficOutgoing || direction == kTrafficIncoming) && set == nullptr)) {
    allowed = 1;
  } else if (!TrafficShape_ResolveLookup(shaper, lookupId, direction, &leaf, &binding)) {
    TrafficShape_LogPrintf(shaper, kLogNormal, "TrafficShape_AllowSend() Unable to find rule size [%I64d]\n", length);
  } else if (leaf->Regulated && leaf->FirstChild == nullptr) {
    if (shaper->Logging) {
      char when[kTimeTextSize];
      Time_FormatDuration(Time_GetSeconds(), kTraceTimeFlags, when, sizeof(when));
      TrafficShape_LogPrintf(shaper, kLogVerbose, "TR,%s,%I64d,%s\n", leaf->Name, length, when);
    }
    Count(&binding->TotalDemanded, length);
    allowed = TrafficShape_InternalAllowSend(shaper, leaf, length);
    if (allowed) Count(&binding->TotalGranted, length);
  }
  Mutex_Unlock(shaper->Mutex, CORE_SITE);
  return allowed;
}

static void PrintLocked(TrafficShapeStruct *shaper);

// ---- the tick -------------------------------------------------------------------------------

// Inner rules' rates are their children's sums, summed in single precision as the status print
// has always shown them.
static void UpdateInnerRates(TSRuleStruct *rule) {
  if (rule->FirstChild == nullptr) return;
  float granted = 0.0f;
  float demanded = 0.0f;
  for (TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) {
    // Children come first so that each level adds finished sums. Leaves keep the rates
    // TrafficShape_RuleResetSecond gave them.
    UpdateInnerRates(child);
    granted += static_cast<float>(child->GrantedRate);
    demanded += static_cast<float>(child->DemandRate);
  }
  rule->GrantedRate = TrafficShape_SaturateRate(std::ceil(static_cast<double>(granted)));
  rule->DemandRate = TrafficShape_SaturateRate(std::ceil(static_cast<double>(demanded)));
}

static void TrafficShape_RuleRefill(TSRuleStruct *rule, double elapsed) {
  if (rule->FirstChild != nullptr) {
    for (TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) {
      TrafficShape_RuleRefill(child, elapsed);
    }
    return;
  }
  // A bucket gains its ceiling per second and holds no more than that. With a ceiling of 1000,
  // half a second adds 500: a leaf at 700 stops at 1000, one at -200 reaches 300. Ancestors gain
  // only the capped change, 300 in the first case.
  int64_t refill = TrafficShape_SaturateRate(static_cast<double>(rule->Ceiling) * elapsed);
  int64_t tokens = rule->Tokens + refill;
  if (tokens > rule->Ceiling) tokens = rule->Ceiling;
  TrafficShape_RuleSetTokens(rule, tokens);
}

static void TrafficShape_RuleResetSecond(TSRuleStruct *rule) {
  if (rule->FirstChild != nullptr) {
    for (TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) {
      TrafficShape_RuleResetSecond(child);
    }
    return;
  }
  // The bytes counted so far become the rates without a division by time. Only leaves are closed
  // here; inner rates follow at the next UpdateInnerRates.
  rule->GrantedRate = rule->GrantedSecond;
  Count(&rule->TotalGranted, rule->GrantedSecond);
  rule->DemandRate = rule->DemandedSecond;
  Count(&rule->TotalDemanded, rule->DemandedSecond);
  rule->GrantedSecond = 0;
  rule->DemandedSecond = 0;
}

// Closes the current second of both active trees; the caller holds the lock.
void TrafficShape_ResetSecondLocked(TrafficShapeStruct *shaper) {
  for (RuleSetStruct *set : {shaper->ActiveOutgoing, shaper->ActiveIncoming}) {
    if (set != nullptr && set->Root != nullptr) TrafficShape_RuleResetSecond(set->Root);
  }
}

// Refills by elapsed clock time, so the calls need no fixed rhythm. Since the second closes last,
// the inner rates and the print show the previously closed second, and a newly closed one reaches
// the inner rules at the next tick.
int TrafficShape_Process(TrafficShapeStruct *shaper) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  if (!shaper->Enabled) return 1;
  if (!Mutex_Lock(shaper->Mutex, -1, CORE_SITE)) return 0;
  TrafficShape_SelectRuleSets(shaper);
  for (RuleSetStruct *set : {shaper->ActiveOutgoing, shaper->ActiveIncoming}) {
    if (set != nullptr && set->Root != nullptr) UpdateInnerRates(set->Root);
  }
  double now = Time_GetSeconds();
  // The first tick has no earlier time to measure from, so it adds no tokens.
  if (shaper->LastTickTime == 0.0) shaper->LastTickTime = now;
  double elapsed = now - shaper->LastTickTime;
  // A clock that stepped back must not take tokens away.
  if (elapsed < 0.0) elapsed = 0.0;
  shaper->LastTickTime = now;
  for (RuleSetStruct *set : {shaper->ActiveOutgoing, shaper->ActiveIncoming}) {
    if (set != nullptr && set->Root != nullptr) TrafficShape_RuleRefill(set->Root, elapsed);
  }
  double interval = shaper->PrintInterval;
  shaper->PrintAccumulator += elapsed;
  if (shaper->PrintAccumulator > interval) {
    PrintLocked(shaper);
    // Cleared even when logging is off and nothing was written. TrafficShape_Print leaves both
    // counts alone.
    shaper->BytesGranted = 0;
    shaper->BytesDropped = 0;
    // A long pause (or an interval of 0) must not leave a backlog of prints for every later tick.
    shaper->PrintAccumulator -= interval;
    if (interval <= 0.0) {
      shaper->PrintAccumulator = 0.0;
    } else if (shaper->PrintAccumulator > interval) {
      // With an interval of 10 and 34 seconds gathered, one print is made, 24 remain and are cut
      // to 4, so the next print is due in a little over 6 seconds.
      shaper->PrintAccumulator = std::fmod(shaper->PrintAccumulator, interval);
    }
  }
  shaper->SecondAccumulator += elapsed;
  if (shaper->SecondAccumulator > 1.0) {
    TrafficShape_ResetSecondLocked(shaper);
    // After a long pause the seconds it spanned close once, not on every following tick.
    shaper->SecondAccumulator -= 1.0;
    if (shaper->SecondAccumulator > 1.0) shaper->SecondAccumulator = std::fmod(shaper->SecondAccumulator, 1.0);
  }
  Mutex_Unlock(shaper->Mutex, CORE_SITE);
  return 1;
}

// Closes the running second early: the leaves' bytes move into their rates and totals, and
// counting restarts at 0. Tokens, totals and the shaper's own byte counts are not cleared. A
// disabled shaper changes nothing and still returns 1.
int TrafficShape_ResetCounters(TrafficShapeStruct *shaper) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  if (!Mutex_Lock(shaper->Mutex, -1, CORE_SITE)) return 0;
  if (shaper->Enabled) {
    TrafficShape_SelectRuleSets(shaper);
    TrafficShape_ResetSecondLocked(shaper);
  }
  Mutex_Unlock(shaper->Mutex, CORE_SITE);
  return 1;
}

// ---- the status print -----------------------------------------------------------------------

int TrafficShape_RuleGetColor(TSRuleStruct *rule) {
  // Both comparisons are strict. With a ceiling of 1000 and an assured rate of 400, a granted rate
  // of 1200 gives 0, 1000 gives 1 and 400 gives 2; the results index kNames below, so the two must
  // change together.
  if (rule->GrantedRate > rule->Ceiling) return 0;
  if (rule->GrantedRate > rule->AssuredRateBytes) return 1;
  return 2;
}

const char *TrafficShape_RuleGetColorName(TSRuleStruct *rule) {
  static const char *const kNames[] = {"Red", "Yellow", "Green"};
  return kNames[TrafficShape_RuleGetColor(rule)];
}

static void TrafficShape_PrintRule(TrafficShapeStruct *shaper, TSRuleStruct *rule, FileStruct *file, int depth) {
  char line[kRuleLineSize];
  int64_t available = TrafficShape_RuleGetAvailableTokens(shaper, rule);
  const char *ending = rule->Regulated ? "\n" : " Unregulated\n";
  // The percentage needs a demand to divide by; 750 granted of 1000 demanded prints as 75.00%.
  if (rule->DemandRate > 0) {
    float percent = static_cast<float>(rule->GrantedRate) / static_cast<float>(rule->DemandRate) * 100.0f;
    String_Format(line, sizeof(line),
                  "ID '%s' CR/AR(%I64d/%I64d) CT/AT(%I64d/%I64d) Rate-%I64d/%I64d-%.2f%% %I64d/%I64d M-%s%s",
                  rule->Name, rule->Ceiling, rule->AssuredRateBytes, rule->Tokens, available, rule->GrantedRate,
                  rule->DemandRate, static_cast<double>(percent), rule->TotalGranted, rule->TotalDemanded,
                  TrafficShape_RuleGetColorName(rule), ending);
  } else {
    String_Format(line, sizeof(line),
                  "ID '%s' CR/AR(%I64d/%I64d) CT/AT(%I64d/%I64d) Rate-%I64d/%I64d %I64d/%I64d M-%s%s", rule->Name,
                  rule->Ceiling, rule->AssuredRateBytes, rule->Tokens, available, rule->GrantedRate, rule->DemandRate,
                  rule->TotalGranted, rule->TotalDemanded, TrafficShape_RuleGetColorName(rule), ending);
  }
  for (int i = 0; i < depth; i++) {
    WriteText(file, "\t");
    Core_Print("\t");
  }
  WriteText(file, line);
  // Goes through "%s" because the finished line can hold percent signs, which must not be read as
  // a format.
  Core_Print("%s", line);
  for (TSRuleStruct *child = rule->FirstChild; child != nullptr; child = child->NextSibling) {
    TrafficShape_PrintRule(shaper, child, file, depth + 1);
  }
}

static void TrafficShape_PrintDirection(TrafficShapeStruct *shaper, int direction) {
  if (!shaper->Logging || !shaper->Verbose) return;
  RuleSetStruct *set = direction == kTrafficOutgoing ? shaper->ActiveOutgoing : shaper->ActiveIncoming;
  if (set == nullptr || set->Root == nullptr) return;
  // One open file serves the heading and the whole tree, unlike the log lines, which open it each
  // time.
  FileStruct *file = nullptr;
  if (!TrafficShape_PrintInternal(&file)) return;
  const char *directionName = "Unknown";
  TrafficShape_GetDirectionName(shaper, direction, &directionName);
  char line[kLogLineSize];
  String_Format(line, sizeof(line), "'%s' Direction %s Rate %I64d/%I64d Bytes sent %I64d Bytes dropped %I64d\n",
                set->Name, directionName, set->Root->GrantedRate, set->Root->DemandRate, shaper->BytesGranted,
                shaper->BytesDropped);
  WriteText(file, line);
  Core_Print("%s", line);
  // With the shaper disabled, a requested print still writes the heading but no rules.
  if (shaper->Enabled) TrafficShape_PrintRule(shaper, set->Root, file, 0);
  TrafficShape_CloseLog(file);
}

static void PrintLocked(TrafficShapeStruct *shaper) {
  TrafficShape_PrintDirection(shaper, kTrafficOutgoing);
  TrafficShape_PrintDirection(shaper, kTrafficIncoming);
}

int TrafficShape_Print(TrafficShapeStruct *shaper) {
  CORE_CHECK_HANDLE(shaper, kTrafficShapeTag);
  if (!Mutex_Lock(shaper->Mutex, -1, CORE_SITE)) return 0;
  PrintLocked(shaper);
  Mutex_Unlock(shaper->Mutex, CORE_SITE);
  return 1;
}
