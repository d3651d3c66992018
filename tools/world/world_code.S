/* The start-up fasl's two code vectors, copied between their labels into
   the fasl (the build refuses this object if it holds any relocation).

   world_install(): run by funcallit; stores its constant 0 (the symbol
   start) in cell nil - 0x9e1, whose function starts the first Lisp thread,
   and returns nil. A leaf: no frame.

   world_start(thread, flag): the start function, bound to that symbol by
   setd; ends the process through the lispexit entry with 40 on a cold
   build (flag 0) and 41 after an image restore (flag fixnum 1). */
#define ZYL_OUTSIDE_KERNEL 1
#include "kernel/calls/calls_asm.inc"
#include "tools/testworld/testworld_asm.inc"

#define SLOT_LISPEXIT 79
#define CELL_START_SYMBOL 0x9e1

        .text

TW_FUNC world_install
        mov rax, CONST(0)
        mov CELL(CELL_START_SYMBOL), rax
        mov rcx, r15
        clc
        ret
TW_END world_install

TW_FUNC world_start
        mov ecx, FIX(40)
        mov r11d, FIX(41)
        cmp rdx, FIX(1)
        cmove rcx, r11
        mov eax, FIX(1)
        jmp qword ptr SLOT(SLOT_LISPEXIT)
TW_END world_start

        .section .note.GNU-stack,"",@progbits
