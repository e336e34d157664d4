// Member pools: chunk layout, address order, recycling, string mode and the fatal frees.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core.h"
#include "runtime/pool.h"
#include "tests/support/support.h"

namespace {

// Chunk header: two pointers, a size, a count and a link, padded to 16 bytes.
constexpr int64_t kHeader = sizeof(void *) == 8 ? 48 : 32;
constexpr int64_t kEntry = 16;   // one entry per member

// Holds one pool per test. Make has to come before any other use, and TearDown destroys the pool
// even if members are still live.
struct PoolFixture : testing::Test {
  PoolStruct *Pool = nullptr;
  void Make(int memberSize, int chunkMembers) {
    ASSERT_EQ(Pool_Create(&Pool, CORE_SITE), 1);
    Pool_SetMemberSize(Pool, memberSize);
    Pool_SetChunkMembers(Pool, chunkMembers);
  }
  void TearDown() override {
    if (Pool != nullptr) Pool_Destroy(&Pool);
  }
  int Count() {
    // A pool can't report -1, so a getter that failed to write its result would show.
    int count = -1;
    Pool_GetCount(Pool, &count);
    return count;
  }
  int Peak() {
    int count = -1;
    Pool_GetPeak(Pool, &count);
    return count;
  }
};

TEST_F(PoolFixture, FirstChunkHandsOutMembersInAddressOrderOneStrideApart) {
  Make(44, 100);
  int64_t blocksBefore = 0;
  Memory_GetUsage(&blocksBefore, nullptr, nullptr, nullptr);
  std::vector<char *> members;
  for (int i = 0; i < 100; i++) members.push_back(static_cast<char *>(Pool_Alloc(Pool, 44, CORE_SITE)));
  // 44 bytes are rounded up to a stride of 48, and each member adds a 16-byte entry, so one chunk
  // takes 64 * 100 bytes plus its header.
  EXPECT_EQ(Pool->TotalBytes, (48 + kEntry) * 100 + kHeader);
  int64_t blocksAfter = 0;
  Memory_GetUsage(&blocksAfter, nullptr, nullptr, nullptr);
  // Header, entries and members share one heap block, so a hundred allocations cost a single one.
  EXPECT_EQ(blocksAfter - blocksBefore, 1);
  for (int i = 1; i < 100; i++) EXPECT_EQ(members[i] - members[i - 1], 48) << i;
  // The stride of 48 is a multiple of 16, so an aligned first member means that the others are
  // aligned too.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(members[0]) % 16, 0u);
  EXPECT_EQ(Count(), 100);

  // The 101st member needs a second chunk of the same size.
  Pool_Alloc(Pool, 44, CORE_SITE);
  EXPECT_EQ(Pool->TotalBytes, 2 * ((48 + kEntry) * 100 + kHeader));
}

TEST_F(PoolFixture, RecycledMemberKeepsItsContentsAndLastFreedGoesOutFirst) {
  Make(24, 8);
  char *a = static_cast<char *>(Pool_Alloc(Pool, 24, CORE_SITE));
  char *b = static_cast<char *>(Pool_Alloc(Pool, 24, CORE_SITE));
  memset(a, 'A', 24);
  memset(b, 'B', 24);
  // Pool_Free nulls the pointer it is given, so the addresses are saved for the comparison below.
  char *keepA = a, *keepB = b;
  EXPECT_EQ(Pool_Free(Pool, &a, 24, CORE_SITE), 0);
  EXPECT_EQ(a, nullptr);
  Pool_Free(Pool, &b, 24, CORE_SITE);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Peak(), 2);

  char *first = static_cast<char *>(Pool_Alloc(Pool, 24, CORE_SITE));
  char *second = static_cast<char *>(Pool_Alloc(Pool, 24, CORE_SITE));
  EXPECT_EQ(first, keepB);
  EXPECT_EQ(second, keepA);
  // A recycled member isn't cleared: it still holds the bytes from its last use, so callers must
  // initialise what they get.
  EXPECT_EQ(first[0], 'B');
  EXPECT_EQ(second[23], 'A');

  void *none = nullptr;
  // Freeing a null pointer returns 0 like any other free but doesn't lower the count.
  EXPECT_EQ(Pool_Free(Pool, &none, 24, CORE_SITE), 0);
  EXPECT_EQ(Count(), 2);
}

