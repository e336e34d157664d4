// The traffic shaper: rates from settings, time windows, bindings, charging and borrowing with
// exact token counts, the tick on the virtual clock, hostile configurations and the status log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BASE/alert.h"
#include "BASE/trafshap.h"
#include "runtime/winsys.h"
#include "tests/support/support.h"

#include <unistd.h>

namespace {

// The top of the signed 32-bit range. The tests below expect oversized ceilings, assured rates and
// bursts to be cut to this value or just under it.
constexpr int64_t kMax32 = 2147483647;

// Minute of the day handed to the shaper through ReadMinute, so a test moves between time windows
// by assigning it, independent of both the wall clock and the virtual clock. SetUp puts it back to
// noon for each test.
int gMinute = 12 * 60;
int ReadMinute(void *) { return gMinute; }

// One row of a rule table. The root takes id 1 and the rows take 2, 3 and so on in table order, so
// Parent can only name the root or an earlier row. Ceiling and Assured are percentages here, while
// the root's ceiling is given in bytes per second.
struct ChildRule {
  const char *Name;
  int Parent;  // rule id
  int64_t Ceiling;
  int64_t Assured;
};

// One shaper with one outgoing set built from a table, enabled, on the virtual clock.
struct Shaped : testing::Test {
  // As a member it is constructed before SetUp runs, so the shaper is opened with virtual time
  // already in place.
  VirtualClock Clock;
  TrafficShapeStruct *Shaper = nullptr;
  RuleSetStruct *Set = nullptr;

