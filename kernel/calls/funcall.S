/* Generic calling: funcall_check, the apply family and the diversion entries
   reached through the trampoline area (undeffunc, illeg_macro_or_spec_call,
   comp_to_interp, comp_to_byte) and invalid_fun.

   Variable-size frames (lisp_apply, undeffunc): with CB the caller's frame
   base, the 0x90 bytes below CB are the routine's scratch words, and the new
   frame lies at (CB - 0x90 - S) & ~15, S = 0x90 + 8E, E the words beyond the
   fourth that the outgoing call passes; S of 4096 or more probes the stack
   with lchkstk first.

   lisp_apply bounds the walk of its list by the stack room (above
   stack_limit, or what the thread's stack really has when it has none) and
   detects cycles: a circular or improper list is refused with internal
   error 33, and a proper list longer than the stack can take is a stack
   overflow (trap byte 0x1e, as the trampolines report one), instead of
   spinning with every other thread waiting for this one at a safepoint. */
#include "kernel/calls/calls_asm.inc"

        RUNTIME_TEXT

#define APPLY_B 0x90
/* Scratch words, from CB; clear of the return address a call of lchkstk pushes. */
#define SCRATCH_COUNT (-0x20)
#define SCRATCH_LENGTH (-0x28)
#define SCRATCH_SOURCE (-0x30)
/* rsp moves below the scratch words before they are written: CB - 0x40,
   16-byte aligned. */
#define SCRATCH_SIZE 0x38
#define APPLY_STACK_MARGIN 0x2000

/* The argument registers into the caller's home words (its words 6 to 9). */
        .macro SPILL_ARGUMENTS
        mov [rsp + AT_ENTRY_CALLER_HOME], rcx
        mov [rsp + AT_ENTRY_CALLER_HOME + 8], rdx
        mov [rsp + AT_ENTRY_CALLER_HOME + 16], r8
        mov [rsp + AT_ENTRY_CALLER_HOME + 24], r9
        .endm

/* At entry: r8 := CB, and rsp below the scratch words before any is written,
   so nothing of value lies below rsp. */
        .macro OPEN_SCRATCH
        lea r8, [rsp + 8]
        sub rsp, SCRATCH_SIZE
        .cfi_adjust_cfa_offset SCRATCH_SIZE
        .endm

/* r8 = CB: the variable-size frame for \words (a register) outgoing words
   beyond the fourth, the stack probed first when it takes a page or more.
   Fills words 0 to 5, \function in word 1. Clobbers rax, r10, r11, r12. */
        .macro ENTER_VARIABLE_FRAME words, function
        lea rax, [APPLY_B + 8 * \words]         /* S */
        cmp rax, 4096
        jb 7101f
        lea r10, [rax + APPLY_B]
        call lchkstk_l
7101:   mov r11, r8
        sub r11, APPLY_B
        sub r11, rax
        and r11, -16
        /* CFA = CB (r8) until the link is stored: the unwinder finds the
           return address at every instruction. */
        .cfi_def_cfa r8, 0
        mov rsp, r11
        mov [rsp + FRAME_LINK_OFFSET], r8
        CFI_CFA_IS_FRAME_LINK
        mov qword ptr [rsp + FRAME_FUNCTION_OFFSET], \function
        mov qword ptr [rsp + FRAME_WORD2_OFFSET], 0
        mov [rsp + FRAME_COUNT_OFFSET], r15
        mov [rsp + FRAME_WORD4_OFFSET], r15
        mov rax, [r8 + FRAME_CLOSURE_OFFSET]
        mov [rsp + FRAME_CLOSURE_OFFSET], rax
        .endm

        .macro NIL_HOME_WORDS
        mov [rsp + FRAME_HOME_OFFSET], r15
        mov [rsp + FRAME_HOME_OFFSET + 8], r15
        mov [rsp + FRAME_HOME_OFFSET + 16], r15
        mov [rsp + FRAME_HOME_OFFSET + 24], r15
        .endm

