/* The socket callbacks the Lisp world registers for the TLS glue: foreign-
   callable code vectors called as int (int descriptor, int op, void* buffer,
   int length) through a thunk. Their code proper, 16 bytes on, gets the
   argument block's address in rcx (include/callback_block.h): words 0-3 are
   the four arguments, each 32-bit in the low half of its word. Each returns
   its result as a fixnum (registered with the machine-result flag, the
   native caller gets the integer). Every native call goes through the
   native-call sequence with the heap released, so collections may run
   while a thread waits on its socket.

   tw_cb_zylsock        serves a kernel socket (a pseudofd) with win_read,
                        win_write, win_no_hang and win_close:
                          1 read: the bytes read, 0 at end of input, -1 when
                            the socket would block (error 10035), else
                            -(error + 10);
                          2 write: every byte, waiting for room with
                            win_no_hang in the write direction (writes never
                            answer "retry"), or -(error + 10);
                          3 close: win_close's result;
                          other: -2.
                        First it conses a list of n cells, each car the
                        descriptor (n: constant 0, a fixnum, at least 1), and
                        keeps it in a Lisp word of its frame across the
                        calls; at the end the list must still hold n cells
                        of the descriptor, or the answer is -3. So
                        collections run inside the callback and move live
                        objects under it.
   tw_cb_zylsock_raw    the same protocol over a system descriptor with
                        recv, send and close (blocking sockets; no consing):
                        errors answer -2.

   Frame (0xb8): words 6-9 the callee's home for register arguments, 10-15
   the native-call record, 0x80 the list (a Lisp word), 0x88 the block,
   0x90 the length, 0x98 the bytes written (the cells still to cons while
   consing), 0xa0 the error word, 0xa8 n (a fixnum). Across the
   native calls r12 holds the descriptor and rbp the buffer (both raw, kept
   by the System V callee). */
#include "tools/testworld/tw_asm.inc"

        .text

#define FRAME 0xb8
#define CELL_WORD 0x80
#define BLOCK_WORD 0x88
#define LENGTH_WORD 0x90
#define DONE_WORD 0x98
#define ERROR_WORD 0xa0
#define COUNT_WORD 0xa8
#define WOULD_BLOCK 10035

/* Clears the frame's words from 10 on (the collector scans them) and keeps
   the block. */
        .macro CLEAR_FRAME
        xor eax, eax
        lea r11, [rsp + 0x50]
7401:   mov [r11], rax
        add r11, 8
        lea r10, [rsp + FRAME - 8]
        cmp r11, r10
        jb 7401b
        mov [rsp + CELL_WORD], r15
        mov [rsp + BLOCK_WORD], rcx
        .endm

/* r12 := descriptor, r13 := op, rbp := buffer, LENGTH_WORD := length, from
   the block at BLOCK_WORD; DONE_WORD and ERROR_WORD cleared. */
        .macro LOAD_ARGUMENTS
        mov r10, [rsp + BLOCK_WORD]
        movsxd r12, dword ptr [r10]
        movsxd r13, dword ptr [r10 + 8]
        mov rbp, [r10 + 0x10]
        movsxd rax, dword ptr [r10 + 0x18]
        mov [rsp + LENGTH_WORD], rax
        mov qword ptr [rsp + DONE_WORD], 0
        mov qword ptr [rsp + ERROR_WORD], 0
        .endm

/* LOAD_ARGUMENTS, then on to the operation: 10 read, 20 write, 30 close;
   any other: rax := -2 and on to 90. */
        .macro DISPATCH
        LOAD_ARGUMENTS
        cmp r13, 1
        je 10f
        cmp r13, 2
        je 20f
        cmp r13, 3
        je 30f
        mov rax, -2
        jmp 90f
        .endm

/* rax := -(error word + 10) */
        .macro ERROR_RESULT
        movsxd rax, dword ptr [rsp + ERROR_WORD]
        add rax, 10
        neg rax
        .endm

/* Returns rax as a fixnum. */
        .macro RETURN_INTEGER
        shl rax, 3
        mov rcx, rax
        clc
        EPILOGUE FRAME
        .endm

