// Heap queries of the development tools: who refers to what, functions by
// hash code, all objects of a type, and the debugger's search for referrers
// one at a time. Answers go into Lisp vectors the caller supplies; nothing
// here allocates but the frame descriptors of getreferences' mode 1.
//
// Invariants:
// - A query called from Lisp walks with the other Lisp threads stopped
//   (stopped_world) and its own thread holding the heap, so no object moves
//   and no slot changes under the walk; they resume when it returns. Mode 1
//   makes its frame descriptors (Lisp code that may allocate) after the walk,
//   with the result vector and the target rooted, before the others resume.
// - The walks are the shared ones: the procedure walkers (gsgc_scan_all,
//   gsgc_scan_other_slots), the state walkers (mapscan_heap, which takes the
//   lispstatic objects with new space; rs_mapscan_stackspace) and the stack
//   scan, in the order of heap_walk.h. Weak vectors are scanned without their
//   weak treatment. A stack that cannot be linked is passed over.
// - Counted result vectors: element 0 counts every find; finds go to
//   elements 1, 2, ... while they fit; stores go through the store barrier,
//   since a result vector may be old and a find new.
// - The debugger's search walks the old areas only, other objects and then
//   cons pages upward, so within an area its finds come in ascending
//   addresses and each find lies above the previous one.
// - The query globals keep the last call's arguments; queries are not
//   reentrant.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/diagnostics/heap_queries.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/heap_walk.h"
#include "kernel/gc/scavenger/heap_walkers.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/mapscan_walkers.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/startup/zylmalloc.h"
#include "kernel/threads/stopped_world.h"
#include "kernel/threads/thread_registry.h"
#include "lisp_object.h"
#include "mapscan_state.h"
#include "threadctl.h"
#include "type_table.h"

extern "C" uint64_t get_frame_descriptor(uint64_t thread, uint64_t frame);

#define ZYL_QUERY_ENTRY extern "C" __attribute__((visibility("default"), used, noinline))
#define ZYL_QUERY_DATA __attribute__((visibility("default"), used))

using namespace lisp;
using namespace gsw;

ZYL_QUERY_DATA uint64_t* whocalls_targets = nullptr;
ZYL_QUERY_DATA uint64_t* function_hashcodes = nullptr;
ZYL_QUERY_DATA uint64_t* selected_functions = nullptr;
ZYL_QUERY_DATA int64_t f_f_hashcode = 0;
ZYL_QUERY_DATA lisp_obj f_f_function = 0;
ZYL_QUERY_DATA lisp_obj ref_value_to_find = 0;
ZYL_QUERY_DATA uint64_t last_found_ref = 0;
ZYL_QUERY_DATA uint64_t fra_saw_ref = 0;
// The last getreferences call's result vector (its data) and target.
ZYL_QUERY_DATA uint64_t* getreferences_result = nullptr;
ZYL_QUERY_DATA lisp_obj getreferences_target = 0;

