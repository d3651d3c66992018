// The runtime-entry adapter: the one shape by which Lisp code reaches a C++
// body. An entry made with RUNTIME_ENTRY (kernel/calls/runtime_entry.inc)
//
//   1. spills rcx, rdx, r8, r9 into the caller's words 6 to 9, so argument i
//      (0-based) lies at caller base + 0x30 + 8i for every i, where the stack
//      scan of the caller's frame finds and updates it;
//   2. builds an entry_frame (below) with marker 0x606 and pushes its
//      c_call_record (heap kept: the gc-state is not changed), so that frame
//      walkers and stack scans pass over the C++ frames above it;
//   3. calls  lisp_obj body(entry_frame* f, uint64_t thread_block, lisp_obj nil)
//      under the System V ABI with MXCSR loaded from saved_mxcsr;
//   4. takes the heap back (a no-op unless a collection holds the thread),
//      resumes a throw planted on the record, pops the record, reloads r14
//      from the caller's word 1 and returns: one value in rcx with the carry
//      flag clear, or, when the body called set_values, carry set, rax the
//      count x 8 and values 1 to 4 in rcx, rdx, r8, r9.
//
// Rooting rule for C++ code: a lisp_obj held in a C++ local is dead after
// anything that can allocate, call Lisp or stop for a collection. Values that
// must survive such a point live in the entry's argument words (arg(i)) or its
// root words (root(i)), which are words of Lisp frames: the collector finds and
// updates them. Reload the local from there after the call. No RAII resource
// or lock may be held across a call into Lisp: a throw discards C++ frames
// without running their destructors.
//
// Frame (base F, 16-byte aligned; the return address lies at F + 0x118, the
// caller's base P at F + 0x120). The collector scans a frame from the end of
// its newest call record up to P - 16 less the marker's raw words, so the
// record sits right after word 5 and every Lisp word lies above it:
//
//   offset  word   content
//   0x00    0      link: caller's frame base
//   0x08    1      marker 0x606 (six raw words at the frame top)
//   0x10    2      0
//   0x18    3      nil
//   0x20    4-5    nil
//   0x30    6-11   the c_call_record (raw: its scan rule is the record's own)
//   0x60    12-15  values 1-4 for a multiple-value return (nil)
//   0x80    16     value count as a fixnum, or fixnum -1 for one value
//   0x88    17     incoming rbp (the called symbol, or nil)
//   0x90    18     incoming rax (argument count as a fixnum)
//   0x98    19-27  root words (nil on entry)
//   0xe0    28-33  raw words, not scanned (unused)
//   0x110   34     P - 16, never scanned (unused)
//
// The caller's word 3 holds the negated argument count in bytes (as the
// saving trampoline leaves it) and its words 6 on hold the arguments.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "c_call_record.h"
#include "internal_errors.h"
#include "lisp_frame.h"
#include "lisp_object.h"
#include "runtime_entry_offsets.h"

// Every adapter-shaped frame: the adapter's own (six raw words at the top)
// and the system-call switch's (eighteen, its buffer) share words 0 to 27.
template <size_t RawWords>
struct adapter_frame {
  uint64_t link;
  uint64_t marker;
  uint64_t word2;
  uint64_t count_word;
  uint64_t word4;
  uint64_t word5;
  c_call_record record;
  lisp_obj values[4];
  lisp_obj mv_count;
  lisp_obj symbol;
  lisp_obj arg_count;
  lisp_obj roots[ENTRY_FRAME_ROOT_COUNT];
  uint64_t raw[RawWords];
  uint64_t top_word;

  // Incoming arguments, rooted in the caller's frame (0-based).
  size_t nargs() const { return size_t(lisp::fixnum_value(arg_count)); }
  lisp_obj& arg(size_t i) const {
    return reinterpret_cast<lisp_obj*>(link + FRAME_HOME_OFFSET)[i];
  }
  lisp_obj& root(size_t i) { return roots[i]; }
  // The Lisp frame that called this entry, and its function (word 1).
  lisp_frame* caller() const { return reinterpret_cast<lisp_frame*>(link); }
};

struct entry_frame : adapter_frame<6> {};

static_assert(std::is_standard_layout_v<entry_frame>);
static_assert(sizeof(entry_frame) == ENTRY_FRAME_SIZE);
static_assert(ENTRY_FRAME_SIZE % 16 == 8, "the frame base must stay 16-byte aligned");
static_assert(offsetof(entry_frame, values) == ENTRY_FRAME_VALUES_OFFSET);
static_assert(offsetof(entry_frame, mv_count) == ENTRY_FRAME_MV_COUNT_OFFSET);
static_assert(offsetof(entry_frame, symbol) == ENTRY_FRAME_SYMBOL_OFFSET);
static_assert(offsetof(entry_frame, arg_count) == ENTRY_FRAME_COUNT_OFFSET);
static_assert(offsetof(entry_frame, roots) == ENTRY_FRAME_ROOTS_OFFSET);
static_assert(offsetof(entry_frame, record) == ENTRY_FRAME_RECORD_OFFSET);
static_assert(offsetof(entry_frame, raw) == ENTRY_FRAME_RAW_OFFSET);
static_assert(ENTRY_FRAME_RECORD_OFFSET == FRAME_HOME_OFFSET,
              "the record follows word 5, so the scan from its end reaches the Lisp words");
static_assert(ENTRY_FRAME_VALUES_OFFSET == ENTRY_FRAME_RECORD_OFFSET + CCR_SIZE);
static_assert(ENTRY_FRAME_RAW_OFFSET ==
                  ENTRY_FRAME_SIZE + 8 - 16 - 8 * frame_marker_raw_words(FRAME_MARKER_ENTRY_ADAPTER),
              "the Lisp words end where the marker's raw words begin");
static_assert(ENTRY_FRAME_ROOTS_OFFSET + 8 * ENTRY_FRAME_ROOT_COUNT == ENTRY_FRAME_RAW_OFFSET);

using runtime_entry_body = lisp_obj (*)(entry_frame*, uint64_t thread_block, lisp_obj nil);

void set_values_beyond_four(entry_frame* f, const lisp_obj* vs, size_t n, lisp_obj nil);

// Return several values from a body: call, then return values[0] (or nil).
// Values 1 to 4 go to the frame, 5 and up into the calling thread's values
// vector, which must already have room (reserve_values): this form does not
// allocate, as its values are unrooted C++ values.
inline void set_values(entry_frame* f, std::initializer_list<lisp_obj> vs, lisp_obj nil) {
  size_t n = vs.size();
  if (n > 4) {
    set_values_beyond_four(f, vs.begin(), n, nil);
    return;
  }
  size_t i = 0;
  for (lisp_obj v : vs) f->values[i++] = v;
  for (; i < 4; ++i) f->values[i] = nil;
  f->mv_count = lisp::make_fixnum(int64_t(n));
}

// May allocate. Gives the thread's values vector room for n values.
void reserve_values(uint64_t thread_block, size_t n, lisp_obj nil);
// May allocate, then reads vs: keep the n values in rooted words (f->arg,
// f->root, a package) when more than four may need a larger vector.
void set_values(entry_frame* f, uint64_t thread_block, const lisp_obj* vs, size_t n,
                lisp_obj nil);

// Raise an internal error from a body: calls the internal-error function
// through the native-callable entry (heap kept) and returns its value.
// May call Lisp: every unrooted lisp_obj local is dead afterwards.
lisp_obj raise_internal_error(uint64_t thread_block, InternalError code,
                              std::initializer_list<lisp_obj> data);
