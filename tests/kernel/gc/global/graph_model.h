// A random object graph in the test world and its C++ shadow model, for the
// global collector's tests: conses and objects of every sized type code,
// tenured into old space, function objects whose entry word points into
// their code vector, plus weak vectors, weak-key hash tables and
// finalizations whose elements the model follows.
// After every collection check() walks the model from the roots beside the
// heap (shape, raw payload, sharing) and learns each live node's address.
// Single-threaded: the calling thread is the test world's Lisp thread.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "tests/kernel/gc/model_payload.h"
#include "tests/kernel/gc/scavenger/gc_test_heap.h"
#include "global_table_offsets.h"
#include "threadctl_offsets.h"

namespace ggt {

using namespace lisp;
using gct::W;

inline uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 0) : fallback;
}

// Default round counts; a third of them under ThreadSanitizer, whose runs
// are several times slower.
inline uint64_t rounds_or(uint64_t fallback) {
#if defined(__SANITIZE_THREAD__)
  fallback = fallback / 3 + 1;
#endif
  return env_or("ZYL_GC_ROUNDS", fallback);
}

// A collector request made as Lisp makes it (3 global collection, 4 pack,
// 5 sift, 6 resize); the result word.
inline uint64_t request(uint64_t code, uint64_t a1 = 0, uint64_t a2 = 0) {
  uint64_t tb = tw::World::get().thread_block();
  W(tb + THREAD_BLOCK_GC_REQUEST_ARG1_OFFSET) = a1;
  W(tb + THREAD_BLOCK_GC_REQUEST_ARG2_OFFSET) = a2;
  W(tb + THREAD_BLOCK_GC_REQUEST_CODE_OFFSET) = code;
  smp_request_gc_op(tb);
  return W(tb + THREAD_BLOCK_GC_REQUEST_ARG2_OFFSET);
}

inline void global_collect() { request(3); }

struct Node {
  uint64_t header = 0, word1 = 0;
  unsigned tag = 0;
  bool cons = false;
  int64_t code = -1;       // a function's code vector node: word 4, entry in word 1
  uint64_t entry_off = 0;  // entry word = code vector header + 16 + this
  std::vector<unsigned> ref_words;
  std::vector<int64_t> refs;  // node id, or -1 - index into imm
  std::vector<lisp_obj> imm;
  std::vector<uint64_t> raw;
  std::vector<unsigned> raw_words;
};

struct Weak {
  size_t root;                  // index of its root slot
  std::vector<int64_t> target;  // node id per element, -1 once cleared
};

// A finalization record (new space, never tenured): element 0 its object
// (weak until the record is queued), element 1 data, element 2 the due
// list's link.
struct Fin {
  size_t root;
  int64_t target;
  bool queued = false;
};

// A hash table over a weak-key vector (last element the table) and a value
// vector of fixnums; a dead key reads as the deleted marker, its value nil,
// and the table's count drops.
struct KeyTable {
  size_t root;
  std::vector<int64_t> keys;  // node id, -1 once deleted
};

constexpr unsigned kDueFinalizations = 0x511;
constexpr uint64_t kFlagsFinalization = 0xa, kFlagsWeakKeys = 0x16;

class Graph {
 public:
  Graph(uint64_t seed, size_t roots, bool weak = true, bool finalizations = true)
      : rng_(seed), roots_(roots + kWeakRoots + kFinRoots + kTableRoots), weak_vectors_(weak),
        finalizations_(finalizations) {
    nil_ = tw::World::get().nil();
    if (!otherp(tw::World::get().cell(kDueFinalizations))) tw::World::get().cell(kDueFinalizations) = nil_;
    for (size_t i = 0; i < roots_.size(); ++i) roots_[i] = nil_;
    root_ids_.assign(roots, -1);
    strong_roots_ = roots;
  }

  static constexpr size_t kWeakRoots = 4, kFinRoots = 4, kTableRoots = 4;

