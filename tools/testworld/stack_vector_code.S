/* A code vector with a stack map whose one live stack-allocated object is a
   general vector (type 0x70) still flagged as not yet initialised (header
   byte 1 bit 0x80), as compiled code leaves it between allocating and
   filling it.

   tw_stack_vector_uninit (a, b, c): a frame of 0x98 bytes; the vector's
   header at F + 0x50 (above the outgoing arguments' home words), its length
   (fixnum 3) at F + 0x58, elements a, b, c at F + 0x60, 0x68, 0x70; the lifo
   area ends at F + 0x80 (nil) and the scanned words resume at F + 0x88.
   It calls the symbol in constant 0 with no arguments and one
   live lifo object, then returns the header and the three elements as four
   values (the header as a raw word). */
#define ZYL_OUTSIDE_KERNEL 1
#include "kernel/calls/calls_asm.inc"

#include "tools/testworld/stack_map_macros.inc"

        .text

MAPPED_FUNC tw_stack_vector_uninit
        sub rsp, 0x98
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        .irp off, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58, 0x60, 0x68, 0x70, 0x78, 0x80, 0x88, 0x90
        mov [rsp + \off], r15
        .endr
        mov qword ptr [rsp + 0x50], 0x8070  /* general vector, not initialised */
        mov qword ptr [rsp + 0x58], 0x18    /* three elements */
        mov [rsp + 0x60], rcx
        mov [rsp + 0x68], rdx
        mov [rsp + 0x70], r8
        CALL_CONST0 0x100000000
        mov r9, [rsp + 0x70]
        mov r8, [rsp + 0x68]
        mov rdx, [rsp + 0x60]
        mov rcx, [rsp + 0x50]
        mov eax, FIX(4)
        stc
        mov r14, [rsp + 0x98 + 8 + 8]
        lea rsp, [rsp + 0x98]
        ret
MAPPED_END tw_stack_vector_uninit

        .section .note.GNU-stack,"",@progbits
