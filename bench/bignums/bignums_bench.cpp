// Bignum add, subtract, multiply and truncating division with remainder
// beside GMP's mpz_add, mpz_sub, mpz_mul and mpz_tdiv_qr, at 1 to 30 limbs of
// 64 bits, random operands of both signs (division: a dividend of 2n limbs by
// a divisor of n). "ours" is the signed routine as the bignum objects run it:
// the sign rule, the magnitude routine into a fresh result taken from a bump
// area standing in for new space, and the normalisation; GMP writes into
// results it has already grown. Each pair prints the ratio ours/gmp of time
// per operation (processor time, which a loaded machine disturbs less than
// wall time) at the end, marked PASS or over against the goal of 1.5.
// "paired" runs both sides interleaved in one benchmark (its ratio printed
// beside). "entry" is the same operation called from Lisp code of the test
// world through its runtime entry (integer_add, integer_subtract,
// integer_multiply, integer_divide), its results made in the allocation
// world's new space, which its moving collector empties as it fills.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernel/objects/bignum_digits.h"
#include "kernel/objects/bignum_objects.h"
#include "global_table_offsets.h"
#include "tools/testworld/alloc_world.h"
#include "tools/testworld/bignum_code.h"

namespace {

using bigdig::digit;

constexpr size_t kOperands = 64;  // a ring of operand pairs, so branches vary

// A signed magnitude in digits, as a bignum object holds it.
struct num {
  bool negative = false;
  size_t n = 0;
  digit* d = nullptr;
};

// Bump area for results, reset when full: new space without a collector,
// small enough (256 KB) to stay in the second-level cache as a nursery that
// is emptied often does.
class area {
 public:
  area() : store_(1 << 15) {}
  [[gnu::always_inline]] digit* take(size_t digits) {
    size_t words = 1 + bigdig::limbs_of(digits);  // header word + whole limbs
    words += words & 1;                           // 16-byte objects
    if (top_ + words > store_.size()) top_ = 0;
    digit* d = reinterpret_cast<digit*>(store_.data() + top_ + 1);
    top_ += words;
    return d;
  }

