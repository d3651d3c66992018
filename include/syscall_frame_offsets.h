/* The system-call switch's frame, for .S files (#define only). See
   syscall_frame.h, which asserts every value. */
#pragma once
#define SYSCALL_FRAME_SIZE 0x178          /* bytes below the return address */
#define SYSCALL_FRAME_RECORD_OFFSET 0x30  /* the c_call_record, right after word 5 */
#define SYSCALL_FRAME_VALUES_OFFSET 0x60  /* values 1-4 out */
#define SYSCALL_FRAME_MV_COUNT_OFFSET 0x80 /* fixnum -1: one value in the result */
#define SYSCALL_FRAME_SYMBOL_OFFSET 0x88  /* incoming rbp */
#define SYSCALL_FRAME_COUNT_OFFSET 0x90   /* incoming rax (fixnum count) */
#define SYSCALL_FRAME_ROOTS_OFFSET 0x98   /* nine root words, nil on entry */
#define SYSCALL_FRAME_BUFFER_OFFSET 0xe0  /* syscall_buffer: the marker's 18 raw words */
#define SYSCALL_BUFFER_HEADER 0x7d        /* a long byte vector */
#define SYSCALL_BUFFER_LENGTH 0x400       /* fixnum 128 */
