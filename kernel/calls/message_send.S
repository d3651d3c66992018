/* Message send and instance wrappers: q_wrapper, q_wrapper_std and
   q_wrapper_slots_std frameless (one value, carry clear, r14 the caller's
   again); flav_send behind the adapter (message_send.cpp). */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/control_cells.h"

        RUNTIME_TEXT

#define W_DISP(k) (8 * (k) - 0x12)
#define TYPE_STANDARD_INSTANCE 0x8c
#define TYPE_STRUCTURE 0x8f

/* Jump to \std with the instance's wrapper word index in r10 (1 for a
   standard instance, 10 for a funcallable one), else fall through. rcx the
   object; clobbers r11. */
        .macro STD_INSTANCE std
        mov r11d, ecx
        and r11d, 0xf
        cmp r11d, 2
        jne 7501f
        movzx r11d, byte ptr [rcx + HEADER_DISP]
        mov r10d, 1
        cmp r11d, TYPE_STANDARD_INSTANCE
        je \std
        cmp r11d, TYPE_FUNCTION
        jne 7501f
        mov r10d, 10
        test byte ptr [rcx + HEADER_DISP + 1], 0x01
        jnz \std
7501:
        .endm

        .macro RETURN_ONE
        mov r14, [rsp + 8 + FRAME_FUNCTION_OFFSET]
        clc
        ret
        .endm

FUNC q_wrapper
        STD_INSTANCE 1f
        mov r11d, ecx
        and r11d, 0xf
        cmp r11d, 2
        jne 8f
        cmp byte ptr [rcx + HEADER_DISP], TYPE_STRUCTURE
        jne 8f
        mov r10, [rcx + W_DISP(1)]
        mov r11d, r10d
        and r11d, 0xf
        cmp r11d, 1
        jne 8f
        mov r10, [r10 - 0x9]                    /* cdr */
        mov r10, [r10 + W_DISP(2)]
        mov rcx, [r10 + W_DISP(9)]
        RETURN_ONE
1:      mov rcx, [rcx + W_DISP(0) + 8 * r10]
        RETURN_ONE
8:      mov rbp, CELL(GC_WRAPPER_FALLBACK_SYMBOL)
        jmp rbx
ENDFUNC q_wrapper

FUNC q_wrapper_std
        STD_INSTANCE 1f
        mov ecx, FIX(0)
        RETURN_ONE
1:      mov rcx, [rcx + W_DISP(0) + 8 * r10]
        RETURN_ONE
ENDFUNC q_wrapper_std

FUNC q_wrapper_slots_std
        STD_INSTANCE 1f
        mov ecx, FIX(0)
        RETURN_ONE
1:      mov rdx, [rcx + W_DISP(1) + 8 * r10]
        mov rcx, [rcx + W_DISP(0) + 8 * r10]
        RETURN_ONE
ENDFUNC q_wrapper_slots_std

#include "kernel/calls/runtime_entry.inc"
        RUNTIME_ENTRY flav_send, flav_send_body

        .section .note.GNU-stack,"",@progbits