namespace {

constexpr uint8_t kWeakVectorFlag = 0x40;

lisp_obj nil() { return nilval; }

// ---- walking --------------------------------------------------------------------

// The procedure walk of every old area and new space, or of the parts
// asked; the data word of both procedures is `cx`.
void scan_all(gsgc_cons_proc cons, gsgc_other_proc other, void* cx, bool old = true, bool fresh = true) {
  uint64_t data = reinterpret_cast<uint64_t>(cx);
  gsgc_scan_all(cons, data, other, data, old ? 1 : 0, fresh ? 1 : 0, 0);
}
template <class T>
T* cx_of(uint64_t* walk_record) {
  return reinterpret_cast<T*>(walk_record[2]);
}
template <class T>
T* cx_of_other(uint64_t* data) {
  return reinterpret_cast<T*>(*data);
}

// Every reference word of one object (functions' entry words are code
// addresses, not references: left out), through the procedure walker's
// slot scan, weak vectors taken as plain vectors.
void (*slot_visit)(uint64_t* slot, void* cx) = nullptr;
void* slot_cx = nullptr;
void each_reference(uint64_t header, void (*visit)(uint64_t*, void*), void* cx) {
  slot_visit = visit;
  slot_cx = cx;
  gsgc_scan_other_slots(
      header, nullptr, [](uint64_t* slot) { slot_visit(slot, slot_cx); },
      [](uint64_t* first, uint64_t count, gsgc_slot_proc slot) {
        for (uint64_t k = 0; k < count; ++k) slot(first + k);
      },
      0);
}

bool weak_vector_p(uint64_t header) {
  uint64_t h = W(header);
  return header_type(h) == TYPE_LONG_GENERAL_VECTOR && (header_flags(h) & kWeakVectorFlag);
}

bool uncounted(uint64_t h) { return header_type(h) == TYPE_LONG_UB8_VECTOR && (header_flags(h) & 8); }

lisp_obj tagged_other(uint64_t header) {
  uint8_t type = header_type(W(header));
  unsigned tag = (type == TYPE_SYMBOL || type == TYPE_LOCATIVE) ? TAG_SYMBOL
                 : type == TYPE_REMOTE_OBJECT                   ? TAG_REMOTE
                                                                : TAG_OTHER;
  return tagged_reference(header, tag);
}

uint64_t function_hash(uint64_t header) { return W(header + 16) >> 32; }
bool function_p(uint64_t header) { return header_type(W(header)) == TYPE_FUNCTION; }

// ---- counted result vectors ---------------------------------------------------------

// `data` is element 0; the length (a fixnum) is the word before it.
struct counted {
  uint64_t* data;
  uint64_t length() const { return uint64_t(fixnum_value(data[-1])); }
  uint64_t count() const { return uint64_t(fixnum_value(data[0])); }
  // Counts the find and stores it when it fits; `dedup` skips a find equal
  // to the one stored last while there is room.
  void add(lisp_obj v, bool dedup = false) {
    uint64_t n = count();
    if (dedup && n >= 1 && n < length() && data[n] == v) return;
    data[0] = make_fixnum(int64_t(n + 1));
    if (n + 1 < length()) gc_store_barrier(&data[n + 1], v);
  }
};

}  // namespace

// ---- b_search and the debugger's search ------------------------------------------------------

ZYL_QUERY_ENTRY int64_t b_search(uint64_t value, const uint64_t* array, int64_t n) {
  if (n <= 0 || value < array[0] || value > array[n - 1]) return -1;
  int64_t lo = 0, hi = n, mid = -1;
  for (;;) {
    int64_t next = (lo + hi) / 2;
    if (next == mid) return -1;
    mid = next;
    if (array[mid] == value) return mid;
    if (array[mid] > value)
      hi = mid;
    else
      lo = mid;
  }
}

// A native debugger's search: old areas only, in area order, other objects
// and then cons pages upward, each find after the previous one.
namespace {
void fra_slot(uint64_t* slot) {
  if (*slot == ref_value_to_find) fra_saw_ref = 1;
}
void fra_retaddr(uint64_t*) {}
void fra_slots(uint64_t* first, uint64_t count, gsgc_slot_proc slot) {
  for (uint64_t k = 0; k < count && !fra_saw_ref; ++k) slot(first + k);
}
}  // namespace

ZYL_QUERY_ENTRY uint64_t find_ref_after(lisp_obj value, uint64_t start) {
  ref_value_to_find = value;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    gs_area& area = area_at(a);
    if (area.end <= start) continue;
    uint64_t found = 0;
    heapwalk::old_others(area.first_other, area.fill, false, 0, [&](uint64_t q) {
      if (found != 0 || q < start || q <= last_found_ref) return;
      fra_saw_ref = 0;
      gsgc_scan_other_slots(q, fra_retaddr, fra_slot, fra_slots, 0);
      if (fra_saw_ref) found = q;
    });
    if (found != 0) {
      last_found_ref = found;
      return found;
    }
    for (uint64_t page = area.cons_frontier; page < area.end; page += kPage)
      for (uint64_t c = W(page + CONS_PAGE_FIRST_OFFSET); c < W(page + CONS_PAGE_FILL_OFFSET); c += 16)
        if (c >= start && c > last_found_ref && (W(c) == value || W(c + 8) == value)) {
          fra_saw_ref = 1;
          last_found_ref = c;
          return c + 1;
        }
  }
  fra_saw_ref = 0;
  last_found_ref = 0;
  return 0;
}

