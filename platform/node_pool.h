// Nodes for the layer's internal ordered maps, from pages mapped for them
// rather than the C heap, so that a thread may use those maps while another
// thread is stopped inside malloc (internal to platform/).
//
// Invariants:
// - A pool keeps one free list per size class (multiples of 16 bytes up to
//   kMaxNode); freed nodes return to their list, pages are never unmapped.
// - A NodePool is not thread-safe: each belongs to one lock, which every
//   allocation and release through it holds. The shared pool (shared_nodes,
//   for message and timer records) takes its own GuardedMutex, a
//   SuspendGuard region.
// - Running out of address space is fatal (the tables cannot be left half
//   updated), as a failed node allocation of the C heap would be.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/objects.h"

namespace platform {

class NodePool {
 public:
  static constexpr size_t kMaxNode = 256;
  void* take(size_t bytes);
  void give(void* p, size_t bytes);

 private:
  static constexpr size_t kClasses = kMaxNode / 16;
  struct Free {
    Free* next;
  };
  Free* free_[kClasses] = {};
  char* chunk_ = nullptr;  // the unused rest of the current chunk
  size_t chunk_left_ = 0;
};

class LockedNodePool {
 public:
  void* take(size_t bytes) {
    std::lock_guard<GuardedMutex> hold(lock_);
    return pool_.take(bytes);
  }
  void give(void* p, size_t bytes) {
    std::lock_guard<GuardedMutex> hold(lock_);
    pool_.give(p, bytes);
  }

 private:
  GuardedMutex lock_;
  NodePool pool_;
};

// Message-list nodes and timer records, used at any time from any thread.
extern LockedNodePool shared_nodes;

// A standard allocator over one pool, for node-based containers (which
// allocate one node at a time).
template <typename T, auto* Pool>
struct PoolAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = PoolAllocator<U, Pool>;
  };
  PoolAllocator() = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U, Pool>&) {}
  T* allocate(size_t n) { return static_cast<T*>(Pool->take(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { Pool->give(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const PoolAllocator<U, Pool>&) const { return true; }
};

}  // namespace platform
