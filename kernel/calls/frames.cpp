// The frame walker: one step (next_frame), the walk across native code
// (next_frame_fp_raw) and the whole-stack listing of walk_lisp_stack.
//
// Invariants:
// - A step never writes the stack; its only side effect is the walk-error
//   triple, written on failure only.
// - Outside a heap relocation (all rms_offset words 0) a link above the
//   thread's stack_base is an error; during one it is accepted.
// - Records passed over are those newer than the frame reached: records lie
//   at decreasing addresses, in step with the frames.
#include "kernel/calls/frames.h"

#include "c_call_record.h"
#include "global_table.h"
#include "lisp_frame.h"
#include "threadctl_offsets.h"
#include "type_table.h"

using namespace lisp;

extern "C" {
__attribute__((weak)) uint64_t malloc_low_water = 0;
__attribute__((weak)) uint64_t malloc_high_water = 0;
__attribute__((weak)) uint64_t zyl_cvsp = 0;
__attribute__((weak)) uint64_t zyl_cvsend = 0;
__attribute__((weak)) uint64_t rms_offset = 0;
__attribute__((weak)) uint64_t rms_offset2 = 0;
__attribute__((weak)) uint64_t rms_offset3 = 0;
uint64_t prelinkerr = 0, prelinkfunc = 0, prelinknum = 0;
// Jettisoned functions enter here (the code-vector pager); absent until then.
__attribute__((weak)) void functionfault(void);
// The unwrapped code vector of a wrapped or breakpointed function, or nil.
__attribute__((weak)) lisp_obj original_fcn_codevec(lisp_obj function);
extern __thread uint64_t lisp_thread_block_slot __attribute__((tls_model("initial-exec")));
}

namespace {

constexpr uint8_t KIND_NON_COMPILED = 0x20 | 0x40;
constexpr uint8_t KIND_OFFSET_CODE = 0x10;

uint64_t& word(uint64_t address) { return *reinterpret_cast<uint64_t*>(address); }
uint64_t& block_word(uint64_t block, int64_t off) { return word(block + off); }

bool relocating() { return rms_offset != 0 || rms_offset2 != 0 || rms_offset3 != 0; }

uint8_t kind_byte(lisp_obj f) { return header_flags(object_words(f)[0]); }
uint64_t function_entry(lisp_obj f) { return object_words(f)[1]; }

bool heap_function_p(lisp_obj w) {
  if (!otherp(w) || header_type(*object_words(w)) != TYPE_FUNCTION) return false;
  uint64_t s = object_start(w);
  if (s >= GsOldAreas && s < GsNewAreaEnd) return true;
  return s >= uint64_t(static_function_range_start) && s < uint64_t(static_function_range_end);
}

// Code-vector length in bytes: long vectors keep a fixnum count of 16-bit
// units in word 1, short ones in the header.
bool code_vector_extent(lisp_obj cv, uint64_t* data, uint64_t* bytes) {
  // The code starts at word 2, and a count of 100 means 200 bytes. data and bytes are written only
  // when the result is true.
  if (!otherp(cv)) return false;
  uint64_t* w = object_words(cv);
  uint8_t type = header_type(w[0]);
  if (type == TYPE_CODE_VECTOR) {
    *data = uint64_t(&w[2]);
    *bytes = 2 * uint64_t(fixnum_value(w[1]));
    return true;
  }
  return false;
}

// A link must point strictly above its own frame, so a walk along links cannot loop. A bad link is
// still returned after frame_err, so callers must test walk_error_pending and not the value.
uint64_t link_step(const walk_context& cx, uint64_t f, uint64_t s, lisp_obj w, uint64_t code) {
  uint64_t l = word(f + FRAME_LINK_OFFSET);
  if (l == cx.nil || l <= f) {
    frame_err(cx, f, w, code);
    return l;
  }
  if (l <= s || relocating()) return l;
  frame_err(cx, f, w, code);
  return l;
}

}  // namespace

