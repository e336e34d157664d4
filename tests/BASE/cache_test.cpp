// Block cache over a real storage: the cache off and on, blocks of a write, read-ahead, runs of
// dirty blocks, reclaiming, sizing, write failures and the ranges they lose, the statistics
// lines, and a whole file written in random order through a small cache.
#include "BASE/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/BASE/cache_fixture.h"

namespace {

TEST_F(CacheTest, OffEverythingGoesStraightToTheStorage) {
  ASSERT_EQ(Write(100, "abc"), 1);
  EXPECT_EQ(OnDisk(), std::string(100, '\0') + "abc");
  EXPECT_EQ(Read(101, 2), "bc");
  EXPECT_EQ(Cache_SetFileInfo(Cache, Path.c_str(), 103, 32768), 1);
  EXPECT_EQ(Cache->Files, nullptr);  // no record while off
  EXPECT_EQ(Cache_FlushFile(Cache, Path.c_str()), 1);
}

TEST_F(CacheTest, WriteFillsBlocksFromItsOwnOffsetAndStaysDirty) {
  On();
  std::string data = Pattern(40000, 1);
  Cache_SetFileInfo(Cache, Path.c_str(), 40100, 0);  // as the file list does on creating it
  ASSERT_EQ(Write(100, data), 1);
  EXPECT_EQ(Blocks(), (std::vector<BlockView>{{100, 16384, 1}, {16484, 16384, 1}, {32868, 7232, 1}}));
  EXPECT_EQ(OnDisk(), "");  // nothing written yet
  EXPECT_EQ(Read(30000, 100), data.substr(29900, 100));  // served from the dirty blocks
  EXPECT_EQ(Record()->Counters.Hits, 1u);

  ASSERT_EQ(Cache_FlushFile(Cache, Path.c_str()), 1);
  EXPECT_EQ(OnDisk(), std::string(100, '\0') + data);
  EXPECT_EQ(Record()->Counters.WriteRuns, 1u);  // one run of three blocks
  EXPECT_EQ(Record()->Counters.BlocksWritten, 3u);
  EXPECT_EQ(Record()->Counters.DirtyNow, 0u);
}

TEST_F(CacheTest, WriteBackOffWritesAtOnceAndKeepsCleanCopies) {
  On();
  Cache_SetWriteBack(Cache, 0);
  ASSERT_EQ(Write(0, "through"), 1);
  EXPECT_EQ(OnDisk(), "through");
  EXPECT_EQ(Blocks(), (std::vector<BlockView>{{0, 7, 0}}));
  EXPECT_EQ(Read(3, 4), "ough");

  // A write the storage refuses is not cached either.
  std::string climbing = Folder.File("x/../../y");
  EXPECT_EQ(Write(0, "no", climbing), 0);
  EXPECT_TRUE(Blocks(climbing).empty());
}

TEST_F(CacheTest, OverlappingWriteReplacesCachedBlocks) {
  On();
  std::string old = Pattern(20000, 2), fresh = Pattern(30000, 3);
  ASSERT_EQ(Write(5000, old), 1);
  ASSERT_EQ(Write(1000, fresh), 1);  // begins before the cached blocks and covers them
  std::string expected = std::string(1000, '\0') + fresh;
  EXPECT_EQ(Read(1000, 30000), fresh);
  ASSERT_EQ(Cache_FlushFile(Cache, Path.c_str()), 1);
  EXPECT_EQ(OnDisk(), expected);  // the old run went out first, then the new one over it
}

TEST_F(CacheTest, ReadMissLoadsWholeBlocksButNeverPastTheEnd) {
  On();
  std::string data = Pattern(100000, 4);
  MakeFile(data, 32768);
  EXPECT_EQ(Read(1000, 1000), data.substr(1000, 1000));
  EXPECT_EQ(Blocks(), (std::vector<BlockView>{{1000, 16384, 0}}));  // a whole block from the request on
  EXPECT_EQ(Read(5000, 100), data.substr(5000, 100));
  EXPECT_EQ(Record()->Counters.Hits, 1u);
  EXPECT_EQ(Record()->Counters.BlocksRead, 1u);
  // The window (a piece) counts from the request: the third block gets what is left of it.
  EXPECT_TRUE(Read(17000, 20000) == data.substr(17000, 20000));
  EXPECT_EQ(Blocks()[1], (BlockView{17384, 16384, 0}));
  EXPECT_EQ(Blocks()[2], (BlockView{33768, 16000, 0}));
  // Whole blocks inside the request arrive in one storage read; a later hit gives the same bytes.
  EXPECT_TRUE(Read(65536, 32768) == data.substr(65536, 32768));
  EXPECT_EQ(Blocks()[3], (BlockView{65536, 16384, 0}));
  EXPECT_EQ(Blocks()[4], (BlockView{81920, 16384, 0}));
  EXPECT_TRUE(Read(70000, 20000) == data.substr(70000, 20000));
  EXPECT_EQ(Read(99000, 1000), data.substr(99000));
  EXPECT_EQ(Blocks().back(), (BlockView{99000, 1000, 0}));
  // Without a piece length the window is four times the request, still at least a block.
  Cache_SetFileInfo(Cache, Path.c_str(), data.size(), 0);
  EXPECT_EQ(Read(50200, 10), data.substr(50200, 10));
  EXPECT_EQ(Blocks()[3], (BlockView{50200, 15336, 0}));  // up to the next cached block
}

TEST_F(CacheTest, ReadMissStopsAtTheNextCachedBlock) {
  On();
  std::string data = Pattern(65536, 5);
  MakeFile(data, 65536);
  ASSERT_EQ(Write(10000, "NEW"), 1);
  std::string expected = data.substr(0, 20000);
  expected.replace(10000, 3, "NEW");
  EXPECT_EQ(Read(0, 20000), expected);
  EXPECT_EQ(Blocks()[0], (BlockView{0, 10000, 0}));
  EXPECT_EQ(Blocks()[1], (BlockView{10000, 3, 1}));
}

TEST_F(CacheTest, ReadsThatCannotBeServedFail) {
  On();
  int ok = 1;
  Read(0, 10, &ok);  // the file does not exist
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(Log.Contains("**** Unable to retrieve size on read [" + Path + "]"));
  MakeFile("short");
  Read(2, 10, &ok);  // reaches past the end
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(Blocks().empty() || Blocks().back().Offset + Blocks().back().Length <= 5);
  EXPECT_EQ(Read(0, 5), "short");
  EXPECT_EQ(Cache_Read(Cache, Path.c_str(), 0, &ok, -1), 0);
}

TEST_F(CacheTest, DirtyRunsAreWrittenTogetherAndSplitByCleanBlocks) {
  On();
  Cache_SetWriteBack(Cache, 1);
  for (int i = 0; i < 3; i++) ASSERT_EQ(Write(i * kBlock, std::string(kBlock, 'a' + i)), 1);
  Cache_SetWriteBack(Cache, 0);
  ASSERT_EQ(Write(3 * kBlock, std::string(kBlock, 'c')), 1);  // clean: written at once
  Cache_SetWriteBack(Cache, 1);
  for (int i = 4; i < 6; i++) ASSERT_EQ(Write(i * kBlock, std::string(kBlock, 'a' + i)), 1);
  ASSERT_EQ(Cache_FlushFile(Cache, Path.c_str()), 1);
  EXPECT_EQ(Record()->Counters.WriteRuns, 2u);
  EXPECT_EQ(Record()->Counters.BlocksWritten, 5u);
}

TEST_F(CacheTest, FlushRangeWritesTheRunsTouchingTheByte) {
  On();
  // Run one: blocks 0-1; a gap; run two: blocks 3-4; run three: block 6.
  for (int i : {0, 1, 3, 4, 6}) ASSERT_EQ(Write(i * kBlock, std::string(kBlock, 'a' + i)), 1);
  uint64_t s = 3 * kBlock;  // first byte of run two, one past the end of nothing cached
  ASSERT_EQ(Cache_FlushRange(Cache, Path.c_str(), s, s + 1), 1);
  std::vector<BlockView> blocks = Blocks();
  std::vector<int> dirty;
  for (const BlockView &b : blocks) dirty.push_back(b.Dirty);
  EXPECT_EQ(dirty, (std::vector<int>{1, 1, 0, 0, 1}));
  // The run of the block that ends at s is written too.
  ASSERT_EQ(Cache_FlushRange(Cache, Path.c_str(), 2 * kBlock, 2 * kBlock + 1), 1);
  EXPECT_EQ(Blocks()[1].Dirty, 0);
  EXPECT_EQ(Blocks()[0].Dirty, 0);
  EXPECT_EQ(Blocks()[4].Dirty, 1);
}

TEST_F(CacheTest, ReclaimFreesTheOldestPreferringCleanBlocks) {
  On(10);
  Cache_SetFreeCount(Cache, 2);
  std::string data = Pattern(10 * kBlock, 6);
  MakeFile(data, kBlock);
  // Blocks 0-4 clean (read), 5-9 dirty (written), each a second younger than the one before.
  for (int i = 0; i < 10; i++) {
    if (i < 5) {
      ASSERT_EQ(Read(i * kBlock, kBlock), data.substr(i * kBlock, kBlock));
    } else {
      ASSERT_EQ(Write(i * kBlock, data.substr(i * kBlock, kBlock)), 1);
    }
    Clock.AdvanceMs(1000);
  }
  ASSERT_EQ(Cache->FreeCount, 0);
  // Clean blocks count ten times their age: the two oldest clean ones go before any dirty one.
  ASSERT_EQ(Write(20 * kBlock, "x", Folder.File("other")), 1);
  std::vector<uint64_t> offsets;
  for (const BlockView &b : Blocks()) offsets.push_back(b.Offset / kBlock);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(Cache->FreeCount, 1);
  ASSERT_EQ(Write(21 * kBlock, "y", Folder.File("other")), 1);
  EXPECT_EQ(Cache->FreeCount, 0);

  // With every block touched in this millisecond nothing is old: the requesting file's first
  // block is written and freed instead.
  for (int i = 2; i < 10; i++) Read(i * kBlock, 1);
  ASSERT_EQ(Write(30 * kBlock, "z", Folder.File("other")), 1);
  EXPECT_TRUE(Log.Contains("**** Cache failed into random free"));
  EXPECT_EQ(Blocks(Folder.File("other")), (std::vector<BlockView>{{21 * kBlock, 1, 1}, {30 * kBlock, 1, 1}}));
  EXPECT_TRUE(OnDisk(Folder.File("other")) == std::string(20 * kBlock, '\0') + "x");
}

TEST_F(CacheTest, SizingRefusesTooSmallBuffersAndCarvesWholeBlocks) {
  struct Case {
    uint32_t Bytes;
    int Result;
    int32_t Blocks;
  } cases[] = {{1, 0, 0},          {kBlock - 1, 0, 0},      {10 * kBlock - 1, 0, 0},   {10 * kBlock, 1, 10},
               {10 * kBlock + kBlock / 2, 1, 10}, {kCacheMaximumBytes + 1, 0, 0}, {0xFFFFFFFFu, 0, 0}, {0, 1, 0}};
  for (const Case &c : cases) {
    uint32_t before = Cache->BufferSize;
    EXPECT_EQ(Cache_SetBufferSize(Cache, c.Bytes), c.Result) << c.Bytes;
    EXPECT_EQ(Cache->BufferSize, c.Result ? c.Bytes : before);
    if (c.Result) {
      EXPECT_EQ(Cache->FreeCount, c.Blocks);
    }
  }
  EXPECT_TRUE(Log.Contains("An invalid buffer size for cache was set (1 bytes:16384 bytes)"));
  EXPECT_TRUE(Log.Contains("A minimum of 10 blocks must be specified"));

  // A resize writes out what is dirty before the buffer goes (and does not lock itself out).
  On(16);
  ASSERT_EQ(Write(0, "keep me"), 1);
  On(32);
  EXPECT_EQ(OnDisk(), "keep me");
  EXPECT_EQ(Cache->Files, nullptr);
}

TEST_F(CacheTest, FatalSettingsAreReported) {
  On(10);
  EXPECT_EXIT(Cache_SetBlockSize(Cache, 20 * kBlock), testing::ExitedWithCode(1),
              "ABORT: An invalid block size for cache was set");
  EXPECT_EXIT(Cache_SetBlockSize(Cache, 2 * kBlock), testing::ExitedWithCode(1),
              "ABORT: A minimum of 10 blocks must be specified \\(163840 bytes:32768 bytes\\) - 5 blocks");
  EXPECT_EXIT(Cache_SetFreeCount(Cache, 0), testing::ExitedWithCode(1),
              "ABORT: An invalid free count size was specified \\(0\\)");
}

TEST_F(CacheTest, TheManagerBindsOnceAndHandsItsStorage) {
  ManagerStruct *manager = nullptr;
  Manager_Create(&manager);
  CacheStruct *cache = nullptr;
  StorageStruct *storage = nullptr;
  Manager_GetCache(manager, &cache);
  Manager_GetStorage(manager, &storage);
  EXPECT_EQ(cache->Storage, storage);
  EXPECT_EXIT(Cache_SetParent(cache, manager), testing::ExitedWithCode(1), "ABORT: Parent handle already set");
  Manager_Destroy(&manager);
}

TEST_F(CacheTest, StatisticsOfAFile) {
  On();
  double efficiency = 0;
  uint64_t usage = 1;
  // Never seen: a record is made, nothing held.
  ASSERT_EQ(Cache_GetFileTotals(Cache, Path.c_str(), &efficiency, &usage), 1);
  EXPECT_EQ(usage, 0u);
  EXPECT_DOUBLE_EQ(efficiency, 100.0);
  EXPECT_NE(Record(), nullptr);
  Log.Clear();
  Cache_ReportFile(Cache, Path.c_str());
  EXPECT_FALSE(Log.Contains("utilization"));

  Cache_SetFileInfo(Cache, Path.c_str(), 1 << 20, 262144);
  ASSERT_EQ(Write(0, std::string(2 * kBlock + 4096, 's')), 1);
  Cache_GetFileTotals(Cache, Path.c_str(), &efficiency, &usage);
  EXPECT_EQ(usage, 49152u);
  EXPECT_DOUBLE_EQ(efficiency, 75.0);
  Read(0, 100);
  Cache_FlushFile(Cache, Path.c_str());
  Clock.AdvanceMs(5000);
  Log.Clear();
  Cache_ReportFile(Cache, Path.c_str());
  EXPECT_TRUE(Log.Contains("Cache ran at 75.00% efficiency with a 25.00% hit rate (1 hits, 3 misses, 1 avg), "
                           "last touch 0 seconds ago\n"));
  EXPECT_TRUE(Log.Contains("Cache write averaged combining 3.0 pieces, highest single hit was 0 (3 writes, 0 reads)\n"));
  EXPECT_TRUE(Log.Contains("Cache utilization was 4.7%, or 0.0 megs (block size of 256k)\n"));
  int failures = -1;
  Cache_GetFileWriteFailures(Cache, Path.c_str(), &failures);
  EXPECT_EQ(failures, 0);
}

// Nothing in the engine switches the trace on; set by hand it posts a line per event.
TEST_F(CacheTest, TraceLinesWhenSwitchedOn) {
  On();
  Cache->TraceToAlerts = 1;
  Clock.AdvanceMs(2500);
  ASSERT_EQ(Write(100, "abc"), 1);
  Cache_FlushFile(Cache, Path.c_str());
  EXPECT_TRUE(Log.Contains("     2.500 : [" + Path + "] ["));
  EXPECT_TRUE(Log.Contains(":1] [O:100 L:3] [1:0.000] Cache write miss [O:100 L:3]\n"));
  EXPECT_TRUE(Log.Contains("Cache write copy [L:3]\n"));
  EXPECT_TRUE(Log.Contains(":1] [O:100 L:3] [1:0.000] Write flush\n"));
  Cache->TraceToAlerts = 0;
}

// Writes made to fail: the member's folder is a plain file until the test puts it right.
TEST_F(CacheTest, FailedWriteBackKeepsTheBlockAndRetries) {
  On();
  std::string path = Folder.File("sub/data.bin");
  ASSERT_EQ(Write(0, "precious", path), 1);
  RunCommand("touch '" + Folder.File("sub") + "'");
  EXPECT_EQ(Cache_FlushFile(Cache, path.c_str()), 0);
  EXPECT_TRUE(Log.Contains("**** IO Failure, write not successfully performed [0:8] (1) (" + path + ")"));
  EXPECT_EQ(Blocks(path), (std::vector<BlockView>{{0, 8, 1}}));  // kept, still dirty
  int failures = 0;
  Cache_GetFileWriteFailures(Cache, path.c_str(), &failures);
  EXPECT_EQ(failures, 1);

  RunCommand("rm '" + Folder.File("sub") + "'");
  EXPECT_EQ(Cache_FlushFile(Cache, path.c_str()), 1);
  EXPECT_EQ(OnDisk(path), "precious");
  CacheLostRangeStruct ranges[4];
  int count = -1;
  Cache_TakeLostRanges(Cache, path.c_str(), ranges, 4, &count);
  EXPECT_EQ(count, 0);
}

TEST_F(CacheTest, DataThatCannotBeWrittenIsKeptThenReportedLostWhenDropped) {
  On(10);
  Cache_SetFreeCount(Cache, 4);
  std::string path = Folder.File("sub/data.bin");
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(Write(i * kBlock, std::string(kBlock, 'd'), path), 1);
    Clock.AdvanceMs(1000);
  }
  RunCommand("touch '" + Folder.File("sub") + "'");
  // Reclaiming cannot write the oldest blocks: they stay, and the new write is refused rather
  // than give them up.
  std::string other = Folder.File("other.bin");
  Log.Clear();
  EXPECT_EQ(Write(0, "o", other), 0);
  EXPECT_TRUE(Log.Contains("refusing [" + other + "]"));
  EXPECT_EQ(Blocks(path).size(), 10u);
  CacheLostRangeStruct ranges[8];
  int count = -1;
  Cache_TakeLostRanges(Cache, path.c_str(), ranges, 8, &count);
  EXPECT_EQ(count, 0);

