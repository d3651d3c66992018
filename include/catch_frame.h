// The catch frame: nine words inside the stack frame of the Lisp code that
// establishes it, chained newest first from the thread block's catch_chain.
//
// Invariants:
// - Frames lie at increasing addresses along the chain (newer frames lower
//   on the stack); 0 ends it.
// - Words 0 to 5 are raw but 8-byte aligned stack addresses, fixnums or a
//   Lisp value (the saved rbp): every one reads as a valid Lisp word, so the
//   stack scan of the establishing frame may visit all nine. Words 6 to 8 are
//   Lisp values the collector updates in place.
// - A throw leaves its target on the chain with the thrown tag and value in
//   words 6 and 7; the resumed code removes it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "catch_frame_offsets.h"
#include "lisp_object.h"

struct catch_frame {
  uint64_t next;
  lisp_obj resume_offset;  // fixnum: bytes from the data of the code vector (word 4)
  lisp_obj saved_rbp;
  uint64_t binding_depth;  // bindstack_top (bytes) when made
  uint64_t saved_sp;       // the establishing frame's base
  uint64_t saved_clink;
  lisp_obj tag;
  lisp_obj value;
  lisp_obj mode;           // nil: several values delivered unpacked
};

static_assert(std::is_standard_layout_v<catch_frame>);
static_assert(sizeof(catch_frame) == CATCH_FRAME_SIZE);
static_assert(offsetof(catch_frame, next) == CATCH_NEXT_OFFSET);
static_assert(offsetof(catch_frame, resume_offset) == CATCH_RESUME_OFFSET);
static_assert(offsetof(catch_frame, saved_rbp) == CATCH_RBP_OFFSET);
static_assert(offsetof(catch_frame, binding_depth) == CATCH_DEPTH_OFFSET);
static_assert(offsetof(catch_frame, saved_sp) == CATCH_SP_OFFSET);
static_assert(offsetof(catch_frame, saved_clink) == CATCH_CLINK_OFFSET);
static_assert(offsetof(catch_frame, tag) == CATCH_TAG_OFFSET);
static_assert(offsetof(catch_frame, value) == CATCH_VALUE_OFFSET);
static_assert(offsetof(catch_frame, mode) == CATCH_MODE_OFFSET);
static_assert(MV_SLOT_DISP(0) == lisp::SHORT_VECTOR_DATA_DISPLACEMENT);
static_assert(SYM_VALUE_DISP == lisp::word_displacement(lisp::TAG_SYMBOL, 1));
static_assert(SYM_SVV_DISP == lisp::word_displacement(lisp::TAG_SYMBOL, 6));
static_assert(LONGV_LENGTH_DISP == lisp::word_displacement(lisp::TAG_OTHER, 1));
static_assert(LONGV_DATA_DISP == lisp::LONG_VECTOR_DATA_DISPLACEMENT);
static_assert(BINDSTACK_ENTRIES_DISP == lisp::word_displacement(lisp::TAG_OTHER, 4));
static_assert(LOCATIVE_HEADER_DISP == lisp::word_displacement(lisp::TAG_SYMBOL, 0));
static_assert(LOCATIVE_WORD4_DISP == lisp::word_displacement(lisp::TAG_SYMBOL, 4));
