// trap_handler_body: the C++ side of the trap handlers (trap_handlers.S).
// It finds the interrupt frame through its caller's frame, calls the Lisp
// world and corrects the saved registers, flags or resume slot, which the
// handler's epilogue then restores.
//
// Invariants:
// - The trap words are read before any Lisp call: a trap inside the call
//   writes them again.
// - The saved registers are words of the interrupt frame, where the
//   collector finds and updates them: they are re-read after each Lisp call,
//   never held in C++ locals across one.
// - stack_ov resumes at the stack check of the trampoline that trapped (any
//   copy or kind of it), in both frame shapes, so that the check is made
//   again on the lowered limit with the registers the trampoline had; a
//   0x1E elsewhere restarts through the thread's own trampoline copy.
#include <cstring>

#include "global_table.h"
#include "kernel/calls/calls_cells.h"
#include "kernel/calls/native_entry.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/trap_analysis.h"
#include "kernel/threads/trap_decode.h"
#include "kernel/threads/trap_words.h"
#include "runtime_entry.h"
#include "type_table.h"

extern "C" lisp_obj unsigned_fixnum_or_bignum_value(uint64_t v);

namespace {

constexpr unsigned kArgumentCountErrorSymbol = 0x989;
constexpr unsigned kBreakpointFunctionSymbol = 0x1b1;
constexpr unsigned kUndefinedFunctionResolver = 0x359;
constexpr unsigned kMissingForeignFunctionHandler = 0x1d1;
constexpr unsigned kUndefinedFunctionMarker = 0x31;
constexpr uint8_t kUnboundCompareDisp = 0xBF;    // cmp reg, [r15 - 0x41]
constexpr uint8_t kUndefinedCompareDisp = 0xCF;  // cmp reg, [r15 - 0x31]

// The trampolines' stack check, cmp rsp, [rbx + 0x98], 14 bytes before
// their 0x1E (then the count store and ja +1).
constexpr uint8_t kTrampolineCheck[7] = {0x48, 0x3B, 0xA3, 0x98, 0x00, 0x00, 0x00};
constexpr uint64_t kTrampolineCheckToTrap = 14;

enum handler_number { SAVING_CONTEXT, ARGERR, STACK_OV, BREAKPOINT, UNBOUND, FFUNBOUND, UNORDERED };

// The interrupt frame seen from its link frame L (R - 0xd8 for the frame's
// own R): registers by encoding from R - 0x370, flags at R - 0x2f0, the
// FXSAVE image from R - 0x2e8, the resume slot at L - 8.
struct interrupt_state {
  uint64_t link;
  uint64_t R() const { return link + 0xd8; }
  uint64_t& reg(int n) const { return reinterpret_cast<uint64_t*>(R() - 0x370)[n]; }
  uint64_t& flags() const { return *reinterpret_cast<uint64_t*>(R() - 0x2f0); }
  uint64_t xmm_low(int n) const {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(R() - 0x2e8 + 0xa0 + 16 * n), 8);
    return v;
  }
  uint64_t& resume_slot() const { return *reinterpret_cast<uint64_t*>(link - 8); }
};

lisp_obj t_of(lisp_obj nil) { return nil - GC_T_SYMBOL_REF; }

lisp_obj call_symbol_cell(lisp_obj nil, unsigned cell, std::initializer_list<lisp_obj> args) {
  lisp_obj a[8];
  uint64_t n = 0;
  for (lisp_obj x : args) a[n++] = x;
  return zyl_call_lisp(lisp::global_cell(nil, cell), n, a, nullptr);
}

lisp_obj as_integer(uint64_t word) { return unsigned_fixnum_or_bignum_value(word); }

void saving_context(uint64_t block, lisp_obj nil, const trap_words& tw) {
  uint64_t kind = tw.kind, code = tw.code, datum = tw.datum;
  switch (kind) {
    case TRAP_KIND_SIGNAL:
      call_symbol_cell(nil, GC_SYNCHRONOUS_SIGNAL_SYMBOL, {code, datum == t_of(nil) ? datum : as_integer(datum)});
      break;
    case TRAP_KIND_INTERNAL_ERROR:
      raise_internal_error(block, InternalError(lisp::fixnum_value(code)), {datum});
      break;
    case TRAP_KIND_PURE_WRITE:
      raise_internal_error(block, InternalError(19), {as_integer(code)});
      break;
    default:
      break;
  }
}

