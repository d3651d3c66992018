// Weak vectors (short and long), weak-key hash tables and finalizations
// across real scavenges, with the heap verifier before and after each one.
// WeakStress builds random graphs whose weak elements are checked against a
// reachability model after every scavenge; ZYL_GC_SEED and ZYL_GC_ROUNDS
// choose the seed and the number of rounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "global_table_offsets.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/gc/scavenger/weak_chains.h"
#include "tests/kernel/gc/scavenger/gc_test_heap.h"

using namespace lisp;
using gct::W;

namespace {

constexpr uint64_t kWeak = 0x6, kWeakKeys = 0x16, kWeakKeysTenurable = 0x14, kFinalization = 0xa;
constexpr unsigned kDueFinalizations = 0x511;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 0) : fallback;
}

uint64_t* hdr(lisp_obj v) { return object_words(v); }

class Weak : public ::testing::Test {
 public:
  void SetUp() override {
    tw::World::get();
    nil_ = tw::World::get().nil();
    gs_verify_collections = 1;
    tw::World::get().cell(kDueFinalizations) = nil_;
  }
  void TearDown() override {
    gs_verify_collections = 0;
    tw::World::get().cell(kDueFinalizations) = nil_;
  }
  // A short (or long) general vector with prefix flags `flags`, filled with nil.
  lisp_obj vector(uint64_t n, uint64_t flags = 0, bool long_form = false) {
    uint64_t words = long_form ? n + 2 : n + 1;
    uint64_t* o = heap_.other(8 * words);
    if (long_form) {
      o[0] = TYPE_LONG_GENERAL_VECTOR;
      o[1] = n << 3;
    } else {
      o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, n);
    }
    for (uint64_t i = long_form ? 2 : 1; i < words; ++i) o[i] = nil_;
    W(uint64_t(o) - 8) |= flags << 16;
    return uint64_t(o) + 0x12;
  }
  lisp_obj& elt(lisp_obj v, uint64_t i) {
    uint64_t* h = hdr(v);
    return reinterpret_cast<lisp_obj*>(h)[(header_type(h[0]) == TYPE_LONG_GENERAL_VECTOR ? 2 : 1) + i];
  }
  // A one-element vector holding fixnum `id`: the payload the checks read.
  lisp_obj leaf(int64_t id) {
    lisp_obj v = vector(1);
    elt(v, 0) = make_fixnum(id);
    return v;
  }
  lisp_obj old_leaf(int64_t id) {
    uint64_t* o = tw::World::get().allocate(16);
    o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);
    o[1] = make_fixnum(id);
    return uint64_t(o) + 0x12;
  }
  // A hash table (twelve words) over `keys` (weak-key vector, last element
  // the table) and a value vector of the same length.
  lisp_obj table(lisp_obj keys, uint64_t n) {
    lisp_obj values = vector(n);
    uint64_t* t = heap_.other(96);
    for (int i = 1; i < 12; ++i) t[i] = nil_;
    t[0] = TYPE_HASH_TABLE;
    lisp_obj tv = uint64_t(t) + 0x12;
    t[1] = keys;
    t[7] = make_fixnum(int64_t(n));
    t[8] = values;
    t[11] = make_fixnum(0);
    elt(keys, n) = tv;
    return tv;
  }
  lisp_obj nil_ = 0;
  gct::NewSpace heap_;
};

