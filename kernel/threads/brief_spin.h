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
//   thread it waits for may need this processor (more threads than
//   processors), and a spinner must not hold it for a whole time slice.
#pragma once
#include <sched.h>
#include <time.h>

#include <cstdint>

namespace brief_spin {

// How long a hand-over of the stop protocol is worth spinning for.
inline constexpr int64_t kHandOverNs = 50'000;

inline int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// True as soon as ready() holds; false when budget_ns passed first.
template <class Ready>
bool until(Ready ready, int64_t budget_ns = kHandOverNs) {
  for (int i = 0; i < 64; ++i) {
    if (ready()) return true;
    __builtin_ia32_pause();
  }
  int64_t end = now_ns() + budget_ns;
  for (;;) {
    if (ready()) return true;
    sched_yield();
    if (now_ns() >= end) return false;
  }
}

}  // namespace brief_spin
