// Clocks read at injected wall-clock times, the alarm's tables (intervals,
// caps, refusals, repeats) and its independence from wall-clock steps, and
// the CPU-time services against getrusage.
#include "kernel/os/clocks.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/os/lisp_alarm.h"
#include "lisp_object.h"

namespace {

std::atomic<int64_t> injected{0};
uint64_t injected_clock() { return uint64_t(injected.load()); }

// 100-ns units since 1601 for seconds since 2032 plus a fraction.
int64_t at_2032(int64_t seconds, int64_t units = 0) { return kEpoch2032Filetime + seconds * 10000000 + units; }

class InjectedClock : public ::testing::Test {
 protected:
  void SetUp() override { zyl_set_wall_clock_source(injected_clock); }
  void TearDown() override { zyl_set_wall_clock_source(nullptr); }
};

TEST_F(InjectedClock, TimesOfDay) {
  struct row {
    const char* when;
    int64_t filetime;
    int64_t ticks, seconds, millis, micros, day_seconds, day;
  } rows[] = {
      {"2031-12-31 23:59:59.5", at_2032(0, -5000000), -500, -1, 500, 500000, 86399, 5405},
      {"2032-01-01 00:00:00.000", at_2032(0), 0, 0, 0, 0, 0, 5406},
      {"2032-01-01 00:00:01.2345678", at_2032(1, 2345678), 1234, 1, 234, 234567, 1, 5406},
      {"2017-03-14 00:00:00 (day 0)", at_2032(17239 * 86400 - kEpoch2032Unix), (17239 * 86400 - kEpoch2032Unix) * 1000,
       17239 * 86400 - kEpoch2032Unix, 0, 0, 0, 0},
      // Both parts truncate first: 100 ns before 2032 reads as 2032.
      {"2031-12-31 23:59:59.9999999", at_2032(0, -1), 0, 0, 0, 0, 0, 5406},
      {"2031-12-31 23:59:59.9989999", at_2032(0, -10001), -1, -1, 999, 999000, 86399, 5405},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.when);
    injected = r.filetime;
    EXPECT_EQ(mpticks(), r.ticks);
    int64_t rec[4];
    EXPECT_EQ(sy_time_smp(rec), r.day_seconds);
    EXPECT_EQ(rec[0], r.seconds);
    EXPECT_EQ(rec[1], r.millis);
    EXPECT_EQ(rec[2], r.day_seconds);
    EXPECT_EQ(rec[3], r.day);
    EXPECT_EQ(sy_mtime(rec), r.day_seconds);
    EXPECT_EQ(rec[1], r.micros);
    EXPECT_EQ(sy_time(), r.day_seconds);
    EXPECT_EQ(s_utime, r.seconds);
    EXPECT_EQ(s_stime, r.millis);
    EXPECT_EQ(s_days, r.day);
  }
  // The day cache moves with the clock, both ways.
  injected = at_2032(86400 * 3 + 7);
  EXPECT_EQ(sy_time(), 7);
  EXPECT_EQ(s_days, 5409);
  injected = at_2032(-86400 + 5);
  EXPECT_EQ(sy_time(), 5);
  EXPECT_EQ(s_days, 5405);
  EXPECT_EQ(sy_isdst(0), lisp::make_fixnum(-1));
  EXPECT_EQ(sy_isdst(-5), lisp::make_fixnum(-1));
}

// Arming returns mpticks + the capped interval; refusals leave it disarmed.
TEST_F(InjectedClock, AlarmTable) {
  ASSERT_EQ(c_mpsetupalarm(), 8u);
  ASSERT_EQ(c_mpsetupalarm(), 8u) << "once per process";
  injected = at_2032(100);
  struct row {
    int64_t seconds, micros;
    int64_t result, interval, requested;
  } rows[] = {
      {0, 500000, 100000 + 500, 500, 500},
      {3600, 0, 100000 + 900000, 900000, 3600000},
      {0xFFFFFF, 0, 100000 + 900000, 900000, 0xFFFFFFll * 1000},
      {0x1000000, 0, 0, -1, -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.seconds);
    EXPECT_EQ(c_mpalarmon(r.seconds, r.micros), r.result);
    zyl_timer_control_record t = zyl_timer_snapshot();
    EXPECT_EQ(t.armed, r.result ? 1u : 0u);
    if (r.interval >= 0) {
      EXPECT_EQ(t.interval, r.interval);
      EXPECT_EQ(t.requested, r.requested);
      EXPECT_EQ(t.deadline, r.result);
      EXPECT_EQ(t.first_fire_pending, 1u);
    }
  }
  c_mpalarmoff();
  zyl_timer_control_record t = zyl_timer_snapshot();
  EXPECT_EQ(t.armed, 0u);
  EXPECT_EQ(ignore_timer_ints, 1);
}

