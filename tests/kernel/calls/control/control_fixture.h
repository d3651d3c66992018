// Shared helpers of the control-transfer tests: the allocation world, the
// test world's control code vectors and readers of values and vectors.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "c_call_record.h"
#include "global_table.h"
#include "internal_error_codes.h"
#include "type_table.h"
#include "kernel/calls/binding_stack.h"
#include "kernel/calls/native_entry.h"
#include "kernel/calls/control_cells.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "lisp_object.h"
#include "threadctl_offsets.h"
#include "tools/testworld/alloc_world.h"

extern "C" {
#define TW_CODE(name) extern const uint8_t name[], name##_end[];
TW_CODE(tw_throw_list)
TW_CODE(tw_throw_const)
TW_CODE(tw_args_list)
TW_CODE(tw_call_k)
TW_CODE(tw_frame_return_host)
TW_CODE(tw_special_throw)
TW_CODE(tw_sum)
TW_CODE(tw_break_on_exit)
TW_CODE(tw_throw_over_c)
TW_CODE(tw_catch_k)
TW_CODE(tw_cleanup)
TW_CODE(tw_bind_call_k)
TW_CODE(tw_values_relay)
TW_CODE(tw_list_length)
TW_CODE(tw_build_list)
#undef TW_CODE
extern uint64_t tw_cleanup_log[31];
}

namespace control_test {

using namespace lisp;

inline uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    aw_ = &tw::AllocWorld::get();
    w_ = &aw_->world();
    nil_ = aw_->nil();
    tb_ = w_->thread_block();
    aw_->set_budget_cap(0);
    // The stress tree's every-fourth global collection falls where it falls
    // when the case runs alone: the objects the cases build in the world's
    // heap and hold in C++ are rooted for those collections, not for the
    // ones the count earlier cases left would bring.
    gs_scavenges_since_global = 0;
    w_->reset_internal_errors(nil_);
    w_->cell(GC_LIST_LENGTH_SYMBOL) = w_->symbol(w_->function(TW_RANGE(tw_list_length)));
    tbw(THREAD_BLOCK_BINDING_INDEX_OFFSET) = make_fixnum(1);
  }
  void TearDown() override {
    aw_->set_budget_cap(0);
    release_binding_stack(tb_, nil_);
  }
  // A binding stack taken from the runtime library (the test world has no
  // zylmalloc heap) goes back to it.
  static void release_binding_stack(uint64_t tb, lisp_obj nil) {
    lisp_obj b = word(tb + THREAD_BLOCK_BINDSTACK_OFFSET);
    if (otherp(b)) release_binding_stack_storage(object_words(b));
    if (otherp(b)) word(tb + THREAD_BLOCK_BINDSTACK_OFFSET) = nil;
    word(tb + THREAD_BLOCK_BINDSTACK_ROOM_OFFSET) = make_fixnum(0);
    word(tb + THREAD_BLOCK_BINDSTACK_TOP_OFFSET) = 0;
  }
  uint64_t& tbw(int64_t off) { return word(tb_ + off); }
  lisp_obj fn(tw::code_range r, std::initializer_list<lisp_obj> k = {}) { return w_->function(r, k); }
  lisp_obj relay(unsigned slot) { return w_->entry_relay(slot); }
  // A catch frame (tag, mode) around a call of f with the one argument.
  lisp_obj catch_k(lisp_obj tag, lisp_obj mode, lisp_obj f) {
    return fn(TW_RANGE(tw_catch_k), {tag, mode, f});
  }
  // A binding of s to v around a call of f with the one argument.
  lisp_obj bind_k(lisp_obj s, lisp_obj v, lisp_obj f) { return fn(TW_RANGE(tw_bind_call_k), {s, v, f}); }
  // Calls `values` with the arguments, then runtime entry `slot` with rbp.
  lisp_obj values_relay(unsigned slot, lisp_obj rbp = 0) {
    return fn(TW_RANGE(tw_values_relay),
              {make_fixnum(RUNTIME_ENTRY_SLOT_OFFSET(slot)), rbp ? rbp : nil_});
  }
  lisp_obj list_of(size_t n, int64_t first = 0) {
    std::vector<lisp_obj> v;
    lisp_obj l = nil_;
    for (size_t i = n; i-- > 0;) l = w_->cons(make_fixnum(first + int64_t(i)), l);
    return l;
  }
  // All values of a call: 1-4 from the registers, 5 on from the thread's vector.
  std::vector<lisp_obj> all_values(const lisp_call_result& r) {
    size_t n = r.carry ? size_t(r.rax >> 3) : 1;
    std::vector<lisp_obj> v;
    for (size_t i = 0; i < n; ++i)
      v.push_back(i < 4 ? r.values[i] : mv_slot(tbw(THREAD_BLOCK_MV_VECTOR_OFFSET), i + 1));
    return v;
  }
  static lisp_obj& mv_slot(lisp_obj v, size_t k) { return object_words(v)[1 + k]; }
  static std::vector<lisp_obj> fixnums(size_t n, int64_t first = 0) {
    std::vector<lisp_obj> v;
    for (size_t i = 0; i < n; ++i) v.push_back(make_fixnum(first + int64_t(i)));
    return v;
  }
  // tw::call with any number of arguments, on the thread whose block is tb
  // (the calling thread's).
  static lisp_call_result call_on(uint64_t tb, lisp_obj nil, lisp_obj f,
                                  const std::vector<lisp_obj>& args) {
    c_call_record bottom{kCallRecordChainEnd, 0, 0, nil, nil, nil};
    uint64_t saved_clink = word(tb + THREAD_BLOCK_CLINK_OFFSET);
    uint64_t saved_base = word(tb + THREAD_BLOCK_STACK_BASE_OFFSET);
    word(tb + THREAD_BLOCK_CLINK_OFFSET) = uint64_t(&bottom);
    word(tb + THREAD_BLOCK_STACK_BASE_OFFSET) = uint64_t(__builtin_frame_address(0));
    lisp_call_result r{};
    zyl_call_lisp(f, args.size(), args.data(), &r);
    word(tb + THREAD_BLOCK_CLINK_OFFSET) = saved_clink;
    word(tb + THREAD_BLOCK_STACK_BASE_OFFSET) = saved_base;
    return r;
  }
  lisp_call_result call(lisp_obj f, const std::vector<lisp_obj>& args) {
    return call_on(tb_, nil_, f, args);
  }

  tw::AllocWorld* aw_ = nullptr;
  tw::World* w_ = nullptr;
  lisp_obj nil_ = 0;
  uint64_t tb_ = 0;
};

}  // namespace control_test
