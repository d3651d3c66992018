/* The echo world's start function, in the Lisp convention: copied between
   its labels into sys/startup.fasl (installed by sw_install), so it is
   position independent and keeps its data (formats, the image name) inside
   its own range.

   ew_start(thread, flag):
     flag 0 (cold build): saves the image named after the code and ends
       with status 40 (1 when the save failed).
     flag 1 (image): reads descriptor 0 through the filesys entry and
       writes back "got:" and what came, counting line feeds; a read
       interrupted by a signal (error 4) prints "signal N #K" for each
       signal queued (K counts them) and reads on. The end of input, a
       line "q" alone in one read, or any other read error ends the
       session with the count of lines read as its status.
   Frame words: 10 the fifth outgoing argument, 11 the input buffer (a
   string of 1023 characters, so 2046 bytes), 12 the line count, 13 the
   signal count, 14 the last count read; all Lisp values, reloaded after
   every call. */
#define ZYL_OUTSIDE_KERNEL 1
#include "kernel/calls/calls_asm.inc"
#include "tools/testworld/testworld_asm.inc"

#define READ_ROOM 1024
#define DATA (-2)                          /* a long vector's first byte */

        .text

TW_FUNC ew_start
        PROLOGUE 0x78
        mov qword ptr [rsp + 0x50], 0
        mov [rsp + 0x58], r15
        mov qword ptr [rsp + 0x60], 0
        mov qword ptr [rsp + 0x68], 0
        mov qword ptr [rsp + 0x70], 0
        cmp rdx, 0
        jne 20f

        lea rcx, [rip + ew_image_name]
        shl rcx, 3
        mov eax, FIX(1)
        call SLOT(73)                     /* dumplisp(name) */
        mov r8, rcx
        mov rcx, FIX(40)
        test r8, r8
        jz 10f
        mov rcx, FIX(1)
10:     mov eax, FIX(1)
        call SLOT(79)                     /* lispexit */

20:     mov rcx, FIX(1023)
        mov eax, FIX(1)
        call SLOT(67)                     /* new_simple_string(1023) */
        mov [rsp + 0x58], rcx

21:     mov qword ptr [rsp + 0x50], FIX(READ_ROOM)
        mov rcx, FIX(9)                   /* read(0, buffer, 0, room) */
        xor edx, edx
        mov r8, [rsp + 0x58]
        xor r9d, r9d
        mov eax, FIX(5)
        call SLOT(70)                     /* filesys */
        jnc 30f
        cmp rdx, FIX(4)                   /* interrupted */
        jne 40f
22:     xor eax, eax
        call SLOT(45)                     /* get_signal */
        test rcx, rcx
        jz 21b
        add qword ptr [rsp + 0x68], FIX(1)
        mov rdx, rcx
        sar rdx, 3
        mov r8, [rsp + 0x68]
        sar r8, 3
        lea rcx, [rip + ew_signal_format]
        mov eax, FIX(3)
        call SLOT(240)                    /* zylprint2 */
        jmp 22b

30:     test rcx, rcx                     /* 0: the end of input */
        jz 40f
        mov [rsp + 0x70], rcx
        mov rax, [rsp + 0x58]
        mov rdx, rcx
        sar rdx, 3
        mov byte ptr [rax + DATA + rdx], 0
        xor r10d, r10d
31:     cmp r10, rdx
        jae 32f
        cmp byte ptr [rax + DATA + r10], 10
        jne 33f
        add qword ptr [rsp + 0x60], FIX(1)
33:     inc r10
        jmp 31b
32:     lea rdx, [rax + DATA]             /* a raw address: read as %s only */
        lea rcx, [rip + ew_echo_format]
        mov eax, FIX(2)
        call SLOT(239)                    /* zylprint1 */
        cmp qword ptr [rsp + 0x70], FIX(2)
        jne 21b
        mov rax, [rsp + 0x58]
        cmp word ptr [rax + DATA], 0x0a71 /* "q\n" */
        jne 21b

40:     mov rcx, [rsp + 0x60]
        mov eax, FIX(1)
        call SLOT(79)                     /* lispexit(lines) */

ew_echo_format:   .asciz "got:%s"
ew_signal_format: .asciz "signal %lld #%lld\n"
        .p2align 3
        .globl ew_image_name
ew_image_name:                            /* the writer puts the name here */
        .fill 1024, 1, 0
TW_END ew_start

        .section .note.GNU-stack,"",@progbits
