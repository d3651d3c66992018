// The global collector's benchmark graph, built straight into old space by
// the scavenger's old-space allocators: a root long vector holding every
// live 14-slot vector; each slot of a live vector names an earlier live
// vector (8 in 10) or a fresh two-cons list of its own; one vector in six is
// garbage, interleaved with the live ones. Same seed, same graph.
// Calling context: the test world's Lisp thread, outside collections; old
// space must hold the graph (else the process ends with a message).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "tools/testworld/testworld.h"
#include "lisp_object.h"
#include "type_table.h"

namespace tw {

inline uint64_t& graph_word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }

[[noreturn]] inline void old_space_full() {
  std::fprintf(stderr, "old space is full: raise ZYL_TW_OLD_MB\n");
  std::exit(1);
}

inline uint64_t old_space_vector(uint64_t n) {
  uint64_t h = gsgc_other_from_old((8 + n * 8 + 15) & ~uint64_t{15});
  if (h < GsOldAreas || h >= GsNewFence) old_space_full();
  graph_word(h) = lisp::make_short_vector_header(lisp::TYPE_SHORT_GENERAL_VECTOR, n);
  return h;
}

inline lisp_obj old_space_cons(lisp_obj car, lisp_obj cdr) {
  uint64_t c = cons_from_old();
  if (c == 0) old_space_full();
  graph_word(c) = car;
  graph_word(c + 8) = cdr;
  return c + 0x10 + lisp::TAG_CONS;
}

// `live_n` live vectors (with their lists about 218 bytes each); the root.
inline lisp_obj build_old_space_graph(uint64_t live_n, uint64_t seed) {
  using namespace lisp;
  lisp_obj nil = World::get().nil();
  uint64_t n = live_n + live_n / 5;
  uint64_t r = gsgc_other_from_old((16 + live_n * 8 + 15) & ~uint64_t{15});
  if (r < GsOldAreas || r >= GsNewFence) old_space_full();
  graph_word(r) = TYPE_LONG_GENERAL_VECTOR;
  graph_word(r + 8) = make_fixnum(int64_t(live_n));
  for (uint64_t i = 0; i < live_n; ++i) graph_word(r + 16 + 8 * i) = nil;
  std::mt19937_64 rng(seed);
  uint64_t k = 0;
  for (uint64_t i = 0; i < n && k < live_n; ++i) {
    uint64_t v = old_space_vector(14);
    for (int j = 1; j <= 14; ++j) graph_word(v + 8 * j) = nil;
    if (i % 6 == 0) continue;
    for (int j = 1; j <= 14; ++j) {
      lisp_obj e = k > 0 && rng() % 10 < 8
                       ? graph_word(r + 16 + 8 * (rng() % k))
                       : old_space_cons(make_fixnum(int64_t(k)), old_space_cons(make_fixnum(int64_t(k)), nil));
      graph_word(v + 8 * j) = e;
    }
    graph_word(r + 16 + 8 * k) = v + 0x10 + TAG_OTHER;
    ++k;
  }
  return r + 0x10 + TAG_OTHER;
}

}  // namespace tw
