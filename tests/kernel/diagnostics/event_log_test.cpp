// The event log: the filter, the ring's wrap, the fold of scavenges, the
// debugger listing and the texts of its lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "event_log_fixture.h"
#include "gcthread_registry.h"
#include "kernel/threads/thread_registry.h"
#include "platform/win32_threads.h"

namespace {

std::string listing(int64_t n) {
  testing::internal::CaptureStdout();
  lisp_mplog(n);
  return testing::internal::GetCapturedStdout();
}

// Formats an entry built by hand, without filter or ring; the fields not set here, the time among
// them, are zero.
std::string line_of(uint32_t code, uint64_t argument, uint64_t thread) {
  mp_log_entry e{};
  e.code = code;
  e.argument = argument;
  e.thread_id = thread;
  testing::internal::CaptureStdout();
  mplog_format_line(&e, 0, stdout);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Splits at each newline and drops whatever follows the last one, so "a\nb" gives only "a" and the
// size checks count finished lines.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(s.substr(at, nl - at));
  return out;
}

}  // namespace

TEST_F(EventLog, FilterAdmitsOnlySelectedCodes) {
  struct row {
    int64_t logging;
    uint32_t code;
    bool logged;
  };
  // With logging 1 the fixture's array decides: 80 to 87 and the single code 0 pass, so 83 is
  // logged while 5 and 88 are not. Bit 0x40000 also lets in codes outside the array, such as 5 and
  // 640, but 520 needs bit 8 with it; bit 8 alone does not log 520.
  const row rows[] = {
      {0, 83, false},       {1, 83, true},        {1, 0, true},         {1, 87, true},
      {1, 5, false},        {1, 88, false},       {0x40000, 520, false}, {0x40000, 640, true},
      {0x40008, 520, true}, {0x40008, 640, true}, {8, 520, false},      {0x40000, 5, true},
  };
  for (const row& r : rows) {
    reset();
    mp_logging = r.logging;
    mp_log_event(r.code, 77);
    EXPECT_EQ(mplog_sequence, r.logged ? 1u : 0u) << "logging " << r.logging << " code " << r.code;
    if (r.logged) {
      EXPECT_EQ(zyl_mplog[0].code, r.code);
      EXPECT_EQ(zyl_mplog[0].argument, 77u);
      EXPECT_EQ(zyl_mplog[0].thread_id, uint64_t(GetCurrentThreadId()));
      EXPECT_EQ(zyl_mplog_last_entry, &zyl_mplog[0]);
    }
  }
}

TEST_F(EventLog, AlarmCodeIsKeptWithLoggingOff) {
  mp_log_event(25, 7);
  EXPECT_EQ(mp_log_alarm_code, 7);
  EXPECT_EQ(mplog_sequence, 0u);
  EXPECT_EQ(mp_log_alarm(9), 9);
  EXPECT_EQ(mp_log_alarm_code, 9);
  EXPECT_EQ(mp_log_map(1, 2), -1);
}

TEST_F(EventLog, SelectArrayRangeThenSingleCodes) {
  // The first two numbers are the inclusive range 10 to 12, the rest single codes up to the
  // closing -1; so 41 is refused although it lies between 40 and 50.
  const int32_t select[] = {10, 12, 40, 50, -1};
  std::memcpy(mplog_event_select, select, sizeof select);
  for (int code : {10, 11, 12, 40, 50}) EXPECT_EQ(mp_log_from_array(code), code);
  for (int code : {9, 13, 41, -1 + 0}) EXPECT_EQ(mp_log_from_array(code), -1);
}

TEST_F(EventLog, TheRingWrapsAfter1024Events) {
  mp_logging = 0x40000;
  // Event 1024 lands in slot 1024 mod 1024 = 0, over the oldest entry, while slot 1 still holds
  // event 1. The sequence counts on past the ring's size, so it ends at 1025.
  for (uint64_t i = 0; i < 1025; ++i) mp_log_event(13107, i);
  EXPECT_EQ(mplog_sequence, 1025u);
  EXPECT_EQ(zyl_mplog[0].sequence, 1024u);
  EXPECT_EQ(zyl_mplog[0].argument, 1024u);
  EXPECT_EQ(zyl_mplog[1].sequence, 1u);
  EXPECT_EQ(zyl_mplog_last_entry, &zyl_mplog[0]);
}

TEST_F(EventLog, ConsecutiveScavengesShareOneEntry) {
  EXPECT_EQ(mp_log_scavenge(), 0);  // logging off: nothing
  EXPECT_EQ(mplog_sequence, 0u);
  mp_logging = 0x40000;
  for (int i = 0; i < 3; ++i) mp_log_scavenge();
  ASSERT_EQ(mplog_sequence, 1u);
  EXPECT_EQ(zyl_mplog[0].code, 32u);
  EXPECT_EQ(zyl_mplog[0].argument, 3u);
  mp_log_scavenge();
  // An event in between ends the fold: slot 0 stays at 4 scavenges, this event takes slot 1, and
  // the next scavenge opens slot 2 with a count of 1.
  mp_log_event(13107, 0);
  mp_log_scavenge();
  ASSERT_EQ(mplog_sequence, 3u);
  EXPECT_EQ(zyl_mplog[0].argument, 4u);
  EXPECT_EQ(zyl_mplog[2].code, 32u);
  EXPECT_EQ(zyl_mplog[2].argument, 1u);
}

