// File storage: temporary names until the rename at completion, slots and their eviction,
// access upgrades and share modes, exact path matching, sizes and times, and refused paths.
#include "BASE/storage.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/BASE/storage_fixture.h"

namespace {

TEST_F(StorageTest, MemberLivesUnderItsTemporaryNameUntilRenamed) {
  std::string path = Folder.File("sub/movie.avi");
  ASSERT_EQ(Write(path, 0, "hello"), 1);
  EXPECT_TRUE(Exists(path + ".partial"));  // created with its folder
  EXPECT_FALSE(Exists(path));
  char disk[kStoragePathSize];
  Storage_GetDiskName(Store, path.c_str(), disk);
  EXPECT_EQ(std::string(disk), path + ".partial");
  EXPECT_EQ(Write(path, 5, " world"), 1);

  EXPECT_EQ(Storage_IsFinal(Store, path.c_str()), 0);
  EXPECT_EQ(Storage_Rename(Store, path.c_str(), kStorageRenameFinal), 1);  // a slot held it
  EXPECT_EQ(Storage_IsFinal(Store, path.c_str()), 1);
  EXPECT_FALSE(Exists(path + ".partial"));
  EXPECT_EQ(ReadFileText(path), "hello world");
  Storage_GetDiskName(Store, path.c_str(), disk);
  EXPECT_EQ(std::string(disk), path);
  EXPECT_EQ(Read(path, 6, 5), "world");  // later use opens the final name
  EXPECT_FALSE(Exists(path + ".partial"));

  // Closing only, and a member without a slot, leave the names alone.
  EXPECT_EQ(Storage_Rename(Store, path.c_str(), kStorageCloseOnly), 1);
  EXPECT_EQ(Storage_Rename(Store, path.c_str(), kStorageRenameFinal), 0);
  EXPECT_EQ(ReadFileText(path), "hello world");
}

TEST_F(StorageTest, ExtensionForms) {
  struct Case {
    std::string Given, Stored;
  } cases[] = {{"partial", ".partial"}, {".part", ".part"}, {"", ""}, {std::string(100, 'x'), "." + std::string(78, 'x')}};
  char buffer[kStorageExtensionSize];
  Storage_GetExtension(Store, buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, ".partial");  // the client's default
  for (const Case &c : cases) {
    Storage_SetExtension(Store, c.Given.c_str());
    Storage_GetExtension(Store, buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer), c.Stored) << c.Given;
  }
  // Temporary names off: written under the final name from the start, nothing to rename.
  Storage_SetExtension(Store, "");
  std::string path = Folder.File("plain.bin");
  ASSERT_EQ(Write(path, 0, "abc"), 1);
  EXPECT_TRUE(Exists(path));
  Storage_Rename(Store, path.c_str(), kStorageRenameFinal);
  EXPECT_EQ(ReadFileText(path), "abc");
}

TEST_F(StorageTest, AnExistingFinalFileIsUsedAndNeverReplaced) {
  std::string path = Folder.File("done.txt");
  ASSERT_EQ(Write(path, 0, "partial data"), 1);
  Storage_Rename(Store, path.c_str(), kStorageCloseOnly);
  RunCommand("printf final > '" + path + "'");
  EXPECT_EQ(Read(path, 0, 5), "final");  // the final file wins over the temporary one
  Storage_Rename(Store, path.c_str(), kStorageRenameFinal);
  EXPECT_EQ(ReadFileText(path), "final");
  EXPECT_EQ(ReadFileText(path + ".partial"), "partial data");
}

