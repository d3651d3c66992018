/* Code vectors that keep the heap busy while another thread looks at it.

   tw_cb_cons_holding   a foreign-callable function on a block of three
                        words (a, b, fixnum i): keeps a and b in its frame
                        words 16 and 17, above its native-call record (words
                        10 to 15), where the stack scan finds them,
                        and no register holds them after entry; then conses 64
                        cells (n . nil), none kept, through slot 0, and calls
                        the native function at constant 0 with (i, the
                        fixnum count of conses so far), the heap kept (the
                        function may release it itself); again while it
                        returns nil. Returns a.
   tw_cons_first_two    the cons of its first two arguments (slot 0). */
#include "tools/testworld/tw_asm.inc"

        .text

FOREIGN_CALLABLE tw_cb_cons_holding
        PROLOGUE 0xb8
        mov rax, [rcx]
        mov [rsp + 0x80], rax
        mov rax, [rcx + 8]
        mov [rsp + 0x88], rax
        mov rax, [rcx + 16]
        mov [rsp + 0x90], rax
        xor eax, eax
        mov qword ptr [rsp + 0xa0], 0      /* conses so far, a fixnum */
1:      mov qword ptr [rsp + 0x98], FIX(64)
2:      mov rcx, [rsp + 0xa0]
        mov rdx, r15
        mov eax, FIX(2)
        call SLOT(0)
        add qword ptr [rsp + 0xa0], FIX(1)
        sub qword ptr [rsp + 0x98], FIX(1)
        jnz 2b
        mov rdi, [rsp + 0x90]
        mov rsi, [rsp + 0xa0]
        mov r10, CONST(0)
        NATIVE_CALL 0x50, r10, 0
        cmp rax, r15
        je 1b
        mov rcx, [rsp + 0x80]
        clc
        EPILOGUE 0xb8
TW_END tw_cb_cons_holding

TW_FUNC tw_cons_first_two
        PROLOGUE 0x68
        mov eax, FIX(2)
        call SLOT(0)
        clc
        EPILOGUE 0x68
TW_END tw_cons_first_two

        .section .note.GNU-stack,"",@progbits