  void SetUp() override {
    gMinute = 12 * 60;
    TrafficShape_SetMinuteSource(ReadMinute, nullptr);
    ASSERT_EQ(TrafficShape_Open(&Shaper), 1);
  }
  void TearDown() override {
    // The shaper is closed before the minute source is taken away, so it does not outlive the
    // source it was given. The check after it holds Close to clearing the caller's pointer.
    TrafficShape_Close(&Shaper);
    EXPECT_EQ(Shaper, nullptr);
    TrafficShape_SetMinuteSource(nullptr, nullptr);
  }
  // Adds a complete rule set in the order the shaper needs: root first, then the children, whose
  // parents must already exist, then UpdateRuleSet once every percentage is known, because a
  // rule's share depends on its siblings. Direction and enabling come last. The variable id is
  // reused, so after the loop it holds the last child's id.
  RuleSetStruct *Build(const char *name, int64_t rootCeiling, int64_t rootAssured, const std::vector<ChildRule> &children,
                       int direction = kTrafficOutgoing) {
    RuleSetStruct *set = nullptr;
    TrafficShape_AddRuleSet(Shaper, name, &set);
    int id = 0;
    TrafficShape_CreateRootRule(Shaper, set, "root", &id);
    TrafficShape_SetRuleCeiling(Shaper, set, id, rootCeiling);
    TrafficShape_SetRuleAssured(Shaper, set, id, rootAssured);
    for (const ChildRule &child : children) {
      EXPECT_EQ(TrafficShape_AddRule(Shaper, set, child.Name, child.Parent, &id), 1);
      TrafficShape_SetRuleCeilingRate(Shaper, set, id, child.Ceiling);
      TrafficShape_SetRuleAssured(Shaper, set, id, child.Assured);
    }
    TrafficShape_UpdateRuleSet(Shaper, set);
    TrafficShape_SetRuleSetDirection(Shaper, set, direction);
    TrafficShape_EnableRuleSet(Shaper, set, 1);
    // Only the first set built is remembered. A test that calls RemoveAll and builds again must
    // set Set to nullptr in between, or Set and Rule() would go on using the removed set.
    if (Set == nullptr) Set = set;
    return set;
  }
  // Finds a rule by name in the given set, or in Set when none is given. Rule ids belong to one
  // set, so the same set has to be used for both the name search and the id lookup.
  TSRuleStruct *Rule(const char *name, RuleSetStruct *set = nullptr) {
    int id = 0;
    TrafficShape_FindRule(Shaper, set ? set : Set, name, &id);
    TSRuleStruct *rule = nullptr;
    TrafficShape_GetRule(set ? set : Set, id, &rule);
    return rule;
  }
  // Returns the lookup id. The start value of -1 makes three outcomes distinguishable: a positive
  // id for a bound class, 0 for a class that was refused, and -1 when BindClass did not write a
  // result at all.
  int Bind(const char *name, int direction = kTrafficOutgoing) {
    int lookup = -1;
    TrafficShape_BindClass(Shaper, direction, name, &lookup);
    return lookup;
  }
  // Enables the shaper and runs ticks for the given time (the first tick only starts the clock).
  void Run(int64_t ms, int64_t stepMs = 1000) {
    // Runs only while the shaper is disabled, so later calls continue the same timeline. Run(0)
    // therefore enables the shaper and starts its clock without adding any tokens.
    if (!Shaper->Enabled) {
      TrafficShape_SetEnabled(Shaper, 1);
      TrafficShape_Process(Shaper);
    }
    // Each step is a single tick, so the step size decides how elapsed time is split: Run(15000)
    // makes 15 ticks of one second, Run(60000, 60000) one tick of a minute. A time that is not a
    // multiple of the step is rounded up to the next one.
    for (int64_t t = 0; t < ms; t += stepMs) {
      Clock.AdvanceMs(stepMs);
      TrafficShape_Process(Shaper);
    }
  }
};

// ---- rates from settings --------------------------------------------------------------------

struct RateCase {
  const char *What;
  int64_t RootCeiling;
  int64_t RootAssured;
  std::vector<ChildRule> Children;
  std::vector<int64_t> Ceilings;  // by rule id, root first
  std::vector<int64_t> Assured;
};

// A child's ceiling is the root's ceiling times its percentage over the sum of its siblings'
// percentages, rounded down: 80 and 40 under 100 give 100*80/120 = 66 and 100*40/120 = 33. The
// assured percentage is divided by that same sum of ceilings, so 20 beside a lone ceiling of 50
// under 1000 gives 1000*20/50 = 400. In the cut case 80 gives 800, limited to the ceiling of 500,
// and the root rises to 500+100 = 600.
TEST_F(Shaped, RatesFromSettingsTable) {
  const RateCase cases[] = {
      {"percentages act as weights", 100, 0, {{"a", 1, 80, 0}, {"b", 1, 40, 0}}, {100, 66, 33}, {0, 0, 0}},
      {"grandchildren take the root's percentage, shared in the parent",
       1000,
       0,
       {{"a", 1, 50, 0}, {"b", 1, 50, 0}, {"a1", 2, 50, 0}, {"a2", 2, 50, 0}},
       {1000, 500, 500, 250, 250},
       {0, 0, 0, 0, 0}},
      {"a single child gets the whole ceiling", 1000, 0, {{"a", 1, 50, 20}}, {1000, 1000}, {400, 400}},
      {"no percentages: nothing scaled", 1000, 0, {{"a", 1, 0, 0}, {"b", 1, 0, 0}}, {1000, 0, 0}, {0, 0, 0}},
      {"assured cut to the ceiling, inner assured at least the children's",
       1000,
       10,
       {{"a", 1, 50, 80}, {"b", 1, 50, 10}},
       {1000, 500, 500},
       {600, 500, 100}},
      {"huge settings saturate at the 32-bit range",
       int64_t{1} << 60,
       int64_t{1} << 62,
       {{"a", 1, int64_t{1} << 50, 0}},
       {kMax32, kMax32 - 1},  // shared against the single-precision sum
       {kMax32, 0}},
      {"negative settings read as 0", -5000, -1, {{"a", 1, -50, -50}}, {0, 0}, {0, 0}},
  };
  for (const RateCase &c : cases) {
    SCOPED_TRACE(c.What);
    // The shaper is shared by all cases, so the previous set is removed and forgotten before the
    // next one is built.
    TrafficShape_RemoveAll(Shaper);
    Set = nullptr;
    Build(c.What, c.RootCeiling, c.RootAssured, c.Children);
    ASSERT_EQ(Set->RuleCount, static_cast<int>(c.Ceilings.size()));
    for (size_t i = 0; i < c.Ceilings.size(); i++) {
      int64_t ceiling = -1;
      // Ids start at 1 while the Rules array starts at 0, hence i + 1 here and plain i in the
      // checks below.
      EXPECT_EQ(TrafficShape_GetRuleCeilingRate(Shaper, Set, static_cast<int>(i + 1), &ceiling), 1);
      EXPECT_EQ(ceiling, c.Ceilings[i]) << "rule " << i + 1;
      EXPECT_EQ(Set->Rules[i]->AssuredRateBytes, c.Assured[i]) << "rule " << i + 1;
      EXPECT_EQ(Set->Rules[i]->Tokens, 0);
    }
  }
}

TEST_F(Shaped, RuleOperationsRefuseUnknownIdsAndParentsWithoutFatalReport) {
  Alert_Init();
  LogCapture log;
  Build("set", 1000, 0, {{"a", 1, 50, 0}});
  int id = -1;
  EXPECT_EQ(TrafficShape_AddRule(Shaper, Set, "orphan", 7, &id), 0);
  // The start value of -1 shows that a refused AddRule writes 0, which is not a valid rule id.
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(log.Contains("Unable to find parent rule"));
  // Rule 2 already sits at level 2 below the root, so the loop fills levels 3 up to the limit and
  // the next rule would be one level too deep. The 33 in the expected message puts the limit at
  // 32.
  int parent = 2;
  for (int level = 3; level <= kTrafficShapeMaxDepth; level++) {
    ASSERT_EQ(TrafficShape_AddRule(Shaper, Set, "deep", parent, &id), 1);
    parent = id;
  }
  EXPECT_EQ(TrafficShape_AddRule(Shaper, Set, "deeper", parent, &id), 0);
  EXPECT_TRUE(log.Contains("TrafficShape rule 'deeper' is nested too deep (33 levels)")) << log.Text;
  // Valid ids run from 1 to RuleCount, so this value plus one, used below, is the first id past
  // the end. The refused rules above must not have been counted.
  int64_t before = Set->RuleCount;
  EXPECT_EQ(TrafficShape_CreateRootRule(Shaper, Set, "second root", &id), 0);
  EXPECT_EQ(Set->RuleCount, before);
  int64_t value = 9;
  for (int bad : {0, static_cast<int>(before) + 1, -1}) {
    EXPECT_EQ(TrafficShape_SetRuleCeiling(Shaper, Set, bad, 5), 0);
    EXPECT_EQ(TrafficShape_SetRuleAssured(Shaper, Set, bad, 5), 0);
    EXPECT_EQ(TrafficShape_SetRuleAllowBorrow(Shaper, Set, bad, 0), 0);
    EXPECT_EQ(TrafficShape_SetRuleRegulated(Shaper, Set, bad, 0), 0);
    EXPECT_EQ(TrafficShape_GetRuleCeilingRate(Shaper, Set, bad, &value), 0);
    EXPECT_EQ(value, 0);
  }
  EXPECT_EQ(TrafficShape_FindRule(Shaper, Set, "A", &id), 0);  // case counts
  EXPECT_EQ(TrafficShape_FindRule(Shaper, Set, "a", &id), 1);
  EXPECT_EQ(id, 2);
  int direction = 5;
  EXPECT_EQ(TrafficShape_ParseDirection(Shaper, "inCOMING", &direction), 1);
  EXPECT_EQ(direction, kTrafficIncoming);
  // A failed parse leaves the output alone: direction keeps the value from the successful call
  // before it.
  EXPECT_EQ(TrafficShape_ParseDirection(Shaper, "Sideways", &direction), 0);
  EXPECT_EQ(direction, kTrafficIncoming);
  Alert_Free();
}

// ---- time -----------------------------------------------------------------------------------

TEST(TrafficShapeTime, ParseTimeTable) {
  // The result is hours times 60 plus minutes, with 24:00 wrapping to 0 and 60 accepted as a
  // minute, so 10:60 is 660. Text without a colon, even an empty one, is accepted as minute 0, and
  // trailing characters after the minute digits are ignored, so 7:5x is 7*60+5 = 425.
  struct {
    const char *Text;
    int Result;
    uint32_t Minute;
  } cases[] = {
      {"10:30", 1, 630}, {"24:00", 1, 0},  {"10:60", 1, 660}, {"1030", 1, 0},    {"7:5x", 1, 425},
      {"25:00", 0, 0},   {"10:61", 0, 0},  {"-1:00", 0, 0},   {"", 1, 0},
      // The hour is read from the whole text before the colon, however long its run of digits.
      {"0000000000000000000000000000000012:30", 1, 750},
  };
  Alert_Init();
  for (const auto &c : cases) {
    LogCapture log;
    // A value no case expects, which proves that the output is written on failure too, where it
    // becomes 0.
    uint32_t minute = 999;
    EXPECT_EQ(TrafficShape_ParseTime(c.Text, &minute), c.Result) << c.Text;
    EXPECT_EQ(minute, c.Minute) << c.Text;
    EXPECT_EQ(log.Contains(std::string("Error parsing time '") + c.Text + "'"), c.Result == 0) << c.Text;
  }
  Alert_Free();
}

// The start minute belongs to the window and the end minute does not. An end earlier than the
// start means the window runs through midnight, so 22:00-06:00 contains 23:30 and 05:59 but not
// 06:00. Equal bounds give an empty window, and 00:00-23:59 leaves out the last minute of the day.
TEST(TrafficShapeTime, WindowTable) {
  struct {
    int H, M, SH, SM, EH, EM, Inside;
  } cases[] = {
      {23, 30, 22, 0, 6, 0, 1}, {5, 59, 22, 0, 6, 0, 1}, {6, 0, 22, 0, 6, 0, 0},   {21, 59, 22, 0, 6, 0, 0},
      {22, 0, 22, 0, 6, 0, 1},  {0, 0, 0, 0, 23, 59, 1}, {23, 59, 0, 0, 23, 59, 0}, {8, 0, 8, 0, 8, 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(TrafficShape_IsTimeInWindow(c.H, c.M, c.SH, c.SM, c.EH, c.EM), c.Inside)
        << c.H << ":" << c.M << " in " << c.SH << ":" << c.SM << "-" << c.EH << ":" << c.EM;
  }
}

TEST_F(Shaped, WindowsSwitchAtTheirBoundsAndBindingsFollowTheClassName) {
  RuleSetStruct *night = Build("night", 1000, 0, {{"peers", 1, 100, 0}});
  // The extra rule makes "peers" rule 3 here but rule 2 in the other two sets, so a binding that
  // remembered the id instead of the name would resolve to the wrong rule.
  RuleSetStruct *day = Build("day", 5000, 0, {{"other", 1, 50, 0}, {"peers", 1, 50, 0}});
  RuleSetStruct *late = Build("late", 100, 0, {{"peers", 1, 100, 0}});  // overlaps "night", created later
  TrafficShape_SetRuleSetWindow(Shaper, night, "22:00", "06:00");
  TrafficShape_SetRuleSetWindow(Shaper, day, "06:00", "22:00");
  TrafficShape_SetRuleSetWindow(Shaper, late, "23:00", "23:59");
  // Both sides of each switch are tested, one minute apart. At 23:30 "night" and "late" are both
  // open, and the set created first has to win.
  struct {
    int Minute;
    RuleSetStruct *Active;
  } steps[] = {{21 * 60 + 59, day}, {22 * 60, night}, {23 * 60 + 30, night}, {5 * 60 + 59, night}, {6 * 60, day}};
  gMinute = steps[0].Minute;
  int lookup = Bind("peers");
  ASSERT_EQ(lookup, 1);
  for (const auto &step : steps) {
    gMinute = step.Minute;
    Run(1000);
    RuleSetStruct *active = nullptr;
    EXPECT_EQ(TrafficShape_GetActiveRuleSet(Shaper, kTrafficOutgoing, &active), 1);
    EXPECT_EQ(active, step.Active) << step.Minute;
    TSRuleStruct *leaf = nullptr;
    TrafficShapeLookupStruct *binding = nullptr;
    EXPECT_EQ(TrafficShape_ResolveLookup(Shaper, lookup, kTrafficOutgoing, &leaf, &binding), 1);
    EXPECT_EQ(leaf, Rule("peers", step.Active)) << step.Minute;
  }
  // Outside every window of a direction, that direction is unshaped.
  TrafficShape_EnableRuleSet(Shaper, day, 0);
  gMinute = 12 * 60;
  // Preset to a real set so the check below shows that the output is cleared when no set applies.
  // At noon the two sets still enabled are both outside their windows.
  RuleSetStruct *active = day;
  EXPECT_EQ(TrafficShape_GetActiveRuleSet(Shaper, kTrafficOutgoing, &active), 0);
  EXPECT_EQ(active, nullptr);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 1 << 30), 1);
  EXPECT_EQ(TrafficShape_GetActiveRuleSet(Shaper, 2, &active), 0);
}

