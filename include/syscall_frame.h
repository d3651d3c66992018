// The frame of lisp_syscall (kernel/calls/syscall_entry.S): the runtime-entry
// adapter's frame (runtime_entry.h) with the marker 0x1206 and, in place of the
// adapter's six unused raw words, the 18-word syscall_buffer.
//
// Invariants:
// - Words 0 to 27 are laid out exactly as in entry_frame, so set_values and
//   the adapter's exit read the same words; the record follows word 5.
// - The buffer (header 0x7d, length word fixnum 128, 16 data words) fills
//   the 18 raw words the marker declares at the frame end: stack scans skip
//   it, so services may write any bits there.
// - The buffer's tagged reference is its header address + 0x12; services
//   get the data address, reference - 2.
// - The caller's words 6 to 14 hold the code and a1 to a8 (spilled on entry),
//   where the collector finds and updates them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime_entry.h"
#include "syscall_frame_offsets.h"

struct syscall_frame {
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
  uint64_t buffer_header;
  uint64_t buffer_length;
  uint64_t buffer[16];
  uint64_t top_word;

  size_t nargs() const { return size_t(lisp::fixnum_value(arg_count)); }
  // Argument i of lisp_syscall (0 the code, 1 to 8 a1 to a8), in the caller's frame.
  lisp_obj& arg(size_t i) const {
    return reinterpret_cast<lisp_obj*>(link + FRAME_HOME_OFFSET)[i];
  }
  // The adapter-shaped prefix, for the multiple-value helpers.
  entry_frame* as_entry() { return reinterpret_cast<entry_frame*>(this); }
};

static_assert(std::is_standard_layout_v<syscall_frame>);
static_assert(sizeof(syscall_frame) == SYSCALL_FRAME_SIZE);
static_assert(SYSCALL_FRAME_SIZE % 16 == 8, "the frame base must stay 16-byte aligned");
static_assert(offsetof(syscall_frame, record) == SYSCALL_FRAME_RECORD_OFFSET);
static_assert(offsetof(syscall_frame, values) == SYSCALL_FRAME_VALUES_OFFSET);
static_assert(offsetof(syscall_frame, mv_count) == SYSCALL_FRAME_MV_COUNT_OFFSET);
static_assert(offsetof(syscall_frame, symbol) == SYSCALL_FRAME_SYMBOL_OFFSET);
static_assert(offsetof(syscall_frame, arg_count) == SYSCALL_FRAME_COUNT_OFFSET);
static_assert(offsetof(syscall_frame, roots) == SYSCALL_FRAME_ROOTS_OFFSET);
static_assert(offsetof(syscall_frame, buffer_header) == SYSCALL_FRAME_BUFFER_OFFSET);
static_assert(SYSCALL_FRAME_RECORD_OFFSET == ENTRY_FRAME_RECORD_OFFSET &&
              SYSCALL_FRAME_VALUES_OFFSET == ENTRY_FRAME_VALUES_OFFSET &&
              SYSCALL_FRAME_MV_COUNT_OFFSET == ENTRY_FRAME_MV_COUNT_OFFSET &&
              SYSCALL_FRAME_COUNT_OFFSET == ENTRY_FRAME_COUNT_OFFSET &&
              SYSCALL_FRAME_ROOTS_OFFSET == ENTRY_FRAME_ROOTS_OFFSET,
              "the prefix is the adapter's frame");
static_assert(SYSCALL_FRAME_BUFFER_OFFSET ==
                  SYSCALL_FRAME_SIZE + 8 - 16 - 8 * frame_marker_raw_words(FRAME_MARKER_SYSCALL),
              "the buffer is exactly the marker's raw words");
static_assert(frame_marker_raw_words(FRAME_MARKER_SYSCALL) == 18);

// The buffer's tagged reference and data address.
inline lisp_obj syscall_buffer_reference(syscall_frame* f) {
  return reinterpret_cast<uint64_t>(&f->buffer_header) + 0x12;
}
