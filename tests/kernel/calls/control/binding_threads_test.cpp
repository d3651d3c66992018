// Eight Lisp threads bind the same specials, nested and with throws out of
// the bindings, each seeing only its own values, while threads with larger
// binding indices start meanwhile and grow the symbols' value vectors
// (compare-and-swap on the symbol, the old vector delegated to). Every few
// rounds all threads park in a released native call with bindings and a
// catch frame in force, and one of them collects (the heap verified around
// it in the stress tree).
#include <barrier>
#include <mutex>
#include <thread>

#include "tests/kernel/calls/control/control_fixture.h"

namespace control_test {
namespace {

constexpr int kRounds = 300;

// The rendezvous of the parked threads: the last to arrive collects before
// any leaves.
void collect_parked() noexcept { tw::AllocWorld::get().collect_with_others_parked(); }
std::barrier<decltype(&collect_parked)>* parking = nullptr;
lisp_obj park(lisp_obj arg, uint64_t) {
  parking->arrive_and_wait();
  return arg;
}

// Binding threads, growers with larger indices started beside them, and
// every how many rounds all park for a collection (0: never).
struct binding_case {
  int threads, growers, park_every;
};

class BindingThreads : public ControlTest, public ::testing::WithParamInterface<binding_case> {};

struct thread_fns {
  lisp_obj read_one, read_nested, throw_out, parked;
  int64_t index;
  lisp_obj v1, v2;
};

TEST_P(BindingThreads, EachThreadSeesOnlyItsOwnBindings) {
  const int kThreads = GetParam().threads, kGrowers = GetParam().growers,
            kParkEvery = GetParam().park_every;
  // The symbols and functions live in the world's heap, held by C++ locals.
  tw::scavenges_only scavenges;
  lisp_obj s1 = w_->symbol(), s2 = w_->symbol(), tag = w_->symbol();
  object_words(s1)[1] = make_fixnum(-1);
  object_words(s2)[1] = make_fixnum(-2);
  lisp_obj qsymeval = relay(14);
  std::vector<thread_fns> fns;
  for (int t = 0; t < kThreads + kGrowers; ++t) {
    thread_fns f;
    f.index = t < kThreads ? 2 + t : 30 + 25 * (t - kThreads);
    f.v1 = make_fixnum(1000 + t);
    f.v2 = make_fixnum(2000 + t);
    auto bind = [&](lisp_obj s, lisp_obj v, lisp_obj g) { return bind_k(s, v, g); };
    f.read_one = bind(s1, f.v1, qsymeval);
    f.read_nested = bind(s2, f.v2, bind(s1, f.v1, bind(s1, make_fixnum(0), bind(s1, f.v1, qsymeval))));
    f.throw_out = catch_k(tag, nil_, bind(s1, f.v1, bind(s2, f.v2, fn(TW_RANGE(tw_throw_const), {tag}))));
    f.parked = catch_k(tag, nil_, bind(s1, f.v1, bind(s2, f.v2, bind(s1, f.v1, w_->native_relay(park, true)))));
    fns.push_back(f);
  }
  std::mutex attach;
  std::atomic<int> failures{0};
  std::barrier<decltype(&collect_parked)> rendezvous(kThreads + kGrowers, &collect_parked);
  parking = &rendezvous;
  uint64_t collections = aw_->collections();
  auto body = [&](const thread_fns& f) {
    uint64_t tb;
    {
      std::lock_guard<std::mutex> g(attach);
      tb = aw_->attach_thread();
      word(tb + THREAD_BLOCK_BINDING_INDEX_OFFSET) = make_fixnum(f.index);
      word(tb + THREAD_BLOCK_BINDSTACK_ROOM_OFFSET) = make_fixnum(0);
      word(tb + THREAD_BLOCK_BINDSTACK_TOP_OFFSET) = 0;
      word(tb + THREAD_BLOCK_CATCH_CHAIN_OFFSET) = 0;
    }
    for (int r = 0; r < kRounds; ++r) {
      if (call_on(tb, nil_, f.read_one, {s1}).values[0] != f.v1) ++failures;
      if (call_on(tb, nil_, f.read_nested, {s1}).values[0] != f.v1) ++failures;
      if (call_on(tb, nil_, f.read_nested, {s2}).values[0] != f.v2) ++failures;
      if (call_on(tb, nil_, f.throw_out, {make_fixnum(r)}).values[0] != make_fixnum(r)) ++failures;
      if (word(tb + THREAD_BLOCK_BINDSTACK_TOP_OFFSET) != 0) ++failures;
      if (call_on(tb, nil_, qsymeval, {s1}).values[0] != make_fixnum(-1)) ++failures;
      if (kParkEvery && r % kParkEvery == 0 && call_on(tb, nil_, f.parked, {make_fixnum(r)}).values[0] != make_fixnum(r))
        ++failures;
    }
    release_binding_stack(tb, nil_);
    // A block left registered would have the next collection scan this
    // thread's freed stack, which a later thread may be reusing.
    std::lock_guard<std::mutex> g(attach);
    aw_->detach_thread(tb);
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) ts.emplace_back([&, t] { body(fns[size_t(t)]); });
  for (int t = kThreads; t < kThreads + kGrowers; ++t) ts.emplace_back([&, t] { body(fns[size_t(t)]); });
  for (auto& t : ts) t.join();
  parking = nullptr;
  EXPECT_EQ(failures.load(), 0);
  if (kParkEvery) EXPECT_GE(aw_->collections() - collections, uint64_t(kRounds / kParkEvery));
  // The global values were never touched.
  EXPECT_EQ(object_words(s1)[1], make_fixnum(-1));
  EXPECT_EQ(object_words(s2)[1], make_fixnum(-2));
  lisp_obj v = object_words(s1)[6];
  ASSERT_TRUE(otherp(v));
  if (kGrowers) EXPECT_GT(fixnum_value(object_words(v)[1]), 30 + 25 * (kGrowers - 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, BindingThreads,
                         ::testing::Values(binding_case{8, 3, 0}, binding_case{8, 0, 30}));

}  // namespace
}  // namespace control_test
