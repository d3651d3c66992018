// The spin-or-block decision of the stop's hand-overs: when a wait spins,
// when it blocks at once, and how spins in vain in a row back off.
#include "kernel/threads/brief_spin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// Drives one place through waits whose spins end as `outcomes` says ('f'
// found, 'v' in vain); returns what each wait did: 'f' or 'v' for a spin,
// 'b' for a wait that blocked at once. Stops when the outcomes run out.
std::string drive(const std::string& outcomes) {
  brief_spin::site at;
  std::string done;
  size_t next = 0;
  while (next < outcomes.size()) {
    if (!brief_spin::may_spin(at)) {
      done += 'b';
      continue;
    }
    char o = outcomes[next++];
    brief_spin::spun(at, o == 'f');
    done += o;
  }
  return done;
}

TEST(BriefSpin, SpinsInVainInARowBackOffAndAFindForgetsThem) {
  struct Case {
    const char* what;
    const char* outcomes;
    const char* expected;
  };
  const Case cases[] = {
      {"a lone spin in vain among finds never blocks a wait", "fvffvfvf", "fvffvfvf"},
      {"misses in a row block 0, 1, 3, 7, then 8 waits", "vvvvvvv",
       "vvbvbbbvbbbbbbbvbbbbbbbbvbbbbbbbbv"},
      {"a find after a back-off spins at every wait again", "vvvfvf", "vvbvbbbfvf"},
      {"two misses, a find, two misses: no more than one blocked wait", "vvfvv", "vvbfvv"},
  };
  for (const Case& c : cases) EXPECT_EQ(drive(c.outcomes), c.expected) << c.what;
}

TEST(BriefSpin, UntilSpinsWhileProcessorsAreNotOutnumberedAndCountsALateFindAsAMiss) {
  brief_spin::site at;
  int looks = 0;
  auto never = [&] {
    ++looks;
    return false;
  };
  // Outnumbered: one look, no spin, nothing remembered.
  brief_spin::note_contenders(brief_spin::processors() + 1);
  EXPECT_FALSE(brief_spin::until(at, never, 1'000'000));
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(at.misses.load(), 0);
  brief_spin::note_contenders(1);
  // A spin in vain within its budget, remembered; a change met at once.
  looks = 0;
  EXPECT_FALSE(brief_spin::until(at, never, 100'000));
  EXPECT_GT(looks, 1);
  EXPECT_EQ(at.misses.load(), 1);
  EXPECT_TRUE(brief_spin::until(at, [] { return true; }));
  EXPECT_EQ(at.misses.load(), 0);
  // A change found only after the budget (the look itself lost the
  // processor for longer) is taken, but counted as a miss.
  looks = 0;
  EXPECT_TRUE(brief_spin::until(
      at,
      [&] {
        if (++looks <= 64) return false;  // the pause phase, before the budget starts
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        return true;
      },
      50'000));
  EXPECT_EQ(at.misses.load(), 1);
}

// A place whose waiters the count leaves out spins only with processors to
// spare for them.
TEST(BriefSpin, APlaceBeyondTheCountSpinsOnlyWithProcessorsToSpare) {
  struct Case {
    int counted, beyond;
    bool spins;
  };
  const int p = brief_spin::processors();
  const Case cases[] = {
      {p, 0, true}, {p + 1, 0, false}, {p - 1, 1, true}, {p, 1, false}, {1, 1, p >= 2},
  };
  for (const Case& c : cases) {
    brief_spin::site at{"", c.beyond};
    int looks = 0;
    brief_spin::note_contenders(c.counted);
    brief_spin::until(at, [&] { return ++looks > 3; }, 100'000);
    EXPECT_EQ(looks > 1, c.spins) << c.counted << " counted, " << c.beyond << " beyond, " << p << " processors";
  }
  brief_spin::note_contenders(0);
}

}  // namespace
