/* probe_stack_execution: calls a return instruction written into a word of
   its own stack with probing_stack_execution set. On a stack that may not
   execute, the trap analysis sends the faulting call on to zyl_probe_return
   and sets disallow_mapping and dep_style_pll. System V ABI, no arguments. */
#include "kernel/calls/calls_asm.inc"

        .text
FUNC probe_stack_execution
        sub rsp, 24
        .cfi_adjust_cfa_offset 24
        mov byte ptr [rsp + 8], 0xc3
        mov rax, [rip + probing_stack_execution@GOTPCREL]
        mov dword ptr [rax], 1
        lea rax, [rsp + 8]
        call rax
        mov rax, [rip + probing_stack_execution@GOTPCREL]
        mov dword ptr [rax], 0
        add rsp, 24
        .cfi_adjust_cfa_offset -24
        ret
ENDFUNC probe_stack_execution

FUNC zyl_probe_return
        ret
ENDFUNC zyl_probe_return

        .section .note.GNU-stack,"",@progbits
