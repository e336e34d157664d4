// DHT node: the routing table's bounds and splits, and the node on loopback against a plain UDP
// socket that plays the remote node: replies, transactions, resends, the send limit and hostile
// datagrams.
#include "BASE/dht.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "BASE/ipfilter.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "tests/support/loopback.h"
#include "tests/support/sockets.h"
#include "tests/support/support.h"

namespace {

// Builds a 20-byte id from its first and last byte, with zeros between. Ids compare bytewise from
// the front, so the first byte picks the region: Id(0x80) is the exact middle of the id space, and
// the last byte serves to tell apart ids with the same first byte.
std::string Id(uint8_t first, uint8_t last = 0) {
  std::string id(20, '\0');
  id[0] = static_cast<char>(first);
  id[19] = static_cast<char>(last);
  return id;
}

const uint8_t *U(const std::string &text) { return reinterpret_cast<const uint8_t *>(text.data()); }

// Checks every leaf: at most 8 nodes, each inside the leaf's range; returns the node count.
int Walk(DHTRouteStruct *route) {
  if (route == nullptr) return 0;
  if (route->Below != nullptr) {
    // A split route has handed its nodes down to its two halves, so nodes left here would be
    // counted nowhere.
    EXPECT_EQ(route->Nodes, nullptr);
    return Walk(route->Below) + Walk(route->Above);
  }
  int count = 0;
  for (DHTNodeStruct *n = route->Nodes; n != nullptr; n = n->Next, count++) {
    EXPECT_GE(memcmp(n->Id, route->Lower, 20), 0);
    // Upper is exclusive except at the very top: no 20-byte value lies above all 0xFF, so the last
    // range has to include its own bound and the strict check is left out there.
    bool top = true;
    for (uint8_t b : route->Upper) top = top && b == 0xFF;
    if (!top) {
      EXPECT_LT(memcmp(n->Id, route->Upper, 20), 0);
    }
  }
  EXPECT_LE(count, kDHTBucketSize);
  EXPECT_EQ(count, route->Count);
  return count;
}

class DHTTableTest : public testing::Test {
 protected:
  void SetUp() override {
    DHT_Create(&Node);
    Node->Verbose = 0;
    // A zero own id fixes which side can split further: the lower half holds it after each split.
    memset(Node->OwnId, 0, 20);
  }
  void TearDown() override { DHT_Destroy(&Node); }
  bool Add(const std::string &id, uint8_t host, uint32_t port) {
    IPv4Address address{{10, 0, 0, host}};
    DHTNodeStruct *record = nullptr;
    return DHT_AddNode(Node, U(id), &address, port, &record) == 1;
  }
  DHTStruct *Node = nullptr;
};

TEST_F(DHTTableTest, NinthNodeSplitsRootAtMidpointAndFarBucketsStayBounded) {
  // First bytes run 0x00, 0x20 up to 0xE0, four on each side of 0x80. The last byte 1 keeps the
  // first id from equalling our own zero id, which the table refuses.
  for (int i = 0; i < 8; i++) ASSERT_TRUE(Add(Id(static_cast<uint8_t>(i * 32), 1), static_cast<uint8_t>(i + 1), 6881));
  EXPECT_EQ(Node->Root->Below, nullptr);
  ASSERT_TRUE(Add(Id(0x90), 20, 6881));
  ASSERT_NE(Node->Root->Below, nullptr);
  // Once split, the root's Lower reads as the midpoint, so it is a range start for leaves only,
  // which is where Walk uses it.
  EXPECT_EQ(Id(0x80), std::string(reinterpret_cast<char *>(Node->Root->Lower), 20));
  EXPECT_EQ(Walk(Node->Root), 9);
  // The upper half does not hold our id (all zeros): it never splits, so a ninth is refused.
  for (int i = 0; i < 20; i++) Add(Id(0xC0, static_cast<uint8_t>(i)), static_cast<uint8_t>(100 + i), 7000);
  DHTRouteStruct *route = nullptr;
  ASSERT_TRUE(DHT_FindRoute(Node, U(Id(0xC0)), &route));
  // 0x80, 0xA0, 0xC0, 0xE0 and 0x90 were there already, so three of the twenty fit; the one ending
  // in 1 repeats an id from the first loop.
  EXPECT_EQ(route->Count, 8);
  Walk(Node->Root);
}

TEST_F(DHTTableTest, OneNodePerIdAndPerAddressAndPort) {
  ASSERT_TRUE(Add(Id(0x10), 1, 6881));
  EXPECT_FALSE(Add(Id(0x10), 2, 6881));  // same id
  EXPECT_FALSE(Add(Id(0x20), 1, 6881));  // same address and port
  EXPECT_TRUE(Add(Id(0x20), 1, 6882));
  EXPECT_FALSE(Add(Id(0x30), 3, 0));      // no port
  EXPECT_FALSE(Add(Id(0x00), 4, 6881));   // our own id
  EXPECT_EQ(Node->NodeCount, 2);
}

TEST_F(DHTTableTest, RandomIdsKeepTheTableBoundedAndClosestFindsNeighbours) {
  std::mt19937 random(7);
  for (int i = 0; i < 5000; i++) {
    std::string id(20, '\0');
    for (char &c : id) c = static_cast<char>(random());
    if (i % 4 == 0) id[0] = id[1] = 0;  // many near our own id, so the near buckets split deep
    // Spelling i into the address gives each node its own, so no add is refused as a repeated
    // address and port.
    IPv4Address address{{10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}};
    DHTNodeStruct *record = nullptr;
    DHT_AddNode(Node, U(id), &address, 6881, &record);
  }
  int count = Walk(Node->Root);
  EXPECT_EQ(count, Node->NodeCount);
  // Just the leaf that holds our id splits. Ids have 160 bits, so at most 160 splits leave 161
  // leaves of 8 nodes.
  EXPECT_LE(count, 161 * kDHTBucketSize);
  EXPECT_GT(count, 8 * kDHTBucketSize);
  uint8_t buffer[8 * kDHTCompactNodeSize];
  int found = 0;
  ASSERT_TRUE(DHT_GetClosestNodes(Node, U(Id(0x00, 1)), 8, buffer, &found));
  EXPECT_EQ(found, 8);
  for (int i = 0; i < found; i++) EXPECT_EQ(buffer[i * kDHTCompactNodeSize], 0);  // from the near half
}

TEST_F(DHTTableTest, UpkeepExpiresSilentNodesWithTheirRequests) {
  VirtualClock clock;
  Alert_Init();
  LogCapture log;
  // Set before the add, since the ages logged below are counted from this time: moving Now on by
  // 2401 makes all three read 2401.
  Node->Now = Time_GetSeconds();
  ASSERT_TRUE(Add(Id(0x40), 1, 6881));
  DHTNodeStruct *record = nullptr;
  ASSERT_TRUE(DHT_FindNode(Node, U(Id(0x40)), &record));
  DHT_SendPing(Node, &record->Address, record->Port, record);
  EXPECT_EQ(Node->PacketCount, 1);
  record->Answers = 3;
  record->Unanswered = 1;
  Node->Now += 2401;
  DHT_Upkeep(Node);
  EXPECT_EQ(Node->NodeCount, 0);
  // The ping belonged to the expired node, so it must go too rather than wait for a resend.
  EXPECT_EQ(Node->PacketCount, 0);
  // The line ends with the node's counters after its three ages.
  EXPECT_TRUE(log.Contains("Expiring node 4000000000000000000000000000000000000000 10.0.0.1:6881 [3/1] "
                           "2401/2401/2401 3:1"))
      << log.Text;
  Alert_Free();
}

TEST_F(DHTTableTest, FoundPeersBecomeCandidatesOfTheDownload) {
  BaseStruct *base = nullptr;
  ASSERT_TRUE(Base_Open(&base));
  IPListStruct *list = nullptr;
  Base_GetIPList(base, &list);
  const uint8_t known[4] = {10, 1, 1, 2};
  IPListMemberStruct *entry = nullptr;
  IPList_AddMember(list, &entry, kIPKindPeer, known, 7000);
  // The second case below finds this same address and port; the existing member must keep its
  // tracker source instead of being relabelled.
  IPList_SetMemberSource(list, entry, kIPSourceTracker);
  // The manager's filter refuses one address: the DHT's candidate there is marked refused.
  Alert_Init();
  ManagerStruct *manager = nullptr;
  Manager_Create(&manager);
  IPFilterStruct *filter = nullptr;
  Manager_GetIPFilter(manager, &filter);
  const uint8_t refused[4] = {10, 1, 1, 9};
  IPFilter_Add(filter, refused, refused, kIPFilterDeny, "test");
  DHT_SetParent(Node, manager);
  DHTSearchStruct *search = nullptr;
  DHT_CreateSearch(Node, &search);
  DHT_SetSearchBase(Node, search, base);
  struct Case {
    IPv4Address address;
    uint32_t port;
    uint32_t source;  // what the candidate says found it
    uint32_t filtered;
  } cases[] = {{{{10, 1, 1, 1}}, 6881, kIPSourceDHT, 0},
               {{{10, 1, 1, 2}}, 7000, kIPSourceTracker, 0},
               {{{10, 1, 1, 9}}, 6881, kIPSourceDHT, 1}};
  for (const Case &c : cases) {
    DHTFoundPeerStruct *peer = nullptr;
    ASSERT_TRUE(DHT_AddFoundPeer(Node, search, &c.address, c.port, &peer));
    IPListMemberStruct *member = nullptr;
    // A refused peer is still entered in the list; it is the member's state that marks it
    // filtered.
    ASSERT_TRUE(IPList_FindMember(list, &member, kIPKindPeer, c.address.Bytes, static_cast<int>(c.port)));
    EXPECT_EQ(member->Source, c.source);
    uint32_t state = 0;
    IPList_GetMemberState(list, member, &state);
    EXPECT_EQ(state == kIPStateFiltered, c.filtered == 1) << static_cast<int>(c.address.Bytes[3]);
  }
  DHT_ReleaseSearch(Node, search);
  DHT_CloseSearch(Node, &search);
  Base_Close(&base);
  Manager_Destroy(&manager);
  Alert_Free();
}

TEST_F(DHTTableTest, ClosedSearchDropsItsRequestsAtOnceAndIsFreedByUpkeepOnceReleased) {
  DHTSearchStruct *search = nullptr;
  DHT_CreateSearch(Node, &search);
  IPv4Address address{{10, 0, 0, 9}};
  DHT_SendGetPeers(Node, &address, 6881, nullptr, search);
  DHT_SendPing(Node, &address, 6882, nullptr);
  // Closing clears the pointer it is given, so a second copy goes in and search stays usable for
  // the release.
  DHTSearchStruct *handle = search;
  DHT_CloseSearch(Node, &handle);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(Node->PacketCount, 1);  // the ping stays
  DHT_Upkeep(Node);
  EXPECT_EQ(Node->SearchCount, 1);  // still referenced
  DHT_ReleaseSearch(Node, search);
  DHT_Upkeep(Node);
  // Closing and releasing are both needed before upkeep frees the search; closing alone left it
  // counted above.
  EXPECT_EQ(Node->SearchCount, 0);
}

}  // namespace
