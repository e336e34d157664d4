// R250: seeding rules and the sequence against an independent model of the generator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/random.h"
#include "tests/support/support.h"

namespace {

// Checks the generator three ways: two instances against each other, its fields directly, and its
// output against a Python model run as a separate process. Draw collects successive outputs and
// advances the generator it is given, so a comparison means something only when both sides start
// from the same state.
std::vector<uint32_t> Draw(RandomStruct *generator, int count) {
  std::vector<uint32_t> values;
  for (int i = 0; i < count; i++) values.push_back(Random_Next(generator));
  return values;
}

struct RandomFixture : testing::Test {
  RandomStruct *A = nullptr;
  RandomStruct *B = nullptr;
  void SetUp() override {
    Random_Create(&A);
    Random_Create(&B);
  }
  void TearDown() override {
    Random_Destroy(&A);
    Random_Destroy(&B);
  }
};

TEST_F(RandomFixture, UnseededGeneratorsRepeatTheDefaultSequence) {
  EXPECT_EQ(Draw(A, 600), Draw(B, 600));
  EXPECT_EQ(A->LcgValue, 1245u);
  EXPECT_EQ(A->LcgMultiplier, 5221u);
}

TEST_F(RandomFixture, SeedsWithTheSameHalfSumGiveOneSequence) {
  struct Case {
    uint32_t First, Second;
    // Same is whether both seeds reduce to one start value, (low half + high half) % 65071: 65538
    // gives 2 + 1 and 131073 gives 1 + 2, both 3, while 65071 wraps to 0.
    bool Same;
  } cases[] = {{7, 7, true}, {65538, 131073, true}, {65071, 0, true}, {1, 2, false}, {0x10000, 0x10001, false}};
  for (const Case &c : cases) {
    Random_Seed(A, c.First);
    Random_Seed(B, c.Second);
    EXPECT_EQ(Draw(A, 300) == Draw(B, 300), c.Same) << c.First << " " << c.Second;
  }
}

TEST_F(RandomFixture, SeededHalfWordsStayBelowTheLcgModulusAndTheIndexWraps) {
  Random_Seed(A, 0xDEADBEEF);
  EXPECT_EQ(A->Seed, 0xDEADBEEFu);
  // Must run before any draw, because drawing XORs state words together and the halves may then
  // reach 65071 or more.
  for (uint32_t word : A->State) {
    EXPECT_LT(word & 0xFFFF, 65071u);
    EXPECT_LT(word >> 16, 65071u);
  }
  // The index moves one place per draw from 0, so 249 draws reach the last of 250 words and the
  // next returns to 0.
  Draw(A, 249);
  EXPECT_EQ(A->Index, 249);
  Random_Next(A);
  EXPECT_EQ(A->Index, 0);
}

// The generator written again from its definition, in Python.
const char kModel[] = R"PY(
import sys
seed = int(sys.argv[1]); count = int(sys.argv[2])
value = ((seed & 0xFFFF) + (seed >> 16)) % 65071
def step():
    global value
    value = (value * 5221 + 1) % 65071
    return value
state = []
for _ in range(250):
    low = step(); high = step()
    state.append(((high << 16) + low) & 0xFFFFFFFF)
out = []
i = 0
for _ in range(count):
    j = i + 103 if i < 147 else i - 147
    state[i] ^= state[j]
    out.append(state[i])
    i = 0 if i == 249 else i + 1
print(" ".join(str(v) for v in out))
)PY";

TEST_F(RandomFixture, SequenceMatchesAnIndependentModel) {
  TempFolder folder;
  std::string script = folder.File("r250.py");
  FILE *file = fopen(script.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs(kModel, file);
  // Closing flushes the script to disk before Python opens it.
  fclose(file);
  // 0xFFFFFFFF makes the half sum exceed the modulus: 131070 % 65071 = 928.
  for (uint32_t seed : {0u, 12345u, 0xFFFFFFFFu, 0x80000000u}) {
    int status = -1;
    std::string text = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(seed) + " 1000", &status);
    ASSERT_EQ(status, 0);
    Random_Seed(A, seed);
    std::string ours;
    for (uint32_t value : Draw(A, 1000)) ours += (ours.empty() ? "" : " ") + std::to_string(value);
    EXPECT_EQ(ours + "\n", text) << seed;
  }
}

TEST(RandomDeath, WrongHandlesAreFatal) {
  EXPECT_FATAL_REPORT(Random_Next(nullptr), "Pointer is NULL");
  auto wrong = [] {
    // Zero-filled, so its type tag is null, which the report prints as NULL.
    RandomStruct fake{};
    Random_Seed(&fake, 1);
  };
  EXPECT_FATAL_REPORT(wrong(), "Struct mismatch pointer \\(0x[0-9A-F]+:NULL != random\\.c\\)");
}

}  // namespace