TEST_F(Weak, WeakElementsDieUnlessHeldAndOldOrImmediateElementsStay) {
  for (bool long_form : {false, true}) {
    SCOPED_TRACE(long_form ? "long" : "short");
    gct::Roots roots(3);
    roots[0] = vector(5, kWeak, long_form);
    roots[1] = leaf(1);
    lisp_obj old = old_leaf(3);
    elt(roots[0], 0) = leaf(0);       // weakly held only
    elt(roots[0], 1) = roots[1];      // also a root
    elt(roots[0], 2) = old;
    elt(roots[0], 3) = make_fixnum(9);
    elt(roots[0], 4) = roots[1];      // twice
    for (int round = 0; round < 3; ++round) {
      gct::collect();
      EXPECT_EQ(elt(roots[0], 0), nil_);
      EXPECT_EQ(elt(roots[0], 1), roots[1]);
      EXPECT_EQ(elt(roots[0], 4), roots[1]);
      EXPECT_EQ(elt(roots[1], 0), make_fixnum(1));
      EXPECT_EQ(elt(roots[0], 2), old);
      EXPECT_EQ(elt(roots[0], 3), make_fixnum(9));
      EXPECT_TRUE(gct::in_new_space(roots[0])) << "a weak vector is never tenured";
      EXPECT_EQ(W(object_start(roots[0]) - 16), 0u) << "chain link cleared";
    }
    roots[1] = nil_;
    gct::collect();
    EXPECT_EQ(elt(roots[0], 1), nil_);
    EXPECT_EQ(elt(roots[0], 4), nil_);
  }
}

TEST_F(Weak, AWeakKeyTableLosesDeadKeysWithItsCountsAndValues) {
  gct::Roots roots(2);
  lisp_obj keys = vector(3, kWeakKeys);
  roots[0] = table(keys, 2);
  roots[1] = leaf(1);
  lisp_obj values = hdr(roots[0])[8];
  elt(keys, 0) = leaf(0);
  elt(keys, 1) = roots[1];
  elt(values, 0) = leaf(10);
  elt(values, 1) = leaf(11);
  gct::collect();
  uint64_t* t = hdr(roots[0]);
  keys = t[1];
  values = t[8];
  EXPECT_EQ(elt(keys, 0), tw::World::get().cell(GC_DELETED_MARKER));
  EXPECT_EQ(elt(keys, 1), roots[1]);
  EXPECT_EQ(elt(keys, 2), roots[0]) << "the owner is held";
  EXPECT_EQ(elt(values, 0), nil_);
  EXPECT_EQ(elt(elt(values, 1), 0), make_fixnum(11));
  EXPECT_EQ(t[7], make_fixnum(1));
  EXPECT_EQ(t[11], make_fixnum(1));
  gct::collect();  // nothing more dies
  t = hdr(roots[0]);
  EXPECT_EQ(t[7], make_fixnum(1));
  EXPECT_EQ(t[11], make_fixnum(1));
}

TEST_F(Weak, NoKeyDiesWhileTheTableRehashesThatVector) {
  gct::Roots roots(1);
  lisp_obj keys = vector(2, kWeakKeys);
  roots[0] = table(keys, 1);
  lisp_obj rehash = vector(1);
  elt(rehash, 0) = keys;
  hdr(roots[0])[11] = rehash;
  elt(keys, 0) = leaf(5);
  gct::collect();
  uint64_t* t = hdr(roots[0]);
  EXPECT_EQ(elt(elt(t[1], 0), 0), make_fixnum(5));
  EXPECT_EQ(t[7], make_fixnum(1));
  // Rehash done: the key dies at the next scavenge.
  t[11] = make_fixnum(0);
  gct::collect();
  t = hdr(roots[0]);
  EXPECT_EQ(elt(t[1], 0), tw::World::get().cell(GC_DELETED_MARKER));
  EXPECT_EQ(t[7], make_fixnum(0));
  EXPECT_EQ(t[11], make_fixnum(1));
}

// A value vector shorter than its key vector is corrupt data Lisp can make;
// the dead key's value slot past its end is left alone.
TEST_F(Weak, AShortValueVectorIsNeverWrittenPastItsEnd) {
  gct::Roots roots(2);
  lisp_obj keys = vector(4, kWeakKeys);
  roots[0] = table(keys, 3);
  roots[1] = vector(1);  // follows the short value vector in memory
  hdr(roots[0])[8] = roots[1];
  elt(roots[1], 0) = make_fixnum(77);
  elt(keys, 2) = leaf(2);
  gct::collect();
  uint64_t* t = hdr(roots[0]);
  EXPECT_EQ(elt(t[1], 2), tw::World::get().cell(GC_DELETED_MARKER));
  EXPECT_EQ(elt(roots[1], 0), make_fixnum(77));
  EXPECT_EQ(t[7], make_fixnum(2));
}

