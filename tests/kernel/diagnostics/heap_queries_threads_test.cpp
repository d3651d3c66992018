// Heap queries amid four consing Lisp threads and the scavenges they cause.
//
// Four foreign threads enter Lisp through a callback that conses garbage in
// a code-vector loop, holding a target T and an object U_i of its own in its
// frame, and releases the heap every 64 conses. A fifth thread runs one query
// per round from Lisp with the heap held (the queries stop the others, walk,
// may allocate, and let them go), checks the answer against a model of the
// heap while it still holds the heap (nothing moves meanwhile), and releases
// it between rounds, when the consers' requests are served by the real
// scavenger with a small nursery. The model: T is referred to by known old
// and new objects (rooted; new ones move and are tenured over time) and a
// lispstatic vector, and held by the consers' frames; U_i only by a frame.
// Runs in the ThreadSanitizer tree (no poll traps: the consers stop at their
// native calls and collection requests) and in the stress tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/kernel/threads/stop/stop_fixture.h"
#include "global_table.h"
#include "kernel/calls/calls_cells.h"
#include "kernel/diagnostics/heap_queries.h"
#include "kernel/gc/scavenger/gc_control.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/startup/heaps.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_lifecycle.h"
#include "tests/kernel/calls/foreign/controller_collections.h"
#include "tests/kernel/calls/foreign/foreign_fixture.h"
#include "tests/kernel/gc/scavenger/gc_test_heap.h"
#include "threadctl.h"
#include "tools/testworld/alloc_world.h"
#include "printer_world.h"

extern "C" {
extern const uint8_t tw_cb_cons_holding[], tw_cb_cons_holding_end[];
extern const uint8_t tw_cons_first_two[], tw_cons_first_two_end[];
extern const uint8_t tw_cb_native[], tw_cb_native_end[];
}

namespace {

using namespace lisp;
using namespace foreign_test;

constexpr int kConsers = 4;
constexpr int kRounds = 250;
constexpr uint8_t kRareType = TYPE_LONG_COMPLEX_DOUBLE_VECTOR;  // made only by the model

// ---- shared between the threads -------------------------------------------------------

std::atomic<bool> stop_consing{false};
std::atomic<lisp_obj> conser_thread[kConsers];
std::atomic<uint64_t> conser_progress[kConsers];
std::mutex failures_mutex;
std::vector<std::string> failures;

void fail(const std::string& what) {
  std::lock_guard<std::mutex> g(failures_mutex);
  if (failures.size() < 40) failures.push_back(what);
}

// The consers' native call: releases the heap through the kernel's own
// calls (where a stop meets the thread), notes the thread and its count,
// takes the heap back; t ends the loop.
extern "C" uint64_t conser_pace(uint64_t index, uint64_t count) {
  int i = int(fixnum_value(index));
  threadctl* me = threadctl_from_block(get_tls_thread());
  zyl_thread_synch_lisp_to_foreign(reinterpret_cast<uint64_t>(me));
  if (conser_thread[i].load() == 0) conser_thread[i].store(thread_object_of(me));
  conser_progress[i].store(uint64_t(fixnum_value(count)));
  bool stop = stop_consing.load();
  zyl_thread_synch_foreign_to_lisp(reinterpret_cast<uint64_t>(me));
  return stop ? nilval - 0x7e : nilval;
}

// A frame-descriptor maker run while the world is stopped for the query:
// every conser must be stopped (outside Lisp or blocked).
lisp_obj check_consers_stopped(lisp_obj thread, uint64_t) {
  for (int i = 0; i < kConsers; ++i) {
    int64_t s = std::atomic_ref<int64_t>(threadctl_from_object(conser_thread[i].load())->gcstate).load();
    if (s == GCSTATE_LISPING || s == GCSTATE_BLOCKING_GC)
      fail("conser " + std::to_string(i) + " ran during a query (state " + std::to_string(s) + ")");
  }
  return thread;
}

// ---- the model ------------------------------------------------------------------------

struct Model {
  tw::World* w = nullptr;
  lisp_obj nil = 0;
  lisp_obj target = 0;
  lisp_obj own[kConsers] = {};   // U_i, held by conser i's frame only
  std::vector<lisp_obj> old_referrers;  // world-heap objects: never move
  gct::Roots* roots = nullptr;          // new and lispstatic referrers, rare objects in new space
  size_t new_referrers = 0;             // roots[0 .. new_referrers)
  std::vector<lisp_obj> old_rare;
  lisp_obj fa = 0, fab = 0, f_hashed = 0;
  uint64_t* record = nullptr;    // whocalls target record for T
  uint64_t* all_record = nullptr;  // header address: a short vector (0, sought, count)
  uint64_t* codes = nullptr;       // sorted hash codes, and the functions found
  uint64_t* selected = nullptr;
  uint64_t* result = nullptr;    // counted result vectors (world heap)
  uint64_t result_room = 0;
  lisp_obj maker_consing = 0, maker_checking = 0;

