/* Call counting and function wrappers: count_call (the counting
   trampolines' target), fwrap_start (the entry of wrapped functions) and
   the Lisp entries of original_fcn_codevec and fwrap_apply.

   count_call is frameless on its counting path: it only reads the shared
   table and stores into it (counts are statistics: concurrent calls may
   lose one). A table probe visits each slot at most once: a full table
   without the function counts as an overflow instead of spinning. The hook
   function path allocates its argument list and calls Lisp: it finishes in
   C++ (call_counting.cpp). */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/control_cells.h"

        RUNTIME_TEXT

#define W_DISP(k) (8 * (k) - 0x12)      /* word k of a tag-2 reference */
#define SYM_FUNCTION (-0x3)

/* count_call: r14 the function about to be called, rbp the symbol, the
   count in rax, the arguments in place. Ends by entering the function. */
FUNC count_call
        mov [rsp + AT_ENTRY_CALLER_HOME], rcx
        mov [rsp + AT_ENTRY_CALLER_HOME + 8], rdx
        mov [rsp + AT_ENTRY_CALLER_HOME + 16], r8
        mov [rsp + AT_ENTRY_CALLER_HOME + 24], r9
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
        mov r11d, edi
        and r11d, 0xf
        cmp r11d, 2
        jne 9f
        movzx r11d, byte ptr [rdi + HEADER_DISP]
        cmp r11d, TYPE_FUNCTION
        je 3f
        cmp r11d, TYPE_CLOSURE
        jne 9f
        mov rdi, [rdi + CLOSURE_FUNCTION_DISP]
        mov r11d, edi
        and r11d, 0xf
        cmp r11d, 2
        jne 9f
        movzx r11d, byte ptr [rdi + HEADER_DISP]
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
        mov [rsp + AT_ENTRY_CALLER_HOME], rcx
        mov [rsp + AT_ENTRY_CALLER_HOME + 8], rdx
        mov [rsp + AT_ENTRY_CALLER_HOME + 16], r8
        mov [rsp + AT_ENTRY_CALLER_HOME + 24], r9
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

#include "kernel/calls/runtime_entry.inc"
        RUNTIME_ENTRY count_call_hook, count_call_hook_body
        RUNTIME_ENTRY original_fcn_codevec, original_fcn_codevec_body

        .section .note.GNU-stack,"",@progbits
