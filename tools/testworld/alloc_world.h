// The allocation test world: the calling core's world (testworld.h) with real
// spaces above its heap (an old area of each kind, two new-space halves), the
// kernel's allocator behind zyl_calls_allocate, and a moving test collector
// serving collection requests on the requesting thread.
//
// The collector copies every new-space object reachable from the registered
// root cells, the world's own heap and the global table (word by word,
// verified), the old areas below the world's heap (object by object), each registered thread's
// record slots and its stack (the collector's stack scan, raw words skipped)
// into the other half, flips, empties every thread's regions and cons page,
// and leaves the vacated half inaccessible (PROT_NONE) until the next flip:
// a reference the scan missed faults at its next use.
//
// One thread collects at a time; threads other than the requester must be
// outside Lisp (no thread runs Lisp code while another collects).
#pragma once
#include <cstdint>
#include <functional>

#include "tools/testworld/testworld.h"

namespace tw {

struct space_census {
  uint64_t objects = 0, conses = 0, cons_pages = 0, holes = 0;
  bool ok = true;  // every object had a valid header and the walk met the bump pointer exactly
};

class AllocWorld {
 public:
  static AllocWorld& get();

  World& world() { return world_; }
  lisp_obj nil() const { return world_.nil(); }
  uint64_t semi() const { return semi_; }
  uint64_t old_area() const { return old_area_; }
  uint64_t code_area() const { return code_area_; }

  // A root cell the collector updates (until removed).
  void add_root(lisp_obj* cell);
  void remove_root(lisp_obj* cell);
  // Registers the calling thread (a new thread block unless it has one).
  uint64_t attach_thread();
  // Registers the calling thread under a block made elsewhere (a thread the
  // kernel's registry started), once.
  void adopt_thread(uint64_t block);
  void detach_thread(uint64_t block);

  uint64_t collections() const;
  // Collects now, on the calling thread (from native code: no Lisp frames of
  // this thread are scanned).
  void collect_now();
  // Collects now with a global collection where the collector has one, so
  // old-space objects no root reaches are gone (a test unmapping memory
  // they point into runs this first).
  void collect_global_now();
  // Collects now although other threads are registered: the caller has
  // parked every one of them outside Lisp (in a released native call) and
  // keeps them there until this returns.
  void collect_with_others_parked();
  // Walks the allocation half: every object once (fn gets prefix addresses),
  // every cons page from the frontier up.
  space_census walk_new_space(const std::function<void(uint64_t prefix)>& fn = {});
  // The allocation half's page map agrees with a walk of its objects (each
  // page's entry is the first item starting in it, -1 when covered; the
  // bump pointer's page names the bump pointer), and the budget is exactly
  // the gap between the bump pointer and the cons frontier.
  bool pagemap_exact();
  bool budget_exact();
  // Whether the vacated half is made inaccessible at each flip (on by
  // default; a testing aid the benchmarks turn off, as its page-table
  // changes would dominate their figures).
  void set_protect_vacated(bool on);
  // A small nursery: the budget is held at most `bytes` now and after each
  // collection (0: the whole half).
  void set_budget_cap(int64_t bytes);
  // Sizes the collector keeps: the budget the half leaves after set-up.
  int64_t fresh_budget() const;

 private:
  AllocWorld();
  World& world_;
  uint64_t semi_ = 0, old_area_ = 0, code_area_ = 0;
};

// Collections are scavenges only for the length of a scope. In the stress
// tree every fourth collection is global; a global collection frees or
// moves old-space objects no root reaches, so a test holding objects it
// built in the world's heap only in C++ locals (or whose model knows only
// scavenges) runs its collections under this.
class scavenges_only {
 public:
  scavenges_only();
  ~scavenges_only();
  scavenges_only(const scavenges_only&) = delete;
  scavenges_only& operator=(const scavenges_only&) = delete;

 private:
  uint64_t saved_;
};

// Roots a local for the length of a scope.
class root_cell {
 public:
  explicit root_cell(lisp_obj v = 0) : v_(v) { AllocWorld::get().add_root(&v_); }
  ~root_cell() { AllocWorld::get().remove_root(&v_); }
  root_cell(const root_cell&) = delete;
  root_cell& operator=(const root_cell&) = delete;
  lisp_obj& operator*() { return v_; }
  lisp_obj get() const { return v_; }

 private:
  lisp_obj v_;
};

}  // namespace tw
