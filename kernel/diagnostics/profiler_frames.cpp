// Frame records of a sampled thread and the start of the sample's walk.
//
// Invariants:
// - Frames are followed by their link words only after the shared
//   pre-linking walk (prelink_other_stack) has stored them from the start
//   frame outward; a failed pre-link drops the sample.
// - A function's code runs from its entry (its code vector's start for a
//   wrapper) to the end of its code vector, rounded up to 16 bytes.
// - The closure table is changed only by compare-and-swap of a nil slot, then
//   the store barrier: space samplers on other threads fill it at once.
#include "kernel/diagnostics/profiler_frames.h"

#include <atomic>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/calls/frames.h"
#include "kernel/diagnostics/profiler.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/startup/zylmalloc.h"
#include "lisp_frame.h"
#include "threadctl.h"
#include "type_table.h"

#define ZYL_PROFILER_ENTRY extern "C" __attribute__((visibility("default"), used, noinline))

using namespace lisp;

namespace {

uint64_t cell(unsigned k) { return global_cell(nilval, k); }
uint64_t word(uint64_t a) { return *reinterpret_cast<const uint64_t*>(a); }

constexpr uint8_t kClosureTemplate = 0x04;  // function flags byte
constexpr uint8_t kClosureNamed = 0x02;     // closure flags byte
constexpr uint8_t kNotUsable = 0x40;        // function flags byte

bool in_static_functions(uint64_t a) { return a >= cell(0x801) && a < cell(0x809); }
bool in_lisp_heap(uint64_t a) { return a >= GsOldAreas && a < GsNewTop; }
bool in_pure_code(uint64_t a) { return a >= zyl_cvsp && a < zyl_cvsend; }
bool in_malloc_heap(uint64_t a) { return a >= malloc_low_water && a < malloc_high_water; }
bool in_runtime(uint64_t a) {
  return a >= reinterpret_cast<uint64_t>(&get_frameptr) && a < reinterpret_cast<uint64_t>(&end_of_smp_runtime);
}

void code_range(lisp_obj f, uint64_t* low, uint64_t* high) {
  uint64_t* w = object_words(f);
  uint64_t cv = object_start(w[4]);
  uint64_t units = uint64_t(fixnum_value(object_words(w[4])[1]));
  *low = w[1] == cell(GC_FWRAP_START) ? cv : w[1];
  *high = cv + 16 + ((units * 2 + 15) & ~uint64_t(15));
}
uint64_t code_start(lisp_obj f) {
  uint64_t low, high;
  code_range(f, &low, &high);
  return low;
}

bool strictly(lisp_obj f, uint64_t a) { return function_object_subsumes_address(f, a, nullptr, 0) != 0; }

// The pc of a running function in that function, or an out-address in the
// part of the trampoline copy that runs on its behalf (kind 1: the caller's
// function is still current; kind 2: the called one is).
bool subsumes_running(lisp_obj f, uint64_t pc, uint64_t tb, int kind) {
  uint64_t out = 0;
  int64_t v = function_object_subsumes_address(f, pc, &out, tb);
  if (v == 0) return false;
  if (v != -1) return true;
  int t = in_symbol_trampoline(out, tb);
  return t == 0 || t == kind;
}

bool at_return_instruction(uint64_t pc) {
  return (in_lisp_heap(pc) || in_static_functions(pc) || in_pure_code(pc)) &&
         *reinterpret_cast<const uint8_t*>(pc) == 0xc3;
}

// The caller of a frame by the shared stepper, or the frame itself when the
// step fails (a walk error of the target is cleared again).
uint64_t caller_of(uint64_t tb, uint64_t frame) {
  walk_context cx{nilval, tb};
  lisp_obj g = next_frame_fp_raw(cx, frame, tb, nilval, 0);
  if (walk_error_pending(cx) || g == nilval) {
    clear_walk_error(cx);
    return frame;
  }
  return g;
}

// The closure running in a template's frame (its word 5), found in the
// closure table or placed in its first free slot: its index, or -1.
int32_t add_closure_hit(uint64_t frame) {
  lisp_obj table = cell(GC_PROFILER_CLOSURE_TABLE);
  lisp_obj c = word(frame + FRAME_CLOSURE_OFFSET);
  if (tag_of(table) != TAG_OTHER || tag_of(c) != TAG_OTHER || table == nilval) return -1;
  uint64_t* t = object_words(table);
  if (header_type(t[0]) != TYPE_LONG_GENERAL_VECTOR) return -1;
  uint64_t* cw = object_words(c);
  if (value_verify(c, int(InScavenge)) < 7 || header_type(cw[0]) != TYPE_CLOSURE ||
      !(header_flags(cw[0]) & kClosureNamed))
    return -1;
  uint64_t n = vector_length(t);
  uint64_t* slots = &t[2];
  for (uint64_t i = 0; i < n; ++i) {
    lisp_obj here = std::atomic_ref<uint64_t>(slots[i]).load(std::memory_order_acquire);
    if (here == c) return int32_t(i);
    if (here != nilval) continue;
    lisp_obj expected = nilval;
    if (std::atomic_ref<uint64_t>(slots[i]).compare_exchange_strong(expected, c)) {
      gc_store_barrier(&slots[i], c);
      return int32_t(i);
    }
    if (expected == c) return int32_t(i);
  }
  return -1;
}

frame_record fill_frame(const profiled_stack& s, uint64_t previous, uint64_t frame, uint64_t pc) {
  frame_record r{0, frame, -1, 0, 0};
  lisp_obj f = word(frame + FRAME_FUNCTION_OFFSET);
  if (valid_function_object(f)) {
    uint64_t out = 0;
    int64_t value = function_object_subsumes_address(f, pc, &out, s.thread_block);
    if (value == 0 && at_return_instruction(pc)) {
      // Leaving: the return address on top of the stack is the place.
      uint64_t top = word(previous);
      if (strictly(f, top)) {
        value = int64_t(top);
        r.flags |= kFrameOrphaned;
      }
    }
    if (value != 0) {
      r.flags |= kFrameIdentified;
      if (value != -1) {
        r.value = uint64_t(value) - code_start(f);
        r.flags |= kFrameOffset;
      }
      if (out != 0) add_unsubsumed_hit(&r, out, s.thread_block);
      int32_t closure = -1;
      if (header_flags(object_words(f)[0]) & kClosureTemplate) closure = add_closure_hit(frame);
      if (closure >= 0) {
        r.code = closure;
        r.flags |= kFrameClosure;
      } else {
        r.code = int32_t(uint32_t(object_words(f)[2] >> 32));
      }
    }
  }
  if (r.flags == 0) {
    r.value = pc;
    r.code = -1;
    r.flags = kFrameRaw;
  }
  return r;
}

}  // namespace