TEST_F(StorageTest, SlotsAreReusedLeastRecentlyUsedFirst) {
  std::vector<std::string> members;
  for (int i = 0; i < 11; i++) {
    members.push_back(Folder.File("m" + std::to_string(i)));
    ASSERT_EQ(Write(members.back(), 0, "data" + std::to_string(i)), 1);
    Clock.AdvanceMs(10);
  }
  EXPECT_EQ(Store->OpenFiles, 10);
  EXPECT_EQ(SlotOf(members[0]), nullptr);  // the oldest made room for the eleventh

  // Cycling over 11 members: every access finds its member closed.
  for (int round = 0; round < 2; round++) {
    for (const std::string &member : members) {
      EXPECT_EQ(SlotOf(member), nullptr) << member;
      int ok = 0;
      Read(member, 0, 4, &ok);
      EXPECT_EQ(ok, 1);
      Clock.AdvanceMs(10);
    }
  }
  // Ten members stay open once they are in.
  members.pop_back();
  for (const std::string &member : members) Read(member, 0, 4);
  std::vector<std::string> before = OpenMembers();
  for (int round = 0; round < 3; round++) {
    for (const std::string &member : members) {
      EXPECT_NE(SlotOf(member), nullptr);
      Read(member, 0, 4);
      Clock.AdvanceMs(10);
    }
  }
  EXPECT_EQ(OpenMembers(), before);
}

TEST_F(StorageTest, NeverUsedSlotIsTakenBeforeAnOpenOne) {
  Storage_SetSlotCount(Store, 2);
  std::string first = Folder.File("first");
  ASSERT_EQ(Write(first, 0, "1"), 1);
  Clock.AdvanceMs(1000);
  ASSERT_EQ(Write(Folder.File("second"), 0, "2"), 1);
  EXPECT_NE(SlotOf(first), nullptr);
  EXPECT_EQ(Store->OpenFiles, 2);
}

TEST_F(StorageTest, ReadAccessIsUpgradedForWritingAndShareModesHold) {
  std::string path = Folder.File("shared.bin");
  RunCommand("printf 0123456789 > '" + path + "'");
  EXPECT_EQ(Read(path, 2, 3), "234");
  ASSERT_NE(SlotOf(path), nullptr);
  EXPECT_EQ(SlotOf(path)->Access, kStorageAccessRead);
  FileStruct *other = nullptr;
  File_Create(&other);
  File_SetRetries(other, 1);
  EXPECT_EQ(File_Open(other, path.c_str(), kFileRead | kFileShareRead), 1);  // readers may share
  File_Close(other);

  EXPECT_EQ(Write(path, 0, "ab"), 1);
  EXPECT_EQ(SlotOf(path)->Access, kStorageAccessWrite);
  EXPECT_EQ(File_Open(other, path.c_str(), kFileRead | kFileShareRead | kFileShareWrite), 0);  // no sharing
  File_Destroy(&other);
  EXPECT_EQ(Read(path, 0, 10), "ab23456789");
}

TEST_F(StorageTest, ReadsOfNothingAndShortReads) {
  std::string path = Folder.File("four");
  ASSERT_EQ(Write(path, 0, "four"), 1);
  char byte = 'z';
  EXPECT_EQ(Storage_Read(Store, path.c_str(), 0, &byte, 0), 1);
  EXPECT_EQ(byte, 'z');
  int ok = 1;
  Read(path, 0, 10, &ok);
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(Log.Contains("**** Read failed (" + path + ") (10 / 4)"));
  EXPECT_EQ(Read(path, 1, 3), "our");  // the unknown position after the failure is sought again
  Read(Folder.File("missing"), 0, 1, &ok);
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(Log.Contains("Unable to open (1) member (" + Folder.File("missing")));
  EXPECT_FALSE(Exists(Folder.File("missing.partial")));  // reading never creates
}

