// The fastest of several timed runs, per call: for ratio benchmarks that
// compare loops of the same call count on a loaded machine, where the best
// run is the least disturbed one.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>

template <class F>
double best_ns_per_call(F run, int64_t calls, int runs = 15) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / double(calls));
  }
  return best;
}