TEST_F(Weak, AFinalizationIsQueuedOnceWithItsObjectValid) {
  tw::World& w = tw::World::get();
  gct::Roots roots(2);
  roots[0] = vector(3, kFinalization);
  elt(roots[0], 0) = leaf(42);
  elt(roots[0], 1) = leaf(43);  // data, held strongly
  roots[1] = vector(3, kFinalization);
  elt(roots[1], 0) = leaf(44);
  gct::Roots held(1);
  held[0] = elt(roots[1], 0);  // this one's object lives
  gct::collect();
  lisp_obj due = w.cell(kDueFinalizations);
  ASSERT_EQ(due, roots[0]);
  EXPECT_EQ(elt(due, 2), nil_) << "end of the due list";
  EXPECT_EQ(elt(elt(due, 0), 0), make_fixnum(42)) << "object copied for the finalizer";
  EXPECT_EQ(elt(elt(due, 1), 0), make_fixnum(43));
  EXPECT_EQ(W(object_start(due) - 8) & (uint64_t{8} << 16), 0u);
  EXPECT_EQ(elt(roots[1], 0), held[0]);
  // Lisp empties the list; the same finalization is never queued again.
  w.cell(kDueFinalizations) = nil_;
  for (int i = 0; i < 3; ++i) gct::collect();
  EXPECT_EQ(w.cell(kDueFinalizations), nil_);
  EXPECT_EQ(elt(elt(roots[0], 0), 0), make_fixnum(42)) << "now held strongly";
  // The other one's object dies now.
  held[0] = nil_;
  gct::collect();
  EXPECT_EQ(w.cell(kDueFinalizations), roots[1]);
  EXPECT_EQ(elt(elt(roots[1], 0), 0), make_fixnum(44));
}

// Flags 0x14: the weak-key vector may be tenured and is then strong.
TEST_F(Weak, ATenuredWeakKeyVectorIsStrong) {
  int64_t saved = GsTenureLimit;
  uint64_t stamp = tw::World::get().cell(GC_GENERATION_STAMP);
  gct::Roots roots(1);
  lisp_obj keys = vector(2, kWeakKeysTenurable);
  roots[0] = table(keys, 1);
  elt(keys, 0) = leaf(6);
  GsTenureLimit = 1000;
  gct::collect();
  GsTenureLimit = saved;
  tw::World::get().cell(GC_GENERATION_STAMP) = stamp;
  uint64_t* t = hdr(roots[0]);
  ASSERT_TRUE(gct::in_old_space(t[1]));
  gct::collect();
  t = hdr(roots[0]);
  EXPECT_EQ(elt(elt(t[1], 0), 0), make_fixnum(6));
}

// ---- WeakStress -----------------------------------------------------------
//
// Leaves (payload: their id) linked strongly by "holder" vectors and weakly
// by weak vectors, short and long; some roots. After each scavenge every
// weak element is the leaf it named when that leaf is reachable by strong
// paths in the model, else nil.
class Model {
 public:
  Model(Weak& t, uint64_t seed) : t_(t), rng_(seed), roots_(48) {}

