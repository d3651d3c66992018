// The precise stack scan of one thread by the collector's rule: which words
// of the thread's Lisp stack are precise roots, which are scanned
// conservatively (with verification by the caller's procedure), which are
// return addresses into code.
//
// Context: the thread is stopped in native code (its newest c_call_record's
// reentry word is 0) and every frame's word 0 is its caller (runtime frames
// store it; compiled frames once pre-linked). World stopped, or the owner
// thread scanning itself from a C++ body behind a call record.
#pragma once
#include <atomic>
#include <cstdint>

#include "lisp_object.h"
#include "threadctl_offsets.h"

// The newest call record of a thread (its clink), as the collector reads it
// of a thread beside it: the owner stores it atomically.
inline uint64_t thread_block_clink(uint64_t thread_block) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(thread_block + THREAD_BLOCK_CLINK_OFFSET))
      .load(std::memory_order_relaxed);
}

struct stack_scan_procs {
  void (*slot)(uint64_t* word, void* cx);            // a precise root
  void (*verified)(uint64_t* word, void* cx);        // a word to classify first
  void (*return_address)(uint64_t* word, void* cx);  // a raw code address; may be null
  void* cx;
  // Optional: told the frame in whose scan the next words are reported (for
  // a call record's words, the newest frame the record names).
  void (*frame)(uint64_t frame, void* cx) = nullptr;
  // A stack-allocated object (header address): visits it and returns its
  // size in bytes, 0 ending the lifo area. Null: its reference words go to
  // `slot`.
  uint64_t (*lifo)(uint64_t header, void* cx) = nullptr;
};

// Header byte 1 bit 0x80 of a stack-allocated general vector (type 0x70):
// its elements are not initialised yet, so no walk takes one of them for a
// reference without verifying it first.
constexpr uint64_t kStackVectorUninitialised = uint64_t{0x80} << 8;
constexpr bool stack_vector_uninitialised(uint64_t header) {
  return (header & 0xff) == 0x70 && (header & kStackVectorUninitialised) != 0;
}

// The default rule for a stack-allocated object (header address): its
// reference words to the slot procedure, the elements of a vector not yet
// initialised through the verifying one. Its size in bytes.
uint64_t lifo_object_words(uint64_t header, const stack_scan_procs& procs);

// The stack of the thread whose block is thread_block. Returns 0, or the
// address of the first frame whose link does not lead to an older frame.
uint64_t rs_scan_stackspace(uint64_t thread_block, lisp_obj nil, const stack_scan_procs& procs);

// Pre-linking: makes every frame's word 0 its caller, stepping compiled
// frames through their prologues (next_frame), segment by segment down the
// record chain. The frame through which native code entered a segment is
// not itself written (its word 0 is the entry's own link). Returns 0, or the
// frame at which a step failed (the walk error is left in the thread block).
uint64_t prelink_thread_stack(uint64_t thread_block, lisp_obj nil);
// The same for a thread held suspended: when its newest record's reentry
// word is set (it runs Lisp code), the newest segment runs from `frame`
// (retaddress, when not 0, a return address inside that frame's code) to
// the record's entry frame; otherwise as prelink_thread_stack. 0, or the
// frame at which a step failed.
uint64_t prelink_other_stack(uint64_t thread_block, uint64_t frame, uint64_t retaddress, lisp_obj nil);
