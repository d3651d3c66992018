/* Code vectors with stack maps for the support trace's stack roots. Each
   clears the argument registers before its call, so that the only stack
   copies of its argument are the ones its map describes, and returns its
   frame address F (16-aligned, a raw word) as its one value.

   tw_tether_locals (a, b, c, d): a, b, c, d in locals 0-3 (F + 0x68, 0x60,
   0x58, 0x50), then a call of the symbol in constant 0 with no arguments,
   locals 0 and 2 live.

   tw_tether_lifo (a): a stack-allocated short general vector of one element
   holding a, its header at F + 0x20, then a call of the symbol in constant
   0 with no arguments and one live lifo object; the lifo area ends at
   F + 0x30 (nil) and the scanned words resume at F + 0x38. */
#define ZYL_OUTSIDE_KERNEL 1
#include "kernel/calls/calls_asm.inc"

#include "tools/testworld/stack_map_macros.inc"

        .macro FRAME_START
        sub rsp, 0x78
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        .irp off, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58, 0x60, 0x68, 0x70
        mov [rsp + \off], r15
        .endr
        .endm

        .macro FRAME_RETURN
        mov rcx, rsp
        mov r14, [rsp + 0x78 + 8 + 8]
        lea rsp, [rsp + 0x78]
        clc
        ret
        .endm

        .text

MAPPED_FUNC tw_tether_locals
        FRAME_START
        mov [rsp + 0x68], rcx
        mov [rsp + 0x60], rdx
        mov [rsp + 0x58], r8
        mov [rsp + 0x50], r9
        CALL_CONST0 0x5
        FRAME_RETURN
MAPPED_END tw_tether_locals

MAPPED_FUNC tw_tether_lifo
        FRAME_START
        mov qword ptr [rsp + 0x20], 0x160   /* short general vector of 1 */
        mov [rsp + 0x28], rcx
        CALL_CONST0 0x100000000
        FRAME_RETURN
MAPPED_END tw_tether_lifo

        .section .note.GNU-stack,"",@progbits