// A function object a frame may name: in the heap or among the static
// function objects, of type function and usable, with a code vector that
// holds its entry (or entered through the wrapper entry).
ZYL_PROFILER_ENTRY int valid_function_object(lisp_obj f) {
  if (tag_of(f) != TAG_OTHER) return 0;
  uint64_t start = object_start(f);
  if (!in_static_functions(start) && value_verify(f, int(InScavenge)) < 7) return 0;
  uint64_t* w = object_words(f);
  if (header_type(w[0]) != TYPE_FUNCTION || (header_flags(w[0]) & kNotUsable)) return 0;
  if (tag_of(w[4]) != TAG_OTHER) return 0;
  uint64_t code = object_start(w[4]);
  return w[1] == cell(GC_FWRAP_START) || (w[1] >= code - 2 && w[1] <= code + 0x20000) ? 1 : 0;
}

ZYL_PROFILER_ENTRY int in_symbol_trampoline(uint64_t a, uint64_t tb) {
  if (tb == 0) return 0;
  uint64_t low = tb + THREAD_BLOCK_TRAMPOLINE_COPY_OFFSET;
  if (a < low || a >= low + THREAD_BLOCK_TRAMPOLINE_COPY_SIZE) return 0;
  return a < tb + 8 ? 1 : 2;
}

ZYL_PROFILER_ENTRY int64_t function_object_subsumes_address(lisp_obj f, uint64_t a, uint64_t* out, uint64_t tb) {
  uint64_t low, high;
  code_range(f, &low, &high);
  if (a >= low && a < high) return int64_t(a);
  if (out != nullptr && (in_runtime(a) || in_malloc_heap(a) || in_symbol_trampoline(a, tb))) {
    *out = a;
    return -1;
  }
  return 0;
}

ZYL_PROFILER_ENTRY void add_unsubsumed_hit(frame_record* r, uint64_t a, uint64_t tb) {
  if (in_symbol_trampoline(a, tb)) {
    r->value = a - (tb + THREAD_BLOCK_TRAMPOLINE_COPY_OFFSET);
    r->flags |= kFrameTrampoline | kFrameOffset;
    r->trampoline_kind = uint8_t(fixnum_value(cell(GC_TRAMP_KIND)));
  } else {
    r->value = a;
    r->flags |= kFrameUnsubsumed;
  }
}

ZYL_PROFILER_ENTRY uint64_t get_unlinked_retaddress(uint64_t frame, lisp_obj thread) {
  uint64_t tb = thread_block_of(threadctl_from_object(thread));
  uint64_t g = caller_of(tb, frame);
  return g == frame || g == 0 ? 0 : word(g - 8);
}

