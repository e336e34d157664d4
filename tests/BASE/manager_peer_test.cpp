// The manager's peer identity and key cache: the peer id's layout and its decoding, the unique id,
// the random port range, and the reuse and expiry of cached key pairs.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "BASE/bigint.h"
#include "BASE/manager.h"
#include "BASE/mse.h"
#include "net/sockets.h"
#include "tests/support/support.h"

namespace {

// Checks the identity a manager presents, the ports it picks and its cache of key pairs. Every
// test gets a fresh manager, and the log capture is already in place when it is created. The peer
// id is built from state set earlier, so the order of setting name and prefix matters. The key
// test recomputes public keys from private ones and moves a virtual clock past their expiry.
struct ManagerIdentity : testing::Test {
  ManagerStruct *Manager = nullptr;
  LogCapture Log;
  void SetUp() override { Manager_Create(&Manager); }
  void TearDown() override { Manager_Destroy(&Manager); }
  std::string PeerId() {
    uint8_t id[20];
    EXPECT_EQ(Manager_GetPeerId(Manager, id, sizeof(id)), 1);
    // The length is passed because the id contains a zero byte, which would end a plain C string
    // early.
    return std::string(reinterpret_cast<char *>(id), 20);
  }
};

TEST_F(ManagerIdentity, PeerIdCarriesPrefixAndTagAndVerifies) {
  std::string id = PeerId();
  EXPECT_EQ(id.substr(0, 9), std::string("-QJ0081-\0", 9));
  char tag[8];
  EXPECT_EQ(Manager_DecodePeerId(Manager, reinterpret_cast<const uint8_t *>(id.data()), tag, sizeof(tag)), 1);
  EXPECT_STREQ(tag, "K09");
  EXPECT_EQ(Manager_DecodePeerId(Manager, reinterpret_cast<const uint8_t *>(id.data()), tag, 2), 1);
  // A small tag buffer cuts the text but decoding still succeeds.
  EXPECT_STREQ(tag, "K");
  EXPECT_TRUE(Log.Contains("Torrent Agent: -QJ0081- 2D514A303038312D00")) << Log.Text;
  EXPECT_TRUE(Log.Contains("Using core (K09):")) << Log.Text;
  uint8_t small[19];
  EXPECT_EQ(Manager_GetPeerId(Manager, small, sizeof(small)), 0);

  // Ids that do not verify: another client's, a zero byte too late, any flipped byte.
  std::string late("ABCDEFGHIJK\0xxxxxxxx", 20);
  std::vector<std::string> refused = {"-lt2080-abcdefghijkl", late, std::string(20, 'x')};
  // Bytes 9 to 19 follow the prefix and its zero. Changing one bit in any of them must make
  // decoding fail.
  for (int i = 9; i < 20; i++) {
    std::string flipped = id;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x10);
    refused.push_back(flipped);
  }
  for (const std::string &other : refused) {
    EXPECT_EQ(Manager_DecodePeerId(Manager, reinterpret_cast<const uint8_t *>(other.data()), tag, sizeof(tag)), 0);
  }
}

TEST_F(ManagerIdentity, PrefixIsCutAndUniqueIdFollowsTheName) {
  Manager_SetPeerIdPrefix(Manager, "ABCDEFGHIJ");
  EXPECT_EQ(Manager->Peer->PeerIdPrefix, std::string("ABCDEFGHI"));
  // Ten characters are stored as nine, and the id carries eight of them, because byte 8 is the
  // zero.
  EXPECT_EQ(PeerId().substr(0, 9), std::string("ABCDEFGH\0", 9));
  const uint8_t zeros[6] = {};
  // Pins the checksum to a fixed value first, since the expectations below are computed with the
  // same function.
  EXPECT_EQ(Memory_Crc32(zeros, 6), 0xB1C2A1A3u);
  uint32_t id = 0;
  Manager_GetUniqueId(Manager, &id);
  EXPECT_EQ(id, Memory_Crc32(Manager->Peer->MAC, 6));  // the empty name
  Log.Clear();
  Manager_SetUniqueName(Manager, "installation");
  Manager_GetUniqueId(Manager, &id);
  EXPECT_EQ(id, Memory_Crc32(Manager->Peer->MAC, 6) ^ Memory_Crc32("installation", 12));
  char expected[32];
  snprintf(expected, sizeof(expected), "Unique ID: %.8X", id);
  EXPECT_TRUE(Log.Contains(expected)) << Log.Text;
  // The peer id keeps the unique id of the last prefix until the prefix is set again.
  std::string before = PeerId();
  EXPECT_EQ(PeerId(), before);
  Log.Clear();
  Manager_SetPeerIdPrefix(Manager, "-QJ0081-");
  snprintf(expected, sizeof(expected), "Using core (K09):%.8X", id);
  EXPECT_TRUE(Log.Contains(expected)) << Log.Text;
}

