// The state walkers report every slot of the heap, the stacks and the
// global cells once; skip words and holes are honoured; area selection
// follows the fence; the late scan hands every word to its procedure once;
// the queue headers are roots of a scavenge; the relocation callbacks move
// only values strictly inside a range.
#include "kernel/gc/scavenger/mapscan_walkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "kernel/gc/scavenger/heap_walkers.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "kernel/calls/frames.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/threads/thread_registry.h"
#include "tests/kernel/gc/scavenger/gc_test_heap.h"
#include "tools/testworld/probe.h"
#include "tools/testworld/stack_maps.h"

using namespace lisp;
using gct::W;

extern "C" void init_thread_queues(void);

namespace {

gct::NewSpace heap;

lisp_obj vector_of(std::initializer_list<lisp_obj> items) {
  uint64_t n = items.size();
  uint64_t* o = heap.other(8 * (n + 1));
  o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, n);
  uint64_t i = 1;
  for (lisp_obj x : items) o[i++] = x;
  return uint64_t(o) + 0x12;
}

lisp_obj cons_of(lisp_obj car, lisp_obj cdr) {
  uint64_t c = heap.cons();
  W(c) = car;
  W(c + 8) = cdr;
  return c + 0x11;
}

// What one walk saw.
struct record {
  std::map<uint64_t, int> slots;  // slot address -> visits
  std::set<uint64_t> others, conses, retaddrs, areas;
  std::set<lisp_obj> values;
  uint64_t skip_other = 0, skip_cons = 0;
  int duplicates() const {
    int d = 0;
    for (auto& [a, n] : slots) d += n - 1;
    return d;
  }
};
record* rec = nullptr;

void on_slot(mapscan_state*, uint64_t* w) {
  rec->slots[uint64_t(w)] += 1;
  rec->values.insert(*w);
}
void on_retaddr(mapscan_state*, uint64_t* w) { rec->retaddrs.insert(uint64_t(w)); }
void on_other(mapscan_state* s, uint64_t h, mapscan_state*) {
  rec->others.insert(h);
  rec->areas.insert(s->area_or_frame);
  if (h == rec->skip_other) s->skip = 1;
}
void on_cons(mapscan_state* s, uint64_t c) {
  rec->conses.insert(c);
  if (c == rec->skip_cons) s->skip = 1;
}

mapscan_state counting_state() {
  mapscan_state s{};
  s.cons_proc = on_cons;
  s.other_proc = on_other;
  s.slot_proc = on_slot;
  s.retaddr_proc = on_retaddr;
  return s;
}

class MapscanWalkers : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::World::get();
    gs_verify_collections = 1;
  }
  void TearDown() override {
    gs_verify_collections = 0;
    rec = nullptr;
  }
};

TEST_F(MapscanWalkers, HeapWalkVisitsEachObjectAndSlotOnceAndHonoursSkips) {
  lisp_obj c1 = cons_of(make_fixnum(1), make_fixnum(2));
  lisp_obj c2 = cons_of(make_fixnum(3), c1);
  lisp_obj v1 = vector_of({c1, c2, make_fixnum(7)});
  lisp_obj v2 = vector_of({v1, v1});
  record r;
  rec = &r;
  r.skip_other = object_start(v2);
  r.skip_cons = object_start(c2);
  mapscan_state s = counting_state();
  mapscan_heap(&s, 1, 1, 0);
  EXPECT_EQ(r.duplicates(), 0);
  EXPECT_TRUE(r.others.count(object_start(v1)));
  EXPECT_TRUE(r.others.count(object_start(v2)));
  EXPECT_TRUE(r.conses.count(object_start(c1)));
  EXPECT_TRUE(r.conses.count(object_start(c2)));
  uint64_t* w1 = object_words(v1);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(r.slots[uint64_t(&w1[k])], 1) << "element " << k;
  EXPECT_EQ(r.slots[object_start(c1)], 1);
  EXPECT_EQ(r.slots[object_start(c1) + 8], 1);
  // Skipped: the callbacks saw them, their slots were not reported.
  EXPECT_EQ(r.slots.count(uint64_t(&object_words(v2)[1])), 0u);
  EXPECT_EQ(r.slots.count(object_start(c2)), 0u);
  EXPECT_EQ(r.slots.count(object_start(c2) + 8), 0u);
  EXPECT_EQ(s.history[0] != 0, true);
  EXPECT_TRUE(r.areas.count(0)) << "new-space objects are walked with area 0";
}

