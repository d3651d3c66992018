// Test functions whose code runs in a heap code vector (as the loader makes
// them: length word = code units + 8), kept in roots the collector updates.
#pragma once
#include <cstring>
#include <initializer_list>
#include <vector>

#include "kernel/gc/scavenger/root_bits.h"
#include "tools/testworld/alloc_world.h"
#include "tools/testworld/testworld.h"

namespace heap_code {

inline constexpr unsigned kNewCodeVector = 81;

inline lisp_obj* keep(tw::AllocWorld* aw, std::vector<lisp_obj*>& roots, lisp_obj v) {
  auto* r = new lisp_obj(v);
  aw->add_root(r);
  roots.push_back(r);
  return r;
}

inline lisp_obj* function(tw::AllocWorld* aw, std::vector<lisp_obj*>& roots, tw::code_range r,
                          std::initializer_list<lisp_obj> k = {}) {
  using namespace lisp;
  lisp_obj* root = keep(aw, roots, aw->world().function(r, k));
  uint64_t bytes = uint64_t(r.end - r.begin);
  lisp_obj cv = tw::call1(aw->world().entry_relay(kNewCodeVector), {make_fixnum(int64_t((bytes + 1) / 2))});
  std::memcpy(reinterpret_cast<void*>(object_start(cv) + 16), r.begin, bytes);
  if (bytes & 1) *reinterpret_cast<uint8_t*>(object_start(cv) + 16 + bytes) = 0;
  uint64_t* f = object_words(*root);
  gc_store_barrier(&f[4], cv);
  f[1] = object_start(cv) + 16;
  return root;
}

inline void release(tw::AllocWorld* aw, std::vector<lisp_obj*>& roots) {
  for (lisp_obj* r : roots) {
    aw->remove_root(r);
    delete r;
  }
  roots.clear();
}

}  // namespace heap_code
