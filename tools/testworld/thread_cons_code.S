/* A Lisp thread's loop that conses and stores into a heap object through
   the store barrier while collections move its objects, checking after
   every step that nothing was lost.

   Invariants kept by the loop: every word of its frame is a Lisp value (the
   count is a fixnum, the list and the box references) wherever a collection
   may meet it, and the function is taken back from the frame after every
   call; its own list is always reachable from the frame and from the
   box, so a collection that missed either reference, or a barrier store
   whose card the collection missed, shows as a mismatch at the next check.

   tw_cons_store_loop: constant 0 a fixnum n, constant 1 the address of two
   words (progress and failures, fixnums; threads share them), constant 2 a
   native function (nil to join, t to leave, thread block) called with the
   heap held first and last, constant 3 a native function (count, thread
   block) called with the heap held at every sixteenth step (it may ask for
   a collection), constant 4 a native function called with the heap
   released eight steps later; functions as fixnum addresses. Conses its box
   (nil . nil) with slot 0, a new-space object that may move into old space
   over the collections. n times: poll; cons (i . list) with slot 0, keep it
   in the frame, check that the box's car is still the previous list (the
   allocation may have collected) and store the new one there with slot 5;
   poll; check that the box's car is the frame's list and that the list
   reads i, i-1, ..., 0; add fixnum 1 to the progress word. A failed check
   adds fixnum 1 to the failures word and ends the loop. Returns nil. */
#include "tools/testworld/tw_asm.inc"

#define COUNT [rsp + 0x80]
#define LIST [rsp + 0x88]
#define BOX [rsp + 0x90]

/* Calls the native function of constant \k with rdi set and the thread
   block, the heap released or not, then takes the function back. */
        .macro CALL_NATIVE k, release
        mov rsi, rbx
        mov r10, CONST(\k)
        sar r10, 3
        NATIVE_CALL 0x50, r10, \release
        mov r14, [rsp + 8]
        .endm

        .text

TW_FUNC tw_cons_store_loop
        sub rsp, 0xa8
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        .irp k, 3, 4, 5, 6, 7, 8, 9, 17, 18, 19, 20
        mov [rsp + 8 * \k], r15
        .endr
        mov qword ptr COUNT, 0
        mov rdi, r15
        CALL_NATIVE 2, 0
        mov rcx, r15
        mov rdx, r15
        mov eax, FIX(2)
        call SLOT(0)
        mov r14, [rsp + 8]
        mov BOX, rcx
1:      POLL
        mov rcx, COUNT
        mov rdx, LIST
        mov eax, FIX(2)
        call SLOT(0)
        mov r14, [rsp + 8]
        mov LIST, rcx
        /* The allocation may have collected: the box still names the
           previous list, the new cons's cdr. */
        mov r10, BOX
        mov r10, [r10 - 0x11]
        cmp r10, [rcx - 0x9]
        jne 8f
        mov rdx, BOX
        lea rdx, [rdx - 0x11]
        call SLOT(5)
        mov r14, [rsp + 8]
        POLL
        /* The check: the box names the frame's list, whose cars count down. */
        mov r10, BOX
        mov r10, [r10 - 0x11]
        cmp r10, LIST
        jne 8f
        mov r11, COUNT
2:      mov eax, r10d
        and eax, 0xf
        cmp eax, 1
        jne 8f
        cmp [r10 - 0x11], r11
        jne 8f
        mov r10, [r10 - 0x9]
        sub r11, 8
        jns 2b
        cmp r10, r15
        jne 8f
        add qword ptr COUNT, 8
        mov rax, COUNT
        and eax, 0x78
        jnz 3f
        mov rdi, COUNT
        CALL_NATIVE 3, 0
        jmp 4f
3:      cmp eax, 0x40
        jne 4f
        mov rdi, COUNT
        CALL_NATIVE 4, 1
4:      mov r10, CONST(1)
        lock add qword ptr [r10], 8
        mov rax, COUNT
        cmp rax, CONST(0)
        jb 1b
        jmp 9f
8:      mov r10, CONST(1)
        lock add qword ptr [r10 + 8], 8
9:      lea rdi, [r15 - 0x7e]
        CALL_NATIVE 2, 0
        mov rcx, r15
        mov r14, [rsp + 0xa8 + 0x10]
        lea rsp, [rsp + 0xa8]
        clc
        ret
TW_END tw_cons_store_loop

        .section .note.GNU-stack,"",@progbits
