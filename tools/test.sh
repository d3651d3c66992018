#!/usr/bin/env bash
# Builds from scratch-or-incrementally and runs every test. With ZYL_TSAN=1 (the
# default under CI when time allows) also builds the thread-sanitizer tree and
# runs the tests labelled for it, and the stress tree (every allocation slow
# path collects, the heap verifier runs around every collection) for the
# collector's tests, labelled gc.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/build.sh" "$here/build"
ctest --test-dir "$here/build" --output-on-failure -j "$(nproc)" --timeout 600
if [ "${ZYL_TSAN:-0}" = 1 ]; then
  "$here/tools/build.sh" "$here/build-tsan" -DZYL_SANITIZE=thread -DZYL_BENCH=OFF
  TSAN_OPTIONS="suppressions=$here/tools/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$here/build-tsan" --output-on-failure -j "$(nproc)" -L tsan --timeout 900
  # Only what the collector's tests need, to keep CI time down.
  cmake -S "$here" -B "$here/build-stress" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZYL_STRESS=ON -DZYL_BENCH=OFF >/dev/null
  cmake --build "$here/build-stress" -j "$(nproc)" --target tests/kernel/gc/all tests/kernel/alloc/all \
    tests/kernel/objects/bignum/all tests/kernel/calls/control/all foreign_call_test \
    heap_queries_threads_test
  ctest --test-dir "$here/build-stress" --output-on-failure -j "$(nproc)" -L gc --timeout 900
fi
