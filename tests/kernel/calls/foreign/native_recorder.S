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

/* ffrec_release_probe(thread_block, stub, in[8], out[8]): xmm0-7 := in,
   rbx := the thread block, call the stub, out := xmm0-7. */
        .globl ffrec_release_probe
        .type ffrec_release_probe, @function
        .p2align 4
ffrec_release_probe:
        .cfi_startproc
        push rbx
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset rbx, 0
        mov rbx, rdi
        movq xmm0, [rdx + 0x00]
        movq xmm1, [rdx + 0x08]
        movq xmm2, [rdx + 0x10]
        movq xmm3, [rdx + 0x18]
        movq xmm4, [rdx + 0x20]
        movq xmm5, [rdx + 0x28]
        movq xmm6, [rdx + 0x30]
        movq xmm7, [rdx + 0x38]
        push rcx
        .cfi_adjust_cfa_offset 8
        call rsi
        pop rcx
        .cfi_adjust_cfa_offset -8
        movq [rcx + 0x00], xmm0
        movq [rcx + 0x08], xmm1
        movq [rcx + 0x10], xmm2
        movq [rcx + 0x18], xmm3
        movq [rcx + 0x20], xmm4
        movq [rcx + 0x28], xmm5
        movq [rcx + 0x30], xmm6
        movq [rcx + 0x38], xmm7
        pop rbx
        .cfi_adjust_cfa_offset -8
        .cfi_restore rbx
        ret
        .cfi_endproc
        .size ffrec_release_probe, . - ffrec_release_probe

        .bss
        .globl ffrec_capture, ffrec_reply
        .p2align 4
ffrec_capture:
        .zero 0x78 + 41 * 8
ffrec_reply:
        .zero 32
        .section .note.GNU-stack,"",@progbits