TEST_F(EventLog, ListingOfAnEmptyLog) { EXPECT_EQ(listing(10), "Log has no entries\n"); }

TEST_F(EventLog, ListingOfFewerEntriesThanAsked) {
  mp_logging = 0x40000;
  for (uint64_t i = 0; i < 3; ++i) mp_log_event(13107, i);
  // Fixed times make the time column predictable: it shows the distance from the first listed
  // entry, 1005 - 1000 = 5 and 1012 - 1000 = 12.
  zyl_mplog[0].time = 1000;
  zyl_mplog[1].time = 1005;
  zyl_mplog[2].time = 1012;
  auto l = lines(listing(10));
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0], "Log has only 3 entries");
  EXPECT_EQ(l[1], "Printing the last 3 entries of 3");
  EXPECT_EQ(l[2].substr(0, 8), "     0: ");
  EXPECT_EQ(l[3].substr(0, 8), "     5: ");
  EXPECT_EQ(l[4].substr(0, 8), "    12: ");
  EXPECT_NE(l[4].find("(0x3333 0x2) =?\?\?= <test suite log entry 2>"), std::string::npos) << l[4];
  EXPECT_EQ(l[5], "**done");
  EXPECT_EQ(mp_logging, 0x40000);  // restored after the listing
}

TEST_F(EventLog, ListingAcrossTheRingsEnd) {
  mp_logging = 0x40000;
  // Of 5000 events the ring keeps 3976 to 4999. The oldest sits in slot 3976 mod 1024 = 904, so
  // the listing has to run to slot 1023 and go on at slot 0.
  for (uint64_t i = 0; i < 5000; ++i) mp_log_event(13107, i);
  auto l = lines(listing(2000));
  ASSERT_EQ(l.size(), 3u + 1024u);
  EXPECT_EQ(l[0], "Log holds only the last 1024 entries");
  EXPECT_EQ(l[1], "Printing the last 1024 entries of 1024");
  EXPECT_NE(l[2].find("<test suite log entry 3976>"), std::string::npos) << l[2];
  EXPECT_NE(l[1025].find("<test suite log entry 4999>"), std::string::npos) << l[1025];
  EXPECT_EQ(l[1026], "**done");
  // A shorter listing inside the ring, and one of nothing.
  auto two = lines(listing(2));
  ASSERT_EQ(two.size(), 4u);
  EXPECT_NE(two[1].find("<test suite log entry 4998>"), std::string::npos);
  EXPECT_EQ(lines(listing(0)).size(), 2u);
}

TEST_F(EventLog, LinesAndThreadLabels) {
  // Registry slots 0 to 4 with their own thread ids; slot 5 ends the scan.
  std::vector<std::unique_ptr<threadctl>> records;
  for (int i = 0; i < 5; ++i) {
    records.push_back(std::make_unique<threadctl>());
    records.back()->os_thread_id = 0x100 + uint64_t(i);
    zyl_thread_control.table[i] = records.back().get();
  }
  uint64_t saved_gc = gcthread_registry[0].os_thread_id;
  gcthread_registry[0].os_thread_id = 0x999;
  struct row {
    uint32_t code;
    uint64_t argument;
    uint64_t thread;
    const char* tail;
  };
  // The text of code 1 depends on its argument: all ones is a socket operation, 0 an unowned heap,
  // and 0x101 a thread id, looked up in the registry like the entry's own thread and so labelled
  // [1].
  const row rows[] = {
      {1, uint64_t(-1), 0x104, "(0x1 0xffffffffffffffff) =[4]= <Requests Heap for socket op>"},
      {1, 0, 0x999, "=gc thread= <Requests Heap> (It's unowned)"},
      {1, 0x101, 0x55, "=?\?\?= <Requests Heap> {id=0x101}=[1]= first in line"},
      {769, 2, 0x100, "=[0]= <no wait function, arrest-reasons nil, run-reasons non-nil>"},
      {6, 3, 0x100, " <Kill Thread> target= {registry[3]}"},
      {84, 5, 0x100, " <SMP Profile: time_record_stack aborted at 5: gc active"},
      {87, 0x102, 0x100, " <SMP Profile:{id=0x102}=[2]= is busy>"},
      {520, 7, 0x100, " <socket event notification> event=7(0x7)"},
      {28, 9, 0x100, " <remote command> 9 with data(?)"},
      {272, 1, 0x100, "=[0]= ?"},
  };
  for (const row& r : rows) {
    std::string s = line_of(r.code, r.argument, r.thread);
    std::string want = std::string(r.tail) + "\n";
    // For a line shorter than its tail the unsigned difference below would wrap and substr would
    // throw.
    ASSERT_GE(s.size(), want.size()) << s;
    EXPECT_EQ(s.substr(s.size() - want.size()), want);
  }
  EXPECT_EQ(line_of(13107, 0x2a, 0x104), "     0: [0000000000000104] (0x3333 0x2a) =[4]= <test suite log entry 42>\n");
  // The table holds bare pointers to threadctls that records frees on return, so the slots are
  // emptied first.
  for (int i = 0; i < 5; ++i) zyl_thread_control.table[i] = nullptr;
  gcthread_registry[0].os_thread_id = saved_gc;
}
