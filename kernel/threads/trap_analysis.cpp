// The trap analysis: classifies every processor exception, decides whether
// it belongs to Lisp code, decodes the trap byte and redirects the faulting
// thread's context to its handler after storing the resume state in the
// thread block's trap words.
//
// Invariants:
// - Runs inside the platform's signal handler on the faulting thread: it
//   reads only the faulting thread's own state and the code bytes at a pc
//   that lies in Lisp code, takes no lock and never allocates.
// - A fault it declines (not one of the four codes, no thread block, a
//   thread that never entered Lisp, pass_on_unhandled_exceptions) goes on to
//   the handlers behind it and then to the one installed before the kernel's:
//   a declined fault is never marked handled with its context unchanged.
// - inhibitprof is 1 while an exception is analysed and restored after.
#include "kernel/threads/trap_analysis.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "global_table.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_registry.h"
#include "kernel/threads/trap_decode.h"
#include "kernel/threads/trap_words.h"
#include "kernel/threads/native_redirect.h"
#include "platform/win32_threads.h"

extern "C" {
void handle_saving_context(void);
void argerr(void);
void stack_ov(void);
void lisp_breakpoint(void);
void unbound(void);
void ffunbound(void);
void unordered(void);
void get_frameptr(void);
void end_of_smp_runtime(void);
void zyl_probe_return(void);
void handle_sig_from_c(void);
void handle_sig_from_c_leaf(void);

int32_t probing_stack_execution = 0, disallow_mapping = 0, dep_style_pll = 0;
// The pure library's code, set when one is mapped.
__attribute__((weak)) uint64_t zyl_pll = 0;
__attribute__((weak)) uint64_t zyl_pllend = 0;

__attribute__((noinline)) uint64_t segv_bpt(uint64_t, CONTEXT* c) {
  asm volatile("" ::"r"(c) : "memory");
  return 0;
}
__attribute__((noinline)) CONTEXT* unregistered_segv_bpt(uint64_t, CONTEXT* c) {
  asm volatile("" ::"r"(c) : "memory");
  return c;
}
}

namespace {
uint64_t kernel_text_begin = 0, kernel_text_end = 0;
uint64_t platform_text_begin = 0, platform_text_end = 0;
}  // namespace

namespace trap {

// The kernel library's executable segment, outside the runtime range.
bool in_kernel_text(uint64_t pc) {
  if (pc >= reinterpret_cast<uint64_t>(&get_frameptr) && pc < reinterpret_cast<uint64_t>(&end_of_smp_runtime))
    return false;
  return pc >= kernel_text_begin && pc < kernel_text_end;
}

// The executable PT_LOAD segment of the module that holds symbol.
bool text_segment_of(const void* symbol, uint64_t& lo, uint64_t& hi) {
  Dl_info info{};
  if (!dladdr(symbol, &info)) return false;
  struct search {
    const void* base;
    uint64_t at, lo, hi;
    bool found;
  } s{info.dli_fbase, reinterpret_cast<uint64_t>(symbol), 0, 0, false};
  dl_iterate_phdr(
      [](dl_phdr_info* p, size_t, void* arg) {
        auto* s = static_cast<search*>(arg);
        for (int i = 0; i < p->dlpi_phnum; ++i) {
          const auto& h = p->dlpi_phdr[i];
          uint64_t lo = p->dlpi_addr + h.p_vaddr, hi = lo + h.p_memsz;
          if (h.p_type == PT_LOAD && (h.p_flags & PF_X) && s->at >= lo && s->at < hi) {
            s->lo = lo;
            s->hi = hi;
            s->found = true;
            return 1;
          }
        }
        return 0;
      },
      &s);
  lo = s.lo;
  hi = s.hi;
  return s.found;
}

bool in_platform_text(uint64_t pc) { return pc >= platform_text_begin && pc < platform_text_end; }

bool in_runtime_range(uint64_t pc) {
  return pc >= reinterpret_cast<uint64_t>(&get_frameptr) && pc < reinterpret_cast<uint64_t>(&end_of_smp_runtime);
}

void find_kernel_text() {
  text_segment_of(reinterpret_cast<const void*>(&find_kernel_text), kernel_text_begin, kernel_text_end);
  text_segment_of(reinterpret_cast<const void*>(&SuspendThread), platform_text_begin, platform_text_end);
}

bool in_lisp_code(uint64_t pc, uint64_t block) {
  if (pc >= GsOldAreas && pc < GsNewTop) return true;
  if (zyl_pll && zyl_pllend && pc >= zyl_pll && pc < zyl_pllend) return true;
  if (pc >= reinterpret_cast<uint64_t>(&get_frameptr) && pc < reinterpret_cast<uint64_t>(&end_of_smp_runtime))
    return true;
  return block && pc + 0x100 >= block && pc < block + 0x100;
}

}  // namespace trap

