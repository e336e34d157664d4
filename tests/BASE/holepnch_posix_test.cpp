// Linux only: two records on 127.0.0.2 and 127.0.0.3 meet through the relay, which must see
// their addresses; wine reports every datagram from a loopback address as from 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/BASE/holepnch_fixture.h"

// The relay of the test reads both records' datagrams, pairs them by torrent and tells each the
// other's outside address; each hears it on the very socket it punched from.
TEST_F(HolePunchTest, TwoRecordsIntroducedThroughTheRelayLearnEachOther) {
  HolePunchStruct *second = nullptr;
  HolePunch_Create(&second);
  ManagerStruct *secondManager = nullptr;  // the second record's engine listens on 7000
  Manager_Create(&secondManager);
  Manager_SetListenPort(secondManager, 7000);
  HolePunch_SetManager(second, secondManager);
  UdpEnd secondSender{3};
  HolePunch_SetActive(Punch, 1);
  HolePunch_SetActive(second, 1);
  HolePunch_SetSocket(Punch, Sender.Socket);
  HolePunch_SetSocket(second, secondSender.Socket);
  ASSERT_EQ(HolePunch_Process(Punch, Download), 1);
  ASSERT_EQ(HolePunch_Process(second, AnotherDownload()), 1);

  RandomStruct *random = nullptr;
  Random_Create(&random);
  struct Seen {
    IPv4Address From;
    uint32_t Port;
    HolePunchDatagramStruct Fields;
  } seen[2];
  for (Seen &s : seen) {
    std::vector<uint8_t> got = RelayEnd.Receive(&s.From, &s.Port);
    ASSERT_EQ(HolePunch_Decode(random, got.data(), static_cast<uint32_t>(got.size()), &s.Fields), 1);
  }
  Random_Destroy(&random);
  ASSERT_EQ(0, memcmp(seen[0].Fields.InfoHash, seen[1].Fields.InfoHash, 20));
  for (int i = 0; i < 2; ++i) {
    const Seen &peer = seen[1 - i];
    uint8_t intro[6];
    memcpy(intro, peer.From.Bytes, 4);
    intro[4] = static_cast<uint8_t>(peer.Port >> 8);
    intro[5] = static_cast<uint8_t>(peer.Port);
    uint32_t sent = 0;
    ASSERT_EQ(Socket_SendTo(RelayEnd.Socket, &seen[i].From, seen[i].Port, intro, 6, &sent), 1);
  }
  for (UdpEnd *end : {&Sender, &secondSender}) {
    UdpEnd *other = end == &Sender ? &secondSender : &Sender;
    IPv4Address from{};
    uint32_t fromPort = 0;
    std::vector<uint8_t> intro = end->Receive(&from, &fromPort);
    ASSERT_EQ(intro.size(), 6u);
    EXPECT_EQ(fromPort, RelayEnd.Port);
    EXPECT_EQ(0, memcmp(intro.data(), other->Address.Bytes, 4));
    EXPECT_EQ(uint32_t(intro[4]) << 8 | intro[5], other->Port);
  }
  EXPECT_TRUE(seen[0].Fields.Port == 6881 || seen[0].Fields.Port == 7000);
  EXPECT_NE(seen[0].Fields.Port, seen[1].Fields.Port);
  HolePunch_Destroy(&second);
  EXPECT_EQ(second, nullptr);
  Manager_Destroy(&secondManager);
}