// ---- bindings -------------------------------------------------------------------------------

TEST_F(Shaped, BindingsAreKeyedByNameAndOutliveRuleSets) {
  Alert_Init();
  LogCapture log;
  int untouched = 77;
  EXPECT_EQ(TrafficShape_BindClass(Shaper, kTrafficOutgoing, "peers", &untouched), 0);  // no active set
  EXPECT_EQ(untouched, 77);
  Build("set", 1000, 0, {{"group", 1, 100, 0}, {"peers", 2, 50, 0}, {"web", 2, 50, 0}});
  // Lookup ids are handed out from 1 in the order classes are first bound, and binding a known
  // name again returns its existing id. Refused names use up no id.
  EXPECT_EQ(Bind("peers"), 1);
  EXPECT_EQ(Bind("web"), 2);
  EXPECT_EQ(Bind("peers"), 1);
  EXPECT_EQ(Bind("group"), 0);
  EXPECT_TRUE(log.Contains("TrafficShape cannot bind class 'group' - is not a leaf"));
  EXPECT_EQ(Bind("missing"), 0);
  EXPECT_TRUE(log.Contains("TrafficShape unable to find class 'missing' for RuleSet 'set'"));
  EXPECT_EQ(Bind("peers", kTrafficIncoming), -1);  // no incoming set: untouched
  EXPECT_EQ(TrafficShape_SetBurst(Shaper, 2, kTrafficOutgoing, 4096), 1);
  int64_t burst = 0;
  EXPECT_EQ(TrafficShape_GetBurst(Shaper, 2, kTrafficOutgoing, &burst), 1);
  EXPECT_EQ(burst, 4096);
  EXPECT_EQ(TrafficShape_SetBurst(Shaper, 3, kTrafficOutgoing, 4096), 0);
  TrafficShape_RemoveAll(Shaper);
  EXPECT_EQ(Shaper->LookupCount, 2);
  TrafficShapeLookupStruct *binding = nullptr;
  // This call takes an index from 0, while lookup ids start at 1: index 1 is "web", whose lookup
  // id is 2. That is also why index 2 is out of range with two bindings stored.
  ASSERT_EQ(TrafficShape_GetLookupHandleFromID(Shaper, 1, &binding), 1);
  EXPECT_STREQ(binding->ClassName, "web");
  // The binding outlives the rule set, so its leaf pointer has to be cleared when the rules go, or
  // it would point at a freed rule.
  EXPECT_EQ(binding->OutgoingLeaf, nullptr);
  EXPECT_EQ(TrafficShape_GetLookupHandleFromID(Shaper, 2, &binding), 0);
  Set = nullptr;
  Build("again", 1000, 0, {{"web", 1, 100, 0}});
  EXPECT_EQ(Bind("web"), 2);
  TSRuleStruct *leaf = nullptr;
  EXPECT_EQ(TrafficShape_ResolveLookup(Shaper, 2, kTrafficOutgoing, &leaf, &binding), 1);
  EXPECT_EQ(leaf, Rule("web"));
  EXPECT_EQ(TrafficShape_ResolveLookup(Shaper, 1, kTrafficOutgoing, &leaf, &binding), 0);  // "peers" missing
  EXPECT_EQ(leaf, nullptr);
  // Zero, negative ids and the first id past the end must all be refused. The totals are preset to
  // 5, so a sum of 0 shows that they are written even for an unknown id.
  for (int bad : {0, -1, INT32_MIN, 3}) {
    EXPECT_EQ(TrafficShape_ResolveLookup(Shaper, bad, kTrafficOutgoing, &leaf, &binding), 0);
    int64_t granted = 5, demanded = 5;
    TrafficShape_GetBindingTotals(Shaper, bad, &granted, &demanded);
    EXPECT_EQ(granted + demanded, 0);
  }
  Alert_Free();
}

