/* Entries of callbacks from native code into Lisp (callback_block.h).

   lisp_addr_call: the target of every callback thunk.
     inputs   rax = the native caller's stack words (rsp + 8 at the thunk),
              r11 = the callback index, rdi..r9 and xmm0-7 as the native
              caller left them, [rsp] = its return address
     outputs  rax and xmm0 as lisp_addr_call_continue gives them
     clobbers what System V lets a callee clobber; keeps rbx, rbp, r12-r15
   It moves rsp down first (nothing is stored below rsp), keeps the return
   address at its new rsp, writes rdi..r8 and then r9 over the return
   address's own slot, so that the six register words run straight on into
   the caller's stack words; xmm0-7 go to the eight words below. Then it
   calls lisp_addr_call_continue(block, index) and puts the return address
   back before returning.

   foreign_callable_hook: the runtime entry a foreign-callable function's
   first 16 bytes jump to when Lisp code calls it (r14 = the function). It
   passes the function on in rbp (the adapter keeps rbp in its frame, where
   the collector finds it) to the body that builds the block.

   new_foreign_callback, relocate_foreign_callback: runtime entries with
   C++ bodies (callback_thunks.cpp).

   callback_to_lisp: a machine-code stub no kernel code refers to: keeps the
   argument registers (rdi..r9, xmm0-3) across the empty hook
   acquire_heap_around_lisp_call(rax, r11) and returns rax unchanged. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/volatile_regs.inc"
#include "kernel/calls/runtime_entry.inc"
#include "callback_block_offsets.h"

        .text

FUNC lisp_addr_call
        mov r10, [rsp]
        sub rsp, CB_FRAME_SIZE
        .cfi_adjust_cfa_offset CB_FRAME_SIZE
        mov [rsp], r10
        /* The return address (column 16) now lies at the new rsp. */
        .cfi_offset 16, -(CB_FRAME_SIZE + 8)
        mov [rsp + CB_FRAME_BLOCK + 0x00], rdi
        mov [rsp + CB_FRAME_BLOCK + 0x08], rsi
        mov [rsp + CB_FRAME_BLOCK + 0x10], rdx
        mov [rsp + CB_FRAME_BLOCK + 0x18], rcx
        mov [rsp + CB_FRAME_BLOCK + 0x20], r8
        mov [rsp + CB_FRAME_BLOCK + 0x28], r9
        movq [rsp + CB_FRAME_XMM + 0x00], xmm0
        movq [rsp + CB_FRAME_XMM + 0x08], xmm1
        movq [rsp + CB_FRAME_XMM + 0x10], xmm2
        movq [rsp + CB_FRAME_XMM + 0x18], xmm3
        movq [rsp + CB_FRAME_XMM + 0x20], xmm4
        movq [rsp + CB_FRAME_XMM + 0x28], xmm5
        movq [rsp + CB_FRAME_XMM + 0x30], xmm6
        movq [rsp + CB_FRAME_XMM + 0x38], xmm7
        lea rdi, [rsp + CB_FRAME_BLOCK]
        mov rsi, r11
        call lisp_addr_call_continue_l
        mov r10, [rsp]
        mov [rsp + CB_FRAME_SIZE], r10
        .cfi_restore 16
        add rsp, CB_FRAME_SIZE
        .cfi_adjust_cfa_offset -CB_FRAME_SIZE
        ret
ENDFUNC lisp_addr_call

FUNC callback_to_lisp
        SAVE_VOLATILE
        mov rdi, rax
        mov rsi, r11
        call acquire_heap_around_lisp_call@PLT
        RESTORE_VOLATILE
        ret
ENDFUNC callback_to_lisp

        RUNTIME_TEXT

FUNC foreign_callable_hook
        mov rbp, r14
        jmp foreign_callable_hook_adapter_l
ENDFUNC foreign_callable_hook

        RUNTIME_ENTRY foreign_callable_hook_adapter, foreign_callable_hook_body
        RUNTIME_ENTRY new_foreign_callback, new_foreign_callback_body
        RUNTIME_ENTRY relocate_foreign_callback, relocate_foreign_callback_body

        .section .note.GNU-stack,"",@progbits
