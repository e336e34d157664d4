// The print engine (String_Format) beside the C library's snprintf for the formats the program
// prints most: log lines with texts and numbers, 64-bit counters, hexadecimal, padded columns
// and fixed-point seconds. After the runs one line per format gives our time over snprintf's
// (below 1 is faster), and one line the whole mix.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/core.h"
#include "runtime/str.h"

namespace {

// Well above the longest text any format here makes: the longest name has 40 characters, so
// neither engine's output is cut and both do the full work.
constexpr int kBufferSize = 320;
constexpr int kValues = 64;

struct Values {
  int Small[kValues];
  int64_t Large[kValues];
  double Seconds[kValues];
  const char *Names[kValues];
};

// Built once, on the first call, and constant afterwards, so both engines of a case read the same
// numbers and pay the same small check of the static.
const Values &Inputs() {
  static Values values = [] {
    static const char *names[] = {"peer", "tracker", "debug.log", "Downloads/ubuntu-24.04-desktop-amd64.iso"};
    Values v{};
    uint32_t x = 99;
    for (int i = 0; i < kValues; i++) {
      // The unsigned product wraps modulo 2^32, which makes the sequence the same on every run.
      x = x * 1103515245 + 12345;
      // x >> 8 lies in 0..16777215, so the value lies in -4194304..12582911 and the formats meet
      // both signs.
      v.Small[i] = static_cast<int>(x >> 8) - (1 << 22);
      // At most about 4.3e15, which fits in int64_t, and never negative, so signed and unsigned
      // prints of it agree.
      v.Large[i] = static_cast<int64_t>(x) * 1000003;
      // Multiples of 1/1024 below 1024, held exactly by a double.
      v.Seconds[i] = (x >> 12) / 1024.0;
      v.Names[i] = names[i % 4];
    }
    return v;
  }();
  return values;
}

// Each case prints one value set with either engine; i picks the inputs.
struct Case {
  const char *Name;
  // Both members of a row must print the same text from the same i, or the ratio compares unequal
  // work. Lambdas without captures convert to these plain pointers, so each engine is reached
  // through the same indirect call.
  void (*Ours)(char *buffer, int i);
  void (*Libc)(char *buffer, int i);
};

const Case kCases[] = {
    {"log-line",
     [](char *b, int i) {
       const Values &v = Inputs();
       String_Format(b, kBufferSize, "Response unable to send piece (%d:%d) [%s]\n", v.Small[i], i, v.Names[i]);
     },
     [](char *b, int i) {
       const Values &v = Inputs();
       snprintf(b, kBufferSize, "Response unable to send piece (%d:%d) [%s]\n", v.Small[i], i, v.Names[i]);
     }},
    {"int64",
     [](char *b, int i) { String_Format(b, kBufferSize, "%I64d bytes, %I64u left", Inputs().Large[i], Inputs().Large[i] / 3); },
     [](char *b, int i) {
       // The standard macros stand where our format has %I64d and %I64u. The cast gives %PRIu64
       // its type and keeps the value, since Large is not negative.
       snprintf(b, kBufferSize, "%" PRId64 " bytes, %" PRIu64 " left", Inputs().Large[i],
                static_cast<uint64_t>(Inputs().Large[i] / 3));
     }},
    {"hex",
     [](char *b, int i) { String_Format(b, kBufferSize, "%.8X: %08x", Inputs().Small[i], i * 2654435761u); },
     [](char *b, int i) { snprintf(b, kBufferSize, "%.8X: %08x", static_cast<unsigned>(Inputs().Small[i]), i * 2654435761u); }},
    {"padded",
     [](char *b, int i) { String_Format(b, kBufferSize, "%10s: %-12s|%6d%%", "Peers", Inputs().Names[i], i); },
     [](char *b, int i) { snprintf(b, kBufferSize, "%10s: %-12s|%6d%%", "Peers", Inputs().Names[i], i); }},
    {"float",
     [](char *b, int i) { String_Format(b, kBufferSize, "XML-overall [%.4f secs] %f", Inputs().Seconds[i], Inputs().Seconds[i] * 7); },
     [](char *b, int i) { snprintf(b, kBufferSize, "XML-overall [%.4f secs] %f", Inputs().Seconds[i], Inputs().Seconds[i] * 7); }},
};

void Run(benchmark::State &state, int which, bool ours) {
  const Case &c = kCases[which];
  char buffer[kBufferSize];
  int i = 0;
  for (auto _ : state) {
    (ours ? c.Ours : c.Libc)(buffer, i);
    // Makes the compiler treat the text as used, so the formatting can't be dropped.
    benchmark::DoNotOptimize(buffer);
    i = (i + 1) % kValues;
  }
}

// One iteration prints every case with the same i, so its time is their sum. The mix ratio is
// therefore weighted towards the slow formats and isn't the mean of the single ratios.
void RunMix(benchmark::State &state, bool ours) {
  char buffer[kBufferSize];
  int i = 0;
  for (auto _ : state) {
    for (const Case &c : kCases) {
      (ours ? c.Ours : c.Libc)(buffer, i);
      benchmark::DoNotOptimize(buffer);
    }
    i = (i + 1) % kValues;
  }
}

struct TimeReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> Nanoseconds;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (!run.error_occurred && run.iterations > 0) {
        // The adjusted time is per iteration in the run's own unit. Dividing by the units per
        // second gives seconds, then 1e9 gives nanoseconds: 0.25 us / 1e6 * 1e9 = 250.
        Nanoseconds[run.benchmark_name()] =
            run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      }
    }
    // The base class prints the table; without this call the runs would be kept but not shown.
    ConsoleReporter::ReportRuns(runs);
  }
};

// Looks up the names that main registers, so both places must change together. A run left out by a
// filter, or a reference time of zero, gives "not measured" instead of a division. With 120 ns
// against 150 ns the ratio is 0.800.
void PrintRatio(const TimeReporter &reporter, const std::string &name) {
  auto ours = reporter.Nanoseconds.find("print/" + name + "/ours");
  auto libc = reporter.Nanoseconds.find("print/" + name + "/snprintf");
  if (ours == reporter.Nanoseconds.end() || libc == reporter.Nanoseconds.end() || libc->second <= 0) {
    printf("print %s: not measured\n", name.c_str());
    return;
  }
  printf("print ratio vs snprintf, %s (our time / theirs): %.3f (%.0f ns vs %.0f ns)\n", name.c_str(),
         ours->second / libc->second, ours->second, libc->second);
}

}  // namespace

int main(int argc, char **argv) {
  Memory_Init(kMemoryNoLimit);
  benchmark::Initialize(&argc, argv);
  int which = 0;
  for (const Case &c : kCases) {
    std::string name = std::string("print/") + c.Name;
    // Captures which by value, so the increment below doesn't change the case a registered run
    // prints.
    benchmark::RegisterBenchmark((name + "/ours").c_str(), [which](benchmark::State &s) { Run(s, which, true); });
    benchmark::RegisterBenchmark((name + "/snprintf").c_str(), [which](benchmark::State &s) { Run(s, which, false); });
    which++;
  }
  benchmark::RegisterBenchmark("print/mix/ours", [](benchmark::State &s) { RunMix(s, true); });
  benchmark::RegisterBenchmark("print/mix/snprintf", [](benchmark::State &s) { RunMix(s, false); });
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Case &c : kCases) PrintRatio(reporter, c.Name);
  PrintRatio(reporter, "mix");
  benchmark::Shutdown();
  return 0;
}