// The engine thread binds and reads bursts while a configuration may be replacing the rule sets
// under the lock: both wait for it instead of walking rules that are being freed.
TEST_F(Shaped, BindingAndBurstReadsWaitForAConfigurationHoldingTheLock) {
  Build("set", 1000, 0, {{"peers", 1, 100, 0}});
  // The lock is held across the removal and the rebuild, so the calls made by this thread must
  // work while it already owns the lock, and the other thread must see either the old set or the
  // complete new one.
  ASSERT_EQ(TrafficShape_Lock(Shaper), 1);
  // 0 means the thread is still waiting, 1 that it got the expected lookup and burst, 2 that it
  // finished with anything else.
  std::atomic<int> done{0};
  std::thread engine([&] {
    int lookup = 0;
    int64_t burst = -1;
    TrafficShape_BindClass(Shaper, kTrafficOutgoing, "peers", &lookup);
    TrafficShape_GetBurst(Shaper, lookup, kTrafficOutgoing, &burst);
    done = lookup == 1 && burst == 0 ? 1 : 2;
  });
  // Real time, to let the thread reach the lock. If the thread is slow to start, the check below
  // still passes, so a short pause can weaken the test but not make it fail falsely.
  usleep(100 * 1000);
  EXPECT_EQ(done.load(), 0);
  TrafficShape_RemoveAll(Shaper);
  Set = nullptr;
  Build("again", 1000, 0, {{"peers", 1, 100, 0}});
  TrafficShape_Unlock(Shaper);
  engine.join();
  EXPECT_EQ(done.load(), 1);
}

