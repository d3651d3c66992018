// Pure libraries of growing size (ZYL_PLL_BENCH_MB, default 16 and 256 MB):
// mapping and checking one against reading it into memory, with a warm page
// cache and after dropping the file's pages (posix_fadvise); 1000 string
// lookups in a mapped one. The goal: mapping stays flat in the size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/fasl/pure_library.h"
#include "tools/pll/pll_writer.h"

namespace {

std::string path_for(int mb) { return "/tmp/pll_bench_" + std::to_string(mb) + "_" + std::to_string(getpid()) + ".pll"; }

std::u16string name(int i) { return u"symbol-name-" + std::u16string(std::to_string(i).begin(), std::to_string(i).end()); }

// A pll of about mb megabytes: 1000 named strings, then code vectors of 64 KB.
const std::string& pll_of(int mb) {
  static std::vector<std::pair<int, std::string>> made;
  for (auto& [m, p] : made)
    if (m == mb) return p;
  pllw::pll_writer w;
  for (int i = 0; i < 1000; ++i) w.add_string(name(i));
  std::vector<uint8_t> code(65536);
  for (int i = 0; i < mb * 16; ++i) {
    for (size_t j = 0; j < code.size(); j += 8) std::memcpy(&code[j], &i, 4);
    w.add_code(code);
  }
  std::string path = path_for(mb), error;
  if (!w.write_file(path, 1, 1, &error)) std::abort();
  made.emplace_back(mb, path);
  return made.back().second;
}

void drop_cache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// With the cold argument, the file's pages are dropped (untimed) first.
void maybe_cold(benchmark::State& state, const std::string& path) {
  if (state.range(1) == 0) return;
  state.PauseTiming();
  drop_cache(path);
  state.ResumeTiming();
}

void BM_Map(benchmark::State& state) {
  const std::string& path = pll_of(int(state.range(0)));
  for (auto _ : state) {
    maybe_cold(state, path);
    std::strcpy(pll_file, path.c_str());
    zyl_pll = 0;
    map_pll_file(0x100000000000ull);
    benchmark::DoNotOptimize(zyl_pllend);
    state.PauseTiming();
    unmap_pll_file();
    pll_file[0] = 0;
    pllinit();
    state.ResumeTiming();
  }
}

void BM_Read(benchmark::State& state) {
  const std::string& path = pll_of(int(state.range(0)));
  for (auto _ : state) {
    maybe_cold(state, path);
    std::vector<uint8_t> bytes;
    std::string error;
    pllw::read_whole_file(path, &bytes, &error);
    benchmark::DoNotOptimize(pll_check(bytes.data(), bytes.size()));
  }
}

void BM_ThousandLookups(benchmark::State& state) {
  std::strcpy(pll_file, pll_of(16).c_str());
  zyl_pll = 0;
  map_pll_file(0x100000000000ull);
  std::vector<std::u16string> names;
  for (int i = 0; i < 1000; ++i) names.push_back(name(i));
  for (auto _ : state)
    for (const auto& n : names)
      benchmark::DoNotOptimize(find_cached_string(reinterpret_cast<const uint16_t*>(n.data()), n.size()));
  unmap_pll_file();
  pll_file[0] = 0;
  pllinit();
}

void sizes(benchmark::internal::Benchmark* b) {
  std::vector<int> mbs = {16, 256};
  if (const char* e = std::getenv("ZYL_PLL_BENCH_MB")) mbs = {std::atoi(e)};
  for (int mb : mbs)
    for (int cold : {0, 1}) b->Args({mb, cold});
}

BENCHMARK(BM_Map)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandLookups)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (int mb : {16, 256}) ::unlink(path_for(mb).c_str());
  if (const char* e = std::getenv("ZYL_PLL_BENCH_MB")) ::unlink(path_for(std::atoi(e)).c_str());
  return 0;
}