TEST_F(MapscanWalkers, AHoleInNewSpaceIsSteppedOverAndNeverReported) {
  lisp_obj keep = vector_of({make_fixnum(1)});
  uint64_t* gone = heap.other(64);
  gone[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 7);
  lisp_obj after = vector_of({keep});
  // The dead object becomes a hole: prefix word 0 its size with prefix.
  uint64_t prefix = uint64_t(gone) - 16;
  W(prefix) = 16 + 64;
  W(prefix + 8) = (W(prefix + 8) & ~kFlagsMask) | kFlagsHole;
  record r;
  rec = &r;
  mapscan_state s = counting_state();
  mapscan_heap(&s, 0, 1, 0);
  EXPECT_EQ(r.others.count(uint64_t(gone)), 0u);
  EXPECT_TRUE(r.others.count(object_start(keep)));
  EXPECT_TRUE(r.others.count(object_start(after))) << "the walk goes on past the hole";
  gct::collect();
}

TEST_F(MapscanWalkers, AreaSelectionFollowsTheOpenAreaFence) {
  lisp_obj young = vector_of({make_fixnum(5)});
  std::set<uint64_t> closed, open;
  bool past = false;
  for (uint64_t a = GsOldAreas; a != 0; a = gsw::area_at(a).next) {
    if (a == GsOpenOldAreaFence) past = true;
    (past ? open : closed).insert(a);
  }
  std::map<int64_t, std::set<uint64_t>> seen;
  for (int64_t which : {int64_t(-1), int64_t(-2), int64_t(1)}) {
    record r;
    rec = &r;
    mapscan_state s = counting_state();
    mapscan_heap(&s, which, 1, 0);
    EXPECT_EQ(r.others.count(object_start(young)) != 0, which != -1) << which;
    r.areas.erase(0);
    for (uint64_t a : r.areas) {
      if (which == -1) {
        EXPECT_TRUE(closed.count(a)) << "closed areas only";
      }
      if (which == -2) {
        EXPECT_TRUE(open.count(a)) << "open areas only";
      }
    }
    seen[which] = r.areas;
  }
  std::set<uint64_t> both = seen[-1];
  both.insert(seen[-2].begin(), seen[-2].end());
  EXPECT_EQ(seen[1], both);
  EXPECT_FALSE(seen[1].empty());
}

TEST_F(MapscanWalkers, GlobalSlotsReachEveryRootCellOnceAndTheQueueHeaders) {
  if (ready_thread_header_aligned == 0) init_thread_queues();
  record r;
  rec = &r;
  mapscan_state s{};
  s.slot_proc = on_slot;
  s.retaddr_proc = on_retaddr;
  mapscan_global_slots(&s);
  EXPECT_EQ(r.duplicates(), 0);
  lisp_obj nil = tw::World::get().nil();
  for (size_t i = 0; i < ROOT_CELL_COUNT; ++i)
    EXPECT_EQ(r.slots[uint64_t(&global_cell(nil, ROOT_CELLS[i]))], 1) << std::hex << ROOT_CELLS[i];
  // A raw-word cell is never reported.
  EXPECT_EQ(r.slots.count(uint64_t(&global_cell(nil, 0x6c9))), 0u);
  EXPECT_EQ(r.slots[ready_thread_header_aligned + 8], 1);
  EXPECT_EQ(r.slots[waiting_thread_header_aligned + 8], 1);
}

TEST_F(MapscanWalkers, AQueueHeaderSlotIsUpdatedByAScavenge) {
  if (ready_thread_header_aligned == 0) init_thread_queues();
  uint64_t& slot = W(ready_thread_header_aligned + 8);
  uint64_t saved = slot;
  lisp_obj v = vector_of({make_fixnum(42)});
  slot = v;
  gct::collect();
  EXPECT_NE(slot, v);
  ASSERT_TRUE(otherp(slot));
  EXPECT_EQ(object_words(slot)[1], make_fixnum(42));
  slot = saved;
}

