// ScavengerStress: random graphs of conses and other objects of every sized
// type code, mutated between collections through the store barrier and
// checked after every scavenge against a C++ shadow model (shape, payload
// and sharing), with the heap verifier before and after each collection.
// The single-thread runs add weak vectors (short and long), weak-key vectors
// of hash tables, finalizations, lispstatic vectors and pinned objects: a
// weak element is the copy of a node with a strong path, else nil (the
// deleted marker, value nil and counts adjusted, for a key) or its old
// address; a finalization is
// queued once, with its object kept; a lispstatic node never moves and is
// freed once unreachable; a pinned node is never tenured.
// ZYL_GC_SEED and ZYL_GC_ROUNDS choose the seed and the number of rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <climits>
#include <map>
#include <mutex>
#include <thread>
#include <random>
#include <vector>

#include "global_table_offsets.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/space_policy.h"
#include "kernel/gc/scavenger/verifier.h"
#include "tests/kernel/gc/model_payload.h"
#include "tests/kernel/gc/scavenger/gc_test_heap.h"
#include "tools/testworld/alloc_world.h"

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
enum class Special { none, weak, finalization, lispstatic, weak_keys };

// A reference the model no longer predicts (a weak element whose target an
// unreachable old object kept alive).
constexpr int64_t kUnchecked = INT64_MIN;
constexpr unsigned kDueFinalizations = 0x511;

struct Node {
  Special special = Special::none;
  bool pinned = false;
  // Weak-key vectors: keys that died, while the model can count them.
  int64_t deaths = 0;
  bool counts_known = true;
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
  // strict: nothing is tenured, so an unreachable node is garbage the
  // scavenger reclaims and weak elements and finalizations are predicted
  // exactly.
  Stress(uint64_t seed, size_t roots, bool specials = false, bool strict = false)
      : rng_(seed), roots_(roots), specials_(specials), strict_(strict) {
    nil_ = tw::World::get().nil();
    tw::World::get().cell(kDueFinalizations) = nil_;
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
    if (r == kUnchecked) return nil_;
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
    // Queueing a finalization overwrites its word 3 with the due-list link:
    // what it held there is kept by that collection and dropped after, which
    // the model cannot follow. It holds immediates there.
    if (n.special == Special::finalization && i == 2) target = -1;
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
    unsigned special = specials_ ? unsigned(rng_() % 16) : 16;
    if (special < 4) {
      make_special(n, special);
      addr_.push_back(n.header);  // make_special leaves the reference there
      n.header = object_words(addr_.back())[0];
    } else if (rng_() % 3 == 0) {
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
      // Pinned: never tenured (code vectors cannot be pinned).
      if (specials_ && !n.code && rng_() % 10 == 0) {
        EXPECT_EQ(GsgcPanify(addr_.back()), tw::World::get().t());
        n.pinned = true;
      }
    }
    n.refs.assign(n.ref_words.size(), 0);
    nodes_[id] = n;
    for (size_t i = 0; i < n.ref_words.size(); ++i) set_ref(id, i, random_target());
    live_.push_back(id);
    return id;
  }

