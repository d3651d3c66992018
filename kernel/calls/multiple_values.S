/* Multiple values: values, close_values and m_v_call in assembly; the
   entries that allocate (a values vector, a grown package, a list) finish in
   C++ behind the adapter (multiple_values.cpp).

   Invariants kept here:
   - Values 5 and up live in slots 5 and up of the thread's values vector
     (thread block mv_vector), which then has more slots than values.
   - A vector taken from the thread (close_values) is a package: slot 0 its
     count, slots 1 to n the values; slots past the count are never written
     with registers that hold no value.
   - A package spread by m_v_call goes back to the thread as its current
     vector, so vectors circulate without copying. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/control_asm.inc"
#include "kernel/calls/control_cells.h"

        RUNTIME_TEXT

/* Fall into \target (a local label) unless \reg is a tag-2 reference. */
        .macro UNLESS_OTHER reg, target
        mov r11d, \reg\()d
        and r11d, 0xf
        cmp r11d, 2
        jne \target
        .endm

/* values: count in rax, arguments in place. Returns them as values. */
FUNC values
        cmp rax, FIX(4)
        ja 1f
        cmp rax, FIX(1)
        je 0f
        stc
        ret
0:      clc
        ret
1:      mov r10, TB(MV_VECTOR)
        UNLESS_OTHER r10, 8f
        mov r11, [r10 + HEADER_DISP]
        shr r11, 8
        shl r11, 3                      /* slots as a fixnum */
        cmp r11, rax
        jbe 8f
        /* Values 5 and 6 straight, the rest in a loop. */
        mov r11, [rsp + AT_ENTRY_CALLER_STACK_ARGS]
        mov [r10 + MV_SLOT_DISP(5)], r11
        cmp rax, FIX(6)
        jb 3f
        mov r11, [rsp + AT_ENTRY_CALLER_STACK_ARGS + 8]
        mov [r10 + MV_SLOT_DISP(6)], r11
        jne 4f
3:      stc
        ret
4:      mov r11, FIX(7)
2:      mov r12, [rsp + AT_ENTRY_CALLER_STACK_ARGS - 0x28 + r11]
        mov [r10 + MV_SLOT_DISP(0) + r11], r12
        add r11, 8
        cmp r11, rax
        jbe 2b
        stc
        ret
8:      jmp values_grow_l
ENDFUNC values

/* Store the current values (count in rax, 1-4 in rcx, rdx, r8, r9) into
   package \v, slot 0 the count; only the slots of real values. */
        .macro PACK_REGISTERS v
        mov [\v + MV_SLOT_DISP(0)], rax
        cmp rax, FIX(1)
        jb 7201f
        mov [\v + MV_SLOT_DISP(1)], rcx
        cmp rax, FIX(2)
        jb 7201f
        mov [\v + MV_SLOT_DISP(2)], rdx
        cmp rax, FIX(3)
        jb 7201f
        mov [\v + MV_SLOT_DISP(3)], r8
        cmp rax, FIX(4)
        jb 7201f
        mov [\v + MV_SLOT_DISP(4)], r9
7201:
        .endm

/* close_values: the current values -> a package (one value). */
FUNC close_values
        mov r10, TB(MV_VECTOR)
        UNLESS_OTHER r10, 8f
        mov r11, [r10 + MV_SLOT_DISP(1)]
        mov TB(MV_VECTOR), r11
        PACK_REGISTERS r10
        mov rcx, r10
        clc
        ret
8:      jmp close_values_fresh_l
ENDFUNC close_values

/* m_v_call: rcx the function, rdx a package P, rax a count. The frame holds
   max(rax / 8, P's count) - 4 words beyond the home words, so a caller's
   short rax never lets the copy run past the frame. Marker 6; word 3 the
   negated byte count of the arguments stored from word 6. */
#define MVC_B 0x70
FUNC m_v_call
        mov r10, [rdx + MV_SLOT_DISP(0)]        /* n x 8 */
        mov r11, rax
        cmp r11, r10
        jae 1f
        mov r11, r10
1:      sub r11, FIX(4)
        jae 2f
        xor r11d, r11d
2:      lea r13, [rsp + 8]                      /* CB */
        lea rax, [MVC_B + r11]
        ENTER_SIZED_FRAME
        mov [rsp + FRAME_CLOSURE_OFFSET], r15
        mov r11, r10
        neg r11
        mov [rsp + FRAME_COUNT_OFFSET], r11
        /* Values 1 to n into words 6 on. */
        xor r11d, r11d
4:      cmp r11, r10
        jae 5f
        mov rax, [rdx + MV_SLOT_DISP(1) + r11]
        mov [rsp + FRAME_HOME_OFFSET + r11], rax
        add r11, 8
        jmp 4b
5:      /* P becomes the thread's current vector. */
        mov rax, TB(MV_VECTOR)
        mov [rdx + MV_SLOT_DISP(1)], rax
        mov TB(MV_VECTOR), rdx
        mov r14, rcx
        mov rax, r10
        mov rcx, [rsp + FRAME_HOME_OFFSET]
        mov rdx, [rsp + FRAME_HOME_OFFSET + 8]
        mov r8, [rsp + FRAME_HOME_OFFSET + 16]
        mov r9, [rsp + FRAME_HOME_OFFSET + 24]
        mov rbp, r15
        call funcall_check_l
        LEAVE_SIZED_FRAME
ENDFUNC m_v_call

        /* Slow paths (multiple_values.cpp). */
#include "kernel/calls/runtime_entry.inc"
        RUNTIME_ENTRY values_grow, values_grow_body
        RUNTIME_ENTRY close_values_fresh, close_values_fresh_body
        RUNTIME_ENTRY values_list, values_list_body
        RUNTIME_ENTRY append_values, append_values_body
        RUNTIME_ENTRY m_v_list, m_v_list_body

        .section .note.GNU-stack,"",@progbits
