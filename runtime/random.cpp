// R250. The default state is a fixed table built at compile time (any fixed table serves: it only
// has to be the same in every run); seeding overwrites it with words made of two steps of the
// seeding generator each.
#include "runtime/random.h"

#include <array>
#include <cstring>

#include "runtime/core.h"

static const char kRandomTag[] = "random.c";

constexpr uint32_t kLcgStart = 1245;
constexpr uint32_t kLcgMultiplier = 5221;
constexpr uint32_t kLcgModulus = 65071;
constexpr int kTapDistance = 147;  // x(n - 147) lies 103 words ahead in the ring of 250

// splitmix64 from a fixed start: well mixed words with no relation to the seeding generator.
static constexpr std::array<uint32_t, kRandomWords> MakeDefaultState() {
  std::array<uint32_t, kRandomWords> words{};
  uint64_t x = 0x4B6F7276616E6521ull;
  for (uint32_t &word : words) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    word = static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
  }
  return words;
}
static constexpr std::array<uint32_t, kRandomWords> kDefaultState = MakeDefaultState();

int Random_Create(RandomStruct **generator) {
  CORE_CHECK_POINTER(generator);
  RandomStruct *created = MEMORY_NEW(RandomStruct);
  created->ClassCheck = kRandomTag;
  memcpy(created->State, kDefaultState.data(), sizeof(created->State));
  created->Index = 0;
  created->LcgValue = kLcgStart;
  created->LcgMultiplier = kLcgMultiplier;
  *generator = created;
  return 1;
}

int Random_Destroy(RandomStruct **generator) {
  CORE_CHECK_POINTER(generator);
  RandomStruct *doomed = *generator;
  CORE_CHECK_HANDLE(doomed, kRandomTag);
  *generator = nullptr;
  MEMORY_DELETE(doomed);
  return 1;
}

uint32_t Random_StepLcg(RandomStruct *generator) {
  CORE_CHECK_HANDLE(generator, kRandomTag);
  generator->LcgValue = (generator->LcgValue * generator->LcgMultiplier + 1) % kLcgModulus;
  return generator->LcgValue;
}

int Random_Seed(RandomStruct *generator, uint32_t seed) {
  CORE_CHECK_HANDLE(generator, kRandomTag);
  generator->Seed = seed;
  generator->LcgValue = ((seed & 0xFFFF) + (seed >> 16)) % kLcgModulus;
  generator->Index = 0;
  for (uint32_t &word : generator->State) {
    uint32_t low = Random_StepLcg(generator);
    uint32_t high = Random_StepLcg(generator);
    word = (high << 16) + low;
  }
  return 1;
}

uint32_t Random_Next(RandomStruct *generator) {
  CORE_CHECK_HANDLE(generator, kRandomTag);
  int i = generator->Index;
  int j = i < kTapDistance ? i + (kRandomWords - kTapDistance) : i - kTapDistance;
  generator->State[i] ^= generator->State[j];
  uint32_t result = generator->State[i];
  generator->Index = i + 1 < kRandomWords ? i + 1 : 0;
  return result;
}
