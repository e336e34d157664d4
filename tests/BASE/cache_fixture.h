// The block cache under test over a real storage, with the helpers of its tests.
#pragma once
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "BASE/alert.h"
#include "BASE/cache.h"
#include "BASE/manager.h"
#include "BASE/storage.h"
#include "tests/support/support.h"

// Each test gets its own storage and a cache bound to it, a temporary folder and a clock it moves
// by hand. The cache starts without a buffer, so blocks are held only after On. Write and Read go
// through the cache's calls, while Record, Blocks and CheckInvariants walk its linked lists
// directly and must not run while another thread changes them. TearDown repeats the list checks
// after every test that still has a cache open.
constexpr uint32_t kBlock = kCacheDefaultBlockSize;

struct BlockView {
  uint64_t Offset;
  int32_t Length;
  int Dirty;
  bool operator==(const BlockView &) const = default;
};

// The same length and seed give the same bytes on each run, so a failure can be repeated.
inline std::string Pattern(size_t length, uint32_t seed) {
  std::string data(length, '\0');
  std::mt19937 random(seed);
  for (char &c : data) c = static_cast<char>(random());
  return data;
}

class CacheTest : public testing::Test {
 protected:
  void SetUp() override {
    Alert_Init();
    Storage_Open(&Store);
    Cache_Open(&Cache);
    Cache_SetStorage(Cache, Store);
    Path = Folder.File("payload.bin");
  }
  void TearDown() override {
    // A test may close the cache itself; the null pointer then skips both the checks and a second
    // close.
    if (Cache != nullptr) {
      CheckInvariants();
      Cache_Close(&Cache);
    }
    Storage_Close(&Store);
    Alert_Free();
  }
  // A failed ASSERT here leaves only this helper, and the test goes on. The default of 64 blocks
  // of 16384 bytes is 1 MiB.
  void On(uint32_t blocks = 64) { ASSERT_EQ(Cache_SetBufferSize(Cache, blocks * kBlock), 1); }
  int Write(uint64_t offset, const std::string &data, const std::string &path = "") {
    return Cache_Write(Cache, (path.empty() ? Path : path).c_str(), offset, data.data(),
                       static_cast<int64_t>(data.size()));
  }
  // A failed read gives an empty string, as does a read of length 0; pass result to tell them
  // apart.
  std::string Read(uint64_t offset, int64_t length, int *result = nullptr) {
    std::string data(static_cast<size_t>(length), '\0');
    int ok = Cache_Read(Cache, Path.c_str(), offset, data.data(), length);
    if (result != nullptr) *result = ok;
    return ok ? data : std::string();
  }
  // A file on disk under its final name, known to the cache with its size.
  void MakeFile(const std::string &data, uint32_t pieceLength = 0) {
    // Written past the cache, so no block is held and the first read has to miss.
    Storage_SetExtension(Store, "");
    ASSERT_EQ(Storage_Write(Store, Path.c_str(), 0, data.data(), static_cast<int64_t>(data.size())), 1);
    Storage_Rename(Store, Path.c_str(), kStorageCloseOnly);
    Cache_SetFileInfo(Cache, Path.c_str(), data.size(), pieceLength);
  }
  CacheFileStruct *Record(const std::string &path = "") {
    std::string name = path.empty() ? Path : path;
    for (CacheFileStruct *file = Cache->Files; file != nullptr; file = file->Next) {
      if (name == file->Name) return file;
    }
    return nullptr;
  }
  std::vector<BlockView> Blocks(const std::string &path = "") {
    std::vector<BlockView> blocks;
    CacheFileStruct *file = Record(path);
    // A file without a record gives the same empty list as one that holds no blocks.
    for (CacheMemberStruct *block = file ? file->First : nullptr; block != nullptr; block = block->Next) {
      blocks.push_back({block->Offset, block->Length, block->Dirty});
    }
    return blocks;
  }
  // The member's bytes on disk, its file closed first (Windows lets no other reader in while the
  // storage holds it).
  std::string OnDisk(const std::string &member = "") {
    const std::string &path = member.empty() ? Path : member;
    char disk[kStoragePathSize];
    Storage_GetDiskName(Store, path.c_str(), disk);
    // Nothing is flushed here: bytes still dirty in the cache don't show up in the result.
    Storage_Rename(Store, path.c_str(), kStorageCloseOnly);
    return ReadFileText(disk);
  }
  // Every block free or in one file's ordered list, no overlaps, the counts add up.
  void CheckInvariants() {
    int64_t blocks = 0;
    uint64_t dirty = 0;
    for (CacheFileStruct *file = Cache->Files; file != nullptr; file = file->Next) {
      int count = 0;
      uint64_t fileDirty = 0;
      for (CacheMemberStruct *block = file->First; block != nullptr; block = block->Next) {
        count++;
        fileDirty += block->Dirty ? 1 : 0;
        if (block->Next != nullptr) {
          // Equality is allowed because blocks may touch: one at 100 of length 16384 can be
          // followed by one at 16484.
          EXPECT_LE(block->Offset + block->Length, block->Next->Offset) << file->Name;
          EXPECT_EQ(block->Next->Previous, block);
        }
      }
      EXPECT_EQ(count, file->BlockCount);
      EXPECT_EQ(fileDirty, file->Counters.DirtyNow);
      blocks += count;
      dirty += fileDirty;
    }
    int freeCount = 0;
    for (CacheMemberStruct *block = Cache->FreeBlocks; block != nullptr; block = block->Next) freeCount++;
    EXPECT_EQ(freeCount, Cache->FreeCount);
    // The division rounds down, so a buffer of ten and a half blocks must account for 10.
    EXPECT_EQ(blocks + freeCount, Cache->BufferSize / Cache->BlockSize);
    EXPECT_EQ(dirty, Cache->Counters.DirtyNow);
  }
  VirtualClock Clock{1000};
  LogCapture Log;
  TempFolder Folder;
  StorageStruct *Store = nullptr;
  CacheStruct *Cache = nullptr;
  std::string Path;
};
