// Console reporter for benchmarks whose cases are each registered several
// times, interleaved (a b c a b c ...), so that a slow spell of a busy
// machine falls on every case alike.  It keeps every run's time per
// iteration and a counter of choice under the case's name, in run order;
// after the run it prints, per case, the median and range of that counter,
// and per named pair the median and range of the ratio of one case to the
// other, taken repetition by repetition (the k-th run of a beside the k-th
// of b, which ran next to it).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RepeatedRatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RepeatedRatioReporter(std::string counter) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type == Run::RT_Aggregate) continue;
      const std::string name = r.benchmark_name();
      seconds_[name].push_back(r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit));
      const auto c = r.counters.find(counter_);
      if (c != r.counters.end()) counters_[name].push_back(c->second.value);
    }
  }

  // Median and range of each case's counter, in name order.
  void cases() const {
    for (const auto& [name, values] : counters_) {
      const summary s = summarize(values);
      std::printf("%-40s %s median %10.0f  range %10.0f - %-10.0f (%zu runs)\n", name.c_str(),
                  counter_.c_str(), s.median, s.low, s.high, values.size());
    }
  }

  // The ratio of b's time per iteration to a's (a's rate over b's for cases
  // of equal work): its median and range over the repetitions both ran.
  void ratio(const std::string& what, const std::string& a, const std::string& b) const {
    const auto x = seconds_.find(a), y = seconds_.find(b);
    if (x == seconds_.end() || y == seconds_.end()) return;
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(x->second.size(), y->second.size()); i++)
      if (x->second[i] > 0) ratios.push_back(y->second[i] / x->second[i]);
    if (ratios.empty()) return;
    const summary s = summarize(ratios);
    std::printf("%-58s %6.2f  range %5.2f - %-5.2f (%zu)\n", what.c_str(), s.median, s.low, s.high,
                ratios.size());
  }

 private:
  struct summary {
    double median, low, high;
  };

  static summary summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
  }

  std::string counter_;
  std::map<std::string, std::vector<double>> seconds_;
  std::map<std::string, std::vector<double>> counters_;
};
