// Call counting (hook function, hook symbol, table with overflow, closures
// under their function, the per-thread off bit, a full table), wrapped
// functions, original_fcn_codevec, flav_send and the q_wrapper entries.
#include "tests/kernel/calls/control/control_fixture.h"

namespace control_test {
namespace {

constexpr unsigned kSetTrampReg = 198, kFlavSend = 44, kQWrapper = 26, kQWrapperStd = 27,
                   kQWrapperSlotsStd = 30, kOriginalFcnCodevec = 160;

class Counting : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    w_->cell(GC_EMPTY_MARKER) = w_->symbol();
    w_->cell(GC_CALL_COUNTING_STATE) = make_fixnum(0);
    tbw(THREAD_BLOCK_PROFILE_FLAGS_OFFSET) = make_fixnum(0);
  }
  void TearDown() override {
    w_->cell(GC_COUNT_CALL_HOOK) = nil_;
    set_kind(1);
    ControlTest::TearDown();
  }
  void set_kind(int k) { call(relay(kSetTrampReg), {make_fixnum(k)}); }
  lisp_obj long_vector(std::vector<lisp_obj> elements) {
    uint64_t* v = w_->allocate(16 + 8 * elements.size());
    v[0] = TYPE_LONG_GENERAL_VECTOR;
    v[1] = make_fixnum(int64_t(elements.size()));
    for (size_t i = 0; i < elements.size(); ++i) v[2 + i] = elements[i];
    return tagged_reference(uint64_t(v), TAG_OTHER);
  }
  // A table object: words 1 keys, 6 limit, 7 used, 8 counts.
  lisp_obj table(size_t n, int64_t limit) {
    uint64_t* t = w_->allocate(80);
    t[0] = uint64_t{8} << 8 | TYPE_STRUCTURE;
    t[1] = long_vector(std::vector<lisp_obj>(n, w_->cell(GC_EMPTY_MARKER)));
    for (int i = 2; i < 9; ++i) t[i] = nil_;
    t[6] = make_fixnum(limit);
    t[7] = make_fixnum(0);
    t[8] = long_vector(std::vector<lisp_obj>(n, make_fixnum(0)));
    return tagged_reference(uint64_t(t), TAG_OTHER);
  }
  lisp_obj& tw(lisp_obj t, unsigned k) { return object_words(t)[k]; }
  int64_t count_of(lisp_obj t, lisp_obj f) {
    lisp_obj keys = tw(t, 1);
    size_t n = size_t(fixnum_value(object_words(keys)[1]));
    for (size_t i = 0; i < n; ++i)
      if (object_words(keys)[2 + i] == f) return fixnum_value(object_words(tw(t, 8))[2 + i]);
    return -1;
  }
};

