// Conversion between the CONTEXT record and a signal handler's ucontext_t.
//
// Invariants:
// - Only the groups named by the flags are read or written; the others keep
//   whatever the destination held.
// - Writing the floating-point group back also marks the x87 and SSE
//   components as present in the signal frame's XSAVE header, so that edits
//   of registers that were in their initial state are not dropped by the
//   kernel on return.
// - Everything here is async-signal-safe (plain copies).
#include <signal.h>
#include <ucontext.h>

#include <cstring>

#include "platform/win32_context.h"

namespace {

constexpr uint32_t kFpXstateMagic1 = 0x46505853;  // marks an XSAVE-extended frame
constexpr size_t kFxsaveSize = 512;
constexpr size_t kSwReservedOffset = 464;          // software bytes inside the FXSAVE image

struct FpxSwBytes {
  uint32_t magic1;
  uint32_t extended_size;
  uint64_t xfeatures;
  uint32_t xstate_size;
  uint32_t padding[7];
};

}  // namespace

ZYL_PLATFORM_API void platform_context_from_ucontext(CONTEXT* c, const void* ucontext, DWORD flags) {
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  const greg_t* g = uc->uc_mcontext.gregs;
  c->ContextFlags = flags;
  if ((flags & CONTEXT_CONTROL) == CONTEXT_CONTROL) {
    c->Rip = g[REG_RIP];
    c->Rsp = g[REG_RSP];
    c->EFlags = static_cast<DWORD>(g[REG_EFL]);
    c->SegCs = static_cast<WORD>(g[REG_CSGSFS] & 0xffff);
    c->SegSs = 0x2b;
  }
  if ((flags & CONTEXT_INTEGER) == CONTEXT_INTEGER) {
    c->Rax = g[REG_RAX];
    c->Rcx = g[REG_RCX];
    c->Rdx = g[REG_RDX];
    c->Rbx = g[REG_RBX];
    c->Rbp = g[REG_RBP];
    c->Rsi = g[REG_RSI];
    c->Rdi = g[REG_RDI];
    c->R8 = g[REG_R8];
    c->R9 = g[REG_R9];
    c->R10 = g[REG_R10];
    c->R11 = g[REG_R11];
    c->R12 = g[REG_R12];
    c->R13 = g[REG_R13];
    c->R14 = g[REG_R14];
    c->R15 = g[REG_R15];
  }
  if ((flags & CONTEXT_SEGMENTS) == CONTEXT_SEGMENTS) {
    c->SegGs = static_cast<WORD>((g[REG_CSGSFS] >> 16) & 0xffff);
    c->SegFs = static_cast<WORD>((g[REG_CSGSFS] >> 32) & 0xffff);
    c->SegDs = c->SegEs = 0;
  }
  if ((flags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT) {
    if (uc->uc_mcontext.fpregs != nullptr) {
      std::memcpy(&c->FltSave, uc->uc_mcontext.fpregs, kFxsaveSize);
      c->MxCsr = c->FltSave.MxCsr;
    } else {
      std::memset(&c->FltSave, 0, sizeof c->FltSave);
      c->MxCsr = 0x1f80;
    }
  }
}

ZYL_PLATFORM_API void platform_context_to_ucontext(void* ucontext, const CONTEXT* c) {
  auto* uc = static_cast<ucontext_t*>(ucontext);
  greg_t* g = uc->uc_mcontext.gregs;
  DWORD flags = c->ContextFlags;
  if ((flags & CONTEXT_CONTROL) == CONTEXT_CONTROL) {
    g[REG_RIP] = static_cast<greg_t>(c->Rip);
    g[REG_RSP] = static_cast<greg_t>(c->Rsp);
    g[REG_EFL] = static_cast<greg_t>(c->EFlags);
  }
  if ((flags & CONTEXT_INTEGER) == CONTEXT_INTEGER) {
    g[REG_RAX] = static_cast<greg_t>(c->Rax);
    g[REG_RCX] = static_cast<greg_t>(c->Rcx);
    g[REG_RDX] = static_cast<greg_t>(c->Rdx);
    g[REG_RBX] = static_cast<greg_t>(c->Rbx);
    g[REG_RBP] = static_cast<greg_t>(c->Rbp);
    g[REG_RSI] = static_cast<greg_t>(c->Rsi);
    g[REG_RDI] = static_cast<greg_t>(c->Rdi);
    g[REG_R8] = static_cast<greg_t>(c->R8);
    g[REG_R9] = static_cast<greg_t>(c->R9);
    g[REG_R10] = static_cast<greg_t>(c->R10);
    g[REG_R11] = static_cast<greg_t>(c->R11);
    g[REG_R12] = static_cast<greg_t>(c->R12);
    g[REG_R13] = static_cast<greg_t>(c->R13);
    g[REG_R14] = static_cast<greg_t>(c->R14);
    g[REG_R15] = static_cast<greg_t>(c->R15);
  }
  if ((flags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT && uc->uc_mcontext.fpregs != nullptr) {
    auto* image = reinterpret_cast<unsigned char*>(uc->uc_mcontext.fpregs);
    // MxCsr is kept in two places in the record; the separate field wins.
    XMM_SAVE_AREA32 fx = c->FltSave;
    fx.MxCsr = c->MxCsr;
    // Keep the kernel's software bytes: they describe the frame's XSAVE area.
    std::memcpy(image, &fx, kSwReservedOffset);
    FpxSwBytes sw;
    std::memcpy(&sw, image + kSwReservedOffset, sizeof sw);
    if (sw.magic1 == kFpXstateMagic1 && sw.extended_size > kFxsaveSize + 64) {
      uint64_t xstate_bv;
      std::memcpy(&xstate_bv, image + kFxsaveSize, sizeof xstate_bv);
      xstate_bv |= 3;  // x87 and SSE state present
      std::memcpy(image + kFxsaveSize, &xstate_bv, sizeof xstate_bv);
    }
  }
}