  // Every referrer of T now, by the rules of the queries.
  std::set<lisp_obj> referrers() {
    std::set<lisp_obj> s(old_referrers.begin(), old_referrers.end());
    for (size_t i = 0; i < new_referrers; ++i) s.insert((*roots)[i]);
    return s;
  }
  std::set<lisp_obj> rare() {
    std::set<lisp_obj> s(old_rare.begin(), old_rare.end());
    for (size_t i = new_referrers; i < roots->size(); ++i) s.insert((*roots)[i]);
    return s;
  }
  void clear_result() {
    result[0] = make_fixnum(0);
    for (uint64_t i = 1; i <= result_room; ++i) result[i] = nil;
  }
  uint64_t count() const { return uint64_t(fixnum_value(result[0])); }
  std::vector<lisp_obj> stored() const {
    return std::vector<lisp_obj>(result + 1, result + 1 + std::min(count(), result_room));
  }
};

Model model;

bool in_lispstatic(lisp_obj v) { return valid_lispstatic(v, 1) == 1; }

std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%#llx", static_cast<unsigned long long>(v));
  return b;
}

// ---- one round of queries, from Lisp with the heap held --------------------------------

void expect_set(const char* what, int round, const std::set<lisp_obj>& got, const std::set<lisp_obj>& want) {
  if (got == want) return;
  std::string s = std::string(what) + " in round " + std::to_string(round) + ": got";
  for (lisp_obj v : got) s += " " + hex(v);
  s += "; want";
  for (lisp_obj v : want) s += " " + hex(v);
  fail(s);
}

void referrers_round(int round, int64_t mode) {
  Model& m = model;
  m.clear_result();
  m.w->cell(GC_FRAME_DESCRIPTOR_MAKER) = round % 2 ? m.maker_consing : m.maker_checking;
  getreferences(m.result, m.target, make_fixnum(mode));
  std::vector<lisp_obj> found = m.stored();
  if (m.count() != found.size()) fail("referrers overflowed in round " + std::to_string(round));
  std::set<lisp_obj> heap(found.begin(), found.end());
  if (mode == 1) {
    // The thread descriptors: conses (thread . frame) from the consing
    // maker, the thread itself from the checking one.
    heap.clear();
    std::set<lisp_obj> descriptors, threads;
    for (int i = 0; i < kConsers; ++i) threads.insert(conser_thread[i].load());
    for (lisp_obj v : found) {
      if (round % 2 && tag_of(v) == TAG_CONS && threads.count(m.w->car(v))) {
        uint64_t frame = m.w->cdr(v);
        if (*reinterpret_cast<uint64_t*>(frame + 0x80) != m.target)
          fail("descriptor frame " + hex(frame) + " does not hold the target");
        descriptors.insert(m.w->car(v));
      } else if (!(round % 2) && threads.count(v)) {
        descriptors.insert(v);
      } else {
        heap.insert(v);
      }
    }
    expect_set("frames holding the target", round, descriptors, threads);
    if (found.size() != heap.size() + kConsers) fail("a frame described twice in round " + std::to_string(round));
  }
  expect_set(mode == 1 ? "referrers (mode 1)" : "referrers (mode 0)", round, heap, m.referrers());
  m.clear_result();
}

