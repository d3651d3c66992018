// The mark pass, the weak-vector and sysvector-chain passes, and the dormant
// single-threaded marker (mark_pass.h).
#include "kernel/gc/global/mark_pass.h"

#include <atomic>
#include <vector>

#include "c_call_record.h"
#include "global_table.h"
#include "threadctl_offsets.h"
#include "kernel/gc/global/area_walks.h"
#include "kernel/gc/global/ggc_globals.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/gc/scavenger/weak_chains.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/threads/thread_registry.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

extern "C" {
uint64_t ggc_mark_rounds = 0;
}

namespace {

constexpr unsigned kDueFinalizationsCell = 0x511;
constexpr uint64_t kPiece = 16384;  // slots of one queued run (at most 1,000,000)
constexpr uint64_t kFlagFinalizationQueued = uint64_t{0x40} << 16;

gc_packet_control& C = gc_packet_control_record;
thread_local ggc_mark_control* tl_control = nullptr;

uint64_t& cell(unsigned k) { return global_cell(nilval, k); }
// Cells bounding the static function objects (raw addresses).
constexpr unsigned kStaticFunctionLow = 0x801, kStaticFunctionHigh = 0x809;
lisp_obj t_value() { return cell(GC_T); }
lisp_obj unbound_value() { return cell(GC_UNBOUND_MARKER); }
bool ends_list(lisp_obj v) { return v == nilval || v == t_value() || v == unbound_value(); }

// Objects (5) and conses (6) marked, counted per task and added to
// rsgc_monitor when the task ends: one shared counter touched per object
// would be fought over by every worker.
void count(int k, ggc_mark_control& c) { ++c.marked[k - 5]; }
void flush_counts(ggc_mark_control& c) {
  for (int k = 0; k < 2; ++k) {
    if (c.marked[k] == 0) continue;
    std::atomic_ref<int64_t>(rsgc_monitor[5 + k]).fetch_add(c.marked[k], std::memory_order_relaxed);
    c.marked[k] = 0;
  }
}

bool in_new_space(uint64_t s) { return s >= GsNewFromArea.first_other && s < GsNewFromArea.end; }

// A registered lispstatic object (never moves, marked in its own table).
bool lispstatic_ref(lisp_obj v) {
  return tag_of(v) == TAG_OTHER && Gslispstatic_count > 0 && v >= Gslispstatic_min &&
         v <= Gslispstatic_max && valid_lispstatic(v, 1);
}
// True when this call set its mark bit.
bool set_lispstatic_mark(lisp_obj v) {
  uint8_t* m = lispstatic_mark_byte_address(v);
  return m && !(std::atomic_ref<uint8_t>(*m).fetch_or(1, std::memory_order_relaxed) & 1);
}
bool lispstatic_marked(lisp_obj v) {
  uint8_t* m = lispstatic_mark_byte_address(v);
  return m && (std::atomic_ref<uint8_t>(*m).load(std::memory_order_relaxed) & 1);
}

bool general_vector_type(uint8_t t) {
  return t == TYPE_SHORT_GENERAL_VECTOR || t == TYPE_LONG_GENERAL_VECTOR;
}

void push_chain(uint64_t& head, uint64_t prefix) {
  std::atomic_ref<uint64_t> h(head);
  uint64_t old = h.load(std::memory_order_relaxed);
  do W(prefix) = old;
  while (!h.compare_exchange_weak(old, prefix, std::memory_order_acq_rel));
}

// Bytes of items a packet gathers before an idle worker is offered them.
constexpr uint64_t kShareBytes = 2048;

void begin_packet(ggc_mark_control& c, ggc_packet* p) {
  c.packet = p;
  if (!p) return;
  p->code = kTaskScan;
  p->word2 = uint64_t(&p->items[0]);
  c.limit = uint64_t(p) + kPacketBytes - 8;
  c.share_at = p->word2 + kShareBytes;
}

void new_buffer(ggc_mark_control& c) {
  if (c.packet) add_worker_task(c.packet);
  begin_packet(c, ggc_allocate_scan_packet());
}

// A worker sleeps for want of work: this packet's items go to it now, when
// a fresh packet can be had (never at the cost of an overflow).
void offer_to_idle(ggc_mark_control& c) {
  c.share_at += kShareBytes;
  if (ggc_idle_workers() == 0) return;
  ggc_packet* p = ggc_allocate_scan_packet();
  if (!p) return;
  add_worker_task(c.packet);
  begin_packet(c, p);
}

void item_added(ggc_mark_control& c) {
  if (c.packet->word2 >= c.limit) new_buffer(c);
  else if (c.packet->word2 >= c.share_at) offer_to_idle(c);
}

// An item that finds no packet stays marked and unscanned: the round
// overflows and a rescan round follows. Only a dropped item overflows, so a
// round at the packet limit with nothing left to queue ends.
void overflow() { std::atomic_ref<uint64_t>(C.overflow).store(t_value(), std::memory_order_relaxed); }

void queue_node(lisp_obj v, ggc_mark_control& c) {
  if (!c.packet) return overflow();
  if (rsgc_monitor[1]) zylprintf("queue lval 0x%lx\n", v);
  W(c.packet->word2) = v;
  c.packet->word2 += 8;
  item_added(c);
}

void mark_slot(uint64_t* slot, int depth, ggc_mark_control& c);

// Marking an object reads its header at once: the headers named by a block
// of slots are fetched together first.
void prefetch_other(lisp_obj v) {
  unsigned tag = tag_of(v);
  if (tag != TAG_OTHER && tag != TAG_SYMBOL) return;
  uint64_t s = object_start(v);
  if (ggc_in_range(s)) __builtin_prefetch(P(s));
}

void mark_n_slots(uint64_t* first, uint64_t n, ggc_mark_control& c) {
  constexpr uint64_t kBlock = 16;
  for (uint64_t b = 0; b < n; b += kBlock) {
    uint64_t e = b + kBlock < n ? b + kBlock : n;
    for (uint64_t i = b; i < e; ++i) prefetch_other(first[i]);
    for (uint64_t i = b; i < e; ++i) mark_slot(first + i, 0, c);
  }
}

void queue_repeat(uint64_t* first, uint64_t n, ggc_mark_control& c) {
  if (c.rescan) return mark_n_slots(first, n, c);
  if (!c.packet) return overflow();
  if (rsgc_monitor[1]) zylprintf("queue sequence 0x%lx[%ld]\n", uint64_t(first), long(n));
  W(c.packet->word2) = n * 8;
  W(c.packet->word2 + 8) = uint64_t(first);
  c.packet->word2 += 16;
  item_added(c);
}

// Runs longer than a piece go out in pieces, each in a packet of its own,
// so that the workers share a long vector's slots.
void queue_sequence(uint64_t* first, uint64_t n, ggc_mark_control& c) {
  bool pieces = n > kPiece && !c.rescan;
  while (n > 2) {
    uint64_t k = n > kPiece ? kPiece : n;
    queue_repeat(first, k, c);
    if (pieces && c.packet) new_buffer(c);
    first += k;
    n -= k;
  }
  mark_n_slots(first, n, c);
}

// The pointer slots of the object at `h`, by its type: single slots marked at
// once, runs queued. Finalization records skip word 1 when `skip_word1`.
void mark_refs_by_type(uint64_t* h, ggc_mark_control& c, bool skip_word1 = false) {
  uint8_t type = header_type(h[0]);
  const type_info& ti = type_info_of(type);
  switch (ti.refs) {
    case ref_rule::none: return;
    case ref_rule::symbol:
      mark_slot(&h[1], 0, c);
      queue_sequence(&h[3], 5, c);
      return;
    case ref_rule::sysvector:
      if (h[1] == make_fixnum(1)) queue_sequence(&h[4], h[2] >> 3, c);
      return;
    default: {
      reference_words r = reference_words_of(h);
      uint64_t first = r.first, n = r.count;
      if (skip_word1 && first == 1 && n > 0) {
        first = 2;
        n -= 1;
      }
      if (n == 1) mark_slot(&h[first], 0, c);
      else queue_sequence(&h[first], n, c);
    }
  }
}

bool node_type(uint8_t type) { return type_info_of(type).refs != ref_rule::none; }

// Marks all granules of the other object at `s` whose first bit this thread
// just set; true when it is a node.
bool fill_marks_and_test_for_node(uint64_t s) {
  uint64_t units = ausize_other(P(s));
  ggc_fill_object_bits(s, units * 16);
  return node_type(header_type(W(s)));
}

// A finalization record reached: chained, its slots after word 1 marked.
void mark_finalization(uint64_t s, ggc_mark_control& c) {
  push_chain(GsFinlzChain, s - 16);
  std::atomic_ref<uint64_t>(W(s - 8)).fetch_or(kFlagFinalizationQueued, std::memory_order_relaxed);
  uint64_t n = W(s) >> 8;
  if (n > 1) queue_sequence(P(s + 16), n - 1, c);
}

// A weak vector or finalization record of new space: true when handled.
bool special_new_object(uint64_t s, ggc_mark_control& c, bool rescan_walk) {
  uint8_t type = header_type(W(s));
  if (!general_vector_type(type)) return false;
  uint64_t flags = W(s - 8);
  if ((flags & kFlagsMask) == kFlagsHole) return false;
  if (type == TYPE_SHORT_GENERAL_VECTOR && (flags & kFlagFinalization) && (W(s) >> 8) != 0) {
    if (rescan_walk) {
      uint64_t n = W(s) >> 8;
      if (n > 1) mark_n_slots(P(s + 16), n - 1, c);
    } else {
      mark_finalization(s, c);
    }
    return true;
  }
  if (!(flags & kFlagWeak)) return false;
  if ((flags & kFlagWeakKeys) && !weakkey_not_in_rehash(P(s), 0)) return false;
  if (!rescan_walk) push_chain(GsWeakChain, s - 16);
  // The owner of a weak-key vector is held strongly, as the scavenger holds it.
  if (flags & kFlagWeakKeys) {
    uint64_t n = vector_length(P(s));
    if (n != 0) mark_slot(&P(s)[(type == TYPE_SHORT_GENERAL_VECTOR ? 1 : 2) + n - 1], 0, c);
  }
  return true;
}

void mark_cons_refs(uint64_t cons, int depth, ggc_mark_control& c) {
  for (;;) {
    count(6, c);
    mark_slot(P(cons), depth, c);
    lisp_obj cdr = W(cons + 8);
    if (ends_list(cdr)) return;
    if (tag_of(cdr) == TAG_CONS && ggc_in_range(object_start(cdr))) {
      if (!ggc_testzero_and_set_markbit(object_start(cdr))) return;
      cons = object_start(cdr);
      continue;
    }
    mark_slot(P(cons + 8), depth, c);
    return;
  }
}

// A heap slot naming one of the kernel's static function objects: the cell
// an image restore reads (nil while no heap slot names one) becomes 0.
void note_static_function_ref(const uint64_t* slot, uint64_t s) {
  uint64_t a = uint64_t(slot);
  if (s < cell(kStaticFunctionLow) || s >= cell(kStaticFunctionHigh) || a < GsOldAreas || a >= GsNewTop) return;
  std::atomic_ref<uint64_t>(cell(GC_GLOBAL_GC_CELL)).store(make_fixnum(0), std::memory_order_relaxed);
}

void mark_slot(uint64_t* slot, int depth, ggc_mark_control& c) {
  lisp_obj v = *slot;
  unsigned tag = tag_of(v);
  if (tag == TAG_CONS) {
    if (v == unbound_value()) return;
    uint64_t s = object_start(v);
    if (!ggc_in_range(s) || !ggc_testzero_and_set_markbit(s)) return;
    count(6, c);
    if (depth > 0) mark_cons_refs(s, depth - 1, c);
    else queue_node(v, c);
    return;
  }
  if (tag != TAG_OTHER && tag != TAG_SYMBOL && tag != TAG_REMOTE) return;
  if (v == t_value()) return;
  uint64_t s = object_start(v);
  if (!ggc_in_range(s)) {
    if (lispstatic_ref(v) && set_lispstatic_mark(v)) queue_node(v, c);
    else if (tag == TAG_OTHER) note_static_function_ref(slot, s);
    return;
  }
  if (!ggc_testzero_and_set_markbit(s)) return;
  count(5, c);
  if (!fill_marks_and_test_for_node(s)) return;
  if (in_new_space(s) && special_new_object(s, c, false)) return;
  queue_node(v, c);
}

void mark_object_refs(lisp_obj v, int depth, ggc_mark_control& c) {
  if (tag_of(v) == TAG_CONS) {
    uint64_t cons = object_start(v);
    count(6, c);
    mark_slot(P(cons), depth, c);
    for (;;) {
      lisp_obj cdr = W(cons + 8);
      if (ends_list(cdr)) return;
      uint64_t s = object_start(cdr);
      if (tag_of(cdr) == TAG_CONS && ggc_in_range(s)) {
        if (!ggc_testzero_and_set_markbit(s)) return;
        count(6, c);
        mark_slot(P(s), depth, c);
        cons = s;
        continue;
      }
      mark_slot(P(cons + 8), depth, c);
      return;
    }
  }
  uint64_t s = object_start(v);
  if (!ggc_in_range(s) && !lispstatic_ref(v)) return;
  count(5, c);
  mark_refs_by_type(P(s), c);
}

void finish_generating_task(ggc_mark_control& c) {
  flush_counts(c);
  if (c.packet) return ggc_process_scan_packet(c.packet);
  finish_worker_task();
}

void mark_closed_area(uint64_t a, ggc_mark_control& c) {
  const gs_area& g = area_at(a);
  each_old_other(g, [&](uint64_t q) { mark_refs_by_type(P(q), c); });
  each_old_cons(g, [&](uint64_t x) { mark_n_slots(P(x), 2, c); });
}

void rescan_open_area(uint64_t a, ggc_mark_control& c) {
  const gs_area& g = area_at(a);
  each_old_other(g, [&](uint64_t q) {
    if (ggc_marked(q)) mark_refs_by_type(P(q), c);
  });
  each_old_cons(g, [&](uint64_t x) {
    if (ggc_marked(x)) mark_n_slots(P(x), 2, c);
  });
}

void rescan_new_area(ggc_mark_control& c) {
  each_new_other([&](uint64_t q) {
    if (!ggc_marked(q)) return;
    if (special_new_object(q, c, true)) return;
    mark_refs_by_type(P(q), c);
  });
  each_new_cons([&](uint64_t x) {
    if (ggc_marked(x)) mark_n_slots(P(x), 2, c);
  });
}

void mark_from_one_area(uint64_t area, uint64_t type, ggc_mark_control& c) {
  if (rsgc_monitor[1]) zylprintf("Scanning area 0x%lx, type=%d\n", area, int(type));
  if (type >= 2 && type <= 4) c.rescan = true;
  switch (type) {
    case 1:
    case 4: mark_closed_area(area, c); break;
    case 2: rescan_open_area(area, c); break;
    case 3: rescan_new_area(c); break;
    default: zylprintf("Unexpected scan type in mark-from-area packet: 0x%lx\n", type); break;
  }
}

void schedule_mark_from_area(uint64_t area, uint64_t type, ggc_mark_control& c) {
  ggc_packet* p = nullptr;
  if (std::atomic_ref<int64_t>(C.running_workers).load() > 0) p = ggc_allocate_scan_packet();
  if (!p) {
    bool rescan = c.rescan;
    mark_from_one_area(area, type, c);
    c.rescan = rescan;
    return;
  }
  p->code = kTaskMarkArea;
  p->word2 = area;
  p->items[0] = type;
  add_worker_task(p);
}

// ---- roots ---------------------------------------------------------------------

void root_slot(uint64_t* slot) { mark_slot(slot, 0, *tl_control); }

// A return address or code entry: the code vector holding it is live.
void root_retaddr(uint64_t* slot) {
  uint64_t a = *slot;
  if (!ggc_in_range(a)) return;
  uint64_t h = ggc_object_containing(a);
  if (h == 0 || !ggc_testzero_and_set_markbit(h)) return;
  count(5, *tl_control);
  if (fill_marks_and_test_for_node(h)) queue_node(h + 16 + TAG_OTHER, *tl_control);
}

// A rescan round scans every marked lispstatic object again: one marked
// when no packet could be had would hide what it refers to.
void rescan_lispstatic(ggc_mark_control& c) {
  tl_control = &c;
  each_lispstatic(
      [](uint64_t* h, void*) {
        if (lispstatic_marked(uint64_t(h) + 0x10 + TAG_OTHER)) mark_refs_by_type(h, *tl_control);
      },
      nullptr);
  tl_control = nullptr;
}

// A stack word no stack map covers, or a word of a stack-allocated vector
// not yet initialised: marked when it verifies as a reference; one that
// names no object start inside the heap is cleared, so that no later pass
// takes it for a reference.
void mark_or_sanitize(uint64_t* word) {
  int code = verify_slot(word, 0, 0);
  if (code == 7 || code == 9 || code == 10) root_slot(word);
  else if (code == 0) *word = 0;
}

void stack_slot(uint64_t* word, void*) { root_slot(word); }
void stack_verified(uint64_t* word, void*) { verified_funcall(word, 0, root_slot); }
void stack_retaddr(uint64_t* word, void*) { root_retaddr(word); }

// A stack-allocated object: by the default rule, or, for a general vector
// whose header flags its elements as not yet initialised, each element
// marked or cleared, and the flag dropped. Its size in bytes.
uint64_t stack_object(uint64_t header, void* procs) {
  uint64_t* h = P(header);
  if (!stack_vector_uninitialised(h[0])) return lifo_object_words(header, *static_cast<stack_scan_procs*>(procs));
  for (uint64_t k = 0; k < (h[1] >> 3); ++k) mark_or_sanitize(&h[2 + k]);
  h[0] &= ~kStackVectorUninitialised;
  return object_size_bytes(h[0], h[1]);
}

void mark_roots(ggc_mark_control& c) {
  tl_control = &c;
  gs_for_each_thread([](uint64_t tb, void*) { ggc_mark_stackrefs(tb); }, nullptr);
  scan_global_slots(root_slot, root_retaddr, 0);
  scan_external_slots(root_slot);
  tl_control = nullptr;
}

void report_round(int rounds) {
  if (!(GsCtlFlags & kCtlProgress)) return;
  zylprintf("(marked %ld objects, %ld conses, used %ld packets) ...", long(rsgc_monitor[5]),
            long(rsgc_monitor[6]), long(rsgc_monitor[7]));
  (void)rounds;
}

int mark_strong_refs(ggc_mark_control& c, int rounds) {
  for (;;) {
    rsgc_monitor[4] = rsgc_monitor[7] = 0;
    ++rounds;
    if ((GsCtlFlags & kCtlProgress) && rounds > 1) zylprintf("starting mark pass %d...", rounds);
    if (GsCtlFlags & kCtlProgress) report_ggc_mark_pool_info();
    rsgc_monitor[5] = rsgc_monitor[6] = 0;
    ggc_begin_tasks();
    C.overflow = nilval;
    c.packet = nullptr;
    new_buffer(c);
    mark_roots(c);
    if (c.rescan && (GsCtlFlags & kCtlProgress)) zylprintf("(re-mark areas)...");
    for (uint64_t a = GsOldAreas; a != 0 && a != GsOpenOldAreaFence; a = area_at(a).next)
      schedule_mark_from_area(a, c.rescan ? 4 : 1, c);
    if (c.rescan) {
      rescan_lispstatic(c);
      for (uint64_t a = GsOpenOldAreaFence; a != 0; a = area_at(a).next) schedule_mark_from_area(a, 2, c);
      schedule_mark_from_area(uint64_t(&GsNewFromArea), 3, c);
    }
    finish_generating_task(c);
    c.packet = nullptr;
    ggc_complete_tasks();
    c.rescan = std::atomic_ref<uint64_t>(C.overflow).load() != nilval;
    report_round(rounds);
    if (!c.rescan) return rounds;
    if (GsCtlFlags & kCtlProgress) zylprintf("lisp mark packet overflow\n");
  }
}

void check_finalizations(ggc_mark_control& c) {
  ggc_begin_tasks();
  C.overflow = nilval;
  c.packet = nullptr;
  new_buffer(c);
  std::atomic_ref<uint64_t> head(GsFinlzChain);
  for (;;) {
    uint64_t p = head.load();
    while (p != 0 && !head.compare_exchange_weak(p, W(p))) {
    }
    if (p == 0) break;
    W(p) = 0;
    uint64_t* h = P(p + 16);
    if (rs_lval_is_unmarked(h[1])) {
      h[3] = cell(kDueFinalizationsCell);
      cell(kDueFinalizationsCell) = uint64_t(h) + 0x10 + TAG_OTHER;
      W(p + 8) &= ~(kFlagFinalization | kFlagFinalizationQueued);
      mark_slot(&h[1], 0, c);
    }
  }
  finish_generating_task(c);
  c.packet = nullptr;
  ggc_complete_tasks();
  c.rescan = std::atomic_ref<uint64_t>(C.overflow).load() != nilval;
}

}  // namespace