// Stack walks run from inside a runtime entry's body, the calling thread
// stopped behind its call record as a collection sees it.
struct stack_seen {
  record mapscan, late, precise_verified;
  std::set<uint64_t> precise;
  uint64_t root0 = 0;
};
stack_seen* stacks = nullptr;
std::map<uint64_t, int>* late_counts = nullptr;

void late_slot(uint64_t* w) { (*late_counts)[uint64_t(w)] += 1; }

lisp_obj walk_stacks_here(entry_frame* f, uint64_t tb, lisp_obj nil) {
  // A word that names no object, in a word of the adapter frame.
  f->root(0) = 0x7ff0000000012;
  stacks->root0 = uint64_t(&f->root(0));
  EXPECT_EQ(prelink_thread_stack(tb, nil), 0u);
  stack_scan_procs p{[](uint64_t* w, void*) { stacks->precise.insert(uint64_t(w)); },
                     [](uint64_t* w, void*) { stacks->precise_verified.slots[uint64_t(w)] += 1; }, nullptr,
                     nullptr};
  EXPECT_EQ(rs_scan_stackspace(tb, nil, p), 0u);
  rec = &stacks->mapscan;
  mapscan_state s = counting_state();
  EXPECT_EQ(rs_mapscan_stackspace(tb, &s, 0), 0u);
  late_counts = &stacks->late.slots;
  EXPECT_EQ(rs_ggc_latescan_stackspace(tb, late_slot, nullptr), 0u);
  f->root(0) = nil;
  return nil;
}

TEST_F(MapscanWalkers, StackWalksReportEachWordOnceAndVerifyOnlyConservativeWords) {
  stack_seen seen;
  stacks = &seen;
  tw_probe = walk_stacks_here;
  lisp_obj a = vector_of({make_fixnum(1)});
  tw::call(tw::probe_relay(), {a, make_fixnum(2)});
  tw_probe = nullptr;
  EXPECT_EQ(seen.mapscan.duplicates(), 0);
  EXPECT_EQ(seen.late.duplicates(), 0) << "a word adjusted twice by the late scan";
  ASSERT_FALSE(seen.late.slots.empty());
  // The late scan takes exactly the words the precise scan reports, either way.
  for (auto& [w, n] : seen.late.slots)
    EXPECT_TRUE(seen.precise.count(w) || seen.precise_verified.slots.count(w)) << std::hex << w;
  EXPECT_EQ(seen.late.slots.size(), seen.precise.size() + seen.precise_verified.slots.size());
  // The bad word reaches the late scan; the verifying mapscan walk drops it
  // when the scan rule leaves it to verification.
  EXPECT_EQ(seen.late.slots[seen.root0], 1);
  if (seen.precise_verified.slots.count(seen.root0)) {
    EXPECT_EQ(seen.mapscan.slots.count(seen.root0), 0u);
  }
  EXPECT_TRUE(seen.mapscan.values.count(a)) << "the argument reaches the mapscan slot callback";
}

// tw_mapped_locals with its map (as the stack-roots test builds it).
lisp_obj mapped_locals(lisp_obj callee) {
  tw::frame_shape shape;
  shape.after_lifo = 0x30;
  shape.locals_distance = 0x30;
  shape.locals = 4;
  return tw::mapped_function(TW_RANGE(tw_mapped_locals), tw_mapped_locals_maps, tw_mapped_locals_maps_end,
                             shape, {callee});
}

lisp_obj late_scan_now(lisp_obj, uint64_t) {
  uint64_t tb = tw::World::get().thread_block();
  EXPECT_EQ(prelink_thread_stack(tb, nilval), 0u);
  late_counts = &stacks->late.slots;
  EXPECT_EQ(rs_ggc_latescan_stackspace(tb, late_slot, nullptr), 0u);
  rec = &stacks->mapscan;
  mapscan_state s = counting_state();
  EXPECT_EQ(rs_mapscan_stackspace(tb, &s, 0), 0u);
  return nilval;
}

