// The download object: switching on and off with its abort event, the completion report once
// per activation on the virtual clock, the traffic-class bindings, the scissor order and the
// one-time binding to the manager.
#include "BASE/base.h"

#include <gtest/gtest.h>

#include "BASE/bitbase.h"
#include "BASE/picker.h"
#include "BASE/trafshap.h"
#include "tests/BASE/engine_fixture.h"

namespace {

using namespace engine_test;

// The completion callback is a plain function that cannot capture a test's locals, so it leaves
// what it saw in these globals for the test to inspect.
int gCompletions = 0;
BaseStruct *gCompletedBase = nullptr;
echandle gCompletedContext = 0;

// Counts the calls and keeps the arguments of the latest one, so a test can check both how often
// the report came and for which download and context.
int CountCompletion(BaseStruct *base, echandle context) {
  gCompletions++;
  gCompletedBase = base;
  gCompletedContext = context;
  return 0;
}

// Returns the state of the download's abort event. The event is fetched anew on each call, and set
// starts at 0 so that it has a defined value whatever the wait does.
int AbortSet(BaseStruct *base) {
  EventStruct *abort = nullptr;
  Base_GetAbortEvent(base, &abort);
  int set = 0;
  Event_Wait(abort, &set, 0, CORE_SITE);
  return set;
}

// A download of two files whose data already lies complete in its folder.
struct Download : testing::Test {
  TempFolder folder;
  VirtualClock clock;
  std::string out;
  void SetUp() override {
    // The globals outlive a single test, so they are cleared here or counts from an earlier test
    // would leak in.
    gCompletions = 0;
    gCompletedBase = nullptr;
    engine = std::make_unique<Engine>(folder.Path);
    // Together 100000 bytes. In pieces of 32768 that makes four, the last one 1696 bytes long, and
    // the third piece spans the end of the first file and the start of the second.
    std::vector<PayloadFile> files = {{"a.bin", Bytes(70000, 1)}, {"sub/b.bin", Bytes(30000, 2)}};
    out = folder.File("out");
    // The payload has to be on disk before the scan below, which is what makes the download
    // complete without any transfer.
    for (const auto &file : files) WriteFile(out + "/" + file.Path, file.Data);
    WriteFile(folder.File("t.torrent"), MakeTorrent("set", files, 32768));
    ASSERT_EQ(engine->Open(folder.File("t.torrent"), out), 1);
    // Fatal on failure, because the tests build on a download whose existing data has been taken
    // in.
    ASSERT_EQ(Content_ScanExisting(engine->Content, 1), 1);
  }
  // The engine goes before the fixture's members are destroyed, so the temporary folder and the
  // clock still exist while it shuts down.
  void TearDown() override { engine.reset(); }
  std::unique_ptr<Engine> engine;
};

TEST_F(Download, SwitchingOffSetsTheAbortEventAndOnResetsItOnce) {
  BaseStruct *base = engine->Base;
  LogCapture log;
  // The download has not been switched on yet, and switching it off must still set the event.
  EXPECT_EQ(Base_SetActive(base, 0), 1);
  EXPECT_EQ(AbortSet(base), 1);
  EXPECT_FALSE(log.Contains("Operational")) << "an inactive download prints no statistics";
  EXPECT_EQ(Base_SetActive(base, 1), 1);
  uint32_t on = 0;
  Base_IsActive(base, &on);
  EXPECT_EQ(on, 1u);
  // Activation must have reset the event that the first call set.
  EXPECT_EQ(AbortSet(base), 0);
  // Switching on an active download changes nothing: the event stays as it is.
  EventStruct *abort = nullptr;
  // The event is set by hand as a marker. If the second activation ran the full switching-on
  // again, it would reset the event and the check after it would see 0.
  Base_GetAbortEvent(base, &abort);
  Event_Set(abort, 1);
  EXPECT_EQ(Base_SetActive(base, 1), 1);
  EXPECT_EQ(AbortSet(base), 1);
  // Now the download really goes from active to inactive, so the statistics that were absent above
  // must appear.
  EXPECT_EQ(Base_SetActive(base, 0), 1);
  EXPECT_TRUE(log.Contains("Operational         : "));
  EXPECT_TRUE(log.Contains("Hash Failures       : 0"));
  EXPECT_FALSE(log.Contains("BitPeer Transfer")) << "nothing was moved";
}

TEST_F(Download, CompletionIsReportedOncePerActivation) {
  BaseStruct *base = engine->Base;
  // The context 77 has no meaning of its own; it must come back unchanged in the callback.
  Base_SetCompleteCallback(base, 77, CountCompletion);
  LogCapture log;
  Base_Process(base);
  EXPECT_EQ(gCompletions, 0) << "an inactive download reports nothing";
  Base_SetActive(base, 1);
  // Moving the virtual clock lets the completion time be compared exactly: the clock is read just
  // before the processing that records it.
  clock.AdvanceMs(5000);
  double now = Time_GetSeconds();
  Base_Process(base);
  // The second pass finds the completion already reported, so the count below must stay at 1.
  Base_Process(base);
  EXPECT_EQ(gCompletions, 1);
  EXPECT_EQ(gCompletedBase, base);
  EXPECT_EQ(gCompletedContext, 77u);
  double completed = 0;
  Base_GetCompleteTime(base, &completed);
  EXPECT_DOUBLE_EQ(completed, now);
  EXPECT_TRUE(log.Contains("Download completed (session time "));
  EXPECT_TRUE(log.Contains("Cache efficiency at "));
  EXPECT_TRUE(log.Contains("Active as pure content source (seed mode)."));
  EXPECT_FALSE(log.Contains("Performance:")) << "no bytes were read";
  EXPECT_FALSE(log.Contains("TrafficShape efficiency"));
  uint32_t complete = 0;
  Base_IsComplete(base, &complete);
  EXPECT_EQ(complete, 1u);

  // Each activation clears the completion time, so the report and the callback come again.
  Base_SetActive(base, 0);
  // Off and on again makes a new activation. The completion time has to read 0.0 before the next
  // processing and the count must then rise to 2.
  Base_SetActive(base, 1);
  Base_GetCompleteTime(base, &completed);
  EXPECT_EQ(completed, 0.0);
  Base_Process(base);
  EXPECT_EQ(gCompletions, 2);

  // Without a callback the report still happens, and nothing is called.
  Base_SetCompleteCallback(base, 5, nullptr);
  // A new activation is needed here too, since otherwise no completion would be due and the
  // unchanged count would prove nothing about the missing callback.
  Base_SetActive(base, 0);
  Base_SetActive(base, 1);
  Base_Process(base);
  EXPECT_EQ(gCompletions, 2);
  Base_SetActive(base, 0);
}

TEST_F(Download, AWriteFaultStopsTheDownloadWithItsReasonUntilItIsSwitchedOnAgain) {
  BaseStruct *base = engine->Base;
  LogCapture log;
  Base_SetActive(base, 1);
  // The fault is noted directly on the content, so the test needs no disk that really fails.
  Content_NoteWriteFault(engine->Content, "/no/such/folder/");
  Content_NoteWriteFault(engine->Content, "/a/later/one/");  // the first reason stays
  // Noting the fault does not by itself switch the download off in this test; the processing step
  // is expected to pick it up, log the reason and stop.
  Base_Process(base);
  // Starts at 1, the opposite of the expected value, so a query that wrote nothing would be
  // noticed.
  uint32_t on = 1;
  Base_IsActive(base, &on);
  EXPECT_EQ(on, 0u);
  EXPECT_TRUE(log.Contains("**** ")) << log.Text;
  EXPECT_TRUE(log.Contains("Download stopped: Unable to write data to disk [/no/such/folder/]")) << log.Text;
  // Switched on again (room made): the disk is tried once more.
  Base_SetActive(base, 1);
  uint32_t fault = 1;
  char reason[kContentTextSize];
  Content_GetWriteFault(engine->Content, &fault, reason, sizeof(reason));
  EXPECT_EQ(fault, kContentWriteFaultNone);
  // Another processing step shows that the old fault is gone for good: the download must still be
  // active afterwards.
  Base_Process(base);
  Base_IsActive(base, &on);
  EXPECT_EQ(on, 1u);
  Base_SetActive(base, 0);
}

TEST_F(Download, AnIncompleteDownloadDoesNotReport) {
  BaseStruct *base = engine->Base;
  BitFieldStruct *have = nullptr;
  Content_GetBitfield(engine->Content, &have);
  int size = 0;
  BitField_GetByteSize(have, &size);
  // The buffer takes its size from the bitfield, so the copy out and the copy back cover the same
  // bytes.
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  Content_CopyHaveBytes(engine->Content, bytes.data(), size);
  // The highest bit of the first byte stands for the first piece. With four pieces the byte goes
  // from 0xF0 to 0x70, leaving the other three present.
  bytes[0] &= 0x7F;  // the first piece is missing again
  Content_ApplyHaveBytes(engine->Content, bytes.data(), size);
  Base_SetCompleteCallback(base, 0, CountCompletion);
  Base_SetActive(base, 1);
  Base_Process(base);
  EXPECT_EQ(gCompletions, 0);
  // Preset to a nonzero value, so the 0.0 below must have been written by the query.
  double completed = 1;
  Base_GetCompleteTime(base, &completed);
  EXPECT_EQ(completed, 0.0);
  Base_SetActive(base, 0);
}

TEST_F(Download, ScissorOrderSwitchesThePriorityListOffForGood) {
  BaseStruct *base = engine->Base;
  PieceStruct *picker = nullptr;
  Base_GetPiece(base, &picker);
  ASSERT_NE(picker, nullptr);
  LogCapture log;
  Base_SetChunkSelection(base, kPieceScissor);
  EXPECT_TRUE(log.Contains("Base chunk selection set to Scissor"));
  EXPECT_EQ(picker->PriorityEnabled, 0u);
  // Going back to another order must not bring the priority list back, so the flag is still
  // expected to be 0.
  Base_SetChunkSelection(base, kPieceScarcity);
  EXPECT_EQ(picker->PriorityEnabled, 0u);
  uint32_t mode = 0;
  Base_GetChunkSelection(base, &mode);
  EXPECT_EQ(mode, static_cast<uint32_t>(kPieceScarcity));
  // 9 matches no known order, and the log must name it as Unknown.
  Base_SetChunkSelection(base, 9);
  EXPECT_TRUE(log.Contains("Base chunk selection set to Unknown"));
}

TEST_F(Download, ChildrenAreBoundToTheirDownloadOnce) {
  BaseStruct *base = engine->Base;
  PieceStruct *picker = nullptr;
  RandomStruct *random = nullptr;
  TrackerStruct *tracker = nullptr;
  BitBaseStruct *peers = nullptr;
  WebBaseStruct *sources = nullptr;
  Base_GetPiece(base, &picker);
  Base_GetRandom(base, &random);
  Base_GetTracker(base, &tracker);
  Base_GetBitBase(base, &peers);
  Base_GetWebBase(base, &sources);
  EXPECT_NE(tracker, nullptr);
  EXPECT_NE(sources, nullptr);
  // Fatal on null, because the checks below read through this pointer.
  ASSERT_NE(peers, nullptr);
  EXPECT_EQ(peers->Base, base);
  EXPECT_EQ(picker->Base, base);
  EXPECT_EQ(picker->BitBase, peers);
  EXPECT_EQ(picker->Random, random) << "the picker draws from the download's generator";
  // The engine has already bound the download to its manager, so a second binding must end in the
  // fatal report, even with the same manager.
  EXPECT_FATAL_REPORT(Base_SetParent(base, engine->Manager), "Parent handle already set");
}

// The download's own shaper with one incoming set whose leaves are the classes below.
struct RuleBinding {
  const char *Name;
  std::vector<std::pair<const char *, const char *>> WebClasses;  // (id, class)
  // 1 selects the peer class and 2 a web class looked up by id; 3 is a kind the download refuses.
  int Kind;
  const char *Id;
  // The expected return value of Base_GetRuleBinding: 1 when a class was found, 0 otherwise.
  int Result;
  const char *BoundClass;  // the leaf the binding must resolve to
};

TEST_F(Download, RuleBindingsTable) {
  // An unknown web id falls back to the web class when exactly one is set, so "zz" resolves to
  // web1. With two classes the choice would be ambiguous and with none there is nothing to choose,
  // so both fail.
  const RuleBinding cases[] = {
      {"peer class", {}, 1, nullptr, 1, "peers"},
      {"known web id", {{"w1", "web1"}, {"w2", "web2"}}, 2, "w2", 1, "web2"},
      {"unknown id, one class", {{"w1", "web1"}}, 2, "zz", 1, "web1"},
      {"unknown id, two classes", {{"w1", "web1"}, {"w2", "web2"}}, 2, "zz", 0, nullptr},
      {"unknown id, no class", {}, 2, "zz", 0, nullptr},
      {"ids compare exactly", {{"w1", "web1"}, {"w2", "web2"}}, 2, "W1", 0, nullptr},
      {"other kind", {{"w1", "web1"}}, 3, "w1", 0, nullptr},
  };
  for (const RuleBinding &c : cases) {
    SCOPED_TRACE(c.Name);
    // Each row gets a member of its own, so class names set for one row cannot affect the next.
    ManagerMemberStruct *member = nullptr;
    BaseStruct *base = nullptr;
    Manager_AddMember(engine->Manager, &member);
    Manager_GetMemberBase(engine->Manager, member, &base);
    // Cleanup sits in a destructor because the loop body can be left early, by a failed ASSERT or
    // by the continue below. The member is removed from the manager before it is released.
    struct Release {
      ManagerStruct *Manager;
      ManagerMemberStruct *Member;
      ~Release() {
        Manager_RemoveMember(Manager, Member);
        Manager_ReleaseMember(Manager, &Member);
      }
    } release{engine->Manager, member};
    ASSERT_EQ(Base_CreateTrafficShape(base), 1);
    TrafficShapeStruct *shaper = nullptr;
    ASSERT_EQ(Base_GetTrafficShape(base, &shaper), 1);
    RuleSetStruct *set = nullptr;
    TrafficShape_AddRuleSet(shaper, "in", &set);
    // The same variable receives the id of each rule as it is created, so every ceiling call must
    // directly follow the creation it belongs to.
    int id = 0;
    TrafficShape_CreateRootRule(shaper, set, "root", &id);
    TrafficShape_SetRuleCeiling(shaper, set, id, 100000);
    for (const char *leaf : {"peers", "web1", "web2"}) {
      TrafficShape_AddRule(shaper, set, leaf, 1, &id);
      TrafficShape_SetRuleCeilingRate(shaper, set, id, 50);
    }
    TrafficShape_UpdateRuleSet(shaper, set);
    TrafficShape_SetRuleSetDirection(shaper, set, kTrafficIncoming);
    // The set must be enabled before the lookups, since classes are bound in an active set.
    TrafficShape_EnableRuleSet(shaper, set, 1);
    EXPECT_EQ(Base_SetRuleName(base, 1, nullptr, "peers"), 1);
    // Setting a name for kind 3 must be refused, which is also why the row that looks up this kind
    // finds nothing.
    EXPECT_EQ(Base_SetRuleName(base, 3, "x", "peers"), 0);
    for (const auto &[webId, className] : c.WebClasses) EXPECT_EQ(Base_SetRuleName(base, 2, webId, className), 1);
    // Starting at -1 shows that a failed lookup writes 0 and does not leave the variable alone.
    int binding = -1;
    EXPECT_EQ(Base_GetRuleBinding(base, c.Kind, kTrafficIncoming, c.Id, &binding), c.Result);
    if (c.BoundClass == nullptr) {
      EXPECT_EQ(binding, 0);
      continue;
    }
    int expected = 0;
    // The expected number is obtained by binding the class name directly on the shaper, so the
    // test depends on no particular numbering.
    TrafficShape_BindClass(shaper, kTrafficIncoming, c.BoundClass, &expected);
    EXPECT_EQ(binding, expected);
    // 0 stands for no binding. Without this check two failed lookups would compare as equal and
    // pass.
    EXPECT_NE(binding, 0);
  }
}

TEST_F(Download, DefaultClassAndOwnShaperAreReportedWhenSet) {
  BaseStruct *base = engine->Base;
  char name[kBaseRuleNameSize] = "x";
  EXPECT_EQ(Base_GetDefaultRuleName(base, name, sizeof(name)), 0);
  // A deliberately invalid, never dereferenced pointer value; the query must replace it with null
  // when the download has no shaper of its own.
  TrafficShapeStruct *shaper = reinterpret_cast<TrafficShapeStruct *>(1);
  EXPECT_EQ(Base_GetTrafficShape(base, &shaper), 0);
  EXPECT_EQ(shaper, nullptr);
  // 200 characters exceed the name size, so the stored name must come back shortened and still
  // terminated.
  Base_SetRuleName(base, 1, nullptr, std::string(200, 'c').c_str());
  EXPECT_EQ(Base_GetDefaultRuleName(base, name, sizeof(name)), 1);
  EXPECT_EQ(std::string(name), std::string(kBaseRuleNameSize - 1, 'c')) << "cut to 79 characters";
  // With no shaper of its own the manager's serves; it has no active set, so nothing binds.
  int binding = -1;
  // The class name set above is not enough by itself: without an active rule set the lookup
  // returns 0 and writes 0 over the -1.
  EXPECT_EQ(Base_GetRuleBinding(base, 1, kTrafficIncoming, nullptr, &binding), 0);
  EXPECT_EQ(binding, 0);
}

}  // namespace