  lisp_obj value_of(const Node& n, size_t i) {
    int64_t r = n.refs[i];
    return r < 0 ? n.imm[size_t(-1 - r)] : addr_[uint64_t(r)];
  }

  int64_t random_target() {
    if (live_.empty() || rng_() % 5 == 0) return -1;
    return int64_t(live_[rng_() % live_.size()]);
  }

  void set_ref(uint64_t id, size_t i, int64_t target) {
    Node& n = nodes_[id];
    if (target < 0) {
      switch (rng_() % 3) {
        case 0: n.imm.push_back(make_fixnum(int64_t(rng_() % 1000))); break;
        case 1: n.imm.push_back(make_character(uint16_t('a' + rng_() % 26))); break;
        default: n.imm.push_back(nil_);
      }
      n.refs[i] = -int64_t(n.imm.size());
    } else {
      n.refs[i] = target;
    }
    gc_store_barrier(&object_words(addr_[id])[n.ref_words[i]], value_of(n, i));
  }

  uint64_t make_node() {
    static const std::vector<uint8_t> types = [] {
      std::vector<uint8_t> t;
      for (unsigned c = 0; c < 256; ++c)
        if (valid_type_code_p(uint8_t(c)) && c != TYPE_SHORT_RESERVED && c != TYPE_MV_VECTOR &&
            c != TYPE_SYSVECTOR && c != TYPE_SYMBOL_VALUE_VECTOR && c != TYPE_CODE_VECTOR)
          t.push_back(uint8_t(c));
      return t;
    }();
    uint64_t id = nodes_.size();
    nodes_.emplace_back();
    addr_.push_back(0);
    Node n;
    if (rng_() % 40 == 0) {
      // A registered lispstatic vector: outside the heap, never moved.
      uint64_t count = 1 + rng_() % 4;
      uint64_t h = other_from_static(8 * (count + 1), 0);
      W(h) = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, count);
      for (uint64_t i = 1; i <= count; ++i) W(h + 8 * i) = nil_;
      EXPECT_EQ(add_lispstatic(h + 0x12), 1u);
      n.header = W(h);
      n.tag = TAG_OTHER;
      for (unsigned w = 1; w <= count; ++w) n.ref_words.push_back(w);
      addr_[id] = h + 0x12;
    } else if (rng_() % 3 == 0) {
      n.cons = true;
      n.tag = TAG_CONS;
      n.ref_words = {0, 1};
      addr_[id] = heap_.cons() + 0x10 + TAG_CONS;
    } else {
      uint8_t type = types[rng_() % types.size()];
      uint64_t count = 1 + rng_() % 14;
      uint64_t h = type, w1 = 0;
      const type_info& ti = type_info_of(type);
      switch (ti.form) {
        case object_form::short_vector:
        case object_form::count_field: h = make_short_vector_header(type, count); break;
        case object_form::long_vector: w1 = make_fixnum(int64_t(count)); break;
        case object_form::digits:
        case object_form::slot_count: h = make_header(type, 0, uint16_t(count)); break;
        default: break;
      }
      if (type == TYPE_FUNCTION) h = make_header(type, FUNCTION_KIND_COMPILED, uint16_t(count));
      uint64_t bytes = object_size_bytes(h, w1);
      // Half the function objects run code: a code vector node of their own.
      int64_t code = -1;
      if (type == TYPE_FUNCTION && rng_() % 2 == 0) code = int64_t(make_code_node());
      uint64_t* o = heap_.other(bytes);
      o[0] = h;
      if (ti.form == object_form::long_vector) o[1] = w1;
      n.header = h;
      n.word1 = w1;
      n.tag = type == TYPE_SYMBOL ? TAG_SYMBOL : type == TYPE_REMOTE_OBJECT ? TAG_REMOTE : TAG_OTHER;
      std::vector<bool> is_ref(bytes / 8, false);
      if (type == TYPE_SYMBOL) is_ref[1] = true;
      reference_words r = reference_words_of(o);
      for (uint64_t j = 0; j < r.count; ++j) is_ref[r.first + j] = true;
      if (type == TYPE_FUNCTION) is_ref[4] = false;
      for (unsigned w = 1; w < bytes / 8; ++w) {
        if (is_ref[w]) {
          n.ref_words.push_back(w);
        } else if (!(w == 1 && ti.form == object_form::long_vector)) {
          // Raw words hold a pattern; a function's entry word and code
          // vector word hold values outside the heap.
          uint64_t v = (id * 0x9e3779b97f4a7c15ull + w) & ~uint64_t(1);
          if (type == TYPE_FUNCTION && w == 4) v = nil_;
          if ((type == TYPE_FUNCTION || type == TYPE_CLOSURE) && w == 1) v = 0x1000 + w * 16;
          o[w] = v;
          if (code >= 0 && (w == 1 || w == 4)) continue;
          n.raw_words.push_back(w);
          n.raw.push_back(v);
        }
      }
      if (code >= 0) {
        uint64_t cv = object_start(addr_[uint64_t(code)]);
        n.code = code;
        n.entry_off = 0;  // a function's entry is its code's first byte
        o[4] = addr_[uint64_t(code)];
        o[1] = cv + 16 + n.entry_off;
      }
      addr_[id] = uint64_t(o) + 0x10 + n.tag;
    }
    n.refs.assign(n.ref_words.size(), 0);
    nodes_[id] = n;
    for (size_t i = 0; i < n.ref_words.size(); ++i) set_ref(id, i, random_target());
    live_.push_back(id);
    return id;
  }

  // A code vector node (new-space code chain) with a raw pattern.
  uint64_t make_code_node() {
    uint64_t id = nodes_.size();
    nodes_.emplace_back();
    uint64_t units = 8 + 8 * (rng_() % 8);
    uint64_t* cv = heap_.code_vector(units);
    Node n;
    n.header = cv[0] = TYPE_CODE_VECTOR;
    n.word1 = cv[1] = make_fixnum(int64_t(units));
    n.tag = TAG_OTHER;
    // The last two words are the scavenger's code-tree links.
    for (unsigned w = 2; w + 2 < ausize_of(cv) * 2; ++w) {
      uint64_t v = (id * 0x2545f4914f6cdd1dull + w) | 1;
      cv[w] = v;
      n.raw_words.push_back(w);
      n.raw.push_back(v);
    }
    nodes_[id] = n;
    addr_.push_back(uint64_t(cv) + 0x12);
    live_.push_back(id);
    return id;
  }

  static uint64_t ausize_of(const uint64_t* h) { return object_size_bytes(h[0], h[1]) / 16; }

  uint64_t* flagged_vector(uint64_t n, uint64_t flags) {
    uint64_t* v = heap_.other(8 + n * 8);
    W(uint64_t(v) - 8) |= flags << 16;
    v[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, n);
    for (uint64_t i = 1; i <= n; ++i) v[i] = nil_;
    return v;
  }

  size_t fin_base() const { return strong_roots_ + kWeakRoots; }
  size_t table_base() const { return fin_base() + kFinRoots; }

  // A finalization record naming a live node, held by a root.
  void make_fin() {
    if (live_.empty()) return;
    size_t slot = fin_base() + rng_() % kFinRoots;
    uint64_t target = live_[rng_() % live_.size()];
    uint64_t* v = flagged_vector(3, kFlagsFinalization);
    v[1] = addr_[target];
    v[2] = make_fixnum(int64_t(target));
    roots_[slot] = uint64_t(v) + 0x12;
    std::erase_if(fins_, [&](const Fin& f) { return f.root == slot; });
    fins_.push_back(Fin{slot, int64_t(target)});
  }

  // A weak-key hash table over a few live nodes, held by a root.
  void make_table() {
    if (live_.empty()) return;
    size_t slot = table_base() + rng_() % kTableRoots;
    uint64_t n = 1 + rng_() % 4;
    uint64_t* keys = flagged_vector(n + 1, kFlagsWeakKeys);
    uint64_t* values = flagged_vector(n, 0);
    uint64_t* t = heap_.other(96);
    for (int i = 1; i < 12; ++i) t[i] = nil_;
    t[0] = TYPE_HASH_TABLE;
    t[1] = uint64_t(keys) + 0x12;
    t[7] = make_fixnum(int64_t(n));
    t[8] = uint64_t(values) + 0x12;
    t[11] = make_fixnum(0);
    keys[n + 1] = uint64_t(t) + 0x12;
    KeyTable k{slot, {}};
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t id = live_[rng_() % live_.size()];
      keys[1 + i] = addr_[id];
      values[1 + i] = make_fixnum(int64_t(100 + i));
      k.keys.push_back(int64_t(id));
    }
    roots_[slot] = uint64_t(t) + 0x12;
    std::erase_if(tables_, [&](const KeyTable& x) { return x.root == slot; });
    tables_.push_back(k);
  }

  // A weak vector (never tenured) naming a few live nodes, held by a root.
  void make_weak() {
    if (live_.empty()) return;
    size_t slot = strong_roots_ + rng_() % kWeakRoots;
    uint64_t n = 1 + rng_() % 6;
    uint64_t* v = heap_.other(8 + n * 8);
    W(uint64_t(v) - 8) |= kFlagWeak | kFlagNeverTenure;
    v[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, n);
    Weak w{slot, {}};
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t id = live_[rng_() % live_.size()];
      v[1 + i] = addr_[id];
      w.target.push_back(int64_t(id));
    }
    roots_[slot] = uint64_t(v) + 0x10 + TAG_OTHER;
    for (Weak& o : weak_)
      if (o.root == slot) o.target.clear();
    weak_.push_back(w);
  }

  // Allocation must not collect behind the model's back (its addresses would
  // go stale): a short budget is met by a collection the model follows.
  void ensure_room() {
    if (gs_budget_cell() >= int64_t(256) << 10) return;
    gct::collect();
    check(false);
  }

  // One round as most tests run it: mutate, scavenge, check.
  void churn(unsigned steps) {
    mutate(steps);
    gct::collect();
    check(false);
  }

  void mutate(unsigned steps) {
    for (unsigned s = 0; s < steps; ++s) {
      ensure_room();
      if (::testing::Test::HasFatalFailure()) return;
      switch (rng_() % 11) {
        case 0: case 1: case 2: case 3: {
          uint64_t id = make_node();
          size_t r = rng_() % strong_roots_;
          roots_[r] = addr_[id];
          root_ids_[r] = int64_t(id);
          break;
        }
        case 4: case 5:
          if (!live_.empty()) {
            uint64_t id = live_[rng_() % live_.size()];
            if (!nodes_[id].refs.empty()) set_ref(id, rng_() % nodes_[id].refs.size(), random_target());
          }
          break;
        case 6:
          if (weak_vectors_) make_weak();
          break;
        case 9:
          if (weak_vectors_ && finalizations_) make_fin();
          break;
        case 10:
          if (weak_vectors_) make_table();
          break;
        default: {
          size_t r = rng_() % strong_roots_;
          roots_[r] = nil_;
          root_ids_[r] = -1;
        }
      }
    }
  }

  // After a collection; `global` when it was a global one (dead objects of
  // every space are gone, so weak elements naming them are nil).
  void check(bool global) {
    std::vector<lisp_obj> seen(nodes_.size(), 0);
    std::vector<uint64_t> stack;
    for (size_t r = 0; r < strong_roots_; ++r) {
      if (root_ids_[r] < 0) {
        ASSERT_EQ(roots_[r], nil_);
        continue;
      }
      visit(uint64_t(root_ids_[r]), roots_[r], seen, stack);
    }
    // A queued finalization holds its object strongly from then on.
    for (Fin& f : fins_)
      if (f.queued) visit(uint64_t(f.target), object_words(roots_[f.root])[1], seen, stack);
    drain(seen, stack);
    if (::testing::Test::HasFatalFailure()) return;
    check_finalizations(global, seen, stack);
    if (::testing::Test::HasFatalFailure()) return;
    for (Weak& w : weak_) {
      if (w.target.empty()) continue;
      uint64_t* v = object_words(roots_[w.root]);
      for (size_t i = 0; i < w.target.size(); ++i) {
        int64_t t = w.target[i];
        if (t < 0) {
          ASSERT_EQ(v[1 + i], nil_);
        } else if (seen[uint64_t(t)] != 0) {
          ASSERT_EQ(v[1 + i], seen[uint64_t(t)]) << "weak element of a live node";
        } else if (global || v[1 + i] == nil_) {
          ASSERT_EQ(v[1 + i], nil_) << "weak element of a dead node after a global collection";
          w.target[i] = -1;
        }
      }
    }
    check_tables(global, seen);
    if (::testing::Test::HasFatalFailure()) return;
    live_.clear();
    for (uint64_t id = 0; id < nodes_.size(); ++id)
      if (seen[id] != 0) {
        addr_[id] = seen[id];
        live_.push_back(id);
      }
  }

  void drain(std::vector<lisp_obj>& seen, std::vector<uint64_t>& stack) {
    while (!stack.empty()) {
      uint64_t id = stack.back();
      stack.pop_back();
      const Node& n = nodes_[id];
      uint64_t* o = object_words(seen[id]);
      if (!n.cons) {
        ASSERT_NO_FATAL_FAILURE(gc_model::check_payload(n, o, id));
      }
      if (n.code >= 0) {
        visit(uint64_t(n.code), o[4], seen, stack);
        ASSERT_EQ(o[1], object_start(o[4]) + 16 + n.entry_off) << "entry of function node " << id;
      }
      for (size_t i = 0; i < n.ref_words.size(); ++i) {
        lisp_obj v = o[n.ref_words[i]];
        if (n.refs[i] < 0) ASSERT_EQ(v, n.imm[size_t(-1 - n.refs[i])]) << "node " << id;
        else visit(uint64_t(n.refs[i]), v, seen, stack);
      }
    }
  }

  // Records on the due list had objects no strong path reached; the others'
  // objects are live (or, after a scavenge, old and not yet collected).
  // Lisp then empties the list.
  void check_finalizations(bool global, std::vector<lisp_obj>& seen, std::vector<uint64_t>& stack) {
    // Take this graph's records off the due list; other graphs' stay.
    lisp_obj* link = &tw::World::get().cell(kDueFinalizations);
    std::vector<lisp_obj> due;
    for (size_t hops = 0; otherp(*link) && hops < 100000; ++hops) {
      lisp_obj d = *link;
      bool ours = std::any_of(fins_.begin(), fins_.end(), [&](const Fin& f) { return roots_[f.root] == d; });
      if (ours) {
        due.push_back(d);
        *link = object_words(d)[3];
        // Taken off the list, a record no longer links the rest of it: a
        // stale link would keep records already taken off, and their
        // objects, alive behind the model's back.
        object_words(d)[3] = nil_;
      } else {
        link = &object_words(d)[3];
      }
    }
    std::vector<bool> strong(seen.size());
    for (size_t i = 0; i < seen.size(); ++i) strong[i] = seen[i] != 0;
    std::vector<Fin*> later;
    size_t queued_now = 0;
    for (Fin& f : fins_) {
      if (f.queued) continue;
      uint64_t* rec = object_words(roots_[f.root]);
      bool on_list = std::find(due.begin(), due.end(), roots_[f.root]) != due.end();
      if (on_list) {
        ASSERT_FALSE(strong[uint64_t(f.target)]) << "finalization queued while its object lives";
        ASSERT_EQ(W(object_start(roots_[f.root]) - 8) & (kFlagFinalization), 0u) << "flag cleared";
        f.queued = true;
        ++queued_now;
        visit(uint64_t(f.target), rec[1], seen, stack);
      } else if (!strong[uint64_t(f.target)]) {
        later.push_back(&f);
      }
    }
    ASSERT_EQ(due.size(), queued_now) << "every queued record is a pending one, once";
    drain(seen, stack);
    if (::testing::Test::HasFatalFailure()) return;
    for (Fin* f : later) {
      lisp_obj v = object_words(roots_[f->root])[1];
      if (seen[uint64_t(f->target)] != 0) continue;  // kept by another's object
      ASSERT_FALSE(global) << "finalization of a dead object not queued by a global collection";
      // After a scavenge: old garbage the model has dropped may still hold
      // the object (old objects are roots then).
      visit(uint64_t(f->target), v, seen, stack);
    }
    drain(seen, stack);
    if (::testing::Test::HasFatalFailure()) return;
    for (Fin& f : fins_)
      if (!f.queued) ASSERT_EQ(object_words(roots_[f.root])[1], seen[uint64_t(f.target)]) << "finalized object";
  }

  void check_tables(bool global, const std::vector<lisp_obj>& seen) {
    lisp_obj deleted = tw::World::get().cell(GC_DELETED_MARKER);
    for (KeyTable& k : tables_) {
      uint64_t* t = object_words(roots_[k.root]);
      uint64_t* keys = object_words(t[1]);
      uint64_t* values = object_words(t[8]);
      ASSERT_EQ(keys[k.keys.size() + 1], roots_[k.root]) << "the owner element is held";
      int64_t count = 0;
      for (size_t i = 0; i < k.keys.size(); ++i) {
        int64_t id = k.keys[i];
        lisp_obj v = keys[1 + i];
        if (id >= 0 && seen[uint64_t(id)] != 0) {
          ASSERT_EQ(v, seen[uint64_t(id)]) << "key of a live node";
        } else if (id >= 0 && !global && v != deleted) {
          // Old and unreached: a scavenge leaves it.
        } else {
          ASSERT_EQ(v, deleted) << "key of a dead node";
          ASSERT_EQ(values[1 + i], nil_) << "its value";
          k.keys[i] = -1;
          continue;
        }
        ASSERT_EQ(values[1 + i], make_fixnum(int64_t(100 + i)));
        ++count;
      }
      ASSERT_EQ(t[7], make_fixnum(count)) << "the table's count";
    }
  }

  void visit(uint64_t id, lisp_obj v, std::vector<lisp_obj>& seen, std::vector<uint64_t>& stack) {
    ASSERT_EQ(tag_of(v), nodes_[id].tag) << "node " << id;
    if (seen[id] != 0) {
      ASSERT_EQ(seen[id], v) << "node " << id << " reached at two addresses";
      return;
    }
    seen[id] = v;
    stack.push_back(id);
  }

  // Live nodes' ids and addresses relative to the first old area.
  uint64_t digest() const {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t id : live_) {
      h = (h ^ id) * 0x100000001b3ull;
      h = (h ^ (addr_[id] - GsOldAreas)) * 0x100000001b3ull;
    }
    return h;
  }
  size_t live() const { return live_.size(); }
  size_t live_old() const {
    size_t n = 0;
    for (uint64_t id : live_) n += gct::in_old_space(addr_[id]);
    return n;
  }
  lisp_obj address(uint64_t id) const { return addr_[id]; }
  const std::vector<uint64_t>& live_ids() const { return live_; }
  gct::Roots& roots() { return roots_; }

 private:
  std::mt19937_64 rng_;
  gct::NewSpace heap_;
  gct::Roots roots_;
  size_t strong_roots_;
  std::vector<int64_t> root_ids_;
  std::vector<Node> nodes_;
  std::vector<lisp_obj> addr_;
  std::vector<uint64_t> live_;
  std::vector<Weak> weak_;
  std::vector<Fin> fins_;
  std::vector<KeyTable> tables_;
  bool weak_vectors_;
  bool finalizations_;
  lisp_obj nil_ = 0;
};

}  // namespace ggt
