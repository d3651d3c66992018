// Cold-build start-up of the collector (GsInit): the root bitmap, the global
// table, the first old area and its first cons page, the code-vector area
// and the two halves of new space, each taken from the Lisp heap by
// heap_gssbrk in address order. Single-threaded, before any Lisp code.
#include <cstdlib>
#include <cstring>

#include "global_table.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/collector_init.h"
#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/page_prefault.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/pending_entries.h"
#include "kernel/threads/gc_hooks.h"
#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/global_gc.h"
#include "kernel/gc/global/heap_shaping.h"

using lisp::global_cell;

extern "C" {
// Both weak names are null when no definition is linked: GsInit tests setup_dummy_threadctl before
// calling it, while dodump goes into the hook table as it is, possibly null.
void setup_dummy_threadctl(uint64_t* c_call_record) __attribute__((weak));
void set_gdb_link(void);
int32_t dodump(void* vmap, const char* file, void* prefix_file, int flag) __attribute__((weak));
}

using namespace gsw;

namespace {

// The stop-the-world controller reaches the scavenger and the image writer
// here.
void install_collector_hooks() {
  // Static, because only the table's address is handed over and it must outlive this call. The
  // entries are positional.
  static const gc_collector_hooks hooks{scavenge_all, global_gc_controller_entry, ggc_pack_controller_entry,
                                        ggc_sift_controller_entry, gc_resize_controller_entry, dodump};
  set_gc_collector_hooks(&hooks);
}

// Works for any non-zero `to`, not just powers of two: round_up(0x40001, 0x4000) gives 0x44000,
// and a multiple stays unchanged.
uint64_t round_up(uint64_t x, uint64_t to) { return (x + to - 1) / to * to; }

// Returns the start of the room obtained; heap_gssbrk reports failure as all ones, which goes to
// novm.
uint64_t grow_or_die(int64_t bytes) {
  uint64_t start = heap_gssbrk(bytes);
  if (start == ~uint64_t{0}) novm();
  return start;
}

// Rounds the break up to the worst-case page size.
uint64_t round_break() {
  uint64_t page = uint64_t(GsWorstCasePagesize());
  // A request of 0 bytes reads the break without moving it.
  uint64_t brk = heap_gssbrk(0);
  uint64_t up = round_up(brk, page);
  if (up != brk) grow_or_die(int64_t(up - brk));
  return up;
}


}  // namespace

