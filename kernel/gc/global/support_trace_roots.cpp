// The support trace's roots, in the order they are tried, and the rescan
// after an overflow (support_trace_search.h).
//
// Invariants:
// - The first root from which a path is found ends the walk; a root whose
//   search overflowed costs only that root.
// - Area walks step by each object's size and end an area's walk at a
//   corrupt type or a zero size, so they always end.
// - Package lists and symbol tables are read with their shapes checked; a
//   circular package list is walked once.
// - Stack words are searched from through the collector's own stack walk:
//   the precise pass (mapped slots, stack-allocated objects) for every
//   thread before the conservative pass.
#include <cstdarg>
#include <cstdio>

#include "global_table.h"
#include "kernel/gc/global/ggc_globals.h"
#include "kernel/gc/global/support_trace.h"
#include "kernel/gc/global/support_trace_search.h"
#include "kernel/gc/scavenger/heap_walk.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/threads/thread_registry.h"
#include "c_call_record.h"
#include "threadctl.h"
#include "threadctl_offsets.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

extern "C" {
// Console lines of the collector: printed and flushed at once.
__attribute__((weak)) void printf_flush(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printf_flush(const char* format, ...) {
  char line[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  zylprintf("%s", line);
  std::fflush(stdout);
}
}

namespace {

bool object_of_type(lisp_obj v, uint8_t type) {
  return otherp(v) && header_type(W(object_start(v))) == type;
}

// Entries of a package symbol table, in vector order: f(symbol) for each
// that is neither nil nor a cons; f returns true to stop.
template <class F>
bool each_table_symbol(lisp_obj table, lisp_obj nil, F f) {
  if (!object_of_type(table, TYPE_HASH_TABLE)) return false;
  lisp_obj v = object_words(table)[1];
  if (!object_of_type(v, TYPE_LONG_GENERAL_VECTOR)) return false;
  int64_t n = int64_t(object_words(v)[1]) >> 3;
  for (int64_t i = 0; i < n; ++i) {
    lisp_obj e = object_words(v)[2 + i];
    if (e == nil || consp(e)) continue;
    if (f(e)) return true;
  }
  return false;
}

// A package's table in word k (7 or 8), or nil when the object is too short.
lisp_obj package_table(lisp_obj package, unsigned k, lisp_obj nil) {
  if (!heap_tag_p(tag_of(package)) || consp(package)) return nil;
  uint64_t* w = object_words(package);
  if (!valid_type_code_p(header_type(w[0])) || object_size_units_at(w) * 2 <= k) return nil;
  return w[k];
}

// The elements of the packages list, in order; f returns true to stop. A
// circular list is walked once around.
template <class F>
bool each_package(lisp_obj list, F f) {
  lisp_obj hare = list;
  while (consp(list)) {
    if (f(object_words(list)[0])) return true;
    list = object_words(list)[1];
    for (int i = 0; i < 2 && consp(hare); ++i) hare = object_words(hare)[1];
    if (consp(hare) && hare == list) break;
  }
  return false;
}

lisp_obj fix(int64_t v) { return make_fixnum(v); }

// Premarks every symbol of a package symbol table; the number newly marked.
uint64_t tether_premark_pkg_ht_syms(lisp_obj table, lisp_obj nil) {
  uint64_t n = 0;
  each_table_symbol(table, nil, [&](lisp_obj s) { return n += tether_premark_dispatch_object(s), false; });
  return n;
}

bool tether_find_interned(lisp_obj object, lisp_obj table, lisp_obj nil) {
  return each_table_symbol(table, nil, [&](lisp_obj s) { return s == object; });
}

// Each symbol of the table as a root (-1), in vector order: the first
// result that is not "no path" (a count or an overflow) ends it.
int64_t tether_build_from_pkg_ht_syms(tether_trace& T, lisp_obj table) {
  int64_t r = 0;
  each_table_symbol(table, T.nil, [&](lisp_obj s) {
    r = tether_build_one(T, make_fixnum(kTetherPackageSymbol), s);
    return r != 0;
  });
  return r;
}

// The number of a slot of the global area, counted downward from cell nil - 0x19.
int64_t global_slot_number(lisp_obj nil, const uint64_t* slot) {
  return (int64_t(uint64_t(&global_cell(nil, GC_TLS_OFFSET))) - int64_t(uint64_t(slot))) / 8;
}

// Elements of the static function vector, each retagged by its header type.
template <class F>
bool each_static_function(lisp_obj nil, F f) {
  lisp_obj statics = global_cell(nil, GC_STATIC_FUNCTION_VECTOR);
  if (!otherp(statics)) return false;
  uint64_t* v = object_words(statics);
  uint8_t type = header_type(v[0]);
  if (!short_form_p(type) && !long_form_p(type)) return false;
  uint64_t n = vector_length(v);
  uint64_t* data = long_form_p(type) ? &v[2] : &v[1];
  for (uint64_t i = 0; i < n; ++i) {
    if (!heap_tag_p(tag_of(data[i])) || consp(data[i])) continue;
    if (f(tether_tagged(object_start(data[i])))) return true;
  }
  return false;
}

// Other objects of an old area with a slot order, and then its conses:
// f(reference) returns true to stop. `marked_only` skips unmarked ones.
// The others are stepped by the shared heap walk (a bad size ends the area).
template <class F>
bool walk_area(const gs_area& g, bool marked_only, F f) {
  bool stopped = false;
  heapwalk::old_others(g.first_other, g.fill, false, 0, [&](uint64_t q) {
    if (!tether_has_slot_order(header_type(W(q))) || (marked_only && !tether_marked(q))) return false;
    return stopped = f(tether_tagged(q));
  });
  if (stopped) return true;
  for (uint64_t page = g.end - kPage; page >= g.cons_frontier && page < g.end; page -= kPage)
    for (uint64_t x = W(page + CONS_PAGE_FIRST_OFFSET); x < W(page + CONS_PAGE_FILL_OFFSET); x += 16)
      if ((!marked_only || tether_marked(x)) && f(x + 0x10 + TAG_CONS)) return true;
  return false;
}

// Marked other objects of new space, prefix by prefix (the shared heap
// walk), then marked conses.
template <class F>
bool walk_new_space(F f) {
  bool stopped = false;
  heapwalk::new_others(GsNewOther1, gs_bump_cell(), [&](uint64_t h) {
    return tether_marked(h) && (stopped = f(tether_tagged(h)));
  });
  if (stopped) return true;
  uint64_t area_end = GsNewAllocationArea[kNewAreaEnd];
  uint64_t frontier = GsNewAllocationArea[kNewAreaConsFrontier];
  for (uint64_t page = area_end - kPage; page >= frontier && page < area_end; page -= kPage) {
    uint64_t limit = thread_page_conslimit(page);
    for (uint64_t x = W(page + CONS_PAGE_FIRST_OFFSET); x < limit; x += 16)
      if (tether_marked(x) && f(x + 0x10 + TAG_CONS)) return true;
  }
  return false;
}

// The outcome of one search for the walk: true ends it.
struct outcome {
  tether_trace& T;
  bool operator()(int64_t r) {
    if (r > 0) return true;
    if (r < 0) T.overflow = true;
    return false;
  }
};

// The root id of a target that is itself a root, tried in this order; 0
// when it is none.
int64_t root_id_of_target(tether_trace& T, lisp_obj packages) {
  const lisp_obj nil = T.nil, x = T.target;
  if (x == nil) return kTetherNil;
  if (x == T.t) return kTetherT;
  int64_t id = 0;
  each_package(packages, [&](lisp_obj p) {
    if (x == p) id = kTetherPackage;
    else if (tether_find_interned(x, package_table(p, 8, nil), nil) || tether_find_interned(x, package_table(p, 7, nil), nil))
      id = kTetherPackageSymbol;
    return id != 0;
  });
  if (id != 0) return id;
  // Slot numbers of the global area are never 0 here: cell nil - 0x19 holds
  // a raw offset, no Lisp value.
  if (smp_dumplisp_hpiheader != nullptr && x == uint64_t(smp_dumplisp_hpiheader))
    return global_slot_number(nil, reinterpret_cast<uint64_t*>(&smp_dumplisp_hpiheader));
  for (size_t i = ROOT_CELL_COUNT; i-- > 0;)
    if (global_cell(nil, ROOT_CELLS[i]) == x) return global_slot_number(nil, &global_cell(nil, ROOT_CELLS[i]));
  if (each_static_function(nil, [&](lisp_obj f) { return f == x; })) return kTetherStaticFunction;
  return 0;
}

bool tether_target_is_root(tether_trace& T, lisp_obj packages) {
  int64_t id = root_id_of_target(T, packages);
  if (id == 0) return false;
  tether_word(T, 1) = fix(id);
  tether_word(T, 0) = fix(8);
  return true;
}

// ---- stacks -------------------------------------------------------------------

void trace_frame(uint64_t frame, void* cx) { static_cast<tether_trace*>(cx)->frame = frame; }

// After a stack search found a path: words 2 to 4 name the thread, the
// frame and the offset of the root slot (or the object's header).
void note_stack_root(tether_trace& T, int64_t r, uint64_t address) {
  T.found = r;
  tether_word(T, 2) = T.thread_record;
  tether_word(T, 3) = T.frame;
  tether_word(T, 4) = address - T.frame;
}

// A stack word as a root, searched from by `build` with `root_id`.
template <int64_t root_id, int64_t (*build)(tether_trace&, lisp_obj, uint64_t)>
void stack_word(uint64_t* w, void* cx) {
  tether_trace& T = *static_cast<tether_trace*>(cx);
  if (T.found > 0) return;
  int64_t r = build(T, fix(root_id), *w);
  if (r > 0) note_stack_root(T, r, uint64_t(w));
  else if (r < 0) T.overflow = true;
}
constexpr auto precise_slot = stack_word<kTetherStackSlot, tether_build_one_if_markable>;
constexpr auto conservative_word = stack_word<kTetherConservative, tether_build_one_conservative>;

void ignore_word(uint64_t*, void*) {}

uint64_t lifo_size(uint64_t h) {
  uint8_t type = header_type(W(h));
  if (!valid_type_code_p(type)) return 0;
  return object_size_bytes(W(h), long_form_p(type) ? W(h + 8) : 0);
}

uint64_t lifo_search(uint64_t h, void* cx) {
  tether_trace& T = *static_cast<tether_trace*>(cx);
  uint64_t size = lifo_size(h);
  if (size == 0) {
    printf_flush("bad dynamic object in thread 0x%lx at 0x%lx+%lx\n", (unsigned long)T.thread_record,
                 (unsigned long)T.frame, (unsigned long)(h - T.frame));
    return 0;
  }
  if (T.found > 0) return size;
  int64_t r = tether_build_from_dynamic_object(T, h);
  if (r > 0) note_stack_root(T, r, h);
  else if (r < 0) T.overflow = true;
  return size;
}

uint64_t lifo_step(uint64_t h, void*) { return lifo_size(h); }

// The stack search of one thread: with `precise`, the slots its stack maps
// describe and its stack-allocated objects; otherwise the words examined
// conservatively. True when a path was found.
bool qgc_trace_from_stackrefs(uint64_t tb, tether_trace& T, bool precise) {
  if (!clink_has_lisp_stack(thread_block_clink(tb))) return false;
  stack_scan_procs p{precise ? precise_slot : ignore_word, precise ? ignore_word : conservative_word,
                     nullptr, &T};
  p.frame = trace_frame;
  p.lifo = precise ? lifo_search : lifo_step;
  T.found = 0;
  T.thread_record = uint64_t(threadctl_from_block(tb));
  rs_scan_stackspace(tb, T.nil, p);
  return T.found > 0;
}

// After a stack search found a path: the thread record becomes the thread
// object and the offset a fixnum.
void normalize_tether_from_stack(tether_trace& T) {
  tether_word(T, 0) = fix(T.found);
  tether_word(T, 2) = thread_object_of(reinterpret_cast<threadctl*>(tether_word(T, 2)));
  tether_word(T, 4) = fix(int64_t(tether_word(T, 4)));
}

// Every thread's stack, in one kind of pass; true when a path was found.
bool trace_stacks(tether_trace& T, bool precise) {
  struct cx_t {
    tether_trace* T;
    bool precise, found;
  } cx{&T, precise, false};
  gs_for_each_thread(
      [](uint64_t tb, void* c) {
        auto& x = *static_cast<cx_t*>(c);
        if (!x.found) x.found = qgc_trace_from_stackrefs(tb, *x.T, x.precise);
      },
      &cx);
  if (cx.found) normalize_tether_from_stack(T);
  return cx.found;
}

// ---- rescan -------------------------------------------------------------------

void tether_overflow_rescan(tether_trace& T, uint64_t open_fence) {
  printf_flush("support-trace overflowed\n");
  const lisp_obj rescan = fix(kTetherRescan);
  for (int pass = 1; pass <= 5; ++pass) {
    T.overflow = false;
    outcome done{T};
    auto search = [&](lisp_obj x) { return done(tether_build_one(T, rescan, x)); };
    for (uint64_t a = open_fence; a != 0; a = area_at(a).next)
      if (walk_area(area_at(a), true, search)) return;
    printf_flush("new others 0x%lx .. 0x%lx\n", (unsigned long)GsNewOther1, (unsigned long)gs_bump_cell());
    if (walk_new_space(search)) return;
    printf_flush("...lispstatic\n");
    lispstatic_scan_record rec;
    for (int e = start_lispstatic_scan(&rec, 1); e == 0 && rec.object != 0; e = continue_lispstatic_scan(&rec))
      if (search(tether_tagged(object_start(rec.object)))) return;
    if (!T.overflow) {
      printf_flush("--%d extra passes\n", pass);
      return;
    }
  }
  printf_flush("...too many passes\n");
  printf_flush("--%d extra passes\n", 6);
}

}  // namespace

uint64_t tether_area_root_count(const gs_area& area) {
  uint64_t n = 0;
  walk_area(area, false, [&](lisp_obj) { return ++n, false; });
  return n;
}

void tether_premark_packages(lisp_obj packages, lisp_obj nil) {
  each_package(packages, [&](lisp_obj p) {
    tether_premark_dispatch_object(p);
    tether_premark_pkg_ht_syms(package_table(p, 7, nil), nil);
    tether_premark_pkg_ht_syms(package_table(p, 8, nil), nil);
    return false;
  });
}

void tether_build_from_roots(tether_trace& T, lisp_obj packages, uint64_t open_fence) {
  if (tether_target_is_root(T, packages)) return;
  const lisp_obj nil = T.nil;
  T.overflow = false;
  outcome done{T};
  // 1. The requested packages, each followed by its symbols.
  if (each_package(packages, [&](lisp_obj p) {
        if (done(tether_build_one(T, fix(kTetherPackage), p))) return true;
        for (unsigned k : {8u, 7u})
          if (done(tether_build_from_pkg_ht_syms(T, package_table(p, k, nil)))) return true;
        return false;
      }))
    return;
  // 2. The static function vector.
  if (each_static_function(nil, [&](lisp_obj f) { return done(tether_build_one(T, fix(kTetherStaticFunction), f)); }))
    return;
  // 3. A pending image write's slot.
  if (smp_dumplisp_hpiheader != nullptr) {
    auto* slot = reinterpret_cast<uint64_t*>(&smp_dumplisp_hpiheader);
    if (done(tether_build_one(T, fix(global_slot_number(nil, slot)), *slot))) return;
  }
  // 4. The global root cells, by increasing address.
  for (size_t i = ROOT_CELL_COUNT; i-- > 0;) {
    uint64_t* slot = &global_cell(nil, ROOT_CELLS[i]);
    if (done(tether_build_one(T, fix(global_slot_number(nil, slot)), *slot))) return;
  }
  // 5. Every object and cons of the closed old areas.
  for (uint64_t a = GsOldAreas; a != 0 && a != open_fence; a = area_at(a).next)
    if (walk_area(area_at(a), false, [&](lisp_obj x) { return done(tether_build_one(T, nil, x)); })) return;
  // 6. The thread objects.
  struct threads_cx {
    tether_trace* T;
    bool found;
  } tc{&T, false};
  gs_for_each_thread(
      [](uint64_t tb, void* cx) {
        auto& c = *static_cast<threads_cx*>(cx);
        if (c.found) return;
        int64_t r = tether_build_one(*c.T, fix(kTetherThread), thread_object_of(threadctl_from_block(tb)));
        if (r > 0) c.found = true;
        else if (r < 0) c.T->overflow = true;
      },
      &tc);
  if (tc.found) return;
  // 7 and 8. The stacks: mapped slots and stack-allocated objects, then the
  // words examined conservatively.
  if (trace_stacks(T, true) || trace_stacks(T, false)) return;
  if (T.overflow) tether_overflow_rescan(T, open_fence);
}
