// IP filter: the narrowest containing range decides, checked against a brute-force model over
// random nested and overlapping ranges.
#include "BASE/ipfilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/support/support.h"

namespace {

// Writes the address most significant byte first, so 0x0A010209 becomes 10, 1, 2, 9, the order the
// filter's calls take.
void Bytes(uint32_t number, uint8_t out[4]) {
  out[0] = static_cast<uint8_t>(number >> 24);
  out[1] = static_cast<uint8_t>(number >> 16);
  out[2] = static_cast<uint8_t>(number >> 8);
  out[3] = static_cast<uint8_t>(number);
}

class IPFilterTest : public testing::Test {
 protected:
  void SetUp() override { IPFilter_Create(&Filter); }
  void TearDown() override { IPFilter_Destroy(&Filter); }
  void Add(uint32_t low, uint32_t high, uint32_t verdict) {
    uint8_t l[4], h[4];
    Bytes(low, l);
    Bytes(high, h);
    IPFilter_Add(Filter, l, h, verdict, "test");
  }
  // Gives 1 for an allowed address and 0 for a denied one; the port is the same in each call, so
  // only the address varies.
  int Check(uint32_t address) {
    uint8_t a[4];
    Bytes(address, a);
    return IPFilter_Check(Filter, a, 6881);
  }
  IPFilterStruct *Filter = nullptr;
};

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

TEST_F(IPFilterTest, DefaultVerdictWithoutRanges) {
  EXPECT_EQ(Check(Ip(1, 2, 3, 4)), 1);
  IPFilter_SetDefault(Filter, kIPFilterDeny);
  EXPECT_EQ(Check(Ip(1, 2, 3, 4)), 0);
}

TEST_F(IPFilterTest, TheNarrowerRangeWinsAndBoundsAreInclusive) {
  Add(Ip(10, 1, 0, 0), Ip(10, 1, 255, 255), kIPFilterAllow);
  Add(Ip(10, 0, 0, 0), Ip(10, 255, 255, 255), kIPFilterDeny);
  Add(Ip(10, 1, 2, 9), Ip(10, 1, 2, 9), kIPFilterDeny);
  EXPECT_EQ(Check(Ip(10, 1, 2, 3)), 1);
  EXPECT_EQ(Check(Ip(10, 2, 3, 4)), 0);
  EXPECT_EQ(Check(Ip(10, 1, 2, 9)), 0);
  EXPECT_EQ(Check(Ip(10, 1, 2, 10)), 1);
  EXPECT_EQ(Check(Ip(10, 255, 255, 255)), 0);
  EXPECT_EQ(Check(Ip(11, 0, 0, 0)), 1);
  // The same range again with another verdict changes it in place.
  Add(Ip(10, 1, 0, 0), Ip(10, 1, 255, 255), kIPFilterDeny);
  EXPECT_EQ(Filter->RangeCount, 3);
  EXPECT_EQ(Check(Ip(10, 1, 2, 3)), 0);
  IPFilter_Clear(Filter);
  EXPECT_EQ(Check(Ip(10, 2, 3, 4)), 1);
  EXPECT_EQ(Filter->RangeCount, 0);
}

TEST_F(IPFilterTest, AWideRangeHoldsAddressesPastNarrowerRangesInsideIt) {
  // The index starts the walk at the last narrow range below the address; the wide range
  // that began earlier must still decide.
  Add(Ip(10, 0, 0, 0), Ip(10, 255, 255, 255), kIPFilterDeny);
  Add(Ip(10, 200, 0, 0), Ip(10, 200, 0, 5), kIPFilterAllow);
  EXPECT_EQ(Check(Ip(10, 250, 0, 0)), 0);
  EXPECT_EQ(Check(Ip(10, 200, 0, 3)), 1);
}

TEST_F(IPFilterTest, MatchesABruteForceModelOverRandomRanges) {
  struct Range {
    uint32_t Low, High, Verdict;
  };
  // The fixed seed gives the same ranges and probes on each run, so a failing round can be
  // repeated.
  std::mt19937 random(20261218);
  for (int round = 0; round < 20; round++) {
    IPFilter_Clear(Filter);
    std::vector<Range> model;
    // Base stays below 0xF0000000 and span is at most 1 << 27, so neither a low bound nor a probe
    // past the span wraps around 32 bits.
    uint32_t base = random() % 0xF0000000u;
    uint32_t span = 1u << (8 + random() % 20);
    int count = 1 + random() % 60;
    for (int i = 0; i < count; i++) {
      uint32_t low = base + random() % span;
      // About a third of the ranges may be nearly as wide as the span and the others add at most
      // 63 to their low bound, which yields both nesting and partial overlap.
      uint32_t width = (random() % 3 == 0) ? random() % span : random() % 64;
      uint32_t high = low + width < low ? 0xFFFFFFFFu : low + width;
      uint32_t verdict = random() % 2;
      Add(low, high, verdict);
      // The model must keep one entry per pair of bounds, as the filter does; a second entry would
      // leave the old verdict in the comparison.
      bool replaced = false;
      for (Range &r : model) {
        if (r.Low == low && r.High == high) {
          r.Verdict = verdict;
          replaced = true;
        }
      }
      if (!replaced) model.push_back({low, high, verdict});
    }
    IPFilter_SetDefault(Filter, round % 2);
    for (int probe = 0; probe < 2000; probe++) {
      // The first 100 probes walk the low bounds, then the addresses just above them: with 30
      // ranges, probe 65 takes range 5 at Low + 2. The others also fall up to a quarter of the
      // span past its end, where the default often decides.
      uint32_t address = probe < 100 ? model[probe % model.size()].Low + probe / model.size()
                                     : base + random() % (span + span / 4);
      const Range *best = nullptr;
      for (const Range &r : model) {
        if (address < r.Low || address > r.High) continue;
        uint32_t width = r.High - r.Low;
        // Equal widths go to the lower start: 10 to 20 and 15 to 25 both hold 17, and the first
        // decides.
        if (best == nullptr || width < best->High - best->Low ||
            (width == best->High - best->Low && r.Low < best->Low)) {
          best = &r;
        }
      }
      int expected = best != nullptr ? static_cast<int>(best->Verdict) : round % 2;
      ASSERT_EQ(Check(address), expected) << "round " << round << " address " << address;
    }
  }
}

TEST_F(IPFilterTest, PrintAndLocalAddresses) {
  LogCapture log;
  Add(Ip(1, 2, 3, 4), Ip(1, 2, 3, 255), kIPFilterDeny);
  IPFilter_DenyLocalAddresses(Filter);
  IPFilter_Print(Filter);
  EXPECT_TRUE(log.Contains("Filter [1.2.3.4 to 1.2.3.255] [Deny]\n"));
  // Just a lower bound, since the number of local addresses depends on the machine.
  EXPECT_GE(Filter->RangeCount, 1);
}

}  // namespace

INVARIANT_TEST(IPFilterDeath, AReachThatFallsBehindIsFoundByTheHeapCheck) {
  auto run = [](bool damage) {
    HeapCheckOn check;
    IPFilterStruct *f = nullptr;
    IPFilter_Create(&f);
    const uint8_t a[4] = {10, 0, 0, 0}, b[4] = {10, 255, 255, 255}, c[4] = {10, 1, 0, 0}, d[4] = {10, 1, 0, 9};
    IPFilter_Add(f, a, b, kIPFilterDeny, "wide");
    IPFilter_Add(f, c, d, kIPFilterAllow, "inside");
    // Damaged between two additions, so that a later call on the filter has to notice it.
    if (damage) f->First->Next->Reach = 0;
    IPFilter_Add(f, d, d, kIPFilterDeny, "one");
    IPFilter_Destroy(&f);
  };
  // The undamaged run must pass first; it shows that the report below comes from the changed Reach
  // alone.
  run(false);
  EXPECT_FATAL_REPORT(run(true), "Assertion failed \\(IPFilter_IsWhole\\(filter\\)\\)");
}
