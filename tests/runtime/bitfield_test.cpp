// Bit fields: wire bit order, the running count, spare bits, bulk operations and fatal misuse.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/bitfield.h"
#include "runtime/random.h"
#include "tests/support/support.h"

namespace {

// Exercises a bit field that keeps a running count of its set bits beside the bytes, and checks
// that the two stay in step through single-bit, whole-field and two-field operations. The fixture
// creates two fields before a test and destroys them after it; its helpers read the count and a
// copy of the bytes through the public calls, so tests can compare both views. A field needs a
// size before its bits can be used, and two fields need equal sizes to be combined. The death
// tests break these rules or damage the count.
struct BitFieldFixture : testing::Test {
  BitFieldStruct *Field = nullptr;
  BitFieldStruct *Other = nullptr;
  void SetUp() override {
    BitField_Create(&Field);
    BitField_Create(&Other);
  }
  void TearDown() override {
    BitField_Destroy(&Field);
    BitField_Destroy(&Other);
  }
  static int SetCount(BitFieldStruct *field) {
    // No real count is -1, so a call that stored nothing cannot pass for an empty field.
    int count = -1;
    BitField_GetSetCount(field, &count);
    return count;
  }
  static std::vector<uint8_t> Bytes(BitFieldStruct *field) {
    int size = 0;
    // The size must be asked first, because BitField_GetBytes treats a different length as fatal.
    BitField_GetByteSize(field, &size);
    std::vector<uint8_t> bytes(size);
    BitField_GetBytes(field, bytes.data(), size);
    return bytes;
  }
};

// Bit n lies in byte n / 8 under the mask 0x80 >> (n % 8): bit 9 is in byte 1 under 0x40.
TEST_F(BitFieldFixture, BitsLieMostSignificantFirstAndTheCountFollowsChanges) {
  struct Case {
    int Bits;
    std::vector<int> Set;
    std::vector<uint8_t> Expected;
  } cases[] = {
      {10, {0}, {0x80, 0x00}},
      {10, {9}, {0x00, 0x40}},
      {10, {0, 7, 8}, {0x81, 0x80}},
      {17, {16, 3}, {0x10, 0x00, 0x80}},
      {8, {0, 1, 2, 3, 4, 5, 6, 7}, {0xFF}},
  };
  for (const Case &c : cases) {
    // Going through size 0 drops the bits of the previous case. The first three cases all have 10
    // bits, and setting the same size again would keep them.
    BitField_SetSize(Field, 0);
    BitField_SetSize(Field, c.Bits);
    for (int bit : c.Set) {
      BitField_Set(Field, bit);
      BitField_Set(Field, bit);  // a second set changes nothing
    }
    EXPECT_EQ(Bytes(Field), c.Expected) << c.Bits;
    EXPECT_EQ(SetCount(Field), static_cast<int>(c.Set.size()));
    int clear = -1;
    BitField_GetClearCount(Field, &clear);
    EXPECT_EQ(clear, c.Bits - static_cast<int>(c.Set.size()));
    EXPECT_EQ(BitField_IsSet(Field, c.Set[0]), 1);
    EXPECT_EQ(BitField_IsClear(Field, c.Set[0]), 0);
    EXPECT_EQ(BitField_IsFull(Field), c.Bits == static_cast<int>(c.Set.size()) ? 1 : 0);
    BitField_Clear(Field, c.Set[0]);
    // The bit is already clear here, so the count must not drop a second time.
    BitField_Clear(Field, c.Set[0]);
    EXPECT_EQ(SetCount(Field), static_cast<int>(c.Set.size()) - 1);
    EXPECT_EQ(BitField_IsClear(Field, c.Set[0]), 1);
  }
}

// Ten bits take two bytes, which leaves six spare bits at the low end of the second. Whole-field
// operations write them as well, so the bytes read 0xFF 0xFF while the count is 10 and not 16.
TEST_F(BitFieldFixture, SpareBitsChangeWithTheByteButNeverCount) {
  BitField_SetSize(Field, 10);
  EXPECT_EQ(BitField_IsEmpty(Field), 1);
  BitField_SetAll(Field);
  EXPECT_EQ(Bytes(Field), (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(SetCount(Field), 10);
  EXPECT_EQ(BitField_IsFull(Field), 1);
  BitField_ClearAll(Field);
  EXPECT_EQ(Bytes(Field), (std::vector<uint8_t>{0x00, 0x00}));
  BitField_Invert(Field);
  EXPECT_EQ(Bytes(Field), (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(SetCount(Field), 10);
  BitField_Invert(Field);
  EXPECT_EQ(Bytes(Field), (std::vector<uint8_t>{0x00, 0x00}));
  EXPECT_EQ(SetCount(Field), 0);

  const uint8_t full[2] = {0xFF, 0xFF};
  EXPECT_EQ(BitField_SetBytes(Field, full, 2), 1);
  EXPECT_EQ(SetCount(Field), 10);
  EXPECT_EQ(Bytes(Field), (std::vector<uint8_t>{0xFF, 0xFF}));  // taken as given
  const uint8_t oneAndSpare[2] = {0x00, 0x7F};  // bit 9 and the six spare bits
  // 0x7F lacks 0x80, which is bit 8, so the count of 1 comes from bit 9 (0x40) alone.
  BitField_SetBytes(Field, oneAndSpare, 2);
  EXPECT_EQ(SetCount(Field), 1);
}

TEST_F(BitFieldFixture, SetSizeKeepsBitsOnlyForTheSameSize) {
  BitField_SetSize(Field, 12);
  BitField_Set(Field, 11);
  BitField_SetSize(Field, 12);
  EXPECT_EQ(BitField_IsSet(Field, 11), 1);
  // 12 and 13 bits both take two bytes, yet bit 11 is lost: keeping the bits depends on the bit
  // count, not on the byte count.
  BitField_SetSize(Field, 13);
  EXPECT_EQ(BitField_IsSet(Field, 11), 0);
  EXPECT_EQ(SetCount(Field), 0);
  int bytes = -1;
  BitField_SetSize(Field, 0);
  BitField_GetByteSize(Field, &bytes);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(Field->Bytes, nullptr);
  EXPECT_EQ(BitField_SetAll(Field), 1);
  EXPECT_EQ(BitField_IsFull(Field), 1);  // nothing to hold, nothing missing
  // A negative size is taken as 0.
  BitField_SetSize(Field, -5);
  int bits = -1;
  BitField_GetSize(Field, &bits);
  EXPECT_EQ(bits, 0);
}

TEST_F(BitFieldFixture, CombinationsRecountWithoutTheSpareBits) {
  BitField_SetSize(Field, 12);
  BitField_SetSize(Other, 12);
  BitField_Set(Field, 0);
  BitField_Set(Field, 5);
  BitField_SetAll(Other);  // spare bits of Other are set too
  BitField_Clear(Other, 5);

  // Bit 5 is the only gap in Other and Field has it set, so all 12 bits end up set. The spare bits
  // come across too, which gives 0xFF in byte 1 without raising the count.
  BitField_Combine(Field, Other);
  EXPECT_EQ(SetCount(Field), 12);
  EXPECT_EQ(Bytes(Field)[1], 0xFF);

  BitField_ClearAll(Field);
  BitField_Set(Field, 5);
  BitField_Set(Field, 6);
  // Field holds bits 5 and 6 and Other lacks 5, so only 6 survives.
  BitField_Intersect(Field, Other);
  EXPECT_EQ(SetCount(Field), 1);
  EXPECT_EQ(BitField_IsSet(Field, 6), 1);

  BitField_SetAll(Field);
  // Except removes the bits that are set in Other, so a full Field keeps only bit 5.
  BitField_Except(Field, Other);
  EXPECT_EQ(SetCount(Field), 1);
  EXPECT_EQ(BitField_IsSet(Field, 5), 1);

  BitFieldStruct *copy = nullptr;
  BitField_Create(&copy);
  // The new field was given no size, so the copy has to bring the size along with the bits and the
  // count.
  BitField_Copy(copy, Field);
  int bits = 0;
  BitField_GetSize(copy, &bits);
  EXPECT_EQ(bits, 12);
  EXPECT_EQ(SetCount(copy), 1);
  EXPECT_EQ(Bytes(copy), Bytes(Field));
  BitField_Destroy(&copy);
  EXPECT_EQ(copy, nullptr);
}

TEST_F(BitFieldFixture, RecountAgreesWithTheBitsOnSparseAndDenseFields) {
  RandomStruct *random = nullptr;
  Random_Create(&random);
  for (int bits : {1, 7, 63, 64, 65, 1000, 4099}) {
    for (int density : {0, 3, 50, 97, 100}) {
      BitField_SetSize(Field, 0);
      BitField_SetSize(Field, bits);
      if (density == 100) BitField_SetAll(Field);
      for (int i = 0; i < bits && density < 100; i++) {
        if (static_cast<int>(Random_Next(random) % 100) < density) BitField_Set(Field, i);
      }
      int expected = SetCount(Field);
      int seen = 0;
      for (int i = 0; i < bits; i++) seen += BitField_IsSet(Field, i);
      EXPECT_EQ(seen, expected);
      // Inverting turns n set bits into bits - n and flips the spare bits too. After a density
      // below 100 those are now set, and the recount must leave them out: 1 bit at density 0 has
      // to give 1, not 8.
      BitField_Invert(Field);
      BitField_Recount(Field);
      EXPECT_EQ(SetCount(Field), bits - expected) << bits << " " << density;
    }
  }
  Random_Destroy(&random);
}

// The patterns are regular expressions, so literal parentheses are escaped. An index equal to the
// size is already out of range, and a negative index is reported with the same wording.
TEST(BitFieldDeath, OutOfRangeBitsAndMismatchedSizesAreFatal) {
  auto make = [](int bits) {
    BitFieldStruct *field = nullptr;
    BitField_Create(&field);
    BitField_SetSize(field, bits);
    return field;
  };
  EXPECT_FATAL_REPORT(BitField_Set(make(10), 10), "Bit outside boundary 10 >= 10\n");
  EXPECT_FATAL_REPORT(BitField_IsSet(make(10), -1), "Bit outside boundary -1 >= 10\n");
  EXPECT_FATAL_REPORT(BitField_Combine(make(10), make(11)), "Bit mismatch on combine \\(10 != 11\\)");
  EXPECT_FATAL_REPORT(BitField_Except(make(10), make(9)), "Bit mismatch on except \\(10 != 9\\)");
  EXPECT_FATAL_REPORT(BitField_Intersect(make(10), make(9)), "Bit mismatch");
  // Ten bits take two bytes, so asking for three is fatal and not a partial copy.
  auto getWrong = [&] {
    uint8_t buffer[3];
    BitField_GetBytes(make(10), buffer, 3);
  };
  EXPECT_FATAL_REPORT(getWrong(), "Byte size mismatch");
  EXPECT_FATAL_REPORT(BitField_Clear(nullptr, 0), "Pointer is NULL");
}

}  // namespace

INVARIANT_TEST(BitFieldDeath, AWrongRunningCountIsFoundByTheHeapCheck) {
  // Undamaged, the count goes 1, 19 after the invert, 18 once bit 19 is cleared, and 19 again. The
  // run without damage has to pass, so that a report from the other run can only stem from the
  // altered count.
  auto run = [](bool damage) {
    HeapCheckOn check;
    BitFieldStruct *b = nullptr;
    BitField_Create(&b);
    BitField_SetSize(b, 20);
    BitField_Set(b, 3);
    BitField_Invert(b);
    BitField_Clear(b, 19);
    // Written directly because the public calls would keep the count right; the true value here is
    // 18.
    if (damage) b->SetCount = 5;
    BitField_Set(b, 3);
    BitField_Destroy(&b);
  };
  run(false);
  EXPECT_FATAL_REPORT(run(true), "Assertion failed \\(CountSetBits\\(bitfield\\) == bitfield->SetCount\\)");
}
