// The interrupt poll's trap: compiled code polls the low byte of its
// interrupt word with  cmp byte [rbx + 0x268], 0 / je +1 / 0x17,  and the
// byte 0x17, invalid in 64-bit mode, arrives here as an illegal instruction.
//
// Invariants:
// - Only a trap whose nine preceding bytes are that poll sequence, on a
//   thread with a thread block that runs Lisp code (its newest call record
//   re-entered Lisp, or the chain's bottom), is taken; anything else is left
//   to the other handlers.
// - The handler only records: it writes the thread's own trap words and
//   interrupt word and redirects the context. Deferred interrupts without a
//   waiting collection resume after the trap byte at once; otherwise the
//   thread continues in process_sig1 (interrupt_frame.S), on its own stack.
//   The general trap analysis (trap_analysis.cpp) stands behind it.
// - The trap words: +0x300 frame flag, +0x308 resume address, +0x310 skip,
//   +0x318 resume stack pointer (thread block offsets).
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/calls/frames.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_registry.h"
#include "kernel/threads/trap_analysis.h"
#include "kernel/threads/trap_words.h"
#include "lisp_frame.h"
#include "type_table.h"
#include "platform/win32.h"
#include "platform/win32_faults.h"

extern "C" {
void process_sig1(void);
uint64_t* symbol_locative(uint64_t symbol);
}

namespace {

constexpr uint8_t kPoll[9] = {0x80, 0xbb, 0x68, 0x02, 0x00, 0x00, 0x00, 0x74, 0x01};
constexpr uint8_t kPollTrap = 0x17;

}  // namespace

namespace trap {

bool runs_lisp(threadctl* r) {
  int64_t clink = r->clink;
  if (clink == 0 || clink == -1) return false;
  if (r->c_leaf != nilval) return false;
  return reinterpret_cast<uint64_t*>(clink)[1] != 0;
}

bool deferred() {
  lisp_obj sym = lisp::global_cell(nilval, GC_INTERRUPT_DEFERRAL_SYMBOL);
  if (lisp::tag_of(sym) != lisp::TAG_SYMBOL || sym == nilval) return false;
  // The global value may be set by another thread meanwhile.
  return std::atomic_ref<uint64_t>(*symbol_locative(sym)).load(std::memory_order_relaxed) != nilval;
}

// A function contains pc when pc lies in its code vector, or in as many
// bytes from its entry (a function whose code runs where it was loaded, as
// the kernel's static functions and the test world's do).
bool contains_pc(lisp_obj function, uint64_t pc) {
  if (func_subsumes_pc(nilval, function, pc) != nilval) return true;
  if (!lisp::otherp(function)) return false;
  uint64_t* fw = lisp::object_words(function);
  if (lisp::header_type(fw[0]) != lisp::TYPE_FUNCTION || !lisp::otherp(fw[4])) return false;
  uint64_t units = lisp::object_words(fw[4])[1];
  if (!lisp::fixnump(units)) return false;
  return pc >= fw[1] && pc < fw[1] + 2 * uint64_t(lisp::fixnum_value(units));
}

// The frame flag of the trap analysis: not nil when the word above R names
// the function that contains pc (its frame is at R), nil when the trap came
// between frames (R holds a return address).
lisp_obj frame_flag(const CONTEXT* c) {
  uint64_t R = c->Rsp;
  uint64_t w = *reinterpret_cast<uint64_t*>(R + ((R & 15) ? 0x10 : 8));
  lisp_obj t = nilval - 0x7e;
  uint64_t pc = c->Rip;
  if (is_frame_marker(w)) {
    uint64_t r14 = c->R14;
    if (is_frame_marker(r14) || !contains_pc(r14, pc)) return t;
  }
  return contains_pc(w, pc) ? t : nilval;
}

}  // namespace trap

namespace {

// The poll's first bytes may lie on the page before the trap byte's; the
// handler must not fault reading them (mincore is async-signal-safe).
bool readable_before(const uint8_t* pc) {
  uint64_t first = reinterpret_cast<uint64_t>(pc) - sizeof kPoll;
  uint64_t page = first & ~uint64_t{0xfff};
  if (page == (reinterpret_cast<uint64_t>(pc) & ~uint64_t{0xfff})) return true;
  unsigned char v;
  return mincore(reinterpret_cast<void*>(page), 0x1000, &v) == 0;
}

LONG poll_trap_handler(PEXCEPTION_POINTERS info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ILLEGAL_INSTRUCTION) return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT* c = info->ContextRecord;
  const uint8_t* pc = reinterpret_cast<const uint8_t*>(c->Rip);
  if (*pc != kPollTrap || !readable_before(pc) || std::memcmp(pc - sizeof kPoll, kPoll, sizeof kPoll) != 0)
    return EXCEPTION_CONTINUE_SEARCH;
  uint64_t block = get_tls_thread();
  if (!block || c->Rbx != block) return EXCEPTION_CONTINUE_SEARCH;
  threadctl* r = threadctl_from_block(block);
  if (!trap::runs_lisp(r)) return EXCEPTION_CONTINUE_SEARCH;
  trap::take_poll(r, c);
  return EXCEPTION_CONTINUE_EXECUTION;
}

std::once_flag installed;

}  // namespace

namespace trap {

void take_poll(threadctl* r, CONTEXT* c) {
  trap_words& tw = trap_words_of(r);
  if (deferred()) {
    std::atomic_ref<uint64_t>(r->interrupt_word).store(INTERRUPT_DEFERRED, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (std::atomic_ref<int64_t>(r->gcstate).load() != GCSTATE_BLOCKING_GC) {
      c->Rip += 1;
      return;
    }
  }
  uint64_t R = c->Rsp;
  tw.resume = c->Rip;
  tw.skip = 1;
  tw.resume_sp = R;
  tw.frame_flag = frame_flag(c);
  if (tw.frame_flag != nilval && (R & 15) != 0) c->Rsp = R - 8;
  c->Rip = reinterpret_cast<DWORD64>(&process_sig1);
}

}  // namespace trap

// The poll handler goes in front of the whole trap analysis: a poll is
// recognised by its own bytes wherever its code lies.
extern "C" void install_poll_trap_handler(void) {
  std::call_once(installed, [] {
    trap::find_kernel_text();
    AddVectoredExceptionHandler(1, lisp_vectored_handler);
    AddVectoredExceptionHandler(1, poll_trap_handler);
  });
}
