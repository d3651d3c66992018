// The register context of a thread, as fault handlers and thread suspension
// see it: the host's 64-bit CONTEXT record, with its field order and offsets,
// filled from and written back to a Linux ucontext_t by the platform layer.
//
// Invariants:
// - Layout is fixed (offsets asserted below); kernel code and assembly may
//   read it by offset.
// - ContextFlags says which groups were read and which a Set... call writes.
// - FltSave holds the FXSAVE image (x87, MXCSR, XMM0-15), 16-byte aligned.
#pragma once
#include "platform/win32_base.h"

#define CONTEXT_AMD64 0x00100000u
#define CONTEXT_CONTROL (CONTEXT_AMD64 | 0x1u)          // Rip, Rsp, SegCs, SegSs, EFlags
#define CONTEXT_INTEGER (CONTEXT_AMD64 | 0x2u)          // Rax..R15 but Rsp
#define CONTEXT_SEGMENTS (CONTEXT_AMD64 | 0x4u)
#define CONTEXT_FLOATING_POINT (CONTEXT_AMD64 | 0x8u)   // FltSave, MxCsr
#define CONTEXT_DEBUG_REGISTERS (CONTEXT_AMD64 | 0x10u)
#define CONTEXT_FULL (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT)
#define CONTEXT_ALL (CONTEXT_FULL | CONTEXT_SEGMENTS | CONTEXT_DEBUG_REGISTERS)

struct alignas(16) M128A {
  ULONGLONG Low;
  LONGLONG High;
};

struct alignas(16) XMM_SAVE_AREA32 {
  WORD ControlWord;
  WORD StatusWord;
  BYTE TagWord;
  BYTE Reserved1;
  WORD ErrorOpcode;
  DWORD ErrorOffset;
  WORD ErrorSelector;
  WORD Reserved2;
  DWORD DataOffset;
  WORD DataSelector;
  WORD Reserved3;
  DWORD MxCsr;
  DWORD MxCsr_Mask;
  M128A FloatRegisters[8];
  M128A XmmRegisters[16];
  BYTE Reserved4[96];
};
static_assert(sizeof(XMM_SAVE_AREA32) == 512);

struct alignas(16) CONTEXT {
  DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  DWORD EFlags;
  DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
  DWORD64 Rip;
  XMM_SAVE_AREA32 FltSave;
  M128A VectorRegister[26];
  DWORD64 VectorControl;
  DWORD64 DebugControl;
  DWORD64 LastBranchToRip;
  DWORD64 LastBranchFromRip;
  DWORD64 LastExceptionToRip;
  DWORD64 LastExceptionFromRip;
};
typedef CONTEXT* PCONTEXT;

#define CONTEXT_CONTEXTFLAGS_OFFSET 0x30
#define CONTEXT_EFLAGS_OFFSET 0x44
#define CONTEXT_RAX_OFFSET 0x78
#define CONTEXT_RCX_OFFSET 0x80
#define CONTEXT_RDX_OFFSET 0x88
#define CONTEXT_RBX_OFFSET 0x90
#define CONTEXT_RSP_OFFSET 0x98
#define CONTEXT_RBP_OFFSET 0xa0
#define CONTEXT_RSI_OFFSET 0xa8
#define CONTEXT_RDI_OFFSET 0xb0
#define CONTEXT_R8_OFFSET 0xb8
#define CONTEXT_R15_OFFSET 0xf0
#define CONTEXT_RIP_OFFSET 0xf8
#define CONTEXT_FLTSAVE_OFFSET 0x100
#define CONTEXT_SIZE 0x4d0

static_assert(std::is_standard_layout_v<CONTEXT>);
static_assert(offsetof(CONTEXT, ContextFlags) == CONTEXT_CONTEXTFLAGS_OFFSET);
static_assert(offsetof(CONTEXT, EFlags) == CONTEXT_EFLAGS_OFFSET);
static_assert(offsetof(CONTEXT, Rax) == CONTEXT_RAX_OFFSET);
static_assert(offsetof(CONTEXT, Rcx) == CONTEXT_RCX_OFFSET);
static_assert(offsetof(CONTEXT, Rdx) == CONTEXT_RDX_OFFSET);
static_assert(offsetof(CONTEXT, Rbx) == CONTEXT_RBX_OFFSET);
static_assert(offsetof(CONTEXT, Rsp) == CONTEXT_RSP_OFFSET);
static_assert(offsetof(CONTEXT, Rbp) == CONTEXT_RBP_OFFSET);
static_assert(offsetof(CONTEXT, Rsi) == CONTEXT_RSI_OFFSET);
static_assert(offsetof(CONTEXT, Rdi) == CONTEXT_RDI_OFFSET);
static_assert(offsetof(CONTEXT, R8) == CONTEXT_R8_OFFSET);
static_assert(offsetof(CONTEXT, R15) == CONTEXT_R15_OFFSET);
static_assert(offsetof(CONTEXT, Rip) == CONTEXT_RIP_OFFSET);
static_assert(offsetof(CONTEXT, FltSave) == CONTEXT_FLTSAVE_OFFSET);
static_assert(sizeof(CONTEXT) == CONTEXT_SIZE);

// Conversion between a CONTEXT and the ucontext_t a signal handler receives
// (passed as void* so that callers need not include <ucontext.h>).
// platform_context_from_ucontext fills the groups named by flags (CONTEXT_FULL
// for all) and stores flags in ContextFlags; the FPU group copies the FXSAVE
// image. platform_context_to_ucontext writes back the groups named in the
// context's ContextFlags; the handler's return then resumes there.
// Both are async-signal-safe.
ZYL_PLATFORM_API void platform_context_from_ucontext(CONTEXT* context, const void* ucontext, DWORD flags);
ZYL_PLATFORM_API void platform_context_to_ucontext(void* ucontext, const CONTEXT* context);
