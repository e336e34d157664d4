// Offset index: buckets keep their lowest offset, the last pair is preferred when it lies
// between, and nothing works before the index is enabled.
#include "runtime/lista.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

namespace {

int Values[8];

class ListaTest : public testing::Test {
 protected:
  void SetUp() override { Lista_Create(&Index); }
  void TearDown() override { Lista_Destroy(&Index); }
  void *Seek(uint32_t offset, int *result = nullptr) {
    void *value = &Values[7];
    int found = Lista_Seek(Index, offset, &value);
    if (result != nullptr) *result = found;
    return value;
  }
  ListaStruct *Index = nullptr;
};

TEST_F(ListaTest, NothingWorksBeforeTheIndexIsEnabled) {
  EXPECT_EQ(Lista_Record(Index, 10, &Values[0]), 0);
  int result = -1;
  EXPECT_EQ(Seek(20, &result), nullptr);
  EXPECT_EQ(result, 0);
}

TEST_F(ListaTest, SeekGivesAnEntryRecordedBelowTheOffset) {
  Lista_SetBuckets(Index, 5);
  Lista_Record(Index, 10, &Values[0]);
  Lista_Record(Index, 20, &Values[1]);
  EXPECT_EQ(Seek(15), &Values[0]);
  EXPECT_EQ(Seek(25), &Values[1]);  // the last pair lies between the bucket's start and 25
  int result = -1;
  EXPECT_EQ(Seek(10, &result), nullptr);  // strictly below only
  EXPECT_EQ(result, 0);
  // A bucket keeps its lowest offset; the last pair is used only when it lies below.
  Lista_Record(Index, 5, &Values[2]);
  EXPECT_EQ(Seek(15), &Values[2]);
  // Offsets in higher buckets fall back on the highest bucket below that holds one.
  EXPECT_EQ(Seek(0xFFFFFFFFu), &Values[2]);
  Lista_Record(Index, 0xF0000000u, &Values[3]);
  EXPECT_EQ(Seek(0xFFFFFFFFu), &Values[3]);
  EXPECT_EQ(Seek(0x80000000u), &Values[2]);
}

TEST_F(ListaTest, BucketCountsAreBoundedAndAResetClearsEverything) {
  Lista_SetBuckets(Index, 3);
  EXPECT_EQ(Index->BucketCount, 5);
  Lista_SetBuckets(Index, 6);
  EXPECT_EQ(Index->BucketCount, 6);
  Lista_SetBuckets(Index, 100000);
  EXPECT_EQ(Index->BucketCount, 65536);
  Lista_Record(Index, 100, &Values[0]);
  Lista_SetBuckets(Index, 65536);  // unchanged: nothing happens
  EXPECT_EQ(Seek(200), &Values[0]);
  Lista_Reset(Index);
  EXPECT_EQ(Seek(200), nullptr);
}

TEST(ListaDeathTest, RecordingANullValueIsFatal) {
  ListaStruct *index = nullptr;
  Lista_Create(&index);
  Lista_Reset(index);
  EXPECT_FATAL_REPORT(Lista_Record(index, 0x1234, nullptr),
                      "NULL handle passed to accelerator \\[00001234\\]");
  Lista_Destroy(&index);
}

}  // namespace