void stack_only_round(int round) {
  Model& m = model;
  m.clear_result();
  getreferences(m.result, m.target, make_fixnum(2));
  std::vector<lisp_obj> held = m.stored();
  if (m.count() != held.size()) fail("stack objects overflowed");
  std::set<lisp_obj> h(held.begin(), held.end());
  if (!h.count(m.target)) fail("mode 2 misses the target");
  for (lisp_obj u : m.own)
    if (!h.count(u)) fail("mode 2 misses " + hex(u));
  if (h.count(tagged_reference(uint64_t(m.result - 2), TAG_OTHER))) fail("mode 2 holds its result vector");
  getreferences(m.result, m.target, make_fixnum(-1));
  std::vector<lisp_obj> left = m.stored();
  std::set<lisp_obj> l(left.begin(), left.end());
  if (l.count(m.target)) fail("the filter keeps the target, which the heap holds");
  for (lisp_obj u : m.own)
    if (!l.count(u)) fail("the filter drops " + hex(u) + ", held by a stack only");
  for (uint64_t i = m.count() + 1; i <= std::min<uint64_t>(held.size(), m.result_room); ++i)
    if (m.result[i] != m.nil) fail("the filter leaves a stale candidate");
  m.clear_result();
}

void objects_round(int round) {
  Model& m = model;
  // A query may wait behind a collection before it stops the world: the
  // model is read after each one. Old objects stay where they are.
  std::set<lisp_obj> all;
  for (int pass = 0; pass < 3; ++pass) {
    m.clear_result();
    getobjects(m.result, kRareType, pass != 1, pass != 0);
    std::vector<lisp_obj> got = m.stored();
    std::set<lisp_obj> want = m.rare(), found(got.begin(), got.end());
    if (found.size() != got.size()) fail("getobjects: an object found twice");
    for (lisp_obj v : got) {
      if (!want.count(v)) fail("getobjects: not one of the model's objects " + hex(v));
      if (pass == 0 && !gct::in_old_space(v)) fail("getobjects: a new object among the old ones");
    }
    if (pass == 2) expect_set("objects of the rare type", round, found, want);
  }
  // Conses: the census before and after bounds the walk's count when no
  // collection ran meanwhile (the others only add while this thread holds
  // the heap).
  uint64_t counts[256] = {}, sizes[256] = {};
  uint64_t seq = GsSeqNo;
  gcs_type_counts(counts, sizes, 2);
  uint64_t before = counts[1];
  m.clear_result();
  getobjects(m.result, 1, 0, 1);
  uint64_t n = m.count();
  for (lisp_obj v : m.stored())
    if (tag_of(v) != TAG_CONS || !gct::in_new_space(v)) fail("getobjects: not a new cons " + hex(v));
  std::fill(counts, counts + 256, 0);
  std::fill(sizes, sizes + 256, 0);
  gcs_type_counts(counts, sizes, 2);
  if (GsSeqNo == seq && (n < before || n > counts[1]))
    fail("cons counts out of order: " + std::to_string(before) + " " + std::to_string(n) + " " +
         std::to_string(counts[1]));
  std::fill(counts, counts + 256, 0);
  std::fill(sizes, sizes + 256, 0);
  gcs_type_counts(counts, sizes, 1);
  if (counts[kRareType] != 4 || sizes[kRareType] != 16 * 4)
    fail("type counts of the rare type: " + std::to_string(counts[kRareType]));
  m.clear_result();
}

void functions_round(int round) {
  Model& m = model;
  uint64_t* r = m.record;
  r[1] = make_fixnum(0);
  for (int i = 2; i < 6; ++i) r[i] = m.nil;
  uint64_t targets_words[4] = {make_fixnum(1), tagged_reference(uint64_t(r - 2), TAG_OTHER)};
  whocalls(&targets_words[1]);
  if (fixnum_value(r[1]) != 3) fail("whocalls counts " + std::to_string(fixnum_value(r[1])) + " in round " + std::to_string(round));
  for (int i = 2; i < 5; ++i)
    if (r[i] != m.fa && r[i] != m.fab) fail("whocalls stores " + hex(r[i]));
  // Every function but the undefined ones, against getobjects.
  m.clear_result();
  getobjects(m.result, TYPE_FUNCTION, 1, 1);
  uint64_t defined = 0;
  for (lisp_obj f : m.stored())
    defined += object_words(f)[1] != global_cell(m.nil, GC_UNDEFFUNC_TRAMPOLINE);
  if (m.count() != m.stored().size()) fail("functions overflowed");
  // The record of capacity 0 (header word 1), count in word 3.
  m.all_record[3] = make_fixnum(0);
  uint64_t all_words[2] = {make_fixnum(1), tagged_reference(uint64_t(m.all_record), TAG_OTHER)};
  whocalls(&all_words[1]);
  if (uint64_t(fixnum_value(m.all_record[3])) != defined)
    fail("whocalls over every function counts " + std::to_string(fixnum_value(m.all_record[3])) + ", want " +
         std::to_string(defined));
  if (find_function(0x7e57f00d) != m.f_hashed) fail("find_function");
  m.selected[0] = m.selected[1] = m.nil;
  collect_selected_functions(m.codes, m.selected);
  if (m.selected[0] != m.f_hashed || m.selected[1] != m.nil) fail("collect_selected_functions");
  m.clear_result();
}

