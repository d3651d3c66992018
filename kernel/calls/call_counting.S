/* Call counting and function wrappers: count_call (the counting
   trampolines' target), fwrap_start (the entry of wrapped functions),
   fwrap_apply and the Lisp entry of original_fcn_codevec.

   count_call is frameless on its counting path: it only reads the shared
   table and stores into it (counts are statistics: concurrent calls may
   lose one). A table probe visits each slot at most once: a full table
   without the function counts as an overflow instead of spinning. The hook
   function path allocates its argument list and calls Lisp: it finishes in
   C++ (call_counting.cpp). */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/control_asm.inc"
#include "kernel/calls/control_cells.h"

        RUNTIME_TEXT

#define W_DISP(k) (8 * (k) - 0x12)      /* word k of a tag-2 reference */
#define SYM_FUNCTION (-0x3)

/* r11d := the header type of \reg, a tag-2 reference; anything else goes
   to \other. */
        .macro HEADER_TYPE reg, other
        mov r11, \reg
        and r11d, 0xf
        cmp r11d, 2
        jne \other
        movzx r11d, byte ptr [\reg + HEADER_DISP]
        .endm

/* count_call: r14 the function about to be called, rbp the symbol, the
   count in rax, the arguments in place. Ends by entering the function. */
FUNC count_call
        HOME_REGISTER_ARGUMENTS
        mov r12, rax
        mov r10, CELL(GC_COUNT_CALL_HOOK)
        cmp r10, r15
        je 9f
        mov r11d, r10d
        and r11d, 0xf
        cmp r11d, 0xb
        jne 1f
        /* A symbol: its function becomes the hook; this call is not counted. */
        mov r10, [r10 + SYM_FUNCTION]
        mov CELL(GC_COUNT_CALL_HOOK), r10
        jmp 9f
1:      cmp r11d, 2
        jne 9f
        movzx r11d, byte ptr [r10 + HEADER_DISP]
        cmp r11d, TYPE_FUNCTION
        jne 2f
        /* A hook function: the C++ path calls it instead of the function,
           with rbp the callee's identity (the symbol when it names the
           function, else the function). */
        mov r11d, ebp
        and r11d, 0xf
        cmp r11d, 0xb
        jne 10f
        cmp [rbp + SYM_FUNCTION], r14
        je 11f
10:     mov rbp, r14
11:     jmp count_call_hook_l
2:      /* A table. Off for this thread, or not a function: not counted. */
        test qword ptr TB(PROFILE_FLAGS), FIX(1)
        jnz 9f
        mov rdi, r14
        HEADER_TYPE rdi, 9f
        cmp r11d, TYPE_FUNCTION
        je 3f
        cmp r11d, TYPE_CLOSURE
        jne 9f
        mov rdi, [rdi + CLOSURE_FUNCTION_DISP]
        HEADER_TYPE rdi, 9f
        cmp r11d, TYPE_FUNCTION
        jne 9f
3:      /* rdi the function; rsi the key vector; r13 n; i in rax. */
        mov rsi, [r10 + W_DISP(1)]
        mov r13, [rsi + W_DISP(1)]
        sar r13, 3
        test r13, r13
        jle 9f
        mov eax, dword ptr [rdi + W_DISP(2) + 4]
        xor edx, edx
        div r13
        mov rax, rdx
        mov r11, r13                            /* probes left */
4:      mov rdx, [rsi + W_DISP(2) + 8 * rax]
        cmp rdx, rdi
        je 6f
        cmp rdx, CELL(GC_EMPTY_MARKER)
        je 5f
        inc rax
        cmp rax, r13
        jb 7f
        xor eax, eax
7:      dec r11
        jnz 4b
        jmp 8f                                  /* one pass: full */
