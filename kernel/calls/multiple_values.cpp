// The C++ halves of the multiple-value entries (multiple_values.S): the
// paths that allocate a values vector, a grown package or a list, and
// set_values for any count.
//
// Invariants:
// - Values 5 and up are read from the thread's vector only after every
//   allocation of the entry, or from a vector detached with its count in
//   slot 0 and kept in a root word: the scavenger clears the thread's vector
//   and copies any other values vector only up to its count.
// - Registers that hold no value (beyond the count) are never stored into a
//   vector.
#include <cstdio>
#include <cstdlib>

#include "global_table.h"
#include "kernel/alloc/new_space.h"
#include "kernel/calls/control_cells.h"
#include "kernel/calls/control_support.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/calls/native_entry.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;
using control::mv_slot;
using control::mv_slots;
using control::tb_word;

extern "C" {
extern __thread uint64_t lisp_thread_block_slot __attribute__((tls_model("initial-exec")));
}

namespace control {

bool mv_vector_p(lisp_obj v) {
  return otherp(v) && header_type(object_words(v)[0]) == TYPE_MV_VECTOR;
}

lisp_obj make_mv_vector(uint64_t tb, uint64_t slots, lisp_obj nil) {
  uint64_t bytes = 0;
  if (!gs_checked_size(8, slots, 8, &bytes)) control_fatal("values vector too large");
  uint64_t p = gs_allocate_prefix(tb, bytes, kPrefixNeverTenure);
  if (p == 0) control_fatal("values vector too large");
  lisp_obj v = prefix_reference(p);
  uint64_t* w = object_words(v);
  w[0] = make_short_vector_header(TYPE_MV_VECTOR, slots);
  w[1] = make_fixnum(0);
  for (uint64_t k = 1; k < slots; ++k) w[1 + k] = nil;
  return v;
}

void control_fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace control

namespace {

lisp_obj& thread_mv(uint64_t tb) { return tb_word(tb, THREAD_BLOCK_MV_VECTOR_OFFSET); }

bool has_room(uint64_t tb, size_t n) {
  lisp_obj v = thread_mv(tb);
  return control::mv_vector_p(v) && mv_slots(v) > n;
}

// Values 5 and up into the thread's vector, which has room.
void spill_tail(uint64_t tb, const lisp_obj* vs, size_t n) {
  lisp_obj v = thread_mv(tb);
  for (size_t k = 5; k <= n; ++k) mv_slot(v, k) = vs[k - 1];
}

void set_head(entry_frame* f, const lisp_obj* vs, size_t n, lisp_obj nil) {
  for (size_t i = 0; i < 4; ++i) f->values[i] = i < n ? vs[i] : nil;
  f->mv_count = make_fixnum(int64_t(n));
}

// Detach the thread's vector with the count of the values it carries in
// slot 0, rooted in root word k; nil when there is none.
lisp_obj detach_values(entry_frame* f, uint64_t tb, size_t n, unsigned k, lisp_obj nil) {
  lisp_obj v = thread_mv(tb);
  if (!control::mv_vector_p(v)) {
    f->root(k) = nil;
    return nil;
  }
  mv_slot(v, 0) = make_fixnum(int64_t(n));
  thread_mv(tb) = mv_slot(v, 1);
  f->root(k) = v;
  return v;
}

void reattach_values(entry_frame* f, uint64_t tb, unsigned k, lisp_obj nil) {
  lisp_obj v = f->root(k);
  if (v == nil) return;
  mv_slot(v, 1) = thread_mv(tb);
  thread_mv(tb) = v;
  f->root(k) = nil;
}

// Value i (1-based) of the entry's incoming values: 1-4 in the spilled
// argument words, 5 on in the detached vector.
lisp_obj incoming_value(entry_frame* f, lisp_obj detached, size_t i) {
  return i <= 4 ? f->arg(i - 1) : mv_slot(detached, i);
}

size_t incoming_count(entry_frame* f) {
  int64_t n = fixnum_value(f->arg_count);
  return n < 0 ? 0 : size_t(n);
}

}  // namespace

void reserve_values(uint64_t tb, size_t n, lisp_obj nil) {
  if (n <= 4 || has_room(tb, n)) return;
  lisp_obj v = control::make_mv_vector(tb, (n > 20 ? n : 20) + 1, nil);
  thread_mv(tb) = v;
}

void set_values(entry_frame* f, uint64_t tb, const lisp_obj* vs, size_t n, lisp_obj nil) {
  reserve_values(tb, n, nil);
  if (n > 4) spill_tail(tb, vs, n);
  set_head(f, vs, n, nil);
}

void set_values_beyond_four(entry_frame* f, const lisp_obj* vs, size_t n, lisp_obj nil) {
  uint64_t tb = lisp_thread_block_slot;
  if (!has_room(tb, n))
    control::control_fatal("set_values: more than four values without reserve_values");
  spill_tail(tb, vs, n);
  set_head(f, vs, n, nil);
}

extern "C" {

// values with more arguments than the thread's vector carries.
lisp_obj values_grow_body(entry_frame* f, uint64_t tb, lisp_obj nil) noexcept {
  size_t n = incoming_count(f);
  lisp_obj v = control::make_mv_vector(tb, (n > 20 ? n : 20) + 1, nil);
  thread_mv(tb) = v;
  for (size_t k = 5; k <= n; ++k) mv_slot(v, k) = f->arg(k - 1);
  lisp_obj head[4];
  for (size_t i = 0; i < 4; ++i) head[i] = f->arg(i);
  set_head(f, head, n, nil);
  return head[0];
}

// close_values on a thread without a vector: values 5 and up cannot exist.
lisp_obj close_values_fresh_body(entry_frame* f, uint64_t tb, lisp_obj nil) noexcept {
  size_t n = incoming_count(f);
  if (n > 4) n = 4;
  lisp_obj p = control::make_mv_vector(tb, MV_VECTOR_MIN_SLOTS, nil);
  mv_slot(p, 0) = make_fixnum(int64_t(n));
  for (size_t i = 1; i <= n; ++i) mv_slot(p, i) = f->arg(i - 1);
  return p;
}

lisp_obj values_list_body(entry_frame* f, uint64_t tb, lisp_obj nil) noexcept {
  if (f->nargs() != 1) {
    raise_internal_error(tb, InternalError::RuntimeArgCount, {make_fixnum(1)});
    if (f->record.continuation != nil) return nil;
  }
  lisp_obj arg = f->arg(0);
  lisp_obj length = zyl_call_lisp(global_cell(nil, GC_LIST_LENGTH_SYMBOL), 1, &arg, nullptr);
  if (f->record.continuation != nil) return nil;
  // The length function's answer is checked against the list itself: a
  // count that is no fixnum, negative, or more than the conses there are
  // would read past the list or size a vector from garbage.
  bool ok = fixnump(length) && fixnum_value(length) >= 0;
  size_t n = ok ? size_t(fixnum_value(length)) : 0;
  if (ok) {
    lisp_obj l = f->arg(0);
    for (size_t i = 0; i < n && ok; ++i, l = object_words(l)[1]) ok = consp(l);
  }
  if (!ok) {
    raise_internal_error(tb, InternalError::ApplyImproperList, {f->arg(0)});
    // Going on from the error gives no values.
    f->mv_count = make_fixnum(0);
    return nil;
  }
  reserve_values(tb, n, nil);
  lisp_obj l = f->arg(0);
  lisp_obj head[4] = {nil, nil, nil, nil};
  for (size_t i = 1; i <= n; ++i, l = object_words(l)[1]) {
    lisp_obj x = object_words(l)[0];
    if (i <= 4) head[i - 1] = x;
    else mv_slot(thread_mv(tb), i) = x;
  }
  set_head(f, head, n, nil);
  if (n == 1) f->mv_count = make_fixnum(-1);
  return head[0];
}

// append_values: rbp (f->symbol) the package P, the current values.
lisp_obj append_values_body(entry_frame* f, uint64_t tb, lisp_obj nil) noexcept {
  size_t n = incoming_count(f);
  if (n == 0) return f->symbol;
  lisp_obj p = f->symbol;
  size_t m = size_t(fixnum_value(mv_slot(p, 0)));
  lisp_obj detached = detach_values(f, tb, n, 0, nil);
  if (m + 1 + n > mv_slots(p)) {
    lisp_obj np = control::make_mv_vector(tb, m + n + 20, nil);
    p = f->symbol;
    for (size_t k = 0; k <= m; ++k) mv_slot(np, k) = mv_slot(p, k);
    f->symbol = np;
    p = np;
  }
  detached = f->root(0);
  mv_slot(p, 0) = make_fixnum(int64_t(m + n));
  for (size_t i = 1; i <= n; ++i) mv_slot(p, m + i) = incoming_value(f, detached, i);
  reattach_values(f, tb, 0, nil);
  return p;
}

lisp_obj m_v_list_body(entry_frame* f, uint64_t tb, lisp_obj nil) noexcept {
  size_t n = incoming_count(f);
  detach_values(f, tb, n, 0, nil);
  f->root(1) = nil;
  for (size_t i = n; i >= 1; --i) {
    uint64_t c = zyl_calls_allocate(tb, 16, TAG_CONS);
    uint64_t* w = reinterpret_cast<uint64_t*>(c);
    w[0] = incoming_value(f, f->root(0), i);
    w[1] = f->root(1);
    f->root(1) = tagged_reference(c, TAG_CONS);
  }
  reattach_values(f, tb, 0, nil);
  return f->root(1);
}

}  // extern "C"