/* r8 = CB, \count the apply's argument count (a register, in words): its
   arguments 2 to count - \trailing into the frame's words 6 and up; r9 past
   the last one written. Clobbers rax, r11. */
        .macro COPY_LEADING_ARGUMENTS count, trailing
        lea r9, [rsp + FRAME_HOME_OFFSET]
        mov r11, 1
7102:   lea rax, [r11 + \trailing]
        cmp rax, \count
        jae 7103f
        mov rax, [r8 + FRAME_HOME_OFFSET + 8 * r11]
        mov [r9], rax
        add r9, 8
        inc r11
        jmp 7102b
7103:
        .endm

/* The apply's call, r8 = CB, \count the apply's argument count (a register,
   in words) of which \consumed are not passed on, the spread's length in
   its scratch word: arguments 1 to 4 from the frame's home words, the rest
   already in place; the function is the apply's own argument 1, called with
   rbp nil. */
        .macro CALL_SPREAD count, consumed
        lea rax, [\count - \consumed]
        shl rax, 3
        add rax, [r8 + SCRATCH_LENGTH]
        mov [rsp + FRAME_COUNT_OFFSET], rax
        mov rcx, [rsp + FRAME_HOME_OFFSET]
        mov rdx, [rsp + FRAME_HOME_OFFSET + 8]
        mov r9, [rsp + FRAME_HOME_OFFSET + 24]
        mov r14, [r8 + FRAME_HOME_OFFSET]
        mov r8, [rsp + FRAME_HOME_OFFSET + 16]
        mov rbp, r15
        call funcall_check_l
        .endm

/* The datum is the apply's own argument count. */
        .macro RAISE_TOO_FEW_ARGUMENTS
        mov rax, [rsp + FRAME_LINK_OFFSET]
        mov rax, [rax + SCRATCH_COUNT]
        RAISE_ERROR_1 IE_APPLY_TOO_FEW_ARGS, rax
        .endm

/* Leave a variable-size frame: r14 from the caller's word 1, rsp at the
   return address (and the unwinder told so: a ret follows every use); the
   callee's values (flags, rax, rcx, rdx, r8, r9) kept as they are. */
        .macro LEAVE_VARIABLE_FRAME
        mov r11, [rsp + FRAME_LINK_OFFSET]
        mov [rsp + FRAME_COUNT_OFFSET], r15
        mov r14, [r11 + FRAME_FUNCTION_OFFSET]
        lea rsp, [r11 - 8]
        .cfi_def_cfa rsp, 8
        .endm

/* funcall_check: r14 any object; arguments and count as for a call. */
FUNC funcall_check
        mov r11d, r14d
        and r11d, 0xf
        cmp r11d, 2
        jne 1f
        movzx r11d, byte ptr [r14 + HEADER_DISP]
        cmp r11d, TYPE_FUNCTION
        je 2f
        cmp r11d, TYPE_CLOSURE
        jne 4f
2:      mov rbp, r15
        jmp [rbx + THREAD_BLOCK_ENTRY_FUNCTION_OFFSET]
1:      cmp r11d, 0xb
        jne 3f
        mov rbp, r14
        jmp [rbx + THREAD_BLOCK_ENTRY_SYMBOL_OFFSET]
3:      cmp r11d, 1
        jne 4f
        jmp CELL(GC_COMP_TO_INTERP)
4:      /* A message send to the object: every argument moves up one place. */
        mov r11, rax
        shr r11, 3
        cmp r11, 4
        jb 6f
        /* Stack arguments 5..n move one word up; argument 4 becomes 5. */
        mov r10, r11
5:      cmp r10, 4
        jbe 7f
        mov r12, [rsp + AT_ENTRY_CALLER_STACK_ARGS + 8 * r10 - 40]
        mov [rsp + AT_ENTRY_CALLER_STACK_ARGS + 8 * r10 - 32], r12
        dec r10
        jmp 5b
7:      mov [rsp + AT_ENTRY_CALLER_STACK_ARGS], r9
6:      mov r9, r8
        mov r8, rdx
        mov rdx, rcx
        mov rcx, r14
        add rax, 8
        jmp SLOT(SLOT_FLAV_SEND)