TEST_F(ManagerIdentity, RandomPortsStayInTheRange) {
  struct Case { uint32_t min, max, low, high; };
  // The upper limit is not picked when the limits differ: 6881 to 6882 yields 6881 alone. Equal
  // limits give that port. Reversed limits are swapped, so 5000 and 2000 give 2000 to 4998, and
  // 70000 and 80 are brought into 1024 to 65535.
  const Case cases[] = {{6881, 6882, 6881, 6881}, {6881, 6881, 6881, 6881}, {70000, 80, 1024, 65533},
                        {5000, 2000, 2000, 4998}};
  for (const Case &c : cases) {
    Manager_SetPortRange(Manager, c.min, c.max);
    uint32_t port = 0, low = 0, high = 0;
    for (int i = 0; i < 200; i++) {
      Manager_PickRandomPort(Manager, &port);
      EXPECT_GE(port, c.low);
      EXPECT_LE(port, c.high);
    }
    Manager_GetPortRange(Manager, &low, &high);
    if (c.min == 70000) {
      EXPECT_EQ(low, 1024u);
      EXPECT_EQ(high, 65535u);
    }
    EXPECT_LE(low, high);
  }
}

TEST_F(ManagerIdentity, KeyPairsAreCachedAndRenewedAfterTheirTime) {
  VirtualClock clock;
  BigIntStruct *privateKey = nullptr, *publicKey = nullptr, *prime = nullptr, *check = nullptr, *two = nullptr;
  BigInt_Open(&privateKey);
  BigInt_Open(&publicKey);
  BigInt_Open(&prime);
  BigInt_Open(&check);
  BigInt_Open(&two);
  BigInt_SetWord(two, 2);
  std::set<std::string> seen;
  for (int call = 0; call < 6; call++) {
    Manager_GetDHKeys(Manager, privateKey, publicKey, prime);
    EXPECT_LE(BigInt_BitLength(privateKey), 160);
    // The public key must equal 2 raised to the private key modulo the prime, so a cached pair has
    // to be returned together.
    BigInt_ModExp(check, two, privateKey, prime);
    EXPECT_EQ(BigInt_CompareMagnitude(check, publicKey), 0);
    uint8_t bytes[96];
    int32_t written = 0;
    BigInt_ToBytes(publicKey, bytes, 96, &written);
    seen.insert(std::string(reinterpret_cast<char *>(bytes), written));
  }
  // The set drops repeats, so six calls leave five distinct public keys.
  EXPECT_EQ(seen.size(), 5u);  // five slots filled, the sixth call reuses one
  const double now = Time_GetSeconds();
  for (const ManagerKeySlot &slot : Manager->Peer->Slots) {
    // Keys live between 4 and 7 minutes, counted from a clock that has not moved since they were
    // made.
    EXPECT_GE(slot.Expiry, now + 240);
    EXPECT_LE(slot.Expiry, now + 420);
  }
  // 480 s is past the latest possible expiry of 420 s, so all five slots are due. A renewed one
  // expires at least 480 + 240 = 720 s after the old time.
  clock.AdvanceMs(8 * 60 * 1000);
  Manager_GetDHKeys(Manager, privateKey, publicKey, prime);
  EXPECT_GT(Manager->Peer->Slots[0].Expiry, now + 420);  // the first expired slot was renewed
  BigInt_Close(&privateKey);
  BigInt_Close(&publicKey);
  BigInt_Close(&prime);
  BigInt_Close(&check);
  BigInt_Close(&two);
}

}  // namespace