TEST_F(StorageTest, SizesTimesTruncationAndSparseFiles) {
  std::string path = Folder.File("sized.bin");
  int64_t size = -1;
  uint32_t time = 1;
  EXPECT_EQ(Storage_GetMemberSize(Store, path.c_str(), &size), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(Storage_GetMemberTime(Store, path.c_str(), &time), 0);
  EXPECT_EQ(time, 0u);

  constexpr int64_t kBig = 5LL << 30;  // past what 32-bit positions hold
  EXPECT_EQ(Storage_SetSparse(Store, path.c_str()), 1);
  EXPECT_EQ(Storage_SetFileSize(Store, path.c_str(), kBig), 1);
  EXPECT_EQ(Storage_GetMemberSize(Store, path.c_str(), &size), 1);
  EXPECT_EQ(size, kBig);
  ASSERT_EQ(Write(path, kBig - 3, "end"), 1);
  EXPECT_EQ(Read(path, kBig - 3, 3), "end");
  EXPECT_EQ(Storage_GetMemberTime(Store, path.c_str(), &time), 1);
  EXPECT_NE(time, 0u);

  EXPECT_EQ(Storage_Truncate(Store, path.c_str(), 10), 1);
  Storage_GetMemberSize(Store, path.c_str(), &size);
  EXPECT_EQ(size, 10);  // the open slot follows the truncation
  ASSERT_EQ(Write(path, 10, "tail"), 1);
  Storage_GetMemberSize(Store, path.c_str(), &size);
  EXPECT_EQ(size, 14);  // and growth by writing
  Storage_Rename(Store, path.c_str(), kStorageCloseOnly);
  Storage_GetMemberSize(Store, path.c_str(), &size);  // from the file system now
  EXPECT_EQ(size, 14);

  std::string empty = Folder.File("empty");
  EXPECT_EQ(Storage_Write(Store, empty.c_str(), 0, "", 0), 1);  // an empty write creates the file
  EXPECT_TRUE(Exists(empty + ".partial"));
}

TEST_F(StorageTest, RefusedPathsTouchNothing) {
  std::string climbing = Folder.File("dl/../../escape.bin");
  EXPECT_EQ(Write(climbing, 0, "x"), 0);
  EXPECT_TRUE(Log.Contains("climbs out of its folder"));
  EXPECT_FALSE(Exists(Folder.Path + "/../escape.bin.partial"));

  // A temporary name that would not fit is refused rather than cut to another name.
  std::string longName = Folder.Path + "/" + std::string(kStoragePathSize - 4 - Folder.Path.size(), 'n');
  ASSERT_LT(longName.size(), static_cast<size_t>(kStoragePathSize));
  EXPECT_EQ(Write(longName, 0, "x"), 0);
  EXPECT_TRUE(Log.Contains("too long for its temporary name"));
  EXPECT_EQ(RunCommand("ls '" + Folder.Path + "' | wc -l"), "0\n");
}

TEST_F(StorageTest, SlotCountChangesKeepTheNewestFiles) {
  for (int i = 0; i < 4; i++) ASSERT_EQ(Write(Folder.File("s" + std::to_string(i)), 0, "x"), 1);
  Storage_SetSlotCount(Store, 2);
  EXPECT_EQ(Store->SlotsInList, 2);
  EXPECT_LE(Store->OpenFiles, 2);
  EXPECT_EQ(Storage_SetSlotCount(Store, 0), 0);  // refused, not fatal
  EXPECT_EQ(Store->SlotsInList, 2);
  Storage_SetSlotCount(Store, 12);
  EXPECT_EQ(Store->SlotsInList, 12);
  EXPECT_EQ(Write(Folder.File("s0"), 1, "y"), 1);
  EXPECT_EQ(OnDisk(Folder.File("s0")), "xy");
}

TEST_F(StorageTest, DumpListsTheSlots) {
  std::string path = Folder.File("dumped");
  ASSERT_EQ(Write(path, 0, "abc"), 1);
  Clock.AdvanceMs(1500);
  Log.Clear();
  Storage_Dump(Store);
  EXPECT_TRUE(Log.Contains("Storage active (1/10):\n"));
  EXPECT_TRUE(Log.Contains("] (") && Log.Contains(":" + path + ") 3 (1.50)\n"));
  EXPECT_TRUE(Log.Contains(" -- Member [O:W] ("));
  EXPECT_TRUE(Log.Contains(" -- Member Unused\n"));
}

}  // namespace
