// Test-world fixtures for the support trace: requests, result vectors,
// packages with symbol tables, and global root cells the tests may borrow.
// Single-threaded: the calling thread is the test world's Lisp thread.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "global_table.h"
#include "kernel/gc/global/support_trace.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "tests/kernel/gc/scavenger/gc_test_heap.h"

namespace trt {

using namespace lisp;
using gct::W;

inline lisp_obj nil() { return tw::World::get().nil(); }
inline gct::NewSpace& heap() {
  static gct::NewSpace h;
  return h;
}

inline void store(lisp_obj object, uint64_t word, lisp_obj value) {
  gc_store_barrier(&object_words(object)[word], value);
}

// A long general vector of new space.
inline lisp_obj long_vector(const std::vector<lisp_obj>& elements) {
  uint64_t n = elements.size();
  uint64_t* o = heap().other(16 + 8 * n);
  o[0] = TYPE_LONG_GENERAL_VECTOR;
  o[1] = make_fixnum(int64_t(n));
  for (uint64_t i = 0; i < n; ++i) o[2 + i] = elements[i];
  return uint64_t(o) + 0x10 + TAG_OTHER;
}
inline lisp_obj filled_vector(uint64_t n, lisp_obj fill) { return long_vector(std::vector<lisp_obj>(n, fill)); }
inline lisp_obj element(lisp_obj v, uint64_t i) { return object_words(v)[2 + i]; }
inline int64_t length_of(lisp_obj v) { return int64_t(object_words(v)[1]) >> 3; }

inline lisp_obj short_vector(uint8_t type, const std::vector<lisp_obj>& elements) {
  uint64_t n = elements.size();
  uint64_t* o = heap().other(8 + 8 * n);
  o[0] = make_short_vector_header(type, n);
  for (uint64_t i = 0; i < n; ++i) o[1 + i] = elements[i];
  return uint64_t(o) + 0x10 + TAG_OTHER;
}

inline lisp_obj cons(lisp_obj car, lisp_obj cdr) {
  uint64_t c = heap().cons();
  W(c) = car;
  W(c + 8) = cdr;
  return c + 0x10 + TAG_CONS;
}

// A symbol whose words are nil but for the ones given.
inline lisp_obj symbol(std::initializer_list<std::pair<unsigned, lisp_obj>> words = {}) {
  uint64_t* s = heap().other(64);
  s[0] = TYPE_SYMBOL;
  for (int i = 1; i < 8; ++i) s[i] = nil();
  for (auto& [k, v] : words) s[k] = v;
  return uint64_t(s) + 0x10 + TAG_SYMBOL;
}

// A package: a plain other object whose words 7 and 8 hold symbol tables
// (hash tables whose word 1 is the vector of entries).
inline lisp_obj symbol_table(const std::vector<lisp_obj>& entries) {
  uint64_t* t = heap().other(96);
  t[0] = TYPE_HASH_TABLE;
  for (int i = 1; i < 12; ++i) t[i] = nil();
  t[1] = long_vector(entries);
  return uint64_t(t) + 0x12;
}
inline lisp_obj package(lisp_obj table7, lisp_obj table8) {
  lisp_obj p = short_vector(TYPE_STRUCTURE, std::vector<lisp_obj>(9, nil()));
  store(p, 7, table7);
  store(p, 8, table8);
  return p;
}

// Global root cells nothing else uses, borrowed for a test and given back.
class BorrowedCell {
 public:
  explicit BorrowedCell(unsigned k) : k_(k), saved_(global_cell(nil(), k)) {}
  ~BorrowedCell() { global_cell(nil(), k_) = saved_; }
  uint64_t& operator*() { return global_cell(nil(), k_); }
  int64_t number() const { return int64_t(k_ - GC_TLS_OFFSET) / 8; }

 private:
  unsigned k_;
  uint64_t saved_;
};
inline constexpr unsigned kCellA = 0x149, kCellB = 0x151;

// One request served by the next scavenge; the request stays reachable
// through an external slot (no root of the trace), so its result can be
// read afterwards.
struct Request {
  gct::Roots keep{1};
  lisp_obj request() { return keep[0]; }
  lisp_obj holder() { return element(keep[0], 0); }
  lisp_obj result() { return element(keep[0], 2); }
  int64_t word(uint64_t k) {
    lisp_obj w = element(result(), k);
    return w == nil() ? INT64_MIN : fixnum_value(w);
  }
  lisp_obj raw(uint64_t k) { return element(result(), k); }

  Request(const std::vector<lisp_obj>& holder, lisp_obj index, uint64_t result_length,
          lisp_obj packages = 0, lisp_obj excluded = 0) {
    lisp_obj h = long_vector(holder);
    lisp_obj r = filled_vector(result_length, make_fixnum(77));
    keep[0] = long_vector({h, index, r, packages ? packages : nil(), excluded ? excluded : nil(), nil()});
  }
  // Installs the request and runs the scavenge that serves it.
  void serve() {
    ASSERT_EQ(set_tether_ctl(keep[0]), 1);
    gct::collect();
    ASSERT_EQ(tether_ctl, 0u);
  }
  // The steps as (object, slot) pairs.
  std::vector<std::pair<lisp_obj, lisp_obj>> steps() {
    std::vector<std::pair<lisp_obj, lisp_obj>> s;
    int64_t n = word(0);
    for (int64_t k = 8; k + 1 < n; k += 2) s.push_back({raw(uint64_t(k)), raw(uint64_t(k + 1))});
    return s;
  }
};

}  // namespace trt