 private:
  std::vector<uint64_t> store_;
  size_t top_ = 0;
};

[[gnu::always_inline]] inline num normalised(num r) {
  r.n = bigdig::significant_digits(r.d, r.n);
  return r;
}

[[gnu::always_inline]] inline num add_magnitudes(area& s, bool negative, num a, num b) {
  if (a.n < b.n) std::swap(a, b);
  num r{negative, a.n + 1, s.take(a.n + 1)};
  bigdig::add(r.d, a.d, a.n, b.d, b.n);
  return normalised(r);
}

[[gnu::always_inline]] inline num sub_magnitudes(area& s, bool negative, num a, num b) {
  int c = bigdig::compare(a.d, a.n, b.d, b.n);
  if (c == 0) return {};
  if (c < 0) {
    std::swap(a, b);
    negative = !negative;
  }
  num r{negative, a.n, s.take(a.n)};
  bigdig::sub(r.d, a.d, a.n, b.d, b.n);
  return normalised(r);
}

[[gnu::always_inline]] inline num add(area& s, num a, num b) {
  return a.negative == b.negative ? add_magnitudes(s, a.negative, a, b)
                                  : sub_magnitudes(s, a.negative, a, b);
}
[[gnu::always_inline]] inline num sub(area& s, num a, num b) {
  return a.negative == b.negative ? sub_magnitudes(s, a.negative, a, b)
                                  : add_magnitudes(s, a.negative, a, b);
}
[[gnu::always_inline]] inline num mul(area& s, num a, num b) {
  size_t n = bigdig::product_digits(a.n, b.n);
  num r{a.negative != b.negative, n, s.take(n)};
  bigdig::mul(r.d, a.d, a.n, b.d, b.n);
  return normalised(r);
}
// Quotient and remainder; the divisor is at least 2 digits and below the dividend.
[[gnu::always_inline]] inline std::pair<num, num> divide(area& s, digit* scratch, num a, num b) {
  num u{a.negative, bigdig::dividend_work_digits(a.n), s.take(bigdig::dividend_work_digits(a.n))};
  num q{a.negative != b.negative, bigdig::quotient_digits(a.n, b.n),
        s.take(bigdig::quotient_digits(a.n, b.n))};
  digit* v = bigdig::shift_needed_p(b.d, b.n) ? scratch : b.d;
  bigdig::divmod(q.d, u.d, v, a.d, a.n, b.d, b.n);
  return {normalised(q), normalised(u)};
}

struct operands {
  std::vector<std::vector<uint64_t>> store;
  std::vector<num> xs, ys;
  std::vector<mpz_t> zx, zy;
  operands(size_t xlimbs, size_t ylimbs) : zx(kOperands), zy(kOperands) {
    std::mt19937_64 rng(xlimbs * 100 + ylimbs);
    auto make = [&](size_t limbs, mpz_t z) {
      store.emplace_back(limbs + 1);
      auto& w = store.back();
      for (size_t i = 0; i < limbs; ++i) w[i] = rng();
      w[limbs - 1] |= uint64_t(1) << 63;  // full length
      num r{bool(rng() & 1), 2 * limbs, reinterpret_cast<digit*>(w.data())};
      mpz_init(z);
      mpz_import(z, r.n, -1, 4, 0, 0, r.d);
      if (r.negative) mpz_neg(z, z);
      return r;
    };
    store.reserve(2 * kOperands);
    for (size_t i = 0; i < kOperands; ++i) {
      xs.push_back(make(xlimbs, zx[i]));
      ys.push_back(make(ylimbs, zy[i]));
    }
  }
  ~operands() {
    for (auto& z : zx) mpz_clear(z);
    for (auto& z : zy) mpz_clear(z);
  }
};

enum class op { add, sub, mul, div };

// One operation each way on operand pair i. Ours keeps the results' lengths
// and places (in registers, as a caller would), not the whole records.
struct our_side {
  area s;
  std::vector<digit> scratch;
  explicit our_side(size_t n) : scratch(2 * n + 10) {}
  [[gnu::always_inline]] void run(op o, const num& x, const num& y) {
    auto keep = [](num r) {
      benchmark::DoNotOptimize(r.n);
      benchmark::DoNotOptimize(r.d);
    };
    switch (o) {
      case op::add: keep(add(s, x, y)); break;
      case op::sub: keep(sub(s, x, y)); break;
      case op::mul: keep(mul(s, x, y)); break;
      case op::div: {
        const auto [q, r] = divide(s, scratch.data(), x, y);
        keep(q);
        keep(r);
        break;
      }
    }
  }
};

struct gmp_side {
  mpz_t q, r;
  explicit gmp_side(size_t n) {
    mpz_init2(q, 128 * (2 * n + 2));
    mpz_init2(r, 128 * (2 * n + 2));
  }
  ~gmp_side() {
    mpz_clear(q);
    mpz_clear(r);
  }
  [[gnu::always_inline]] void run(op o, mpz_srcptr x, mpz_srcptr y) {
    switch (o) {
      case op::add: mpz_add(q, x, y); break;
      case op::sub: mpz_sub(q, x, y); break;
      case op::mul: mpz_mul(q, x, y); break;
      case op::div: mpz_tdiv_qr(q, r, x, y); break;
    }
    benchmark::DoNotOptimize(q);
  }
};

size_t dividend_limbs(op o, size_t n) { return o == op::div ? 2 * n : n; }

void ours(benchmark::State& state, op o) {
  const size_t n = size_t(state.range(0));
  operands v(dividend_limbs(o, n), n);
  our_side side(n);
  size_t i = 0;
  for (auto _ : state) {
    side.run(o, v.xs[i], v.ys[i]);
    i = (i + 1) % kOperands;
  }
}

void gmp(benchmark::State& state, op o) {
  const size_t n = size_t(state.range(0));
  operands v(dividend_limbs(o, n), n);
  gmp_side side(n);
  size_t i = 0;
  for (auto _ : state) {
    side.run(o, v.zx[i], v.zy[i]);
    i = (i + 1) % kOperands;
  }
}

// Both sides interleaved: each iteration runs the ring of operand pairs
// through ours, then through GMP, four times each, timing the last three
// passes of each by the time-stamp counter (the first brings that side's
// operands back into the cache, as a separate run keeps them). The ratio is
// that of the two sides' median times, so that a stretch the machine's load
// interrupted counts on neither side. Shown beside the separate runs'
// figure: the two may differ by more than the load explains (the sides
// share caches and predictors differently), so neither replaces the other.
void paired(benchmark::State& state, op o) {
  constexpr int kPasses = 4;
  const size_t n = size_t(state.range(0));
  operands v(dividend_limbs(o, n), n);
  our_side a(n);
  gmp_side b(n);
  std::vector<uint64_t> ta, tb;
  for (auto _ : state) {
    uint64_t t = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
      if (pass == 1) t = __rdtsc();
      for (size_t i = 0; i < kOperands; ++i) a.run(o, v.xs[i], v.ys[i]);
    }
    ta.push_back(__rdtsc() - t);
    for (int pass = 0; pass < kPasses; ++pass) {
      if (pass == 1) t = __rdtsc();
      for (size_t i = 0; i < kOperands; ++i) b.run(o, v.zx[i], v.zy[i]);
    }
    tb.push_back(__rdtsc() - t);
  }
  auto median = [](std::vector<uint64_t>& t) {
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return double(t[t.size() / 2]);
  };
  if (ta.empty()) return;
  // Time-stamp ticks per operation of each side, and their ratio.
  const double ops = double(kPasses - 1) * kOperands;
  const double ma = median(ta), mb = median(tb);
  state.counters["ours_ticks"] = ma / ops;
  state.counters["gmp_ticks"] = mb / ops;
  state.counters["ratio"] = ma / mb;
}

