/* The runtime-entry adapter frame, for .S files (#define only). See
   runtime_entry.h, which asserts every value. */
#pragma once
#define ENTRY_FRAME_SIZE 0xd8         /* bytes below the return address */
#define ENTRY_FRAME_VALUES_OFFSET 0x30 /* words 6-9: values 1-4 out */
#define ENTRY_FRAME_MV_COUNT_OFFSET 0x50 /* fixnum -1: one value in the result */
#define ENTRY_FRAME_SYMBOL_OFFSET 0x58 /* incoming rbp */
#define ENTRY_FRAME_COUNT_OFFSET 0x60  /* incoming rax (fixnum count) */
#define ENTRY_FRAME_ROOTS_OFFSET 0x68  /* eight root words, nil on entry */
#define ENTRY_FRAME_ROOT_COUNT 8
#define ENTRY_FRAME_RECORD_OFFSET 0xa8 /* the c_call_record, the six raw words */