TEST_F(Counting, HookTableOverflowClosuresAndTheOffBit) {
  // The hook conses, so calls may collect and a global collection moves the
  // world's objects: each is read from its root cell after a call.
  tw::root_cell sum(fn(TW_RANGE(tw_sum)));
  tw::root_cell sym(w_->symbol(sum.get()));
  lisp_obj args3[3] = {make_fixnum(1), make_fixnum(1), make_fixnum(1)};
  set_kind(2);
  // nil: the call goes through unchanged.
  w_->cell(GC_COUNT_CALL_HOOK) = nil_;
  EXPECT_EQ(call(sym.get(), {args3[0], args3[1], args3[2]}).values[0], make_fixnum(6));
  // A hook function replaces the first call and is consumed.
  w_->cell(GC_COUNT_CALL_HOOK) = fn(TW_RANGE(tw_args_list));
  lisp_obj got = call(sym.get(), {args3[0], args3[1], args3[2]}).values[0];
  std::vector<lisp_obj> e = w_->elements(got);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], sym.get());
  EXPECT_EQ(w_->elements(e[1]), std::vector<lisp_obj>(args3, args3 + 3));
  EXPECT_EQ(w_->cell(GC_COUNT_CALL_HOOK), nil_);
  EXPECT_EQ(call(sym.get(), {args3[0], args3[1], args3[2]}).values[0], make_fixnum(6));
  // A symbol hook: its function becomes the hook, that call not counted.
  tw::root_cell hook_fn(fn(TW_RANGE(tw_args_list)));
  w_->cell(GC_COUNT_CALL_HOOK) = w_->symbol(hook_fn.get());
  EXPECT_EQ(call(sym.get(), {args3[0]}).values[0], make_fixnum(1));
  EXPECT_EQ(w_->cell(GC_COUNT_CALL_HOOK), hook_fn.get());
  // A table: counted, closures under their function, limit, off bit.
  tw::root_cell t(table(4, 1));
  w_->cell(GC_COUNT_CALL_HOOK) = t.get();
  call(sym.get(), {args3[0]});
  call(sym.get(), {args3[0]});
  EXPECT_EQ(count_of(t.get(), sum.get()), 2);
  tw::root_cell other(fn(TW_RANGE(tw_sum)));
  call(w_->symbol(w_->closure(other.get(), nil_)), {args3[0]});
  EXPECT_EQ(count_of(t.get(), other.get()), 1);
  tw::root_cell third(fn(TW_RANGE(tw_sum)));
  EXPECT_EQ(call(w_->symbol(third.get()), {args3[0]}).values[0], make_fixnum(1));
  EXPECT_EQ(count_of(t.get(), third.get()), -1);
  EXPECT_EQ(w_->cell(GC_CALL_COUNTING_STATE), make_fixnum(1));  // over the limit
  tbw(THREAD_BLOCK_PROFILE_FLAGS_OFFSET) = make_fixnum(1);
  call(sym.get(), {args3[0]});
  EXPECT_EQ(count_of(t.get(), sum.get()), 2);
  tbw(THREAD_BLOCK_PROFILE_FLAGS_OFFSET) = make_fixnum(0);
  // A full table (no empty slot, limit not reached): one pass, an overflow.
  lisp_obj full = table(2, 10);
  object_words(tw(full, 1))[2] = other.get();
  object_words(tw(full, 1))[3] = other.get();
  w_->cell(GC_COUNT_CALL_HOOK) = full;
  EXPECT_EQ(call(sym.get(), {args3[0]}).values[0], make_fixnum(1));
  EXPECT_EQ(w_->cell(GC_CALL_COUNTING_STATE), make_fixnum(2));
}

TEST_F(Counting, OriginalCodeVectorLookup) {
  lisp_obj f = fn(TW_RANGE(tw_sum)), g = fn(TW_RANGE(tw_sum));
  lisp_obj cv = object_words(f)[4];
  lisp_obj t = table(5, 4);
  w_->cell(GC_FWRAP_TABLE) = t;
  EXPECT_EQ(call(relay(kOriginalFcnCodevec), {f}).values[0], nil_);  // no keys used
  uint64_t m = 4, i = (object_words(f)[2] >> 32) % m;
  object_words(tw(t, 1))[2 + i] = f;
  object_words(tw(t, 8))[2 + i] = cv;
  tw(t, 7) = make_fixnum(1);
  EXPECT_EQ(call(relay(kOriginalFcnCodevec), {f}).values[0], cv);
  EXPECT_EQ(call(relay(kOriginalFcnCodevec), {g}).values[0], nil_);
  // No empty slot among the probed ones: nil after one pass.
  for (uint64_t k = 0; k < m; ++k)
    if (k != i) object_words(tw(t, 1))[2 + k] = f;
  EXPECT_EQ(call(relay(kOriginalFcnCodevec), {g}).values[0], nil_);
  w_->cell(GC_FWRAP_TABLE) = nil_;
}

TEST_F(Counting, WrappedFunctionCallsTheHandler) {
  // The handler conses: the wrapped function and its symbol are rooted.
  lisp_obj handler = fn(TW_RANGE(tw_args_list));
  w_->cell(GC_FWRAP_HANDLER_SYMBOL) = w_->symbol(handler);
  tw::root_cell wrapped(fn(TW_RANGE(tw_sum)));
  object_words(wrapped.get())[1] = uint64_t(tw::kernel_symbol("fwrap_start"));
  tw::root_cell sym(w_->symbol(wrapped.get()));
  std::vector<lisp_obj> e = w_->elements(call(sym.get(), {}).values[0]);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0], nil_);
  EXPECT_EQ(e[1], sym.get());
  EXPECT_EQ(e[2], nil_);  // no arguments: nil for their address
  EXPECT_EQ(e[3], make_fixnum(0));
  e = w_->elements(call(wrapped.get(), {make_fixnum(5), make_fixnum(6)}).values[0]);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1], wrapped.get());
  EXPECT_EQ(e[3], make_fixnum(2));
  EXPECT_TRUE(fixnump(e[2]) && e[2] != 0);  // the address of the first argument
}

