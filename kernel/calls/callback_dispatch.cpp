// The callback dispatch: native code calling a thunk reaches
// lisp_addr_call_continue(block, index) (through lisp_addr_call), which runs
// the Lisp function registered under the index in callback_vector with the
// argument block, and hands its result back to native code.
//
// Invariants:
// - Four paths, chosen by the calling thread's state, in this order:
//   1. no thread block: the thread is registered as an immigrant first
//      (still none: 0);
//   2. clink 0 (registered, never entered Lisp): the immigrant callback,
//      which enters Lisp through the thread start function; the Lisp world
//      comes back through immigrant_callback_docall;
//   3. c_leaf not nil (inside a leaf routine, which keeps the heap and pushes
//      no record): a temporary record at c_leaf + 0x30 for the length of the
//      call, the leaf state put back afterwards, no gc-state change;
//   4. gc-state lisping or blocking_gc (the native code was called with the
//      heap kept): the call alone, the gc-state untouched; otherwise the
//      heap is taken for the call and given back after it.
// - The heap is held from before the callback vector is read until the
//   result has been converted: a float result is read out of its object
//   before a collection can move it.
// - The Lisp function runs through zyl_call_lisp_at (the native-callable
//   entry protocol): the newest record's reentry word is set for its length;
//   the caller's MXCSR and x87 control word survive it.
// - Internal errors 41 (index outside the vector) and 42 (not a
//   foreign-callable function) are raised with flag nil; when the
//   internal-error function returns, its value goes through the same result
//   rules as a callback's value.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "c_call_record.h"
#include "callback_block.h"
#include "global_table.h"
#include "kernel/calls/foreign_values.h"
#include "kernel/calls/leaf_record.h"
#include "kernel/calls/native_entry.h"
#include "kernel/threads/thread_lifecycle.h"
#include "kernel/threads/thread_registry.h"
#include "runtime_entry.h"
#include "threadctl.h"
#include "type_table.h"

using namespace lisp;
using namespace foreign_values;

extern "C" uint64_t* symbol_locative(uint64_t symbol);
extern "C" void zyl_thread_synch_lisp_to_foreign(uint64_t threadctl);
extern "C" void zyl_thread_synch_foreign_to_lisp(uint64_t threadctl);
extern "C" uint64_t lisp_missing_stub_x();
// The native-callable entry reached without the PLT (native_entry.S).
extern "C" __attribute__((visibility("hidden"))) uint64_t zyl_call_lisp_at_l(
    lisp_obj function, uint64_t nargs, const lisp_obj* args, lisp_call_result* result, uint64_t code);

namespace {

constexpr unsigned kCallbackVector = 0x211;
constexpr unsigned kLispValueVector = 0x209;
constexpr uint8_t kForeignCallableKind = 0x10;

lisp_obj cell(lisp_obj nil, unsigned k) { return *reinterpret_cast<lisp_obj*>(nil - k); }

// The value of the symbol in a global cell, through the thread's bindings;
// nil when the cell holds no symbol.
lisp_obj cell_symbol_value(lisp_obj nil, unsigned k) {
  lisp_obj sym = cell(nil, k);
  if (tag_of(sym) != TAG_SYMBOL) return nil;
  return lisp_obj(*symbol_locative(sym));
}

// The result rules of a callback with the machine-result flag.
callback_return machine_result(lisp_obj v) {
  callback_return r{v, 0.0};
  const scalar_word s = scalar_word_of(v);
  if (s.kind == scalar_word::integer)
    r.rax = s.bits;
  else if (s.kind != scalar_word::other)
    std::memcpy(&r.xmm0, &s.bits, 8);  // a single float's 32 bits, zero above
  return r;
}

callback_return finish(lisp_obj v, bool machine) {
  return machine ? machine_result(v) : callback_return{v, 0.0};
}

// Runs callback `index` with the block; the heap is held.
callback_return lisp_internal_call(uint64_t tb, int64_t index, uint64_t block) {
  lisp_obj nil = globs[1];
  uint64_t length = 0;
  uint64_t* data = word_vector(cell_symbol_value(nil, kCallbackVector), &length);
  if (!data || index < 0 || uint64_t(index) >= length)
    return finish(raise_internal_error(tb, InternalError::CallbackIndex, {make_fixnum(index)}), false);
  lisp_obj e = data[index];
  bool machine = false;
  if (consp(e)) {
    lisp_obj rest = *reinterpret_cast<lisp_obj*>(e - 0x9);
    machine = consp(rest) && *reinterpret_cast<lisp_obj*>(rest - 0x11) != nil;
    e = *reinterpret_cast<lisp_obj*>(e - 0x11);
  }
  if (tag_of(e) == TAG_SYMBOL) e = *reinterpret_cast<lisp_obj*>(e - 3);
  if (!otherp(e) || type_of(e) != TYPE_FUNCTION || !(header_flags(header_of(e)) & kForeignCallableKind))
    return finish(raise_internal_error(tb, InternalError::CallbackEntry, {e}), machine);
  uint64_t code = object_words(e)[1] + 16;
  lisp_obj arg = block;
  return finish(zyl_call_lisp_at_l(e, 1, &arg, nullptr, code), machine);
}

// The calling thread's block, read as the runtime's stubs read it: the
// slot's fs-relative offset from its global cell, then one load; 0 for a
// thread without one.
uint64_t current_thread_block() {
  lisp_obj nil = globs[1];
  if (nil == 0) return 0;
  int64_t offset = *reinterpret_cast<int64_t*>(nil - GC_TLS_OFFSET);
  uint64_t block;
  asm volatile("mov %%fs:(%1), %0" : "=r"(block) : "r"(offset));
  return block;
}

std::atomic_ref<int64_t> gcstate(uint64_t tb) { return std::atomic_ref<int64_t>(threadctl_from_block(tb)->gcstate); }

// Taking and giving back the heap around a callback: one compare-and-swap
// when no collection is in the way, the full transitions otherwise.
void take_heap(uint64_t tb) {
  int64_t v = GCSTATE_FOREIGN;
  if (!gcstate(tb).compare_exchange_strong(v, GCSTATE_LISPING)) [[unlikely]]
    zyl_thread_synch_foreign_to_lisp(tb + 0x40);
}
void give_heap_back(uint64_t tb) {
  int64_t v = GCSTATE_LISPING;
  if (!gcstate(tb).compare_exchange_strong(v, GCSTATE_FOREIGN)) [[unlikely]]
    zyl_thread_synch_lisp_to_foreign(tb + 0x40);
}

}  // namespace

