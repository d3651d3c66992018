// Faults: hardware faults and trap bytes reach vectored exception handlers as
// exception records with the faulting thread's register context.
//
// Invariants:
// - SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP are caught on the faulting
//   thread's alternate signal stack (platform_thread_attach installs it; the
//   main thread gets one when the first handler is added), turned into an
//   EXCEPTION_RECORD and a CONTEXT (CONTEXT_FULL, with FPU state), and offered
//   to the handlers in the order they were added (first = TRUE puts a handler
//   in front).
// - A handler returning EXCEPTION_CONTINUE_EXECUTION resumes the thread at
//   the context it leaves behind (registers, flags and FPU state written back
//   into the signal frame). When every handler returns
//   EXCEPTION_CONTINUE_SEARCH, the signal goes to the handler installed
//   before ours (or takes the default action).
// - int3 (0xCC) is reported as EXCEPTION_BREAKPOINT with ExceptionAddress and
//   Rip at the int3 byte itself, not after it; resuming without editing Rip
//   runs the int3 again. Any invalid opcode (ud2, the one-byte opcodes that
//   64-bit mode refuses) is EXCEPTION_ILLEGAL_INSTRUCTION at the opcode.
// - Access violations carry ExceptionInformation[0] = EXCEPTION_READ_FAULT,
//   EXCEPTION_WRITE_FAULT or EXCEPTION_EXECUTE_FAULT and [1] = the data
//   address; a general-protection fault (e.g. int n, a non-canonical
//   address) reports the address as all ones, since the host gives none.
// - Handlers run inside a signal handler: they may read and edit the context
//   and the faulting thread's own state, and must not take locks the faulting
//   code might hold.
#pragma once
#include "platform/win32_base.h"
#include "platform/win32_context.h"

#define EXCEPTION_MAXIMUM_PARAMETERS 15

// Exception codes.
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_DATATYPE_MISALIGNMENT 0x80000002u
#define EXCEPTION_BREAKPOINT 0x80000003u
#define EXCEPTION_SINGLE_STEP 0x80000004u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_FLT_DENORMAL_OPERAND 0xC000008Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INEXACT_RESULT 0xC000008Fu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_FLT_STACK_CHECK 0xC0000092u
#define EXCEPTION_FLT_UNDERFLOW 0xC0000093u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define EXCEPTION_PRIV_INSTRUCTION 0xC0000096u
#define EXCEPTION_STACK_OVERFLOW 0xC00000FDu
#define STATUS_CONTROL_C_EXIT 0xC000013Au

// ExceptionInformation[0] of an access violation.
#define EXCEPTION_READ_FAULT 0
#define EXCEPTION_WRITE_FAULT 1
#define EXCEPTION_EXECUTE_FAULT 8

// Handler results.
#define EXCEPTION_CONTINUE_EXECUTION (-1)
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_EXECUTE_HANDLER 1

#define EXCEPTION_NONCONTINUABLE 0x1u

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  LPVOID ExceptionAddress;  // the faulting instruction
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
typedef EXCEPTION_RECORD* PEXCEPTION_RECORD;
static_assert(sizeof(EXCEPTION_RECORD) == 152);

struct EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
};
typedef EXCEPTION_POINTERS* PEXCEPTION_POINTERS;

typedef LONG (*PVECTORED_EXCEPTION_HANDLER)(PEXCEPTION_POINTERS info);

// Adds a handler (first != 0: before all others) and returns a cookie for
// RemoveVectoredExceptionHandler, or NULL. The first call installs the
// signal handlers, keeping the ones found for chaining.
ZYL_PLATFORM_API LPVOID AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler);
// Returns 1 when the cookie named an installed handler, else 0.
ZYL_PLATFORM_API ULONG RemoveVectoredExceptionHandler(LPVOID cookie);

// Prepares the calling thread for faults: an alternate signal stack of its
// own (kept until platform_thread_detach). Every thread that may fault must
// call it once; CreateThread does so for its threads. Idempotent.
ZYL_PLATFORM_API BOOL platform_thread_attach(void);
// Releases what platform_thread_attach set up; called on the thread itself
// as it ends.
ZYL_PLATFORM_API void platform_thread_detach(void);