// ---- charging and borrowing -----------------------------------------------------------------

TEST_F(Shaped, UnshapedSendsAreAllowedAndCountNothing) {
  Build("set", 1000, 0, {{"peers", 1, 100, 0}});
  int lookup = Bind("peers");
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 1 << 20), 1);  // shaper disabled
  Run(1000);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 0), 1);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, -5), 1);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficIncoming, 1 << 20), 1);  // no incoming set
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, 0, kTrafficOutgoing, 1 << 20), 1);       // unbound class
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, 7, 1 << 20), 1);
  TSRuleStruct *leaf = Rule("peers");
  EXPECT_EQ(leaf->DemandedSecond, 0);
  EXPECT_EQ(leaf->Tokens, 1000);
  // Rule 2 is "peers". An unregulated leaf lets the send through without taking tokens or counting
  // demand, even though the size is far above its 1000 tokens.
  TrafficShape_SetRuleRegulated(Shaper, Set, 2, 0);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 1 << 20), 1);
  EXPECT_EQ(leaf->DemandedSecond, 0);
}

TEST_F(Shaped, BurstLetsALeafOverdrawOnceThenItWaits) {
  Build("set", 1000, 0, {{"peers", 1, 100, 0}});
  int lookup = Bind("peers");
  Run(1000);
  TSRuleStruct *leaf = Rule("peers");
  ASSERT_EQ(leaf->Tokens, 1000);
  // A send passes when its length fits in tokens plus burst. First 1000+16384 covers 16384,
  // leaving -15384. The next attempt has only -15384+16384 = 1000 to offer and is refused. After
  // 15 more seconds the balance is -384, still 384 short, and one second later it is 616.
  TrafficShape_SetBurst(Shaper, lookup, kTrafficOutgoing, 16384);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 16384), 1);
  EXPECT_EQ(leaf->Tokens, -15384);
  EXPECT_EQ(Set->Root->Tokens, -15384);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 16384), 0);
  EXPECT_EQ(Shaper->BytesDropped, 16384);
  // The debt is paid off at the ceiling rate: 16 s later the next block may start.
  Run(15000);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 16384), 0);
  Run(1000);
  EXPECT_EQ(leaf->Tokens, 616);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 16384), 1);
  int64_t granted = 0, demanded = 0;
  TrafficShape_GetBindingTotals(Shaper, lookup, &granted, &demanded);
  EXPECT_EQ(granted, 2 * 16384);
  // Demand counts refused attempts as well: four blocks were asked for and two were granted.
  EXPECT_EQ(demanded, 4 * 16384);
}