void breakpoint(lisp_obj nil, const interrupt_state& s) {
  lisp_obj f = s.reg(14);
  uint64_t pc = s.resume_slot();
  if (trap::contains_pc(f, pc)) {
    call_symbol_cell(nil, kBreakpointFunctionSymbol,
                     {f, lisp::make_fixnum(int64_t(pc - lisp::object_words(f)[1])), nil});
  } else {
    call_symbol_cell(nil, kBreakpointFunctionSymbol,
                     {s.link, lisp::make_fixnum(int64_t(pc & 0xffffffffu)), nil,
                      lisp::make_fixnum(int64_t(pc >> 32))});
  }
}

void unbound_variable(uint64_t block, const interrupt_state& s, uint64_t skip) {
  uint64_t pc = s.resume_slot();
  lisp_obj datum = s.reg(0);
  if ((datum & 15) == 0) datum += lisp::TAG_SYMBOL;
  if (lisp::tag_of(datum) == lisp::TAG_SYMBOL && lisp::header_type(lisp::object_words(datum)[0]) == lisp::TYPE_LOCATIVE)
    datum = lisp::object_words(datum)[1];
  lisp_obj value = raise_internal_error(block, InternalError::UnboundVariable, {datum});
  int reg = trap::compared_register(reinterpret_cast<const uint8_t*>(pc), kUnboundCompareDisp);
  if (reg >= 0) s.reg(reg) = value;
  s.resume_slot() += skip;
}

void undefined_function(lisp_obj nil, const interrupt_state& s, uint64_t skip) {
  uint64_t pc = s.resume_slot();
  lisp_obj x = call_symbol_cell(nil, kUndefinedFunctionResolver, {s.reg(0)});
  uint64_t fn_word = *reinterpret_cast<uint64_t*>(x + 0x16);
  if (fn_word == lisp::global_cell(nil, kUndefinedFunctionMarker)) {
    s.reg(0) = x;  // rooted in the frame across the call
    call_symbol_cell(nil, kMissingForeignFunctionHandler, {*reinterpret_cast<uint64_t*>(x - 0xA), t_of(nil)});
    x = s.reg(0);
  }
  s.reg(0) = x;
  int reg = trap::compared_register(reinterpret_cast<const uint8_t*>(pc), kUndefinedCompareDisp);
  if (reg >= 0) s.reg(reg) = *reinterpret_cast<uint64_t*>(x + 0x16);
  s.resume_slot() += skip;
}

void unordered_compare(const interrupt_state& s, uint64_t skip) {
  uint64_t pc = s.resume_slot();
  trap::float_compare fc;
  if (trap::decode_float_compare(reinterpret_cast<const uint8_t*>(pc), &fc))
    s.flags() = trap::unordered_flags(s.flags(), trap::total_order(s.xmm_low(fc.first), s.xmm_low(fc.second), fc.dbl));
  s.resume_slot() += skip;
}

}  // namespace

extern "C" lisp_obj trap_handler_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  threadctl* r = threadctl_from_block(block);
  const trap_words tw = trap_words_of(r);
  interrupt_state s{*reinterpret_cast<uint64_t*>(f->link)};
  switch (lisp::fixnum_value(f->arg(0))) {
    case SAVING_CONTEXT:
      saving_context(block, nil, tw);
      break;
    case ARGERR:
      call_symbol_cell(nil, kArgumentCountErrorSymbol, {s.reg(5), s.reg(14), s.reg(0)});
      raise_internal_error(block, InternalError(22), {});
      break;
    case STACK_OV: {
      call_symbol_cell(nil, GC_SYNCHRONOUS_SIGNAL_SYMBOL, {lisp::make_fixnum(1000), t_of(nil)});
      uint64_t check = s.resume_slot() - kTrampolineCheckToTrap;
      s.resume_slot() =
          std::memcmp(reinterpret_cast<const void*>(check), kTrampolineCheck, sizeof kTrampolineCheck) == 0
              ? check
              : block;
      break;
    }
    case BREAKPOINT:
      breakpoint(nil, s);
      break;
    case UNBOUND:
      unbound_variable(block, s, tw.skip);
      break;
    case FFUNBOUND:
      undefined_function(nil, s, tw.skip);
      break;
    case UNORDERED:
      unordered_compare(s, tw.skip);
      break;
    default:
      break;
  }
  return nil;
}
