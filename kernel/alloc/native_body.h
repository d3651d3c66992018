// Native code entering the allocator: zyl_native_body_call runs a C++ body
// inside a frame the collector's stack scan treats as Lisp, with root words,
// on the current thread, taking the heap first when the thread had released
// it and keeping it afterwards (the caller's new object cannot move before
// the thread next returns to Lisp).
//
// Frame (base F, 16-byte aligned; marker 0x806, link L on the native side;
// the older record's reentry word holds L while the body runs):
//   0x00 link L, 0x08 marker, 0x10 0, 0x18-0x28 nil,
//   0x30 the c_call_record, 0x60 nine root words (nil on entry), nil up to
//   L - 0x50, then the marker's raw words.
#pragma once
#include <cstddef>
#include <cstdint>

#include "c_call_record.h"
#include "lisp_object.h"

struct native_body_frame {
  uint64_t link;
  uint64_t marker;
  uint64_t word2;
  uint64_t count;
  uint64_t word4;
  uint64_t word5;
  c_call_record record;
  lisp_obj roots[9];
  lisp_obj& root(size_t i) { return roots[i]; }
};
static_assert(offsetof(native_body_frame, record) == 0x30);
static_assert(offsetof(native_body_frame, roots) == 0x60);

using native_body = lisp_obj (*)(native_body_frame* f, uint64_t thread_block, lisp_obj nil,
                                 uint64_t a0, uint64_t a1, uint64_t a2);

// Returns the body's result; 0 when the thread has no thread block.
extern "C" lisp_obj zyl_native_body_call(native_body body, uint64_t a0, uint64_t a1, uint64_t a2);