TEST_F(MapscanWalkers, MappedFramesAreWalkedOnceByTheLateScanAndTheMapscanWalk) {
  stack_seen seen;
  stacks = &seen;
  tw::World& w = tw::World::get();
  lisp_obj f = mapped_locals(w.symbol(w.native_relay(late_scan_now, false)));
  lisp_obj a = vector_of({make_fixnum(1)}), c = vector_of({make_fixnum(3)});
  lisp_call_result r = tw::call(f, {a, make_fixnum(2), c, make_fixnum(4)});
  EXPECT_EQ(seen.late.duplicates(), 0);
  EXPECT_EQ(seen.mapscan.duplicates(), 0);
  EXPECT_TRUE(seen.mapscan.values.count(a));
  EXPECT_TRUE(seen.mapscan.values.count(c));
  EXPECT_EQ(r.values[1], 3u);
}

// Word 5 of the state during a stack walk: the frame whose words are being
// reported. Each reported word lies below that frame's caller, the frames
// come oldest-last, and the mapped function's live locals are reported in
// its own frame.
struct framed_word {
  uint64_t word, frame, caller, function;  // the frame's words 0 and 1, read during the walk
};
std::vector<framed_word>* framed = nullptr;
uint64_t stack_arg_seen = 0;

lisp_obj walk_noting_frames(lisp_obj, uint64_t) {
  uint64_t tb = tw::World::get().thread_block();
  EXPECT_EQ(prelink_thread_stack(tb, nilval), 0u);
  mapscan_state s{};
  s.slot_proc = [](mapscan_state* st, uint64_t* w) {
    uint64_t frame = st->area_or_frame;
    framed->push_back({uint64_t(w), frame, frame ? W(frame) : 0, frame ? W(frame + 8) : 0});
  };
  s.retaddr_proc = s.slot_proc;
  EXPECT_EQ(mapscan_stackspace(tb, &s, 0, 0x5a5a0, 0, 0), 0u);
  stack_arg_seen = s.stack_arg;
  return nilval;
}

TEST_F(MapscanWalkers, AStackWalkNamesTheFrameOfEveryWordItReports) {
  std::vector<framed_word> seen;
  framed = &seen;
  tw::World& w = tw::World::get();
  lisp_obj f = mapped_locals(w.symbol(w.native_relay(walk_noting_frames, false)));
  lisp_obj a = vector_of({make_fixnum(1)}), c = vector_of({make_fixnum(3)});
  tw::call(f, {a, make_fixnum(2), c, make_fixnum(4)});
  framed = nullptr;
  EXPECT_EQ(stack_arg_seen, 0x5a5a0u) << "word 6 holds the walker's fourth argument";
  ASSERT_FALSE(seen.empty());
  // The outermost call record, made by native code, names no Lisp frame:
  // its two words come last with word 5 at 0.
  size_t unframed = 0;
  while (unframed < seen.size() && seen[seen.size() - 1 - unframed].frame == 0) ++unframed;
  EXPECT_LE(unframed, 2u);
  seen.resize(seen.size() - unframed);
  uint64_t mapped = 0, last = 0;
  for (const framed_word& x : seen) {
    ASSERT_NE(x.frame, 0u) << std::hex << x.word;
    EXPECT_GE(x.frame, last) << "frames are reported newest first";
    last = x.frame;
    EXPECT_LT(x.word, x.caller) << std::hex << x.word << " lies above its frame's caller " << x.caller;
    if (x.function == f) mapped = x.frame;
  }
  ASSERT_NE(mapped, 0u) << "the mapped function's frame is named";
  // Its live locals 0 and 2 (frame words 0x68 and 0x58) are its own words.
  int locals = 0;
  for (const framed_word& x : seen) {
    if (x.word == mapped + 0x68 || x.word == mapped + 0x58) {
      EXPECT_EQ(x.frame, mapped);
      ++locals;
    }
  }
  EXPECT_EQ(locals, 2);
}

// The procedure walkers cover what the state walker covers.
std::set<uint64_t>* seen_objects = nullptr;
TEST_F(MapscanWalkers, TheProcedureWalkVisitsWhatTheStateWalkVisits) {
  lisp_obj keep = vector_of({cons_of(make_fixnum(1), make_fixnum(2))});
  record r;
  rec = &r;
  mapscan_state s = counting_state();
  mapscan_heap(&s, 1, 1, 0);
  std::set<uint64_t> others, conses;
  seen_objects = &others;
  static std::set<uint64_t>* cons_set;
  cons_set = &conses;
  gsgc_scan_all([](uint64_t c, uint64_t* walk) {
                  EXPECT_EQ(walk[2], 77u);
                  cons_set->insert(c);
                },
                77, [](uint64_t h, uint64_t*, int) { seen_objects->insert(h); }, 0, 1, 1, 0);
  EXPECT_TRUE(others.count(object_start(keep)));
  // The state walk adds the lispstatic objects only.
  for (uint64_t h : others) EXPECT_TRUE(r.others.count(h)) << std::hex << h;
  EXPECT_EQ(conses, r.conses);
  EXPECT_EQ(GsScanHist_gsa_1 != 0, true);
}

