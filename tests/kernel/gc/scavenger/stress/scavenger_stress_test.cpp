// ScavengerStress: random graphs of conses and other objects of every sized
// type code, mutated between collections through the store barrier and
// checked after every scavenge against a C++ shadow model (shape, payload
// and sharing), with the heap verifier before and after each collection.
// ZYL_GC_SEED and ZYL_GC_ROUNDS choose the seed and the number of rounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <random>
#include <vector>

#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/verifier.h"
#include "tests/kernel/gc/scavenger/gc_test_heap.h"

using namespace lisp;
using gct::W;

namespace {

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 0) : fallback;
}

// One kind of object the generator makes.
struct Kind {
  uint8_t type;
  unsigned tag;      // tag of references to it
  uint64_t count;    // L, N, H or digit count (0 for fixed forms)
};

// Reference words of an object as the model keeps them: word index -> value
// (a node id, or an immediate when id < 0).
struct Node {
  uint64_t header = 0;
  uint64_t word1 = 0;
  unsigned tag = 0;
  bool cons = false;
  bool code = false;
  std::vector<unsigned> ref_words;   // word numbers holding references
  std::vector<int64_t> refs;         // node id, or -1 - index into imm
  std::vector<lisp_obj> imm;
  std::vector<uint64_t> raw;         // every other word after word 0
  std::vector<unsigned> raw_words;
};

class Stress {
 public:
  Stress(uint64_t seed, size_t roots) : rng_(seed), roots_(roots) {
    nil_ = tw::World::get().nil();
    for (size_t i = 0; i < roots; ++i) roots_[i] = nil_;
    root_ids_.assign(roots, -1);
  }

  // The kinds: every sized type code with a small count.
  static std::vector<Kind> kinds() {
    std::vector<Kind> k;
    for (unsigned t = 0; t < 256; ++t) {
      if (!valid_type_code_p(uint8_t(t))) continue;
      if (t == TYPE_SHORT_RESERVED || t == TYPE_MV_VECTOR || t == TYPE_SYSVECTOR ||
          t == TYPE_SYMBOL_VALUE_VECTOR)
        continue;  // never in a heap the collector walks freely
      unsigned tag = TAG_OTHER;
      if (t == TYPE_SYMBOL) tag = TAG_SYMBOL;
      if (t == TYPE_REMOTE_OBJECT) tag = TAG_REMOTE;
      k.push_back({uint8_t(t), tag, 0});
    }
    return k;
  }

  lisp_obj value_of(const Node& n, size_t i) {
    int64_t r = n.refs[i];
    if (r < 0) return n.imm[size_t(-1 - r)];
    return address_of(uint64_t(r));
  }

  // Current reference of node id, found through the root structure: every
  // live node is reachable from a root, so the model records its reference
  // as of the last check.
  lisp_obj address_of(uint64_t id) { return addr_[id]; }

  int64_t random_target() {
    if (live_.empty() || rng_() % 5 == 0) return -1;
    return int64_t(live_[rng_() % live_.size()]);
  }

  lisp_obj random_immediate() {
    switch (rng_() % 3) {
      case 0: return make_fixnum(int64_t(rng_() % 1000));
      case 1: return make_character(uint16_t('a' + rng_() % 26));
      default: return nil_;
    }
  }

  void set_ref(uint64_t id, size_t i, int64_t target) {
    Node& n = nodes_[id];
    if (target < 0) {
      n.imm.push_back(random_immediate());
      n.refs[i] = -int64_t(n.imm.size());
    } else {
      n.refs[i] = target;
    }
    lisp_obj obj = addr_[id];
    uint64_t* slot = n.cons ? &object_words(obj)[n.ref_words[i]] : &object_words(obj)[n.ref_words[i]];
    gc_store_barrier(slot, value_of(n, i));
  }