ENDFUNC funcall_check

/* lchkstk: r10 bytes about to be taken below the stack pointer. Touches the
   first byte of each page below (read and written back unchanged) the current one down to the target's page,
   in descending order. Keeps every register but r11 and r12. */
        GC_RUNTIME_TEXT(13)
FUNC lchkstk
        lea r11, [rsp + 8]
        sub r11, r10
        jae 1f
        xor r11d, r11d
1:      and r11, -4096
        mov r12, rsp
        and r12, -4096
2:      sub r12, 4096
        cmp r12, r11
        jb 3f
        or byte ptr [r12], 0
        jmp 2b
3:      ret
ENDFUNC lchkstk
        RUNTIME_TEXT

/* The static function object of lisp_apply: type 0x88, kind byte 0x28 (its
   frames are link-word frames), entry the body below, word 4 the code-vector
   header in front of the body. */
        .section .data.rel,"aw"
        .p2align 4
        .globl static_function_range_start
static_function_range_start:
        .globl function_lisp_apply
        .globl function_lisp_apply_l
        .hidden function_lisp_apply_l
function_lisp_apply:
function_lisp_apply_l:
        .quad 0x2888
        .quad lisp_apply_body
        .quad 0
        .quad 0
        .quad lisp_apply_codevector + 0x12
        .quad 0, 0, 0, 0, 0
        .p2align 4
        .globl static_function_range_end
static_function_range_end:
        RUNTIME_TEXT

/* lisp_apply: (function, a2, ..., an-1, list). */
FUNC lisp_apply
        lea r14, [rip + function_lisp_apply_l + 0x12]
        jmp lisp_apply_body
        .p2align 4
lisp_apply_codevector:
        .quad 0x77, 0x808
lisp_apply_body:
        mov [rsp + AT_ENTRY_CALLER_WORD4], rbp
        SPILL_ARGUMENTS
        mov r10, rax
        shr r10, 3                       /* n */
        xor edx, edx                     /* length */
        xor r13d, r13d                   /* 0 ok, 1 too few, 2 not a proper list */
        cmp r10, 2
        jae 1f
        mov r13d, 1
        jmp 20f
1:      mov r11, [rsp + AT_ENTRY_CALLER_HOME + 8 * r10 - 8]   /* the list */
        mov r9, r11                      /* tortoise */
        /* Bound: what the stack can take. */
        mov r8, TB(STACK_LIMIT)
        test r8, r8
        jnz 2f
        /* No limit set: the room the thread's stack really has. */
        push r9
        .cfi_adjust_cfa_offset 8
        push r10
        .cfi_adjust_cfa_offset 8
        push r11
        .cfi_adjust_cfa_offset 8
        push r14
        .cfi_adjust_cfa_offset 8
        push rdx
        .cfi_adjust_cfa_offset 8
        mov rdi, rsp
        call apply_stack_room_words@PLT
        mov r8, rax
        pop rdx
        .cfi_adjust_cfa_offset -8
        pop r14
        .cfi_adjust_cfa_offset -8
        pop r11
        .cfi_adjust_cfa_offset -8
        pop r10
        .cfi_adjust_cfa_offset -8
        pop r9
        .cfi_adjust_cfa_offset -8
        jmp 3f
2:      mov rax, rsp
        sub rax, r8
        sub rax, APPLY_STACK_MARGIN
        jae 4f
        xor eax, eax
4:      shr rax, 3
        mov r8, rax
3:      cmp r11, r15
        je 20f
        mov eax, r11d
        and eax, 0xf
        cmp eax, 1
        jne 5f
        cmp rdx, r8
        jae 21f
        mov r11, [r11 - 9]
        inc rdx
        test dl, 1
        jnz 3b
        mov r9, [r9 - 9]
        cmp r9, r11
        jne 3b
5:      mov r13d, 2
        xor edx, edx
        jmp 20f
21:     mov r13d, 3                      /* longer than the stack can take */
        xor edx, edx
