// Collections served by the stop-the-world controller of a process-wide
// thread registry over the allocation test world: every registered thread is
// stopped and its stack scanned by the moving scavenger, and threads Lisp
// never saw register as immigrants through the thread start function. For
// tests whose Lisp threads are foreign threads calling callbacks.
#pragma once
#include <atomic>

#include "global_table.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_lifecycle.h"
#include "tests/kernel/threads/stop/stop_fixture.h"
#include "tools/testworld/testworld.h"

extern "C" {
extern const uint8_t tw_immigrant_docall[], tw_immigrant_docall_end[];
}

namespace foreign_test {

inline void collect_on_controller(tw::World& w) {
  stw::setup_process_registry(false);
  set_tls_thread(int64_t(w.cell(GC_TLS_OFFSET)), w.thread_block());
  static const gc_collector_hooks hooks{scavenge_all, nullptr, nullptr, nullptr, nullptr, nullptr};
  set_gc_collector_hooks(&hooks);
  gs_set_thread_enumerator(nullptr);
  std::atomic_ref<uint64_t>(scheduler_started).store(1);
  w.cell(GC_THREAD_START_SYMBOL) = w.symbol(w.function(TW_RANGE(tw_immigrant_docall)));
}

}  // namespace foreign_test
