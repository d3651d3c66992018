#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing
# (as root; a machine that has them all needs no rights).
set -euo pipefail
pkgs="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      libssl-dev openssl libgmp-dev libmpfr-dev libicu-dev libffi-dev gdb tmux"
missing=""
for p in $pkgs; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq $missing
fi
