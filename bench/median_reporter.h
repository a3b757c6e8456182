// Console output as usual, and per case (repeated cases by their median)
// the time per iteration and the counter "allocs_per_datagram", for the
// table of ratios a benchmark prints at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class median_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      time[name] = r.GetAdjustedRealTime();
      const auto a = r.counters.find("allocs_per_datagram");
      if (a != r.counters.end()) allocs[name] = a->second.value;
    }
  }
  std::map<std::string, double> time;
  std::map<std::string, double> allocs;
};