namespace {

lisp_obj fixnum(int64_t n) { return lisp::make_fixnum(n); }

// A fault in the kernel's own C++ code would be thrown as a Lisp condition
// past frames that may hold a kernel lock (the registry mutex among them):
// debug and stress builds report it and end instead.
#if !defined(NDEBUG) || defined(ZYL_STRESS)
constexpr bool kReportKernelFaults = true;
#else
constexpr bool kReportKernelFaults = false;
#endif

[[noreturn]] void report_kernel_fault(const CONTEXT* c) {
  char text[96] = "Fault in kernel code at 0x";
  size_t n = std::strlen(text);
  for (int shift = 60; shift >= 0; shift -= 4) text[n++] = "0123456789abcdef"[(c->Rip >> shift) & 15];
  text[n++] = '\n';
  ssize_t ignored = write(2, text, n);
  (void)ignored;
  _exit(70);
}

void store_words(trap_words& tw, uint64_t kind, uint64_t code, uint64_t datum) {
  tw.kind = kind;
  tw.code = code;
  tw.datum = datum;
}

// The saved registers of a context by their encoding (rsp's place unused).
void registers_of(const CONTEXT* c, uint64_t regs[16]) {
  const DWORD64 v[16] = {c->Rax, c->Rcx, c->Rdx, c->Rbx, c->Rsp, c->Rbp, c->Rsi, c->Rdi,
                         c->R8,  c->R9,  c->R10, c->R11, c->R12, c->R13, c->R14, c->R15};
  std::memcpy(regs, v, sizeof v);
}

// Decides the handler of a trap in Lisp code (the thread runs Lisp).
void lisp_trap(threadctl* r, int cls, EXCEPTION_RECORD* info, CONTEXT* c) {
  trap_words& tw = trap_words_of(r);
  const uint64_t pc = c->Rip, R = c->Rsp;
  tw.resume_sp = R;
  lisp_obj flag = trap::frame_flag(c);
  void (*handler)(void) = nullptr;
  bool with_kind = false;
  uint64_t kind = TRAP_KIND_SIGNAL, code = fixnum(cls), datum = nilval - GC_T_SYMBOL_REF;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pc);
  if (cls == trap::CLASS_TRAP_BYTE) {
    switch (*p) {
      case 0x06:
        handler = argerr;
        break;
      case 0x07:
        handler = handle_saving_context;
        with_kind = true;
        kind = TRAP_KIND_INTERNAL_ERROR;
        code = fixnum(25);
        datum = (c->Rax & 15) == 0 ? c->Rax + lisp::TAG_SYMBOL : c->Rax;
        break;
      case 0x0E:
        handler = lisp_breakpoint;
        flag = nilval;
        break;
      case 0x16:
        handler = unbound;
        tw.skip = 1;
        break;
      case 0x1E: {
        uint64_t limit = r->stack_limit;
        r->stack_limit = (limit < R ? limit : R) - 0xA000;
        handler = stack_ov;
        break;
      }
      case 0x1F:
        handler = ffunbound;
        tw.skip = 1;
        break;
      case 0x27:
      case 0x37: {
        uint64_t regs[16];
        registers_of(c, regs);
        trap::wrong_type wt;
        if (trap::decode_wrong_type(*p, p + 1, regs, &wt)) {
          handler = handle_saving_context;
          with_kind = true;
          kind = TRAP_KIND_INTERNAL_ERROR;
          code = fixnum(int64_t(wt.code));
          datum = wt.datum;
        } else {
          code = fixnum(4);
        }
        break;
      }
      case 0x2F:
        handler = unordered;
        tw.skip = 1;
        break;
      case 0x3F:
        handler = lisp_breakpoint;
        if (p[1] == 0x89 && p[2] == 0x74 && p[3] == 0x24 && p[4] == 0x08 && trap::contains_pc(c->R14, pc)) {
          // The replaced instruction (mov [rsp + 8], r14) is done here.
          *reinterpret_cast<uint64_t*>(R + 8) = c->R14;
          flag = nilval - GC_T_SYMBOL_REF;
        }
        break;
      default:
        segv_bpt(1, c);
        code = fixnum(4);
        break;
    }
  } else if (cls == trap::CLASS_SEGV) {
    segv_bpt(2, c);
    if (info && info->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && info->ExceptionInformation[1] != 0) {
      uint64_t address = info->ExceptionInformation[1];
      datum = address;
      if (address > zyl_pll && address < zyl_pllend) {
        handler = handle_saving_context;
        with_kind = true;
        kind = TRAP_KIND_PURE_WRITE;
        code = address;
      }
    }
  }
  tw.frame_flag = flag;
  if (flag != nilval && (R & 15) != 0) c->Rsp = R - 8;
  if (!handler) {
    handler = handle_saving_context;
    with_kind = true;
    kind = TRAP_KIND_SIGNAL;
  }
  if (with_kind) store_words(tw, kind, code, datum);
  c->Rip = reinterpret_cast<DWORD64>(handler);
}