constexpr uint64_t kLookahead = 8 * 8;

void ggc_process_scan_packet(ggc_packet* in) {
  if (rsgc_monitor[1]) zylprintf("Scanning packet 0x%lx\n", uint64_t(in));
  ggc_mark_control c{nullptr, 0, false};
  new_buffer(c);
  for (;;) {
    uint64_t end = in->word2;
    for (uint64_t q = uint64_t(&in->items[0]); q < end;) {
      // The node a few items on is scanned soon: fetch its first lines.
      if (q + kLookahead < end) {
        uint64_t ahead = W(q + kLookahead);
        if ((ahead & 7) != 0 && heap_tag_p(tag_of(ahead))) {
          __builtin_prefetch(P(object_start(ahead)));
          __builtin_prefetch(P(object_start(ahead) + 64));
        }
      }
      uint64_t w = W(q);
      if ((w & 7) != 0) {
        mark_object_refs(w, 1, c);
        q += 8;
      } else {
        mark_n_slots(P(W(q + 8)), w >> 3, c);
        q += 16;
      }
    }
    ggc_packet* out = c.packet;
    if (out && out->word2 > uint64_t(&out->items[0])) {
      begin_packet(c, in);
      in = out;
      continue;
    }
    break;
  }
  ggc_release_scan_packet(c.packet);
  ggc_release_scan_packet(in);
  flush_counts(c);
  finish_worker_task();
}