20:     /* Frame for (n - 2) + length outgoing words. */
        OPEN_SCRATCH
        mov [r8 + SCRATCH_COUNT], r10
        shl qword ptr [r8 + SCRATCH_COUNT], 3
        mov [r8 + SCRATCH_LENGTH], rdx
        shl qword ptr [r8 + SCRATCH_LENGTH], 3
        mov rax, r10
        sub rax, 4
        jae 6f
        xor eax, eax
6:      add rax, rdx
        ENTER_VARIABLE_FRAME rax, r14
        NIL_HOME_WORDS
        cmp r13d, 1
        je 30f
        cmp r13d, 2
        je 31f
        cmp r13d, 3
        je 32f
        /* a2 .. an-1 into words 6 and up, then the list's elements. */
        mov r10, [r8 + SCRATCH_COUNT]
        shr r10, 3
        COPY_LEADING_ARGUMENTS r10, 1
        mov r11, [r8 + FRAME_HOME_OFFSET + 8 * r10 - 8]
10:     cmp r11, r15
        je 11f
        mov rax, [r11 - 0x11]
        mov [r9], rax
        add r9, 8
        mov r11, [r11 - 9]
        jmp 10b
11:     CALL_SPREAD r10, 2
        jmp 40f
30:     RAISE_TOO_FEW_ARGUMENTS
        jmp 40f
31:     mov r10, [r8 + SCRATCH_COUNT]
        shr r10, 3
        mov rax, [r8 + FRAME_HOME_OFFSET + 8 * r10 - 8]
        RAISE_ERROR_1 IE_APPLY_IMPROPER_LIST, rax
        jmp 40f
32:     /* A stack overflow, reported as the trampolines report one. */
        .byte 0x1e
40:     /* Return the callee's values as they are. */
        LEAVE_VARIABLE_FRAME
        ret
ENDFUNC lisp_apply

/* applyn: (function, a2, ..., start, end). The trailing arguments are the
   incoming arguments start .. end - 1 of applyn's caller, read from the
   frame that holds them (the caller's caller, from its word 6; the fixnum
   start serves as the byte offset). A frame that cannot be found passes no
   trailing arguments. */
FUNC applyn
        mov [rsp + AT_ENTRY_CALLER_WORD4], rbp
        SPILL_ARGUMENTS
        OPEN_SCRATCH
        mov [r8 + SCRATCH_COUNT], rax
        mov qword ptr [r8 + SCRATCH_LENGTH], 0
        mov qword ptr [r8 + SCRATCH_SOURCE], 0
        mov r10, rax
        shr r10, 3
        cmp r10, 3
        jb 5f
        mov rdx, [r8 + FRAME_HOME_OFFSET + 8 * r10 - 16]   /* start */
        mov rcx, [r8 + FRAME_HOME_OFFSET + 8 * r10 - 8]    /* end */
        test dl, 7
        jnz 5f
        test cl, 7
        jnz 5f
        sub rcx, rdx
        jle 5f
        mov [r8 + SCRATCH_LENGTH], rcx
        mov [r8 + SCRATCH_SOURCE], rdx
        /* The frame holding the caller's arguments: a plain C call, its
           frame below the scratch words (rsp is 16-byte aligned here). */
        mov rdi, r8
        mov rsi, rbx
        mov rdx, r15
        call applyn_argument_frame
        lea r8, [rsp + SCRATCH_SIZE + 8]
        test rax, rax
        jnz 1f
        mov qword ptr [r8 + SCRATCH_LENGTH], 0
        jmp 5f
1:      lea rax, [rax + FRAME_HOME_OFFSET]
        add [r8 + SCRATCH_SOURCE], rax
5:      /* Frame for (n - 3) + (end - start) outgoing words. */
        mov r13, [r8 + SCRATCH_COUNT]
        shr r13, 3
        mov rax, r13
        sub rax, 4
        jae 6f
        xor eax, eax