std::vector<uint64_t>* slots_seen = nullptr;
TEST_F(MapscanWalkers, AWeakLongVectorKeepsLiveElementsAndLosesDeadOnesAndItsMark) {
  lisp_obj live = vector_of({make_fixnum(9)});
  uint64_t* h = heap.other(16 + 3 * 8);
  h[0] = make_header(TYPE_LONG_GENERAL_VECTOR, 0x80);
  h[1] = make_fixnum(3);
  h[2] = live;
  // A reference into the unused half names no object.
  h[3] = GsNewScavengeToArea + 0x1000 + 0x12;
  h[4] = make_fixnum(4);
  std::vector<uint64_t> seen;
  slots_seen = &seen;
  auto slot = [](uint64_t* w) { slots_seen->push_back(uint64_t(w)); };
  gsgc_scan_other_slots(uint64_t(h), nullptr, slot, gsgc_sas_slots, 0);
  EXPECT_EQ(seen.size(), 3u) << "without the weak flag an ordinary range";
  EXPECT_NE(h[3], nilval);
  seen.clear();
  gsgc_scan_other_slots(uint64_t(h), nullptr, slot, gsgc_sas_slots, 1);
  EXPECT_EQ(h[3], nilval);
  EXPECT_EQ(h[2], live);
  EXPECT_TRUE(std::count(seen.begin(), seen.end(), uint64_t(&h[2])));
  EXPECT_FALSE(std::count(seen.begin(), seen.end(), uint64_t(&h[3])));
  EXPECT_EQ(header_flags(h[0]) & 0x80, 0u);
}

// A binding stack's sysvector: word 3 is its thread's binding index, the
// entries (symbol, previous value cell) run from word 4 up to the top saved
// in word 2. The copying scan, the heap walkers' slot scan and the mapscan
// slot scan must all visit exactly those words.
std::vector<uint64_t>* sysvector_seen = nullptr;
void sysvector_group(uint64_t* base, uint64_t count) {
  for (uint64_t k = 1; k <= count; ++k) sysvector_seen->push_back(uint64_t(base + k));
}
void sysvector_mapscan_slot(mapscan_state*, uint64_t* w) { sysvector_seen->push_back(uint64_t(w)); }
TEST_F(MapscanWalkers, EveryWalkerVisitsABindingStacksEntriesFromWordFour) {
  lisp_obj sym = vector_of({make_fixnum(1)});
  lisp_obj cell = vector_of({make_fixnum(2)});
  uint64_t* h = heap.other(64);
  h[0] = (uint64_t(7 * 8) << 8) | TYPE_SYSVECTOR;
  h[1] = make_fixnum(1);
  h[2] = 4 * 8;  // two entries
  h[3] = make_fixnum(5);
  h[4] = sym;
  h[5] = cell;
  h[6] = sym;
  h[7] = cell;
  std::vector<uint64_t> expected = {uint64_t(&h[4]), uint64_t(&h[5]), uint64_t(&h[6]), uint64_t(&h[7])};
  std::vector<uint64_t> seen;
  sysvector_seen = &seen;
  scan_other_item(h, sysvector_group, [](uint64_t*) {}, [](uint64_t*) {});
  EXPECT_EQ(seen, expected) << "the copying scan";
  seen.clear();
  gsgc_scan_other_slots(uint64_t(h), nullptr, [](uint64_t* w) { sysvector_seen->push_back(uint64_t(w)); },
                        gsgc_sas_slots, 0);
  EXPECT_EQ(seen, expected) << "the heap walkers' slot scan";
  seen.clear();
  mapscan_state s{};
  s.slot_proc = sysvector_mapscan_slot;
  mapscan_other_slots(&s, uint64_t(h));
  EXPECT_EQ(seen, expected) << "the mapscan slot scan";
  sysvector_seen = nullptr;
}

