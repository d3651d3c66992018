// No kernel lock across a call into Lisp: fast_mutex and the commit mutex
// count the levels a thread holds, and zyl_call_lisp stops with a message
// unless the count is 0 (a throw would leave the lock held for ever).
#include "kernel/threads/lock_count.h"
#include "kernel/threads/thread_registry.h"
#include "tests/kernel/calls/control/control_fixture.h"

namespace control_test {
namespace {

class LockCount : public ControlTest {};

TEST_F(LockCount, FastMutexLevelsAreCounted) {
  fast_mutex m{};
  initialize_fast_mutex(&m);
  uint64_t before = zyl_locks_held;
  grab_fast_mutex(&m);
  grab_fast_mutex(&m);
  EXPECT_EQ(zyl_locks_held, before + 2);
  release_fast_mutex(&m);
  release_fast_mutex(&m);
  EXPECT_EQ(zyl_locks_held, before);
  release_fast_mutex(&m);  // not held: ignored, the count stays
  EXPECT_EQ(zyl_locks_held, before);
}

TEST_F(LockCount, CallIntoLispHoldingALockStops) {
  lisp_obj f = relay(29);
  EXPECT_EQ(call(f, {make_fixnum(3)}).values[0], make_fixnum(3));
  EXPECT_DEATH(
      {
        note_lock_taken();
        call(f, {make_fixnum(3)});
      },
      "A call into Lisp while holding 1 kernel lock");
}

}  // namespace
}  // namespace control_test