// A fault of native code on a Lisp thread (no re-entry into Lisp, or a leaf
// routine): continued in handle_sig_from_c(_leaf) below the native code's
// red zone. A thread that never entered Lisp, or a world without a
// synchronous-signal function, has nobody to take it: passed on.
bool native_fault(threadctl* r, int cls, CONTEXT* c) {
  if (r->clink == 0 || r->clink == -1) return false;
  if (kReportKernelFaults && trap::in_kernel_text(c->Rip)) report_kernel_fault(c);
  lisp_obj sym = lisp::global_cell(nilval, GC_SYNCHRONOUS_SIGNAL_SYMBOL);
  if (lisp::tag_of(sym) != lisp::TAG_SYMBOL || sym == nilval) return false;
  trap_words_of(r).kind = fixnum(cls);
  redirect_native(c, r->c_leaf != nilval ? &handle_sig_from_c_leaf : &handle_sig_from_c);
  return true;
}

}  // namespace

extern "C" {

int zyl_trap_check(int cls, uint64_t pc) { return trap::trap_check(cls, reinterpret_cast<const uint8_t*>(pc)); }

// False when the fault is left to the handlers behind this one.
static bool syncsig1x_taken(int cls, EXCEPTION_RECORD* info, CONTEXT* c) {
  uint64_t block = get_tls_thread();
  if (!block) {
    unregistered_segv_bpt(3, c);
    return false;
  }
  threadctl* r = threadctl_from_block(block);
  if (!trap::runs_lisp(r)) return native_fault(r, cls, c);
  if (cls == trap::CLASS_TRAP_BYTE && *reinterpret_cast<const uint8_t*>(c->Rip) == 0x17) {
    trap::take_poll(r, c);
    return true;
  }
  trap_words& tw = trap_words_of(r);
  tw.resume = c->Rip;
  tw.skip = 0;
  lisp_trap(r, cls, info, c);
  return true;
}

void syncsig1x(int cls, EXCEPTION_RECORD* info, CONTEXT* c) { syncsig1x_taken(cls, info, c); }

int zyl_analyze_exception(uint32_t code, CONTEXT* c, EXCEPTION_RECORD*, EXCEPTION_RECORD* info, uint64_t pc) {
  int64_t old = inhibitprof;
  inhibitprof = 1;
  int cls = 0;
  int result = EXCEPTION_CONTINUE_SEARCH;
  switch (code) {
    case EXCEPTION_DATATYPE_MISALIGNMENT: cls = trap::CLASS_SEGV; break;
    case EXCEPTION_ACCESS_VIOLATION: cls = trap::CLASS_TRAP_FORM; break;
    case EXCEPTION_ILLEGAL_INSTRUCTION: cls = trap::CLASS_TRAP_BYTE; break;
    default: break;
  }
  if (cls == trap::CLASS_TRAP_FORM && probing_stack_execution) {
    // The stack is not executable: return from the probe's call.
    c->Rip = reinterpret_cast<DWORD64>(&zyl_probe_return);
    probing_stack_execution = 0;
    disallow_mapping = 1;
    dep_style_pll = 1;
    result = EXCEPTION_CONTINUE_EXECUTION;
  } else if (cls != 0) {
    uint64_t block = get_tls_thread();
    // An execution fault at pc has no byte to read there.
    bool pc_unreadable = code == EXCEPTION_ACCESS_VIOLATION && info &&
                         info->ExceptionInformation[0] == EXCEPTION_EXECUTE_FAULT;
    if (!pc_unreadable && trap::in_lisp_code(pc, block) && zyl_trap_check(cls, pc)) {
      if (syncsig1x_taken(cls, info, c)) result = EXCEPTION_CONTINUE_EXECUTION;
    } else if (!pass_on_unhandled_exceptions && syncsig1x_taken(trap::CLASS_SEGV, info, c)) {
      result = EXCEPTION_CONTINUE_EXECUTION;
    }
  }
  inhibitprof = old;
  return result;
}

LONG lisp_vectored_handler(PEXCEPTION_POINTERS e) {
  EXCEPTION_RECORD* rec = e->ExceptionRecord;
  return zyl_analyze_exception(rec->ExceptionCode, e->ContextRecord, rec, rec, e->ContextRecord->Rip);
}

}  // extern "C"
