// The allocation and store-barrier hooks of the calling core (heap_hooks.h).
// Installed once at start-up, before any Lisp code runs; read without locks.
#include "kernel/calls/heap_hooks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<calls_allocation_hook> allocation_hook{nullptr};
std::atomic<calls_store_barrier_hook> store_barrier_hook{nullptr};
}  // namespace

// The release store pairs with the acquire load in zyl_calls_allocate, so a thread that sees the
// hook also sees what was set up before it.
void set_calls_allocation_hook(calls_allocation_hook hook) {
  allocation_hook.store(hook, std::memory_order_release);
}

calls_store_barrier_hook set_calls_store_barrier_hook(calls_store_barrier_hook hook) {
  return store_barrier_hook.exchange(hook, std::memory_order_acq_rel);
}

extern "C" uint64_t zyl_calls_allocate(uint64_t thread_block, uint64_t bytes, unsigned tag) {
  calls_allocation_hook hook = allocation_hook.load(std::memory_order_acquire);
  if (hook == nullptr) [[unlikely]] {
    std::fputs("no allocator installed for the calling core\n", stderr);
    std::abort();
  }
  // The hook gets a size that is a multiple of 16: 20 becomes 32, and 32 stays 32.
  return hook(thread_block, (bytes + 15) & ~uint64_t{15}, tag);
}

// An installed hook must do the store itself; the plain store runs only when there is none.
void calls_store_barrier(lisp_obj object, lisp_obj* slot, lisp_obj value) {
  calls_store_barrier_hook hook = store_barrier_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(object, slot, value);
  } else {
    *slot = value;
  }
}

// The object is fresh, so its two words are filled with plain stores and no barrier.
lisp_obj calls_new_cons(uint64_t thread_block, lisp_obj car, lisp_obj cdr) {
  uint64_t s = zyl_calls_allocate(thread_block, 16, lisp::TAG_CONS);
  auto* words = reinterpret_cast<lisp_obj*>(s);
  words[0] = car;
  words[1] = cdr;
  return lisp::tagged_reference(s, lisp::TAG_CONS);
}