6:      mov rdx, [r8 + SCRATCH_LENGTH]
        shr rdx, 3
        add rax, rdx
        ENTER_VARIABLE_FRAME rax, FRAME_MARKER_RUNTIME
        NIL_HOME_WORDS
        cmp r13, 3
        jb 30f
        COPY_LEADING_ARGUMENTS r13, 2
        mov r10, [r8 + SCRATCH_SOURCE]
        mov rdx, [r8 + SCRATCH_LENGTH]
        shr rdx, 3
        xor r11d, r11d
10:     cmp r11, rdx
        jae 11f
        mov rax, [r10 + 8 * r11]
        mov [r9 + 8 * r11], rax
        inc r11
        jmp 10b
11:     CALL_SPREAD r13, 3
        jmp 40f
30:     RAISE_TOO_FEW_ARGUMENTS
40:     LEAVE_VARIABLE_FRAME
        ret
ENDFUNC applyn

/* undeffunc: r14 the undefined-function object of the symbol in rbp;
   arguments and count as for the failed call. */
FUNC undeffunc
        /* The internal-error function itself is undefined: raising the
           undefined-function error would call it again, without end. The
           process ends with the code of the error being raised (rcx). */
        cmp rbp, CELL(GC_INTERNAL_ERROR_SYMBOL)
        je 90f
        mov [rsp + AT_ENTRY_CALLER_WORD4], rbp
        SPILL_ARGUMENTS
        OPEN_SCRATCH
        mov [r8 + SCRATCH_COUNT], rax
        mov r13, rax
        shr r13, 3
        sub r13, 4
        jae 1f
        xor r13d, r13d
1:      ENTER_VARIABLE_FRAME r13, FRAME_MARKER_RUNTIME
        /* Stack arguments of the failed call, for the call that replaces it. */
        xor r11d, r11d
3:      cmp r11, r13
        jae 4f
        mov rax, [r8 + FRAME_STACK_ARGS_OFFSET + 8 * r11]
        mov [rsp + FRAME_STACK_ARGS_OFFSET + 8 * r11], rax
        inc r11
        jmp 3b
4:      /* A function object naming the symbol, so backtraces show it. The
           symbol is kept in this frame's word 5, a word the stack scan
           updates, across the allocation; the caller's word 4, which the
           scan takes for a code address, holds nil meanwhile and gets the
           symbol back afterwards. */
        mov rcx, [r8 + FRAME_WORD4_OFFSET]
        mov [rsp + FRAME_CLOSURE_OFFSET], rcx
        mov [r8 + FRAME_WORD4_OFFSET], r15
        mov eax, FIX(1)
        call undefined_function_frame_object_l
        mov [rsp + FRAME_FUNCTION_OFFSET], rcx
        mov rax, [rsp + FRAME_CLOSURE_OFFSET]
        mov [rsp + FRAME_CLOSURE_OFFSET], r15
        mov r11, [rsp + FRAME_LINK_OFFSET]
        mov [r11 + FRAME_WORD4_OFFSET], rax
        RAISE_ERROR_1 IE_UNDEFINED_FUNCTION, rax, 1
        /* The value names what to call instead: a symbol's function, or
           any object funcall_check accepts. */
        mov r14, rcx
        mov r8, [rsp + FRAME_LINK_OFFSET]
        mov rax, [r8 + SCRATCH_COUNT]
        mov [rsp + FRAME_COUNT_OFFSET], rax
        mov rdx, [r8 + FRAME_HOME_OFFSET + 8]
        mov r9, [r8 + FRAME_HOME_OFFSET + 24]
        mov rcx, [r8 + FRAME_HOME_OFFSET]
        mov r8, [r8 + FRAME_HOME_OFFSET + 16]
        call funcall_check_l
        LEAVE_VARIABLE_FRAME
        ret
90:     mov rdi, rcx
        sar rdi, 3
        and rsp, -16
        call no_internal_error_function@PLT
        ud2
ENDFUNC undeffunc

#define SMALL_FRAME 0x68
#define SF_SYMBOL 0x50
#define SF_FUNCTION 0x58

/* illeg_macro_or_spec_call: rbp a symbol whose function is a closure of the
   special-call trampoline. */
