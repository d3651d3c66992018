// Lisp threads started by thread_operation end while they have specials
// bound: by the thread's own exit from a native call inside the bindings,
// by a kill request it takes there, and by a throw to a catch at the top of
// its start function. Afterwards the symbols' global values are untouched,
// the main thread's bindings (in force throughout) still read its values,
// no value vector keeps an element for the ended threads, a verified
// collection passes, and the next threads, which reuse the ended threads'
// records and binding indices, read the global values through qsymeval.
// In a binary of its own: the thread registry lives for the whole process.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_lifecycle.h"
#include "platform/catch_guard.h"
#include "tests/kernel/calls/control/control_fixture.h"
#include "tests/kernel/threads/stop/stop_fixture.h"

namespace control_test {
namespace {

constexpr unsigned kThreadOperation = 213;
constexpr int kRounds = 12;

// What the native calls of the started threads see, shared with the test.
struct shared_state {
  lisp_obj s1 = 0, s2 = 0, qsymeval = 0, op = 0;
  // Each started thread takes the next job: a function to call inside
  // its start function, or 0 to check the specials' values.
  std::vector<lisp_obj> jobs;
  std::atomic<size_t> next_job{0};
  std::atomic<int> exits_reached{0}, wrong_values{0};
  std::mutex seen_lock;
  std::vector<threadctl*> checkers;  // the records the checking threads ran on
  lisp_obj starters[3] = {}, collector = 0;
  int failures = 0;
} st;

lisp_obj ignore_interrupt(lisp_obj, uint64_t) { return nilval; }

// Deepest in the bindings: the thread ends itself, as the process exit and
// zyl_thread_exit end a thread the kernel started.
[[noreturn]] lisp_obj exit_here(lisp_obj, uint64_t) {
  st.exits_reached++;
  lisp_thread_exit();
}

// Deepest in the bindings: a kill request, taken at once.
lisp_obj killed_here(lisp_obj, uint64_t block) {
  st.exits_reached++;
  threadctl* r = threadctl_from_block(block);
  kill_os_thread(thread_object_of(r));
  check_for_thread_exit(r);
  return nilval;
}

// A collection requested from a Lisp thread holding the heap, as the
// allocator requests one: the controller stops the others and the
// allocation world's collector serves it.
lisp_obj collect_here(lisp_obj, uint64_t block) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  aw.adopt_thread(block);
  gs_request_collection(block, 16);
  aw.detach_thread(block);
  return nilval;
}

// The start function of every thread: its job, or reads of both specials
// through qsymeval, which must give the global values.
lisp_obj start_job(lisp_obj thread, uint64_t block) {
  lisp_obj job = st.jobs[st.next_job++];
  if (job) {
    // Called without a C++ object that a thread's end would leave behind.
    lisp_obj arg[1] = {thread};
    lisp_call_result r{};
    zyl_call_lisp(job, 1, arg, &r);
    return r.values[0];
  }
  {
    std::lock_guard g(st.seen_lock);
    st.checkers.push_back(threadctl_from_block(block));
  }
  if (tw::call1(st.qsymeval, {st.s1}) != make_fixnum(-1)) st.wrong_values++;
  if (tw::call1(st.qsymeval, {st.s2}) != make_fixnum(-2)) st.wrong_values++;
  return nilval;
}

lisp_obj op(lisp_obj a, int64_t code, lisp_obj b) { return tw::call1(st.op, {a, make_fixnum(code), b}); }

// Starts one thread per job, all at once, and waits for their ends; the
// records they ran on, sorted.
std::vector<threadctl*> run_jobs(std::vector<lisp_obj> jobs) {
  lisp_obj nil = tw::World::get().nil();
  st.jobs = std::move(jobs);
  st.next_job = 0;
  // All records are taken before any thread starts (and may end, freeing
  // its record for the next).
  std::vector<lisp_obj> ths;
  for (size_t i = 0; i < st.jobs.size(); ++i) {
    ths.push_back(op(nil, 11, nil));
    op(ths.back(), 42, nil);
  }
  std::vector<threadctl*> rs;
  for (lisp_obj th : ths) {
    if (op(th, 0, nil) != nil) return {};
    rs.push_back(threadctl_from_object(th));
  }
  for (threadctl* r : rs) {
    std::atomic_ref<int64_t> s(r->run_state);
    if (!stw::eventually([&] { return s.load() == RUN_STATE_FREE; })) return {};
  }
  std::sort(rs.begin(), rs.end());
  return rs;
}

// The element of symbol s's newest value vector for binding index i is the
// symbol (or lies beyond the vector): no binding there.
bool unbound_at(lisp_obj s, uint64_t i) { return binding_stack::value_word(s, i) == object_words(s) + 1; }

// Runs on the main thread inside its own bindings of both specials (11 and
// 12), in a native call that released the heap.
lisp_obj run_rounds(lisp_obj, uint64_t) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<threadctl*> ended = run_jobs({st.starters[0], st.starters[1], st.starters[2]});
    if (ended.size() != 3) return make_fixnum(1);
    // Collected with the ended threads' records free and the main
    // thread's bindings in force (verified before and after in the stress
    // tree).
    if (run_jobs({st.collector}).size() != 1) return make_fixnum(3);
    if (!aw.walk_new_space().ok) st.failures++;
    for (threadctl* r : ended) {
      uint64_t index = uint64_t(fixnum_value(r->binding_index));
      if (!unbound_at(st.s1, index) || !unbound_at(st.s2, index)) st.failures++;
    }
    if (*binding_stack::value_word(st.s1, 1) != make_fixnum(11) ||
        *binding_stack::value_word(st.s2, 1) != make_fixnum(12))
      st.failures++;
    if (object_words(st.s1)[1] != make_fixnum(-1) || object_words(st.s2)[1] != make_fixnum(-2)) st.failures++;
    // The next threads take the lowest free records: the ended ones, with
    // their binding indices.
    st.checkers.clear();
    if (run_jobs({0, 0, 0}).size() != 3) return make_fixnum(2);
    std::sort(st.checkers.begin(), st.checkers.end());
    if (st.checkers != ended) st.failures++;
  }
  return nilval;
}