uint64_t wait_for_fires(uint64_t n) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (zyl_timer_snapshot().fires < n && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return zyl_timer_snapshot().fires;
}

// 500 ms then every second; a wall-clock step neither fires nor delays it.
TEST_F(InjectedClock, AlarmFiresByTheMonotonicClock) {
  ASSERT_EQ(c_mpsetupalarm(), 8u);
  using clock = std::chrono::steady_clock;
  injected = at_2032(0);
  uint64_t before = zyl_timer_snapshot().fires;
  auto armed = clock::now();
  c_mpalarmon(0, 500000);
  injected = at_2032(3600);  // an hour ahead: nothing fires for it
  ASSERT_EQ(wait_for_fires(before + 1), before + 1);
  EXPECT_GE(clock::now() - armed, std::chrono::milliseconds(500));
  injected = at_2032(-3600);  // two hours back: the repeat is not delayed
  ASSERT_EQ(wait_for_fires(before + 2), before + 2);
  // Lower bounds from the arming only: the poll sees a fire a little late.
  EXPECT_GE(clock::now() - armed, std::chrono::milliseconds(1500));
  zyl_timer_control_record t = zyl_timer_snapshot();
  EXPECT_GE(t.repeat_fires, 1u);
  EXPECT_EQ(t.deadline, -3600000 + 1000) << "the repeat's deadline on the (stepped) wall clock";
  c_mpalarmoff();
  uint64_t after_off = zyl_timer_snapshot().fires;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(zyl_timer_snapshot().fires, after_off) << "disarmed: no more fires";
}

TEST(CpuTimes, AgreeWithGetrusage) {
  // Burn some CPU so the times are not all 0.
  volatile uint64_t x = 0;
  for (int i = 0; i < 30000000; ++i) x = x + uint64_t(i) * 3;
  int32_t process[6], thread[6];
  // The thread's times first: read after them, the process's include them
  // (the other way round the thread runs on between the reads).
  EXPECT_EQ(windows_getrusage_thread(thread), 1);
  EXPECT_EQ(windows_getrusage(process), 1) << "GetProcessTimes was found in kernel32.dll";
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  EXPECT_LE(process[2], ru.ru_utime.tv_sec);
  EXPECT_GE(process[2] + 1, ru.ru_utime.tv_sec);
  EXPECT_EQ(process[0] / 1000, process[2]);
  EXPECT_LT(process[3], 1000000);
  // Only the sums are ordered: the system splits each one's run time into
  // user and system time by its own sampled ticks, so with other threads
  // about (earlier cases' timers and watchers) the process's user share can
  // fall below this thread's. Each of the four is cut to whole milliseconds.
  EXPECT_LE(thread[0] + thread[1], process[0] + process[1] + 1);
  EXPECT_GT(thread[0] + thread[1], 0);
  int64_t out[4];
  gcusec = 2, gcuusec = 500000, gcssec = 1, gcsusec = 1000;
  sy_rtimes_smp(1, out);
  EXPECT_EQ(out[2], 2500);
  EXPECT_EQ(out[3], 1001);
  gcusec = gcuusec = gcssec = gcsusec = 0;
  EXPECT_GE(get_thread_cpu_msecs(), int64_t(thread[0]));
  uint64_t total = 0;
  get_total_process_time(&total);
  EXPECT_GE(total / 10000, uint64_t(process[0]));
  int64_t gc[6];
  get_gc_resource_usage(gc);
  EXPECT_EQ(gc[0], 0);
  EXPECT_GE(gc[2], process[2]);
  uint64_t words[16];
  EXPECT_EQ(sy_mrtimes_smp(words), 120);
  // Without the platform's entry the process's clock() stands in.
  time_usage_binder missing{0, nullptr, "NoSuchTimes"};
  int32_t fallback[6];
  auto saved = zyl_process_clock;
  zyl_process_clock = [] { return int64_t(CLOCKS_PER_SEC) * 3 / 2; };
  EXPECT_EQ(windows_get_time_usage(fallback, nullptr, &missing), 0);
  zyl_process_clock = saved;
  EXPECT_EQ(missing.state, 1);
  EXPECT_EQ(fallback[0], 1500);
  EXPECT_EQ(fallback[1], 0);
  EXPECT_EQ(fallback[2], 1);
  EXPECT_EQ(fallback[3], 500000);
}

}  // namespace
