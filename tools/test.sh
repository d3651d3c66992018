#!/usr/bin/env bash
# Builds from scratch-or-incrementally and runs every test. With ZYL_TSAN=1 (the
# default under CI when time allows) also builds the thread-sanitizer tree and
# runs the tests labelled for it, and the stress tree (every allocation slow
# path collects, the heap verifier runs around every collection) for the
# collector's tests, labelled gc. The sanitizer tree builds only the programs
# its labelled tests run, found in the full tree's test list; the run fails
# when a labelled test of the full tree is missing from it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/build.sh" "$here/build"
ctest --test-dir "$here/build" --output-on-failure -j "$(nproc)" --timeout 600

# The programs under build/bin that the tests labelled $1 run.
label_targets() {
  ctest --test-dir "$here/build" -N -L "$1" --show-only=json-v1 |
    grep -o "\"[^\"]*$here/build/bin/[A-Za-z0-9_.+-]*\"" |
    sed -e 's|.*/bin/||' -e 's|"$||' | sort -u
}
label_tests() {  # tree label; parameter dumps (addresses) left out of the names
  ctest --test-dir "$1" -N -L "$2" | sed -n 's/^ *Test *#[0-9]*: //p' |
    sed -e 's/ *# GetParam().*//' -e 's/[0-9]*-byte object <[^>]*>/object/' | sort
}
# Configures tree $1 with the extra arguments, builds the programs of label
# $2 and checks that every test with that label is there.
build_for_label() {
  local tree=$1 label=$2
  shift 2
  cmake -S "$here" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  # shellcheck disable=SC2046
  cmake --build "$tree" -j "$(nproc)" --target $(label_targets "$label")
  if ! diff <(label_tests "$here/build" "$label") <(label_tests "$tree" "$label") >&2; then
    echo "tests labelled $label are missing from $tree (lines marked <)" >&2
    exit 1
  fi
}

# A fresh tree borrows the full tree's test times, just measured, so CTest
# starts its longest tests first instead of leaving one to run alone at the end.
borrow_costs() {
  local from=$here/build/Testing/Temporary/CTestCostData.txt
  local to=$1/Testing/Temporary/CTestCostData.txt
  if [ -f "$from" ] && [ ! -f "$to" ]; then
    mkdir -p "$(dirname "$to")"
    cp "$from" "$to"
  fi
}

if [ "${ZYL_TSAN:-0}" = 1 ]; then
  # These two trees precompile GoogleTest's header (ZYL_TEST_PCH); the
  # ordinary tree above does not, so it still catches a missing include.
  build_for_label "$here/build-tsan" tsan -DZYL_SANITIZE=thread -DZYL_BENCH=OFF -DZYL_TEST_PCH=ON
  borrow_costs "$here/build-tsan"
  TSAN_OPTIONS="suppressions=$here/tools/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$here/build-tsan" --output-on-failure -j "$(nproc)" -L tsan --timeout 900
  # Only what the collector's own tests need, to keep CI time down.
  cmake -S "$here" -B "$here/build-stress" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZYL_STRESS=ON -DZYL_BENCH=OFF -DZYL_TEST_PCH=ON >/dev/null
  cmake --build "$here/build-stress" -j "$(nproc)" --target tests/kernel/gc/all tests/kernel/alloc/all \
    tests/kernel/objects/bignum/all tests/kernel/calls/control/all foreign_call_test \
    heap_queries_threads_test cons_store_stress_test
  borrow_costs "$here/build-stress"
  ctest --test-dir "$here/build-stress" --output-on-failure -j "$(nproc)" -L gc --timeout 900
fi