TEST_F(PoolFixture, ResetFreesEveryMemberWithoutReturningChunks) {
  Make(16, 4);
  std::vector<void *> first;
  // With four members to a chunk, six open a second chunk and leave two places free in it.
  for (int i = 0; i < 6; i++) first.push_back(Pool_Alloc(Pool, 16, CORE_SITE));
  int64_t total = Pool->TotalBytes;
  ASSERT_EQ(Pool_Reset(Pool), 1);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Peak(), 0);
  std::vector<void *> again;
  for (int i = 0; i < 8; i++) again.push_back(Pool_Alloc(Pool, 16, CORE_SITE));
  EXPECT_EQ(Pool->TotalBytes, total);  // the two chunks held all eight
  // Every member of the old chunks is live now, and each can be freed once.
  for (void *member : again) Pool_Free(Pool, &member, 16, CORE_SITE);
  EXPECT_EQ(Count(), 0);
}

TEST_F(PoolFixture, NewStrideReleasesChunksButSameStrideKeepsThem) {
  // 20 is rounded up to a stride of 24, the same that a size of 24 needs.
  Make(20, 4);
  Pool_Alloc(Pool, 20, CORE_SITE);
  int64_t total = Pool->TotalBytes;
  Pool_SetMemberSize(Pool, 24);  // stride stays 24
  EXPECT_EQ(Pool->TotalBytes, total);
  // A different stride gives the chunks back even though one member is still live, so pointers
  // handed out earlier are dead after this call.
  Pool_SetMemberSize(Pool, 40);
  EXPECT_EQ(Pool->TotalBytes, 0);
  EXPECT_EQ(Count(), 0);
}

TEST_F(PoolFixture, StringModeBumpsPiecesAndGivesLargeOnesAChunkOfTheirOwn) {
  Make(20480, 1);
  // String mode requires one member per chunk, whose 20480 bytes then become the space that pieces
  // are cut from.
  ASSERT_EQ(Pool_SetStringMode(Pool, 1), 1);
  char *ten = static_cast<char *>(Pool_Alloc(Pool, 10, CORE_SITE));
  char *twenty = static_cast<char *>(Pool_Alloc(Pool, 20, CORE_SITE));
  // A piece takes four bytes more than requested and isn't rounded: 10 + 4 = 14.
  EXPECT_EQ(twenty - ten, 14);
  int64_t normal = 20480 + kEntry + kHeader;
  EXPECT_EQ(Pool->TotalBytes, normal);

  char *large = static_cast<char *>(Pool_Alloc(Pool, 30000, CORE_SITE));
  // 30000 + 4 exceeds the normal 20480, so this chunk is sized to the piece.
  EXPECT_EQ(Pool->TotalBytes, normal + 30004 + kEntry + kHeader);
  memset(large, 1, 30000);
  // Chunks are searched from the newest: the large one's 16 spare bytes take a 5-byte piece.
  char *after = static_cast<char *>(Pool_Alloc(Pool, 5, CORE_SITE));
  EXPECT_EQ(after, large + 30004);

  // A chunk serves a piece only while the piece fits strictly inside its rest (here 16 bytes).
  Pool_Reset(Pool);
  // In string mode a reset returns the chunks, unlike the reset of fixed-size members, which keeps
  // them.
  EXPECT_EQ(Pool->TotalBytes, 0);
  // 20476 + 4 uses up the 20480 bytes exactly, leaving only the 16 spare ones.
  char *whole = static_cast<char *>(Pool_Alloc(Pool, 20476, CORE_SITE));
  EXPECT_EQ(Pool->TotalBytes, normal);
  // 11 + 4 = 15 is still below 16, so the piece goes into the spare bytes.
  char *fits = static_cast<char *>(Pool_Alloc(Pool, 11, CORE_SITE));
  EXPECT_EQ(fits, whole + 20480);
  // One byte is left, and even an empty piece needs four, so this opens a second chunk.
  char *next = static_cast<char *>(Pool_Alloc(Pool, 0, CORE_SITE));
  EXPECT_EQ(Pool->TotalBytes, 2 * normal);
  EXPECT_NE(next, fits + 15);

  EXPECT_EQ(Count(), 3);
  Pool_Free(Pool, &next, 0, CORE_SITE);  // frees nothing, counts one less
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(Count(), 2);
}

TEST(Pool, DestroyReportsMembersStillInUseAndFreesEverything) {
  int64_t blocksBefore = 0, bytesBefore = 0;
  Memory_GetUsage(&blocksBefore, &bytesBefore, nullptr, nullptr);
  PoolStruct *pool = nullptr;
  // The file and line given at creation name the owner in the report that destroy writes.
  Pool_Create(&pool, "owner.cpp", 77);
  Pool_SetMemberSize(pool, 32);
  Pool_SetChunkMembers(pool, 2);
  // These three stay live while the fourth is freed, so the report must say 3, not the 4 handed
  // out.
  for (int i = 0; i < 3; i++) Pool_Alloc(pool, 32, CORE_SITE);
  void *back = Pool_Alloc(pool, 32, CORE_SITE);
  Pool_Free(pool, &back, 32, CORE_SITE);
  LogCapture log;
  EXPECT_EQ(Pool_Destroy(&pool), 1);
  EXPECT_EQ(pool, nullptr);
  EXPECT_TRUE(log.Contains("Not all pool memory was freed (3) for (owner.cpp/77)\n")) << log.Text;
  int64_t blocksAfter = 0, bytesAfter = 0;
  Memory_GetUsage(&blocksAfter, &bytesAfter, nullptr, nullptr);
  EXPECT_EQ(blocksAfter, blocksBefore);
  EXPECT_EQ(bytesAfter, bytesBefore);
}