  // Dropping the file gives the data up: the whole range comes back once, merged.
  EXPECT_EQ(Cache_ReleaseFile(Cache, path.c_str()), 0);
  Cache_TakeLostRanges(Cache, other.c_str(), ranges, 8, &count);
  EXPECT_EQ(count, 0);
  Cache_TakeLostRanges(Cache, path.c_str(), ranges, 8, &count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(ranges[0].Offset, 0u);
  EXPECT_EQ(ranges[0].Length, 10u * kBlock);
  Cache_TakeLostRanges(Cache, path.c_str(), ranges, 8, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Write(0, "o", other), 1);  // room again
  EXPECT_FALSE(Log.Contains("tracking problem"));
}

// Written through, a write whose data reached the disk succeeds even when no block is free for
// its clean copy (every block holds dirty data that cannot be written).
TEST_F(CacheTest, WriteThroughSucceedsWhenNoBlockIsFreeForTheCopy) {
  On(10);
  std::string path = Folder.File("sub/data.bin");
  for (int i = 0; i < 10; i++) ASSERT_EQ(Write(i * kBlock, std::string(kBlock, 'd'), path), 1);
  RunCommand("touch '" + Folder.File("sub") + "'");
  Clock.AdvanceMs(1000);
  Cache_SetWriteBack(Cache, 0);
  std::string other = Folder.File("other.bin");
  EXPECT_EQ(Write(0, "through", other), 1);
  Storage_Rename(Store, other.c_str(), kStorageCloseOnly);
  EXPECT_EQ(ReadFileText(other + ".partial"), "through");
  EXPECT_EQ(Blocks(path).size(), 10u);  // the unwritten data is still kept
  RunCommand("rm '" + Folder.File("sub") + "'");
}

TEST_F(CacheTest, OverwrittenBlockThatCannotBeWrittenIsReportedLost) {
  On();
  std::string path = Folder.File("sub/data.bin");
  ASSERT_EQ(Write(0, std::string(20000, 'o'), path), 1);  // blocks [0, 16384) and [16384, 20000)
  RunCommand("touch '" + Folder.File("sub") + "'");
  ASSERT_EQ(Write(100, "new", path), 1);  // overlaps the first block, which cannot go out first
  CacheLostRangeStruct ranges[4];
  int count = 0;
  Cache_TakeLostRanges(Cache, path.c_str(), ranges, 4, &count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(ranges[0].Offset, 0u);
  EXPECT_EQ(ranges[0].Length, 16384u);
  EXPECT_EQ(Blocks(path), (std::vector<BlockView>{{100, 3, 1}, {16384, 3616, 1}}));
}

// A whole file in random block order through a cache far smaller than the file, written back
// and written through: the file comes out byte for byte.
TEST_F(CacheTest, RandomOrderDownloadThroughASmallCache) {
  for (int writeBack : {1, 0}) {
    SCOPED_TRACE(writeBack);
    On(12);
    Cache_SetWriteBack(Cache, writeBack);
    constexpr uint32_t kPiece = 4 * kBlock;
    std::string data = Pattern(37 * kBlock + 1234, 7 + writeBack);
    std::string path = Folder.File("random" + std::to_string(writeBack));
    Cache_SetFileInfo(Cache, path.c_str(), data.size(), kPiece);
    std::vector<uint64_t> offsets;
    for (uint64_t at = 0; at < data.size(); at += kBlock) offsets.push_back(at);
    std::shuffle(offsets.begin(), offsets.end(), std::mt19937(11));
    for (uint64_t at : offsets) {
      std::string block = data.substr(at, kBlock);
      ASSERT_EQ(Cache_Write(Cache, path.c_str(), at, block.data(), static_cast<int64_t>(block.size())), 1);
      Clock.AdvanceMs(3);
      // Read back now and then, as verification does.
      if (at % (3 * kBlock) == 0) {
        std::string back(block.size(), '\0');
        ASSERT_EQ(Cache_Read(Cache, path.c_str(), at, back.data(), static_cast<int64_t>(back.size())), 1);
        ASSERT_EQ(back, block);
      }
    }
    ASSERT_EQ(Cache_FlushAll(Cache), 1);
    Storage_Rename(Store, path.c_str(), kStorageRenameFinal);
    EXPECT_EQ(ReadFileText(path), data);
    CheckInvariants();
    ASSERT_EQ(Cache_SetBufferSize(Cache, 0), 1);
  }
}

// Random reads, writes, flushes, releases and resizes over two files through a small cache,
// against a plain copy of the bytes: every read and, at the end, the disk match the copy.
TEST_F(CacheTest, RandomOperationsMatchAPlainCopy) {
  Storage_SetExtension(Store, "");
  for (uint32_t seed = 1; seed <= 40; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    On(10 + random() % 10);
    std::string paths[2], model[2];
    for (int f = 0; f < 2; f++) {
      paths[f] = Folder.File("model" + std::to_string(seed) + "_" + std::to_string(f));
      model[f] = std::string(1 + random() % (40 * kBlock), '\0');
      Storage_SetFileSize(Store, paths[f].c_str(), static_cast<int64_t>(model[f].size()));
      if (random() % 2) Cache_SetFileInfo(Cache, paths[f].c_str(), model[f].size(), (1 + random() % 4) * kBlock);
    }
    for (int op = 0; op < 300; op++) {
      SCOPED_TRACE(op);
      int f = static_cast<int>(random() % 2);
      const char *path = paths[f].c_str();
      uint64_t offset = random() % model[f].size();
      size_t length = 1 + random() % std::min<size_t>(model[f].size() - offset, 3 * kBlock + 100);
      Clock.AdvanceMs(random() % 3);
      uint32_t kind = random() % 10;
      std::string data(length, '\0');
      if (kind < 4) {
        for (char &c : data) c = static_cast<char>(random());
        ASSERT_EQ(Cache_Write(Cache, path, offset, data.data(), static_cast<int64_t>(length)), 1);
        model[f].replace(offset, length, data);
      } else if (kind < 8) {
        ASSERT_EQ(Cache_Read(Cache, path, offset, data.data(), static_cast<int64_t>(length)), 1);
        ASSERT_EQ(data, model[f].substr(offset, length));
      } else if (kind == 8) {
        ASSERT_EQ(Cache_FlushRange(Cache, path, offset, offset + 1), 1);
      } else {
        switch (random() % 4) {
          case 0: Cache_SetWriteBack(Cache, static_cast<int>(random() % 2)); break;
          case 1: ASSERT_EQ(Cache_ReleaseFile(Cache, path), 1); break;
          case 2: ASSERT_EQ(Cache_FlushFile(Cache, path), 1); break;
          default: ASSERT_EQ(Cache_SetBufferSize(Cache, (10 + random() % 10) * kBlock), 1); break;
        }
      }
    }
    CheckInvariants();
    ASSERT_EQ(Cache_SetBufferSize(Cache, 0), 1);
    for (int f = 0; f < 2; f++) {
      Storage_Rename(Store, paths[f].c_str(), kStorageCloseOnly);
      ASSERT_EQ(ReadFileText(paths[f]), model[f]);
    }
    Cache_SetWriteBack(Cache, 1);
  }
}

// Resizing from another thread while blocks go through: no deadlock, nothing lost.
TEST_F(CacheTest, ResizeWhileAnotherThreadWrites) {
  On(10);
  std::atomic<bool> done{false};
  std::thread resizer([&] {
    uint32_t sizes[] = {0, 10 * kBlock, 20 * kBlock, 0, 12 * kBlock};
    for (int i = 0; !done && i < 200; i++) {
      Cache_SetBufferSize(Cache, sizes[i % 5]);
      std::this_thread::yield();
    }
  });
  std::string data = Pattern(64 * kBlock, 9);
  for (uint64_t at = 0; at < data.size(); at += kBlock) {
    ASSERT_EQ(Write(at, data.substr(at, kBlock)), 1);
  }
  done = true;
  resizer.join();
  ASSERT_EQ(Cache_FlushAll(Cache), 1);
  EXPECT_EQ(OnDisk(), data);
}

}  // namespace
