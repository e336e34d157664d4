// Linux only: a small tmpfs mounted in a mount namespace of this test process; a file deleted or
// a descriptor closed while the storage holds it (Windows refuses both); names that differ in
// case naming other files.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "tests/BASE/storage_fixture.h"

// A real full file system: a small tmpfs mounted in a mount namespace of this test process.
TEST_F(StorageTest, WriteOnAFullFileSystemFailsAndLaterWritesRecover) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", Folder.Path.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs a mount namespace)";
  }
  std::string path = Folder.File("full.bin");
  std::string block(48 * 1024, 'a');
  ASSERT_EQ(Write(path, 0, block), 1);
  EXPECT_EQ(Write(path, static_cast<int64_t>(block.size()), block), 0);
  EXPECT_TRUE(Log.Contains("**** Write failed (" + path + ") (49152 / "));
  EXPECT_EQ(SlotOf(path)->CachedPosition, -1);
  EXPECT_EQ(Storage_Truncate(Store, path.c_str(), 4096), 1);  // room again
  EXPECT_EQ(Write(path, 4096, "more"), 1);
  EXPECT_EQ(Read(path, 4096, 4), "more");
  Storage_Close(&Store);
  umount(Folder.Path.c_str());
}

TEST_F(StorageTest, FailedRenameIsOneAttemptWithoutSleeping) {
  std::string path = Folder.File("gone.bin");
  ASSERT_EQ(Write(path, 0, "x"), 1);
  ASSERT_EQ(unlink((path + ".partial").c_str()), 0);
  Log.Clear();
  EXPECT_EQ(Storage_Rename(Store, path.c_str(), kStorageRenameFinal), 1);
  EXPECT_EQ(Clock.SleptMs, 0);
  EXPECT_TRUE(Log.Contains("++++ Rename " + path + ".partial to " + path + " failed"));
  EXPECT_FALSE(Log.Contains("retrying"));
  char disk[kStoragePathSize];
  Storage_GetDiskName(Store, path.c_str(), disk);
  EXPECT_NE(std::string(disk), path);  // the caller can tell the file did not take its final name
  EXPECT_EQ(Storage_IsFinal(Store, path.c_str()), 0);
}

// A close that reports an error may have lost data: the file keeps its temporary name.
TEST_F(StorageTest, FileWhoseCloseFailsKeepsItsTemporaryName) {
  std::string path = Folder.File("unclosed.bin");
  ASSERT_EQ(Write(path, 0, "x"), 1);
  ASSERT_EQ(close(SlotOf(path)->File->Descriptor), 0);  // the next close of it fails
  Log.Clear();
  EXPECT_EQ(Storage_Rename(Store, path.c_str(), kStorageRenameFinal), 1);
  EXPECT_TRUE(Log.Contains("Unable to close member (" + path + ")"));
  EXPECT_EQ(SlotOf(path), nullptr);
  EXPECT_TRUE(Exists(path + ".partial"));
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Storage_IsFinal(Store, path.c_str()), 0);
  // A later pass with a clean close completes it.
  EXPECT_EQ(Storage_Rename(Store, path.c_str(), kStorageRenameFinal), 0);
  EXPECT_EQ(ReadFileText(path), "x");
}

TEST_F(StorageTest, PathsCompareExactly) {
  std::string upper = Folder.File("A.txt"), lower = Folder.File("a.txt");
  ASSERT_EQ(Write(upper, 0, "upper"), 1);
  ASSERT_EQ(Write(lower, 0, "lower"), 1);
  EXPECT_NE(SlotOf(upper), SlotOf(lower));
  EXPECT_EQ(Read(upper, 0, 5), "upper");
  EXPECT_EQ(Read(lower, 0, 5), "lower");
}
