#!/usr/bin/env bash
# Builds everything and starts a sample session with the launcher.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/build.sh" "$here/build" -DZYL_TESTS=OFF -DZYL_BENCH=OFF
exec "$here/build/bin/lisp" "$@"
