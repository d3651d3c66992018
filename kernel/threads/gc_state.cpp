// Per-thread gc-state transitions (see gc_state.h for the state table).
//
// Invariants:
// - Every change of a gcstate word is a sequentially consistent
//   compare-and-swap; "confirming" a value is a swap of the value with itself.
// - A thread posts ready_for_gc exactly once per stop the controller counted
//   it for (on its 2 -> 4 move), so the controller's count stays exact.
// - errno survives the wait and the post, so a native call's error number is
//   still readable after the protocol ran.
#include "kernel/threads/gc_state.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kernel/threads/brief_spin.h"
#include "kernel/threads/ready_posts.h"
#include "platform/win32.h"
#include "threadctl_offsets.h"

extern "C" {
__attribute__((weak)) HANDLE ready_for_gc = nullptr;
extern __thread uint64_t lisp_thread_block_slot __attribute__((tls_model("initial-exec")));
}

namespace {

std::atomic_ref<uint64_t> state_of(uint64_t thread_block) {
  return std::atomic_ref<uint64_t>(*gcstate_word(thread_block));
}

bool swap(std::atomic_ref<uint64_t> s, uint64_t from, uint64_t to) {
  return s.compare_exchange_strong(from, to, std::memory_order_seq_cst);
}

uint64_t block_of_record(uint64_t threadctl) {
  return threadctl + THREAD_BLOCK_FROM_RECORD;
}

}  // namespace

uint64_t* gcstate_word(uint64_t thread_block) {
  return reinterpret_cast<uint64_t*>(thread_block + THREAD_BLOCK_GCSTATE_OFFSET);
}

extern "C" void zyl_thread_synch_lisp_to_foreign(uint64_t threadctl) {
  auto s = state_of(block_of_record(threadctl));
  for (;;) {
    if (swap(s, GCSTATE_LISPING, GCSTATE_FOREIGN)) return;
    if (swap(s, GCSTATE_BLOCKING_GC, GCSTATE_BESIDE_GC)) {
      smp_release_blocked_gc_2();
      return;
    }
  }
}

extern "C" void zyl_thread_synch_foreign_to_lisp(uint64_t threadctl) {
  uint64_t block = block_of_record(threadctl);
  auto s = state_of(block);
  for (;;) {
    uint64_t v = s.load(std::memory_order_seq_cst);
    switch (v) {
      case GCSTATE_FOREIGN:
        if (swap(s, GCSTATE_FOREIGN, GCSTATE_LISPING)) return;
        break;
      case GCSTATE_BESIDE_GC:
        if (swap(s, GCSTATE_BESIDE_GC, GCSTATE_BLOCKED_BY_GC)) smp_await_gc_release_2(block);
        break;
      case GCSTATE_BLOCKED_BY_GC:
        if (swap(s, GCSTATE_BLOCKED_BY_GC, GCSTATE_BLOCKED_BY_GC)) smp_await_gc_release_2(block);
        break;
      default:
        // 0 and 2 cannot occur on a thread outside Lisp; read again.
        break;
    }
  }
}

extern "C" void smp_release_blocked_gc_2(void) {
  int saved = errno;
  if (ready_for_gc != nullptr) {
    ready_for_gc_posts.fetch_add(1, std::memory_order_release);
    ReleaseSemaphore(ready_for_gc, 1, nullptr);
  }
  errno = saved;
}

extern "C" void smp_await_gc_release_2(uint64_t thread_block) {
  int saved = errno;
  HANDLE event = *reinterpret_cast<HANDLE*>(thread_block + THREAD_BLOCK_GCLOCKID_OFFSET);
  if (event != nullptr) {
    // The release moves the state on just before it sets the event; a
    // collection that ends within the spin is met without a sleep. A
    // requester (its request words not yet served) waits from before the
    // stop counted the threads that may run, so it spins only with a
    // processor to spare beyond them.
    auto s = state_of(thread_block);
    static brief_spin::site release_wait{"stopped thread awaits release"};
    static brief_spin::site own_request_wait{"requester awaits its collection", 1};
    bool requester =
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(thread_block + THREAD_BLOCK_GC_REQUEST_CODE_OFFSET))
            .load(std::memory_order_relaxed) != 0;
    if (!brief_spin::until(requester ? own_request_wait : release_wait, [&] {
          return s.load(std::memory_order_relaxed) != GCSTATE_BLOCKED_BY_GC &&
                 WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        }))
      WaitForSingleObject(event, INFINITE);
  } else {
    // No event yet (a record made before the thread layer): yield until the
    // controller has moved the state on.
    auto s = state_of(thread_block);
    while (s.load(std::memory_order_seq_cst) == GCSTATE_BLOCKED_BY_GC) SwitchToThread();
  }
  errno = saved;
}

extern "C" void smp_allow_gc(void) {}

extern "C" uint64_t check_gcstate_lisping(void) {
  uint64_t block = lisp_thread_block_slot;
  uint64_t v = block ? state_of(block).load(std::memory_order_seq_cst) : ~uint64_t{0};
  if (v == GCSTATE_LISPING || v == GCSTATE_BLOCKING_GC) return v;
  std::fprintf(stderr, "bad gcstate: %d\n", int(v));
  std::fflush(stderr);
  std::exit(1);
}

extern "C" const char* gcstate_label(uint64_t threadctl) {
  switch (state_of(block_of_record(threadctl)).load(std::memory_order_seq_cst)) {
    case GCSTATE_LISPING: return "lisping";
    case GCSTATE_FOREIGN: return "foreign";
    case GCSTATE_BLOCKING_GC: return "blocking_gc";
    case GCSTATE_BLOCKED_BY_GC: return "blocked_by_gc";
    case GCSTATE_BESIDE_GC: return "beside_gc";
    default: return "unknown";
  }
}
