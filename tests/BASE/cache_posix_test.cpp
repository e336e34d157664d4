// Linux only: a real full file system under the cache (a small tmpfs mounted in a mount
// namespace of this test process), and names that differ in case naming other files.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <string>

#include "tests/BASE/cache_fixture.h"

// A real full file system under the cache: the dirty data that did not fit is reported lost.
TEST_F(CacheTest, FullFileSystemLosesNothingSilently) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", Folder.Path.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs a mount namespace)";
  }
  On();
  for (int i = 0; i < 8; i++) ASSERT_EQ(Write(i * kBlock, std::string(kBlock, 'f')), 1);
  EXPECT_EQ(Cache_FlushFile(Cache, Path.c_str()), 0);
  EXPECT_TRUE(Log.Contains("**** Write failed (" + Path + ")"));
  EXPECT_EQ(Cache_ReleaseFile(Cache, Path.c_str()), 0);
  CacheLostRangeStruct ranges[8];
  int count = 0;
  Cache_TakeLostRanges(Cache, Path.c_str(), ranges, 8, &count);
  ASSERT_EQ(count, 1);
  int64_t onDisk = static_cast<int64_t>(OnDisk().size());
  // Everything from the first block that did not reach the disk to the end is reported.
  EXPECT_EQ(ranges[0].Offset + ranges[0].Length, 8u * kBlock);
  EXPECT_LE(static_cast<int64_t>(ranges[0].Offset), onDisk);
  Cache_Close(&Cache);
  Storage_Rename(Store, Path.c_str(), kStorageCloseOnly);
  umount(Folder.Path.c_str());
}

TEST_F(CacheTest, NamesCompareExactly) {
  On();
  ASSERT_EQ(Write(0, "upper", Folder.File("A.bin")), 1);
  ASSERT_EQ(Write(0, "lower", Folder.File("a.bin")), 1);
  EXPECT_NE(Record(Folder.File("A.bin")), Record(Folder.File("a.bin")));
  Cache_FlushAll(Cache);
  Storage_Rename(Store, Folder.File("A.bin").c_str(), kStorageRenameFinal);
  Storage_Rename(Store, Folder.File("a.bin").c_str(), kStorageRenameFinal);
  EXPECT_EQ(ReadFileText(Folder.File("A.bin")), "upper");
  EXPECT_EQ(ReadFileText(Folder.File("a.bin")), "lower");
}
