/* Code vectors of the test world for allocation and the collector's stack
   scan, in the Lisp convention (kernel/calls/calls_asm.inc); constant i of
   the running function is at r14 + 0x36 + 8i.

   tw_relay_address   calls the address held (as a fixnum) in constant 0
                      with the incoming arguments and count; returns its
                      values as they are.
   tw_probe_entry     a runtime entry (the adapter of runtime_entry.inc)
                      whose body is the C++ function in tw_probe. */
#define ZYL_OUTSIDE_KERNEL 1
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"
#include "kernel/alloc/new_other_inline.inc"

#define CONST(i) [r14 + 0x36 + 8 * (i)]

        .macro TW_FUNC name
        .globl \name, \name\()_end
        .p2align 4
\name:
        .endm

        .macro TW_END name
\name\()_end:
        .endm

        .text

TW_FUNC tw_relay_address
        sub rsp, 0x78
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        .irp off, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58, 0x60, 0x68
        mov [rsp + \off], r15
        .endr
        mov r10, rax
        shr r10, 3
        mov r11, 4
1:      cmp r11, r10
        jae 2f
        mov r12, [rsp + 0x80 + 0x50 - 32 + 8 * r11]
        mov [rsp + 0x50 - 32 + 8 * r11], r12
        inc r11
        jmp 1b
2:      mov r11, CONST(0)
        sar r11, 3
        call r11
        mov r14, [rsp + 0x80 + 8]
        lea rsp, [rsp + 0x78]
        ret
TW_END tw_relay_address

/* tw_build_list(n): the list (0 1 ... n-1) built with slot 0 (qcons, or
   mcons while annotating), the count and the list kept in its frame's
   words 10 and 11 across each call (words 6-9 are the callee's home for
   the register arguments). Position independent: it also runs from
   code vectors in the heap. */
TW_FUNC tw_build_list
        sub rsp, 0x68
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        .irp off, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48
        mov [rsp + \off], r15
        .endr
        mov [rsp + 0x50], rcx
        mov [rsp + 0x58], r15
1:      cmp qword ptr [rsp + 0x50], 0
        je 2f
        sub qword ptr [rsp + 0x50], 8
        mov rcx, [rsp + 0x50]
        mov rdx, [rsp + 0x58]
        mov eax, FIX(2)
        call SLOT(0)
        mov [rsp + 0x58], rcx
        jmp 1b
2:      mov rcx, [rsp + 0x58]
        mov r14, [rsp + 0x68 + 8 + 8]
        add rsp, 0x68
        clc
        ret
TW_END tw_build_list

/* tw_inline_short_vector(n): a short general vector (0x60) of n nil
   elements, n at most 7, carved with new_other's small path inlined as
   compiled code may, or through slot 142 when the region has no room. */
TW_FUNC tw_inline_short_vector
        sub rsp, 0x68
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        .irp off, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48
        mov [rsp + \off], r15
        .endr
        sar rcx, 3
        mov [rsp + 0x50], rcx
        lea rcx, [8 * rcx + 8]
        NEW_OTHER_SMALL 1f
        jmp 2f
1:      mov eax, FIX(1)
        call SLOT(142)
2:      mov rax, [rsp + 0x50]
        mov rdx, rax
        shl rdx, 8
        or rdx, 0x60
        mov [rcx - 0x12], rdx
        xor edx, edx
3:      cmp rdx, rax
        jae 4f
        mov [rcx - 0xa + 8 * rdx], r15
        inc rdx
        jmp 3b
4:      mov r14, [rsp + 0x68 + 8 + 8]
        add rsp, 0x68
        clc
        ret
TW_END tw_inline_short_vector

        RUNTIME_ENTRY tw_probe_entry, tw_probe_body

        .section .note.GNU-stack,"",@progbits
