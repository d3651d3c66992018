// Shared helpers of the allocation tests: the allocation world, Lisp calls
// through runtime-entry slots, and list reading.
#pragma once
#include <gtest/gtest.h>

#include "global_table.h"
#include "kernel/alloc/new_space.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "lisp_object.h"
#include "threadctl_offsets.h"
#include "tools/testworld/alloc_world.h"
#include "tools/testworld/probe.h"

extern "C" {
extern const uint8_t tw_build_list[], tw_build_list_end[];
extern const uint8_t tw_cons_carry_q[], tw_cons_carry_q_end[], tw_cons_carry_t[],
    tw_cons_carry_t_end[], tw_cons_carry_m[], tw_cons_carry_m_end[];
void qcons(void);
void tcons(void);
void mcons(void);
}

namespace alloc_test {

inline uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
inline uint16_t half_at(uint64_t a) { return *reinterpret_cast<uint16_t*>(a); }

class AllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    aw_ = &tw::AllocWorld::get();
    nil_ = aw_->nil();
    tb_ = aw_->world().thread_block();
    aw_->set_budget_cap(0);
  }
  void TearDown() override { aw_->set_budget_cap(0); }
  uint64_t& tbw(int64_t off) { return word(tb_ + off); }
  // Calls runtime entry slot k from Lisp code with these arguments.
  lisp_call_result slot_call(unsigned k, std::initializer_list<lisp_obj> args) {
    return tw::call(aw_->world().entry_relay(k), args);
  }
  lisp_obj slot1(unsigned k, std::initializer_list<lisp_obj> args) {
    return slot_call(k, args).values[0];
  }
  tw::AllocWorld* aw_ = nullptr;
  lisp_obj nil_ = 0;
  uint64_t tb_ = 0;
};

}  // namespace alloc_test
