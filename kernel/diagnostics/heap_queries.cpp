// Heap queries of the development tools: who refers to what, functions by
// hash code, object counts and sizes by type, all objects of a type, and the
// debugger's search for referrers one at a time. Answers go into Lisp
// vectors the caller supplies; nothing here allocates.
//
// Invariants:
// - A query called from Lisp walks with the other Lisp threads stopped
//   (zyl_stop_world) and its own thread holding the heap, so no object moves
//   and no slot changes under the walk; they resume when it returns.
// - Counted result vectors: element 0 counts every find; finds go to
//   elements 1, 2, ... while they fit; stores go through the store barrier,
//   since a result vector may be old and a find new.
// - The walk visits old areas in chain order (other objects, then cons pages
//   upward) and new space (objects by their prefixes, holes skipped, then
//   cons pages up to each page's limit); the debugger search uses the same
//   order, so its finds come in ascending addresses within each area.
// - The query globals keep the last call's arguments; queries are not
//   reentrant.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "c_call_record_offsets.h"
#include "global_table.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "threadctl_offsets.h"
#include "kernel/diagnostics/heap_queries.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/startup/zylmalloc.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"

extern "C" uint64_t get_frame_descriptor(uint64_t thread, uint64_t frame);
#include "lisp_object.h"
#include "type_table.h"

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

constexpr uint64_t kNeverTenured = kFlagNeverTenure;
constexpr uint8_t kWeakVectorFlag = 0x40;

lisp_obj nil() { return nilval; }

// ---- walking ----------------------------------------------------------------

struct walk_visitor {
  virtual ~walk_visitor() = default;
  virtual void cons(uint64_t) {}
  // `prefix` is the new-space prefix word 1 (0 for old objects).
  virtual void other(uint64_t /*header*/, uint64_t /*prefix*/) {}
};

enum walk_space : unsigned { kOldClosed = 1, kOldOpen = 2, kNew = 4, kOld = kOldClosed | kOldOpen };

void walk_area(uint64_t a, walk_visitor& v) {
  gs_area& area = area_at(a);
  for (uint64_t q = area.first_other; q < area.fill;) {
    uint64_t units = ausize_other(P(q));
    if (units == 0) break;
    v.other(q, 0);
    q += units * 16;
  }
  for (uint64_t page = area.cons_frontier; page < area.end; page += kPage)
    for (uint64_t c = W(page + CONS_PAGE_FIRST_OFFSET); c < W(page + CONS_PAGE_FILL_OFFSET); c += 16) v.cons(c);
}

void walk(unsigned spaces, walk_visitor& v) {
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    bool open = GsOpenOldAreaFence != 0 && a >= GsOpenOldAreaFence;
    if (spaces & (open ? kOldOpen : kOldClosed)) walk_area(a, v);
  }
  if (!(spaces & kNew) || GsNewOther1 == 0) return;
  for (uint64_t q = GsNewOther1; q < gs_bump_cell();) {
    uint64_t flags = W(q + 8);
    if ((flags & kFlagsMask) == kFlagsHole) {
      if (W(q) == 0) break;
      q += W(q);
      continue;
    }
    uint64_t units = ausize_other(P(q + 16));
    if (units == 0) break;
    v.other(q + 16, flags);
    q += 16 + units * 16;
  }
  uint64_t end = GsNewAllocationArea[kNewAreaEnd];
  for (uint64_t page = GsNewAllocationArea[kNewAreaConsFrontier]; page < end; page += kPage) {
    uint64_t limit = thread_page_conslimit(page);
    for (uint64_t c = W(page + CONS_PAGE_FIRST_OFFSET); c < limit; c += 16) v.cons(c);
  }
}

// The other Lisp threads stopped for the length of a query run from Lisp.
class stopped_world {
 public:
  stopped_world() {
    // Only a thread that holds the heap can stop the others; a debugger's
    // call on a stopped process has nobody to stop.
    me_ = thread_registry_initialized_p ? my_pthreadctl(0) : nullptr;
    stopped_ = me_ != nullptr && std::atomic_ref<int64_t>(me_->gcstate).load() == GCSTATE_LISPING &&
               zyl_stop_world(me_) == 1;
    if (InScavenge == 0) setGsNewFrom();
  }
  ~stopped_world() {
    if (stopped_) zyl_restart_world(me_);
  }
  stopped_world(const stopped_world&) = delete;
  stopped_world& operator=(const stopped_world&) = delete;

