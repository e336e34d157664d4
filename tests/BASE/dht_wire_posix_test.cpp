// Linux only: a remote node on 127.0.0.2, which is another host to the node. Wine reports every
// datagram from a loopback address as coming from 127.0.0.1, the node's own host.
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

const uint8_t *U(const std::string &text) { return reinterpret_cast<const uint8_t *>(text.data()); }

// Encodes a bencode string, length before text: ping becomes 4:ping.
std::string Str(const std::string &text) { return std::to_string(text.size()) + ":" + text; }

// ---- the node on loopback -------------------------------------------------------------------

// The remote end stands on 127.0.0.2: the node never contacts addresses of its own host.
constexpr IPv4Address kRemote = {{127, 0, 0, 2}};

struct Remote {
  Remote() {
    uint16_t port = 0;
    Fd = test_net::UdpOpen(kRemote.Bytes, &port);
    Port = port;
  }
  ~Remote() { test_net::Close(Fd); }
  void SendTo(uint32_t port, const std::string &data) { test_net::SendTo(Fd, port, data.data(), data.size()); }
  // One datagram, or "" when none came within the time.
  std::string Receive(int timeoutMs = 200) {
    // A zero-length datagram also comes back as an empty string, so loops that drain the socket
    // stop at it as they do at a timeout.
    if (!test_net::WaitReadable(Fd, timeoutMs)) return "";
    char buffer[2048];
    long got = test_net::RecvFrom(Fd, buffer, sizeof(buffer));
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
  }
  int Fd;
  uint32_t Port;
};

class DHTWireTest : public testing::Test {
 protected:
  void SetUp() override {
    Alert_Init();
    Socket_Init();
    DHT_Create(&Node);
    Node->Verbose = 0;
    // Port 0 lets the system choose a free port, so it has to be read back, and that comes after
    // the first DHT_Process has run with the node active.
    DHT_SetListen(Node, 1, &kLoopback, 0);
    DHT_SetActive(Node, 1);
    DHT_Process(Node);
    DHT_GetListenPort(Node, &Port);
    ASSERT_NE(Port, 0u);
    Own = std::string(reinterpret_cast<char *>(Node->OwnId), 20);
  }
  void TearDown() override {
    DHT_Destroy(&Node);
    Socket_Exit();
    Alert_Free();
  }
  // Sends, lets the node read and reply, and returns what came back.
  // Sends, lets the node read and reply, and returns the reply; queries of the node to the
  // remote end are kept in Queries.
  std::string Ask(const std::string &datagram) {
    Peer.SendTo(Port, datagram);
    // This is a real wait: one DHT_Process call follows, so the datagram must have reached the
    // node's socket by then.
    usleep(20000);
    DHT_Process(Node);
    std::string reply;
    // Reads until the remote end stays quiet for 30 ms. Replies and the node's own queries can
    // arrive in either order, so they are told apart by their y key; of the others only the first
    // is kept. Queries is not cleared between calls.
    for (std::string got; !(got = Peer.Receive(30)).empty();) {
      if (got.find("1:y1:q") != std::string::npos) {
        Queries.push_back(got);
      } else if (reply.empty()) {
        reply = got;
      }
    }
    return reply;
  }
  std::string Query(const std::string &type, const std::string &arguments, const std::string &t = "2:aa") {
    // Keys stand in sorted order, a, q, t, y, as bencode dictionaries require. t comes in already
    // encoded, so a caller can pass an integer such as i7e as well as a string.
    return "d1:ad2:id20:" + std::string(20, 'P') + arguments + "e1:q" + Str(type) + "1:t" + t + "1:y1:qe";
  }
  DHTStruct *Node = nullptr;
  uint32_t Port = 0;
  std::string Own;
  Remote Peer;
  std::vector<std::string> Queries;
};

