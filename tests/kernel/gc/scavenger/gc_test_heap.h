// Test-side allocation in the allocation half of new space and in old space,
// and a collection on request, for the scavenger's tests. Single-threaded:
// the calling thread is the test world's only Lisp thread.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "global_table.h"
#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "tools/testworld/testworld.h"
#include "type_table.h"

namespace gct {

using namespace lisp;

inline uint64_t& W(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }

// A collection requested as an allocator requests it.
inline void collect(uint64_t bytes = 0) {
  gs_request_collection(tw::World::get().thread_block(), bytes);
}

class NewSpace {
 public:
  // Header address of `bytes` (16-rounded) of a new other object, zeroed;
  // collects first when the budget is short.
  uint64_t* other(uint64_t bytes) {
    bytes = (bytes + 15) & ~uint64_t{15};
    if (gs_budget_cell() < int64_t(bytes + 16 + 0x10000)) collect(bytes + 16);
    uint64_t h = gsgc_other_from_new(bytes);
    std::memset(reinterpret_cast<void*>(h), 0, bytes);
    return reinterpret_cast<uint64_t*>(h);
  }
  // A code vector of `units` 16-bit units on a page of its own, on the
  // new-space code chain.
  uint64_t* code_vector(uint64_t units) {
    uint64_t bytes = ((units + 15) >> 3) * 16;
    if (gs_budget_cell() < int64_t(bytes + 0x4010 + 0x10000)) collect(bytes + 0x4010);
    uint64_t h = gsgc_codevec_from_new(bytes);
    std::memset(reinterpret_cast<void*>(h), 0, bytes);
    W(h - 16) = GsCVC_head;
    GsCVC_head = h - 16;
    GsCVC_count += 1;
    return reinterpret_cast<uint64_t*>(h);
  }
  // Address of a new cons cell (car, cdr set to nil).
  uint64_t cons() {
    if (seq_ != GsSeqNo) page_ = 0;
    if (page_ == 0 || W(page_ + CONS_PAGE_FILL_OFFSET) >= W(page_ + CONS_PAGE_LIMIT_OFFSET)) {
      if (gs_budget_cell() < int64_t(8192 + 0x10000)) collect(8192);
      page_ = conspage_from_new();
      seq_ = GsSeqNo;
    }
    uint64_t c = W(page_ + CONS_PAGE_FILL_OFFSET);
    W(page_ + CONS_PAGE_FILL_OFFSET) = c + 16;
    W(c) = W(c + 8) = tw::World::get().nil();
    return c;
  }

 private:
  uint64_t page_ = 0, seq_ = ~uint64_t{0};
};

// Root slots held by an external slot manager for the length of a test.
class Roots {
 public:
  explicit Roots(size_t n) : slots_(n, 0) {
    manager_ = register_external_slot_manager(
        [](external_slot_proc proc, void* data) {
          auto* v = static_cast<std::vector<uint64_t>*>(data);
          for (uint64_t& s : *v) proc(&s);
        },
        &slots_);
  }
  ~Roots() { unregister_external_slot_manager(manager_); }
  uint64_t& operator[](size_t i) { return slots_[i]; }
  size_t size() const { return slots_.size(); }

 private:
  std::vector<uint64_t> slots_;
  external_slot_manager* manager_;
};

inline bool in_new_space(lisp_obj v) { return v >= GsNewFenceLV && v < GsNewTopLV; }
inline bool in_old_space(lisp_obj v) {
  uint64_t s = object_start(v);
  return s >= GsOldAreas && s < GsNewFence;
}

}  // namespace gct
