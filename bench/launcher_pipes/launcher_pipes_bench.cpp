// A burst through the console pipe pair: many small writes, then many small
// reads. Beside it runs a buffer that grows by exactly what is needed and
// moves the remainder to the front on every read, the scheme whose cost grows
// with the square of the burst; the counter peer_over_ours is their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "launcher/console_pipes.h"

namespace {

constexpr size_t kWrite = 100;  // bytes per write
constexpr size_t kRead = 16;    // bytes per read

// The peer: exact growth plus 200, remainder moved on every consume.
struct exact_buffer {
  std::vector<char> data = std::vector<char>(200);
  size_t length = 0;
  void append(const char* b, size_t n) {
    if (length + n > data.size()) {
      std::vector<char> grown(length + n + 200);
      std::memcpy(grown.data(), data.data(), length);
      data.swap(grown);
    }
    std::memcpy(data.data() + length, b, n);
    length += n;
  }
  size_t get(char* d, size_t n) {
    if (length == 0) return 0;
    if (n < length) {
      std::memcpy(d, data.data(), n);
      std::memmove(data.data(), data.data() + n, length - n);
      length -= n;
      return n;
    }
    std::memcpy(d, data.data(), length);
    n = length;
    length = 0;
    return n;
  }
};

template <typename Put, typename Get>
double burst_ns(size_t total, Put put, Get get) {
  char chunk[kWrite] = {};
  char out[kRead];
  auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < total; sent += kWrite) put(chunk, kWrite);
  size_t got = 0;
  while (size_t n = get(out, kRead)) got += n;
  benchmark::DoNotOptimize(got);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_ConsolePipeBurst(benchmark::State& state) {
  size_t total = static_cast<size_t>(state.range(0));
  static HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  console_pipe_pair& pair = console_pipe_pairs[0];
  pair.create(mutex);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    ours += burst_ns(
        total, [&](const char* b, size_t n) { pair.put_input(b, n); },
        [&](char* d, size_t n) {
          int64_t r = pair.read(d, n);
          return r > 0 ? static_cast<size_t>(r) : size_t{0};
        });
    exact_buffer reference;
    peer += burst_ns(
        total, [&](const char* b, size_t n) { reference.append(b, n); },
        [&](char* d, size_t n) { return reference.get(d, n); });
  }
  state.counters["ours_ns"] = benchmark::Counter(ours, benchmark::Counter::kAvgIterations);
  state.counters["peer_ns"] = benchmark::Counter(peer, benchmark::Counter::kAvgIterations);
  state.counters["peer_over_ours"] = ours > 0 ? peer / ours : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ConsolePipeBurst)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
