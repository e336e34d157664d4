// Linux only: a real full file system, a small tmpfs mounted in a mount namespace of this test
// process.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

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
