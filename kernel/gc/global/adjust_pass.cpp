// The shift map, the slot rule and the adjust pass (adjust_pass.h).
#include "kernel/gc/global/adjust_pass.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <vector>

#include "global_table.h"
#include "kernel/gc/global/area_walks.h"
#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/ggc_globals.h"
#include "kernel/gc/global/object_slots.h"
#include "kernel/gc/global/parallel_chunks.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/os/kernel_messages.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

extern "C" {
uint64_t* ggc_shiftmap = nullptr;
uint64_t ggc_shiftmap_last = 0;
uint64_t ggc_cons_move_low = 0, ggc_cons_move_high = 0;
}

namespace {

constexpr uint64_t kAreaEndMarker = 1;

// Per 1 KB chunk from the fence: the shift map's sum (0 at area ends) and
// the chunk's bitmap word, as the slide lookup reads them.
struct slide_entry {
  uint64_t sum, bits;
};
slide_entry* slide_table = nullptr;

void fill_slide_table(uint64_t i, void*);
uint64_t shiftmap_bytes = 0;

// Each cons page's displacement from the page plan, by page number from
// the page holding the fence: read for every cons reference, so kept apart
// from the pages. The fence need not start a page: numbering from it would
// give the upper part of a page its neighbour's entry.
std::vector<int64_t> page_displacements;

uint64_t page_number(uint64_t a) { return (a >> GS_PAGE_SHIFT) - (ggc_cons_move_low >> GS_PAGE_SHIFT); }

void gather_page_displacements() {
  page_displacements.assign(page_number(ggc_cons_move_high - 1) + 1, 0);
  for (uint64_t a = GsOpenOldAreaFence; a != 0; a = area_at(a).next) {
    const gs_area& g = area_at(a);
    for (uint64_t page = g.cons_frontier; page < g.end; page += kPage)
      page_displacements[page_number(page)] = int64_t(W(page + CONS_PAGE_DISPLACEMENT_OFFSET));
  }
}

uint64_t page_displacement(uint64_t cell) { return uint64_t(page_displacements[page_number(cell)]); }

uint64_t chunk_of(uint64_t a) { return (a - ggc_fence) >> 10; }
uint64_t entry(uint64_t k) { return ggc_shiftmap[k] == kAreaEndMarker ? 0 : ggc_shiftmap[k]; }

// The shift map's sums by blocks of bitmap words: [k0, k1) summed into the
// entries k0 + 1 .. k1 on top of the dead bytes of the area's earlier blocks.
constexpr uint64_t kSumBlock = 8192;
struct sum_block_t {
  uint64_t k0, k1;
  uint64_t sum = 0, base = 0;
};
struct shiftmap_plan {
  std::vector<sum_block_t> blocks;
};

void sum_block(uint64_t i, void* cx) {
  sum_block_t& b = static_cast<sum_block_t*>(cx)[i];
  for (uint64_t k = b.k0; k < b.k1; ++k) b.sum += count_hole_size(ggc_bitmap_word(k));
}

void write_block(uint64_t i, void* cx) {
  const sum_block_t& b = static_cast<sum_block_t*>(cx)[i];
  uint64_t sum = b.base;
  for (uint64_t k = b.k0; k < b.k1; ++k) {
    sum += count_hole_size(ggc_bitmap_word(k));
    ggc_shiftmap[k + 1] = sum;
  }
}

void fill_slide_table(uint64_t i, void*) {
  uint64_t end = std::min((i + 1) * kSumBlock, ggc_shiftmap_last + 1);
  for (uint64_t k = i * kSumBlock; k < end; ++k) slide_table[k] = {entry(k), ggc_bitmap_word(k)};
}

uint64_t load(uint64_t a) { return std::atomic_ref<uint64_t>(W(a)).load(std::memory_order_relaxed); }
void store(uint64_t a, uint64_t v) { std::atomic_ref<uint64_t>(W(a)).store(v, std::memory_order_relaxed); }

void adj_cons_word(uint64_t a) {
  uint64_t v = load(a), n = ggc_adjusted_value(v);
  if (n != v) store(a, n);
}

void adj_word(uint64_t* slot) {
  uint64_t v = *slot, n = ggc_adjusted_value(v);
  if (n != v) *slot = n;
}

// Every slot of the object at `h`, code addresses by the code rule.
void adj_object(uint64_t* h) { ggc_visit_object_slots(h, adj_word, ggc_adj_retaddr); }

// The table line the lookup of a value reads: a cons's mark byte (the page
// displacements are few), or the slide table's entry of an other.
void prefetch_lookup(uint64_t v) {
  if (!heap_tag_p(tag_of(v))) return;
  uint64_t o = object_start(v);
  if (o < ggc_fence || o >= ggc_new_end) return;
  if (tag_of(v) == TAG_CONS) __builtin_prefetch(&ggc_mark_bitmap[ggc_granule(o) >> 3]);
  else if (((o - ggc_fence) >> 10) <= ggc_shiftmap_last) __builtin_prefetch(&slide_table[(o - ggc_fence) >> 10]);
}

// The lookups of a run of words land on random table lines: each word's is
// fetched this many bytes before the adjust reaches it. Only the chunk's
// own words are read.
constexpr uint64_t kLookahead = 1024;
struct lookahead {
  uint64_t next, end;
  void to(uint64_t a) {
    if (next < a) next = a;
    uint64_t stop = std::min(a + kLookahead, end);
    for (; next < stop; next += 8) prefetch_lookup(load(next));
  }
};

// One piece of the adjust pass: a run of an area's others between two
// object starts, or a run of its cons pages, or the whole of new space.
enum chunk_kind : uint8_t { kOthersClosed, kOthersOpen, kSlots, kConsClosed, kConsOpen, kNewSpace };
struct adjust_chunk {
  chunk_kind kind;
  uint64_t area;
  uint64_t start, end;  // others: object starts; slots: words; conses: pages
  uint64_t first = 0;   // kOthersOpen: the number of the area's first chunk
  uint64_t skip = 0;    // others: bytes of a first object whose slots are kSlots chunks
  uint64_t dest = 0, dest_end = 0;  // kOthersOpen: where its live objects go
  uint64_t wait_from = 0;           // kOthersOpen: the first chunk it may wait for
};

struct adjust_plan {
  std::vector<adjust_chunk> chunks;
  std::vector<uint8_t> done;     // kOthersOpen: its objects have moved
  std::vector<uint64_t> slides;  // kOthersOpen chunks in slide order
};

void slide(adjust_plan& plan, uint64_t i);
void run_slide(uint64_t k, void* cx) {
  adjust_plan& plan = *static_cast<adjust_plan*>(cx);
  slide(plan, plan.slides[k]);
}

void adjust_conses(const adjust_chunk& c) {
  for (uint64_t page = c.start; page < c.end; page += kPage) {
    uint64_t stop = W(page + (c.kind == kConsOpen ? CONS_PAGE_FENCE_FILL_OFFSET : CONS_PAGE_FILL_OFFSET));
    lookahead ahead{W(page + CONS_PAGE_FIRST_OFFSET), stop};
    for (uint64_t x = ahead.next; x < stop; x += 16) {
      ahead.to(x);
      adj_cons_word(x);
      adj_cons_word(x + 8);
    }
  }
}

void adjust_new_space() {
  each_new_cons([](uint64_t x) {
    if (!ggc_marked(x)) return;
    adj_cons_word(x);
    adj_cons_word(x + 8);
  });
  each_new_other([](uint64_t h) {
    if (ggc_marked(h)) adj_object(P(h));
  });
}

// The live others of an open area's chunk, adjusted in place; their bytes
// and the address the first goes to.
void adjust_open_others(adjust_chunk& c) {
  uint64_t live = c.skip;
  lookahead ahead{c.start + c.skip, c.end};
  for (uint64_t q = c.start + c.skip; q < c.end;) {
    if (!ggc_marked(q)) {
      q = ggc_next_with_bit(q, c.end, true);
      continue;
    }
    uint64_t bytes = ausize_other(P(q)) * 16;
    ahead.to(q);
    adj_object(P(q));
    live += bytes;
    q += bytes;
  }
  c.dest = c.start - ggc_adj_compute_other_slide_from_bitmarks(c.start);
  c.dest_end = c.dest + live;
}

// The slide of one chunk, run by rank (see order_slides): once every lower
// chunk whose objects lie where these go has moved its own, the chunk's
// runs of live granules move down. The result is the serial slide's: an
// object at q goes to q minus the dead bytes below it in its area.
void slide(adjust_plan& plan, uint64_t i) {
  adjust_chunk& c = plan.chunks[i];
  for (uint64_t j = c.wait_from; j < i && plan.chunks[j].start < c.dest_end; ++j) ggc_wait_flag(plan.done[j]);
  uint64_t d = c.dest;
  for (uint64_t q = ggc_next_with_bit(c.start, c.end, true); q < c.end;) {
    uint64_t r = ggc_next_with_bit(q, c.end, false);
    if (d != q) std::memmove(P(d), P(q), r - q);
    d += r - q;
    q = ggc_next_with_bit(r, c.end, true);
  }
  // The shift map answers for object starts below the fill only.
  if (d != c.dest_end ||
      (c.end < area_at(c.area).fill && d != c.end - ggc_adj_compute_other_slide_from_bitmarks(c.end)))
    gserror("Problem in sliding chunk at 0x%lx", c.start, 1);
  ggc_set_flag(plan.done[i]);
}

// The slides in an order that keeps waits rare: a chunk's rank is one more
// than the highest rank of the lower chunks it must wait for, and chunks
// are handed out by rank, then address. Every chunk waited for comes
// earlier in the order, so a participant waits only for chunks already
// being slid.
void order_slides(adjust_plan& plan) {
  std::vector<uint64_t> rank(plan.chunks.size(), 0);
  for (uint64_t i = 0; i < plan.chunks.size(); ++i) {
    adjust_chunk& c = plan.chunks[i];
    if (c.kind != kOthersOpen) continue;
    uint64_t j = i;
    while (j > c.first && plan.chunks[j - 1].end > c.dest) --j;
    c.wait_from = j;
    for (; j < i && plan.chunks[j].start < c.dest_end; ++j) rank[i] = std::max(rank[i], rank[j] + 1);
    plan.slides.push_back(i);
  }
  std::stable_sort(plan.slides.begin(), plan.slides.end(), [&](uint64_t a, uint64_t b) { return rank[a] < rank[b]; });
}

void run_adjust_chunk(uint64_t i, void* cx) {
  adjust_plan& plan = *static_cast<adjust_plan*>(cx);
  const adjust_chunk& c = plan.chunks[i];
  switch (c.kind) {
    case kOthersClosed: {
      lookahead ahead{c.start + c.skip, c.end};
      for (uint64_t q = c.start + c.skip; q < c.end; q += ausize_other(P(q)) * 16) {
        ahead.to(q);
        adj_object(P(q));
      }
      return;
    }
    case kSlots: {
      lookahead ahead{c.start, c.end};
      for (uint64_t w = c.start; w < c.end; w += 8) {
        ahead.to(w);
        adj_word(P(w));
      }
      return;
    }
    case kOthersOpen: return adjust_open_others(plan.chunks[i]);
    case kConsClosed:
    case kConsOpen: return adjust_conses(c);
    case kNewSpace: return adjust_new_space();
  }
}

// A large general vector (reached, in an open area) starting a chunk has
// its slots adjusted by chunks of their own, after the area's others.
uint64_t split_large_vector(std::vector<adjust_chunk>& slots, uint64_t a, uint64_t h, bool open) {
  uint64_t from, to;
  if ((open && !ggc_marked(h)) || !ggc_large_vector_slots(h, &from, &to)) return 0;
  for (uint64_t w = from; w < to; w += ggc_chunk_step()) slots.push_back({kSlots, a, w, std::min(w + ggc_chunk_step(), to)});
  return ausize_other(P(h)) * 16;
}

void plan_area(adjust_plan& plan, uint64_t a, bool open) {
  const gs_area& g = area_at(a);
  std::vector<uint64_t> s = ggc_others_splits(g);
  std::vector<adjust_chunk> slots;
  uint64_t first = plan.chunks.size();
  for (size_t k = 0; k + 1 < s.size(); ++k) {
    adjust_chunk c{open ? kOthersOpen : kOthersClosed, a, s[k], s[k + 1]};
    c.first = first;
    c.skip = split_large_vector(slots, a, s[k], open);
    plan.chunks.push_back(c);
  }
  plan.chunks.insert(plan.chunks.end(), slots.begin(), slots.end());
  uint64_t step = (ggc_chunk_pages < 1 ? 1 : ggc_chunk_pages) * kPage;
  for (uint64_t page = g.cons_frontier; page < g.end; page += step)
    plan.chunks.push_back({open ? kConsOpen : kConsClosed, a, page, std::min(page + step, g.end)});
}

// After the slide: each open area's fill, free count and the new starts of
// its chunks (the rebuilds split the area there).
void finish_open_areas(const adjust_plan& plan) {
  ggc_slid_splits.clear();
  for (size_t i = 0; i < plan.chunks.size();) {
    const adjust_chunk& c = plan.chunks[i];
    if (c.kind != kOthersOpen) {
      ++i;
      continue;
    }
    std::vector<uint64_t> starts;
    for (; i < plan.chunks.size() && plan.chunks[i].kind == kOthersOpen && plan.chunks[i].area == c.area; ++i)
      if (starts.empty() || plan.chunks[i].dest > starts.back()) starts.push_back(plan.chunks[i].dest);
    gs_area& g = area_at(c.area);
    uint64_t fill = plan.chunks[i - 1].dest_end;
    if (starts.back() != fill) starts.push_back(fill);
    g.free += int64_t(g.fill - fill);
    g.fill = fill;
    ggc_slid_splits.emplace_back(c.area, std::move(starts));
  }
}

void adjust_off_heap() {
  scan_stacks(ggc_adj_slot, ggc_adj_retaddr, 1, 0);
  scan_global_slots(ggc_adj_slot, ggc_adj_retaddr, 0);
  scan_external_slots(ggc_adj_slot);
  // Lispstatic objects never move; the dead ones go now, the others have
  // every slot adjusted.
  free_dead_lispstatic();
  scan_lispstatic([](uint64_t* h, uint64_t, uint64_t) { adj_object(h); });
}

}  // namespace

