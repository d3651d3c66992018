// The frame of lisp_syscall (kernel/calls/syscall_entry.S): the runtime-entry
// adapter's frame (runtime_entry.h) with the marker 0x1206 and, in place of the
// adapter's six unused raw words, the 18-word syscall_buffer.
//
// Invariants:
// - Words 0 to 27 are the adapter frame's own (the same record), so
//   set_values and the adapter's exit read the same words.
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

struct syscall_frame : adapter_frame<18> {
  // raw[0] is the buffer's header, raw[1] its length word, raw[2] on its data.
  static constexpr size_t kBufferBytes = 16 * 8;
  uint64_t* buffer() { return raw + 2; }
  // The adapter-shaped words, for the multiple-value helpers.
  entry_frame* as_entry() { return reinterpret_cast<entry_frame*>(this); }
};

static_assert(std::is_standard_layout_v<syscall_frame>);
static_assert(sizeof(syscall_frame) == SYSCALL_FRAME_SIZE);
static_assert(SYSCALL_FRAME_SIZE % 16 == 8, "the frame base must stay 16-byte aligned");
static_assert(offsetof(syscall_frame, raw) == SYSCALL_FRAME_BUFFER_OFFSET);
static_assert(SYSCALL_FRAME_BUFFER_OFFSET == ENTRY_FRAME_RAW_OFFSET);
static_assert(SYSCALL_FRAME_BUFFER_OFFSET ==
                  SYSCALL_FRAME_SIZE + 8 - 16 - 8 * frame_marker_raw_words(FRAME_MARKER_SYSCALL),
              "the buffer is exactly the marker's raw words");
static_assert(frame_marker_raw_words(FRAME_MARKER_SYSCALL) == 18);

// The buffer's tagged reference and data address.
inline lisp_obj syscall_buffer_reference(syscall_frame* f) {
  return reinterpret_cast<uint64_t>(&f->raw[0]) + 0x12;
}
