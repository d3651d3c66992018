// Fasl load rate beside read() of the same file in 4 KB pieces: a
// code-heavy fasl (4 KB code vectors set into functions), a data-heavy one
// (strings, lists, general vectors), a symbol-heavy one (boot mode: every
// symbol through the start-up oblist), one whose items sit in a dropped
// symchk section, and the reader alone over the data-heavy one (no heap).
// Each reports its bytes per second and its ratio to read(): the processor
// time of the reads over that of the loads, taken in turns.
#include <fcntl.h>
#include <unistd.h>

#include <time.h>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/fasl/cold_build_start.h"
#include "kernel/fasl/fasl_scan.h"
#include "tests/kernel/os/descriptors/descriptor_table.h"
#include "tools/fasl/fasl_writer.h"
#include "tools/testworld/alloc_world.h"

using faslw::fasl_writer;
namespace op = faslw::op;

namespace {

std::string write_temp(const std::vector<uint8_t>& b, const char* tag) {
  std::string path = std::string("/tmp/fasl_bench_") + tag + "_" + std::to_string(getpid()) + ".fasl";
  faslw::write_file(path, b);
  return path;
}

// Seconds of this thread's processor time (user and system): the ratios
// hold on a busy machine, where wall time measures the other processes.
double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<uint8_t> code_heavy() {
  std::vector<uint8_t> code(4096, 0x90);
  fasl_writer w;
  w.header(1).this_machine();
  for (int i = 0; i < 256; ++i)
    w.function(op::new_wfunction, 0).code_vector(code, uint32_t(i)).opcode(op::setcode).opcode(op::wf_pop);
  w.done();
  return w.take();
}

std::vector<uint8_t> data_heavy() {
  fasl_writer w;
  w.header(1).this_machine();
  for (int i = 0; i < 4000; ++i) {
    w.string("a string of some forty characters, more or less").fixnum(i).character('c');
    w.nil().t().vector(2, 0x70).list(4).opcode(op::wf_pop);
  }
  w.done();
  return w.take();
}

std::vector<uint8_t> symbol_heavy() {
  fasl_writer w;
  w.header(1).this_machine();
  for (int i = 0; i < 8000; ++i) {
    w.symbol("symbol-number-" + std::to_string(i % 2000), 5).opcode(op::wf_pop);
  }
  w.done();
  return w.take();
}

// The data-heavy items inside a cross-reference section that is dropped.
std::vector<uint8_t> symchk_dropped() {
  fasl_writer w;
  w.header(1).this_machine().begin_symchk(0x78);
  for (int i = 0; i < 4000; ++i) {
    w.string("a string of some forty characters, more or less").fixnum(i).character('c');
    w.nil().t().vector(2, 0x70).list(4).opcode(op::wf_pop);
  }
  w.opcode(op::end_symchk).done();
  return w.take();
}

// Seconds of processor time to read the whole file in 4 KB pieces.
double read_seconds(const std::string& path) {
  double start = cpu_now();
  int fd = open(path.c_str(), O_RDONLY);
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
  return cpu_now() - start;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double total(const std::vector<double>& v) {
  double t = 0;
  for (double x : v) t += x;
  return t;
}

// Loads and reads of the same file alternate, after an untimed one of each
// (warm page cache, nursery pages touched), so both see the same machine.
// The ratio is of the total times: the collections the loads cause are part
// of loading. ratio_of_medians leaves out the loads that collected.
void report(benchmark::State& state, size_t bytes, const std::vector<double>& load,
            const std::vector<double>& read) {
  state.counters["MB_per_s"] = double(bytes * load.size()) / total(load) / 1e6;
  state.counters["read_MB_per_s"] = double(bytes * read.size()) / total(read) / 1e6;
  state.counters["ratio_to_read"] = total(read) / total(load);
  state.counters["ratio_of_medians"] = median(read) / median(load);
}

constexpr uint64_t kNurseryBytes = 8 << 20;
// A load here allocates 0.6 MB (symbol-heavy) to 1.1 MB (code-heavy), or
// nothing (the dropped symchk section): 48 loads write both nursery halves
// at least once.
constexpr int kWarmLoads = 48;

// isolated: the isolated code-vector mode (every fasl read three times,
// its code vectors carved from two parents); else the normal mode.
void load_file(benchmark::State& state, std::vector<uint8_t> (*make)(), const char* tag,
               bool isolated = false) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  uint64_t& mode = aw.world().cell(0xfb9);
  uint64_t saved_mode = mode;
  mode = lisp::make_fixnum(isolated ? 1 : 0);
  aw.set_protect_vacated(false);
  // A nursery of 8 MB, reused after each collection as a running world's
  // new space is: the figures measure the loader, not first-touch faults.
  aw.set_budget_cap(kNurseryBytes);
  descriptor_table table;
  std::vector<uint8_t> b = make();
  std::string path = write_temp(b, tag);
  std::vector<double> load, reads;
  read_seconds(path);
  // Untimed loads until both halves of the nursery have been written at
  // least once: a running world's new space has no first-touch faults.
  // The isolated mode's code vectors are old (carved from old-space parents),
  // which only a global collection gives back: fewer loads, so old space
  // holds them all; the nursery sees little of them.
  for (int i = 0; i < (isolated ? 2 : kWarmLoads); ++i)
    if (rs_load_fasl_name(path.c_str(), lisp_obj(lisp::TAG_NIL), 0, 0) != 0) state.SkipWithError("load failed");
  for (auto _ : state) {
    double start = cpu_now();
    int64_t r = rs_load_fasl_name(path.c_str(), lisp_obj(lisp::TAG_NIL), 0, 0);
    load.push_back(cpu_now() - start);
    if (r != 0) state.SkipWithError("load failed");
    state.PauseTiming();
    reads.push_back(read_seconds(path));
    state.ResumeTiming();
  }
  aw.set_budget_cap(0);
  mode = saved_mode;
  report(state, b.size(), load, reads);
  unlink(path.c_str());
}

void BM_LoadCodeHeavy(benchmark::State& state) { load_file(state, code_heavy, "code"); }
void BM_LoadDataHeavy(benchmark::State& state) { load_file(state, data_heavy, "data"); }
void BM_LoadCodeHeavyIsolated(benchmark::State& state) { load_file(state, code_heavy, "isolated", true); }

// Boot mode with a start-up oblist of 29207 entries, as a cold build has.
void BM_LoadSymbolHeavy(benchmark::State& state) {
  tw::World& w = tw::AllocWorld::get().world();
  uint64_t oblist = w.cell(0x991), boot = w.cell(0xaf9);
  lisp_obj t = tw::call1(w.entry_relay(40), {lisp::make_fixnum(29207), lisp::make_fixnum(0),
                                             lisp::make_fixnum(0x70), w.t(), w.nil()});
  w.cell(0x991) = t;
  w.cell(0xaf9) = 1;
  load_file(state, symbol_heavy, "symbol");
  w.cell(0x991) = oblist;
  w.cell(0xaf9) = boot;
}

// *load-xref-info* (cell nil - 0x3d9) names a symbol whose value is nil.
void BM_LoadSymchkDropped(benchmark::State& state) {
  tw::World& w = tw::AllocWorld::get().world();
  uint64_t saved = w.cell(0x3d9);
  lisp_obj s = w.symbol();
  *reinterpret_cast<lisp_obj*>((s & ~uint64_t{15}) - 0x10 + 8) = w.nil();
  w.cell(0x3d9) = s;
  load_file(state, symchk_dropped, "symchk");
  w.cell(0x3d9) = saved;
}

void BM_ReaderOnlyDataHeavy(benchmark::State& state) {
  std::vector<uint8_t> b = data_heavy();
  std::string path = write_temp(b, "reader");
  std::vector<double> load, reads;
  read_seconds(path);
  for (auto _ : state) {
    double start = cpu_now();
    fasl_memory_source in({b.data(), b.size()});
    fasl_visitor v;
    benchmark::DoNotOptimize(fasl_read(in, {}, v));
    load.push_back(cpu_now() - start);
    state.PauseTiming();
    reads.push_back(read_seconds(path));
    state.ResumeTiming();
  }
  report(state, b.size(), load, reads);
  unlink(path.c_str());
}

}  // namespace

BENCHMARK(BM_LoadCodeHeavy)->Iterations(41)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCodeHeavyIsolated)->Iterations(11)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDataHeavy)->Iterations(41)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSymbolHeavy)->Iterations(41)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSymchkDropped)->Iterations(41)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderOnlyDataHeavy)->Iterations(41)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
// The load average goes with the figures: they are processor times, but a
// busy machine still shares caches and memory bandwidth.
int main(int argc, char** argv) {
  double avg[3] = {0, 0, 0};
  if (getloadavg(avg, 3) == 3) std::printf("load average: %.2f, %.2f, %.2f\n", avg[0], avg[1], avg[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (getloadavg(avg, 3) == 3) std::printf("load average: %.2f, %.2f, %.2f\n", avg[0], avg[1], avg[2]);
  return 0;
}