TEST_F(Shaped, BorrowingChargesSiblingsWithExactCounts) {
  Build("set", 100000, 0, {{"a", 1, 50, 0}, {"b", 1, 50, 0}});
  int a = Bind("a");
  Run(1000);
  TSRuleStruct *leafA = Rule("a");
  TSRuleStruct *leafB = Rule("b");
  ASSERT_EQ(leafA->Tokens, 50000);
  ASSERT_EQ(leafB->Tokens, 50000);
  TrafficShape_SetBurst(Shaper, a, kTrafficOutgoing, 16384);
  // The leaf spends its own 50000 first and takes the other 30000 from b, leaving b with 20000.
  // The root falls by the full 80000. Although a has a burst, it stops at 0 and does not go into
  // debt while a sibling can cover the rest.
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, a, kTrafficOutgoing, 80000), 1);
  EXPECT_EQ(leafA->Tokens, 0);
  EXPECT_EQ(leafB->Tokens, 20000);
  EXPECT_EQ(Set->Root->Tokens, 20000);
  // Only b's 20000 tokens and a's burst of 16384 are left, far below 120000. A refused send
  // changes no bucket but does count as demand, hence 200000 below.
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, a, kTrafficOutgoing, 120000), 0);
  EXPECT_EQ(Shaper->BytesDropped, 120000);
  EXPECT_EQ(Shaper->BytesGranted, 80000);
  EXPECT_EQ(leafA->DemandedSecond, 200000);
  EXPECT_EQ(leafA->GrantedSecond, 80000);
  // Refilling stops at the ceiling: b would reach 20000+50000 but is held at 50000. The same tick
  // closes the second and moves its counts into the rates.
  Run(1000);
  EXPECT_EQ(leafA->Tokens, 50000);
  EXPECT_EQ(leafB->Tokens, 50000);
  EXPECT_EQ(leafA->GrantedRate, 80000);
  EXPECT_EQ(leafA->DemandRate, 200000);
  // A leaf that gains a child gives up its bucket: the root keeps the sum of the leaves.
  int id = 0;
  ASSERT_EQ(TrafficShape_AddRule(Shaper, Set, "a1", 2, &id), 1);
  EXPECT_EQ(leafA->Tokens, 0);
  EXPECT_EQ(Set->Root->Tokens, 50000);
}

TEST_F(Shaped, ASiblingThatMayNotLendIsNeverCharged) {
  Build("set", 100000, 0, {{"a", 1, 50, 0}, {"b", 1, 25, 0}, {"c", 1, 25, 0}});
  TrafficShape_SetRuleAllowBorrow(Shaper, Set, 3, 0);
  int a = Bind("a");
  Run(1000);
  // Of the 70000, a pays 50000 and c the remaining 20000, because b (rule 3) may not lend. That
  // leaves c 5000, so the following request for 6000 fails even though b still holds 25000.
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, a, kTrafficOutgoing, 70000), 1);
  EXPECT_EQ(Rule("a")->Tokens, 0);
  EXPECT_EQ(Rule("b")->Tokens, 25000);
  EXPECT_EQ(Rule("c")->Tokens, 5000);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, a, kTrafficOutgoing, 6000), 0);  // b keeps its tokens
  // An inner rule that may not lend stops the search at it.
  TrafficShape_SetRuleAllowBorrow(Shaper, Set, 3, 1);
  TrafficShape_SetRuleAllowBorrow(Shaper, Set, 1, 0);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, a, kTrafficOutgoing, 6000), 0);
}

TEST_F(Shaped, AssuredRateLimitsWhatALeafLends) {
  Build("set", 1000, 0, {{"a", 1, 30, 20}, {"b", 1, 70, 0}});
  Run(1000);
  TSRuleStruct *leaf = Rule("a");
  ASSERT_EQ(leaf->Tokens, 300);
  ASSERT_EQ(leaf->AssuredRateBytes, 200);
  // By default a leaf lends only what it holds above its assured rate: 300-200 = 100, whatever its
  // demand.
  EXPECT_EQ(TrafficShape_RuleGetAvailableTokens(Shaper, leaf), 100);
  // Set by hand in place of closing a second. Once assured borrowing is allowed, a leaf whose
  // demand is below its assured rate keeps just that demand: 300-50 = 250.
  leaf->DemandRate = 50;
  EXPECT_EQ(TrafficShape_RuleGetAvailableTokens(Shaper, leaf), 100);
  TrafficShape_SetAllowAssuredBorrow(Shaper, 1);
  EXPECT_EQ(TrafficShape_RuleGetAvailableTokens(Shaper, leaf), 250);
  leaf->DemandRate = 500;  // asked for more than its assured rate: keeps it all
  EXPECT_EQ(TrafficShape_RuleGetAvailableTokens(Shaper, leaf), 100);
  // An inner rule offers the sum of its children: 100 from a and the full 700 of b, which has
  // neither an assured rate nor demand.
  EXPECT_EQ(TrafficShape_RuleGetAvailableTokens(Shaper, Set->Root), 100 + 700);
}

// ---- the tick on the virtual clock ----------------------------------------------------------

// Sends blocks greedily on each class for the given time and returns the bytes granted to each.
std::vector<int64_t> Saturate(Shaped &fixture, const std::vector<int> &lookups, int64_t ms) {
  // Each 10 ms step ticks the shaper once and then sends on each class, in the order of lookups,
  // until it is refused. An unshaped class is not refused and would keep the inner loop running,
  // so each lookup must be bound to a regulated leaf of an active set with a ceiling.
  std::vector<int64_t> granted(lookups.size(), 0);
  constexpr int64_t kBlock = 16384;
  for (int64_t t = 0; t < ms; t += 10) {
    fixture.Clock.AdvanceMs(10);
    TrafficShape_Process(fixture.Shaper);
    for (size_t i = 0; i < lookups.size(); i++) {
      while (TrafficShape_AllowSend(fixture.Shaper, lookups[i], kTrafficOutgoing, kBlock)) granted[i] += kBlock;
    }
  }
  return granted;
}