  uint64_t make_node() {
    static const std::vector<Kind> all = kinds();
    uint64_t id = nodes_.size();
    nodes_.emplace_back();
    Node n;
    if (rng_() % 3 == 0) {
      uint64_t c = heap_.cons();
      n.cons = true;
      n.tag = TAG_CONS;
      n.ref_words = {0, 1};
      addr_.push_back(c + 0x10 + TAG_CONS);
    } else {
      const Kind& k = all[rng_() % all.size()];
      uint64_t count = 1 + rng_() % 6;
      uint64_t h = k.type;
      uint64_t w1 = 0;
      const type_info& ti = type_info_of(k.type);
      switch (ti.form) {
        case object_form::short_vector:
        case object_form::count_field: h = make_short_vector_header(k.type, count); break;
        case object_form::long_vector: w1 = make_fixnum(int64_t(count)); break;
        case object_form::digits:
        case object_form::slot_count: h = make_header(k.type, 0, uint16_t(count)); break;
        default: break;
      }
      if (k.type == TYPE_FUNCTION) h = make_header(k.type, FUNCTION_KIND_COMPILED, uint16_t(count));
      uint64_t bytes = object_size_bytes(h, w1);
      uint64_t* o = k.type == TYPE_CODE_VECTOR ? heap_.code_vector(count) : heap_.other(bytes);
      o[0] = h;
      if (ti.form == object_form::long_vector) o[1] = w1;
      n.header = h;
      n.word1 = w1;
      n.tag = k.tag;
      n.code = k.type == TYPE_CODE_VECTOR;
      // Reference words by the layout table (symbol word 1 included).
      std::vector<bool> is_ref(bytes / 8, false);
      if (k.type == TYPE_SYMBOL) is_ref[1] = true;
      reference_words r = reference_words_of(o);
      for (uint64_t j = 0; j < r.count; ++j) is_ref[r.first + j] = true;
      if (k.type == TYPE_FUNCTION) is_ref[4] = false;  // its code-vector word, below
      for (unsigned w = 1; w < bytes / 8; ++w) {
        if (is_ref[w]) {
          n.ref_words.push_back(w);
        } else if (!(w == 1 && ti.form == object_form::long_vector)) {
          // Raw words: a pattern; words a vector keeps after its data may
          // be anything, so they are part of the pattern too.
          uint64_t v = (id * 0x9e3779b97f4a7c15ull + w) & ~uint64_t(1);
          if (k.type == TYPE_FUNCTION && w == 4) v = nil_;
          o[w] = v;
          // A code vector's last two words hold the collector's tree links.
          if (n.code && w + 2 >= bytes / 8) continue;
          n.raw_words.push_back(w);
          n.raw.push_back(v);
        }
      }
      addr_.push_back(uint64_t(o) + 0x10 + k.tag);
    }
    n.refs.assign(n.ref_words.size(), 0);
    nodes_[id] = n;
    for (size_t i = 0; i < n.ref_words.size(); ++i) set_ref(id, i, random_target());
    live_.push_back(id);
    return id;
  }

  void mutate(unsigned steps) {
    for (unsigned s = 0; s < steps; ++s) {
      switch (rng_() % 4) {
        case 0:
        case 1: {
          uint64_t id = make_node();
          size_t r = rng_() % roots_.size();
          roots_[r] = addr_[id];
          root_ids_[r] = int64_t(id);
          break;
        }
        case 2:
          if (!live_.empty()) {
            uint64_t id = live_[rng_() % live_.size()];
            if (!nodes_[id].refs.empty()) set_ref(id, rng_() % nodes_[id].refs.size(), random_target());
          }
          break;
        default: {
          size_t r = rng_() % roots_.size();
          roots_[r] = nil_;
          root_ids_[r] = -1;
        }
      }
    }
  }

  // After a collection: walk the model from the roots beside the heap; every
  // node found gets its new address, and only reachable nodes stay live.
  void check() {
    std::vector<lisp_obj> seen(nodes_.size(), 0);
    std::vector<uint64_t> stack;
    for (size_t r = 0; r < roots_.size(); ++r) {
      if (root_ids_[r] < 0) {
        ASSERT_EQ(roots_[r], nil_);
        continue;
      }
      visit(uint64_t(root_ids_[r]), roots_[r], seen, stack);
    }
    while (!stack.empty()) {
      uint64_t id = stack.back();
      stack.pop_back();
      const Node& n = nodes_[id];
      uint64_t* o = object_words(seen[id]);
      if (!n.cons) {
        ASSERT_EQ(o[0], n.header) << "node " << id;
        for (size_t i = 0; i < n.raw_words.size(); ++i)
          ASSERT_EQ(o[n.raw_words[i]], n.raw[i]) << "node " << id << " word " << n.raw_words[i];
      }
      for (size_t i = 0; i < n.ref_words.size(); ++i) {
        lisp_obj v = o[n.ref_words[i]];
        int64_t r = n.refs[i];
        if (r < 0) {
          ASSERT_EQ(v, n.imm[size_t(-1 - r)]) << "node " << id;
        } else {
          visit(uint64_t(r), v, seen, stack);
        }
      }
    }
    live_.clear();
    for (uint64_t id = 0; id < nodes_.size(); ++id) {
      if (seen[id] != 0) {
        addr_[id] = seen[id];
        live_.push_back(id);
      }
    }
  }

