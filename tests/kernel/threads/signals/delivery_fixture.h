// The fixture of the delivery tests: a thread registry over the test world,
// Lisp threads started through thread operations with a Lisp process (so
// that signal_lisp can freeze them), the interrupt function counting its
// calls, and what a test captures of descriptor 2.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "../stop/stop_fixture.h"
#include "global_table.h"
#include "kernel/threads/signals.h"
#include "kernel/threads/thread_cells.h"
#include "platform/win32_threads.h"
#include "threadctl.h"
#include "tools/testworld/stderr_capture.h"
#include "tools/testworld/testworld.h"

extern "C" {
extern const uint8_t tw_spin[], tw_spin_end[];
extern uint64_t tw_ie_log[8];
}

namespace delivery_test {

using namespace lisp;
using namespace stw;

inline constexpr unsigned kThreadOperation = 213;

inline std::atomic<int> interrupts{0};
inline lisp_obj count_interrupt(lisp_obj, uint64_t) {
  interrupts++;
  return nilval;
}

using tw::stderr_capture;

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::World& w = tw::World::get();
    setup_process_registry(false);
    set_tls_thread(int64_t(w.cell(GC_TLS_OFFSET)), w.thread_block());
    op_ = w.entry_relay(kThreadOperation);
    w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = w.symbol(w.native_relay(count_interrupt, true));
    w.cell(GC_INTERRUPT_DEFERRAL_SYMBOL) = w.symbol();
    object_words(w.cell(GC_INTERRUPT_DEFERRAL_SYMBOL))[1] = w.nil();
    w.reset_internal_errors(w.nil());
    interrupts = 0;
    lsignal_empty();
  }
  void TearDown() override {
    lsignal_empty();
    // A thread that has just ended may still be moving its record between
    // the lists: read them as the registry's writers leave them.
    grab_registry_mutex();
    int chains = threadctl_chains_error(nullptr);
    release_registry_mutex();
    EXPECT_EQ(chains, -1);
  }

  lisp_obj op(lisp_obj a, int64_t code, lisp_obj b) { return tw::call1(op_, {a, make_fixnum(code), b}); }
  // Starts a thread running fn, with a Lisp process so that it can be
  // frozen for an interrupt.
  threadctl* start(lisp_obj fn) {
    tw::World& w = tw::World::get();
    w.cell(GC_THREAD_START_SYMBOL) = w.symbol(fn);
    lisp_obj th = op(w.nil(), 11, w.nil());
    threadctl* r = threadctl_from_object(th);
    r->process = w.t();
    op(th, 42, w.nil());
    EXPECT_EQ(op(th, 0, w.nil()), w.nil());
    return r;
  }
  // Starts a thread counting to kSpinSteps in heap code without polls.
  static constexpr int64_t kSpinSteps = int64_t(1) << 30;
  threadctl* start_spin(int64_t* progress) {
    tw::World& w = tw::World::get();
    *progress = 0;
    lisp_obj f = w.function(TW_RANGE(tw_spin), {reinterpret_cast<uint64_t>(progress), make_fixnum(kSpinSteps)});
    uint64_t* fw = object_words(f);
    fw[1] = object_start(fw[4]) + 16;  // run from its code vector in the heap
    return start(f);
  }
  void await_end(threadctl* r) {
    std::atomic_ref<int64_t> rs(r->run_state);
    ASSERT_TRUE(eventually([&] { return rs.load() == RUN_STATE_FREE; }));
  }
  lisp_obj op_ = 0;
};

}  // namespace delivery_test
