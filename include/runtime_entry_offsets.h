/* The runtime-entry adapter frame, for .S files (#define only). See
   runtime_entry.h, which asserts every value. */
#pragma once
#define ENTRY_FRAME_SIZE 0x118        /* bytes below the return address */
#define ENTRY_FRAME_RECORD_OFFSET 0x30 /* the c_call_record, right after word 5 */
#define ENTRY_FRAME_VALUES_OFFSET 0x60 /* values 1-4 out */
#define ENTRY_FRAME_MV_COUNT_OFFSET 0x80 /* fixnum -1: one value in the result */
#define ENTRY_FRAME_SYMBOL_OFFSET 0x88 /* incoming rbp */
#define ENTRY_FRAME_COUNT_OFFSET 0x90  /* incoming rax (fixnum count) */
#define ENTRY_FRAME_ROOTS_OFFSET 0x98  /* nine root words, nil on entry */
#define ENTRY_FRAME_ROOT_COUNT 9
#define ENTRY_FRAME_RAW_OFFSET 0xe0    /* the marker's six raw words */