 private:
  threadctl* me_ = nullptr;
  bool stopped_ = false;
};

// ---- reference words of one object -------------------------------------------------

// Calls fn(slot) for each reference word of the object at `header`;
// stops early when fn returns true. Weak vectors are skipped when asked.
template <class F>
bool any_slot(uint64_t header, F&& fn) {
  uint64_t* h = P(header);
  uint8_t type = header_type(h[0]);
  if (type == TYPE_SYMBOL) {
    if (fn(&h[1])) return true;
    for (int k = 3; k <= 7; ++k)
      if (fn(&h[k])) return true;
    return false;
  }
  if (type == TYPE_FUNCTION) {
    uint64_t last = uint64_t(header_field16(h[0])) + 8;
    for (uint64_t k = 3; k <= last; ++k)
      if (fn(&h[k])) return true;
    return false;
  }
  if (type == TYPE_SYSVECTOR) return false;
  reference_words r = reference_words_of(h);
  for (uint64_t k = 0; k < r.count; ++k)
    if (fn(&h[r.first + k])) return true;
  return false;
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
ZYL_QUERY_ENTRY uint64_t find_ref_after(lisp_obj value, uint64_t start) {
  ref_value_to_find = value;
  fra_saw_ref = 0;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    gs_area& area = area_at(a);
    if (area.end <= start) continue;
    for (uint64_t q = area.first_other; q < area.fill;) {
      uint64_t units = ausize_other(P(q));
      if (units == 0) break;
      if (q >= start && q > last_found_ref &&
          any_slot(q, [&](uint64_t* s) { return *s == value; })) {
        fra_saw_ref = 1;
        last_found_ref = q;
        return q;
      }
      q += units * 16;
    }
    for (uint64_t page = area.cons_frontier; page < area.end; page += kPage)
      for (uint64_t c = W(page + CONS_PAGE_FIRST_OFFSET); c < W(page + CONS_PAGE_FILL_OFFSET); c += 16)
        if (c >= start && c > last_found_ref && (W(c) == value || W(c + 8) == value)) {
          fra_saw_ref = 1;
          last_found_ref = c;
          return c + 1;
        }
  }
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

ZYL_QUERY_ENTRY int64_t getobjects(uint64_t* result, int64_t type, int64_t old, int64_t fresh) {
  struct collector : walk_visitor {
    counted out;
    int64_t type;
    void cons(uint64_t c) override {
      if (type == 1) out.add(tagged_reference(c, TAG_CONS));
    }
    void other(uint64_t header, uint64_t) override {
      uint64_t h = W(header);
      if (type != 1 && header_type(h) == type && !uncounted(h)) out.add(tagged_other(header));
    }
  } c;
  c.out = counted{result};
  c.type = type;
  stopped_world stop;
  walk((old ? kOld : 0u) | (fresh ? kNew : 0u), c);
  return 0;
}

ZYL_QUERY_ENTRY int64_t getstackonly(void) {
  counted out{getreferences_result};
  struct remover : walk_visitor {
    uint64_t* data;
    void check(lisp_obj v) {
      uint64_t n = uint64_t(fixnum_value(data[0]));
      for (uint64_t i = 1; i <= n; ++i) {
        if (data[i] != v) continue;
        data[i] = data[n];
        data[n] = nilval;
        data[0] = make_fixnum(int64_t(n - 1));
        return;
      }
    }
    void cons(uint64_t c) override {
      check(W(c));
      check(W(c + 8));
    }
    void other(uint64_t header, uint64_t) override {
      // The candidate vector holds every candidate; it is no referrer.
      if (weak_vector_p(header) || header == uint64_t(data - 2)) return;
      any_slot(header, [&](uint64_t* s) {
        check(*s);
        return false;
      });
    }
  } r;
  r.data = out.data;
  stopped_world stop;
  walk(kOld | kNew, r);
  return 0;
}

namespace {

// The frames of the stack slots that hold the target, noted during the
// walk (under the registry mutex) and described afterwards.
struct frame_note {
  lisp_obj thread;
  uint64_t frame;
};

struct stack_note_walk {
  lisp_obj target;
  uint64_t thread_block = 0;
  std::vector<uint64_t> frames;  // the thread's Lisp frames, ascending
  std::vector<frame_note> notes;

  // The Lisp frames of each native-call segment, from the record's frame
  // outward through the (pre-linked) links.
  void collect_frames(uint64_t tb) {
    frames.clear();
    uint64_t base = W(tb + THREAD_BLOCK_STACK_BASE_OFFSET);
    int64_t r = int64_t(W(tb + THREAD_BLOCK_CLINK_OFFSET));
    for (int guard = 0; r != 0 && r != -1 && guard < 100000; ++guard) {
      for (uint64_t f = W(uint64_t(r) + CCR_LISP_SP_OFFSET), n = 0; f != 0 && f < base && n < 1000000; ++n) {
        frames.push_back(f);
        uint64_t next = W(f);
        if (next <= f) break;
        f = next;
      }
      int64_t older = int64_t(W(uint64_t(r) + CCR_PREVIOUS_OFFSET));
      if (older != -1 && older <= r) break;
      r = older;
    }
    std::sort(frames.begin(), frames.end());
  }
  static void slot(uint64_t* word, void* cx) {
    auto* w = static_cast<stack_note_walk*>(cx);
    if (*word != w->target) return;
    auto it = std::upper_bound(w->frames.begin(), w->frames.end(), uint64_t(word));
    if (it == w->frames.begin()) return;
    uint64_t frame = *(it - 1);
    lisp_obj thread = w->thread_block - THREAD_BLOCK_FROM_RECORD + THREAD_OBJECT_FROM_RECORD;
    if (!w->notes.empty() && w->notes.back().frame == frame) return;
    w->notes.push_back({thread, frame});
  }
};

// Result vector and target as a collection finds them while frame
// descriptors are made (the maker is Lisp and may allocate).
lisp_obj rooted_pair[2];
void rooted_pair_slots(external_slot_proc proc, void*) {
  proc(&rooted_pair[0]);
  proc(&rooted_pair[1]);
}

void stack_referrers(uint64_t* result, lisp_obj target) {
  stack_note_walk w;
  w.target = target;
  stack_scan_procs procs{&stack_note_walk::slot, &stack_note_walk::slot, nullptr, &w};
  struct cx_t {
    stack_note_walk* w;
    stack_scan_procs* procs;
  } cx{&w, &procs};
  gs_for_each_thread(
      [](uint64_t tb, void* c) {
        auto* x = static_cast<cx_t*>(c);
        if (prelink_thread_stack(tb, nilval) != 0) return;
        x->w->thread_block = tb;
        x->w->collect_frames(tb);
        rs_scan_stackspace(tb, nilval, *x->procs);
      },
      &cx);
  if (w.notes.empty()) return;
  rooted_pair[0] = tagged_reference(uint64_t(result - 2), TAG_OTHER);
  rooted_pair[1] = target;
  external_slot_manager* m = register_external_slot_manager(rooted_pair_slots, nullptr);
  for (const frame_note& n : w.notes) {
    lisp_obj descriptor = get_frame_descriptor(n.thread, n.frame);
    if (descriptor == nilval) continue;
    counted{object_words(rooted_pair[0]) + 2}.add(descriptor, true);
  }
  unregister_external_slot_manager(m);
  getreferences_result = object_words(rooted_pair[0]) + 2;
  getreferences_target = rooted_pair[1];
  rooted_pair[0] = rooted_pair[1] = 0;
}

}  // namespace

ZYL_QUERY_ENTRY int64_t getreferences(uint64_t* result, lisp_obj target, lisp_obj mode_word) {
  getreferences_result = result;
  getreferences_target = target;
  int64_t mode = fixnump(mode_word) ? fixnum_value(mode_word) : int64_t(mode_word);
  if (mode < 0) return getstackonly();
  struct finder : walk_visitor {
    counted out;
    lisp_obj target;
    int64_t mode;
    void cons(uint64_t c) override {
      if (mode != 2 && (W(c) == target || W(c + 8) == target)) out.add(tagged_reference(c, TAG_CONS), true);
    }
    void other(uint64_t header, uint64_t) override {
      if (mode == 2 || weak_vector_p(header)) return;
      if (any_slot(header, [&](uint64_t* s) { return *s == target; })) out.add(tagged_other(header), true);
    }
  } f;
  f.out = counted{result};
  f.target = target;
  f.mode = mode;
  stopped_world stop;
  walk(kOld | kNew, f);
  if (mode == 2) {
    // Every valid object some stack slot holds, but the result vector.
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
  } else if (mode == 1) {
    stack_referrers(result, target);
  }
  return 0;
}

ZYL_QUERY_ENTRY int64_t whocalls(uint64_t* targets) {
  whocalls_targets = targets;
  uint64_t n = uint64_t(fixnum_value(targets[-1]));
  struct caller_finder : walk_visitor {
    uint64_t* targets;
    uint64_t n;
    bool all;
    void other(uint64_t header, uint64_t) override {
      uint64_t* h = P(header);
      if (header_type(h[0]) != TYPE_FUNCTION) return;
      lisp_obj f = tagged_reference(header, TAG_OTHER);
      if (all) {
        if (h[1] != global_cell(nilval, GC_UNDEFFUNC_TRAMPOLINE)) bump(object_words(targets[0]), f, false);
        return;
      }
      uint64_t constants = header_field16(h[0]);
      for (uint64_t k = 0; k < constants; ++k)
        for (uint64_t t = 0; t < n; ++t) {
          uint64_t* record = object_words(targets[t]);
          if (record[2] == h[9 + k]) bump(record, f, true);
        }
    }
    // A target record is a Lisp vector: word 1 its capacity (a long
    // vector's length word), word 2 the object sought, word 3 the count,
    // results from word 4.
    static void bump(uint64_t* record, lisp_obj f, bool store) {
      uint64_t capacity = uint64_t(fixnum_value(record[1]));
      uint64_t count = uint64_t(fixnum_value(record[3])) + 1;
      record[3] = make_fixnum(int64_t(count));
      if (store && count + 1 < capacity) gc_store_barrier(&record[3 + count], f);
    }
  } w;
  w.targets = targets;
  w.n = n;
  w.all = n == 1 && object_words(targets[0])[1] == 0;
  stopped_world stop;
  walk(kOld | kNew, w);
  return 0;
}

ZYL_QUERY_ENTRY int64_t collect_selected_functions(uint64_t* codes, uint64_t* result) {
  function_hashcodes = codes;
  selected_functions = result;
  int64_t n = fixnum_value(codes[-1]);
  auto select = [&](uint64_t header) {
    int64_t i = b_search(make_fixnum(int64_t(function_hash(header))), codes, n);
    if (i >= 0) gc_store_barrier(&result[i], tagged_reference(header, TAG_OTHER));
  };
  lisp_obj statics = global_cell(nil(), GC_STATIC_FUNCTION_VECTOR);
  if (tag_of(statics) == TAG_OTHER) {
    uint64_t* v = object_words(statics);
    for (uint64_t i = 0; i < uint64_t(fixnum_value(v[1])); ++i)
      if (tag_of(v[2 + i]) == TAG_OTHER) select(object_start(v[2 + i]));
  }
  struct selector : walk_visitor {
    decltype(select)* fn;
    void other(uint64_t header, uint64_t) override {
      if (header_type(W(header)) == TYPE_FUNCTION) (*fn)(header);
    }
  } s;
  s.fn = &select;
  stopped_world stop;
  walk(kOld | kNew, s);
  return 0;
}

ZYL_QUERY_ENTRY lisp_obj find_function(int64_t code) {
  f_f_hashcode = code;
  f_f_function = nil();
  struct finder : walk_visitor {
    void other(uint64_t header, uint64_t) override {
      if (header_type(W(header)) == TYPE_FUNCTION && function_hash(header) == uint64_t(uint32_t(f_f_hashcode)))
        f_f_function = tagged_reference(header, TAG_OTHER);
    }
  } f;
  stopped_world stop;
  walk(kOld | kNew, f);
  return f_f_function;
}