void debugger_round(int round) {
  Model& m = model;
  std::set<lisp_obj> want;
  for (lisp_obj v : m.referrers())
    if (!in_lispstatic(v) && gct::in_old_space(v)) want.insert(object_start(v) + (tag_of(v) == TAG_CONS ? 1 : 0));
  std::set<lisp_obj> got;
  int n = 0;
  for (uint64_t r = find_first_ref(m.target); r != 0 && n < 1000; r = find_next_ref(), ++n)
    if (!got.insert(r).second) fail("the debugger's search found " + hex(r) + " twice");
  expect_set("the debugger's referrers", round, got, want);
}

// Collections seen by the querier between its first and last round (read
// while it holds the heap, when none runs).
uint64_t first_seq = 0, last_seq = 0;

extern "C" uint64_t query_round(uint64_t block, uint64_t) {
  int round = int(reinterpret_cast<uint64_t*>(block)[0]);
  (round == 0 ? first_seq : last_seq) = GsSeqNo;
  switch (round % 5) {
    case 0: referrers_round(round, 0); break;
    case 1: referrers_round(round, 1); break;
    case 2: stack_only_round(round); break;
    case 3: objects_round(round); break;
    case 4: functions_round(round); debugger_round(round); break;
  }
  return make_fixnum(round);
}

class HeapQueriesAmidConsers : public ForeignWorld {
 protected:
  void SetUp() override {
    set_up({});
    // Each run starts from its own state: a repeat in the same process
    // finds the last run's model, threads, counts and failures otherwise.
    model = Model{};
    stop_consing.store(false);
    for (int i = 0; i < kConsers; ++i) {
      conser_thread[i].store(0);
      conser_progress[i].store(0);
    }
    failures.clear();
    first_seq = last_seq = 0;
    Model& m = model;
    m.w = w_;
    m.nil = nil_;
    m.target = w_->symbol();
    for (lisp_obj& u : m.own) u = w_->symbol();
    // Old referrers: conses, a vector with the target in two adjacent
    // slots, the functions with it among their constants.
    for (int i = 0; i < 3; ++i) m.old_referrers.push_back(w_->cons(make_fixnum(i), m.target));
    uint64_t* v = w_->allocate(48);
    v[0] = TYPE_LONG_GENERAL_VECTOR;
    v[1] = make_fixnum(3);
    v[2] = nil_;
    v[3] = v[4] = m.target;
    m.old_referrers.push_back(ref(v));
    m.fa = w_->function(TW_RANGE(tw_cons_first_two), {m.target});
    m.fab = w_->function(TW_RANGE(tw_cons_first_two), {m.target, w_->symbol(), m.target});
    m.old_referrers.push_back(m.fa);
    m.old_referrers.push_back(m.fab);
    m.f_hashed = w_->function(TW_RANGE(tw_cons_first_two));
    object_words(m.f_hashed)[2] = uint64_t(0x7e57f00d) << 32;
    // The whocalls record holds the target too: it is a referrer.
    m.record = long_vector(6);
    m.record[0] = m.target;
    m.old_referrers.push_back(ref(m.record - 2));
    m.all_record = w_->allocate(32);
    m.all_record[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 3);
    m.all_record[1] = make_fixnum(0);  // capacity 0: count every function
    m.all_record[2] = m.all_record[3] = nil_;
    m.codes = long_vector(2);
    m.codes[0] = make_fixnum(0x7e57f00d);
    m.codes[1] = make_fixnum(0x7e57f0ff);
    m.selected = long_vector(2);
    m.result_room = 4095;
    m.result = long_vector(m.result_room + 1);
    for (int i = 0; i < 2; ++i) {
      uint64_t* r = w_->allocate(16);
      r[0] = kRareType;
      r[1] = make_fixnum(0);
      m.old_rare.push_back(ref(r));
    }
    // New referrers (they move, and are tenured over the rounds), a
    // lispstatic one, and two rare objects in new space.
    static gct::Roots roots(7);
    m.roots = &roots;
    gct::NewSpace heap;
    for (int i = 0; i < 3; ++i) {
      uint64_t c = heap.cons();
      gct::W(c) = m.target;
      roots[i] = tagged_reference(c, TAG_CONS);
    }
    uint64_t* nv = heap.other(32);
    nv[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 3);
    nv[1] = nil_;
    nv[2] = m.target;
    nv[3] = nil_;
    roots[3] = ref(nv);
    uint64_t h = other_from_static(16, 0);
    ASSERT_NE(h, 0u);
    gct::W(h) = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);
    gct::W(h + 8) = m.target;
    roots[4] = h + 0x12;
    ASSERT_EQ(add_lispstatic(roots[4]), 1u);
    m.new_referrers = 5;
    for (int i = 5; i < 7; ++i) {
      uint64_t* r = heap.other(16);
      r[0] = kRareType;
      r[1] = make_fixnum(0);
      roots[i] = ref(r);
    }
    m.maker_consing = w_->function(TW_RANGE(tw_cons_first_two));
    m.maker_checking = w_->native_relay(check_consers_stopped, false);

