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

#include "tools/testworld/testworld_asm.inc"

        .text

TW_FUNC tw_relay_address
        PROLOGUE 0x78
        .irp off, 0x50, 0x58, 0x60, 0x68
        mov [rsp + \off], r15
        .endr
        COPY_STACK_ARGUMENTS 0x78
        mov r11, CONST(0)
        sar r11, 3
        call r11
        EPILOGUE 0x78
TW_END tw_relay_address

/* tw_build_list(n): the list (0 1 ... n-1) built with slot 0 (qcons, or
   mcons while annotating), the count and the list kept in its frame's
   words 10 and 11 across each call (words 6-9 are the callee's home for
   the register arguments). Position independent: it also runs from
   code vectors in the heap. */
TW_FUNC tw_build_list
        PROLOGUE 0x68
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
        clc
        EPILOGUE 0x68
TW_END tw_build_list

/* tw_inline_short_vector(n): a short general vector (0x60) of n nil
   elements, n at most 7, carved with new_other's small path inlined as
   compiled code may, or through slot 142 when the region has no room. */
TW_FUNC tw_inline_short_vector
        PROLOGUE 0x68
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
4:      clc
        EPILOGUE 0x68
TW_END tw_inline_short_vector

/* Benchmark loops. Every value that must survive a call lives in the
   frame (words 10 to 13), where the collector finds it.

   tw_churn(total, keep): lists of 10 conses of the count through slot 0,
   every (10 x keep)-th one pushed on a kept list; returns the kept list.
   tw_cons_loop(n): n conses (n . nil) through slot 0, none kept.
   tw_new_other_loop(n): n objects of 16 bytes through slot 142, each given
   the header of a one-word raw vector. */
TW_FUNC tw_churn
        PROLOGUE 0x78
        mov [rsp + 0x50], rcx              /* total */
        imul rdx, rdx, 10
        mov [rsp + 0x58], rdx              /* 10 x keep, as a fixnum */
        mov qword ptr [rsp + 0x60], 0      /* n */
        mov [rsp + 0x68], r15              /* kept */
1:      mov rax, [rsp + 0x60]
        cmp rax, [rsp + 0x50]
        jge 9f
        mov rdx, r15
        .rept 10
        mov rcx, [rsp + 0x60]
        mov eax, FIX(2)
        call SLOT(0)
        mov rdx, rcx
        .endr
        add qword ptr [rsp + 0x60], FIX(10)
        mov rax, [rsp + 0x60]
        cqo
        idiv qword ptr [rsp + 0x58]
        test rdx, rdx
        jnz 1b
        mov rdx, [rsp + 0x68]
        mov eax, FIX(2)
        call SLOT(0)
        mov [rsp + 0x68], rcx
        jmp 1b
9:      mov rcx, [rsp + 0x68]
        clc
        EPILOGUE 0x78
TW_END tw_churn

TW_FUNC tw_cons_loop
        PROLOGUE 0x68
        mov [rsp + 0x50], rcx
1:      cmp qword ptr [rsp + 0x50], 0
        je 9f
        sub qword ptr [rsp + 0x50], 8
        mov rcx, [rsp + 0x50]
        mov rdx, r15
        mov eax, FIX(2)
        call SLOT(0)
        jmp 1b
9:      mov rcx, r15
        clc
        EPILOGUE 0x68
TW_END tw_cons_loop

TW_FUNC tw_new_other_loop
        PROLOGUE 0x68
        mov [rsp + 0x50], rcx
1:      cmp qword ptr [rsp + 0x50], 0
        je 9f
        sub qword ptr [rsp + 0x50], 8
        mov ecx, 16
        mov eax, FIX(1)
        call SLOT(142)
        mov qword ptr [rcx - 0x12], 0x1e0
        jmp 1b
9:      mov rcx, r15
        clc
        EPILOGUE 0x68
TW_END tw_new_other_loop

        RUNTIME_ENTRY tw_probe_entry, tw_probe_body

        .section .note.GNU-stack,"",@progbits
