// The collector's Lisp control entries, called from Lisp code through their
// runtime-entry slots: the control vector and its guards (a fence move acts
// before the write returns), the -fg letters, the area map and the
// fullness, allocation totals, storage-type codes, panify and unpanify, and
// per-type counts; vectors of the wrong type or length are refused.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "global_table_offsets.h"
#include "kernel/gc/scavenger/gc_control.h"
#include "kernel/gc/scavenger/space_policy.h"
#include "kernel/gc/scavenger/stack_scan_stats.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/os/clocks.h"
#include "tests/kernel/gc/scavenger/gc_test_heap.h"
#include "tools/testworld/alloc_world.h"

using namespace lisp;
using gct::W;

extern "C" uint64_t zyl_pll, zyl_pllend;

namespace {

enum Slot : unsigned {
  kControl = 36,
  kBuildMap = 37,
  kPanify = 120,
  kTotalloc = 171,
  kStorageType = 178,
  kTypeCounts = 190,
  kUnpanify = 214,
};

// One relay per slot: making one allocates in old space.
lisp_obj call(unsigned slot, std::initializer_list<lisp_obj> args) {
  static std::map<unsigned, lisp_obj> relays;
  auto it = relays.find(slot);
  if (it == relays.end()) it = relays.emplace(slot, tw::World::get().entry_relay(slot)).first;
  return tw::call1(it->second, args);
}

class Control : public ::testing::Test {
 public:
  void SetUp() override {
    tw::World& w = tw::World::get();
    nil_ = w.nil();
    t_ = w.t();
    gs_verify_collections = 1;
    saved_flags_ = GsCtlFlags;
    saved_quantum_ = GsNewQuantum;
    saved_spread_ = GsGenSpread;
    saved_percent_[0] = GsMinFreeNewPercent;
    saved_percent_[1] = GsExpFreeNewPercent;
    saved_percent_[2] = GsExpFreeOldPercent;
    saved_stamp_ = w.cell(GC_GENERATION_STAMP);
    w.cell(GC_GSGC_CONTROL_VECTOR) = words(kControlWords, TYPE_LONG_SB64_VECTOR);
  }
  void TearDown() override {
    tw::World& w = tw::World::get();
    GsCtlFlags = saved_flags_;
    GsNewQuantum = saved_quantum_;
    GsGenSpread = saved_spread_;
    GsMinFreeNewPercent = saved_percent_[0];
    GsExpFreeNewPercent = saved_percent_[1];
    GsExpFreeOldPercent = saved_percent_[2];
    GsTenureLimit = 0;
    w.cell(GC_GENERATION_STAMP) = saved_stamp_;
    w.cell(GC_GSGC_CONTROL_VECTOR) = nil_;
    gs_verify_collections = 0;
  }
  // A long 64-bit vector of n words in new space.
  lisp_obj words(uint64_t n, uint8_t type = TYPE_LONG_UB64_VECTOR) {
    uint64_t* o = heap_.other(8 * (n + 2));
    o[0] = type;
    o[1] = make_fixnum(int64_t(n));
    return uint64_t(o) + 0x12;
  }
  lisp_obj vector(uint64_t n, uint64_t flags = 0) {
    uint64_t* o = heap_.other(8 * (n + 1));
    o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, n);
    for (uint64_t i = 1; i <= n; ++i) o[i] = nil_;
    W(uint64_t(o) - 8) |= flags << 16;
    return uint64_t(o) + 0x12;
  }
  int64_t* control() {
    return reinterpret_cast<int64_t*>(&object_words(tw::World::get().cell(GC_GSGC_CONTROL_VECTOR))[2]);
  }
  lisp_obj nil_ = 0, t_ = 0;
  uint64_t saved_flags_ = 0, saved_quantum_ = 0, saved_spread_ = 0, saved_percent_[3] = {}, saved_stamp_ = 0;
  gct::NewSpace heap_;
};

