// Peer address list: same-candidate rules, address order, hand-out order and retry timing,
// expiry; checked against the virtual clock.
#include "BASE/iplist.h"

#include <gtest/gtest.h>

#include <vector>

#include "BASE/alert.h"
#include "tests/support/support.h"

namespace {

// Drives the peer address list through its calls and checks both the results and the fields of the
// entries. The fixture opens the alert sink before the list and frees it after, and a virtual
// clock lets retry and expiry limits be hit to the millisecond. Tests add addresses, take entries
// with Next, which marks them as in use, then set a state and advance the clock before asking
// again.
class IPListTest : public testing::Test {
 protected:
  void SetUp() override {
    Alert_Init();
    IPList_Create(&List);
  }
  void TearDown() override {
    IPList_Destroy(&List);
    Alert_Free();
  }
  // The call returns 1 for a new entry and for a match alike, so tests tell the two apart by
  // comparing the returned pointer.
  IPListMemberStruct *Add(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int port, uint32_t kind = kIPKindPeer) {
    const uint8_t address[4] = {a, b, c, d};
    IPListMemberStruct *entry = nullptr;
    EXPECT_EQ(IPList_AddMember(List, &entry, kind, address, port), 1);
    return entry;
  }
  // Null means that nothing was eligible. A returned entry has already changed its state and
  // attempt count, so a second call does not repeat the first.
  IPListMemberStruct *Next(uint32_t kind = kIPKindPeer) {
    IPListMemberStruct *entry = nullptr;
    IPList_GetNextPending(List, &entry, kind);
    return entry;
  }
  VirtualClock Clock{5000000};
  LogCapture Log;
  IPListStruct *List = nullptr;
};

TEST_F(IPListTest, SameCandidateRules) {
  IPList_SetPortDistinct(List, 1);
  IPListMemberStruct *first = Add(10, 0, 0, 1, 6881);
  EXPECT_EQ(Add(10, 0, 0, 1, 6881), first);
  EXPECT_EQ(first->Reports, 2);
  IPListMemberStruct *second = Add(10, 0, 0, 1, 6882);
  EXPECT_NE(second, first);
  EXPECT_EQ(List->Count, 2);
  EXPECT_EQ(Add(10, 0, 0, 1, 0), first);  // port 0 matches any entry on the address
  EXPECT_NE(Add(10, 0, 0, 1, 6881, kIPKindWebSource), first);  // kinds never mix
  IPList_SetPortDistinct(List, 0);
  // With the setting off the port no longer separates entries: 7000 matches the first entry and
  // overwrites its stored 6881.
  EXPECT_EQ(Add(10, 0, 0, 1, 7000), first);
  EXPECT_EQ(first->Port, 7000);
  const uint8_t address[4] = {10, 0, 0, 1};
  IPListMemberStruct *found = nullptr;
  EXPECT_EQ(IPList_FindMember(List, &found, kIPKindPeer, address, 1), 1);
  EXPECT_EQ(found, first);
  const uint8_t other[4] = {10, 0, 0, 2};
  EXPECT_EQ(IPList_FindMember(List, &found, kIPKindPeer, other, 0), 0);
}

TEST_F(IPListTest, EntriesStayInAddressOrder) {
  Add(10, 0, 0, 9, 1);
  Add(10, 0, 0, 1, 1);
  Add(9, 255, 255, 255, 1);
  Add(200, 0, 0, 1, 1);
  std::vector<uint32_t> keys;
  for (IPListMemberStruct *entry = List->Head; entry != nullptr; entry = entry->Next) keys.push_back(entry->SortKey);
  EXPECT_EQ(keys, (std::vector<uint32_t>{0x09FFFFFF, 0x0A000001, 0x0A000009, 0xC8000001}));
}

TEST_F(IPListTest, HandsOutFewestAttemptsFirstAndRetriesAfterTheInterval) {
  IPListMemberStruct *a = Add(10, 0, 0, 1, 1);
  IPListMemberStruct *b = Add(10, 0, 0, 2, 1);
  IPListMemberStruct *c = Add(10, 0, 0, 3, 1);
  a->Attempts = 2;
  b->Attempts = 1;
  c->Attempts = 1;
  // b and c tie at one attempt and the earlier in the list wins; a, with two, comes last.
  EXPECT_EQ(Next(), b);
  EXPECT_EQ(b->State, kIPStateTrying);
  // The attempt is counted at hand-out, not when the connection fails.
  EXPECT_EQ(b->Attempts, 2);
  EXPECT_EQ(Next(), c);
  EXPECT_EQ(Next(), a);
  EXPECT_EQ(Next(), nullptr);  // all in use
  // A closing connection makes it eligible again, but only after the retry interval.
  for (IPListMemberStruct *entry : {a, b, c}) IPList_SetMemberState(List, entry, kIPStateFailed);
  Clock.AdvanceMs(30000);
  EXPECT_EQ(Next(), nullptr);  // not more than 30 s yet
  Clock.AdvanceMs(1);
  EXPECT_EQ(Next(), b);  // attempts now 3, 2, 2
  // State 3 is never handed out; web sources have their own kind.
  for (IPListMemberStruct *entry : {a, b, c}) IPList_SetMemberState(List, entry, kIPStateClosed);
  // 31 s is past the retry interval, so the closed state alone holds the entries back.
  Clock.AdvanceMs(31000);
  EXPECT_EQ(Next(), nullptr);
  EXPECT_EQ(Next(kIPKindWebSource), nullptr);
}

TEST_F(IPListTest, AttemptsRunOutUntilTheAddressIsReportedAgain) {
  IPListMemberStruct *entry = Add(10, 0, 0, 1, 1);
  int handedOut = 0;
  for (int round = 0; round < 10; round++) {
    if (Next() == entry) {
      handedOut++;
      IPList_SetMemberState(List, entry, kIPStateFailed);
    }
    // Stepping past the 30 s interval in every round leaves the attempt count as the only limit.
    Clock.AdvanceMs(31000);
  }
  EXPECT_EQ(handedOut, 4);  // attempts 0 to 3 qualify
  Add(10, 0, 0, 1, 1);
  EXPECT_EQ(Next(), entry);
  // The client's settings: one retry, 120 seconds apart.
  IPList_SetMaxAttempts(List, 1);
  IPList_SetRetryInterval(List, 120);
  IPList_ResetStates(List);
  EXPECT_EQ(entry->Reports, 0);
  EXPECT_EQ(Next(), entry);  // a reset clears the time of the last attempt: due at once
  IPList_SetMemberState(List, entry, kIPStateFailed);
  Clock.AdvanceMs(60000);
  EXPECT_EQ(Next(), nullptr);
  Clock.AdvanceMs(61000);
  // 60 + 61 = 121 s exceeds 120. With a maximum of 1, attempts 0 and 1 qualify, so this second
  // hand-out is the last one.
  EXPECT_EQ(Next(), entry);
  IPList_SetMemberState(List, entry, kIPStateFailed);
  Clock.AdvanceMs(121000);
  EXPECT_EQ(Next(), nullptr);
}

TEST_F(IPListTest, ExpiryDropsOnlyLongIdleEntriesThatWereTriedAndConnected) {
  IPListMemberStruct *neverTried = Add(10, 0, 0, 1, 1);
  IPListMemberStruct *neverConnected = Add(10, 0, 0, 2, 1);
  IPListMemberStruct *connected = Add(10, 0, 0, 3, 1);
  IPListMemberStruct *closed = Add(10, 0, 0, 4, 6881);
  (void)neverTried;
  // The first three entries each miss one condition: no attempt time, never connected, still
  // connected. The closed one meets them all.
  neverConnected->LastAttempt = Time_GetSeconds();
  IPList_SetMemberConnected(List, connected);
  connected->LastAttempt = Time_GetSeconds();
  IPList_SetMemberConnected(List, closed);
  closed->LastAttempt = Time_GetSeconds();
  IPList_SetMemberState(List, closed, kIPStateClosed);
  const uint8_t id[20] = {'-', 'Q', 'J', '0', '0', '8', '1', '-', 0xAB};
  IPList_SetMemberPeerId(List, closed, id, 20);
  Clock.AdvanceMs(3600000);
  // Exactly 3600 s idle is still kept; the limit must be exceeded, which the extra second below
  // does.
  IPList_Expire(List);
  EXPECT_EQ(List->Count, 4);
  Clock.AdvanceMs(1000);
  IPList_Expire(List);
  EXPECT_EQ(List->Count, 3);
  for (IPListMemberStruct *entry = List->Head; entry != nullptr; entry = entry->Next) EXPECT_NE(entry->SortKey, 0x0A000004u);
  // The id is logged as its printable start, then as all 20 bytes in hex: the nine given above and
  // eleven zeros left by the initializer.
  EXPECT_TRUE(Log.Contains("Expire (3601/3601) [10.0.0.4:6881 (6881)] (H:1 U:0 S:03) [-QJ0081- 2D514A303038312DAB"
                           "0000000000000000000000]"))
      << Log.Text;
}

TEST_F(IPListTest, PeerIdsAndTotals) {
  IPListMemberStruct *entry = Add(127, 0, 0, 1, 6881);
  uint8_t id[20];
  for (int i = 0; i < 20; i++) id[i] = static_cast<uint8_t>(i + 1);
  IPList_SetMemberPeerId(List, entry, id, 20);
  IPListMemberStruct *found = nullptr;
  EXPECT_EQ(IPList_FindMemberByPeerId(List, &found, id), 1);
  EXPECT_EQ(found, entry);
  // Changing the last byte alone must defeat the match.
  id[19] = 0;
  EXPECT_EQ(IPList_FindMemberByPeerId(List, &found, id), 0);
  IPList_SetMemberStatistics(List, entry, 1ULL << 40, 7);
  uint64_t received = 0, sent = 0;
  IPList_GetMemberStatistics(List, entry, &received, &sent);
  EXPECT_EQ(received, 1ULL << 40);
  EXPECT_EQ(sent, 7u);
  uint8_t address[4];
  int port = 0;
  IPList_GetMemberAddress(List, entry, address, &port);
  EXPECT_EQ(address[0], 127);
  EXPECT_EQ(port, 6881);
  IPList_SetMemberSource(List, entry, kIPSourceIncoming);
  EXPECT_EQ(entry->Source, kIPSourceIncoming);
  IPList_Clear(List);
  EXPECT_EQ(List->Count, 0);
  EXPECT_EQ(Next(), nullptr);
}

}  // namespace
