/* The sample world's code vectors, in the Lisp convention: copied between
   their labels into code-vector items of sys/startup.fasl, so each must be
   position independent and keep its data (format strings, the image name)
   inside its own range. Code vectors live in old space's code area, which
   a scavenge never moves, so the addresses of those bytes stay valid for
   the session and, in an image restored at its saved place, in the next.

   sw_install(): makes a symbol whose function is constant 0 and stores it
   in the start cell (nil - 0x9e1). Called by the fasl's funcallit.

   sw_start(thread, flag): the world's start function. Constants: 0 the
   list length n, 1 flags (bit 0: an image session saves again over its
   image before it ends; bit 1: an image session prints the TSC read right
   after its prologue and ends at once, after a save when bit 0 is set;
   bit 2: the cold build saves the heap into a page-file store and keeps
   it alive until its standard input ends; bit 3: the cold build saves
   through the prefix file named by constant 2, a string). Every value that lives across a call is a fixnum
   or a Lisp object in the frame's words 10 to 13, where the collector
   finds it.
     flag 0 (cold build): conses the list (n-1 ... 1 0), keeps it in root
       cell nil - 0xad1, runs one global collection, prints the list's
       length and sum, saves the image named
       after the code and ends with status 40 (or 1 when the save failed).
     flag 1 (image): prints length and sum of the kept list, conses n more
       cells, runs one global collection and prints them again, saves again
       when asked, ends with status 41. */
#define ZYL_OUTSIDE_KERNEL 1
#include "kernel/calls/calls_asm.inc"
#include "tools/testworld/testworld_asm.inc"

#define START_CELL 0x9e1
#define KEPT_CELL 0xad1

/* The list (i-1 ... 1 0) onto the frame's list word, i from the frame's
   word 12 up to constant 0. */
        .macro CONS_LIST
7101:   mov rax, [rsp + 0x60]
        cmp rax, CONST(0)
        jge 7102f
        mov rcx, rax
        mov rdx, [rsp + 0x58]
        mov eax, FIX(2)
        call SLOT(0)                      /* qcons(i, list) */
        mov [rsp + 0x58], rcx
        add qword ptr [rsp + 0x60], FIX(1)
        jmp 7101b
7102:
        .endm

/* Prints the length and sum of the list in the kept cell. */
        .macro REPORT
        mov rax, [r15 - KEPT_CELL]
        xor ecx, ecx                      /* length */
        xor edx, edx                      /* sum, as a fixnum */
7201:   cmp rax, r15
        je 7202f
        add rdx, [rax - 0x11]
        add rcx, 1
        mov rax, [rax - 0x9]
        jmp 7201b
7202:   mov r8, rdx
        sar r8, 3
        mov rdx, rcx
        lea rcx, [rip + sw_list_format]
        mov eax, FIX(3)
        call SLOT(240)                    /* zylprint2 */
        .endm

        .text

TW_FUNC sw_install
        PROLOGUE 0x68
        mov rcx, r15
        xor edx, edx
        mov eax, FIX(2)
        call SLOT(63)                     /* new_symbol(nil, 0) */
        mov rax, CONST(0)
        mov [rcx - 3], rax                /* its function */
        mov [r15 - START_CELL], rcx
        mov rcx, r15
        clc
        EPILOGUE 0x68
TW_END sw_install

TW_FUNC sw_start
        PROLOGUE 0x78                     /* the frame walker reads it at the entry */
        mov r10, rdx                      /* then the TSC is read first */
        rdtsc
        shl rdx, 32
        or rax, rdx
        shl rax, 3
        mov r11, rax
        mov rdx, r10
        mov [rsp + 0x50], rdx             /* the road flag */
        mov [rsp + 0x58], r15             /* the list being built */
        mov qword ptr [rsp + 0x60], 0     /* i */
        mov qword ptr [rsp + 0x68], 0     /* the save's result */
        mov [rsp + 0x70], r11             /* the TSC at entry, as a fixnum */
        cmp rdx, 0
        jne 20f

        /* Cold build: the list, kept in its root cell. */
        CONS_LIST
        mov rcx, [rsp + 0x58]
        mov [r15 - KEPT_CELL], rcx
        mov rcx, FIX(1)
        mov eax, FIX(1)
        call SLOT(68)                     /* gc(t): one global collection */
        REPORT
        lea rcx, [rip + sw_image_name]
        shl rcx, 3
        mov eax, FIX(1)
        mov rdx, CONST(1)
        test rdx, FIX(8)
        jz 14f
        mov rdx, CONST(2)                 /* the prefix file's name */
        mov eax, FIX(2)