// Receivers, classes and method tables are built by the allocator's own
// entries in new space, so they move under the collector: each is held in a
// root cell and its words read afresh after every call.
class Send : public ControlTest {
 protected:
  static constexpr unsigned kShortVector = 51, kInstanceFromVector = 110, kVector = 118,
                            kNewStruct = 130, kNewStandardInstance = 131;
  lisp_obj make(unsigned slot, const std::vector<lisp_obj>& args) {
    return call(relay(slot), args).values[0];
  }
  static uint64_t* words(const tw::root_cell& c) { return object_words(c.get()); }
};

TEST_F(Send, LookupDefaultReceiverCallAndErrors) {
  // The method symbols and the lister live in the world's heap, which a
  // global collection compacts: rooted too.
  tw::root_cell m1(w_->symbol()), m2(w_->symbol()), absent(w_->symbol());
  object_words(m1.get())[2] = uint64_t(1) << 32;  // hash 1
  object_words(m2.get())[2] = uint64_t(1) << 32;  // hash 1 too: probes to slot 2
  object_words(absent.get())[2] = uint64_t(3) << 32;
  tw::root_cell lister(fn(TW_RANGE(tw_args_list)));
  tw::root_cell keys(make(kVector, {nil_, m1.get(), m2.get(), nil_}));
  tw::root_cell methods(make(kVector, {nil_, nil_, w_->cons(nil_, lister.get()), make_fixnum(111),
                                       w_->cons(nil_, w_->symbol(lister.get())), make_fixnum(222),
                                       nil_, nil_}));
  // A class: keys in word 2, methods in word 3, the default method in word 6.
  tw::root_cell cls(make(kNewStruct, {nil_, keys.get(), methods.get(), nil_, nil_, lister.get()}));
  tw::root_cell inst(make(kInstanceFromVector,
                          {make(kShortVector, {cls.get(), nil_, nil_}), make_fixnum(TYPE_INSTANCE_0)}));
  ASSERT_EQ(header_type(words(inst)[0]), unsigned(TYPE_INSTANCE_0));
  auto send = [&](std::initializer_list<lisp_obj> a) {
    std::vector<lisp_obj> args(a);
    args.insert(args.begin(), inst.get());
    std::vector<lisp_obj> got = w_->elements(call(relay(kFlavSend), args).values[0]);
    if (!got.empty() && got[0] == inst.get()) got[0] = 0;  // the receiver itself, wherever it moved
    return got;
  };
  EXPECT_EQ(send({m1.get(), make_fixnum(7)}), (std::vector<lisp_obj>{0, make_fixnum(111), make_fixnum(7)}));
  EXPECT_EQ(send({m2.get()}), (std::vector<lisp_obj>{0, make_fixnum(222)}));
  // The expected lists are built after the send, which may move `absent`.
  std::vector<lisp_obj> got = send({absent.get(), make_fixnum(1)});
  EXPECT_EQ(got, (std::vector<lisp_obj>{0, absent.get(), make_fixnum(1)}));
  // A key vector without an empty slot: one pass, then the default method.
  words(keys)[2] = m1.get();
  words(keys)[5] = m2.get();
  got = send({absent.get()});
  EXPECT_EQ(got, (std::vector<lisp_obj>{0, absent.get()}));
  words(keys)[2] = nil_;
  words(keys)[5] = nil_;
  // Any other receiver is called with the arguments after it.
  EXPECT_EQ(w_->elements(call(relay(kFlavSend), {lister.get(), make_fixnum(3)}).values[0]),
            std::vector<lisp_obj>{make_fixnum(3)});
  // No arguments: error 50's value; a standard instance: error 24.
  w_->reset_internal_errors(make_fixnum(50));
  EXPECT_EQ(call(relay(kFlavSend), {}).values[0], make_fixnum(50));
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_SEND_NO_RECEIVER));
  w_->reset_internal_errors(nil_);
  tw::root_cell std_inst(make(kNewStandardInstance, {nil_, nil_}));
  call(catch_k(nil_, nil_, std_inst.get()), {nil_});
  EXPECT_EQ(w_->internal_error_calls(), 1u);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_NOT_FUNCTION));
}

