// Block request lists: splitting pieces into blocks, insertion order, duplicates, the reserved
// mirror, states and the validation of blocks peers ask for.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "BASE/slice.h"
#include "runtime/bitfield.h"
#include "tests/BASE/engine_fixture.h"

namespace {

using namespace engine_test;
using Block = std::tuple<int32_t, int32_t, int32_t>;

// One download of pieces 40000, 40000, 40000 and a last one of 5000 bytes; slice size 16384.
struct SliceFixture : testing::Test {
  // The torrent is opened first because the list takes its parent from engine.Base and the mirror
  // takes its size from PieceCount, which is 4 here: three pieces of 40000 bytes and one of 5000.
  void SetUp() override {
    std::string torrent = folder.File("t.torrent");
    WriteFile(torrent, MakeTorrent("payload.bin", {{"payload.bin", Bytes(125000, 3)}}, 40000));
    ASSERT_EQ(engine.Open(torrent, folder.File("out")), 1);
    Slice_Open(&list);
    Slice_SetParent(list, engine.Base);
    BitField_Create(&mirror);
    BitField_SetSize(mirror, engine.PieceCount());
    Slice_SetBitField(list, mirror);
  }
  // Clearing first empties the list, so Slice_Close has no leftover blocks to warn about. The
  // mirror goes last because clearing the list also clears bits in it.
  void TearDown() override {
    Slice_Clear(list);
    Slice_Close(&list);
    BitField_Destroy(&mirror);
  }
  // Copies the blocks in list order, so comparing the result checks the order as well as the
  // contents.
  std::vector<Block> Blocks() {
    std::vector<Block> blocks;
    SliceStruct *node = nullptr;
    for (Slice_First(list, &node); node != nullptr; Slice_Next(list, node, &node)) {
      int32_t piece, offset, length;
      Slice_Get(list, node, &piece, &offset, &length);
      blocks.emplace_back(piece, offset, length);
    }
    return blocks;
  }
  // Starts from -1, which no count can be, so a getter that leaves its output untouched fails the
  // comparison.
  int32_t Count(int (*getter)(SliceListStruct *, int32_t *)) {
    int32_t value = -1;
    getter(list, &value);
    return value;
  }
  TempFolder folder;
  Engine engine{folder.Path};
  SliceListStruct *list = nullptr;
  BitFieldStruct *mirror = nullptr;
};

TEST_F(SliceFixture, PiecesSplitIntoSliceSizedBlocksWithAShortLastOne) {
  Slice_AddPiece(list, 1);
  Slice_AddPiece(list, 3);
  // Piece 1 gives 40000 - 2 * 16384 = 7232 bytes for its third block. Piece 3 is shorter than one
  // slice and becomes a single block of 5000.
  EXPECT_EQ(Blocks(), (std::vector<Block>{{1, 0, 16384}, {1, 16384, 16384}, {1, 32768, 7232}, {3, 0, 5000}}));
  EXPECT_EQ(Count(Slice_GetSlicesPerPiece), 3);
  EXPECT_EQ(Count(Slice_CountPieces), 2);
  int64_t total = 0;
  Slice_GetTotalLength(list, &total);
  EXPECT_EQ(total, 45000);
  EXPECT_TRUE(BitField_IsSet(mirror, 1) && BitField_IsSet(mirror, 3) && !BitField_IsSet(mirror, 0));
  // A whole piece added again changes nothing and reports nothing.
  LogCapture log;
  Slice_AddPiece(list, 1);
  EXPECT_EQ(Count(Slice_GetCount), 4);
  EXPECT_FALSE(log.Contains("Duplicate"));
}

TEST_F(SliceFixture, ExactSlicesMakeFullBlocksOnly) {
  // The new size applies although the list is already attached. 40000 / 8000 is exactly 5, so no
  // empty sixth block may follow.
  Content_SetSliceSize(engine.Content, 8000);
  Slice_AddPiece(list, 0);
  EXPECT_EQ(Count(Slice_GetCount), 5);
  for (const Block &block : Blocks()) EXPECT_EQ(std::get<2>(block), 8000);
}

TEST_F(SliceFixture, HandedBackBlocksJoinTheirPieceBehindTheNearestLowerOffset) {
  Slice_Add(list, 0, 32768, 7232);
  Slice_Add(list, 2, 0, 16384);
  Slice_Add(list, 0, 0, 16384);
  Slice_Add(list, 0, 16384, 16384);
  // The list is not sorted: block 0:0 lands after piece 2 instead of moving ahead of 0:32768. That
  // leaves the runs 0, 2, 0, so piece 0 counts twice below.
  EXPECT_EQ(Blocks(), (std::vector<Block>{{0, 32768, 7232}, {2, 0, 16384}, {0, 0, 16384}, {0, 16384, 16384}}));
  // The piece changes three times along the list.
  EXPECT_EQ(Count(Slice_CountPieces), 3);
}

TEST_F(SliceFixture, DuplicateIsReportedAndSetBackToQueued) {
  Slice_Add(list, 1, 0, 16384);
  SliceStruct *node = nullptr;
  ASSERT_EQ(Slice_Find(list, &node, 1, 0, 16384), 1);
  Slice_SetState(list, node, kSliceRequested);
  EXPECT_EQ(Count(Slice_GetRequestedCount), 1);
  LogCapture log;
  // The duplicate adds no second node. The existing one drops from requested to queued, taking the
  // requested count from 1 to 0, and the node found earlier stays usable for the state check.
  EXPECT_EQ(Slice_Add(list, 1, 0, 16384), 0);
  EXPECT_TRUE(log.Contains("Duplicate request made [1:0:16384]"));
  EXPECT_EQ(Count(Slice_GetCount), 1);
  EXPECT_EQ(Count(Slice_GetRequestedCount), 0);
  uint32_t state = 9;
  Slice_GetState(list, node, &state);
  EXPECT_EQ(state, kSliceQueued);
}

TEST_F(SliceFixture, MirrorBitStaysWhileABlockOfThePieceIsOutstanding) {
  Slice_AddPiece(list, 0);
  // Removing by piece, offset and length clears the mirror bit only with the last of the three
  // blocks.
  EXPECT_EQ(Slice_RemoveSlice(list, 0, 0, 16384), 1);
  EXPECT_EQ(Slice_RemoveSlice(list, 0, 0, 16384), 0);  // gone already
  EXPECT_TRUE(BitField_IsSet(mirror, 0));
  Slice_RemoveSlice(list, 0, 16384, 16384);
  EXPECT_TRUE(BitField_IsSet(mirror, 0));
  Slice_RemoveSlice(list, 0, 32768, 7232);
  EXPECT_FALSE(BitField_IsSet(mirror, 0));

  // Removing a node clears the bit at once.
  Slice_AddPiece(list, 2);
  SliceStruct *node = nullptr;
  Slice_FindPiece(list, 2, &node);
  // Two of the three blocks remain after this, so a clear mirror bit does not prove that the piece
  // has left the list; Slice_ContainsPiece still finds it.
  EXPECT_EQ(Slice_Remove(list, node), 1);
  EXPECT_FALSE(BitField_IsSet(mirror, 2));
  EXPECT_EQ(Count(Slice_GetCount), 2);
  EXPECT_EQ(Slice_ContainsPiece(list, 2), 1);
}

TEST_F(SliceFixture, StatesKeepTheRequestedCountThroughResetAndRemoval) {
  Slice_AddPiece(list, 0);
  Slice_AddPiece(list, 1);
  SliceStruct *node = nullptr;
  for (Slice_First(list, &node); node != nullptr; Slice_Next(list, node, &node)) {
    Slice_SetState(list, node, kSliceRequested);
    Slice_SetState(list, node, kSliceRequested);  // unchanged: counted once
  }
  // Two pieces of three blocks each, although every state was set twice.
  EXPECT_EQ(Count(Slice_GetRequestedCount), 6);
  Slice_First(list, &node);
  // Removing a requested block must also lower the requested count, here from 6 to 5.
  Slice_Remove(list, node);
  EXPECT_EQ(Count(Slice_GetRequestedCount), 5);
  Slice_ResetStates(list);
  EXPECT_EQ(Count(Slice_GetRequestedCount), 0);
  Slice_Clear(list);
  EXPECT_EQ(Slice_IsEmpty(list), 1);
  EXPECT_TRUE(BitField_IsEmpty(mirror));
  int32_t first = -1;
  // On an empty list the call returns 0 but still writes its output: 4, one past the last valid
  // piece index.
  EXPECT_EQ(Slice_GetFirstPiece(list, &first), 0);
  EXPECT_EQ(first, 4);  // the piece count
}

TEST_F(SliceFixture, RequestsFromPeersAreValidatedAgainstTheTorrent) {
  // The list stays empty here, so validity depends on the torrent's bounds and not on queued
  // blocks. 23616 + 16384 = 40000 ends exactly at the end of piece 2, while 4000 + 1001 = 5001
  // passes the end of piece 3 by one byte. In the last row offset plus length exceeds the signed
  // 32-bit range, so a wrapped sum must not make it pass.
  struct Case {
    int32_t Piece, Offset, Length;
    int Valid;
  } cases[] = {
      {0, 0, 16384, 1},        {2, 23616, 16384, 1},  {3, 0, 5000, 1},     {0, 0, 40000, 1},
      {0, 0, 0, 0},            {0, 0, 131073, 0},     {3, 4000, 1001, 0},  {0, -1, 16384, 0},
      {4, 0, 16384, 0},        {-1, 0, 16384, 0},     {0, 0x7fffff00, 0x1000, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Slice_IsValid(list, c.Piece, c.Offset, c.Length), c.Valid) << c.Piece << ":" << c.Offset << ":" << c.Length;
  }
}

TEST_F(SliceFixture, ClosingWithBlocksLeftWarnsAndFrees) {
  // This second list has no mirror attached, so adding a piece has to work without one. Piece 0
  // leaves the three blocks named in the warning.
  SliceListStruct *other = nullptr;
  Slice_Open(&other);
  Slice_SetParent(other, engine.Base);
  Slice_AddPiece(other, 0);
  LogCapture log;
  Slice_Close(&other);
  EXPECT_EQ(other, nullptr);
  EXPECT_TRUE(log.Contains("Member list count not empty (3)"));
}

TEST(SliceDeathTest, MisuseIsFatal) {
  // EXPECT_EXIT runs the statement in a child process, so the abort ends that child and not the
  // test run.
  EXPECT_EXIT(Slice_Add(nullptr, 0, 0, 1), testing::ExitedWithCode(1), "ABORT: Pointer is NULL");
  // Setting the parent a second time is fatal even when the pointer is the same one.
  EXPECT_EXIT(
      {
        SliceListStruct *list = nullptr;
        Slice_Open(&list);
        auto *fake = reinterpret_cast<BaseStruct *>(list);
        Slice_SetParent(list, fake);
        Slice_SetParent(list, fake);
      },
      testing::ExitedWithCode(1), "ABORT: Parent handle already set");
}

}  // namespace
