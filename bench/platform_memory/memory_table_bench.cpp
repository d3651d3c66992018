// Costs of the memory table at the sizes the heaps use: reserving and
// releasing 64 GB, one query of memory the layer did not map (the host's
// map), and a scale-back's walk (one query per MB down from 64 GB, at an
// address a foreign mapping takes, as heap reservation does when its
// preferred range is taken). Peak resident growth of the 64 GB reservation
// is reported as a counter.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdlib>

#include "platform/win32.h"

namespace {

constexpr SIZE_T k64GB = SIZE_T{64} << 30;
constexpr SIZE_T kMB = SIZE_T{1} << 20;

long max_rss_kb() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_Reserve64GBAndRelease(benchmark::State& state) {
  long before = max_rss_kb();
  for (auto _ : state) {
    void* p = VirtualAlloc(nullptr, k64GB, MEM_RESERVE, PAGE_NOACCESS);
    if (p == nullptr) state.SkipWithError("no 64 GB of address space");
    VirtualFree(p, 0, MEM_RELEASE);
  }
  state.counters["peak_rss_growth_MB"] = static_cast<double>(max_rss_kb() - before) / 1024;
}

void BM_ForeignQuery(benchmark::State& state) {
  MEMORY_BASIC_INFORMATION mbi;
  for (auto _ : state) {
    VirtualQuery(reinterpret_cast<void*>(&std::abort), &mbi, sizeof mbi);
    benchmark::DoNotOptimize(mbi);
  }
}

// A free address is never in the cached map, so each query reads the host's.
void BM_ForeignQueryOfAFreeAddress(benchmark::State& state) {
  MEMORY_BASIC_INFORMATION mbi;
  for (auto _ : state) {
    VirtualQuery(reinterpret_cast<void*>(0x500000000000), &mbi, sizeof mbi);
    benchmark::DoNotOptimize(mbi);
  }
}

void BM_ScaleBackWalk64GB(benchmark::State& state) {
  // A foreign page where the heap wanted to start.
  void* taken = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  MEMORY_BASIC_INFORMATION mbi;
  for (auto _ : state) {
    for (SIZE_T cut = kMB; cut < k64GB; cut += kMB) {
      VirtualQuery(taken, &mbi, sizeof mbi);
      benchmark::DoNotOptimize(mbi);
    }
  }
  munmap(taken, 4096);
}

void BM_QueryEvery64MBOfOur64GBReservation(benchmark::State& state) {
  char* p = static_cast<char*>(VirtualAlloc(nullptr, k64GB, MEM_RESERVE, PAGE_NOACCESS));
  VirtualAlloc(p + k64GB / 2, 65536, MEM_COMMIT, PAGE_READWRITE);
  MEMORY_BASIC_INFORMATION mbi;
  for (auto _ : state) {
    for (SIZE_T off = 0; off < k64GB; off += 64 * kMB) {
      VirtualQuery(p + off, &mbi, sizeof mbi);
      benchmark::DoNotOptimize(mbi);
    }
  }
  VirtualFree(p, 0, MEM_RELEASE);
}

BENCHMARK(BM_Reserve64GBAndRelease)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ForeignQuery)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForeignQueryOfAFreeAddress)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScaleBackWalk64GB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QueryEvery64MBOfOur64GBReservation)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