void ggc_process_mark_from_area_packet(ggc_packet* p) {
  if (rsgc_monitor[1]) zylprintf("Marking from area packet 0x%lx\n", uint64_t(p));
  uint64_t area = p->word2, type = p->items[0];
  ggc_mark_control c{nullptr, 0, false};
  begin_packet(c, p);
  mark_from_one_area(area, type, c);
  finish_generating_task(c);
}

extern "C" {

uint64_t ggc_mark_stackrefs(uint64_t thread_block) {
  if (!clink_has_lisp_stack(W(thread_block + THREAD_BLOCK_CLINK_OFFSET))) return 0;
  stack_scan_procs p{stack_slot, stack_verified, stack_retaddr, nullptr};
  p.cx = &p;
  p.lifo = stack_object;
  uint64_t bad = rs_scan_stackspace(thread_block, nilval, p);
  if (bad != 0) zylsyserror("Bad stack frame on stack, addr = 0x%llx", bad, 1, 0);
  return bad;
}

uint64_t rsggc_total_size(uint64_t header) {
  uint8_t type = header_type(W(header));
  if (!valid_type_code_p(type)) return 0;
  return object_size_bytes(W(header), long_form_p(type) ? W(header + 8) : 0);
}

uint64_t ggc_object_containing(uint64_t a) {
  for (uint64_t ar = GsOldAreas; ar != 0; ar = area_at(ar).next) {
    const gs_area& g = area_at(ar);
    if (a < ar || a >= g.end) continue;
    if (a < g.first_other || a >= g.fill) return 0;
    uint64_t q = pagemap_walk_start(g.pagemap_base, g.first_other, a);
    while (q <= a) {
      uint64_t bytes = rsggc_total_size(q);
      if (bytes == 0) return 0;
      if (a < q + bytes) return q;
      q += bytes;
    }
    return 0;
  }
  if (a < GsNewFromArea.first_other || a >= GsNewFromArea.fill) return 0;
  uint64_t q = pagemap_walk_start(GsNewFromArea.pagemap_base, GsNewFromArea.first_other, a);
  while (q <= a) {
    if ((W(q + 8) & kFlagsMask) == kFlagsHole) {
      if (W(q) == 0) return 0;
      q += W(q);
      continue;
    }
    uint64_t bytes = rsggc_total_size(q + 16);
    if (bytes == 0) return 0;
    if (a >= q + 16 && a < q + 16 + bytes) return q + 16;
    q += 16 + bytes;
  }
  return 0;
}

int rs_lval_is_unmarked(uint64_t v) {
  if (!heap_tag_p(tag_of(v)) || v == t_value() || v == unbound_value()) return 0;
  uint64_t s = object_start(v);
  if (!ggc_in_range(s)) return lispstatic_ref(v) && !lispstatic_marked(v);
  return !ggc_marked(s);
}

int ggc_slot_contents_mark_state(const uint64_t* slot) {
  lisp_obj v = *slot;
  uint64_t o = (v & ~uint64_t{15}) - 16;
  // A lispstatic object the mark did not reach is freed before the
  // collection ends: a weak element naming it is dead, not left dangling.
  if (lispstatic_ref(v)) return lispstatic_marked(v) ? 2 : 1;
  if (o < GsOldAreas || o >= GsNewAllocationArea[kNewAreaEnd]) return 0;
  if (o < ggc_fence) return 2;
  switch (tag_of(v)) {
    case 0: case 8: case TAG_IMMEDIATE: case TAG_NIL: return 0;
    case TAG_CONS: case TAG_OTHER: case TAG_SYMBOL: case TAG_REMOTE:
      return ggc_marked(o) ? 2 : 1;
    default: gserror1(uint64_t(slot));
  }
}

void rsggc_pass_mark(void) {
  if (GsCtlFlags & kCtlProgress) zylprintf("Mark Pass...");
  ggc_mark_control c{nullptr, 0, false};
  cell(GC_GLOBAL_GC_CELL) = nilval;
  int rounds = mark_strong_refs(c, 0);
  while (GsFinlzChain != 0) {
    check_finalizations(c);
    if (c.rescan) rounds = mark_strong_refs(c, rounds);
  }
  ggc_mark_rounds = uint64_t(rounds);
  if (GsCtlFlags & kCtlProgress) {
    if (rounds == 1) zylprintf("mark took 1 pass...");
    else zylprintf("mark took %d passes...", rounds);
  }
}

void ggc_pass_clean_bindstacks(void) {
  if (GsSVC_tail != 0) W(GsSVC_tail) = 0;
}

void ggc_pass_clean_weak(void) {
  if (GsCtlFlags & kCtlProgress) zylprintf("Weak-vector Pass...");
  uint64_t p = GsWeakChain;
  GsWeakChain = 0;
  while (p != 0) {
    uint64_t next = W(p);
    W(p) = 0;
    uint64_t* h = P(p + 16);
    bool weak_keys = (W(p + 8) & kFlagWeakKeys) != 0;
    uint64_t n = vector_length(h);
    uint64_t first = header_type(h[0]) == TYPE_SHORT_GENERAL_VECTOR ? 1 : 2;
    bool table_alive = true;
    if (weak_keys && n != 0) {
      n -= 1;
      table_alive = ggc_slot_contents_mark_state(&h[first + n]) != 1;
    }
    for (uint64_t i = 0; i < n; ++i) {
      if (ggc_slot_contents_mark_state(&h[first + i]) != 1) continue;
      if (!weak_keys) {
        h[first + i] = nilval;
        continue;
      }
      h[first + i] = cell(GC_DELETED_MARKER);
      if (table_alive) swv_adjust_hash_table(h, n, i, h[first + n]);
    }
    p = next;
  }
}
}