// Gives the death tests a pool that is ready to use. They never destroy it, as each is meant to
// stop at a fatal report.
PoolStruct *NewPool(int memberSize, int chunkMembers) {
  PoolStruct *pool = nullptr;
  Pool_Create(&pool, CORE_SITE);
  Pool_SetMemberSize(pool, memberSize);
  Pool_SetChunkMembers(pool, chunkMembers);
  return pool;
}

TEST(PoolDeath, FreeingWhatThePoolDoesNotHoldLiveIsFatal) {
  auto foreign = [] {
    PoolStruct *pool = NewPool(16, 4);
    char *member = static_cast<char *>(Pool_Alloc(pool, 16, CORE_SITE));
    char *inside = member + 8;  // inside the chunk, but not a member
    Pool_Free(pool, &inside, 16, CORE_SITE);
  };
  // The second bracket holds the matching entry on the free list; all zeros mean that none
  // matched.
  EXPECT_FATAL_REPORT(foreign(), "Unable to find member to free \\[0x[0-9A-F]+\\] \\[0x0+\\]");

  // The second free finds the member on the free list and names its entry.
  auto twice = [] {
    PoolStruct *pool = NewPool(16, 4);
    void *member = Pool_Alloc(pool, 16, CORE_SITE);
    // The first free nulls member, and freeing null does nothing, so the second attempt needs its
    // own copy of the address.
    void *copy = member;
    Pool_Free(pool, &member, 16, CORE_SITE);
    Pool_Free(pool, &copy, 16, CORE_SITE);
  };
  EXPECT_FATAL_REPORT(twice(),
                      "Unable to find member to free \\[0x[0-9A-F]+\\] \\[0x0*[1-9A-F][0-9A-F]*\\]");
}

TEST(PoolDeath, WrongSizesAndModesAreFatal) {
  // A fixed-size pool accepts exactly its member size: 12 is refused although it would fit into
  // 16.
  auto wrongSize = [] { Pool_Alloc(NewPool(16, 4), 12, "caller.cpp", 5); };
  EXPECT_FATAL_REPORT(wrongSize(), "Invalid pool member size \\(12 != 16\\) from \\(caller\\.cpp/5\\)");
  auto stringMode = [] { Pool_SetStringMode(NewPool(16, 4), 1); };
  EXPECT_FATAL_REPORT(stringMode(), "Member chunk size must be 1 to use String Mode \\(4 != 1\\)");
  auto badHandle = [] {
    // A zeroed struct has no tag, which the report prints as NULL next to the expected one.
    PoolStruct fake{};
    Pool_Alloc(&fake, 16, CORE_SITE);
  };
  EXPECT_FATAL_REPORT(badHandle(), "Struct mismatch pointer \\(0x[0-9A-F]+:NULL != pool\\.c\\)");
  auto nullFile = [] { Pool_Alloc(NewPool(16, 4), 16, nullptr, 1); };
  EXPECT_FATAL_REPORT(nullFile(), "Pointer is NULL");
}

}  // namespace

INVARIANT_TEST(PoolDeath, ListsThatLoseAMemberAreFoundByTheHeapCheck) {
  // Both runs take the same steps. The undamaged one has to pass with the check on, which shows
  // that the failure comes from the changed count alone.
  auto run = [](bool damage) {
    HeapCheckOn check;
    PoolStruct *pool = nullptr;
    Pool_Create(&pool, CORE_SITE);
    Pool_SetMemberSize(pool, 16);
    Pool_SetChunkMembers(pool, 4);
    void *a = Pool_Alloc(pool, 16, CORE_SITE);
    void *b = Pool_Alloc(pool, 16, CORE_SITE);
    Pool_Free(pool, &a, 16, CORE_SITE);
    if (damage) pool->InUse++;  // counts a member that no list holds as live
    // Only b is live at this point, but a damaged pool has InUse at 2, which no longer agrees with
    // its lists.
    Pool_Free(pool, &b, 16, CORE_SITE);
    Pool_Destroy(&pool);
  };
  run(false);
  EXPECT_FATAL_REPORT(run(true), "Assertion failed \\(ListsAreWhole\\(pool\\)\\)");
}