TEST_F(Control, TheControlVectorReadsAndWritesWithinItsGuards) {
  lisp_obj cv = call(kControl, {nil_});
  ASSERT_EQ(cv, tw::World::get().cell(GC_GSGC_CONTROL_VECTOR));
  int64_t* d = control();
  EXPECT_EQ(d[2], int64_t(GsNewQuantum / 8192));
  EXPECT_EQ(d[3], 8192);
  EXPECT_EQ(d[6], int64_t(GsCtlFlags));
  EXPECT_EQ(d[12], int64_t(getOpenOldFence()));
  struct Case {
    unsigned word;
    int64_t written;
    int64_t read_back;
  } cases[] = {
      {2, 3, 4},            // quantum rounded up to an even number of pages
      {2, 0, 2},            // a quantum of 0 would divide by zero: two pages
      {2, -7, 2},
      {8, 150, 99},         // percentages clamped
      {8, -5, 0},
      {9, 40, 40},
      {10, 1000, 99},
      {7, 0, 1},            // spread at least 1
      {0, 70000, 0xffff},   // stamp and tenure limit within 16 bits
      {0, -1, 0},
      {1, 1 << 20, 0xffff},
      {1, 3, 3},
      {4, -4096, 0},        // free minimums are not negative
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "word " << c.word << " := " << c.written);
    call(kControl, {nil_});
    control()[c.word] = c.written;
    call(kControl, {t_});
    call(kControl, {nil_});
    EXPECT_EQ(control()[c.word], c.read_back);
  }
  call(kControl, {nil_});
  control()[2] = 3;
  call(kControl, {t_});
  EXPECT_EQ(GsNewQuantum, 32768u);
}

TEST_F(Control, AFenceWrittenThroughTheVectorHasActedWhenTheWriteReturns) {
  // Two areas at least: grow old space once.
  if (GsOldAreaCt < 2 || getOpenOldFence() == 0) {
    for (int i = 0; i < 2 && GsNewAllocationArea[kNewAreaStart] > GsNewScavengeToArea; ++i) gct::collect();
    GsOldExpansion = GsNewQuantum;
    GsOldAreaType = 0;
    gct::collect();
  }
  call(kControl, {nil_});
  control()[12] = -1;
  uint64_t seq = GsSeqNo;
  call(kControl, {t_});
  EXPECT_GT(GsSeqNo, seq) << "applied by a scavenge";
  EXPECT_NE(getOpenOldFence(), 0u);
  EXPECT_FALSE(gs_open_fence_pending());
  call(kControl, {nil_});
  seq = GsSeqNo;
  call(kControl, {t_});  // the same fence again: nothing to collect
  EXPECT_EQ(GsSeqNo, seq);
  control()[12] = 0;
  call(kControl, {t_});
  EXPECT_EQ(getOpenOldFence(), 0u);
}

TEST_F(Control, TheStatisticsSummaryIsInSixteenByteUnits) {
  gct::Roots roots(1);
  roots[0] = vector(30);
  gct::collect();
  uint64_t out[4] = {~0ull, ~0ull, ~0ull, ~0ull};
  EXPECT_EQ(gcstatsummary(out), 0);
  EXPECT_EQ(out[0], GsUT);
  EXPECT_EQ(out[1], new_copy / 16);
  EXPECT_GE(out[1], 31u * 8 / 16) << "the vector was copied";
  EXPECT_EQ(out[2], GsRecentTenures / 16);
  EXPECT_EQ(out[3], global_gc_count);
}