uint64_t frame_err(const walk_context& cx, uint64_t frame, lisp_obj function, uint64_t code) {
  // Zero in the error word means no error, so a failure at frame 0 is recorded as all ones to stay
  // visible.
  uint64_t fr = frame ? frame : ~uint64_t{0};
  if (cx.block) {
    block_word(cx.block, THREAD_BLOCK_WALK_ERROR_OFFSET) = fr;
    block_word(cx.block, THREAD_BLOCK_WALK_ERROR_FUNCTION_OFFSET) = function;
    block_word(cx.block, THREAD_BLOCK_WALK_ERROR_NUMBER_OFFSET) = code;
  } else {
    prelinkerr = fr;
    prelinkfunc = function;
    prelinknum = code;
  }
  return fr;
}

bool walk_error_pending(const walk_context& cx) {
  return (cx.block ? block_word(cx.block, THREAD_BLOCK_WALK_ERROR_OFFSET) : prelinkerr) != 0;
}

void clear_walk_error(const walk_context& cx) {
  if (cx.block)
    block_word(cx.block, THREAD_BLOCK_WALK_ERROR_OFFSET) = 0;
  else
    prelinkerr = 0;
}

lisp_obj func_subsumes_pc(lisp_obj nil, lisp_obj function, uint64_t pc) {
  if (!heap_function_p(function)) return nil;
  uint64_t data, bytes;
  if (!code_vector_extent(object_words(function)[4], &data, &bytes)) return nil;
  // The range is half open: with data 0x1000 and 0x40 bytes, pc 0x1010 gives 0x10 and pc 0x1040
  // gives nil.
  return pc >= data && pc < data + bytes ? pc - data : nil;
}

// Dispatches on the function word: markers and closures give their link, functions give either
// their link or f plus the size read from the prologue, and anything else is an error. An older
// pending error is not cleared here, so callers clear it first or they would take it for a failure
// of this step.
uint64_t next_frame(const walk_context& cx, uint64_t f, uint64_t s, uint64_t b, lisp_obj w,
                    uint64_t p) {
  if (w == cx.nil) w = word(f + FRAME_FUNCTION_OFFSET);
  if (is_frame_marker(w)) {
    if (!frame_marker_valid(w)) return frame_err(cx, f, w, kWalkBadMarker);
    return link_step(cx, f, s, w, kWalkBadMarker);
  }
  if (heap_function_p(w)) {
    uint64_t entry = function_entry(w);
    uint8_t kind = kind_byte(w);
    uint64_t undef = global_cell(cx.nil, GC_UNDEFFUNC_TRAMPOLINE);
    bool link_word = (kind & KIND_NON_COMPILED) || entry == undef ||
                     (functionfault != nullptr && entry == uint64_t(&functionfault));
    // The word below f is the return address of the call made from f, so it normally points into
    // the code of f's own function.
    uint64_t pc = p ? p : word(f - 8);
    // The range test comes first, so the byte at pc is read only when pc lies inside the malloc
    // range.
    if (!link_word && pc > malloc_low_water && pc < malloc_high_water &&
        *reinterpret_cast<const uint8_t*>(pc) == 0x1e)
      link_word = true;
    uint64_t code_start = entry;
    // The trampoline entry does not locate the function's own code. A pc inside w's code vector
    // means the real body is running, and the prologue is read from there; with a pc outside it
    // the frame is walked by its link.
    if (!link_word && entry == global_cell(cx.nil, GC_FWRAP_TRAMPOLINE)) {
      if (func_subsumes_pc(cx.nil, w, pc) == cx.nil) {
        link_word = true;
      } else {
        uint64_t data, bytes;
        if (code_vector_extent(object_words(w)[4], &data, &bytes))
          code_start = data;
        else
          frame_err(cx, f, w, kWalkBadWrapper);
      }
    }
    if (link_word) {
      if (p) frame_err(cx, f, w, kWalkPcForLinkFrame);
      return link_step(cx, f, s, w, kWalkBadLink);
    }
    // Code at or beyond the heap end is accepted only strictly between zyl_cvsp and zyl_cvsend,
    // and is shifted by rms_offset before any byte of it is read.
    if (code_start >= GsNewAreaEnd && GsNewAreaEnd != 0) {
      if (!(code_start > zyl_cvsp && code_start < zyl_cvsend))
        return frame_err(cx, f, w, kWalkBadPrologue);
      code_start += rms_offset;
    }
    const uint8_t* c =
        reinterpret_cast<const uint8_t*>(code_start + ((kind & KIND_OFFSET_CODE) ? 16 : 0));
    if (c[0] == 0x0e && original_fcn_codevec != nullptr) {
      uint64_t data, bytes;
      if (code_vector_extent(original_fcn_codevec(w), &data, &bytes))
        c = reinterpret_cast<const uint8_t*>(data + (c - reinterpret_cast<const uint8_t*>(code_start)));
    }
    uint64_t size;
    if ((c[0] == 0x48 || c[0] == 0x3f) && c[1] == 0x83 && c[2] == 0xec) {
      // The extra 8 bytes are the return address pushed by the call. Bytes 48 83 ec 18 give 24 + 8
      // = 32, so the caller's frame is f + 32.
      size = uint64_t(c[3]) + 8;
    } else if ((c[0] == 0x48 || c[0] == 0x3f) && c[1] == 0x81 && c[2] == 0xec) {
      // The long form has a little-endian 32-bit size: 00 01 00 00 gives 256 + 8 = 264.
      size = uint64_t(c[3] | c[4] << 8 | c[5] << 16 | uint32_t(c[6]) << 24) + 8;
    } else {
      return frame_err(cx, f, w, kWalkBadPrologue);
    }
    // The size is believed only if one of these addresses lies in the function's code. Word 4 is a
    // second chance because break_on_exit_control_body moves the real return address there when it
    // plants a stub; it is not read when the caller supplies p.
    uint64_t candidates[3] = {pc, p ? 0 : word(f + FRAME_WORD4_OFFSET), b};
    uint64_t data = 0, bytes = 0;
    if (code_vector_extent(object_words(w)[4], &data, &bytes)) {
      for (uint64_t x : candidates)
        if (x && x >= code_start && x < code_start + bytes) return f + size;
    }
    if (original_fcn_codevec != nullptr) {
      uint64_t odata, obytes;
      if (code_vector_extent(original_fcn_codevec(w), &odata, &obytes)) {
        for (uint64_t x : candidates)
          if (x && x >= odata && x < odata + bytes) return f + size;
      }
    }
    return frame_err(cx, f, w, kWalkBadPrologue);
  }
  if (otherp(w) && header_type(*object_words(w)) == TYPE_CLOSURE &&
      word(f + FRAME_WORD2_OFFSET) == 0) {
    uint64_t sw = object_start(w);
    // A closure may also live on the stack: it must then lie between this C++ frame and the stack
    // bound s.
    uint64_t sp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    if ((sw >= GsOldAreas && sw < GsNewAreaEnd) || (sw > sp && sw < s))
      return word(f + FRAME_LINK_OFFSET);
  }
  return frame_err(cx, f, w, kWalkBadFunction);
}