FOREIGN_CALLABLE tw_cb_zylsock
        PROLOGUE FRAME
        CLEAR_FRAME
        mov rax, CONST(0)
        mov [rsp + COUNT_WORD], rax
        mov [rsp + DONE_WORD], rax
1:      mov rcx, [rsp + BLOCK_WORD]
        movsxd rcx, dword ptr [rcx]
        shl rcx, 3
        mov rdx, [rsp + CELL_WORD]
        mov eax, FIX(2)
        call SLOT(0)
        mov [rsp + CELL_WORD], rcx
        sub qword ptr [rsp + DONE_WORD], FIX(1)
        jg 1b
        DISPATCH

10:     /* read */
        mov edi, r12d
        mov rsi, rbp
        mov rdx, [rsp + LENGTH_WORD]
        lea rcx, [rsp + ERROR_WORD]
        NATIVE_CALL 0x50, win_read, 1
        test rax, rax
        jns 90f
        mov rax, -1
        cmp dword ptr [rsp + ERROR_WORD], WOULD_BLOCK
        je 90f
        ERROR_RESULT
        jmp 90f

20:     /* write: everything, waiting for room */
        mov rdx, [rsp + LENGTH_WORD]
        sub rdx, [rsp + DONE_WORD]
        jle 29f
        mov edi, r12d
        mov rsi, rbp
        add rsi, [rsp + DONE_WORD]
        lea rcx, [rsp + ERROR_WORD]
        NATIVE_CALL 0x50, win_write, 1
        test rax, rax
        js 21f
        add [rsp + DONE_WORD], rax
        jmp 20b
21:     cmp dword ptr [rsp + ERROR_WORD], WOULD_BLOCK
        jne 28f
        mov edi, r12d
        not edi
        lea rsi, [rsp + ERROR_WORD]
        mov edx, 1
        NATIVE_CALL 0x50, win_no_hang, 1
        test rax, rax
        jg 20b
28:     ERROR_RESULT
        jmp 90f
29:     mov rax, [rsp + DONE_WORD]
        jmp 90f

30:     /* close */
        mov edi, r12d
        lea rsi, [rsp + ERROR_WORD]
        NATIVE_CALL 0x50, win_close, 1

90:     /* rax: the answer; the list must have come through intact */
        mov r10, [rsp + CELL_WORD]
        mov rdx, [rsp + COUNT_WORD]
        shl r12, 3
92:     cmp r10, r15
        je 93f
        cmp [r10 - 0x11], r12
        jne 94f
        mov r10, [r10 - 0x9]
        sub rdx, FIX(1)
        jmp 92b
93:     test rdx, rdx
        je 91f
94:     mov rax, -3
91:     RETURN_INTEGER
TW_END tw_cb_zylsock

FOREIGN_CALLABLE tw_cb_zylsock_raw
        PROLOGUE FRAME
        CLEAR_FRAME
        DISPATCH

10:     /* read */
        mov edi, r12d
        mov rsi, rbp
        mov rdx, [rsp + LENGTH_WORD]
        xor ecx, ecx
        NATIVE_CALL 0x50, recv, 1
        test rax, rax
        jns 90f
        mov rax, -2
        jmp 90f

20:     /* write: everything */
        mov rdx, [rsp + LENGTH_WORD]
        sub rdx, [rsp + DONE_WORD]
        jle 29f
        mov edi, r12d
        mov rsi, rbp
        add rsi, [rsp + DONE_WORD]
        mov ecx, 0x4000         /* MSG_NOSIGNAL */
        NATIVE_CALL 0x50, send, 1
        test rax, rax
        jle 28f
        add [rsp + DONE_WORD], rax
        jmp 20b
28:     mov rax, -2
        jmp 90f
29:     mov rax, [rsp + DONE_WORD]
        jmp 90f

30:     /* close */
        mov edi, r12d
        NATIVE_CALL 0x50, close, 1
        movsxd rax, eax

90:     RETURN_INTEGER
TW_END tw_cb_zylsock_raw

        .section .note.GNU-stack,"",@progbits
