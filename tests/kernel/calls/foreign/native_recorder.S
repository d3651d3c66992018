/* A native function that records how it was called: rdi..r9, al, xmm0-7
   (low 64 bits) and the first ffrec_STACK words above its return address,
   into ffrec_capture; it returns ffrec_reply's rax, rdx, xmm0, xmm1. */
        .intel_syntax noprefix
        .text
        .globl ffrec_record
        .type ffrec_record, @function
        .p2align 4
ffrec_record:
        .cfi_startproc
        mov [rip + ffrec_capture + 0x00], rdi
        mov [rip + ffrec_capture + 0x08], rsi
        mov [rip + ffrec_capture + 0x10], rdx
        mov [rip + ffrec_capture + 0x18], rcx
        mov [rip + ffrec_capture + 0x20], r8
        mov [rip + ffrec_capture + 0x28], r9
        movzx eax, al
        mov [rip + ffrec_capture + 0x30], rax
        movq [rip + ffrec_capture + 0x38], xmm0
        movq [rip + ffrec_capture + 0x40], xmm1
        movq [rip + ffrec_capture + 0x48], xmm2
        movq [rip + ffrec_capture + 0x50], xmm3
        movq [rip + ffrec_capture + 0x58], xmm4
        movq [rip + ffrec_capture + 0x60], xmm5
        movq [rip + ffrec_capture + 0x68], xmm6
        movq [rip + ffrec_capture + 0x70], xmm7
        lea rsi, [rsp + 8]
        lea rdi, [rip + ffrec_capture + 0x78]
        mov ecx, 40
        cld
        rep movsq
        mov rax, rsp
        and eax, 15
        mov [rip + ffrec_capture + 0x78 + 40 * 8], rax
        mov rax, [rip + ffrec_reply + 0x00]
        mov rdx, [rip + ffrec_reply + 0x08]
        movq xmm0, [rip + ffrec_reply + 0x10]
        movq xmm1, [rip + ffrec_reply + 0x18]
        ret
        .cfi_endproc
        .size ffrec_record, . - ffrec_record

        .bss
        .globl ffrec_capture, ffrec_reply
        .p2align 4
ffrec_capture:
        .zero 0x78 + 41 * 8
ffrec_reply:
        .zero 32
        .section .note.GNU-stack,"",@progbits