// Joins next_frame with the call-record chain: g is the Lisp frame reached and r the newest record
// not yet passed. Closure frames are stepped over, so a frame returned has a function or a marker
// in word 1.
lisp_obj next_frame_fp_raw(const walk_context& cx, uint64_t f, uint64_t tb, lisp_obj w,
                           uint64_t p) {
  uint64_t s = block_word(tb, THREAD_BLOCK_STACK_BASE_OFFSET);
  uint64_t r = block_word(tb, THREAD_BLOCK_CLINK_OFFSET);
  if (!clink_has_lisp_stack(r)) return cx.nil;
  clear_walk_error(cx);
  uint64_t g = next_frame(cx, f, s, 0, w, p);
  while (r != kCallRecordChainEnd && r < g) r = word(r + CCR_PREVIOUS_OFFSET);
  for (;;) {
    if (g == 0 || walk_error_pending(cx)) return cx.nil;
    // Reaching the reentry address means native code comes next. The walk resumes at the Lisp
    // stack pointer saved in the same record; when that record is the oldest, there is no further
    // Lisp frame to find.
    if (r != kCallRecordChainEnd && g == word(r + CCR_REENTRY_OFFSET)) {
      if (word(r + CCR_PREVIOUS_OFFSET) == kCallRecordChainEnd) return cx.nil;
      g = next_frame(cx, word(r + CCR_LISP_SP_OFFSET), s, 0, cx.nil, 0);
      r = word(r + CCR_PREVIOUS_OFFSET);
      continue;
    }
    lisp_obj w1 = word(g + FRAME_FUNCTION_OFFSET);
    if (otherp(w1) && header_type(*object_words(w1)) == TYPE_FUNCTION) return g;
    // Looks one step ahead: a marker frame whose caller is the oldest record's reentry address is
    // the base of the stack and is not reported. Moving g to h makes the next turn return nil.
    if (is_frame_marker(w1)) {
      uint64_t h = next_frame(cx, g, s, 0, cx.nil, 0);
      if (r != kCallRecordChainEnd && h == word(r + CCR_REENTRY_OFFSET) &&
          word(r + CCR_PREVIOUS_OFFSET) == kCallRecordChainEnd) {
        g = h;
        continue;
      }
      return g;
    }
    g = next_frame(cx, g, s, 0, cx.nil, 0);
  }
}

