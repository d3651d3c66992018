#!/usr/bin/env bash
# Builds everything and runs the sample session: the sample world is
# written (build/sample/files.bu), cold built from its fasl (with one global
# collection, its phase lines shown by -fg p), saved as an
# image, restored mapped, read and moved to another place, and a truncated
# copy is refused. With
# words, they are passed to `lisp` as they are instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/.ci/install.sh"
"$here/tools/build.sh" "$here/build" -DZYL_TESTS=OFF -DZYL_BENCH=OFF
lisp="$here/build/bin/lisp"

run() {
  echo "== $*"
  local status=0
  "$@" </dev/null || status=$?
  echo "== exited with status $status"
}

if [ $# -gt 0 ]; then
  run "$lisp" "$@"
  exit 0
fi

world="$here/build/sample"
rm -rf "$world"
mkdir -p "$world"
"$here/build/bin/make_sample_world" "$world"
cd "$world"
run "$lisp" -! -build -B "$world/files.bu" -fg p
run "$lisp" -! -I sample.hpi
run "$lisp" -! -Im sample.hpi
run env ZYLHEAPRELOCDEBUG=1 ZYL_STARTUP_DEBUG=1 "$lisp" -! -I sample.hpi
head -c 200000 sample.hpi > truncated.hpi
run "$lisp" -! -I truncated.hpi