// The collector's processor time is the total the controller's timing
// brackets keep, not the collecting thread's: here the test thread itself
// collects and spends its time outside any collection, and the totals are
// moved by hand as a bracket would move them.
TEST_F(Control, TheCollectorsShareOfProcessorTimeIsItsAccumulatedTime) {
  auto process_user_us = [] {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return int64_t(r.ru_utime.tv_sec) * 1000000 + r.ru_utime.tv_usec;
  };
  auto thread_cpu_us = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
  };
  // One statistics reading per collection: a global collection reads them
  // again for its own final scavenge.
  tw::scavenges_only scavenges;
  int64_t saved[4] = {gcusec, gcuusec, gcssec, gcsusec};
  int64_t ua = process_user_us();
  gct::collect();
  int64_t u0 = process_user_us();
  // Processor time outside any collection, in user mode.
  volatile uint64_t sink = 0;
  for (int64_t t0 = thread_cpu_us(); thread_cpu_us() - t0 < 120000;)
    for (int k = 0; k < 10000; ++k) sink = sink + uint64_t(k);
  int64_t u1 = process_user_us();
  ASSERT_GT(u1 - u0, 50000);
  // Half of it, in whole milliseconds, counted as the collector's.
  int64_t added = (u1 - u0) / 2 / 1000 * 1000;
  gcuusec += added;
  gcusec += gcuusec / 1000000;
  gcuusec %= 1000000;
  GsCtlFlags |= kCtlProgress | kCtlStats;
  testing::internal::CaptureStdout();
  gct::collect();
  std::string report = testing::internal::GetCapturedStdout();
  int64_t u2 = process_user_us();
  GsCtlFlags &= ~uint64_t(kCtlProgress | kCtlStats);
  gcusec = saved[0], gcuusec = saved[1], gcssec = saved[2], gcsusec = saved[3];
  // The statistics read the process's time somewhere in [u1, u2] and read
  // it last somewhere in [ua, u0]; the collecting thread's own time would
  // put the collector at nearly all of it.
  auto outside = [&](int64_t d) { return int64_t((d - added) * 100 / d); };
  EXPECT_GE(int64_t(GsUT), outside(u1 - u0) - 1);
  EXPECT_LE(int64_t(GsUT), outside(u2 - ua) + 1);
  EXPECT_NE(report.find("ms=" + std::to_string(added / 1000) + "/"), std::string::npos) << report;
}

TEST_F(Control, StackScanStatisticsAddUp) {
  uint64_t scans = gcss_total_scans, frames = gcss_total_frames, noinfo = gcss_total_noinfo_frames;
  uint64_t fd = gcss_total_fd_frames, argct = gcss_total_ir_argct_frames,
           other = gcss_total_ir_other_frames;
  uint64_t nocp = dbh_cpdata_zero();
  EXPECT_EQ(dbh_cpdata_zero(), nocp + 1);
  report_gcss(3, 1, 5, 2, 1, 4);
  report_gcss(0, 0, 2, 0, 7, 7);  // nothing imprecise: argct and other not counted
  EXPECT_EQ(gcss_total_scans, scans + 2);
  EXPECT_EQ(gcss_total_frames, frames + 10);
  EXPECT_EQ(gcss_total_noinfo_frames, noinfo + 3);
  EXPECT_EQ(gcss_total_fd_frames, fd + 1);
  EXPECT_EQ(gcss_total_ir_argct_frames, argct + 1);
  EXPECT_EQ(gcss_total_ir_other_frames, other + 4);
}

TEST_F(Control, FgLettersSetAndClearTheirBits) {
  struct Case {
    const char* letters;
    uint64_t before, after;
  } cases[] = {
      {"ps-a", kCtlAdvanceStamp, kCtlProgress | kCtlStats},
      {"gc", 0, kCtlForceGlobal | kCtlHide},
      {"-v+D", kCtlVerbose, kCtlDumpOnError},
      {"BAHr", 0, 0x1 | 0x2 | 0x40 | 0x80},
      {"pxq", 0, kCtlProgress},  // unknown letters are reported and skipped
  };
  for (const Case& c : cases) {
    GsCtlFlags = c.before;
    gsgc_flag_init(c.letters);
    EXPECT_EQ(GsCtlFlags, c.after) << c.letters;
  }
}

