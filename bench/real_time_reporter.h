// A console reporter that also keeps each run's real time per iteration, in seconds, by name
// ("name/real_time"), so a benchmark can print its ratio line after the table.
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

struct RealTimeReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> Seconds;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (!run.error_occurred && run.iterations > 0) {
        Seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};
