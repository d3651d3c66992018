// Tables: the Lisp signal queue's limits and order, the ready queue's
// priority order, thread interrupts run urgent first in arrival order, the
// alarm's delay.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "../stop/stop_fixture.h"
#include "kernel/os/clocks.h"
#include "kernel/threads/thread_cells.h"
#include "tools/testworld/testworld.h"

using namespace lisp;
using namespace stw;

extern "C" {
void lsignal_enqueue(int n);
int lsignal_dequeue(void);
int lsignal_count(void);
int lsignal_get_signal_count(int n);
void lsignal_empty(void);
int64_t xpriority_value(lisp_obj priority);
lisp_obj threadctl_to_ready(threadctl* record);
lisp_obj unwait_threadctl(threadctl* record);
void init_thread_queues(void);
extern lisp_obj ready_thread_queue;
// Splits the time from now to due into seconds and milliseconds. The cases below pin its bounds: a
// due time that is not in the future still gives 1 ms, and a far one is cut to 2592000 s.
void sigalrm_delay(int64_t due_s, int64_t due_ms, int64_t now_s, int64_t now_ms, int64_t* seconds,
                   int64_t* ms);

// The alarm service, recorded.
int64_t alarm_calls, alarm_seconds, alarm_microseconds;
// Default visibility exports the symbol even in a build that hides symbols by default. Only the
// last call's arguments are kept, so a test zeroes alarm_calls first and checks that it is 1.
__attribute__((visibility("default"))) void c_mpalarmon(int64_t s, int64_t us) {
  ++alarm_calls;
  alarm_seconds = s;
  alarm_microseconds = us;
}
}

namespace {

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::World& w = tw::World::get();
    setup_process_registry(false);
    set_tls_thread(int64_t(w.cell(GC_TLS_OFFSET)), w.thread_block());
    // The signal queue outlives a test case, so entries left by an earlier one would spoil the
    // counts and the order.
    lsignal_empty();
  }
};

struct queue_case {
  const char* name;
  std::vector<int> in;
  std::vector<int> out;  // what comes out, in order
};
class SignalQueue : public Tables, public ::testing::WithParamInterface<queue_case> {};

// The count is checked before draining, because the loop empties the queue. Zero is what an empty
// queue returns, so no case may enqueue 0.
TEST_P(SignalQueue, KeepsLimitsAndArrivalOrder) {
  for (int n : GetParam().in) lsignal_enqueue(n);
  EXPECT_EQ(lsignal_count(), int(GetParam().out.size()));
  std::vector<int> got;
  for (int n; (n = lsignal_dequeue()) != 0;) got.push_back(n);
  EXPECT_EQ(got, GetParam().out);
  EXPECT_EQ(lsignal_dequeue(), 0) << "empty: 0";
}

