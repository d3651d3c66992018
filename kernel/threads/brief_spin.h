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
#pragma once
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
  int64_t end = 0;
  for (unsigned i = 0;; ++i) {
    if (ready()) return true;
    __builtin_ia32_pause();
    if ((i & 63) == 63) {
      int64_t now = now_ns();
      if (end == 0) end = now + budget_ns;
      else if (now >= end) return false;
    }
  }
}

}  // namespace brief_spin