extern "C" {

__attribute__((visibility("hidden"))) callback_return lisp_addr_call_continue_l(uint64_t block,
                                                                               int64_t index);

callback_return lisp_addr_call_continue(uint64_t block, int64_t index) {
  return lisp_addr_call_continue_l(block, index);
}

// The body, reached by lisp_addr_call without the PLT.
callback_return lisp_addr_call_continue_l(uint64_t block, int64_t index) {
  uint64_t tb = current_thread_block();
  if (!tb) {
    register_immigrant_thread();
    tb = current_thread_block();
    if (!tb) return {0, 0.0};
  }
  threadctl* r = threadctl_from_block(tb);
  lisp_obj nil = globs[1];
  if (r->clink == 0)
    return {smp_immigrant_callback_x(thread_object_of(r), block, index), 0.0};
  // A record whose leaf word was never set holds 0: no leaf routine.
  if (r->c_leaf != nil && r->c_leaf != 0) {
    lisp_obj leaf_area = enter_leaf_record(r, nil);
    callback_return v = lisp_internal_call(tb, index, block);
    leave_leaf_record(r, leaf_area);
    return v;
  }
  int64_t s = gcstate(tb).load();
  if (s == GCSTATE_LISPING || s == GCSTATE_BLOCKING_GC) return lisp_internal_call(tb, index, block);
  take_heap(tb);
  callback_return v = lisp_internal_call(tb, index, block);
  give_heap_back(tb);
  return v;
}

// Thread operation 26 on an immigrant thread inside its callback: the
// pending callback runs under the foreign thread's floating-point state,
// which is saved again afterwards. A missing callback (index -1) runs the
// missing-callback handler and gives 0.
uint64_t immigrant_callback_docall(lisp_obj thread) {
  threadctl* r = threadctl_from_object(thread);
  if (r->callback_index == -1) {
    lisp_missing_stub_x();
    return 0;
  }
  uint8_t* area = r->fpu_save_area + ((16 - (reinterpret_cast<uint64_t>(r->fpu_save_area) & 15)) & 15);
  alignas(16) uint8_t lisp_state[512];
  __builtin_ia32_fxsave64(lisp_state);
  __builtin_ia32_fxrstor64(area);
  callback_return v = lisp_addr_call_continue(r->callback_block, r->callback_index);
  __builtin_ia32_fxsave64(area);
  __builtin_ia32_fxrstor64(lisp_state);
  return v.rax;
}

// A Lisp value registered in lisp_value_vector, for native code. The word
// returned names an object a later collection may move.
__attribute__((visibility("default"))) uint64_t lisp_value(int64_t index) {
  uint64_t tb = get_tls_thread();
  if (!tb) return 0;
  uint64_t record = tb + 0x40;
  int64_t s = gcstate(tb).load();
  bool take = !(s == GCSTATE_LISPING || s == GCSTATE_BLOCKING_GC);
  if (take) zyl_thread_synch_foreign_to_lisp(record);
  lisp_obj nil = globs[1];
  uint64_t length = 0;
  uint64_t* data = word_vector(cell_symbol_value(nil, kLispValueVector), &length);
  lisp_obj v = data && index >= 0 && uint64_t(index) < length
                   ? data[index]
                   : raise_internal_error(tb, InternalError::CallbackIndex, {make_fixnum(index)});
  if (take) zyl_thread_synch_lisp_to_foreign(record);
  return v;
}

}  // extern "C"
