// The C++ halves of call counting and wrappers (call_counting.S): the hook
// function's call, and the lookup of a wrapped function's original code
// vector in fwrap_table, both as the Lisp entry original_fcn_codevec and as
// the frame walker's probe (original_fcn_codevec_probe, a C function).
//
// Invariants:
// - The hook is consumed (its cell set to nil) by the call that reaches it.
// - A table probe visits each key slot at most once: a table without an
//   empty slot ends the probe (nil) instead of spinning.
#include "global_table.h"
#include "kernel/calls/control_cells.h"
#include "kernel/calls/control_support.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/calls/native_entry.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;

namespace {

uint64_t* words(lisp_obj x) { return object_words(x); }

// Long vector: its length and element i (data from word 2).
bool long_vector(lisp_obj v, uint64_t* n) {
  if (!otherp(v)) return false;
  lisp_obj len = words(v)[1];
  if (!fixnump(len) || fixnum_value(len) < 0) return false;
  *n = uint64_t(fixnum_value(len));
  return true;
}

uint32_t function_hash(lisp_obj f) { return uint32_t(words(f)[2] >> 32); }

}  // namespace

// The walker's probe: the code vector `function` had before it was wrapped
// or breakpointed, or nil. Allocates nothing.
extern "C" lisp_obj original_fcn_codevec_probe(lisp_obj nil, lisp_obj function) noexcept {
  lisp_obj table = global_cell(nil, GC_FWRAP_TABLE);
  if (!otherp(table) || !otherp(function)) return nil;
  if (words(table)[7] == make_fixnum(0)) return nil;
  uint64_t n = 0, nv = 0;
  lisp_obj keys = words(table)[1], vals = words(table)[8];
  if (!long_vector(keys, &n) || n < 2 || !long_vector(vals, &nv)) return nil;
  uint64_t m = n - 1;
  uint64_t i = function_hash(function) % m;
  lisp_obj empty = global_cell(nil, GC_EMPTY_MARKER);
  for (uint64_t probes = 0; probes < m; ++probes) {
    lisp_obj k = words(keys)[2 + i];
    if (k == empty) return nil;
    if (k == function) return i < nv ? words(vals)[2 + i] : nil;
    if (++i == m) i = 0;
  }
  return nil;
}

extern "C" {

lisp_obj original_fcn_codevec_body(entry_frame* f, uint64_t, lisp_obj nil) noexcept {
  return original_fcn_codevec_probe(nil, f->nargs() ? f->arg(0) : nil);
}

// count_call with a hook function: rbp (f->symbol) the callee's identity.
// The hook gets (identity, the argument list) in place of the call; its
// values go to the caller.
lisp_obj count_call_hook_body(entry_frame* f, uint64_t tb, lisp_obj nil) noexcept {
  size_t n = f->nargs();
  f->root(0) = nil;
  for (size_t i = n; i-- > 0;) {
    uint64_t c = zyl_calls_allocate(tb, 16, TAG_CONS);
    auto* w = reinterpret_cast<uint64_t*>(c);
    w[0] = f->arg(i);
    w[1] = f->root(0);
    f->root(0) = tagged_reference(c, TAG_CONS);
  }
  lisp_obj hook = global_cell(nil, GC_COUNT_CALL_HOOK);
  global_cell(nil, GC_COUNT_CALL_HOOK) = nil;
  if (n >= 1) f->arg(0) = f->symbol;
  if (n >= 2) f->arg(1) = f->root(0);
  lisp_obj args[2] = {f->symbol, f->root(0)};
  lisp_call_result r{};
  zyl_call_lisp(hook, 2, args, &r);
  if (f->record.continuation != nil) return nil;
  for (int i = 0; i < 4; ++i) f->values[i] = r.values[i];
  f->mv_count = r.carry ? r.rax : make_fixnum(-1);
  return r.values[0];
}

}  // extern "C"