class ExitingThreads : public ControlTest {};

TEST_F(ExitingThreads, BindingsInForceAtAThreadsEndAreUndoneForItAlone) {
  // The symbols and functions live in the world's heap, held by C++ locals.
  tw::scavenges_only scavenges;
  // Counted afresh when the case runs again in the same process.
  st.exits_reached = 0;
  st.wrong_values = 0;
  st.failures = 0;
  st.qsymeval = relay(14);
  // Both value vectors are grown past every index the threads bind at
  // first (the registry's threads allocate nothing here), before the
  // registry exists: in the stress tree the growth collects, on this thread.
  // The symbols, with their grown vectors, serve every run in the process:
  // once the registry's controller runs, a collection requested on this
  // thread's own block, which no stop knows, would wait for ever.
  static bool grown = false;
  if (!grown) {
    grown = true;
    st.s1 = w_->symbol();
    st.s2 = w_->symbol();
    aw_->add_root(&st.s1);
    aw_->add_root(&st.s2);
    tbw(THREAD_BLOCK_BINDING_INDEX_OFFSET) = make_fixnum(16);
    call(bind_k(st.s1, make_fixnum(0), bind_k(st.s2, make_fixnum(0), st.qsymeval)), {st.s1});
    tbw(THREAD_BLOCK_BINDING_INDEX_OFFSET) = make_fixnum(1);
  }
  object_words(st.s1)[1] = make_fixnum(-1);
  object_words(st.s2)[1] = make_fixnum(-2);
  stw::setup_process_registry(false);
  set_tls_thread(int64_t(w_->cell(GC_TLS_OFFSET)), tb_);
  w_->cell(GC_INTERRUPT_FUNCTION_SYMBOL) = w_->symbol(w_->native_relay(ignore_interrupt, true));
  w_->cell(GC_INTERRUPT_DEFERRAL_SYMBOL) = w_->symbol();
  w_->cell(GC_THREAD_START_SYMBOL) = w_->symbol(w_->native_relay(start_job, true));
  st.op = w_->entry_relay(kThreadOperation);
  lisp_obj tag = w_->symbol();
  auto bound = [&](int64_t v, lisp_obj inner) {
    return bind_k(st.s1, make_fixnum(v), bind_k(st.s2, make_fixnum(v + 1), bind_k(st.s1, make_fixnum(v + 2), inner)));
  };
  st.starters[0] = bound(100, w_->native_relay(exit_here, true));
  st.starters[1] = bound(200, w_->native_relay(killed_here, true));
  st.collector = w_->native_relay(collect_here, false);
  st.starters[2] = catch_k(tag, nil_, bound(300, fn(TW_RANGE(tw_throw_const), {tag})));
  const uint64_t collections = aw_->collections();

  lisp_obj main_body =
      bind_k(st.s1, make_fixnum(11), bind_k(st.s2, make_fixnum(12), w_->native_relay(run_rounds, true)));
  EXPECT_EQ(call(main_body, {nil_}).values[0], nil_);
  EXPECT_EQ(st.failures, 0);
  EXPECT_EQ(st.wrong_values.load(), 0);
  EXPECT_EQ(st.exits_reached.load(), 2 * kRounds);
  EXPECT_GE(aw_->collections() - collections, uint64_t(kRounds));
  EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET), 0u);
  EXPECT_EQ(object_words(st.s1)[1], make_fixnum(-1));
  EXPECT_EQ(object_words(st.s2)[1], make_fixnum(-2));
  EXPECT_TRUE(unbound_at(st.s1, 1));
  EXPECT_EQ(platform_guard_catches(), 0);
}

}  // namespace
}  // namespace control_test