// A new search: nothing of an earlier one is carried over.
ZYL_QUERY_ENTRY uint64_t find_first_ref(lisp_obj value) {
  last_found_ref = 0;
  return find_ref_after(value, 0);
}

ZYL_QUERY_ENTRY uint64_t find_next_ref(void) { return find_ref_after(ref_value_to_find, last_found_ref); }

// ---- queries from Lisp ------------------------------------------------------------------

namespace {
struct objects_cx {
  counted out;
  int64_t type;
};
void getcons(uint64_t cons, uint64_t* record) {
  cx_of<objects_cx>(record)->out.add(tagged_reference(cons, TAG_CONS));
}
void getother(uint64_t header, uint64_t* data, int) {
  auto* cx = cx_of_other<objects_cx>(data);
  uint64_t h = W(header);
  if (header_type(h) == cx->type && !uncounted(h)) cx->out.add(tagged_other(header));
}
}  // namespace

ZYL_QUERY_ENTRY int64_t getobjects(uint64_t* result, int64_t type, int64_t old, int64_t fresh) {
  objects_cx cx{counted{result}, type};
  stopped_world stop;
  if (type == 1)
    scan_all(getcons, nullptr, &cx, old != 0, fresh != 0);
  else
    scan_all(nullptr, getother, &cx, old != 0, fresh != 0);
  return 0;
}

namespace {
// Removes a candidate equal to the word: the last one takes its place.
void remove_candidate(uint64_t* data, lisp_obj v) {
  uint64_t n = uint64_t(fixnum_value(data[0]));
  for (uint64_t i = 1; i <= n; ++i) {
    if (data[i] != v) continue;
    data[i] = data[n];
    data[n] = nilval;
    data[0] = make_fixnum(int64_t(n - 1));
    return;
  }
}
void gso_cons(uint64_t cons, uint64_t* record) {
  auto* data = cx_of<uint64_t>(record);
  remove_candidate(data, W(cons));
  remove_candidate(data, W(cons + 8));
}
void gso_other(uint64_t header, uint64_t* d, int) {
  auto* data = cx_of_other<uint64_t>(d);
  // The candidate vector holds every candidate; it is no referrer.
  if (weak_vector_p(header) || header == uint64_t(data - 2)) return;
  each_reference(header, [](uint64_t* slot, void* cx) { remove_candidate(static_cast<uint64_t*>(cx), *slot); }, data);
}
}  // namespace

ZYL_QUERY_ENTRY int64_t getstackonly(void) {
  stopped_world stop;
  scan_all(gso_cons, gso_other, getreferences_result);
  return 0;
}