extern "C" {

void ggc_build_shiftmap(void) {
  uint64_t top = (area_at(GsLastOldArea).fill + 1023) & ~uint64_t{1023};
  ggc_shiftmap_last = (top - ggc_fence) >> 10;
  shiftmap_bytes = (ggc_shiftmap_last + 2) * 8;
  ggc_shiftmap = static_cast<uint64_t*>(ggc_virtual_alloc(shiftmap_bytes));
  if (!ggc_shiftmap) gserror("Could not allocate shiftmap for ggc", 0, 1);
  if (GsCtlFlags & kCtlProgress) zylprintf("[shiftmap size %d]...", int(ggc_shiftmap_last));
  // Headers and page maps of open areas count as live granules.
  for (uint64_t a = GsOpenOldAreaFence; a != 0; a = area_at(a).next) {
    ggc_set_bit(a);
    ggc_fill_object_bits(a, area_at(a).first_other - a);
  }
  // Each area's running sums: blocks of words summed on the workers, the
  // blocks' bases added up here, then each block's entries written.
  shiftmap_plan plan;
  uint64_t q = 0;
  for (uint64_t a = GsOpenOldAreaFence; a != 0; a = area_at(a).next) {
    gs_area& g = area_at(a);
    uint64_t s = chunk_of(g.first_other), e = chunk_of((g.fill + 1023) & ~uint64_t{1023});
    for (uint64_t k = q; k <= s; ++k) ggc_shiftmap[k] = kAreaEndMarker;
    size_t first = plan.blocks.size();
    for (uint64_t k = s; k + 1 < e; k += kSumBlock) plan.blocks.push_back({k, std::min(k + kSumBlock, e - 1)});
    ggc_run_chunks(plan.blocks.size() - first, sum_block, plan.blocks.data() + first);
    uint64_t base = 0;
    for (size_t b = first; b < plan.blocks.size(); ++b) {
      plan.blocks[b].base = base;
      base += plan.blocks[b].sum;
    }
    q = e > s + 1 ? e : s + 1;
    ggc_shiftmap[q] = kAreaEndMarker;
  }
  ggc_run_chunks(plan.blocks.size(), write_block, plan.blocks.data());
  // The slide lookup reads a chunk's sum and bitmap word together.
  slide_table = static_cast<slide_entry*>(ggc_virtual_alloc((ggc_shiftmap_last + 1) * sizeof(slide_entry)));
  if (!slide_table) gserror("Could not allocate shiftmap for ggc", 0, 1);
  ggc_run_chunks(ggc_shiftmap_last / kSumBlock + 1, fill_slide_table, nullptr);
}

void ggc_release_shiftmap(void) {
  ggc_virtual_free(ggc_shiftmap, shiftmap_bytes);
  ggc_shiftmap = nullptr;
  ggc_virtual_free(slide_table, (ggc_shiftmap_last + 1) * sizeof(slide_entry));
  slide_table = nullptr;
}

uint64_t ggc_adj_compute_other_slide_from_bitmarks(uint64_t a) {
  if (a < ggc_fence) return 0;
  uint64_t d = a - ggc_fence, k = d >> 10;
  if (k > ggc_shiftmap_last) return 0;
  const slide_entry& e = slide_table[k];
  return e.sum + count_hole_size(e.bits | (~uint64_t{0} << ((d >> 4) & 63)));
}

uint64_t ggc_adjusted_value(uint64_t v) {
  switch (tag_of(v)) {
    case TAG_OTHER:
    case TAG_SYMBOL:
    case TAG_REMOTE: return v - ggc_adj_compute_other_slide_from_bitmarks(object_start(v));
    case TAG_CONS: {
      uint64_t c = object_start(v);
      if (c < ggc_cons_move_low || c >= ggc_cons_move_high) return v;
      // Only a cell the swap emptied lost its mark; only it holds a
      // forwarding word.
      if (!ggc_marked(c)) {
        uint64_t car = load(c);
        if (tag_of(car) == TAG_FORWARDED_CONS) v = car - 2;
      }
      return v + page_displacement(v - 16);
    }
    default: return v;
  }
}

void ggc_adj_slot(uint64_t* slot) {
  uint64_t v = *slot;
  if (!heap_tag_p(tag_of(v))) return;
  uint64_t o = object_start(v);
  if (o < ggc_fence || o >= GsNewAllocationArea[kNewAreaEnd]) return;
  *slot = ggc_adjusted_value(v);
}

void ggc_adj_retaddr(uint64_t* slot) {
  uint64_t s = ggc_adj_compute_other_slide_from_bitmarks(*slot);
  if (s != 0) *slot -= s;
}

void rsggc_pass_adjust(void) {
  if (GsCtlFlags & kCtlProgress) zylprintf("Address adjustment...");
  ggc_cons_move_low = ggc_fence;
  ggc_cons_move_high = GsNewFence;
  gather_page_displacements();
  adjust_off_heap();
  adjust_plan plan;
  bool open = false;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    open = open || a == GsOpenOldAreaFence;
    plan_area(plan, a, open);
  }
  plan.chunks.push_back({kNewSpace, 0, 0, 0});
  plan.done.assign(plan.chunks.size(), 0);
  // Every slot first, on all workers at once; then the slides, which wait
  // only for the slides below them.
  ggc_run_chunks(plan.chunks.size(), run_adjust_chunk, &plan);
  order_slides(plan);
  ggc_run_chunks(plan.slides.size(), run_slide, &plan);
  finish_open_areas(plan);
  page_displacements = {};
  lisp_obj v = global_cell(nilval, GC_OBLIST_VECTOR);
  oblist = otherp(v) ? reinterpret_cast<uint64_t*>(v - 2) : nullptr;
}
}