  void round() {
    // New leaves and links.
    drop_some();
    for (int i = 0; i < 30; ++i) leaves_.push_back(t_.leaf(int64_t(leaves_.size())));
    // Roots: holders (strong vectors of 4), weak vectors (short or long, 6),
    // or a leaf directly.
    for (size_t r = 0; r < roots_.size(); ++r) {
      if (rng_() % 4 != 0) continue;
      unsigned kind = rng_() % 4;
      kinds_.resize(roots_.size());
      ids_.resize(roots_.size());
      kinds_[r] = kind;
      ids_[r].clear();
      if (kind == 3) {
        size_t id = rng_() % leaves_.size();
        ids_[r].push_back(id);
        roots_[r] = leaf_ref(id);
        continue;
      }
      uint64_t n = kind == 0 ? 4 : 6;
      lisp_obj v = t_.vector(n, kind == 0 ? 0 : kWeak, kind == 2);
      for (uint64_t i = 0; i < n; ++i) {
        size_t id = rng_() % leaves_.size();
        ids_[r].push_back(id);
        t_.elt(v, i) = leaf_ref(id);
      }
      roots_[r] = v;
    }
  }

  uint64_t died = 0, kept = 0;  // weak elements cleared and kept

  void check(uint64_t round) {
    std::vector<bool> live(leaves_.size(), false);
    for (size_t r = 0; r < kinds_.size(); ++r)
      if (roots_[r] != t_.nil_ && kinds_[r] != 1 && kinds_[r] != 2)
        for (size_t id : ids_[r])
          if (id != kGone) live[id] = true;
    for (size_t r = 0; r < kinds_.size(); ++r) {
      if (roots_[r] == t_.nil_) continue;
      for (size_t i = 0; i < ids_[r].size(); ++i) {
        size_t id = ids_[r][i];
        lisp_obj e = kinds_[r] == 3 ? roots_[r] : t_.elt(roots_[r], i);
        if (id == kGone || ((kinds_[r] == 1 || kinds_[r] == 2) && !live[id])) {
          ASSERT_EQ(e, t_.nil_) << "round " << round << " root " << r << " element " << i;
          if (id != kGone) died += 1;
          ids_[r][i] = kGone;
        } else {
          if (kinds_[r] == 1 || kinds_[r] == 2) kept += 1;
          ASSERT_NE(e, t_.nil_) << "round " << round << " root " << r << " element " << i;
          ASSERT_EQ(t_.elt(e, 0), make_fixnum(int64_t(id))) << "round " << round;
        }
      }
    }
    // The model's leaf table forgets every address: only roots hold leaves.
    for (auto& l : leaves_) l = 0;
    for (size_t r = 0; r < kinds_.size(); ++r) {
      if (roots_[r] == t_.nil_) continue;
      for (size_t i = 0; i < ids_[r].size(); ++i)
        if (ids_[r][i] != kGone)
          leaves_[ids_[r][i]] = kinds_[r] == 3 ? roots_[r] : t_.elt(roots_[r], i);
    }
  }

 private:
  static constexpr size_t kGone = ~size_t{0};
  // A leaf made this round, or one still held by a root; else a new one.
  lisp_obj leaf_ref(size_t& id) {
    if (leaves_[id] == 0) {
      leaves_[id] = t_.leaf(int64_t(id));
    }
    return leaves_[id];
  }
  void drop_some() {
    for (size_t r = 0; r < roots_.size(); ++r)
      if (rng_() % 8 == 0) roots_[r] = t_.nil_;
  }
  Weak& t_;
  std::mt19937_64 rng_;
  gct::Roots roots_;
  std::vector<lisp_obj> leaves_;
  std::vector<unsigned> kinds_;
  std::vector<std::vector<size_t>> ids_;
};

TEST_F(Weak, WeakStress) {
  uint64_t seed = env_or("ZYL_GC_SEED", 1);
  uint64_t rounds = env_or("ZYL_GC_ROUNDS", 1500);
  Model m(*this, seed);
  for (uint64_t r = 0; r < rounds; ++r) {
    m.round();
    gct::collect();
    m.check(r);
    if (HasFatalFailure()) {
      ADD_FAILURE() << "seed " << seed;
      return;
    }
  }
  EXPECT_GT(m.died, rounds) << "weak elements died";
  EXPECT_GT(m.kept, rounds / 10) << "weak elements survived through strong paths";
}

}  // namespace