TEST_F(Control, TheAreaMapAndTheFullness) {
  lisp_obj f = call(kBuildMap, {make_fixnum(0)});
  ASSERT_TRUE(fixnump(f));
  EXPECT_GE(fixnum_value(f), 0);
  EXPECT_LE(fixnum_value(f), 20);
  uint64_t need = kMapHeaderWords + kMapAreaWords * GsOldAreaCt;
  struct Case {
    const char* what;
    lisp_obj given;
    bool kept;
  } cases[] = {
      {"long enough", words(need + 3), true},
      {"signed words", words(need, TYPE_LONG_SB64_VECTOR), true},
      {"too short", words(need - 1), false},
      {"general vector", vector(need + 2), false},
      {"none", nil_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lisp_obj m = call(kBuildMap, {t_, c.given});
    ASSERT_TRUE(otherp(m));
    EXPECT_EQ(m == c.given, c.kept);
    uint64_t* w = object_words(m);
    ASSERT_GE(vector_length(w), need);
    uint64_t* d = &w[2];
    EXPECT_EQ(d[0], GsNewAllocationArea[kNewAreaStart]);
    EXPECT_EQ(d[1], GsNewSemiSize);
    EXPECT_EQ(d[19], GsOldAreaCt);
    EXPECT_EQ(d[20], GsOldAreas);
    EXPECT_EQ(d[16], GsOpenOldAreaFence);
    EXPECT_NE(d[10], 0u) << "full figures";
  }
  lisp_obj m = call(kBuildMap, {nil_, words(need)});
  EXPECT_EQ(object_words(m)[2 + 10], 0u) << "no break without the full flag";
}

TEST_F(Control, AllocationTotalsFillOnlyAFitVector) {
  lisp_obj v = words(4);
  ASSERT_EQ(call(kTotalloc, {v, nil_}), v);
  uint64_t* now = &object_words(v)[2];
  EXPECT_EQ(now[1], 0u);
  EXPECT_EQ(now[3], total_malloc_bytes);
  uint64_t others = now[2], bump = gs_bump_cell();
  for (int i = 0; i < 10; ++i) vector(7);
  call(kTotalloc, {v, nil_});
  EXPECT_GE(gs_bump_cell() - bump, 10u * 64) << "ten objects of 64 bytes";
  EXPECT_EQ(object_words(v)[4], others + (gs_bump_cell() - bump));
  lisp_obj all = words(4);
  call(kTotalloc, {all, t_});
  EXPECT_GE(object_words(all)[4], object_words(v)[4] + AllocToDate[2]);
  EXPECT_EQ(call(kTotalloc, {words(3), nil_}), nil_);
  EXPECT_EQ(call(kTotalloc, {vector(4), nil_}), nil_);
}

TEST_F(Control, StorageTypesAndPanify) {
  lisp_obj plain = vector(1);
  lisp_obj cons = tw::World::get().cons(nil_, nil_);
  lisp_obj old = uint64_t(tw::World::get().allocate(16)) + 0x12;
  object_words(old)[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);
  uint64_t* cv = heap_.code_vector(8);
  cv[0] = TYPE_CODE_VECTOR;
  cv[1] = make_fixnum(8);
  lisp_obj code = uint64_t(cv) + 0x12;
  struct Type {
    const char* what;
    lisp_obj v;
    int64_t code;
  } types[] = {
      {"fixnum", make_fixnum(7), 0},
      {"plain new object", plain, 3},
      {"weak vector", vector(1, 6), 5},
      {"finalization", vector(1, 0xa), 6},
      {"weak keys", vector(2, 0x14), 7},
      {"weak keys, never tenured", vector(2, 0x16), 8},
      {"never tenured", vector(1, 2), 4},
      {"first old area", GsOldAreas + 0x112, 2},
  };
  for (const Type& c : types) EXPECT_EQ(call(kStorageType, {c.v}), make_fixnum(c.code)) << c.what;
  if (gct::in_new_space(cons)) {
    EXPECT_EQ(call(kStorageType, {cons}), make_fixnum(3));
  }
  uint64_t pll[4];
  uint64_t saved[2] = {zyl_pll, zyl_pllend};
  zyl_pll = uint64_t(pll) - 16;
  zyl_pllend = uint64_t(pll) + 32;
  EXPECT_EQ(call(kStorageType, {uint64_t(pll) + 0x12}), make_fixnum(10)) << "pure library";
  zyl_pll = saved[0];
  zyl_pllend = saved[1];

  struct Pin {
    const char* what;
    lisp_obj v;
    lisp_obj panify, unpanify;
  } pins[] = {
      {"plain", plain, t_, t_},
      {"code vector", code, nil_, t_},
      {"cons", cons, nil_, nil_},
      {"immediate", make_fixnum(1), nil_, nil_},
      {"weak vector", vector(1, 4), t_, nil_},
      {"finalization", vector(1, 8), t_, nil_},
      {"weak keys", vector(2, 0x14), t_, nil_},
  };
  for (const Pin& c : pins) {
    SCOPED_TRACE(c.what);
    bool other = tag_of(c.v) == TAG_OTHER && gct::in_new_space(c.v);
    uint64_t before = other ? W(object_start(c.v) - 8) : 0;
    EXPECT_EQ(call(kPanify, {c.v}), c.panify);
    if (other) {
      EXPECT_EQ(W(object_start(c.v) - 8), c.panify == t_ ? before | (2u << 16) : before);
    }
    EXPECT_EQ(call(kUnpanify, {c.v}), c.unpanify);
    if (other && c.unpanify == t_) {
      EXPECT_EQ(W(object_start(c.v) - 8) & (2u << 16), 0u);
    }
  }
  EXPECT_EQ(call(kPanify, {old}), nil_);
  // A pinned object stays in new space while the stamp advances.
  gct::Roots roots(1);
  roots[0] = vector(1);
  call(kPanify, {roots[0]});
  GsCtlFlags |= kCtlAdvanceStamp;
  for (int i = 0; i < 5; ++i) gct::collect();
  EXPECT_TRUE(gct::in_new_space(roots[0]));
  call(kUnpanify, {roots[0]});
  for (int i = 0; i < 5; ++i) gct::collect();
  EXPECT_TRUE(gct::in_old_space(roots[0]));
}

TEST_F(Control, TypeCountsAddPerTypeAndRefuseUnfitVectors) {
  gct::Roots roots(2);
  roots[0] = words(kTypeCountWords);
  roots[1] = words(kTypeCountWords);
  gct::collect();  // no garbage of earlier tests
  ASSERT_EQ(call(kTypeCounts, {roots[0], roots[1], make_fixnum(2)}), make_fixnum(0));
  std::vector<uint64_t> counts(&object_words(roots[0])[2], &object_words(roots[0])[2] + 256);
  std::vector<uint64_t> sizes(&object_words(roots[1])[2], &object_words(roots[1])[2] + 256);
  EXPECT_EQ(counts[TYPE_LONG_UB64_VECTOR], 2u) << "the two count vectors";
  EXPECT_EQ(sizes[TYPE_LONG_UB64_VECTOR], 2u * (258 * 8));
  // Three more conses and one more vector; counting adds to what is there.
  for (int i = 0; i < 3; ++i) heap_.cons();
  vector(3);
  call(kTypeCounts, {roots[0], roots[1], make_fixnum(2)});
  uint64_t* c2 = &object_words(roots[0])[2];
  uint64_t* s2 = &object_words(roots[1])[2];
  EXPECT_EQ(c2[1], 2 * counts[1] + 3);
  EXPECT_EQ(s2[1], 2 * sizes[1] + 48);
  EXPECT_EQ(c2[TYPE_SHORT_GENERAL_VECTOR], 2 * counts[TYPE_SHORT_GENERAL_VECTOR] + 1);
  struct Bad {
    const char* what;
    lisp_obj counts, sizes, kind;
  } bad[] = {
      {"short counts", words(255), roots[1], make_fixnum(1)},
      {"general sizes", roots[0], vector(256), make_fixnum(1)},
      {"kind not a fixnum", roots[0], roots[1], nil_},
      {"unknown kind", roots[0], roots[1], make_fixnum(-1)},
  };
  for (const Bad& b : bad) EXPECT_EQ(call(kTypeCounts, {b.counts, b.sizes, b.kind}), nil_) << b.what;
}

}  // namespace