TEST_F(MapscanWalkers, SingleObjectScansPutTheWalkProceduresBack) {
  lisp_obj v = vector_of({make_fixnum(1), make_fixnum(2)});
  gsgc_slot_proc outer = [](uint64_t*) {};
  gsgc_sas_slotproc = outer;
  gsgc_sas_retproc = outer;
  std::vector<uint64_t> seen;
  slots_seen = &seen;
  uint64_t bytes = scan_lifo_object_return_size(object_start(v), [](uint64_t* w) { slots_seen->push_back(uint64_t(w)); },
                                                nullptr);
  EXPECT_EQ(bytes, 32u);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(GsScanHist_gsa_1, object_start(v));
  EXPECT_EQ(gsgc_sas_slotproc, outer);
  EXPECT_EQ(gsgc_sas_retproc, outer);
  gsgc_scan_other_object(object_start(v), [](uint64_t* w) { slots_seen->push_back(uint64_t(w)); }, nullptr);
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(gsgc_sas_slotproc, outer);
  // The first non-zero answer over new space's objects ends that walk.
  static uint64_t wanted;
  wanted = object_start(v);
  EXPECT_EQ(gsgc_scan_stacks([](uint64_t hd) -> uint64_t { return hd == wanted ? hd : 0; }), wanted);
  EXPECT_EQ(GsScanHist1, wanted);
  gsgc_sas_slotproc = gsgc_sas_retproc = nullptr;
}

// Relocation: values strictly inside a range move by its displacement.
TEST(MapscanRelocation, SlotAndReturnAddressCallbacksMoveOnlyValuesInsideARange) {
  uint64_t table[102] = {};
  table[0] = ~uint64_t{0};
  table[1] = 2;
  table[2] = 0x30000fff;
  table[3] = 0x30001fff;
  table[52] = 0x100;
  table[53] = 0x200;
  mapscan_state s{};
  s.range1[0] = 0x10000000; s.range1[1] = 0x10001000; s.range1[2] = 0x50;
  s.range2[0] = ~uint64_t{0}; s.range2[1] = 0;
  s.range3[0] = 0x30000000; s.range3[1] = 0x30003000;
  s.range3_table = table;
  struct { uint64_t in, slot_out, ret_out; } cases[] = {
      {0x10000012, 0x10000062, 0x10000062},  // inside range 1
      {0x10000000, 0x10000000, 0x10000000},  // on the low bound
      {0x10001000, 0x10001000, 0x10001000},  // on the high bound
      {0x10000020, 0x10000020, 0x10000070},  // a fixnum: only as a code address
      {0x10000106, 0x10000106, 0x10000156},  // an immediate
      {0x30000012, 0x30000112, 0x30000112},  // range 3, first piece
      {0x30001002, 0x30001202, 0x30001202},  // second piece
      {0x30002002, 0x30002002, 0x30002002},  // above every piece
      {0x20000012, 0x20000012, 0x20000012},  // no range
  };
  for (auto& c : cases) {
    uint64_t w = c.in;
    mapscan_rms_slotproc(&s, &w);
    EXPECT_EQ(w, c.slot_out) << std::hex << c.in;
    w = c.in;
    mapscan_rms_retproc(&s, &w);
    EXPECT_EQ(w, c.ret_out) << std::hex << c.in;
  }
  table[0] = 0x1000;
  uint64_t w = 0x30002002;
  mapscan_rms_slotproc(&s, &w);
  EXPECT_EQ(w, 0x30003002u) << "one displacement for the whole range";
}

mapscan_state moving_state(uint64_t low, uint64_t high, uint64_t by) {
  mapscan_state s{};
  s.slot_proc = mapscan_rms_slotproc;
  s.retaddr_proc = mapscan_rms_retproc;
  s.range1[0] = low; s.range1[1] = high; s.range1[2] = by;
  s.range2[0] = ~uint64_t{0};
  s.range3[0] = ~uint64_t{0};
  return s;
}