  // 0 a weak vector (short or long), 1 a finalization, 2 a lispstatic
  // vector, 3 the weak-key vector of a hash table (its last element the
  // table, whose word 8 is a value vector of fixnums); n.header receives
  // the reference.
  void make_special(Node& n, unsigned which) {
    uint64_t count = 1 + rng_() % 5;
    n.tag = TAG_OTHER;
    uint64_t* o;
    if (which == 3) {
      o = heap_.other(8 * (count + 2));
      uint64_t* t = heap_.other(96);
      uint64_t* v = heap_.other(8 * (count + 1));
      o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, count + 1);
      for (uint64_t i = 1; i <= count; ++i) {
        o[i] = nil_;
        n.ref_words.push_back(unsigned(i));
      }
      o[count + 1] = uint64_t(t) + 0x12;
      v[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, count);
      for (uint64_t i = 1; i <= count; ++i) v[i] = make_fixnum(int64_t(i));
      t[0] = TYPE_HASH_TABLE;
      for (int i = 1; i < 12; ++i) t[i] = nil_;
      t[1] = uint64_t(o) + 0x12;
      t[7] = make_fixnum(int64_t(count));
      t[8] = uint64_t(v) + 0x12;
      t[11] = make_fixnum(0);
      W(uint64_t(o) - 8) |= uint64_t{0x16} << 16;  // weak keys, never tenured
      n.special = Special::weak_keys;
    } else if (which == 2) {
      o = reinterpret_cast<uint64_t*>(other_from_static(8 * (count + 1), 0));
      o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, count);
      for (uint64_t i = 1; i <= count; ++i) o[i] = nil_;
      EXPECT_EQ(add_lispstatic(uint64_t(o) + 0x12), 1u);
      n.special = Special::lispstatic;
      for (unsigned w = 1; w <= count; ++w) n.ref_words.push_back(w);
    } else if (which == 1) {
      o = heap_.other(32);
      o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 3);
      for (int i = 1; i <= 3; ++i) o[i] = nil_;
      W(uint64_t(o) - 8) |= uint64_t{0xa} << 16;
      n.special = Special::finalization;
      n.ref_words = {1, 2, 3};
    } else {
      bool long_form = rng_() % 2 == 0;
      uint64_t words = count + (long_form ? 2 : 1);
      o = heap_.other(8 * words);
      if (long_form) {
        o[0] = TYPE_LONG_GENERAL_VECTOR;
        o[1] = make_fixnum(int64_t(count));
        n.word1 = o[1];
        n.raw_words.push_back(1);
        n.raw.push_back(o[1]);
      } else {
        o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, count);
      }
      for (uint64_t i = long_form ? 2 : 1; i < words; ++i) {
        o[i] = nil_;
        n.ref_words.push_back(unsigned(i));
      }
      W(uint64_t(o) - 8) |= uint64_t{6} << 16;  // weak, never tenured
      n.special = Special::weak;
    }
    n.header = uint64_t(o) + 0x12;
  }

  // Whether ref i of node n is a strong edge of the graph.
  static bool strong(const Node& n, size_t i) {
    if (n.special == Special::weak || n.special == Special::weak_keys) return false;
    return !(n.special == Special::finalization && i == 0);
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
  // Then finalizations whose object had no strong path (queued: the object
  // is reached through them after all), then weak elements.
  void check() {
    std::vector<lisp_obj> seen(nodes_.size(), 0);
    std::vector<uint64_t> stack;
    std::vector<uint64_t> queued_now;
    for (size_t r = 0; r < roots_.size(); ++r) {
      if (root_ids_[r] < 0) {
        ASSERT_EQ(roots_[r], nil_);
        continue;
      }
      visit(uint64_t(root_ids_[r]), roots_[r], seen, stack);
    }
    for (;;) {
      while (!stack.empty()) {
        uint64_t id = stack.back();
        stack.pop_back();
        const Node& n = nodes_[id];
        uint64_t* o = object_words(seen[id]);
        if (!n.cons) {
          ASSERT_NO_FATAL_FAILURE(gc_model::check_payload(n, o, id));
        }
        // A finalization queued by this collection: word 3 links the due list.
        bool just_queued = (n.special == Special::finalization &&
                            (W(uint64_t(o) - 8) & (uint64_t{8} << 16)) == 0) ||
                           std::find(queued_now.begin(), queued_now.end(), id) != queued_now.end();
        for (size_t i = 0; i < n.ref_words.size(); ++i) {
          if (!strong(n, i)) continue;
          if (just_queued && n.ref_words[i] == 3) continue;  // the due-list link
          lisp_obj v = o[n.ref_words[i]];
          int64_t r = n.refs[i];
          if (r == kUnchecked) continue;
          if (r < 0) {
            ASSERT_EQ(v, n.imm[size_t(-1 - r)]) << "node " << id;
          } else {
            visit(uint64_t(r), v, seen, stack);
          }
        }
      }
      // Finalizations reached whose object had no strong path, judged all
      // at once against the closure so far (as the collector takes its
      // whole chain), then their objects reached through them.
      std::vector<std::pair<uint64_t, lisp_obj>> batch;
      for (uint64_t id = 0; id < nodes_.size(); ++id) {
        Node& n = nodes_[id];
        if (seen[id] == 0 || n.special != Special::finalization) continue;
        int64_t t = n.refs[0];
        if (t < 0 || seen[uint64_t(t)] != 0) continue;
        uint64_t* o = object_words(seen[id]);
        bool queued = (W(uint64_t(o) - 8) & (uint64_t{8} << 16)) == 0;
        if (strict_) {
          ASSERT_EQ(queued, !gct::in_old_space(addr_[uint64_t(t)])) << "finalization " << id;
        }
        if (queued) {
          n.special = Special::none;
          queued_now.push_back(id);
          ++events.finalized;
        }
        batch.emplace_back(uint64_t(t), o[1]);
      }
      // Queued or kept alive by an old object: the object lives on.
      for (auto [t, v] : batch) visit(t, v, seen, stack);
      bool more = !batch.empty();
      if (!more) break;
    }
    // The due list holds the finalizations queued now, once each (and,
    // while old garbage holds unreachable ones, maybe those too).
    tw::World& w = tw::World::get();
    std::vector<uint64_t> due;
    for (lisp_obj f = w.cell(kDueFinalizations); f != nil_; f = object_words(f)[3]) {
      ASSERT_TRUE(otherp(f));
      ASSERT_EQ(std::find(due.begin(), due.end(), f), due.end()) << "queued twice";
      due.push_back(f);
      ASSERT_LE(due.size(), nodes_.size());
    }
    if (strict_) {
      ASSERT_EQ(due.size(), queued_now.size());
    }
    for (uint64_t id : queued_now) {
      ASSERT_NE(std::find(due.begin(), due.end(), seen[id]), due.end()) << "finalization " << id;
      object_words(seen[id])[3] = nil_;
      Node& n = nodes_[id];
      n.imm.push_back(nil_);
      n.refs[2] = -int64_t(n.imm.size());
    }
    w.cell(kDueFinalizations) = nil_;
    // Weak elements; a dead key of a weak-key vector becomes the deleted
    // marker, its value nil, and the table's counts follow.
    lisp_obj marker = w.cell(GC_DELETED_MARKER);
    for (uint64_t id = 0; id < nodes_.size(); ++id) {
      Node& n = nodes_[id];
      bool keys = n.special == Special::weak_keys;
      if (seen[id] == 0 || (n.special != Special::weak && !keys)) continue;
      uint64_t* o = object_words(seen[id]);
      lisp_obj dead = keys ? marker : nil_;
      uint64_t* table = keys ? object_words(o[n.ref_words.size() + 1]) : nullptr;
      uint64_t* values = keys ? object_words(table[8]) : nullptr;
      for (size_t i = 0; i < n.ref_words.size(); ++i) {
        int64_t t = n.refs[i];
        lisp_obj v = o[n.ref_words[i]];
        if (t == kUnchecked) continue;
        if (t < 0) {
          ASSERT_EQ(v, n.imm[size_t(-1 - t)]) << "weak node " << id;
          continue;
        }
        lisp_obj before = addr_[uint64_t(t)];
        if (seen[uint64_t(t)] != 0) {
          ASSERT_EQ(v, seen[uint64_t(t)]) << "weak node " << id << " element " << i;
          continue;
        }
        if (gct::in_old_space(before)) {
          ASSERT_EQ(v, before) << "an element naming old space stays";
          n.imm.push_back(v);
        } else if (strict_ || v == dead) {
          ASSERT_EQ(v, dead) << "weak node " << id << " element " << i << " names a dead node";
          n.imm.push_back(dead);
          if (keys) {
            ASSERT_EQ(values[1 + i], nil_) << "the dead key's value";
            n.deaths += 1;
            ++events.dead_keys;
          } else {
            ++events.dead_weak;
          }
        } else {
          n.refs[i] = kUnchecked;
          n.counts_known = false;
          continue;
        }
        n.refs[i] = -int64_t(n.imm.size());
      }
      if (keys && n.counts_known) {
        ASSERT_EQ(table[7], make_fixnum(int64_t(n.ref_words.size()) - n.deaths)) << "count, node " << id;
        ASSERT_EQ(table[11], make_fixnum(n.deaths)) << "deleted count, node " << id;
        ASSERT_EQ(table[1], seen[id]) << "the table names its key vector";
      }
    }
    live_.clear();
    for (uint64_t id = 0; id < nodes_.size(); ++id) {
      const Node& n = nodes_[id];
      if (seen[id] != 0) {
        addr_[id] = seen[id];
        live_.push_back(id);
        if (n.pinned) {
          ASSERT_FALSE(gct::in_old_space(seen[id])) << "pinned node " << id << " was tenured";
        }
      } else if (strict_ && n.special == Special::lispstatic && addr_[id] != 0) {
        ASSERT_EQ(valid_lispstatic(addr_[id], 1), 0) << "unreachable lispstatic node " << id;
        addr_[id] = 0;
        ++events.static_freed;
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
    if (n.special == Special::lispstatic) {
      ASSERT_EQ(v, addr_[id]) << "lispstatic node " << id << " moved";
      ASSERT_EQ(valid_lispstatic(v, 1), 1);
    }
    seen[id] = v;
    stack.push_back(id);
  }

  // How often each weak outcome happened: a run that never meets one
  // proves nothing about it.
  struct {
    uint64_t dead_weak = 0, dead_keys = 0, finalized = 0, static_freed = 0;
  } events;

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
  bool specials_ = false, strict_ = false;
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
  // The model knows scavenges only: old objects stay until the end.
  tw::scavenges_only scavenges;
};

void run(uint64_t seed, uint64_t rounds, bool tenure, unsigned steps = 40) {
  Verified v;
  if (tenure) {
    GsCtlFlags |= kCtlAdvanceStamp;
    GsGenSpread = 2;
  }
  Stress s(seed, 64, true, !tenure);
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
  if (!tenure && rounds >= 200) {
    EXPECT_GT(s.events.dead_weak, 0u);
    EXPECT_GT(s.events.dead_keys, 0u);
    EXPECT_GT(s.events.finalized, 0u);
    EXPECT_GT(s.events.static_freed, 0u);
  }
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
