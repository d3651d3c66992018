// The records every allocator and collector shares: the old-area header
// gs_area (23 words at the first byte of each old area, saved in images), the
// cons page's header and the page-map word values.
//
// gs_area, by word (writers: set-up and world-stopped collector phases use
// plain stores; allocating threads change only `free` and `fill`, and the
// cons frontier, by compare-and-swap, `free` always before `fill`):
//
// | word | field              | content                                        |
// |------|--------------------|------------------------------------------------|
// | 0    | next               | next area in address order, 0 for the last     |
// | 1    | bytes              | size of the area, header included              |
// | 2    | end                | start + bytes                                  |
// | 3    | prev               | previous area, 0 for the first                 |
// | 4    | kind               | 0 conses and others, 1 code vectors only       |
// | 5    | lowest_cons_page   | recorded when the open-area fence passes       |
// | 6-7  | reserved           | 6 cleared at (re)sizing                        |
// | 8    | cons_frontier      | lowest cons page; end while there is none      |
// | 9    | compaction_floor   | a code area keeps its end here                 |
// | 10   | compaction_frontier|                                                |
// | 11   | first_other        | first object, 16-aligned after the page map    |
// | 12   | fill               | next free byte for objects (grows upward)      |
// | 13   | free               | signed bytes between fill and cons frontier    |
// | 14   | withheld           |                                                |
// | 15   | tenure_mark        |                                                |
// | 16   | linked_mark        | 0xe1 once linked in                            |
// | 17   | tenure_scan        |                                                |
// | 18   | reserved           |                                                |
// | 19   | pagemap_base       | biased: word of address A at base + (A>>13)*8  |
// | 20   | cons_pages         | number of cons pages                           |
// | 21-22| reserved           | 21 cleared at (re)sizing                       |
#pragma once
#include "gs_area_offsets.h"

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct gs_area {
  uint64_t next;
  uint64_t bytes;
  uint64_t end;
  uint64_t prev;
  uint64_t kind;
  uint64_t lowest_cons_page;
  uint64_t reserved6;
  uint64_t reserved7;
  uint64_t cons_frontier;
  uint64_t compaction_floor;
  uint64_t compaction_frontier;
  uint64_t first_other;
  uint64_t fill;
  int64_t free;
  uint64_t withheld;
  uint64_t tenure_mark;
  uint64_t linked_mark;
  uint64_t tenure_scan;
  uint64_t reserved18;
  uint64_t pagemap_base;
  uint64_t cons_pages;
  uint64_t reserved21;
  uint64_t reserved22;
};

static_assert(std::is_standard_layout_v<gs_area>);
static_assert(sizeof(gs_area) == GS_AREA_SIZE && GS_AREA_SIZE == 23 * 8);
static_assert(offsetof(gs_area, next) == GS_AREA_NEXT_OFFSET);
static_assert(offsetof(gs_area, bytes) == GS_AREA_BYTES_OFFSET);
static_assert(offsetof(gs_area, end) == GS_AREA_END_OFFSET);
static_assert(offsetof(gs_area, prev) == GS_AREA_PREV_OFFSET);
static_assert(offsetof(gs_area, kind) == GS_AREA_KIND_OFFSET);
static_assert(offsetof(gs_area, lowest_cons_page) == GS_AREA_LOWEST_CONS_PAGE_OFFSET);
static_assert(offsetof(gs_area, cons_frontier) == GS_AREA_CONS_FRONTIER_OFFSET);
static_assert(offsetof(gs_area, compaction_floor) == GS_AREA_COMPACTION_FLOOR_OFFSET);
static_assert(offsetof(gs_area, compaction_frontier) == GS_AREA_COMPACTION_FRONTIER_OFFSET);
static_assert(offsetof(gs_area, first_other) == GS_AREA_FIRST_OTHER_OFFSET);
static_assert(offsetof(gs_area, fill) == GS_AREA_FILL_OFFSET);
static_assert(offsetof(gs_area, free) == GS_AREA_FREE_OFFSET);
static_assert(offsetof(gs_area, withheld) == GS_AREA_WITHHELD_OFFSET);
static_assert(offsetof(gs_area, tenure_mark) == GS_AREA_TENURE_MARK_OFFSET);
static_assert(offsetof(gs_area, linked_mark) == GS_AREA_LINKED_MARK_OFFSET);
static_assert(offsetof(gs_area, tenure_scan) == GS_AREA_TENURE_SCAN_OFFSET);
static_assert(offsetof(gs_area, pagemap_base) == GS_AREA_PAGEMAP_BASE_OFFSET);
static_assert(offsetof(gs_area, cons_pages) == GS_AREA_CONS_PAGES_OFFSET);

