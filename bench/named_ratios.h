// Console reporter that keeps each case's time per iteration (in
// nanoseconds, whatever unit the case reports in), so that a benchmark's
// main can print named ratios of one case to another after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class NamedRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime() * multiplier(r.time_unit);
  }

  // One line: what, then the time of case a over that of case b; nothing
  // when either did not run.
  void ratio(const std::string& what, const std::string& a, const std::string& b) const {
    const auto x = ns_.find(a), y = ns_.find(b);
    if (x == ns_.end() || y == ns_.end() || y->second <= 0) return;
    std::printf("%-58s %8.2f\n", what.c_str(), x->second / y->second);
  }

 private:
  static double multiplier(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1;
    }
  }
  std::map<std::string, double> ns_;
};