size_t walk_lisp_stack(const walk_context& cx, uint64_t tb, stack_item* out, size_t max) {
  size_t n = 0;
  // Counting goes on past max: with max 2 and 5 items, two are stored and 5 is returned, so a
  // caller can tell that its array was too small.
  auto emit = [&](stack_item it) {
    if (n < max) out[n] = it;
    ++n;
  };
  uint64_t s = block_word(tb, THREAD_BLOCK_STACK_BASE_OFFSET);
  uint64_t r = block_word(tb, THREAD_BLOCK_CLINK_OFFSET);
  if (!clink_has_lisp_stack(r)) return 0;
  clear_walk_error(cx);
  uint64_t f = word(r + CCR_LISP_SP_OFFSET);
  for (;;) {
    emit({stack_item::lisp_frame, f, word(f + FRAME_FUNCTION_OFFSET), 0});
    uint64_t g = next_frame(cx, f, s, 0, cx.nil, 0);
    if (walk_error_pending(cx)) {
      emit({stack_item::walk_error, f,
            cx.block ? block_word(cx.block, THREAD_BLOCK_WALK_ERROR_NUMBER_OFFSET) : prelinknum, 0});
      return n;
    }
    // Here r is the record whose Lisp frames are being listed, so the boundary to look for is the
    // reentry address of the next older record.
    uint64_t older = word(r + CCR_PREVIOUS_OFFSET);
    if (older != kCallRecordChainEnd && g == word(older + CCR_REENTRY_OFFSET)) {
      if (word(older + CCR_PREVIOUS_OFFSET) == kCallRecordChainEnd) {
        emit({stack_item::end, 0, 0, older});
        return n;
      }
      emit({stack_item::native_code, 0, 0, older});
      r = older;
      f = word(r + CCR_LISP_SP_OFFSET);
      continue;
    }
    if (g == 0 || g > s) {
      emit({stack_item::end, 0, 0, r});
      return n;
    }
    f = g;
  }
}

// Pure address arithmetic: the thread object and its block sit at a fixed distance from each
// other. Nothing checks the object, so the caller must pass nil or a real thread.
uint64_t thread_block_of_argument(lisp_obj nil, uint64_t current_block, lisp_obj thread) {
  if (thread == nil) return current_block;
  return thread - THREAD_OBJECT_FROM_RECORD + THREAD_BLOCK_FROM_RECORD;
}

// After a walk error, or with no thread block, the given frame comes back unchanged, so a caller
// sees no progress instead of a bad address. The end of the stack gives nil.
extern "C" uint64_t grab_next_frame(uint64_t frame, lisp_obj thread, lisp_obj function,
                                    uint64_t pc) {
  uint64_t block = lisp_thread_block_slot;
  lisp_obj nil = globs[1];
  if (block == 0) return frame;
  walk_context cx{nil, block};
  lisp_obj g = next_frame_fp_raw(cx, frame, thread_block_of_argument(nil, block, thread),
                                 function, pc);
  if (walk_error_pending(cx)) {
    clear_walk_error(cx);
    return frame;
  }
  return g;
}

// applyn's source of trailing arguments: the frame of its caller's caller,
// one step from the caller's frame. A plain call from applyn (no allocation,
// no Lisp); 0 when the step fails.
extern "C" uint64_t applyn_argument_frame(uint64_t caller_frame, uint64_t block, lisp_obj nil) {
  walk_context cx{nil, block};
  clear_walk_error(cx);
  uint64_t g = next_frame(cx, caller_frame, block_word(block, THREAD_BLOCK_STACK_BASE_OFFSET), 0,
                          nil, 0);
  bool bad = walk_error_pending(cx);
  clear_walk_error(cx);
  return bad ? 0 : g;
}
