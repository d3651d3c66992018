// The argument block a callback receives, and the thunk native code calls.
//
// Block (the address a foreign-callable function gets as its one argument):
//   block + 8i, i < 6    rdi, rsi, rdx, rcx, r8, r9 as the native caller left them
//   block + 0x30 + 8j    the caller's stack word j (its argument 7 on, in order)
//   block - 0x40 + 8k    xmm k, k < 8 (low 64 bits; a single in the low 32)
// lisp_addr_call builds it from the registers of a native call;
// foreign_callable_hook builds the same from Lisp arguments placed by
// System V rules (integers in the register words then stack words, floats in
// the xmm words then stack words, separate counters).
//
// Thunk (30 bytes of executable zylmalloc memory, written as 15 16-bit words):
//   0x00  48 8D 44 24 08          lea rax, [rsp + 8]   the caller's stack words
//   0x05  49 C7 C3 imm32          mov r11, index       sign-extended
//   0x0C  4C 8B 15 03 00 00 00    mov r10, [rip + 3]   the target below
//   0x13  49 FF E2                jmp r10
//   0x16  8-byte address          lisp_addr_call
#pragma once
#include <cstdint>

#include "callback_block_offsets.h"

inline constexpr int kCallbackStackWordsIndex = CB_STACK_WORDS_OFFSET / 8;
static_assert(kCallbackStackWordsIndex == CB_GPR_WORDS);
static_assert(CB_FRAME_BLOCK - CB_FRAME_XMM == -CB_XMM_OFFSET);
static_assert(CB_FRAME_BLOCK + 8 * (CB_GPR_WORDS - 1) == CB_FRAME_SIZE,
              "word 5 of the block is the return address's slot");
static_assert(CB_FRAME_SIZE % 16 == 8, "rsp stays 16-aligned for the call on");

// What a callback hands its native caller: rax and xmm0 (System V returns
// this record in exactly those two registers).
struct callback_return {
  uint64_t rax;
  double xmm0;
};

// The callback dispatch (callback_dispatch.cpp), reached from
// lisp_addr_call and from immigrant_callback_docall.
extern "C" callback_return lisp_addr_call_continue(uint64_t block, int64_t index);
