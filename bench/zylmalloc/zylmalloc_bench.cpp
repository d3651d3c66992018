// zylmalloc against the C library's malloc on the same multi-threaded
// small-record workload: each thread keeps a window of live records of mixed
// small sizes, freeing the oldest and allocating a new one per step, and
// touches every record it makes. The two run side by side in one binary and
// the ratio zylmalloc / malloc of the time per step is printed per thread
// count (below 1: zylmalloc is faster). A second pair of runs gives each
// thread sizes of its own, to tell the cost of sharing buckets from the cost
// of each operation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/startup/heaps.h"
#include "kernel/startup/zylmalloc.h"
#include "kernel/threads/os_locks.h"

namespace {

constexpr int kWindow = 256;
// Record sizes of kernel records: mostly a few words, some a few hundred bytes.
constexpr uint32_t kSizes[] = {16, 24, 32, 48, 64, 40, 96, 128, 24, 200, 56, 320, 16, 72, 160, 512};

struct ZylmallocApi {
  static void* Allocate(size_t n) { return zylmalloc(n, 0, 0); }
  static void Free(void* p) { zylfree(p, 0); }
};
struct MallocApi {
  static void* Allocate(size_t n) { return std::malloc(n); }
  static void Free(void* p) { std::free(p); }
};

// Shared: every thread draws from all sizes, so threads meet in every bucket.
// Apart: thread t fills blocks of bucket t + 1 (32, 96, 224, ... bytes), so
// no two threads share a bucket: what the per-bucket locks cost when nothing
// contends for them.
enum class Sizes { shared, apart };

template <class Api, Sizes mode>
void SmallRecords(benchmark::State& state) {
  std::vector<void*> window(kWindow, nullptr);
  size_t step = static_cast<size_t>(state.thread_index()) * 7;
  size_t own = bucketsize(state.thread_index() % 8 + 1) - zylmalloc_header_size;
  for (auto _ : state) {
    size_t slot = step % kWindow;
    if (window[slot]) Api::Free(window[slot]);
    size_t size = mode == Sizes::apart ? own : kSizes[(step * 13) % (sizeof kSizes / sizeof kSizes[0])];
    void* record = Api::Allocate(size);
    if (!record) {
      state.SkipWithError("allocation failed");
      break;
    }
    std::memset(record, static_cast<int>(step), size);
    window[slot] = record;
    ++step;
  }
  for (void* record : window)
    if (record) Api::Free(record);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(SmallRecords, ZylmallocApi, Sizes::shared)
    ->Name("zylmalloc")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(SmallRecords, MallocApi, Sizes::shared)
    ->Name("malloc")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(SmallRecords, ZylmallocApi, Sizes::apart)
    ->Name("zylmalloc/apart")->ThreadRange(2, 8)->UseRealTime();
BENCHMARK_TEMPLATE(SmallRecords, MallocApi, Sizes::apart)
    ->Name("malloc/apart")->ThreadRange(2, 8)->UseRealTime();

// Prints zylmalloc's time per step over malloc's for each thread count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A ratio of spreads means nothing: only single runs, means and medians.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean" &&
          run.aggregate_name != "median")
        continue;
      // "zylmalloc/apart/real_time/threads:4": the allocator, then the rest.
      std::string name = run.benchmark_name();
      size_t cut = name.find('/');
      std::string family = name.substr(0, cut);
      std::string rest = cut == std::string::npos ? "" : name.substr(cut);
      // Per-step time: real time divided by items, as threads share the clock.
      double per_step = run.GetAdjustedRealTime() / static_cast<double>(run.threads);
      times_[rest][family] = per_step;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (auto& [variant, families] : times_)
      if (families.count("zylmalloc") && families.count("malloc"))
        std::printf("ratio zylmalloc/malloc %s: %.2f\n", variant.c_str(),
                    families["zylmalloc"] / families["malloc"]);
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  initialize_zylcommit_mutex();
  if (!try_setup_heap("zylmalloc", &zylmalloc_heap, 0, 1ull << 30, 0)) return 1;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