TEST_F(Send, Wrappers) {
  // A standard instance: the wrapper in word 1, slots in word 2.
  tw::root_cell std_inst(make(kNewStandardInstance, {make_fixnum(71), make_fixnum(72)}));
  // A funcallable instance: wrapper and slots in words 10 and 11.
  tw::root_cell fin(w_->function(TW_RANGE(tw_sum), {nil_, make_fixnum(81), make_fixnum(82)}, 0x01));
  // A structure whose layout (the cdr of word 1) holds in word 2 a
  // description with the wrapper in word 9.
  tw::root_cell d(make(kNewStruct, {nil_, nil_, nil_, nil_, nil_, nil_, nil_, nil_, make_fixnum(91)}));
  tw::root_cell sd(make(kNewStruct, {nil_, d.get()}));
  tw::root_cell structure(make(kNewStruct, {w_->cons(nil_, sd.get()), nil_}));
  w_->cell(GC_WRAPPER_FALLBACK_SYMBOL) = w_->symbol(fn(TW_RANGE(tw_args_list)));
  EXPECT_EQ(call(relay(kQWrapper), {std_inst.get()}).values[0], make_fixnum(71));
  EXPECT_EQ(call(relay(kQWrapper), {fin.get()}).values[0], make_fixnum(81));
  EXPECT_EQ(call(relay(kQWrapper), {structure.get()}).values[0], make_fixnum(91));
  EXPECT_EQ(w_->elements(call(relay(kQWrapper), {make_fixnum(5)}).values[0]),
            std::vector<lisp_obj>{make_fixnum(5)});
  EXPECT_EQ(call(relay(kQWrapperStd), {make_fixnum(5)}).values[0], make_fixnum(0));
  EXPECT_EQ(call(relay(kQWrapperStd), {fin.get()}).values[0], make_fixnum(81));
  lisp_call_result r = call(relay(kQWrapperSlotsStd), {fin.get()});
  EXPECT_EQ(r.values[0], make_fixnum(81));
  EXPECT_EQ(r.values[1], make_fixnum(82));
  EXPECT_EQ(call(relay(kQWrapperSlotsStd), {structure.get()}).values[0], make_fixnum(0));
}

}  // namespace
}  // namespace control_test

namespace control_test {
namespace {

// fwrap_apply calls the function's own code with the arguments from a list
// or from words at an address, a symbol's function with rbp the symbol,
// a closure through the closure trampoline; anything else raises error 24.
TEST_F(Counting, FwrapApplyFromAListOrAnAddress) {
  constexpr unsigned kFwrapApply = 104;
  lisp_obj sum = fn(TW_RANGE(tw_sum));
  // Entry word pointing elsewhere: fwrap_apply runs the code vector's copy.
  object_words(sum)[1] = uint64_t(tw::kernel_symbol("fwrap_start"));
  std::vector<lisp_obj> six = fixnums(6, 1);
  lisp_obj list = list_of(6, 1);
  int64_t want = 0;
  for (int i = 0; i < 6; ++i) want += (i + 1) * (i + 1);
  EXPECT_EQ(call(relay(kFwrapApply), {nil_, sum, list, nil_, make_fixnum(6)}).values[0],
            make_fixnum(want));
  alignas(16) static lisp_obj words_at[6];
  for (int i = 0; i < 6; ++i) words_at[i] = six[size_t(i)];
  EXPECT_EQ(call(relay(kFwrapApply), {nil_, w_->symbol(sum), uint64_t(words_at), nil_, make_fixnum(6)})
                .values[0],
            make_fixnum(want));
  EXPECT_EQ(call(relay(kFwrapApply), {nil_, sum, list, nil_, make_fixnum(2)}).values[0],
            make_fixnum(1 + 2 * 2));
  w_->reset_internal_errors(nil_);
  lisp_obj ok = fn(TW_RANGE(tw_sum));
  w_->reset_internal_errors(object_words(ok)[1]);
  EXPECT_EQ(call(relay(kFwrapApply), {nil_, make_fixnum(3), list, nil_, make_fixnum(1)}).values[0],
            make_fixnum(1));
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_NOT_FUNCTION));
  w_->reset_internal_errors(nil_);
}

}  // namespace
}  // namespace control_test
