#!/usr/bin/env bash
# Runs diag_target under gdb -batch and checks what the debugger commands
# print: the frames, moves, objects, the event log and the referrer search,
# and that the inferior took no signal.
set -uo pipefail
target=$1 script=$2
out=$(gdb -batch -nx -x "$script" "$target" 2>&1)
fail=0
expect() {
  if ! grep -qF -- "$1" <<<"$out"; then echo "missing: $1"; fail=1; fi
}
expect ": (diag-outer 1 \"ab\" (1 2 3))"
expect ": (diag-middle 1 \"ab\" (1 2 3))"
expect ": (diag-inner 1 \"ab\" (1 2 3))"
expect "========="
expect "Can't go up 99 - going up"
expect "\"target\""
expect "42"
expect "(1 2 3)"
expect "<bad object: 0x13>"
expect "<bad object: 0x12>"
expect "<bad object: 0xdead0000000002>"
expect "<bad object: 0x7fff00000012>"
expect "A"
expect "Printing the last 3 entries of 3"
expect "<test suite log entry 2>"
expect "**done"
expect "referrers 602 then 0"
expect "diag_target done ok"
if grep -q "received signal" <<<"$out"; then echo "the inferior took a signal"; fail=1; fi
if [ $fail -ne 0 ]; then echo "$out"; fi
exit $fail