enum gs_area_kind : uint64_t { kAreaOther = 0, kAreaCode = 1 };

// A cons page's header (cons pages of old and new space alike).
struct cons_page {
  uint64_t owner;        // thread object of the consing thread; 0 when none
  uint64_t fill;         // end of the used part
  uint64_t first;        // page + 0x50
  uint64_t limit;        // page + 0x2000
  uint64_t kind;         // 0 at set-up
  int64_t displacement;  // 0 at set-up
  uint64_t fence_fill;
  uint64_t generation;  // generation stamp of its conses
  uint64_t queue_link;  // 0 at set-up
  uint64_t rescan_from;
  uint64_t conses[CONS_PAGE_CONSES][2];
};
static_assert(std::is_standard_layout_v<cons_page>);
static_assert(sizeof(cons_page) == CONS_PAGE_BYTES);
static_assert(offsetof(cons_page, conses) == CONS_PAGE_HEADER_BYTES);
static_assert(offsetof(cons_page, owner) == CONS_PAGE_OWNER_OFFSET);
static_assert(offsetof(cons_page, fill) == CONS_PAGE_FILL_OFFSET);
static_assert(offsetof(cons_page, first) == CONS_PAGE_FIRST_OFFSET);
static_assert(offsetof(cons_page, limit) == CONS_PAGE_LIMIT_OFFSET);
static_assert(offsetof(cons_page, kind) == CONS_PAGE_KIND_OFFSET);
static_assert(offsetof(cons_page, displacement) == CONS_PAGE_DISPLACEMENT_OFFSET);
static_assert(offsetof(cons_page, fence_fill) == CONS_PAGE_FENCE_FILL_OFFSET);
static_assert(offsetof(cons_page, generation) == CONS_PAGE_GENERATION_OFFSET);
static_assert(offsetof(cons_page, queue_link) == CONS_PAGE_QUEUE_LINK_OFFSET);
static_assert(offsetof(cons_page, rescan_from) == CONS_PAGE_RESCAN_FROM_OFFSET);

// Page-map word values (one word per 8 KB page).
//
// | value      | meaning                                                   |
// |------------|-----------------------------------------------------------|
// | 0          | the allocation front has not reached the page             |
// | 1          | a cons page                                               |
// | -1         | inside an object that began on an earlier page            |
// | other      | the first object starting in the page (new space: prefix) |
constexpr uint64_t kPagemapUntouched = 0;
constexpr uint64_t kPagemapConsPage = 1;
constexpr uint64_t kPagemapCovered = ~uint64_t{0};
constexpr uint64_t kGsPageBytes = GS_PAGE_BYTES;
static_assert(kGsPageBytes == uint64_t{1} << GS_PAGE_SHIFT);

// Biased page-map base for a map at `map` describing pages from `start` on.
constexpr uint64_t pagemap_bias(uint64_t map, uint64_t start) {
  return map - (start >> GS_PAGE_SHIFT) * 8;
}
inline uint64_t* pagemap_word(uint64_t biased_base, uint64_t address) {
  return reinterpret_cast<uint64_t*>(biased_base + (address >> GS_PAGE_SHIFT) * 8);
}
// Where a walk towards `address` starts in an others region beginning at
// `first`: the first object of the nearest page at or below the address's
// page that names one at or below the address (never below `first`).
inline uint64_t pagemap_walk_start(uint64_t biased_base, uint64_t first, uint64_t address) {
  for (uint64_t page = address & ~(kGsPageBytes - 1); page >= (first & ~(kGsPageBytes - 1));
       page -= kGsPageBytes) {
    uint64_t m = *pagemap_word(biased_base, page);
    if (m != kPagemapCovered && m != kPagemapUntouched && m != kPagemapConsPage && m <= address)
      return m > first ? m : first;
    if (page < kGsPageBytes) break;
  }
  return first;
}
#endif
