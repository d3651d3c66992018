#!/usr/bin/env bash
# Builds everything and starts a sample session with the launcher. With no
# words it runs a cold build with verbose start-up; any words given are passed
# to `lisp` as they are.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/build.sh" "$here/build" -DZYL_TESTS=OFF -DZYL_BENCH=OFF
[ $# -gt 0 ] || set -- -! -build
echo "== lisp $*"
status=0
"$here/build/bin/lisp" "$@" </dev/null || status=$?
echo "== lisp exited with status $status"