// The limit goes by number: 2 is kept ten times, while 14, -1 and -2 are kept once. In {-1, 5, -1}
// the second -1 is dropped although 5 came between, so comparing with the newest entry alone would
// not do.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignalQueue,
    ::testing::Values(
        queue_case{"ElevenInterruptsKeepTen", std::vector<int>(11, 2), std::vector<int>(10, 2)},
        queue_case{"ASecondAlarmIsDropped", {14, 14}, {14}},
        queue_case{"ASecondPostGcIsDropped", {-1, 5, -1}, {-1, 5}},
        queue_case{"ASecondSafepointRequestIsDropped", {-2, -2, 3}, {-2, 3}},
        queue_case{"ArrivalOrderWhateverTheNumbers", {22, -3, 7, 14, 1}, {22, -3, 7, 14, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tables, ReadyQueueOrdersByPriorityThenArrival) {
  tw::World& w = tw::World::get();
  init_thread_queues();
  struct { lisp_obj priority; const char* name; } order[] = {
      {make_fixnum(0), "a"}, {w.nil(), "low"}, {make_fixnum(5), "b"}, {make_fixnum(0), "c"},
      {w.t(), "top"}, {make_fixnum(-5), "d"}};
  EXPECT_EQ(xpriority_value(w.nil()), INT64_MIN);
  EXPECT_EQ(xpriority_value(w.t()), INT64_MAX);
  EXPECT_EQ(xpriority_value(make_fixnum(-5)), -5);
  std::vector<threadctl*> rs;
  // Held until the records are freed, as the queue links change throughout. The checks in between
  // are EXPECTs: an ASSERT would return with the mutex still held.
  grab_registry_mutex();
  for (auto& o : order) {
    threadctl* r = allocate_threadctl();
    r->priority = o.priority;
    threadctl_to_ready(r);
    rs.push_back(r);
  }
  std::vector<threadctl*> got;
  // The queue is a ring whose head is itself a thread object, so the walk ends on meeting the head
  // again, and an empty queue's head points to itself.
  for (lisp_obj e = threadctl_from_object(ready_thread_queue)->queue_next; e != ready_thread_queue;
       e = threadctl_from_object(e)->queue_next)
    got.push_back(threadctl_from_object(e));
  // By priority: t, 5, 0, 0, -5, nil. The two zeros, rs[0] and rs[3], stay in arrival order.
  std::vector<threadctl*> want = {rs[4], rs[2], rs[0], rs[3], rs[5], rs[1]};
  EXPECT_EQ(got, want);
  // Unwaiting takes a thread off; with run reasons and no arrest reasons it
  // goes back at its place by priority.
  rs[0]->run_reasons = w.t();
  // rs[0] stood before rs[3] at equal priority; requeued, it counts as a new arrival and lands
  // behind it.
  rs[0]->wait_function = w.t();
  unwait_threadctl(rs[0]);
  EXPECT_EQ(rs[0]->wait_function, w.nil());
  EXPECT_EQ(threadctl_from_object(rs[3]->queue_next), rs[0]) << "after its equals";
  for (threadctl* r : rs) {
    // Without run reasons unwaiting does not requeue the record, so it is off the ring before it
    // is freed.
    r->run_reasons = w.nil();
    unwait_threadctl(r);
    EXPECT_EQ(r->queue_prev, w.nil());
    free_threadctl_c(r);
  }
  release_registry_mutex();
  EXPECT_EQ(threadctl_from_object(ready_thread_queue)->queue_next, ready_thread_queue);
}

std::vector<int64_t> ran;
lisp_obj record_run(lisp_obj id, uint64_t) {
  ran.push_back(fixnum_value(id));
  return nilval;
}

// Two urgent and three normal interrupts: code 17 runs the urgent ones
// first, then the normal ones in arrival order, and returns nil.
TEST_F(Tables, InterruptsRunUrgentFirstThenInArrivalOrder) {
  tw::World& w = tw::World::get();
  threadctl* me = threadctl_from_block(w.thread_block());
  // A non-nil lisp_os_id makes this thread count as running; with nil, code 21 would drop the
  // interrupts, as the end of the test shows.
  me->lisp_os_id = make_fixnum(1);
  me->interrupt_lockid = allocate_os_lock(0);
  me->interrupts_lockid = allocate_os_lock(0);
  me->lockid = allocate_os_lock(1);
  lisp_obj fn = w.native_relay(record_run, false);
  // An interrupt is a cons of the function and its argument list. Code 21 takes a list of these
  // behind a flag, t for urgent and nil for normal.
  auto item = [&](int id) { return w.cons(fn, w.list({make_fixnum(id)})); };
  lisp_obj op = w.entry_relay(213);
  lisp_obj thread = thread_object_of(me);
  ran.clear();
  tw::call1(op, {thread, make_fixnum(21), w.cons(w.nil(), w.list({item(1), item(2)}))});
  tw::call1(op, {thread, make_fixnum(21), w.cons(w.t(), w.list({item(10), item(11)}))});
  tw::call1(op, {thread, make_fixnum(21), w.cons(w.nil(), w.list({item(3)}))});
  EXPECT_EQ(std::atomic_ref<uint64_t>(me->interrupt_word).load(), ~uint64_t{0}) << "marked";
  EXPECT_EQ(tw::call1(op, {w.nil(), make_fixnum(17), w.nil()}), w.nil());
  EXPECT_EQ(ran, (std::vector<int64_t>{10, 11, 1, 2, 3}));
  EXPECT_EQ(me->run_reasons, w.nil()) << "the marker run reason is gone";
  // The word is reset by hand, so that the world's own thread is not left marked for later cases.
  me->interrupt_word = 0;
  me->lisp_os_id = w.nil();
  EXPECT_EQ(tw::call1(op, {thread, make_fixnum(21), w.cons(w.nil(), w.list({item(4)}))}), w.nil());
  EXPECT_EQ(me->interrupt_queue, w.nil()) << "dropped for a thread not running";
}

// The wall clock code 33 reads: the case's current time.
std::atomic<int64_t> alarm_now_filetime{0};
uint64_t alarm_clock() { return uint64_t(alarm_now_filetime.load()); }

struct alarm_case {
  int64_t due_s, due_ms, now_s, now_ms, seconds, ms;
};
class Alarm : public Tables, public ::testing::WithParamInterface<alarm_case> {};

TEST_P(Alarm, DelayFromDueAndNow) {
  const alarm_case& c = GetParam();
  int64_t s, m;
  sigalrm_delay(c.due_s, c.due_ms, c.now_s, c.now_ms, &s, &m);
  EXPECT_EQ(s, c.seconds);
  EXPECT_EQ(m, c.ms);
  // And through code 33 from Lisp code: c_mpalarmon gets microseconds.
  tw::World& w = tw::World::get();
  uint64_t* due = w.allocate(48);
  due[4] = make_fixnum(c.due_s), due[5] = make_fixnum(c.due_ms);
  uint64_t* now = w.allocate(32);
  now[2] = make_fixnum(c.now_s), now[3] = make_fixnum(c.now_ms);
  alarm_calls = 0;
  // A FILETIME counts 100 ns units, so 90 s and 200 ms become 902000000 units past the base.
  alarm_now_filetime = kEpoch2032Filetime + c.now_s * 10000000 + c.now_ms * 10000;
  zyl_set_wall_clock_source(alarm_clock);
  tw::call1(w.entry_relay(213), {tagged_reference(uint64_t(due), TAG_OTHER), make_fixnum(33),
                                 tagged_reference(uint64_t(now), TAG_OTHER)});
  zyl_set_wall_clock_source(nullptr);
  EXPECT_EQ(now[2], make_fixnum(c.now_s)) << "the clock's time went into the now object";
  EXPECT_EQ(now[3], make_fixnum(c.now_ms));
  EXPECT_EQ(alarm_calls, 1);
  EXPECT_EQ(alarm_seconds, c.seconds);
  EXPECT_EQ(alarm_microseconds, c.ms * 1000);
}

// The second case borrows: 100 - 200 ms gives 900 ms and takes one from the 10 seconds, leaving 9.
// In the last, 40 days are cut to 30 and the 5 ms are dropped.
INSTANTIATE_TEST_SUITE_P(Cases, Alarm,
                         ::testing::Values(alarm_case{100, 500, 90, 200, 10, 300},
                                           alarm_case{100, 100, 90, 200, 9, 900},
                                           alarm_case{90, 0, 100, 0, 0, 1},        // past
                                           alarm_case{100, 0, 100, 0, 0, 1},       // now
                                           alarm_case{3456000, 5, 0, 0, 2592000, 0}));  // 40 days

}  // namespace