extern "C" {

void GsInit(uint64_t old_size, uint64_t new_size, uint64_t code_size, int64_t spread,
            uint64_t new_reserve) {
  if (spread < 1) {
    zylprintf("-t parameter (%d) must be at least 1\n", int(spread));
    spread = 1;
  }
  if (old_size < 0x40000) {
    zylprintf("-o: old space must be at least 256K\n");
    lisp_exit(1);
  }
  if (new_size < 0x40000) {
    zylprintf("-n: new space must be at least 256K\n");
    lisp_exit(1);
  }
  GsInGlobalGc = 0;
  GsRecentTenures = 0;
  pageallochook = nullptr;
  GsMinFreeNewPercent = 25;
  GsExpFreeNewPercent = 35;
  GsExpFreeOldPercent = 35;
  GsNewReserve = new_reserve;
  GsNewHidden = 0;
  GsMinFreeNewOther = 0x20000;
  GsMinFreeNewPageSpace = 0x20000;
  GsNewExpansion = GsOldExpansion = 0;
  GsNewQuantum = 0x40000;
  GsAgingAreaSize = 0;
  GsGenSpread = uint64_t(spread);
  GsTenureLimit = 0;
  GsLastOldArea = 0;
  GsMinFreeOldOther = GsMinFreeOldCode = GsOldCodeReq = 0;
  zylprintf("Initial generation spread = %lld\n", static_cast<long long>(spread));

  if (maxheapsize == 0) maxheapsize = lisp_heap.reserved_end - lisp_heap.start;
  // One bit for each 8 KB of heap, 64 to a word; the 2 extra words cover what both divisions cut
  // off. A 1 MB heap has 128 pages, hence 2 + 2 = 4 words.
  uint64_t words = maxheapsize / 8192 / 64 + 2;
  setf_protect_bmap =
      static_cast<uint64_t*>(zylmalloc_or_die(words * 8, "zylmalloc an initial setf-protect bitmap"));
  std::memset(setf_protect_bmap, 0, words * 8);
  setf_protect_bmap_size = words;

  uint64_t start = grow_or_die(int64_t(old_size));
  uint64_t brk = round_break();
  zylprintf("Allocated %lld bytes for old space\n", static_cast<long long>(brk - start));
  start = round_up(start, 16);

  if (setup_dummy_threadctl) setup_dummy_threadctl(nullptr);
  // nil and its global cells can be used only after this call, which needs the old space taken
  // above.
  uint64_t first_free = setupglobs(start, 1);
  set_gdb_link();
  lisp_obj nil = globs[1];
  global_cell(nil, GC_GENERATION_STAMP) = 1;
  const char* mode = std::getenv("ZYL_SEPARATE_CODE_VECTORS");
  global_cell(nil, 0xb01) = 0;
  // The build's setting is the default; an environment value other than the three tested here
  // leaves it standing.
  uint64_t icv = GsSeparateCodeVectors ? 1 : 0;
  if (mode != nullptr) {
    if (std::strcmp(mode, "yes") == 0) icv = 1;
    else if (std::strcmp(mode, "debug") == 0) icv = 2;
    else if (std::strcmp(mode, "max_debug") == 0) {
      icv = 2;
      global_cell(nil, 0xb01) = 1;
    }
  }
  global_cell(nil, GC_ISOLATED_CODE_VECTOR_MODE) = lisp::make_fixnum(int64_t(icv));

  uint64_t area = round_up(first_free, 1024);
  // Moves the break up by what the global table and the alignment took, so the area keeps at least
  // the room first obtained. With start at 0 and the table ending at 0x1234, the area begins at
  // 0x1400.
  grow_or_die(int64_t(area - start));
  brk = round_break();
  GsOldAreas = area;
  GsOldSmallOtherArea = GsOldBigOtherArea = GsOldCodeArea = 0;
  GsOldAreaCt = 0;
  GsOldAreaSetup(area, brk - area, kAreaOther);
  global_cell(nil, GC_CARD_BASE_PAGE) = area >> 13;

  // page_from_old starts its walk at this area, so it must be set first.
  GsOldPageArea = area;
  uint64_t page = page_from_old();
  GsOldConsPage = page;
  // page_from_old neither counts the page nor enters it in the pagemap, and leaves header words 3
  // and 4 unset; its caller completes them, as cons_from_old does for later pages.
  area_at(area).cons_pages = 1;
  reinterpret_cast<uint64_t*>(page)[4] = 0;
  *pagemap_word(area_at(area).pagemap_base, page) = kPagemapConsPage;
  reinterpret_cast<uint64_t*>(page)[3] = page + kGsPageBytes;
  GsTenureCatchupConsArea = area;
  GsTenureCatchupConsPage = page;
  GsTenureCatchupConsItem = page + CONS_PAGE_HEADER_BYTES;
  // grab_old_other refuses areas below this fence; at the first area it leaves them all open.
  GsOpenOldAreaFence = GsOldAreas;

  start = grow_or_die(int64_t(code_size));
  brk = round_break();
  zylprintf("Allocated %lld bytes for code-vector space\n", static_cast<long long>(brk - start));
  start = round_up(start, 16);
  GsOldAreaSetup(start, brk - start, kAreaCode);

  new_size = round_up(new_size, 0x4000);
  start = grow_or_die(int64_t(new_size));
  GsNewTop = heap_gssbrk(0);
  // A tagged reference lies 16 bytes plus its tag above the object's start, so the LV bounds are
  // shifted by 16. A cons in the last cell, at GsNewTop - 16, is referenced as GsNewTop + 1, still
  // below GsNewTopLV.
  GsNewTopLV = GsNewTop + 16;
  zylprintf("Allocated %d bytes for new space\n", int(GsNewTop - start));
  GsNewAreaSetup(start, (GsNewTop - start) / 2);
  GsNewScavengeToArea = start + GsNewSemiSize;
  // New space is taken last and so lies above the old and code areas; one compare with the fence
  // then tells old addresses from new, as checkretaddr does.
  GsNewFence = start;
  GsNewFenceLV = start + 16;
  globs[2] = start;
  global_cell(nil, GC_NEW_SPACE_FENCE) = start;
  init_ut();
  install_collector_hooks();
  init_ggc_monitor();
  ggc_init_rsgc();
}

// After an image restore the spaces came back with the image: only the
// statistics, the controller's hooks and the global collector's process
// state are set up again.
void GsRebornInit(void) {
  init_ut();
  install_collector_hooks();
  init_ggc_monitor();
  ggc_init_rsgc();
}

// Takes a cons page from the top of the first non-code area with room, moving its cons frontier
// down, and returns 0 when none has room. The walk begins at GsOldPageArea, which moves only on
// success.
uint64_t page_from_old(void) {
  for (uint64_t a = GsOldPageArea; a != 0; a = area_at(a).next) {
    gs_area& area = area_at(a);
    if (area.kind == kAreaCode || area.free < int64_t(kGsPageBytes)) continue;
    GsOldPageArea = a;
    // Other objects grow up from the area's fill and draw on the same free count, so the two ends
    // cannot meet.
    area.free -= int64_t(kGsPageBytes);
    uint64_t page = area.cons_frontier - kGsPageBytes;
    area.cons_frontier = page;
    gs_prefault_frontier_page(page, a, area.end);
    auto* w = reinterpret_cast<uint64_t*>(page);
    w[5] = 0;
    // Both words name the first cell: the page starts empty.
    w[1] = w[2] = page + CONS_PAGE_HEADER_BYTES;
    return page;
  }
  return 0;
}
}
