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
//   the last stop counted them), it does not spin at all: a yield does not
//   reliably hand the processor to a thread queued elsewhere, so every spin
//   of a chain of hand-overs could cost its whole budget; a blocking wait
//   frees the processor at once.
// - A spin that found nothing within its budget makes the next few waits at
//   its place block at once: the awaited thread is probably not running (a
//   loaded machine, or a long collection), and spinning would only take a
//   processor it may need.
#pragma once
#include <sched.h>
#include <time.h>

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

inline std::atomic<bool>& crowded_flag() {
  static std::atomic<bool> crowded{false};
  return crowded;
}

// Records how many threads may want a processor at once (those a stop meets
// plus the controller); spins are skipped while they outnumber processors.
inline void note_contenders(int threads) {
  crowded_flag().store(threads > processors(), std::memory_order_relaxed);
}

inline bool crowded() { return crowded_flag().load(std::memory_order_relaxed); }

// How long a hand-over of the stop protocol is worth spinning for.
inline constexpr int64_t kHandOverNs = 50'000;

inline int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A place that spins, with the waits left to block at once there.
struct site {
  std::atomic<int> skip{0};
};
// Waits that block at once after a spin in vain.
inline constexpr int kBackOff = 8;

// True as soon as ready() holds; false when budget_ns passed first.
template <class Ready>
bool until(site& at, Ready ready, int64_t budget_ns = kHandOverNs) {
  if (crowded()) return ready();
  if (at.skip.load(std::memory_order_relaxed) > 0) {
    at.skip.fetch_sub(1, std::memory_order_relaxed);
    return ready();
  }
  for (int i = 0; i < 64; ++i) {
    if (ready()) return true;
    __builtin_ia32_pause();
  }
  int64_t end = now_ns() + budget_ns;
  for (;;) {
    if (ready()) return true;
    sched_yield();
    if (now_ns() >= end) break;
  }
  at.skip.store(kBackOff, std::memory_order_relaxed);
  return false;
}

}  // namespace brief_spin