TEST_F(DHTWireTest, QueriesAreAnsweredWithTheirTransactionInItsForm) {
  EXPECT_EQ(Ask(Query("ping", "")), "d1:rd2:id20:" + Own + "e1:t2:aa1:y1:re");
  EXPECT_EQ(Ask(Query("ping", "", "i7e")), "d1:rd2:id20:" + Own + "e1:ti7e1:y1:re");
  // The sender is pinged as a new contact; its answer puts it in the table.
  ASSERT_EQ(Queries.size(), 1u);
  std::string ping = Queries[0];
  ASSERT_NE(ping.find("4:ping"), std::string::npos) << ping;
  size_t t = ping.find("1:t4:");
  ASSERT_NE(t, std::string::npos);
  // The marker 1:t4: is five characters long, so the four transaction bytes start at t + 5. They
  // are echoed unchanged, as the node finds its request by them.
  std::string answer = "d1:rd2:id20:" + std::string(20, 'P') + "e1:t4:" + ping.substr(t + 5, 4) + "1:y1:re";
  Ask(answer);
  EXPECT_EQ(Node->NodeCount, 1);
  std::string nodes = Ask(Query("find_node", "6:target20:" + std::string(20, 'Z')));
  // One record is 26 bytes: 20 of id, 4 of address, 2 of port. The length 4 is passed because the
  // address holds zero bytes, at which a plain literal would end.
  EXPECT_NE(nodes.find("5:nodes26:" + std::string(20, 'P') + std::string("\x7f\0\0\x02", 4)), std::string::npos);
  std::string peers = Ask(Query("get_peers", "9:info_hash20:" + std::string(20, 'H')));
  EXPECT_NE(peers.find("5:token20:"), std::string::npos);
  EXPECT_NE(peers.find("5:nodes26:"), std::string::npos);
}

TEST_F(DHTWireTest, GetPeersForAnOpenSearchReturnsItsPeersNewestFirst) {
  DHTSearchStruct *search = nullptr;
  DHT_CreateSearch(Node, &search);
  DHT_SetSearchInfoHash(Node, search, U(std::string(20, 'H')));
  for (uint8_t i = 1; i <= 100; i++) {
    IPv4Address address{{10, 1, 0, i}};
    DHTFoundPeerStruct *peer = nullptr;
    DHT_AddFoundPeer(Node, search, &address, 6881, &peer);
  }
  // No node is known here, so the reply rests on the search's peers alone.
  std::string reply = Ask(Query("get_peers", "9:info_hash20:" + std::string(20, 'H')));
  ASSERT_FALSE(reply.empty());
  EXPECT_LE(reply.size(), static_cast<size_t>(kDHTSendSize));
  EXPECT_NE(reply.find("6:valuesl6:" + std::string("\x0a\x01\x00\x64\x1a\xe1", 6)), std::string::npos);
  EXPECT_EQ(reply.find("5:nodes"), std::string::npos);
  DHT_ReleaseSearch(Node, search);
  DHT_CloseSearch(Node, &search);
  EXPECT_EQ(search, nullptr);
}

TEST_F(DHTWireTest, HostileDatagramsAreDroppedWithoutReplyOrChange) {
  std::string id = "2:id20:" + std::string(20, 'P');
  std::string longList = "d1:ad" + id + "1:xl";
  for (int i = 0; i < 300; i++) longList += "i1e";
  longList += "ee1:q4:ping1:t2:aa1:y1:qe";
  const std::vector<std::string> cases = {
      "",                                                      // empty
      "d1:ad2:id20:PPPP",                                      // truncated
      "li1ei2ee",                                              // not a dictionary
      "de",                                                    // empty dictionary
      "d1:ad2:id19:" + std::string(19, 'P') + "e1:q4:ping1:t2:aa1:y1:qe",  // short id
      "d1:ad2:idi5ee1:q4:ping1:t2:aa1:y1:qe",                  // id of the wrong type
      "d1:a" + id + "1:q4:ping1:t2:aa1:y1:qe",                 // arguments not a dictionary
      "d1:ad" + id + "e1:q4:ping1:tle1:y1:qe",                 // transaction a list
      "d1:ad" + id + "e1:q4:ping1:t21:" + std::string(21, 't') + "1:y1:qe",  // transaction too long
      "d1:ad" + id + "e1:q4:ping1:y1:qe",                      // no transaction
      "d1:ad" + id + "e1:q13:announce_peer1:t2:aa1:y1:qe",     // not answered
      longList,                                                // long list, fine as bencode
      std::string(100, 'l') + std::string(100, 'e'),           // nested too deep
      "d1:ad" + id + "e1:q4:ping1:t2:aa1:y1:q1:z2000:" + std::string(2000, 'z') + "e",  // too long
      "d1:rd" + id + "e1:t4:abcd1:y1:re",                      // response to nothing we asked
  };
  for (const std::string &datagram : cases) {
    std::string reply = Ask(datagram);
    if (datagram == longList) {
      EXPECT_NE(reply, "");  // extra keys of any shape are left alone
      continue;
    }
    EXPECT_EQ(reply, "") << datagram.substr(0, 60);
  }
  // The accepted ping makes its sender a contact, but the remote end leaves the node's ping
  // unanswered, so it does not enter the table.
  EXPECT_EQ(Node->NodeCount, 0);
}

