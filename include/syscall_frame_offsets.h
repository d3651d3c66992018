/* The system-call switch's frame, for .S files (#define only); its other
   words are at the adapter frame's offsets (runtime_entry_offsets.h). See
   syscall_frame.h, which asserts every value. */
#pragma once
#define SYSCALL_FRAME_SIZE 0x178          /* bytes below the return address */
#define SYSCALL_FRAME_BUFFER_OFFSET 0xe0  /* syscall_buffer: the marker's 18 raw words */
#define SYSCALL_BUFFER_HEADER 0x7d        /* a long byte vector */
#define SYSCALL_BUFFER_LENGTH 0x400       /* fixnum 128 */