TEST_F(Shaped, RatesHoldOverMinutesAndIdleSiblingsLend) {
  Build("set", 400000, 0, {{"a", 1, 50, 0}, {"b", 1, 50, 0}});
  int a = Bind("a");
  int b = Bind("b");
  TrafficShape_SetBurst(Shaper, a, kTrafficOutgoing, 16384);
  TrafficShape_SetBurst(Shaper, b, kTrafficOutgoing, 16384);
  Run(0);
  // Alone, a borrows what idle b does not use: the root's whole rate.
  std::vector<int64_t> alone = Saturate(*this, {a}, 120000);
  EXPECT_NEAR(static_cast<double>(alone[0]), 400000.0 * 120, 400000.0 * 120 * 0.02);
  // Both busy: each holds its own ceiling.
  std::vector<int64_t> both = Saturate(*this, {a, b}, 120000);
  EXPECT_NEAR(static_cast<double>(both[0] + both[1]), 400000.0 * 120, 400000.0 * 120 * 0.02);
  // With equal shares each class should reach 200000 bytes a second. Since a is served first in
  // every step, this also shows that going first does not let it eat into b's share.
  EXPECT_NEAR(static_cast<double>(both[0]), 200000.0 * 120, 200000.0 * 120 * 0.02);
  EXPECT_NEAR(static_cast<double>(both[1]), 200000.0 * 120, 200000.0 * 120 * 0.02);
}

TEST_F(Shaped, HostileConfigurationsNeverOverflowOrStallALeafForEver) {
  Build("huge", int64_t{1} << 62, 0, {{"peers", 1, 100, 0}});
  int lookup = Bind("peers");
  TSRuleStruct *leaf = Rule("peers");
  int64_t ceiling = leaf->Ceiling;
  ASSERT_GT(ceiling, kMax32 - 100);
  Run(0);
  // The pause is worth far more than the bucket can hold, so the check that follows proves the
  // refill is cut to the ceiling and does not overflow.
  Run(10LL * 3600 * 1000, 10LL * 3600 * 1000);  // a ten-hour pause in one tick
  EXPECT_EQ(leaf->Tokens, ceiling);
  TrafficShape_SetBurst(Shaper, lookup, kTrafficOutgoing, int64_t{1} << 62);
  int64_t burst = 0;
  TrafficShape_GetBurst(Shaper, lookup, kTrafficOutgoing, &burst);
  EXPECT_EQ(burst, kMax32);
  // Exactly tokens plus burst, the largest send that can pass, which takes the balance down to
  // -kMax32.
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, ceiling + kMax32), 1);
  EXPECT_EQ(leaf->Tokens, -kMax32);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, int64_t{1} << 62), 0);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, INT64_MAX), 0);
  int64_t granted = 0, demanded = 0;
  TrafficShape_GetBindingTotals(Shaper, lookup, &granted, &demanded);
  EXPECT_EQ(demanded, INT64_MAX);  // counters saturate, never wrap
  EXPECT_EQ(Shaper->BytesDropped, INT64_MAX);
  // With a ceiling of kMax32-1, two seconds bring the balance from -kMax32 to kMax32-2, just short
  // of full. The third fills the bucket and the excess is cut off.
  Run(3000);
  EXPECT_EQ(leaf->Tokens, ceiling);  // the debt is paid off, the leaf sends again
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 1 << 20), 1);
  // A root ceiling of 0 lets one block through per leaf, into debt, and then nothing.
  TrafficShape_RemoveAll(Shaper);
  Set = nullptr;
  Build("zero", 0, 0, {{"peers", 1, 100, 0}});
  // The lookup from the removed set still works, because it resolves "peers" by name in the new
  // one.
  TrafficShape_SetBurst(Shaper, lookup, kTrafficOutgoing, 16384);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 16384), 1);
  // At a rate of 0 even a whole minute adds nothing, so the debt of 16384 stays. It cancels the
  // burst exactly, and not even a single byte may pass.
  Run(60000, 60000);
  EXPECT_EQ(Rule("peers")->Tokens, -16384);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 1), 0);
}

TEST_F(Shaped, SecondsCloseOnTheTickAndOnEnabling) {
  Build("set", 1000, 0, {{"peers", 1, 100, 0}});
  int lookup = Bind("peers");
  Run(1000);
  TSRuleStruct *leaf = Rule("peers");
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 600), 1);
  EXPECT_EQ(leaf->Tokens, 400);
  // The first run ended at exactly 1.0, which does not close the second; 1.5 does. GrantedRate is
  // the plain byte count of the closed period and is not divided by its length, so it reads 600.
  Run(500, 500);  // the second accumulator passes 1.0: the second closes
  EXPECT_EQ(leaf->GrantedRate, 600);
  EXPECT_EQ(leaf->TotalGranted, 600);
  EXPECT_EQ(leaf->Tokens, 900);
  EXPECT_EQ(Set->Root->GrantedRate, 0);  // inner rates follow on the next tick
  Run(400, 400);
  EXPECT_EQ(leaf->Tokens, 1000);  // never above the ceiling
  EXPECT_EQ(leaf->GrantedRate, 600);
  EXPECT_EQ(Set->Root->GrantedRate, 600);
  EXPECT_EQ(TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 100), 1);
  // Enabling a shaper that is already enabled still closes the running second, so the 100 bytes
  // become the rate without a tick.
  TrafficShape_SetEnabled(Shaper, 1);
  EXPECT_EQ(leaf->GrantedRate, 100);
  EXPECT_EQ(leaf->GrantedSecond, 0);
  // Clears the rates but keeps the lifetime total of 600+100.
  EXPECT_EQ(TrafficShape_ResetCounters(Shaper), 1);
  EXPECT_EQ(leaf->GrantedRate, 0);
  EXPECT_EQ(leaf->TotalGranted, 700);
  TrafficShape_SetEnabled(Shaper, 0);
  Clock.AdvanceMs(5000);
  EXPECT_EQ(TrafficShape_Process(Shaper), 1);  // disabled: nothing moves
  EXPECT_EQ(leaf->Tokens, 900);
}