5:      /* Empty slot: insert while keys used <= limit. */
        mov rdx, [r10 + W_DISP(7)]
        cmp rdx, [r10 + W_DISP(6)]
        jg 8f
        add qword ptr [r10 + W_DISP(7)], FIX(1)
        mov r11, [r10 + W_DISP(8)]
        mov qword ptr [r11 + W_DISP(2) + 8 * rax], FIX(1)
        lea rdx, [rsi + W_DISP(2) + 8 * rax]
        mov rcx, rdi
        call [rip + gc_setf_protect@GOTPCREL]
        jmp 9f
6:      mov r11, [r10 + W_DISP(8)]
        add qword ptr [r11 + W_DISP(2) + 8 * rax], FIX(1)
        jmp 9f
8:      add qword ptr CELL(GC_CALL_COUNTING_STATE), FIX(1)
9:      mov rax, r12
        mov rcx, [rsp + AT_ENTRY_CALLER_HOME]
        mov rdx, [rsp + AT_ENTRY_CALLER_HOME + 8]
        mov r8, [rsp + AT_ENTRY_CALLER_HOME + 16]
        mov r9, [rsp + AT_ENTRY_CALLER_HOME + 24]
        jmp [r14 + FUNCTION_ENTRY_DISP]
ENDFUNC count_call

/* fwrap_start: r14 the wrapped function, rbp the symbol or nil, the count
   in rax. Calls the function of fwrap_handler_symbol with (environment,
   the symbol naming this function or the function, the address of the
   first argument or nil, the count) and returns its values. */
#define FW_SIZE 0x58
FUNC fwrap_start
        HOME_REGISTER_ARGUMENTS
        FIXED_FRAME FW_SIZE, FRAME_MARKER_RUNTIME
        mov [rsp + FRAME_WORD4_OFFSET], r15
        mov [rsp + FRAME_CLOSURE_OFFSET], r15
        mov [rsp + 0x50], r15
        mov r9, rax                             /* the count */
        mov rcx, r15                            /* the environment */
        test byte ptr [r14 + HEADER_DISP + 1], 0x04
        jz 1f
        mov rcx, [rsp + FW_SIZE + 8 + FRAME_CLOSURE_OFFSET]
        mov [rsp + FRAME_CLOSURE_OFFSET], rcx
1:      mov rdx, r14
        mov r11d, ebp
        and r11d, 0xf
        cmp r11d, 0xb
        jne 2f
        cmp [rbp + SYM_FUNCTION], r14
        jne 2f
        mov rdx, rbp
2:      mov r8, r15
        test rax, rax
        jz 3f
        lea r8, [rsp + FW_SIZE + 8 + FRAME_HOME_OFFSET]
3:      mov rbp, CELL(GC_FWRAP_HANDLER_SYMBOL)
        mov eax, FIX(4)
        call [rbx + THREAD_BLOCK_ENTRY_SYMBOL_OFFSET]
        LEAVE_FIXED_FRAME FW_SIZE
        ret
ENDFUNC fwrap_start

/* r14 := the function of the object in the caller's word 7 (CB in r13),
   rbp := that object when it is a symbol or nil, else nil. */
        .macro FWRAP_TARGET
        mov r14, [r13 + FRAME_HOME_OFFSET + 8]
        mov rbp, r15
        cmp r14, r15
        jne 7601f
        mov r14, [r15 + 3 * 8 - 0x10 - 9]
        jmp 7602f
7601:   mov r11d, r14d
        and r11d, 0xf
        cmp r11d, 0xb
        jne 7602f
        mov rbp, r14
        mov r14, [r14 + SYM_FUNCTION]
7602:
        .endm

/* r10 := the count (the caller's word 10, CB in r13): a fixnum, else 0. */
        .macro FWRAP_COUNT
        mov r10, [r13 + FRAME_STACK_ARGS_OFFSET]
        test r10b, 7
        jnz 7611f
        test r10, r10
        jns 7612f
7611:   xor r10d, r10d
7612:
        .endm

/* fwrap_apply (environment, function or symbol, arguments, -, count):
   calls the function's own code (its code vector's, whatever its entry
   word says) with count / 8 arguments taken from the list or from the
   words at the address, the environment in word 5 of the new frame. The
   frame holds the arguments beyond four; marker 6. */
