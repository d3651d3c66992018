/* Small runtime entries: qcar, qcdr, fixnum_or_bignum, the float boxers,
   machine_code, breakpoint, simple_case_locate_entry, the alignment-check
   flag, the floating-point state routines and the address-only routines.

   get_frameptr opens and end_of_smp_runtime closes the range of runtime
   stubs (see RUNTIME_TEXT). The float boxers allocate through
   zyl_calls_allocate (kernel/calls/heap_hooks.h) from a frame marked 0x206
   whose two raw words hold the float, behind a c_call_record. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/native_call.inc"

        .section .text.sorted.zylrt0,"ax",@progbits
FUNC get_frameptr
        .globl faststuff
faststuff:
        ret
ENDFUNC get_frameptr

        .section .text.sorted.zylrt9,"ax",@progbits
FUNC end_of_smp_runtime
        ret
ENDFUNC end_of_smp_runtime

        RUNTIME_TEXT

/* qcar, qcdr: rcx a list. No frame; anything but a cons or nil traps with
   byte 0x37 (internal error 1 or 2 through the trap analysis). \offset is
   the word's offset from the untagged reference. The trap byte stands
   before the access it guards, which the analysis decodes: its base
   register and displacement name the datum and the error. */
        .macro LIST_ACCESS name, offset
FUNC \name
        lea r11, [rcx - 1]
        test r11d, 7
        jnz 1f
        mov rcx, [r11 + \offset]
        ret
1:      mov r14, FRAME_MARKER_RUNTIME
        .byte 0x37
        mov rcx, [r11 + \offset]
        clc
        ret
ENDFUNC \name
        .endm

        LIST_ACCESS qcar, -0x10
        LIST_ACCESS qcdr, -8

/* fixnum_or_bignum: rcx a raw signed 64-bit integer. */
FUNC fixnum_or_bignum
        lea r11, [8 * rcx]
        sar r11, 3
        cmp r11, rcx
        jne 1f
        shl rcx, 3
        mov r14, [rsp + AT_ENTRY_CALLER_FUNCTION]
        clc
        ret
1:      jmp SLOT(8)            /* box_to_new_bignum */
ENDFUNC fixnum_or_bignum

#define BOXER_FRAME 0x68
#define BOXER_RECORD 0x20
#define BOXER_RAW 0x60

        .macro FLOAT_BOXER name, type, single
FUNC \name
        FIXED_FRAME BOXER_FRAME, FRAME_MARKER_FLOAT_BOXER
        mov qword ptr [rsp + BOXER_RAW - 8], 0
        xor r11d, r11d
        test rax, rax
        jnz 1f
        .if \single
        movd r11d, xmm15
        .else
        movq r11, xmm15
        .endif
1:      mov [rsp + BOXER_RAW], r11
        mov rdi, rbx
        mov esi, 16
        mov edx, 2
        NATIVE_CALL BOXER_RECORD, zyl_calls_allocate@PLT, 0
        mov qword ptr [rax], \type
        mov r11, [rsp + BOXER_RAW]
        mov [rax + 8], r11
        lea rcx, [rax + 0x12]
        LEAVE_FIXED_FRAME BOXER_FRAME
        clc
        ret
ENDFUNC \name
        .endm

        FLOAT_BOXER new_double_float, 0x11, 0
        FLOAT_BOXER new_single_float, 0x10, 1

FUNC machine_code
        mov ecx, FIX(3330)
        clc
        ret
ENDFUNC machine_code

FUNC breakpoint
        mov rcx, r15
        clc
        ret
ENDFUNC breakpoint

/* simple_case_locate_entry: rax := rax + the return address (64 bits). */
FUNC simple_case_locate_entry
        add rax, [rsp]
        ret
ENDFUNC simple_case_locate_entry

FUNC set_ac_flag
        push 0x40000
        popfq
        ret
ENDFUNC set_ac_flag

FUNC reset_ac_flag
        push 0
        popfq
        ret
ENDFUNC reset_ac_flag

FUNC test_ac_flag
        pushfq
        pop rcx
        and ecx, 0x40000
        ret
ENDFUNC test_ac_flag

/* Native-callable floating-point state routines (System V). */
FUNC save_fcw
        mov rax, [rip + globs@GOTPCREL]
        mov rax, [rax + GLOBS_NIL_OFFSET]
        stmxcsr [rax - GC_SAVED_MXCSR]
        ret
ENDFUNC save_fcw

FUNC save_volatile
        add rdi, 15
        and rdi, -16
        fxsave [rdi]
        ret
ENDFUNC save_volatile

FUNC restore_volatile
        add rdi, 15
        and rdi, -16
        fxrstor [rdi]
        ret
ENDFUNC restore_volatile

/* dbhnote: an empty debugging hook; returns nil. */
FUNC dbhnote
        mov rcx, r15
        clc
        ret
ENDFUNC dbhnote

        .irp name, savefloat, restorefloat, acquire_heap_around_lisp_call, zyl_wrap_release_heap, zyl_wrap_reacquire_heap, try_codevec
FUNC \name
        ret
ENDFUNC \name
        .endr

        .section .note.GNU-stack,"",@progbits
