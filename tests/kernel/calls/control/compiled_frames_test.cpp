// Frames shaped as compiled code makes them when it keeps nothing in its
// frame (the control benchmark's chain): words 1 to 4 set, words 5 and up
// left as the stack held them. The moving collector's stack scan verifies
// such words before taking them for references, so stale words there
// (interior pointers, raw code addresses, references to objects that are
// alive or not) neither stop a collection nor harm what it moves.
#include <cstring>

#include "tests/kernel/calls/control/control_fixture.h"

extern "C" {
#define TW_CODE(name) extern const uint8_t name[], name##_end[];
TW_CODE(tw_bench_catch)
TW_CODE(tw_bench_chain)
#undef TW_CODE
}

namespace control_test {
namespace {

// Leaves `pattern` in the stack below the caller, where the Lisp frames of
// the next call will lie.
__attribute__((noinline)) void dirty_stack(const uint64_t* pattern, size_t n) {
  volatile uint64_t area[2048];
  for (size_t i = 0; i < 2048; ++i) area[i] = pattern[i % n];
  asm volatile("" : : "r"(area) : "memory");
}

lisp_obj collect(lisp_obj arg, uint64_t) {
  tw::AllocWorld::get().collect_now();
  return arg;
}

class CompiledFrames : public ControlTest {};

// The catch loop at depth 10 (12 frames of Lisp between the loop and the
// collecting call, through the plain trampoline), run over a stack left
// full of stale words, several of them naming a new-space list held by a
// root: a collection in every round, the list moved and whole after.
TEST_F(CompiledFrames, StaleWordsAboveWordFourSurviveCollections) {
  // The functions and symbols are held by C++ locals: old space stays put.
  tw::scavenges_only scavenges;
  tw::root_cell list(call(fn(TW_RANGE(tw_build_list)), {make_fixnum(5)}).values[0]);
  lisp_obj before = list.get();
  lisp_obj collector = w_->symbol(w_->native_relay(collect, true));
  lisp_obj chain_symbol = w_->symbol();
  w_->set_function(chain_symbol, fn(TW_RANGE(tw_bench_chain), {chain_symbol, collector}));
  lisp_obj loop = fn(TW_RANGE(tw_bench_catch), {w_->symbol(), chain_symbol, make_fixnum(10)});
  // Interior words of the list and of the loop's code vector, the list
  // itself, a raw return address, fixnums and odd bit patterns.
  uint64_t code = uint64_t(object_words(object_words(loop)[4]));
  const uint64_t pattern[] = {list.get() + 8, code + 0x43, list.get(), code + 0x10,
                              make_fixnum(3), 0x5555555555555555ull, list.get() - 1, nil_ + 16,
                              0x00007fff00001236ull, uint64_t(tw_bench_chain) + 5};
  auto set_kind = [&](int64_t k) { call(relay(198), {make_fixnum(k)}); };
  set_kind(0);  // the plain trampoline stores nothing in words 6 to 9
  uint64_t collections = aw_->collections();
  dirty_stack(pattern, sizeof pattern / sizeof pattern[0]);
  lisp_call_result r = call(loop, {make_fixnum(3)});
  set_kind(1);
  EXPECT_EQ(aw_->collections(), collections + 3);
  EXPECT_EQ(r.values[0], nil_);
  EXPECT_NE(list.get(), before);
  EXPECT_EQ(w_->elements(list.get()).size(), 5u);
  EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
}

}  // namespace
}  // namespace control_test
