// Chunked phase work on the collector's workers (parallel_chunks.h).
#include "kernel/gc/global/parallel_chunks.h"

#include <sched.h>

#include <atomic>

#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "type_table.h"

using namespace gsw;

extern "C" {
uint64_t ggc_chunk_bytes = 256 * 1024;
uint64_t ggc_chunk_pages = 32;
}
std::vector<std::pair<uint64_t, std::vector<uint64_t>>> ggc_slid_splits;

namespace {

struct chunk_job {
  ggc_chunk_fn fn;
  void* cx;
  uint64_t n;
  uint64_t next;  // the next chunk number to claim
};

void claim_loop(chunk_job& j) {
  for (;;) {
    uint64_t i = std::atomic_ref<uint64_t>(j.next).fetch_add(1, std::memory_order_relaxed);
    if (i >= j.n) return;
    j.fn(i, j.cx);
  }
}

}  // namespace

void ggc_process_chunks_packet(ggc_packet* p) {
  claim_loop(*reinterpret_cast<chunk_job*>(p->word2));
  ggc_release_scan_packet(p);
  finish_worker_task();
}

void ggc_run_chunks(uint64_t n, ggc_chunk_fn fn, void* cx) {
  if (n == 0) return;
  chunk_job j{fn, cx, n, 0};
  ggc_begin_tasks();
  int64_t helpers = std::atomic_ref<int64_t>(gc_packet_control_record.running_workers).load();
  if (uint64_t(helpers) > n) helpers = int64_t(n);
  int64_t posted = 0;
  for (; n > 1 && posted < helpers; ++posted) {
    ggc_packet* p = ggc_allocate_scan_packet();
    if (!p) break;
    p->code = kTaskChunks;
    p->word2 = uint64_t(&j);
    add_worker_task(p);
  }
  if (posted == 0) claim_loop(j);
  finish_worker_task();
  ggc_complete_tasks();
}

std::vector<uint64_t> ggc_others_splits(const gs_area& g) {
  std::vector<uint64_t> s{g.first_other};
  uint64_t step = ggc_chunk_step();
  uint64_t page = (g.first_other & ~(kPage - 1)) + step;
  while (page < g.fill) {
    // A page no object starts in lies inside a large one: it starts a
    // chunk of its own, so that its slots can be split among chunks.
    if (*pagemap_word(g.pagemap_base, page) == kPagemapCovered) {
      uint64_t o = pagemap_walk_start(g.pagemap_base, g.first_other, page);
      while (o < page && o + ausize_other(P(o)) * 16 <= page) o += ausize_other(P(o)) * 16;
      if (o < page && o > s.back()) s.push_back(o);
    }
    // The first object starting at or after `page`: the first page from
    // there whose map word names one.
    uint64_t q = page, start = g.fill;
    for (; q < g.fill; q += kPage) {
      uint64_t m = *pagemap_word(g.pagemap_base, q);
      if (m != kPagemapCovered && m != kPagemapUntouched && m != kPagemapConsPage) {
        start = m < g.fill ? m : g.fill;
        break;
      }
    }
    if (start > s.back()) s.push_back(start);
    if (start >= g.fill) break;
    page = ((start & ~(kPage - 1)) > page ? (start & ~(kPage - 1)) : page) + step;
  }
  if (s.back() != g.fill) s.push_back(g.fill);
  // Under the verifier: every split is an object start found by a walk.
  if (gs_verify_collections) {
    size_t k = 0;
    for (uint64_t q = g.first_other; q < g.fill && k < s.size(); q += ausize_other(P(q)) * 16)
      if (q == s[k]) ++k;
    if (k + 1 != s.size()) gserror("Chunk split at 0x%lx is no object start", s[k], 1);
  }
  return s;
}

bool ggc_large_vector_slots(uint64_t h, uint64_t* from, uint64_t* to) {
  uint8_t type = lisp::header_type(W(h));
  if (ausize_other(P(h)) * 16 <= 2 * ggc_chunk_step() ||
      (type != lisp::TYPE_SHORT_GENERAL_VECTOR && type != lisp::TYPE_LONG_GENERAL_VECTOR))
    return false;
  lisp::reference_words r = lisp::reference_words_of(P(h));
  *from = h + 8 * r.first;
  *to = *from + 8 * r.count;
  return true;
}

void ggc_wait_flag(const uint8_t& flag) {
  std::atomic_ref<uint8_t> f(const_cast<uint8_t&>(flag));
  // The chunk waited for is being run by another participant and usually
  // ends within a fraction of a millisecond: spin about that long first.
  for (unsigned spins = 0; !f.load(std::memory_order_acquire); ++spins) {
    if (spins < (1u << 14)) __builtin_ia32_pause();
    else sched_yield();
  }
}

void ggc_set_flag(uint8_t& flag) { std::atomic_ref<uint8_t>(flag).store(1, std::memory_order_release); }