// ---- the dormant marker -------------------------------------------------------

namespace {
std::vector<uint64_t>* dormant_stack = nullptr;

void dormant_slot(uint64_t* slot) {
  lisp_obj v = *slot;
  unsigned tag = tag_of(v);
  if (!heap_tag_p(tag) || v == t_value() || v == unbound_value()) return;
  uint64_t s = object_start(v);
  if (!ggc_in_range(s)) {
    if (lispstatic_ref(v) && set_lispstatic_mark(v)) dormant_stack->push_back(v);
    return;
  }
  if (ggc_marked(s)) return;
  ggc_set_bit(s);
  if (tag != TAG_CONS) ggc_fill_object_bits(s, ausize_other(P(s)) * 16);
  dormant_stack->push_back(v);
}

void dormant_retaddr(uint64_t* slot) {
  uint64_t a = *slot;
  if (!ggc_in_range(a)) return;
  uint64_t h = ggc_object_containing(a);
  if (h == 0 || ggc_marked(h)) return;
  ggc_set_bit(h);
  ggc_fill_object_bits(h, ausize_other(P(h)) * 16);
  dormant_stack->push_back(h + 16 + TAG_OTHER);
}

void dormant_object(lisp_obj v) {
  uint64_t s = object_start(v);
  if (tag_of(v) == TAG_CONS) {
    dormant_slot(P(s));
    dormant_slot(P(s + 8));
    return;
  }
  uint64_t* h = P(s);
  if (ggc_in_range(s) && in_new_space(s) && general_vector_type(header_type(h[0]))) {
    uint64_t flags = W(s - 8);
    if (header_type(h[0]) == TYPE_SHORT_GENERAL_VECTOR && (flags & kFlagFinalization) && (h[0] >> 8)) {
      for (uint64_t k = 2; k <= (h[0] >> 8); ++k) dormant_slot(&h[k]);
      push_chain(GsFinlzChain, s - 16);
      return;
    }
    if ((flags & kFlagWeak) && !((flags & kFlagWeakKeys) && !weakkey_not_in_rehash(h, 0))) {
      uint64_t n = vector_length(h);
      if ((flags & kFlagWeakKeys) && n != 0)
        dormant_slot(&h[(header_type(h[0]) == TYPE_SHORT_GENERAL_VECTOR ? 1 : 2) + n - 1]);
      return;
    }
  }
  switch (type_info_of(header_type(h[0])).refs) {
    case ref_rule::none: return;
    case ref_rule::symbol:
      dormant_slot(&h[1]);
      for (int k = 3; k <= 7; ++k) dormant_slot(&h[k]);
      return;
    case ref_rule::sysvector:
      if (h[1] == make_fixnum(1))
        for (uint64_t k = 0; k < (h[2] >> 3); ++k) dormant_slot(&h[4 + k]);
      return;
    default: {
      reference_words r = reference_words_of(h);
      for (uint64_t k = 0; k < r.count; ++k) dormant_slot(&h[r.first + k]);
    }
  }
}

void dormant_drain() {
  while (!dormant_stack->empty()) {
    lisp_obj v = dormant_stack->back();
    dormant_stack->pop_back();
    dormant_object(v);
  }
}
}  // namespace

