// A short spin before a blocking wait, for the hand-overs of a stop of the
// world, where the awaited change usually comes within microseconds: a
// sleeping thread's wake-up costs more than that on an idle processor.
//
// Invariants:
// - The spin only looks, or takes what it waits for by a wait of no time;
//   the caller then takes its event or semaphore unit by its usual wait
//   unless the spin took it.
// - It ends after at most budget_ns of the monotonic clock, whatever the
//   load; a thread that is not scheduled meanwhile loses nothing but time.
// - After its first microseconds it yields the processor at each look: the
//   thread it waits for may need this processor, and a spinner must not hold
//   it for a whole time slice.
// - While more threads may want a processor than there are processors (as
//   the last stop counted them, plus the waiters of the place that the
//   count leaves out), it does not spin at all: a yield does not reliably
//   hand the processor to a thread queued elsewhere, so every spin of a
//   chain of hand-overs could cost its whole budget; a blocking wait frees
//   the processor at once.
// - Spins in vain in a row at one place make the next waits there block at
//   once, 2^(misses-1) - 1 of them, at most kBackOff: the awaited thread is
//   probably not running (a loaded machine, or a long collection), and
//   spinning would only take a processor it may need. One spin in vain
//   alone (a late request, one preempted thread) changes nothing; a spin
//   that finds its change within its budget forgets the misses, one that
//   finds it only later (its yield lost the processor for a time slice)
//   counts as in vain.
#pragma once
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace brief_spin {

// The processors this process may run on.
inline int processors() {
  static const int n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
  }();
  return n;
}

inline std::atomic<int>& contenders() {
  static std::atomic<int> threads{0};
  return threads;
}

// Records how many threads may want a processor at once during a stop (those
// it stops plus the controller); spins are skipped while they outnumber
// processors.
inline void note_contenders(int threads) { contenders().store(threads, std::memory_order_relaxed); }

// Whether `beyond` more spinning threads than counted would outnumber the
// processors.
inline bool crowded(int beyond = 0) {
  return contenders().load(std::memory_order_relaxed) + beyond > processors();
}

// How long a hand-over of the stop protocol is worth spinning for.
inline constexpr int64_t kHandOverNs = 50'000;

inline int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A place that spins: its spins in vain in a row, and the waits left to
// block at once there. Updated without a lock: two waits racing may count
// one miss too few or too many, which only shifts when the next spin comes.
struct site {
  const char* name = "";
  // The threads that may wait here at once beyond those the stop counted
  // (a requester that stopped itself before the stop began).
  int beyond = 0;
  std::atomic<int> misses{0};
  std::atomic<int> skip{0};
  // Its spins in vain and waits blocked at once so far.
  std::atomic<uint64_t> vain{0}, skipped{0};
  std::atomic<bool> listed{false};
};
// Spins in vain and waits that blocked at once, over every place (read by
// the benchmarks to tell a run's waits apart).
inline std::atomic<uint64_t> vain_spins{0}, skipped_spins{0};
// The places that spun in vain at least once, for the benchmarks' reports.
inline constexpr int kListedSites = 16;
inline std::atomic<site*> listed_sites[kListedSites];
inline void list_site(site& at) {
  if (at.listed.exchange(true, std::memory_order_relaxed)) return;
  for (auto& slot : listed_sites) {
    site* none = nullptr;
    if (slot.compare_exchange_strong(none, &at)) return;
  }
}

// Most waits blocked at once between two spins at a place.
inline constexpr int kBackOff = 8;
inline constexpr int kMaxMisses = 5;

// The waits to block at once after `misses` spins in vain in a row.
constexpr int back_off(int misses) {
  return misses <= 1 ? 0 : std::min(kBackOff, (1 << (std::min(misses, kMaxMisses) - 1)) - 1);
}

// Whether this wait may spin; a wait that may not is counted off.
inline bool may_spin(site& at) {
  if (at.skip.load(std::memory_order_relaxed) <= 0) return true;
  at.skip.fetch_sub(1, std::memory_order_relaxed);
  at.skipped.fetch_add(1, std::memory_order_relaxed);
  skipped_spins.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// Records how a spin ended.
inline void spun(site& at, bool found) {
  if (found) {
    if (at.misses.load(std::memory_order_relaxed) != 0) at.misses.store(0, std::memory_order_relaxed);
    return;
  }
  int m = std::min(at.misses.load(std::memory_order_relaxed) + 1, kMaxMisses);
  at.misses.store(m, std::memory_order_relaxed);
  at.skip.store(back_off(m), std::memory_order_relaxed);
  at.vain.fetch_add(1, std::memory_order_relaxed);
  vain_spins.fetch_add(1, std::memory_order_relaxed);
  list_site(at);
}

// True as soon as ready() holds; false when budget_ns passed first.
template <class Ready>
bool until(site& at, Ready ready, int64_t budget_ns = kHandOverNs) {
  if (crowded(at.beyond) || !may_spin(at)) return ready();
  for (int i = 0; i < 64; ++i) {
    if (ready()) {
      spun(at, true);
      return true;
    }
    __builtin_ia32_pause();
  }
  int64_t end = now_ns() + budget_ns;
  for (;;) {
    if (ready()) {
      // Found only after the budget (a yield that gave the processor away
      // for a whole time slice, on a loaded machine) counts as in vain.
      spun(at, now_ns() < end);
      return true;
    }
    sched_yield();
    if (now_ns() >= end) break;
  }
  spun(at, false);
  return false;
}

}  // namespace brief_spin
