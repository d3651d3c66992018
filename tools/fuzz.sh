#!/usr/bin/env bash
# Builds the libFuzzer targets of the pure library's and code storage's
# readers with clang (AddressSanitizer, coverage over the whole kernel) in
# build-fuzz, writes our writers' seeds as their first corpora, and runs each
# target for a bounded time. Usage: tools/fuzz.sh [seconds per target, 60]
# [targets...]. Crashes are left as build-fuzz/fuzz/<target>/crash-*; the
# exit status is non-zero when any target failed. Not part of CI (a clang
# tree of the kernel costs more than CI's budget); the seeds and their
# mutations are replayed in CTest by pll_fuzz_seeds_test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(pll strfile dumpfile codefile)
dir=$here/build-fuzz
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DZYL_SANITIZE=address -DZYL_BENCH=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" -j "${ZYL_FUZZ_JOBS:-$(nproc)}" --target pll_fuzz_seeds_test \
  $(printf '%s_fuzz ' "${targets[@]}")
ZYL_FUZZ_SEED_DIR=$dir/fuzz/seeds "$dir/bin/pll_fuzz_seeds_test" >/dev/null
status=0
for t in "${targets[@]}"; do
  work=$dir/fuzz/$t
  mkdir -p "$work/corpus"
  echo "== $t: ${seconds}s"
  (cd "$work" && ASAN_OPTIONS=detect_leaks=0 "$dir/bin/${t}_fuzz" -max_total_time="$seconds" \
     -print_final_stats=1 corpus "$dir/fuzz/seeds/$t" 2>"$work/log") || { status=1; tail -40 "$work/log"; }
  grep -E "stat::number_of_executed_units|stat::new_units_added" "$work/log" || true
done
exit $status
