// Engine manager services of the disk side: the shared read buffer only grows and says so, the
// SHA-1 goes through the manager's own context, and download slots are walked by reference.
#include "BASE/manager.h"

#include <gtest/gtest.h>

#include "BASE/alert.h"
#include "BASE/base.h"
#include "tests/support/support.h"

namespace {

class ManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    Alert_Init();
    Manager_Create(&Manager);
  }
  void TearDown() override {
    Manager_Destroy(&Manager);
    Alert_Free();
  }
  ManagerStruct *Manager = nullptr;
};

TEST_F(ManagerTest, SharedBufferOnlyGrowsAndSaysSo) {
  LogCapture log;
  uint8_t *buffer = nullptr;
  ASSERT_EQ(1, Manager_LockSharedBuffer(Manager, &buffer, 262144));
  ASSERT_NE(nullptr, buffer);
  buffer[262143] = 7;
  Manager_UnlockSharedBuffer(Manager);
  EXPECT_TRUE(log.Contains("Resizing shared buffer from 0k to 256k"));
  log.Clear();
  uint8_t *again = nullptr;
  ASSERT_EQ(1, Manager_LockSharedBuffer(Manager, &again, 16384));
  Manager_UnlockSharedBuffer(Manager);
  EXPECT_EQ(buffer, again);
  EXPECT_FALSE(log.Contains("Resizing"));
}

TEST_F(ManagerTest, HashThroughTheManager) {
  uint8_t digest[20];
  Manager_HashSHA1(Manager, "abc", 3, digest, sizeof(digest));
  EXPECT_EQ(0xA9, digest[0]);
  EXPECT_EQ(0x9D, digest[19]);
}

TEST_F(ManagerTest, ClosingSlotsAreSkippedAndFreedOnlyWhenUnreferenced) {
  ManagerMemberStruct *first = nullptr;
  ManagerMemberStruct *second = nullptr;
  Manager_AddMember(Manager, &first);
  Manager_AddMember(Manager, &second);
  Manager_RemoveMember(Manager, first);
  ManagerMemberStruct *walk = nullptr;
  ASSERT_EQ(1, Manager_FirstMember(Manager, &walk));
  EXPECT_EQ(second, walk);
  EXPECT_EQ(0, Manager_NextMember(Manager, walk, &walk));
  // The owner still holds the closing slot: a purge keeps it, and it can be referenced again.
  Manager_PurgeMembers(Manager, 0);
  EXPECT_EQ(2, Manager->MemberCount);
  ManagerMemberStruct *extra = first;
  EXPECT_EQ(1, Manager_AddRefMember(Manager, extra));
  Manager_ReleaseMember(Manager, &extra);
  Manager_ReleaseMember(Manager, &first);
  Manager_PurgeMembers(Manager, 0);
  EXPECT_EQ(1, Manager->MemberCount);
  Manager_RemoveMember(Manager, second);
  Manager_ReleaseMember(Manager, &second);
}

}  // namespace
