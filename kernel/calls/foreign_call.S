/* The one executor of native calls with placed arguments (foreign_plan.h).

   zyl_ff_execute(plan) (System V; called from C++ with the heap held and a
   c_call_record bracketing the caller's native frames):
     inputs   rdi = the plan: gpr[6], xmm[8], xmm_count, stack words, target,
              release flag, thread block, rbp for the callee
     outputs  plan->rax, rdx, xmm0, xmm1 as the callee left them; plan->err_no
              and plan->last_error as they stood right after the return
     clobbers what System V lets a callee clobber
   In order: release the heap when asked; clear errno and the last error
   when plan->errors asks;
   copy the stack words below rsp (16-aligned, in argument order); load
   rdi..r9 and xmm0-7, al := the xmm count, rbp := plan->rbp; call; keep the
   result registers; capture the error words (when asked); take the heap back (which may
   wait for a collection). */
#include "kernel/calls/calls_asm.inc"
#include "foreign_plan_offsets.h"

        RUNTIME_TEXT

FUNC zyl_ff_execute
        PUSH_SAVED rbp
        PUSH_SAVED rbx
        PUSH_SAVED r12
        PUSH_SAVED r13
        mov r13, rsp
        .cfi_def_cfa_register r13
        mov r12, rdi
        mov rbx, [r12 + FP_THREAD_BLOCK_OFFSET]
        and rsp, -16
        cmp qword ptr [r12 + FP_RELEASE_OFFSET], 0
        je 1f
        call KSYM(zyl_heap_release_rt)
1:      cmp qword ptr [r12 + FP_ERRORS_OFFSET], 0
        je 3f
        call zyl_ff_clear_errors@PLT
3:
        mov rcx, [r12 + FP_STACK_COUNT_OFFSET]
        lea rax, [8 * rcx + 15]
        and rax, -16
        sub rsp, rax
        mov rsi, [r12 + FP_STACK_OFFSET]
        mov rdi, rsp
        cld
        rep movsq
        movq xmm0, [r12 + FP_XMM_OFFSET + 0x00]
        movq xmm1, [r12 + FP_XMM_OFFSET + 0x08]
        movq xmm2, [r12 + FP_XMM_OFFSET + 0x10]
        movq xmm3, [r12 + FP_XMM_OFFSET + 0x18]
        movq xmm4, [r12 + FP_XMM_OFFSET + 0x20]
        movq xmm5, [r12 + FP_XMM_OFFSET + 0x28]
        movq xmm6, [r12 + FP_XMM_OFFSET + 0x30]
        movq xmm7, [r12 + FP_XMM_OFFSET + 0x38]
        mov rdi, [r12 + FP_GPR_OFFSET + 0x00]
        mov rsi, [r12 + FP_GPR_OFFSET + 0x08]
        mov rdx, [r12 + FP_GPR_OFFSET + 0x10]
        mov rcx, [r12 + FP_GPR_OFFSET + 0x18]
        mov r8, [r12 + FP_GPR_OFFSET + 0x20]
        mov r9, [r12 + FP_GPR_OFFSET + 0x28]
        mov r11, [r12 + FP_TARGET_OFFSET]
        mov rbp, [r12 + FP_RBP_OFFSET]
        mov eax, [r12 + FP_XMM_COUNT_OFFSET]
        call r11
        mov [r12 + FP_RAX_OFFSET], rax
        mov [r12 + FP_RDX_OFFSET], rdx
        movq [r12 + FP_XMM0_OFFSET], xmm0
        movq [r12 + FP_XMM1_OFFSET], xmm1
        mov rsp, r13
        and rsp, -16
        cmp qword ptr [r12 + FP_ERRORS_OFFSET], 0
        je 4f
        mov rdi, r12
        call zyl_ff_capture_errors@PLT
4:
        cmp qword ptr [r12 + FP_RELEASE_OFFSET], 0
        je 2f
        call KSYM(zyl_heap_take_rt)
2:      mov rsp, r13
        .cfi_def_cfa_register rsp
        pop r13
        .cfi_adjust_cfa_offset -8
        .cfi_restore r13
        pop r12
        .cfi_adjust_cfa_offset -8
        .cfi_restore r12
        pop rbx
        .cfi_adjust_cfa_offset -8
        .cfi_restore rbx
        pop rbp
        .cfi_adjust_cfa_offset -8
        .cfi_restore rbp
        ret
ENDFUNC zyl_ff_execute

        .section .note.GNU-stack,"",@progbits