namespace {

// The heap walk of getreferences: a cons with the target in its car or
// cdr, an object (weak vectors aside) with the target in a slot, each once.
struct referrers_cx {
  mapscan_state state{};  // first: the callbacks get its address
  counted out;
  lisp_obj target;
  uint64_t current = 0;  // the object whose slots are being reported
  bool matched = false;
};
static_assert(offsetof(referrers_cx, state) == 0);

void grcons(mapscan_state* s, uint64_t c) {
  auto* cx = reinterpret_cast<referrers_cx*>(s);
  if (W(c) == cx->target || W(c + 8) == cx->target) cx->out.add(tagged_reference(c, TAG_CONS), true);
  s->skip = 1;
}
void grother(mapscan_state* s, uint64_t header, mapscan_state*) {
  auto* cx = reinterpret_cast<referrers_cx*>(s);
  cx->current = header;
  cx->matched = false;
  if (weak_vector_p(header)) s->skip = 1;
}
void grslot(mapscan_state* s, uint64_t* slot) {
  auto* cx = reinterpret_cast<referrers_cx*>(s);
  if (cx->matched || *slot != cx->target) return;
  cx->matched = true;
  cx->out.add(tagged_other(cx->current), true);
}

// The frames of the stack slots that hold the target, noted during the
// walk and described after it.
struct frame_note {
  lisp_obj thread;
  uint64_t frame;
};
struct frames_cx {
  mapscan_state state{};
  lisp_obj target;
  std::vector<frame_note> notes;
};
static_assert(offsetof(frames_cx, state) == 0);

void gr_note_stack_slot(mapscan_state* s, uint64_t* slot) {
  auto* cx = reinterpret_cast<frames_cx*>(s);
  if (*slot != cx->target) return;
  lisp_obj thread = thread_object_of(reinterpret_cast<threadctl*>(s->page_or_thread));
  uint64_t frame = s->area_or_frame;
  if (!cx->notes.empty() && cx->notes.back().frame == frame && cx->notes.back().thread == thread) return;
  cx->notes.push_back({thread, frame});
}

// Result vector and target as a collection finds them while frame
// descriptors are made (the maker is Lisp and may allocate).
lisp_obj rooted_pair[2];
void rooted_pair_slots(external_slot_proc proc, void*) {
  proc(&rooted_pair[0]);
  proc(&rooted_pair[1]);
}

void stack_referrers(uint64_t* result, lisp_obj target) {
  frames_cx cx;
  cx.target = target;
  cx.state.slot_proc = gr_note_stack_slot;
  // Each thread's stack as the collector walks it; a stack that cannot be
  // linked (a thread caught between frames) is passed over.
  gs_for_each_thread(
      [](uint64_t tb, void* c) {
        auto* s = static_cast<mapscan_state*>(c);
        if (!clink_has_lisp_stack(thread_block_clink(tb)) || prelink_thread_stack(tb, nilval) != 0) return;
        s->page_or_thread = uint64_t(threadctl_from_block(tb));
        rs_mapscan_stackspace(tb, s, 0);
      },
      &cx.state);
  if (cx.notes.empty()) return;
  rooted_pair[0] = tagged_reference(uint64_t(result - 2), TAG_OTHER);
  rooted_pair[1] = target;
  external_slot_manager* m = register_external_slot_manager(rooted_pair_slots, nullptr);
  for (const frame_note& n : cx.notes) {
    lisp_obj descriptor = get_frame_descriptor(n.thread, n.frame);
    if (descriptor == nilval) continue;
    counted{object_words(rooted_pair[0]) + 2}.add(descriptor, true);
  }
  unregister_external_slot_manager(m);
  getreferences_result = object_words(rooted_pair[0]) + 2;
  getreferences_target = rooted_pair[1];
  rooted_pair[0] = rooted_pair[1] = 0;
}

// Every valid object some stack slot holds, but the result vector. The
// stack scan hands over conservative words unverified: they are judged here.
void stack_holders(uint64_t* result) {
  struct holder {
    counted out;
    static void slot(uint64_t* word, void* cx) {
      auto* h = static_cast<holder*>(cx);
      lisp_obj v = *word;
      if (v == tagged_reference(uint64_t(h->out.data - 2), TAG_OTHER) || immediatep(v) || v == nilval) return;
      bool ok = value_verify(v, int(InScavenge)) >= 7 ||
                (object_start(v) >= malloc_low_water && object_start(v) < malloc_high_water);
      if (ok) h->out.add(v, true);
    }
  } h{counted{result}};
  stack_scan_procs procs{&holder::slot, &holder::slot, nullptr, &h};
  gs_for_each_thread(
      [](uint64_t tb, void* cx) {
        if (prelink_thread_stack(tb, nilval) == 0) rs_scan_stackspace(tb, nilval, *static_cast<stack_scan_procs*>(cx));
      },
      &procs);
}

}  // namespace

ZYL_QUERY_ENTRY int64_t getreferences(uint64_t* result, lisp_obj target, lisp_obj mode_word) {
  getreferences_result = result;
  getreferences_target = target;
  int64_t mode = fixnump(mode_word) ? fixnum_value(mode_word) : int64_t(mode_word);
  if (mode < 0) return getstackonly();
  stopped_world stop;
  if (mode != 2) {
    referrers_cx cx;
    cx.out = counted{result};
    cx.target = target;
    cx.state.cons_proc = grcons;
    cx.state.other_proc = grother;
    cx.state.slot_proc = grslot;
    mapscan_heap(&cx.state, 1, 1, 0);
  }
  if (mode == 2)
    stack_holders(result);
  else if (mode == 1)
    stack_referrers(result, target);
  return 0;
}