14:     mov r8, CONST(1)
        test r8, FIX(4)
        jz 11f
        mov rdx, r15
        mov r8, FIX(1)
        mov eax, FIX(3)
11:     call SLOT(73)                     /* dumplisp(name), (name, prefix) or (name, nil, store) */
        mov [rsp + 0x68], rcx
        lea rcx, [rip + sw_saved_format]
        mov rdx, [rsp + 0x68]
        sar rdx, 3
        mov eax, FIX(2)
        call SLOT(239)                    /* zylprint1 */
        /* With the page-file store the session keeps it alive until its
           standard input ends: read(0) straight from the kernel. */
        mov rax, CONST(1)
        test rax, FIX(4)
        jz 13f
12:     xor edi, edi
        lea rsi, [rsp + 0x60]
        mov edx, 1
        xor eax, eax                      /* read */
        syscall
        cmp rax, -4                       /* interrupted */
        je 12b
        cmp rax, 0
        jg 12b
13:     mov rcx, FIX(40)
        cmp qword ptr [rsp + 0x68], 0
        je 10f
        mov rcx, FIX(1)
10:     mov eax, FIX(1)
        call SLOT(79)                     /* lispexit */

        /* Image: with flag bit 1 only the entry's TSC is printed; else
           the kept list, more consing, maybe another save. */
20:     mov rax, CONST(1)
        test rax, FIX(2)
        jz 21f
        lea rcx, [rip + sw_tsc_format]
        mov rdx, [rsp + 0x70]
        sar rdx, 3
        mov eax, FIX(2)
        call SLOT(239)
        mov rax, CONST(1)
        test rax, FIX(1)
        jz 22f
        lea rcx, [rip + sw_image_name]
        shl rcx, 3
        mov eax, FIX(1)
        call SLOT(73)
22:     mov rcx, FIX(41)
        mov eax, FIX(1)
        call SLOT(79)
21:     REPORT
        mov qword ptr [rsp + 0x60], 0
        CONS_LIST
        mov rcx, FIX(1)
        mov eax, FIX(1)
        call SLOT(68)                     /* gc(t): one global collection */
        REPORT
        mov rax, CONST(1)
        test rax, FIX(1)
        jz 30f
        lea rcx, [rip + sw_image_name]
        shl rcx, 3
        mov eax, FIX(1)
        call SLOT(73)
        mov [rsp + 0x68], rcx
        lea rcx, [rip + sw_saved_format]
        mov rdx, [rsp + 0x68]
        sar rdx, 3
        mov eax, FIX(2)
        call SLOT(239)
30:     lea rcx, [rip + sw_more_format]
        mov rdx, CONST(0)
        sar rdx, 3
        mov eax, FIX(2)
        call SLOT(239)
        mov rcx, FIX(41)
        mov eax, FIX(1)
        call SLOT(79)

sw_list_format:  .asciz "; list of %lld conses, sum %lld\n"
sw_saved_format: .asciz "; dumplisp returned %lld\n"
sw_more_format:  .asciz "; consed %lld more\n"
sw_tsc_format:   .asciz "; tsc %lld\n"
        .p2align 3
        .globl sw_image_name
sw_image_name:                            /* the writer puts the name here */
        .fill 1024, 1, 0
TW_END sw_start

        .section .note.GNU-stack,"",@progbits