    collect_on_controller(*w_);
  }
  // The run's rare objects stay in the heap (the world's never go): they
  // become empty general vectors of the same size, so that the next run's
  // rare type is its own model's alone.
  void TearDown() override {
    if (model.roots == nullptr) return;
    for (lisp_obj v : model.rare()) object_words(v)[0] = TYPE_LONG_GENERAL_VECTOR;
  }
  uint64_t* long_vector(uint64_t n) { return diag_test::make_long_vector(*w_, n); }

  // The model holds world-heap objects at fixed addresses (C++ pointers
  // into them, and the consers' code): the collections are scavenges.
  tw::scavenges_only scavenges_;
};

TEST_F(HeapQueriesAmidConsers, EveryQueryMatchesTheModelWhileFourThreadsCons) {
  Model& m = model;
  {
    // Before any thread: the rare type is the model's alone.
    uint64_t counts[256] = {}, sizes[256] = {};
    gcs_type_counts(counts, sizes, 1);
    ASSERT_EQ(counts[kRareType], 4u);
  }
  set_callbacks({w_->function(TW_RANGE(tw_cb_cons_holding), {reinterpret_cast<uint64_t>(&conser_pace)}, 0x90),
                 w_->function(TW_RANGE(tw_cb_native), {reinterpret_cast<uint64_t>(&query_round)}, 0x90)});
  auto cons_holding = reinterpret_cast<uint64_t (*)(lisp_obj, lisp_obj, lisp_obj)>(thunk(0));
  auto round_fn = reinterpret_cast<uint64_t (*)(uint64_t)>(thunk(1));
  aw_->set_budget_cap(64 << 10);
  std::vector<std::thread> consers;
  for (int i = 0; i < kConsers; ++i)
    consers.emplace_back([&, i] {
      cons_holding(m.target, m.own[i], make_fixnum(i));
      if (!stop_consing.load()) fail("conser " + std::to_string(i) + " left its loop early");
    });
  ASSERT_TRUE(stw::eventually([] {
    for (auto& p : conser_progress)
      if (p.load() < 1000) return false;
    return true;
  }));
  std::thread querier([&] {
    for (int r = 0; r < kRounds; ++r)
      if (uint64_t v = round_fn(uint64_t(r)); v != make_fixnum(r)) {
        fail("round " + std::to_string(r) + " returned wrong " + hex(v));
      }
  });
  querier.join();
  stop_consing.store(true);
  for (auto& t : consers) t.join();
  aw_->set_budget_cap(0);
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(last_seq, first_seq) << "scavenges between the rounds";
  EXPECT_EQ(w_->internal_error_calls(), 0u);
}

}  // namespace
