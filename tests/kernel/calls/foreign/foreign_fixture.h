// The world of the foreign-interface tests: the allocation test world with
// the type-keyword cells the specs name, and helpers that build entry
// vectors, floats, strings and lists, call ff_funcall from a code vector,
// register callbacks and make their thunks.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lisp_object.h"
#include "runtime_entry_offsets.h"
#include "tools/testworld/alloc_world.h"
#include "type_table.h"

extern "C" {
extern const uint8_t tw_relay_slot_wide[], tw_relay_slot_wide_end[];
}

namespace foreign_test {

using namespace lisp;

constexpr unsigned kFfFuncall = 151, kFfApply = 152, kNewCallback = 33;
constexpr unsigned kCallbackVectorCell = 0x211;
constexpr uint8_t kForeignCallable = 0x90;

class ForeignWorld : public ::testing::Test {
 protected:
  // cells: the type-keyword cells the test uses, each given a fresh symbol.
  void set_up(std::initializer_list<unsigned> cells) {
    aw_ = &tw::AllocWorld::get();
    w_ = &aw_->world();
    nil_ = aw_->nil();
    w_->reset_internal_errors(nil_);
    for (unsigned k : cells) w_->cell(k) = w_->symbol();
  }

  lisp_obj L(std::initializer_list<lisp_obj> xs) { return w_->list(xs); }
  lisp_obj ref(uint64_t* words) { return reinterpret_cast<uint64_t>(words) + 0x12; }
  lisp_obj sym(unsigned k) { return w_->cell(k); }
  // An entry_vec: a short vector of seven words (name, address, module,
  // flags, word 5, slot count, nil).
  lisp_obj entry_vec(const void* address, uint64_t flags, lisp_obj name = 0, uint64_t module = 0,
                     uint64_t word5 = ~uint64_t(0)) {
    uint64_t* w = w_->allocate(64);
    w[0] = make_short_vector_header(0x6d, 7);
    w[1] = name ? name : nil_;
    w[2] = reinterpret_cast<uint64_t>(address);
    w[3] = module;
    w[4] = make_fixnum(int64_t(flags));
    w[5] = word5 == ~uint64_t(0) ? w[2] : word5;
    w[6] = make_fixnum(0);
    w[7] = nil_;
    return ref(w);
  }
  lisp_obj dbl(double d) {
    uint64_t* w = w_->allocate(16);
    w[0] = make_header(TYPE_DOUBLE_FLOAT);
    std::memcpy(&w[1], &d, 8);
    return ref(w);
  }
  // A short string; its size counts one unit past the characters, as the
  // type table sizes strings.
  lisp_obj string(const std::string& s) {
    uint64_t* w = w_->allocate((8 + 2 * (s.size() + 1) + 15) & ~uint64_t(15));
    std::memset(w, 0, (8 + 2 * (s.size() + 1) + 15) & ~uint64_t(15));
    w[0] = make_short_vector_header(TYPE_SHORT_STRING, s.size());
    auto* units = reinterpret_cast<uint16_t*>(&w[1]);
    for (size_t i = 0; i < s.size(); ++i) units[i] = uint8_t(s[i]);
    return ref(w);
  }
  // ff_funcall from a code vector with the arguments given.
  lisp_call_result ff(const std::vector<lisp_obj>& args) {
    lisp_obj relay = w_->function(TW_RANGE(tw_relay_slot_wide),
                                  {make_fixnum(RUNTIME_ENTRY_SLOT_OFFSET(kFfFuncall))});
    return tw::call(relay, args);
  }
  // callback_vector := a fresh symbol whose value holds the entries.
  void set_callbacks(std::initializer_list<lisp_obj> entries) {
    lisp_obj holder = w_->symbol();
    w_->cell(kCallbackVectorCell) = holder;
    uint64_t* v = w_->allocate((16 + 8 * entries.size() + 15) & ~uint64_t(15));
    v[0] = TYPE_LONG_GENERAL_VECTOR;
    v[1] = make_fixnum(int64_t(entries.size()));
    size_t i = 2;
    for (lisp_obj e : entries) v[i++] = e;
    object_words(holder)[1] = ref(v);
  }
  // A thunk for the index, made by new_foreign_callback.
  uint64_t thunk(int64_t index) {
    lisp_obj t = tw::call1(w_->entry_relay(kNewCallback), {make_fixnum(index)});
    return fixnump(t) ? uint64_t(fixnum_value(t)) : object_words(t)[1];
  }

  tw::AllocWorld* aw_ = nullptr;
  tw::World* w_ = nullptr;
  lisp_obj nil_ = 0;
};

inline std::vector<int32_t> random_ints(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int32_t> v(n);
  for (auto& x : v) x = int32_t(rng());
  return v;
}

}  // namespace foreign_test
