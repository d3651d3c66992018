// The two heap services the calling core needs before the allocation and
// collector issues provide them, each reached through one named hook:
//
//   zyl_calls_allocate(thread_block, bytes, tag) -> start address S of a
//     fresh object of `bytes` (rounded up to 16), zero-filled, in the heap.
//     Used by the float boxers, the rest-list builders and undeffunc. May
//     stop for a collection: callers hold no unrooted reference across it
//     and call it behind a c_call_record. With no allocator installed it is a
//     fatal error ("no allocator installed for the calling core").
//   calls_store_barrier(object, slot, value): a pointer store into the heap
//     (gc_setf_protect's job); without a collector it is a plain store.
//
// The allocation issue installs its allocator with set_calls_allocation_hook;
// the collector installs its barrier with set_calls_store_barrier_hook.
#pragma once
#include <cstdint>

#include "lisp_object.h"

using calls_allocation_hook = uint64_t (*)(uint64_t thread_block, uint64_t bytes, unsigned tag);
using calls_store_barrier_hook = void (*)(lisp_obj object, lisp_obj* slot, lisp_obj value);

void set_calls_allocation_hook(calls_allocation_hook hook);
// Returns the hook it replaces, so that a caller can put it back.
calls_store_barrier_hook set_calls_store_barrier_hook(calls_store_barrier_hook hook);

extern "C" uint64_t zyl_calls_allocate(uint64_t thread_block, uint64_t bytes, unsigned tag);
void calls_store_barrier(lisp_obj object, lisp_obj* slot, lisp_obj value);
// A fresh cons through zyl_calls_allocate (may stop for a collection).
lisp_obj calls_new_cons(uint64_t thread_block, lisp_obj car, lisp_obj cdr);
