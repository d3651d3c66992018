/* Code vectors of the test world that carry stack maps: every call made with
   MAPPED_CALL records its return-address offset from the function's entry
   and the liveness bits of the function's locals in .rodata.tw_stack_maps,
   between name_maps and name_maps_end; stack_maps.cpp turns that table into
   the function's gc_info.

   tw_mapped_locals (a, b, c, d): keeps a, b, c, d in locals 0-3 (frame words
   at F + 0x68, 0x60, 0x58, 0x50), calls the symbol in constant 0 with no
   arguments through the thread's trampoline with locals 0 and 2 live, and
   returns the four locals as four values. */
#define ZYL_OUTSIDE_KERNEL 1
#include "kernel/calls/calls_asm.inc"

#include "tools/testworld/stack_map_macros.inc"

        .text

MAPPED_FUNC tw_mapped_locals
        sub rsp, 0x78
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        .irp off, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48
        mov [rsp + \off], r15
        .endr
        mov [rsp + 0x68], rcx
        mov [rsp + 0x60], rdx
        mov [rsp + 0x58], r8
        mov [rsp + 0x50], r9
        mov rbp, CONST(0)
        xor eax, eax
        MAPPED_CALL rbx, 0x5
        mov rcx, [rsp + 0x68]
        mov rdx, [rsp + 0x60]
        mov r8, [rsp + 0x58]
        mov r9, [rsp + 0x50]
        mov eax, FIX(4)
        stc
        mov r14, [rsp + 0x78 + 8 + 8]
        lea rsp, [rsp + 0x78]
        ret
MAPPED_END tw_mapped_locals

        .section .note.GNU-stack,"",@progbits
