// The console table of Google Benchmark, keeping each run's throughput by name, and the line that
// sets one run beside its reference.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct RatioReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> BytesPerSecond;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      auto found = run.counters.find("bytes_per_second");
      if (!run.error_occurred && found != run.counters.end()) BytesPerSecond[run.benchmark_name()] = found->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// "label: ours/reference (ours MB/s vs reference MB/s)", or "label: not measured".
inline void PrintRatio(const RatioReporter &reporter, const char *label, const std::string &ours,
                       const std::string &reference) {
  auto a = reporter.BytesPerSecond.find(ours);
  auto b = reporter.BytesPerSecond.find(reference);
  if (a == reporter.BytesPerSecond.end() || b == reporter.BytesPerSecond.end() || b->second <= 0) {
    printf("%s: not measured\n", label);
    return;
  }
  printf("%s: %.3f (%.0f MB/s vs %.0f MB/s)\n", label, a->second / b->second, a->second / 1e6, b->second / 1e6);
}
