// The math library and the UTF-8 codec beside their peers in one run: the C
// library's libm and ICU's converters on the same inputs. Each pair is timed
// as two benchmarks, and the ratio (ours / peer, time per item) is printed at
// the end.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernel/objects/math_library.h"
#include "kernel/objects/utf8_codec.h"

namespace {

// The fixed seed gives both halves of a pair the same 4096 values. They are uniform in value, not
// in exponent: between 1e-300 and 1e300 about nine draws in ten exceed 1e299. The range is
// half-open, so hi itself is not meant to be drawn.
std::vector<double> arguments(double lo, double hi) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(4096);
  for (double& x : v) x = u(rng);
  return v;
}

// Both sides are called through a pointer, so neither is inlined.
void run_math(benchmark::State& state, double (*f)(double), double lo, double hi) {
  const std::vector<double> xs = arguments(lo, hi);
  // One iteration is a pass over the whole array, so the printed time is per 4096 calls; the item
  // count below turns it into a rate per call.
  for (auto _ : state) {
    double acc = 0;
    // Summing uses each result, and DoNotOptimize keeps the sum alive; otherwise the calls could
    // be dropped as dead code.
    for (double x : xs) acc += f(x);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(xs.size()));
}

// std::exp and its siblings are overloaded; these wrappers give run_math one plain double(double)
// address for each.
double libm_exp(double x) { return std::exp(x); }
double libm_log(double x) { return std::log(x); }
double libm_acosh(double x) { return std::acosh(x); }
double libm_asinh(double x) { return std::asinh(x); }
double libm_atanh(double x) { return std::atanh(x); }

// Both halves of a pair need equal bounds and names that differ only after the last slash, which
// is where RatioReporter splits them.
BENCHMARK_CAPTURE(run_math, exp/ours, lisp_exp, -700.0, 700.0);
BENCHMARK_CAPTURE(run_math, exp/peer, libm_exp, -700.0, 700.0);
BENCHMARK_CAPTURE(run_math, log/ours, lisp_log, 1e-300, 1e300);
BENCHMARK_CAPTURE(run_math, log/peer, libm_log, 1e-300, 1e300);
BENCHMARK_CAPTURE(run_math, acosh/ours, lisp_acosh, 1.0, 1e6);
BENCHMARK_CAPTURE(run_math, acosh/peer, libm_acosh, 1.0, 1e6);
BENCHMARK_CAPTURE(run_math, asinh/ours, lisp_asinh, -1e6, 1e6);
BENCHMARK_CAPTURE(run_math, asinh/peer, libm_asinh, -1e6, 1e6);
BENCHMARK_CAPTURE(run_math, atanh/ours, lisp_atanh, -1.0, 1.0);
BENCHMARK_CAPTURE(run_math, atanh/peer, libm_atanh, -1.0, 1.0);

// A text of mixed one-, two- and three-byte characters, as names and strings
// in fasl files are: mostly ASCII.
std::vector<uint16_t> sample_text() {
  std::mt19937_64 rng(11);
  std::vector<uint16_t> s(1 << 16);
  for (uint16_t& u : s) {
    const unsigned r = rng() % 100;
    // 85% are 0x20 to 0x7e (one byte), 10% 0xa0 to 0x69f (two), 5% 0x3000 to 0x7fff (three): about
    // 1.2 bytes per unit. No surrogates occur, so each unit is a whole character.
    u = static_cast<uint16_t>(r < 85 ? 0x20 + rng() % 0x5f : r < 95 ? 0xa0 + rng() % 0x600
                                                                    : 0x3000 + rng() % 0x5000);
  }
  return s;
}

void decode_ours(benchmark::State& state) {
  const std::vector<uint16_t> text = sample_text();
  // A 16-bit unit needs at most three UTF-8 bytes, so this holds any text; the next line cuts it
  // to the encoded length.
  std::vector<uint8_t> bytes(3 * text.size());
  bytes.resize(fat_to_utf8(text.data(), bytes.data(), text.size(), bytes.size()));
  std::vector<uint16_t> out(text.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(utf8_to_unicode(out.data(), out.size(), bytes.data(), bytes.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void decode_peer(benchmark::State& state) {
  const std::vector<uint16_t> text = sample_text();
  std::vector<uint8_t> bytes(3 * text.size());
  // The peer's input also comes from our encoder, so both decoders read identical bytes.
  bytes.resize(fat_to_utf8(text.data(), bytes.data(), text.size(), bytes.size()));
  std::vector<UChar> out(text.size());
  for (auto _ : state) {
    int32_t n = 0;
    // Reset on each pass, because ICU functions return at once when handed a failure code.
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &n,
                  reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size()),
                  &err);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void encode_ours(benchmark::State& state) {
  const std::vector<uint16_t> text = sample_text();
  // Kept at worst-case size, since each pass encodes into it afresh.
  std::vector<uint8_t> bytes(3 * text.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(fat_to_utf8(text.data(), bytes.data(), text.size(), bytes.size()));
  // Counts 16-bit units, whereas the decoders report UTF-8 bytes.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void encode_peer(benchmark::State& state) {
  const std::vector<uint16_t> text = sample_text();
  std::vector<char> bytes(3 * text.size());
  for (auto _ : state) {
    int32_t n = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8(bytes.data(), static_cast<int32_t>(bytes.size()), &n,
                reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                &err);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(decode_ours)->Name("utf8_decode/ours");
BENCHMARK(decode_peer)->Name("utf8_decode/peer");
BENCHMARK(encode_ours)->Name("utf8_encode/ours");
BENCHMARK(encode_peer)->Name("utf8_encode/peer");

// Console output as usual, plus one line per pair: time of ours / time of peer.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      const auto slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      // "run_math/exp/ours" is stored as times_["run_math/exp"]["ours"]. The value is time per
      // iteration, and a later run of the same name replaces it.
      times_[name.substr(0, slash)][name.substr(slash + 1)] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [pair, t] : times_) {
      const auto ours = t.find("ours"), peer = t.find("peer");
      // A filter may have run only one half of a pair; then no ratio is printed. A ratio of 0.50
      // means ours takes half the peer's time.
      if (ours != t.end() && peer != t.end())
        std::printf("ratio %-12s ours/peer time = %.2f\n", pair.c_str(),
                    ours->second / peer->second);
    }
  }

 private:
  // Ordered by pair name, so the ratios print alphabetically, not in run order.
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Calls the reporter's Finalize after the last benchmark, which prints the ratios.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
