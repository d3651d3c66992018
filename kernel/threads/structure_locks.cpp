// Structure locks: a mutual-exclusion lock in words 2 (guard) and 3 (lock
// word) of a Lisp structure S, with its waiters chained through their own
// records' lock_link, so that it needs no allocation.
//
// Invariants:
// - Lock word: nil free; owner T + 1 (bit 0 set) with no waiter; else the
//   newest waiter T, whose lock_link names the next older waiter, the oldest
//   one's link being owner + 1. The owner's own link is nil.
// - New waiters push with one compare-and-swap on the lock word without the
//   guard; every other change of the chain happens under the guard (a spin
//   lock holding the guarding thread's object), so the hand-over copes with a
//   racing push.
// - The oldest waiter gets the lock (arrival order); it learns so by finding
//   its own link nil.
// - The guard is never held across a sleep, a post or a safepoint.
#include "kernel/threads/structure_locks.h"

#include <atomic>

#include "global_table.h"

#include "kernel/threads/gates.h"
#include "kernel/threads/thread_registry.h"

namespace {

std::atomic_ref<uint64_t> slot(lisp_obj s, int k) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(s - 0x12 + 8 * k));
}
std::atomic_ref<uint64_t> guard(lisp_obj s) { return slot(s, 2); }
std::atomic_ref<uint64_t> lockw(lisp_obj s) { return slot(s, 3); }
uint64_t& link_of(lisp_obj thread) { return threadctl_from_object(thread)->lock_link; }
std::atomic_ref<uint64_t> link(lisp_obj thread) { return std::atomic_ref<uint64_t>(link_of(thread)); }

bool cas(std::atomic_ref<uint64_t> w, uint64_t from, uint64_t to) { return w.compare_exchange_strong(from, to); }

void take_guard(lisp_obj s, lisp_obj me) {
  while (!cas(guard(s), nilval, me)) {
  }
}
void give_guard(lisp_obj s) { guard(s).store(nilval); }

// Sets the link of the waiter whose link is `who` to `to`, walking from w.
void relink(uint64_t w, uint64_t who, uint64_t to) {
  while (w != nilval && !(w & 1)) {
    uint64_t n = link(w).load();
    if (n == who) {
      link(w).store(to);
      return;
    }
    w = n;
  }
}

}  // namespace

extern "C" {

lisp_obj structure_lock_try(lisp_obj s, lisp_obj me) {
  return cas(lockw(s), nilval, me + 1) ? nilval - 0x7e : nilval;
}

lisp_obj structure_lock_wait(lisp_obj s, lisp_obj me, const structure_lock_waiting& how) {
  for (;;) {
    // 1. Enqueue.
    for (;;) {
      uint64_t w = lockw(s).load();
      link(me).store(w);
      if (cas(lockw(s), w, w == nilval ? me + 1 : me)) {
        if (w == nilval) {
          link(me).store(nilval);
          return nilval - 0x7e;
        }
        break;
      }
    }
    bool message;
    for (;;) {
      // 2. Sleep.
      message = how.sleep(s, me);
      // 3. Woken by a post with nothing pending.
      if (!message && (how.interrupt_word(me) & 0xff) == 0) {
        if (link(me).load() == nilval) return nilval - 0x7e;
        continue;
      }
      break;
    }
    // 4-6. Diverted: leave the chain unless the lock was handed over.
    take_guard(s, me);
    if (link(me).load() == nilval) {
      give_guard(s);
      if (message) how.look_at_messages();
      how.safepoint(me);
      return nilval - 0x7e;
    }
    uint64_t mine = link(me).load();
    if (!cas(lockw(s), me, mine)) relink(lockw(s).load(), me, mine);
    link(me).store(nilval);
    give_guard(s);
    // 7-9.
    if (message) how.look_at_messages();
    how.safepoint(me);
  }
}

lisp_obj structure_unlock(lisp_obj s, lisp_obj me, void (*wake)(lisp_obj thread)) {
  if (cas(lockw(s), me + 1, nilval)) return nilval - 0x7e;
  take_guard(s, me);
  if (cas(lockw(s), me + 1, nilval)) {
    give_guard(s);
    return nilval;
  }
  if (cas(lockw(s), me, link(me).load())) {
    link(me).store(nilval);
    give_guard(s);
    return nilval;
  }
  uint64_t w = lockw(s).load();
  if (w == nilval || (w & 1)) {
    give_guard(s);
    return nilval;
  }
  uint64_t v = 0, W = w;
  for (;;) {
    uint64_t n = link(W).load();
    if (n == me) {
      link(W).store(link(me).load());
      link(me).store(nilval);
      give_guard(s);
      return nilval;
    }
    if (n == me + 1) {
      link(W).store(nilval);
      if (v) {
        link(v).store(W + 1);
      } else if (!cas(lockw(s), W, W + 1)) {
        relink(lockw(s).load(), W, W + 1);
      }
      give_guard(s);
      wake(W);
      return nilval;
    }
    if (n & 1) {
      give_guard(s);
      return nilval;
    }
    v = W;
    W = n;
  }
}

lisp_obj structure_locker(lisp_obj s, lisp_obj me) {
  take_guard(s, me);
  uint64_t w = lockw(s).load();
  if (w == nilval) {
    give_guard(s);
    return nilval;
  }
  while (!(w & 1)) w = link(w).load();
  give_guard(s);
  return w - 1;
}

}  // extern "C"
