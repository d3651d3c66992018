/* A loop of Lisp code over the file layer's runtime entry (slot 70), as
   compiled code reads a stream's buffer full after full.

   tw_read_to_end (p, buffer, count): calls filesys with code 9 (read
   descriptor p into buffer from 0, count bytes) until it answers 0 or
   anything but a positive fixnum; returns the bytes read in all, a fixnum.
   p, the buffer, the count and the total live in its frame's words 11 to
   14 across the calls (word 10 is the fifth argument's). */
#include "tools/testworld/tw_asm.inc"

        .text

TW_FUNC tw_read_to_end
        PROLOGUE 0x78
        mov [rsp + 0x58], rcx
        mov [rsp + 0x60], rdx
        mov [rsp + 0x68], r8
        mov qword ptr [rsp + 0x70], 0
1:      mov rcx, FIX(9)
        mov rdx, [rsp + 0x58]
        mov r8, [rsp + 0x60]
        xor r9d, r9d
        mov rax, [rsp + 0x68]
        mov [rsp + 0x50], rax
        mov eax, FIX(5)
        call SLOT(70)
        jc 2f
        test cl, 7
        jnz 2f
        test rcx, rcx
        jle 2f
        add [rsp + 0x70], rcx
        jmp 1b
2:      mov rcx, [rsp + 0x70]
        clc
        EPILOGUE 0x78
TW_END tw_read_to_end

        .section .note.GNU-stack,"",@progbits