// ---- the status log -------------------------------------------------------------------------

TEST_F(Shaped, StatusLogStartsFreshOncePerProcessAndPrintsTheTree) {
  TempFolder folder;
  const char *oldTmp = getenv("TMPDIR");
  std::string saved = oldTmp ? oldTmp : "";
  // Points the temp folder at a private directory, so the log written here cannot mix with one
  // from another run. The old value is restored at the end.
  setenv("TMPDIR", folder.Path.c_str(), 1);
  char temp[320];
  ASSERT_TRUE(WinSys_GetTempFolder(temp, sizeof(temp)));
  std::string path = std::string(temp) + "trafficshape.log";
  { FILE *stale = fopen(path.c_str(), "wb"); fputs("stale\n", stale); fclose(stale); }

  Build("up", 1000, 0, {{"group", 1, 100, 0}, {"peers", 2, 50, 0}, {"web", 2, 50, 0}});
  TrafficShape_SetRuleRegulated(Shaper, Set, 4, 0);
  int lookup = Bind("peers");
  Run(1000);
  EXPECT_EQ(ReadFileText(path), "stale\n");  // logging off: no file touched
  // The first logging in the process replaces the old file, and later ones append. A test that
  // switched logging on earlier in the same process would break the checks on the first line and
  // on the stale text.
  TrafficShape_SetLogEnabled(Shaper, 1);
  TrafficShape_AllowSend(Shaper, lookup, kTrafficOutgoing, 300);
  Run(200, 100);  // the first tick closes the second, the next one sums the inner rates
  LogCapture debug;
  TrafficShape_Print(Shaper);
  std::string text = ReadFileText(path);
  EXPECT_EQ(text.find("TrafficShape_PrintInternal::First\n"), 0u) << text;
  EXPECT_EQ(text.find("stale"), std::string::npos);
  EXPECT_NE(text.find("TR,peers,300,"), std::string::npos) << text;
  EXPECT_NE(text.find("TrafficShape_InternalAllowSend leaf success 'peers' Length 300\n"), std::string::npos);
  // The token columns follow from the run: peers had 500, spent 300 and regained 50 in each of two
  // 100 ms ticks, giving 300. web stays full at 500, and the inner rules show the sum, 800.
  const char *tree =
      "'up' Direction Outgoing Rate 300/300 Bytes sent 300 Bytes dropped 0\n"
      "ID 'root' CR/AR(1000/0) CT/AT(800/800) Rate-300/300-100.00% 0/0 M-Yellow\n"
      "\tID 'group' CR/AR(1000/0) CT/AT(800/800) Rate-300/300-100.00% 0/0 M-Yellow\n"
      "\t\tID 'peers' CR/AR(500/0) CT/AT(300/300) Rate-300/300-100.00% 300/300 M-Yellow\n"
      "\t\tID 'web' CR/AR(500/0) CT/AT(500/500) Rate-0/0 0/0 M-Green Unregulated\n";
  EXPECT_NE(text.find(tree), std::string::npos) << text;
  EXPECT_TRUE(debug.Contains("'up' Direction Outgoing Rate 300/300 Bytes sent 300 Bytes dropped 0\n")) << debug.Text;
  EXPECT_TRUE(debug.Contains("ID 'web' CR/AR(500/0) CT/AT(500/500) Rate-0/0 0/0 M-Green Unregulated\n")) << debug.Text;
  // Verbose off: neither the trace lines nor the print.
  TrafficShape_SetPrintEnabled(Shaper, 0);
  TrafficShape_Print(Shaper);
  EXPECT_EQ(ReadFileText(path), text);
  // A second shaper of the process appends.
  TrafficShapeStruct *other = nullptr;
  TrafficShape_Open(&other);
  TrafficShape_SetEnabled(other, 1);
  TrafficShape_SetLogEnabled(other, 1);
  TrafficShape_AllowSend(other, 1, kTrafficOutgoing, 10);  // enabled but no set: allowed, no line
  RuleSetStruct *set = nullptr;
  TrafficShape_AddRuleSet(other, "o", &set);
  // With a set selected, the same call gets past the exit for an unshaped direction, finds no rule
  // for lookup 1 and logs the one line expected below.
  TrafficShape_SelectRuleSets(other);
  TrafficShape_AllowSend(other, 1, kTrafficOutgoing, 10);
  TrafficShape_Close(&other);
  EXPECT_EQ(ReadFileText(path), text + "TrafficShape_AllowSend() Unable to find rule size [10]\n");
  // A variable that was not set before is removed again, since leaving it as an empty string would
  // be a different state for later tests.
  if (oldTmp) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
}

}  // namespace