TEST_F(DHTWireTest, WithoutAKnownNodeNodeQueriesGetNoReplyAndUnknownKeysAreNoted) {
  LogCapture log;
  EXPECT_EQ(Ask(Query("find_node", "6:target20:" + std::string(20, 'Z'))), "");
  EXPECT_EQ(Ask(Query("get_peers", "9:info_hash20:" + std::string(20, 'H'))), "");
  EXPECT_TRUE(log.Contains("Failed on node 0"));
  // Keys of newer extensions beside the standard ones: the query is still answered, and each
  // key is noted with its own member type (a string), its length and its text.
  std::string ping = "d1:ad2:id20:" + std::string(20, 'P') + "e2:ip6:" + std::string("\x7f\0\0\x01\x1a\xe1", 6) +
                     "1:q4:ping2:roi1e1:t2:aa1:y1:qe";
  EXPECT_EQ(Ask(ping), "d1:rd2:id20:" + Own + "e1:t2:aa1:y1:re");
  EXPECT_TRUE(log.Contains("Unknown dht base field [T:1] 2:[ip]")) << log.Text;
  EXPECT_TRUE(log.Contains("Unknown dht base field [T:1] 2:[ro]")) << log.Text;
}

TEST_F(DHTWireTest, ResponsesMustMatchTransactionAddressAndNodeId) {
  LogCapture log;
  DHTNodeStruct *record = nullptr;
  IPv4Address address = kRemote;
  Node->Now = Time_GetSeconds();
  // With the record in place, the request is tied to id P as well as to a transaction and an
  // address, which gives the three mismatches below something to fail on.
  ASSERT_TRUE(DHT_AddNode(Node, U(std::string(20, 'P')), &address, Peer.Port, &record));
  DHT_SendPing(Node, &address, Peer.Port, record);
  DHT_Process(Node);
  std::string ping = Peer.Receive();
  size_t t = ping.find("1:t4:");
  ASSERT_NE(t, std::string::npos);
  std::string transaction = ping.substr(t + 5, 4);
  // Wrong transaction, then the right one from another node id, then from another port.
  Ask("d1:rd2:id20:" + std::string(20, 'P') + "e1:t4:" + std::string(4, '\xEE') + "1:y1:re");
  EXPECT_TRUE(log.Contains("Unbound message"));
  Ask("d1:rd2:id20:" + std::string(20, 'Q') + "e1:t4:" + transaction + "1:y1:re");
  EXPECT_TRUE(log.Contains("Differing Node ID's for same transaction"));
  // A second socket on the same host gets another port, so this response differs from the right
  // one in its source port alone.
  Remote other;
  other.SendTo(Port, "d1:rd2:id20:" + std::string(20, 'P') + "e1:t4:" + transaction + "1:y1:re");
  usleep(20000);
  DHT_Process(Node);
  EXPECT_TRUE(log.Contains("Differing address for transaction"));
  EXPECT_EQ(record->Answers, 0u);
  // The three bad responses must not use up the request, or the real answer that follows would
  // find nothing to match.
  EXPECT_EQ(Node->PacketCount, 1);
  // The literal is split after \x02 because a hex escape takes in all hex digits that follow;
  // joined, the 1 of the next key would become part of it.
  Ask("d1:rd2:id20:" + std::string(20, 'P') + "e1:t4:" + transaction + "1:v4:LT\x01\x02" + "1:y1:re");
  EXPECT_EQ(record->Answers, 1u);
  EXPECT_EQ(memcmp(record->Version, "LT\x01\x02", 4), 0);
  EXPECT_EQ(Node->PacketCount, 0);
}

