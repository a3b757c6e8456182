// Console reporter that ends the run with the ratio of each measured case to
// its baseline measured in the same run, so that a figure means the same on
// any machine.  A case named "<subject>/<rest>" is compared with the case
// named "<baseline>/<rest>" for every (subject, baseline) pair given; when a
// counter is named, the ratios of that counter follow, for the cases that
// report it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using pair = std::pair<std::string, std::string>;  // subject, baseline

  // (The counter is a plain text, so that a list of two pairs written in
  // braces cannot also read as a list of one pair and a counter.)
  explicit RatioReporter(std::vector<pair> pairs, const char* counter = "")
      : pairs_(std::move(pairs)), counter_(counter) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        const auto c = counter_.empty() ? r.counters.end() : r.counters.find(counter_);
        if (c != r.counters.end()) counters_[r.benchmark_name()] = c->second.value;
      }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    std::ostream& out = GetOutputStream();
    out << "\nratio of time per operation to the baseline (below 1: faster)\n";
    print_ratios(out, times_);
    if (!counters_.empty()) {
      out << "\nratio of " << counter_ << " to the baseline's\n";
      print_ratios(out, counters_);
    }
    ConsoleReporter::Finalize();
  }

 private:
  void print_ratios(std::ostream& out, const std::map<std::string, double>& values) const {
    for (const auto& [name, time] : values) {
      for (const auto& [subject, baseline] : pairs_) {
        if (name.compare(0, subject.size() + 1, subject + "/") != 0) continue;
        const std::string base = baseline + name.substr(subject.size());
        auto it = values.find(base);
        if (it == values.end() || it->second <= 0) continue;
        char line[256];
        snprintf(line, sizeof line, "  %-40s / %-40s = %6.2f\n", name.c_str(), base.c_str(),
                 time / it->second);
        out << line;
      }
    }
  }

  std::vector<pair> pairs_;
  std::string counter_;
  std::map<std::string, double> times_;
  std::map<std::string, double> counters_;
};