TEST_F(MapscanWalkers, ARelocationWalkMovesHeapAndRootCellValuesOnce) {
  constexpr uint64_t kFar = 0x7ff000000000;
  lisp_obj nil = tw::World::get().nil();
  lisp_obj v = vector_of({kFar + 0x12, make_fixnum(1), kFar + 0x102});
  uint64_t c = object_start(cons_of(kFar + 0x22, nil));
  uint64_t& cell = global_cell(nil, ROOT_CELLS[3]);
  uint64_t saved = cell;
  cell = kFar + 0x32;
  mapscan_state s = moving_state(kFar, kFar + 0x1000, 0x1000);
  mapscan_rms(&s);
  uint64_t* w = object_words(v);
  EXPECT_EQ(w[1], kFar + 0x1012);
  EXPECT_EQ(w[2], make_fixnum(1));
  EXPECT_EQ(w[3], kFar + 0x1102);
  EXPECT_EQ(W(c), kFar + 0x1022);
  EXPECT_EQ(cell, kFar + 0x1032);
  // Nothing else was inside the range: the heap still verifies.
  w[1] = w[3] = nil;
  W(c) = nil;
  cell = saved;
  gs_verify_heap("after the relocation walk");
}

// The image restore's walk (gc_relocate_memory_section): heap objects and
// lispstatic objects move by the heap range's distance, each slot once;
// symbol value vectors go back to their first element; the distances are 0
// once the walk is over.
TEST_F(MapscanWalkers, TheRelocationSectionMovesLispstaticSlotsAndResetsSymbolValueVectors) {
  constexpr uint64_t kFar = 0x7ff000000000;
  lisp_obj nil = tw::World::get().nil();
  lisp_obj v = vector_of({kFar + 0x12, make_fixnum(3)});
  uint64_t st = other_from_static(16, 0);
  ASSERT_NE(st, 0u);
  W(st) = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);
  W(st + 8) = kFar + 0x22;
  ASSERT_EQ(add_lispstatic(st + 0x12), 1u);
  uint64_t* g = heap.other(16 + 8 * 3);
  g[0] = TYPE_SYMBOL_VALUE_VECTOR;
  g[1] = make_fixnum(3);
  g[2] = kFar + 0x32;
  g[3] = make_fixnum(7);
  g[4] = nil;
  gc_relocate_memory_section(~uint64_t{0}, 0, 0, kFar, kFar + 0x1000, 0x1000, ~uint64_t{0}, 0, nullptr);
  EXPECT_EQ(object_words(v)[1], kFar + 0x1012);
  EXPECT_EQ(object_words(v)[2], make_fixnum(3));
  EXPECT_EQ(W(st + 8), kFar + 0x1022) << "a lispstatic object's slot";
  EXPECT_EQ(g[2], kFar + 0x1032);
  EXPECT_EQ(g[3], kFar + 0x1032) << "reset to the first element, then moved once";
  EXPECT_EQ(g[4], kFar + 0x1032);
  EXPECT_EQ(rms_offset2, 0u);
  object_words(v)[1] = nil;
  W(st + 8) = nil;
  g[2] = g[3] = g[4] = nil;
  delete_lispstatic(st + 0x12);
  gs_verify_heap("after the relocation section");
}

TEST_F(MapscanWalkers, ThePreparedRelocationWalkRunsOnADummyThreadWithoutALispStack) {
  constexpr uint64_t kFar = 0x7ff000000000;
  EXPECT_EXIT(
      {
        // The launcher's start-up records the thread block's TLS offset.
        lisp_tls_index = global_cell(nilval, GC_TLS_OFFSET);
        global_cell(nilval, GC_TLS_OFFSET) = 0;
        lisp_obj v = vector_of({kFar + 0x12});
        mapscan_state s = moving_state(kFar, kFar + 0x1000, 0x40);
        mapscan_rms_preinit(&s);
        if (object_words(v)[1] != kFar + 0x52) std::_Exit(2);
        if (get_tls_thread() != dummy_thread) std::_Exit(3);
        if (global_cell(nilval, GC_TLS_OFFSET) != lisp_tls_index) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MapscanWalkers, ARelocationWalkRefusesExternalSlots) {
  EXPECT_EXIT(
      {
        gct::Roots roots(1);
        mapscan_state s = moving_state(~uint64_t{0}, 0, 0);
        mapscan_rms(&s);
      },
      ::testing::ExitedWithCode(1), "attempt to relocate external data");
}

}  // namespace
