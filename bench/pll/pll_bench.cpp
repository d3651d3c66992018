// Pure libraries of growing size (ZYL_PLL_BENCH_MB, default 16 MB, 256 MB
// and 1 GB): mapping and checking one against reading it into memory, with a
// warm page cache and after dropping the file's pages (posix_fadvise); 1000
// string lookups in a mapped one; what a second process using the same pll
// costs in memory (its resident and private bytes, with this process holding
// the pll too). The goal: mapping stays flat in the size.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// The pll mapped (or read) here and every page touched, as a first world's
// would be; returns the bytes read, or the view.
struct first_user {
  std::vector<uint8_t> bytes;
  explicit first_user(const std::string& path, bool read) {
    if (read) {
      std::string error;
      pllw::read_whole_file(path, &bytes, &error);
      return;
    }
    std::strcpy(pll_file, path.c_str());
    zyl_pll = 0;
    map_pll_file(0x100000000000ull);
  }
  ~first_user() {
    if (!bytes.empty()) return;
    unmap_pll_file();
    pll_file[0] = 0;
    pllinit();
  }
};

int read_byte(int fd) {
  char c;
  return int(::read(fd, &c, 1));
}

uint64_t touch_all(uint64_t from, uint64_t to) {
  uint64_t sum = 0;
  for (uint64_t a = from; a < to; a += 4096) sum += *reinterpret_cast<volatile const uint8_t*>(a);
  return sum;
}

// kB fields of /proc/<pid>/smaps_rollup.
struct rollup {
  double rss = 0, pss = 0, private_bytes = 0;
};
rollup rollup_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  rollup r;
  while (std::getline(in, line)) {
    char key[64];
    double kb;
    if (std::sscanf(line.c_str(), "%63s %lf", key, &kb) != 2) continue;
    std::string k = key;
    if (k == "Rss:") r.rss = kb * 1024;
    else if (k == "Pss:") r.pss = kb * 1024;
    else if (k == "Private_Clean:" || k == "Private_Dirty:") r.private_bytes += kb * 1024;
  }
  return r;
}

// A second process takes the pll the way this one did (mapping it, or
// reading it into memory) and touches every page; its resident size, its
// proportional share and its private bytes are reported (bytes, averaged
// over the iterations). Timed: the child's start-up to the last page.
void BM_SecondProcess(benchmark::State& state) {
  const std::string& path = pll_of(int(state.range(0)));
  bool read = state.range(1) != 0;
  first_user first(path, read);
  benchmark::DoNotOptimize(read ? first.bytes.size() : touch_all(zyl_pll, zyl_pllend));
  rollup total;
  for (auto _ : state) {
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) std::abort();
    pid_t kid = fork();
    if (kid == 0) {
      uint64_t sum = 0;
      std::vector<uint8_t> own;
      if (read) {
        std::string error;
        pllw::read_whole_file(path, &own, &error);
        sum = own.size();
      } else {
        unmap_pll_file();  // the parent's view is inherited: take a new one
        std::strcpy(pll_file, path.c_str());
        zyl_pll = 0;
        map_pll_file(0x100000000000ull);
        sum = touch_all(zyl_pll, zyl_pllend);
      }
      char c = char(sum | 1);
      if (write(ready[1], &c, 1) != 1 || read_byte(done[0]) != 1) _exit(2);
      _exit(0);
    }
    char c;
    if (::read(ready[0], &c, 1) != 1) std::abort();
    state.PauseTiming();
    rollup r = rollup_of(kid);
    total.rss += r.rss, total.pss += r.pss, total.private_bytes += r.private_bytes;
    if (write(done[1], "x", 1) != 1) std::abort();
    int status = 0;
    waitpid(kid, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    state.ResumeTiming();
  }
  double n = double(state.iterations());
  state.counters["rss_bytes"] = total.rss / n;
  state.counters["pss_bytes"] = total.pss / n;
  state.counters["private_bytes"] = total.private_bytes / n;
}

void sizes(benchmark::internal::Benchmark* b) {
  std::vector<int> mbs = {16, 256, 1024};
  if (const char* e = std::getenv("ZYL_PLL_BENCH_MB")) mbs = {std::atoi(e)};
  for (int mb : mbs)
    for (int cold : {0, 1}) b->Args({mb, cold});
}

BENCHMARK(BM_Map)->Apply(sizes)->ArgNames({"mb", "cold"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read)->Apply(sizes)->ArgNames({"mb", "cold"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandLookups)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SecondProcess)->Apply(sizes)->ArgNames({"mb", "read"})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (int mb : {16, 256, 1024}) ::unlink(path_for(mb).c_str());
  if (const char* e = std::getenv("ZYL_PLL_BENCH_MB")) ::unlink(path_for(std::atoi(e)).c_str());
  return 0;
}
