/* Offsets of the gc_info object (a function's stack map, type 0x86) and of
 * the mapscan_state record, for C, C++ and assembly alike. Defines only:
 * include/gc_info.h and include/mapscan_state.h assert every one. */
#ifndef ZYL_GC_INFO_OFFSETS_H
#define ZYL_GC_INFO_OFFSETS_H

#define GC_INFO_TYPE 0x86
#define GC_INFO_HEADER_OFFSET 0x00
#define GC_INFO_ENTRIES_OFFSET 0x08      /* n, pc entries */
#define GC_INFO_RECORD_BYTES_OFFSET 0x10 /* R */
#define GC_INFO_FLAGS_OFFSET 0x18        /* 16-bit field, byte 2, flags byte */
#define GC_INFO_LIFO_OFFSET 0x20         /* lifo area from the frame, 0: none */
#define GC_INFO_AFTER_LIFO_OFFSET 0x28   /* first word after the lifo area */
#define GC_INFO_LOCALS_OFFSET 0x30       /* locals' low end below the caller */
#define GC_INFO_RAW_TOP_OFFSET 0x38      /* raw bytes at the frame top */
#define GC_INFO_TABLE_OFFSET 0x40        /* pc table, then records */
#define GC_INFO_FIXED_BYTES 0x40

/* Bits of word 3. */
#define GC_INFO_NOT_USED_SHIFT 16        /* byte 2: non-zero, scan conservatively */
#define GC_INFO_FLAGS_SHIFT 24
#define GC_INFO_PC_WIDTH_MASK 0x03       /* 1: 1 byte, 2: 2 bytes, 3: 4 bytes */
#define GC_INFO_FIELD1_MASK 0x0c         /* 4: 1 byte, 8: 2, 12: 4 */
#define GC_INFO_FIELD2_MASK 0x30         /* 0x10: 1 byte, 0x20: 2, 0x30: 4 */
#define GC_INFO_NO_OUTGOING 0x80

#define MAPSCAN_STATE_WORDS 20
#define MAPSCAN_CONS_PROC_OFFSET 0x00
#define MAPSCAN_OTHER_PROC_OFFSET 0x08
#define MAPSCAN_SLOT_PROC_OFFSET 0x10
#define MAPSCAN_RETADDR_PROC_OFFSET 0x18
#define MAPSCAN_PAGE_OR_THREAD_OFFSET 0x20
#define MAPSCAN_AREA_OR_FRAME_OFFSET 0x28
#define MAPSCAN_STACK_ARG_OFFSET 0x30
#define MAPSCAN_HISTORY_OFFSET 0x38
#define MAPSCAN_SKIP_OFFSET 0x50
#define MAPSCAN_RANGE1_OFFSET 0x58
#define MAPSCAN_RANGE2_OFFSET 0x70
#define MAPSCAN_RANGE3_OFFSET 0x88
#define MAPSCAN_RANGE3_TABLE_OFFSET 0x98

#endif
