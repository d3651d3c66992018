// The trap analysis: every fault and trap byte of the process reaches
// lisp_vectored_handler first; those of Lisp code are turned into a handler
// entry (trap_handlers.S) on the faulting thread, the rest are passed on.
#pragma once
#include <cstdint>

#include "platform/win32.h"
#include "platform/win32_faults.h"
#include "threadctl.h"

extern "C" {
LONG lisp_vectored_handler(PEXCEPTION_POINTERS info);
int zyl_analyze_exception(uint32_t code, CONTEXT* context, EXCEPTION_RECORD* record, EXCEPTION_RECORD* info,
                          uint64_t pc);
int zyl_trap_check(int cls, uint64_t pc);
void syncsig1x(int cls, EXCEPTION_RECORD* info, CONTEXT* context);
uint64_t segv_bpt(uint64_t n, CONTEXT* context);
CONTEXT* unregistered_segv_bpt(uint64_t n, CONTEXT* context);
extern int32_t probing_stack_execution, disallow_mapping, dep_style_pll;
extern uint64_t zyl_pll, zyl_pllend;
}

namespace trap {
// Shared with the poll's own handler (poll_trap.cpp).
bool runs_lisp(threadctl* r);
bool deferred();
bool contains_pc(lisp_obj function, uint64_t pc);
lisp_obj frame_flag(const CONTEXT* c);
void take_poll(threadctl* r, CONTEXT* c);
// True when pc lies in Lisp code: the heap, the pure library, the runtime
// range or the thread record's trampoline copy.
bool in_lisp_code(uint64_t pc, uint64_t block);
// The kernel library's own code outside the runtime range; find_kernel_text
// (once, before the handler is installed) records it.
bool in_kernel_text(uint64_t pc);
// The platform library's code, and the kernel's runtime range.
bool in_platform_text(uint64_t pc);
bool in_runtime_range(uint64_t pc);
bool text_segment_of(const void* symbol, uint64_t& lo, uint64_t& hi);
void find_kernel_text();
}  // namespace trap