namespace {
// A target record is a Lisp vector: word 1 its capacity (a long vector's
// length word), word 2 the object sought, word 3 the count, results from
// word 4.
void bump(uint64_t* record, lisp_obj f, bool store) {
  uint64_t capacity = uint64_t(fixnum_value(record[1]));
  uint64_t count = uint64_t(fixnum_value(record[3])) + 1;
  record[3] = make_fixnum(int64_t(count));
  if (store && count + 1 < capacity) gc_store_barrier(&record[3 + count], f);
}
struct callers_cx {
  uint64_t* targets;
  uint64_t n;
};
void whocalls_scan_other(uint64_t header, uint64_t* data, int) {
  auto* cx = cx_of_other<callers_cx>(data);
  if (!function_p(header)) return;
  uint64_t* h = P(header);
  lisp_obj f = tagged_reference(header, TAG_OTHER);
  uint64_t constants = header_field16(h[0]);
  for (uint64_t k = 0; k < constants; ++k)
    for (uint64_t t = 0; t < cx->n; ++t) {
      uint64_t* record = object_words(cx->targets[t]);
      if (record[2] == h[9 + k]) bump(record, f, true);
    }
}
void whocalls_all_fncs(uint64_t header, uint64_t* data, int) {
  auto* cx = cx_of_other<callers_cx>(data);
  if (function_p(header) && W(header + 8) != global_cell(nil(), GC_UNDEFFUNC_TRAMPOLINE))
    bump(object_words(cx->targets[0]), tagged_reference(header, TAG_OTHER), false);
}
}  // namespace

ZYL_QUERY_ENTRY int64_t whocalls(uint64_t* targets) {
  whocalls_targets = targets;
  callers_cx cx{targets, uint64_t(fixnum_value(targets[-1]))};
  bool all = cx.n == 1 && object_words(targets[0])[1] == 0;
  stopped_world stop;
  scan_all(nullptr, all ? whocalls_all_fncs : whocalls_scan_other, &cx);
  return 0;
}

namespace {
void select_function(uint64_t header) {
  int64_t n = fixnum_value(function_hashcodes[-1]);
  int64_t i = b_search(make_fixnum(int64_t(function_hash(header))), function_hashcodes, n);
  if (i >= 0) gc_store_barrier(&selected_functions[i], tagged_reference(header, TAG_OTHER));
}
void selected_functions_scan_other(uint64_t header, uint64_t*, int) {
  if (function_p(header)) select_function(header);
}
void find_function_scan_other(uint64_t header, uint64_t*, int) {
  if (function_p(header) && function_hash(header) == uint64_t(uint32_t(f_f_hashcode)))
    f_f_function = tagged_reference(header, TAG_OTHER);
}
}  // namespace

ZYL_QUERY_ENTRY int64_t collect_selected_functions(uint64_t* codes, uint64_t* result) {
  function_hashcodes = codes;
  selected_functions = result;
  lisp_obj statics = global_cell(nil(), GC_STATIC_FUNCTION_VECTOR);
  if (tag_of(statics) == TAG_OTHER) {
    uint64_t* v = object_words(statics);
    for (uint64_t i = 0; i < uint64_t(fixnum_value(v[1])); ++i)
      if (tag_of(v[2 + i]) == TAG_OTHER) select_function(object_start(v[2 + i]));
  }
  stopped_world stop;
  scan_all(nullptr, selected_functions_scan_other, nullptr);
  return 0;
}

ZYL_QUERY_ENTRY lisp_obj find_function(int64_t code) {
  f_f_hashcode = code;
  f_f_function = nil();
  stopped_world stop;
  scan_all(nullptr, find_function_scan_other, nullptr);
  return f_f_function;
}