void ggc_dormant_mark(void) {
  std::vector<uint64_t> stack;
  dormant_stack = &stack;
  scan_stacks(dormant_slot, dormant_retaddr, 1, 0);
  scan_global_slots(dormant_slot, dormant_retaddr, 0);
  scan_external_slots(dormant_slot);
  for (uint64_t a = GsOldAreas; a != 0 && a != GsOpenOldAreaFence; a = area_at(a).next) {
    const gs_area& g = area_at(a);
    each_old_other(g, [&](uint64_t q) { dormant_object(q + 16 + TAG_OTHER); });
    each_old_cons(g, [&](uint64_t x) { dormant_object(x + 16 + TAG_CONS); });
  }
  dormant_drain();
  // Finalization records whose object is unmarked are due: their object is
  // marked as the parallel pass marks it (the due list itself is not made).
  for (;;) {
    uint64_t p = GsFinlzChain;
    GsFinlzChain = 0;
    if (p == 0) break;
    while (p != 0) {
      uint64_t next = W(p);
      W(p) = 0;
      if (rs_lval_is_unmarked(W(p + 24))) dormant_slot(P(p + 24));
      p = next;
    }
    dormant_drain();
  }
  dormant_stack = nullptr;
}

extern "C" uint64_t ggc_mark_hole(uint64_t position, uint64_t bytes, uint64_t* count) {
  constexpr uint64_t kChunk = uint64_t{1} << 59;
  while (bytes >= 16) {
    uint64_t c = bytes < kChunk ? bytes : kChunk;
    W(position) = make_short_vector_header(TYPE_SHORT_SB64_VECTOR, c / 8 - 1);
    position += c;
    bytes -= c;
    if (count) *count += 1;
  }
  return position;
}