FUNC illeg_macro_or_spec_call
        FIXED_FRAME SMALL_FRAME, FRAME_MARKER_RUNTIME
        mov [rsp + SF_SYMBOL], rbp
        mov rax, [rbp + SYMBOL_FUNCTION_DISP]
        mov [rsp + SF_FUNCTION], rax
        mov r11d, eax
        and r11d, 0xf
        cmp r11d, 2
        jne 8f
        cmp byte ptr [rax + HEADER_DISP], TYPE_CLOSURE
        jne 8f
        movzx r11d, byte ptr [rax + HEADER_DISP + 1]
        test r11d, 0x20
        jz 1f
        mov rax, [rsp + SF_SYMBOL]
        RAISE_ERROR_1 IE_MACRO_CALL, rax
        jmp 2f
1:      test r11d, 0x10
        jz 2f
        mov rax, [rsp + SF_SYMBOL]
        RAISE_ERROR_1 IE_SPECIAL_OPERATOR_CALL, rax
2:      mov rcx, [rsp + SF_FUNCTION]
        mov rbp, CELL(GC_INVALID_FUNCTION_HANDLER_SYMBOL)
        mov eax, FIX(1)
        call rbx
        LEAVE_FIXED_FRAME SMALL_FRAME
        ret
        .cfi_adjust_cfa_offset SMALL_FRAME
8:      mov rcx, r15
        LEAVE_FIXED_FRAME SMALL_FRAME
        clc
        ret
ENDFUNC illeg_macro_or_spec_call

/* invalid_fun: r14 the object that cannot be called. */
FUNC invalid_fun
        FIXED_FRAME SMALL_FRAME, FRAME_MARKER_RUNTIME
        mov rcx, r14
        mov rbp, CELL(GC_INVALID_FUNCTION_HANDLER_SYMBOL)
        mov eax, FIX(1)
        call rbx
        LEAVE_FIXED_FRAME SMALL_FRAME
        ret
ENDFUNC invalid_fun

/* comp_to_interp: r14 an interpreted function (or a lambda form). Calls the
   interpreter with (function, count, own frame, 0). */
FUNC comp_to_interp
        SPILL_ARGUMENTS
        FIXED_FRAME SMALL_FRAME, FRAME_MARKER_RUNTIME
        mov rcx, r14
        mov rdx, rax
        mov r8, rsp
        xor r9d, r9d
        mov rbp, CELL(GC_INTERPRETER_SYMBOL)
        mov eax, FIX(4)
        call rbx
        LEAVE_FIXED_FRAME SMALL_FRAME
        ret
ENDFUNC comp_to_interp

/* comp_to_byte: r14 a byte-compiled function. Fifth argument: the caller's
   word 5 when it holds a closure inside the heap, else nil. */
FUNC comp_to_byte
        SPILL_ARGUMENTS
        FIXED_FRAME SMALL_FRAME, FRAME_MARKER_RUNTIME
        mov r10, r15
        mov r11, [rsp + SMALL_FRAME + 8 + FRAME_CLOSURE_OFFSET]
        mov ecx, r11d
        and ecx, 0xf
        cmp ecx, 2
        jne 1f
        cmp byte ptr [r11 + HEADER_DISP], TYPE_CLOSURE
        jne 1f
        mov rcx, [rip + GsOldAreas@GOTPCREL]
        cmp r11, [rcx]
        jb 1f
        mov rcx, [rip + GsNewAreaEnd@GOTPCREL]
        cmp r11, [rcx]
        jae 1f
        mov r10, r11
1:      mov [rsp + FRAME_STACK_ARGS_OFFSET], r10
        mov rcx, r14
        mov rdx, rax
        mov r8, rsp
        xor r9d, r9d
        mov rbp, CELL(GC_BYTE_CODE_RUNNER_SYMBOL)
        mov eax, FIX(5)
        call [rbx + THREAD_BLOCK_ENTRY_SYMBOL_OFFSET]
        LEAVE_FIXED_FRAME SMALL_FRAME
        ret
ENDFUNC comp_to_byte

        .section .note.GNU-stack,"",@progbits