lisp_obj world_integer(const num& x) {
  uint64_t* s = tw::AllocWorld::get().world().allocate(8 + 4 * x.n);
  const lisp_obj b = lisp::tagged_reference(uint64_t(s), lisp::TAG_OTHER);
  bignum::set_header(b, x.negative, x.n);
  std::memcpy(bignum::digits(b), x.d, 4 * x.n);
  return b;
}

void entry(benchmark::State& state, op o) {
  const size_t n = size_t(state.range(0));
  operands v(dividend_limbs(o, n), n);
  tw::World& w = tw::AllocWorld::get().world();
  const unsigned slot = o == op::add ? 88 : o == op::sub ? 89 : o == op::mul ? 90 : 91;
  const lisp_obj loop = w.function(TW_RANGE(tw_bench_entry),
                                   {lisp_obj(lisp::make_fixnum(RUNTIME_ENTRY_SLOT_OFFSET(slot)))});
  std::vector<lisp_obj> xs, ys;
  for (size_t i = 0; i < kOperands; ++i) {
    xs.push_back(world_integer(v.xs[i]));
    ys.push_back(world_integer(v.ys[i]));
  }
  constexpr int64_t kCalls = 256;
  size_t i = 0;
  for (auto _ : state) {
    tw::call(loop, {lisp::make_fixnum(kCalls), xs[i], ys[i]});
    i = (i + 1) % kOperands;
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["per_call"] = benchmark::Counter(
      double(state.iterations() * kCalls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void limbs(benchmark::internal::Benchmark* b) {
  for (int n : {1, 2, 4, 8, 16, 30}) b->Arg(n);
}

#define PAIR(name, o)                                                       \
  BENCHMARK_CAPTURE(paired, name, o)->Name(#name "/paired")->Apply(limbs); \
  BENCHMARK_CAPTURE(ours, name, o)->Name(#name "/ours")->Apply(limbs);     \
  BENCHMARK_CAPTURE(gmp, name, o)->Name(#name "/gmp")->Apply(limbs);       \
  BENCHMARK_CAPTURE(entry, name, o)->Name(#name "/entry")->Apply(limbs);
PAIR(add, op::add)
PAIR(sub, op::sub)
PAIR(mul, op::mul)
PAIR(tdiv_qr, op::div)

// Console output as usual, then one line per operation and size: ours/gmp
// of processor time per operation in the separate runs (else, when only the
// interleaved run ran, its ratio), marked PASS when within the goal (1.5)
// and "over" when not, with the interleaved ratio and entry/gmp beside it. With repetitions the lines
// are those of the median (the goal's figure); without, of the single run.
constexpr double kGoal = 1.5;

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.run_type != Run::RT_Aggregate && r.repetitions > 1) continue;
      // op/side/limbs
      const std::string name = r.run_name.str();
      const auto s1 = name.find('/'), s2 = name.rfind('/');
      if (s1 == std::string::npos || s1 == s2) continue;
      const std::string op = name.substr(0, s1);
      const int limbs = std::stoi(name.substr(s2 + 1));
      const std::string side = name.substr(s1 + 1, s2 - s1 - 1);
      names_[order(op)] = op;
      times_[{order(op), limbs}];
      if (side == "paired") {
        const auto c = r.counters.find("ratio");
        if (c != r.counters.end()) paired_[{order(op), limbs}] = c->second.value;
        continue;
      }
      // The entry loop makes 256 calls per iteration.
      times_[{order(op), limbs}][side] = r.GetAdjustedCPUTime() / (side == "entry" ? 256.0 : 1.0);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");  // past the console's last colour code
    int over = 0, shown = 0;
    for (const auto& [key, t] : times_) {
      const auto a = t.find("ours"), b = t.find("gmp"), e = t.find("entry");
      const auto p = paired_.find(key);
      const bool separate = a != t.end() && b != t.end();
      if (!separate && p == paired_.end()) continue;
      // The separate runs' figure when they ran, else the interleaved one.
      const double ratio = separate ? a->second / b->second : p->second;
      std::printf("ratio %-7s %2d limbs  ours/gmp = %.2f  %-4s", names_[key.first].c_str(),
                  key.second, ratio, ratio <= kGoal ? "PASS" : "over");
      if (p != paired_.end() && separate) std::printf("   interleaved = %.2f", p->second);
      if (e != t.end() && b != t.end()) std::printf("   entry/gmp = %.2f", e->second / b->second);
      std::printf("\n");
      ++shown;
      over += ratio > kGoal;
    }
    if (shown) std::printf("goal ours/gmp <= %.1f: %d of %d within\n", kGoal, shown - over, shown);
  }

 private:
  static int order(const std::string& op) {
    return op == "add" ? 0 : op == "sub" ? 1 : op == "mul" ? 2 : 3;
  }
  std::map<std::pair<int, int>, std::map<std::string, double>> times_;
  std::map<std::pair<int, int>, double> paired_;
  std::map<int, std::string> names_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