  void visit(uint64_t id, lisp_obj v, std::vector<lisp_obj>& seen, std::vector<uint64_t>& stack) {
    const Node& n = nodes_[id];
    ASSERT_EQ(tag_of(v), n.tag) << "node " << id;
    if (seen[id] != 0) {
      ASSERT_EQ(seen[id], v) << "node " << id << " reached at two addresses";
      return;
    }
    // A moved object is reached at its copy: never in the half just left.
    if (gct::in_new_space(v)) {
      ASSERT_GE(object_start(v), GsNewOther1);
      ASSERT_LT(object_start(v), GsNewAllocationArea[kNewAreaEnd]);
    }
    seen[id] = v;
    stack.push_back(id);
  }

  size_t live() const { return live_.size(); }
  size_t live_old() const {
    size_t n = 0;
    for (uint64_t id : live_) n += gct::in_old_space(addr_[id]);
    return n;
  }

 private:
  std::mt19937_64 rng_;
  gct::NewSpace heap_;
  gct::Roots roots_;
  std::vector<int64_t> root_ids_;
  std::vector<Node> nodes_;
  std::vector<lisp_obj> addr_;
  std::vector<uint64_t> live_;
  lisp_obj nil_ = 0;
};

struct Verified {
  Verified() {
    tw::World::get();
    saved_flags = GsCtlFlags;
    saved_spread = GsGenSpread;
    gs_verify_collections = 1;
  }
  ~Verified() {
    GsCtlFlags = saved_flags;
    GsGenSpread = saved_spread;
    gs_verify_collections = 0;
  }
  uint64_t saved_flags, saved_spread;
};

void run(uint64_t seed, uint64_t rounds, bool tenure, unsigned steps = 40) {
  Verified v;
  if (tenure) {
    GsCtlFlags |= kCtlAdvanceStamp;
    GsGenSpread = 2;
  }
  Stress s(seed, 64);
  uint64_t collections = GsSeqNo;
  size_t old_seen = 0;
  for (uint64_t r = 0; r < rounds; ++r) {
    s.mutate(steps);
    gct::collect();
    s.check();
    old_seen += s.live_old();
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "seed " << seed << " round " << r;
      return;
    }
  }
  EXPECT_GE(GsSeqNo - collections, rounds);
  if (tenure) {
    EXPECT_GT(old_seen, 0u) << "survivors were tenured";
  } else {
    EXPECT_EQ(old_seen, 0u) << "nothing is tenured while the stamp stays";
  }
}

TEST(ScavengerStress, RandomGraphsSurviveEveryScavengeInNewSpace) {
  run(env_or("ZYL_GC_SEED", 1), env_or("ZYL_GC_ROUNDS", 1500), false);
}

TEST(ScavengerStress, RandomGraphsSurviveTenuringIntoOldSpace) {
  run(env_or("ZYL_GC_SEED", 1) + 1, env_or("ZYL_GC_ROUNDS", 1500), true);
}

// Hundreds of conses tenured per round: a survivor page queued for rescan
// while its own rescan ran was scanned twice from the same fill ("Object
// already pointing to target newspace half").
TEST(ScavengerStress, LargeBurstsOfTenuredConsesAreScannedOnce) {
  run(env_or("ZYL_GC_SEED", 1) + 2, env_or("ZYL_GC_ROUNDS", 1500) / 15 + 10, true, 400);
}

// Eight mutator threads, each with its own graph and roots, take turns on
// the heap: a thread mutates and collects only while it holds the heap lock,
// so every collection runs with the other seven stopped outside Lisp (the
// world stopped by the lock until the stop-the-world controller does it).
TEST(ScavengerStress, EightMutatorThreadsLoseNothing) {
  Verified v;
  std::mutex heap_lock;
  constexpr int kThreads = 8;
  uint64_t rounds = env_or("ZYL_GC_ROUNDS", 1500) / 20 + 5;
  std::vector<std::thread> ts;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::unique_ptr<Stress> s;
      {
        std::lock_guard<std::mutex> g(heap_lock);
        s = std::make_unique<Stress>(env_or("ZYL_GC_SEED", 1) * 31 + uint64_t(t), 16);
      }
      for (uint64_t r = 0; r < rounds; ++r) {
        std::lock_guard<std::mutex> g(heap_lock);
        // Other threads' collections moved this one's objects: the model
        // rereads their addresses from its roots first.
        s->check();
        s->mutate(20);
        if (r % 3 == uint64_t(t) % 3) gct::collect();
        s->check();
        if (::testing::Test::HasFatalFailure()) {
          failures[t] = 1;
          return;
        }
      }
      std::lock_guard<std::mutex> g(heap_lock);
      s.reset();
    });
  }
  for (auto& th : ts) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
