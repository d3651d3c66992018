/* Word offsets of an old-area header (gs_area), of a cons page's header and
   of the new-space allocation-half record, for .S files (#define only).
   include/gs_area.h asserts every value against the records. */
#pragma once

#define GS_AREA_SIZE 0xb8               /* 23 words */
#define GS_AREA_NEXT_OFFSET 0x00
#define GS_AREA_BYTES_OFFSET 0x08
#define GS_AREA_END_OFFSET 0x10
#define GS_AREA_PREV_OFFSET 0x18
#define GS_AREA_KIND_OFFSET 0x20
#define GS_AREA_LOWEST_CONS_PAGE_OFFSET 0x28
#define GS_AREA_CONS_FRONTIER_OFFSET 0x40
#define GS_AREA_COMPACTION_FLOOR_OFFSET 0x48
#define GS_AREA_COMPACTION_FRONTIER_OFFSET 0x50
#define GS_AREA_FIRST_OTHER_OFFSET 0x58
#define GS_AREA_FILL_OFFSET 0x60
#define GS_AREA_FREE_OFFSET 0x68
#define GS_AREA_WITHHELD_OFFSET 0x70
#define GS_AREA_TENURE_MARK_OFFSET 0x78
#define GS_AREA_LINKED_MARK_OFFSET 0x80  /* the constant 0xe1 */
#define GS_AREA_TENURE_SCAN_OFFSET 0x88
#define GS_AREA_PAGEMAP_BASE_OFFSET 0x98
#define GS_AREA_CONS_PAGES_OFFSET 0xa0
#define GS_AREA_LINKED_MARK 0xe1

/* Cons page: a 0x50-byte header, then 507 conses. */
#define CONS_PAGE_BYTES 0x2000
#define CONS_PAGE_HEADER_BYTES 0x50
#define CONS_PAGE_CONSES 507
#define CONS_PAGE_OWNER_OFFSET 0x00
#define CONS_PAGE_FILL_OFFSET 0x08
#define CONS_PAGE_FIRST_OFFSET 0x10
#define CONS_PAGE_LIMIT_OFFSET 0x18
#define CONS_PAGE_KIND_OFFSET 0x20
#define CONS_PAGE_DISPLACEMENT_OFFSET 0x28
#define CONS_PAGE_FENCE_FILL_OFFSET 0x30
#define CONS_PAGE_GENERATION_OFFSET 0x38
#define CONS_PAGE_QUEUE_LINK_OFFSET 0x40
#define CONS_PAGE_RESCAN_FROM_OFFSET 0x48

/* GsNewAllocationArea: six words. */
#define NEW_AREA_START_OFFSET 0x00
#define NEW_AREA_END_OFFSET 0x08
#define NEW_AREA_CONS_FRONTIER_OFFSET 0x20
#define NEW_AREA_WORDS 6

/* Page size of page maps, cons pages and cards. */
#define GS_PAGE_SHIFT 13
#define GS_PAGE_BYTES 0x2000