TEST_F(DHTWireTest, GetPeersReplyWithManyValuesAndExtraKeysFeedsTheSearch) {
  DHTSearchStruct *search = nullptr;
  DHT_CreateSearch(Node, &search);
  DHT_SetSearchInfoHash(Node, search, U(std::string(20, 'H')));
  IPv4Address address = kRemote;
  DHT_AddBootstrap(Node, &address, Peer.Port);
  DHT_StartSearch(Node, search);
  DHT_Process(Node);
  std::string request;
  for (std::string datagram; !(datagram = Peer.Receive()).empty();) {
    // Other queries, such as a ping to the same address, may arrive too; the loop drains them and
    // keeps the get_peers request.
    if (datagram.find("9:get_peers") != std::string::npos) request = datagram;
  }
  ASSERT_NE(request, "");
  std::string transaction = request.substr(request.find("1:t4:") + 5, 4);
  std::string values;
  for (int i = 0; i < 150; i++) values += "6:" + std::string("\x0a\x02", 2) + char(i >> 8) + char(i) + "\x1a\xe1";
  values += "5:short";  // an element of another length is skipped
  // The 30 bytes of nodes are one whole 26-byte record and 4 bytes over, and ip and samples are
  // extra keys; none of this may stop the values from being read.
  std::string reply = "d2:ip6:" + std::string("\x7f\0\0\x01\x1a\xe1", 6) + "1:rd2:id20:" + std::string(20, 'P') +
                      "5:nodes30:" + std::string(30, 'N') + "5:token8:abcdefgh6:valuesl" + values +
                      "e7:samples0:e1:t4:" + transaction + "1:v4:" + std::string("LT\x02\x00", 4) + "1:y1:re";
  ASSERT_GT(reply.size(), 1000u);
  Ask(reply);
  EXPECT_EQ(search->Found, 150u);
  DHT_ReleaseSearch(Node, search);
  DHT_CloseSearch(Node, &search);
}

TEST(DHTTimingTest, RequestsResendThenExpireAndFirstContactsAreSkipped) {
  VirtualClock clock;
  Socket_Init();
  DHTStruct *node = nullptr;
  DHT_Create(&node);
  node->Verbose = 0;
  DHT_SetListen(node, 1, &kLoopback, 0);
  DHT_SetActive(node, 1);
  Remote peer;
  IPv4Address address = kRemote;
  DHT_AddBootstrap(node, &address, peer.Port);  // a first-contact ping
  int sends = 0;
  // Makes 251 turns of one virtual second each, so the whole lifetime of the request passes
  // without real waiting. The peer stays silent throughout.
  for (int second = 0; second <= 250; second++) {
    DHT_Process(node);
    for (std::string d; !(d = peer.Receive(0)).empty();) sends++;
    clock.AdvanceMs(1000);
  }
  EXPECT_EQ(sends, 4);
  EXPECT_EQ(node->PacketCount, 0);
  EXPECT_EQ(IPFilter_Check(node->SkipList, address.Bytes, 0), 0);
  // Having stayed silent once, the address is on the skip list, and a new attempt to contact it is
  // turned down with 0.
  EXPECT_EQ(DHT_ContactNewNode(node, &address, peer.Port), 0);
  DHT_Destroy(&node);
  Socket_Exit();
}

TEST(DHTTimingTest, AtMostFifteenRepliesLeaveInOneSecond) {
  VirtualClock clock;
  Socket_Init();
  DHTStruct *node = nullptr;
  DHT_Create(&node);
  node->Verbose = 0;
  node->TransactionLimit = 0;
  DHT_SetListen(node, 1, &kLoopback, 0);
  DHT_SetActive(node, 1);
  DHT_Process(node);
  uint32_t port = 0;
  DHT_GetListenPort(node, &port);
  Remote peer;
  for (int i = 0; i < 20; i++) {
    peer.SendTo(port, "d1:ad2:id20:" + std::string(20, 'P') + "e1:q4:ping1:t2:" + char('a' + i) + "a1:y1:qe");
  }
  // Real time, as the virtual clock has no hold on socket delivery: all twenty queries must be
  // waiting before the single DHT_Process call.
  usleep(50000);
  DHT_Process(node);
  int replies = 0;
  // Counts replies alone; the node's own queries to this sender carry y as q and add 0.
  for (std::string d; !(d = peer.Receive(10)).empty();) replies += d.find("1:y1:r") != std::string::npos;
  EXPECT_EQ(replies, 15);
  clock.AdvanceMs(1000);
  DHT_Process(node);
  for (std::string d; !(d = peer.Receive(10)).empty();) replies += d.find("1:y1:r") != std::string::npos;
  // The count goes on from 15: the five replies held back leave once the next second begins, so
  // the limit delays replies and does not lose them.
  EXPECT_EQ(replies, 20);
  DHT_Destroy(&node);
  Socket_Exit();
}

}  // namespace