ZYL_PROFILER_ENTRY int is_bottom_of_stack(const frame_record* r, uint64_t scratch, uint64_t stack_base) {
  bool known = (r->flags & (kFrameIdentified | kFrameOffset)) || r->value > start_return_addr;
  if (!known || r->frame == 0) return 1;
  if (r->frame == scratch) return 0;
  return r->frame + 16 <= stack_base && word(r->frame) >= r->frame ? 0 : 1;
}

frame_record profiled_stack::first() { return fill_frame(*this, raw_sp, start_frame, start_pc); }

frame_record profiled_stack::next(const frame_record& r) {
  uint64_t caller = word(r.frame);
  // A link that does not lead outward within the stack ends the walk (the
  // scratch frame, outside the stack, leads to the stack at or above sp).
  uint64_t inner = r.frame == scratch ? raw_sp - 1 : r.frame;
  if (caller <= inner || caller + 16 > stack_base) return frame_record{0, 0, -1, 0, 0};
  uint64_t pc = word(caller - 8);
  if (pc == 0) drbreak();
  return fill_frame(*this, r.frame, caller, pc);
}

bool profiled_stack::bottom(const frame_record& r) { return is_bottom_of_stack(&r, scratch, stack_base) != 0; }

bool get_current_frame_ptr(uint64_t tb, uint64_t stack_base, uint64_t* scratch_words, const CONTEXT* c,
                           profiled_stack* s) {
  int64_t clink = std::atomic_ref<int64_t>(threadctl_from_block(tb)->clink).load(std::memory_order_relaxed);
  if (!clink_has_lisp_stack(uint64_t(clink))) return false;
  uint64_t pc = c->Rip, raw = c->Rsp, sp = (raw + 15) & ~uint64_t(15);
  if (raw == 0 || sp + 16 > stack_base) return false;
  s->thread_block = tb;
  s->stack_base = stack_base;
  s->raw_sp = raw;
  s->scratch = reinterpret_cast<uint64_t>(scratch_words);
  s->start_pc = pc;
  auto check = [&](uint64_t address, uint64_t frame) {
    return prelink_other_stack(tb, frame, address, nilval) == 0;
  };
  auto start = [&](uint64_t frame) {
    s->start_frame = frame;
    return true;
  };
  uint64_t record = uint64_t(clink);
  // In native code called from Lisp: from the frame that made the call.
  if (word(record + CCR_REENTRY_OFFSET) == 0 && !in_lisp_heap(pc) && !in_malloc_heap(pc) && !in_pure_code(pc)) {
    uint64_t frame = word(record + CCR_LISP_SP_OFFSET);
    if (frame == 0 || frame + 16 > stack_base) return false;
    return check(pc, frame) && start(frame);
  }
  lisp_obj slot = word(sp + FRAME_FUNCTION_OFFSET);
  bool slot_valid = valid_function_object(slot) != 0;
  // Its frame made: the function in the frame at sp runs.
  if (slot_valid && subsumes_running(slot, pc, tb, 1)) return check(pc, sp) && start(sp);
  lisp_obj running = c->R14;
  bool running_valid = valid_function_object(running) != 0;
  // Its frame not yet made (or a leaf that makes none): the caller's frame
  // and a scratch frame naming the running function.
  if (running_valid && subsumes_running(running, pc, tb, 2)) {
    uint64_t r = raw != sp ? word(raw) : 0, f = sp;
    if (!(slot_valid && strictly(slot, r))) {
      uint64_t g = caller_of(tb, sp);
      if (g == sp || g + 16 > stack_base) return false;
      r = word(g - 8);
      lisp_obj w1 = word(g + FRAME_FUNCTION_OFFSET);
      if (is_frame_marker(w1) || (valid_function_object(w1) && strictly(w1, r))) f = g;
    }
    if (!check(r, f)) return false;
    scratch_words[0] = f;
    scratch_words[1] = running;
    return start(s->scratch);
  }
  // Leaving a function: its return address is on top of the stack.
  if (running_valid && at_return_instruction(pc) && strictly(running, word(raw)))
    return check(word(raw), sp) && start(sp);
  // A runtime routine whose frame carries a marker: the register alone may
  // hold anything in native code, so the frame at sp must carry the same
  // valid marker before its links are followed (and pre-linked).
  if (frame_marker_valid(running) && word(sp + FRAME_FUNCTION_OFFSET) == running && caller_of(tb, sp) > sp)
    return check(0, raw) && start(sp);
  // Anywhere else: the pc alone, raw. The raw stack pointer is no frame:
  // neither pre-linked (that would write into native frames) nor walked.
  scratch_words[0] = 0;
  scratch_words[1] = 0;
  return start(s->scratch);
}
