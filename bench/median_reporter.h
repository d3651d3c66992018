// A console reporter that keeps each benchmark's real time (the median when
// repetitions were asked for), so a benchmark program can print its ratios to
// a peer after the runs.
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      if (run.run_type != Run::RT_Aggregate && have_aggregates_) continue;
      times_[run.run_name.str()] = run.GetAdjustedRealTime();  // ns
    }
  }

  // The kept time of a run by its full name, or -1 when it did not run.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? -1.0 : it->second;
  }

  // Runs the benchmarks the command line selects through this reporter.
  int run(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i)
      if (std::string(argv[i]).find("repetitions") != std::string::npos) have_aggregates_ = true;
    benchmark::RunSpecifiedBenchmarks(this);
    benchmark::Shutdown();
    return 0;
  }

 private:
  bool have_aggregates_ = false;
  std::map<std::string, double> times_;
};