#define FA_B 0x70
FUNC fwrap_apply
        HOME_REGISTER_ARGUMENTS
        lea r13, [rsp + 8]                      /* CB */
        FWRAP_COUNT
        mov r11, r10
        sub r11, FIX(4)
        jae 3f
        xor r11d, r11d
3:      lea rax, [FA_B + r11]
        ENTER_SIZED_FRAME
        mov rax, [r13 + FRAME_HOME_OFFSET]
        mov [rsp + FRAME_CLOSURE_OFFSET], rax   /* the environment */
        /* The arguments: from a list, element by element, else from the
           words at the address. */
14:     mov rdi, [r13 + FRAME_HOME_OFFSET + 16]
        xor esi, esi
6:      cmp rsi, r10
        jae 9f
        mov r11d, edi
        and r11d, 0xf
        cmp r11d, 1
        jne 7f
        mov rax, [rdi - 0x11]
        mov rdi, [rdi - 0x9]
        jmp 8f
7:      cmp rdi, r15
        je 9f
        mov rax, [rdi + rsi]
8:      mov [rsp + FRAME_HOME_OFFSET + rsi], rax
        add rsi, 8
        jmp 6b
9:      mov r11, r10
        neg r11
        mov [rsp + FRAME_COUNT_OFFSET], r11
        FWRAP_TARGET
        /* The entry; word 4 holds it already after error 24 (the error's
           call used the home words: they were filled again). */
        mov r12, [rsp + FRAME_WORD4_OFFSET]
        cmp r12, r15
        je 15f
        mov [rsp + FRAME_WORD4_OFFSET], r15
        jmp 30f
15:
        mov r11d, r14d
        and r11d, 0xf
        cmp r11d, 2
        jne 20f
        movzx eax, byte ptr [r14 + HEADER_DISP]
        cmp eax, TYPE_CLOSURE
        je 12f
        cmp eax, TYPE_FUNCTION
        jne 20f
        mov rax, [r14 + W_DISP(4)]
        mov r11d, eax
        and r11d, 0xf
        cmp r11d, 2
        jne 10f
        cmp byte ptr [rax + HEADER_DISP], 0x77
        jne 10f
        lea r12, [rax + W_DISP(2)]
        jmp 30f
10:     movzx eax, byte ptr [r14 + HEADER_DISP + 1]
        test eax, 0x40
        jz 20f
        mov r12, CELL(GC_INTERPRETED_TRAMPOLINE)
        test eax, 0x80
        jz 30f
        mov r12, CELL(GC_BYTE_CODE_TRAMPOLINE)
        jmp 30f
12:     mov r12, CELL(GC_CLOSURE_TRAMPOLINE)
        test byte ptr [r14 + HEADER_DISP + 1], 0x30
        jz 30f
        mov r12, CELL(GC_SPECIAL_CALL_TRAMPOLINE)
        jmp 30f
20:     /* Not callable: error 24; its value is the entry. */
        RAISE_ERROR_1 IE_NOT_FUNCTION, r14
        mov [rsp + FRAME_WORD4_OFFSET], rcx
        mov r13, [rsp + FRAME_LINK_OFFSET]
        FWRAP_COUNT
        jmp 14b
30:     mov rax, r10
        mov rcx, [rsp + FRAME_HOME_OFFSET]
        mov rdx, [rsp + FRAME_HOME_OFFSET + 8]
        mov r8, [rsp + FRAME_HOME_OFFSET + 16]
        mov r9, [rsp + FRAME_HOME_OFFSET + 24]
        call r12
        LEAVE_SIZED_FRAME
ENDFUNC fwrap_apply

#include "kernel/calls/runtime_entry.inc"
        RUNTIME_ENTRY count_call_hook, count_call_hook_body
        RUNTIME_ENTRY original_fcn_codevec, original_fcn_codevec_body

        .section .note.GNU-stack,"",@progbits
