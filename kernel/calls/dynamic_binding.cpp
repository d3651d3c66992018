// The C++ halves of dynamic binding (dynamic_binding.S): growing a symbol's
// value vector (extend_symbol_value_vector), growing the binding stack
// (bnp_overflow), heap_bind_spec, and the stop on an unbinding past the
// first entry.
//
// Invariants:
// - A grown value vector delegates every index of the old one to it, so a
//   binding made or changed in the old vector by another thread meanwhile is
//   still found; it is installed with a compare-and-swap on the symbol's word
//   6 and pushed on GsSVV_head by compare-and-swap.
// - The binding stack is a sysvector outside the heap (entries from word 4);
//   it moves only in bnp_overflow, on its own thread, with the entries
//   copied before the thread's bindstack points at the new one.
// - The symbol being bound is re-read from a rooted word after every
//   allocation.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/calls/binding_stack.h"

#include "global_table.h"
#include "kernel/alloc/new_space.h"
#include "kernel/calls/control_cells.h"
#include "kernel/calls/control_support.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/startup/zylmalloc.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;
using control::tb_word;
using control::word;

extern "C" {
void noteroot(uint64_t* slot) __attribute__((weak));
}

namespace {

using binding_stack::kEntriesWord;

// Binding stacks taken from the runtime library, not zylmalloc (few: made
// only before zylmalloc has a heap).
std::mutex library_stacks_mutex;
std::vector<void*> library_stacks;

lisp_obj& sym_word(lisp_obj s, unsigned k) { return object_words(s)[k]; }

bool svv_p(lisp_obj v) {
  return otherp(v) && header_type(object_words(v)[0]) == TYPE_SYMBOL_VALUE_VECTOR;
}
uint64_t svv_length(lisp_obj v) { return svv_p(v) ? uint64_t(fixnum_value(object_words(v)[1])) : 0; }

uint64_t bindstack_capacity(lisp_obj b) { return binding_stack::capacity(b); }

}  // namespace

// May allocate. The symbol in *sym (a rooted word) gets a value vector whose
// length exceeds the element number of `index` (a fixnum binding index).
extern "C" lisp_obj extend_symbol_value_vector_rooted(uint64_t tb, lisp_obj* sym, lisp_obj index,
                                                       lisp_obj nil) {
  uint64_t i = uint64_t(fixnum_value(index));
  for (;;) {
    // Word 6 changes under other threads' compare-and-swap: read it atomically.
    lisp_obj v = std::atomic_ref<uint64_t>(sym_word(*sym, 6)).load(std::memory_order_acquire);
    uint64_t len = svv_length(v);
    if (len > i) return v;
    uint64_t n = (i + 17) & ~uint64_t{1};
    uint64_t p = gs_allocate_prefix(tb, 16 + 8 * n, kPrefixOrdinary);
    if (p == 0) control::control_fatal("symbol value vector too large");
    lisp_obj s = *sym;
    v = std::atomic_ref<uint64_t>(sym_word(s, 6)).load(std::memory_order_acquire);
    len = svv_length(v);
    lisp_obj nv = prefix_reference(p);
    uint64_t* w = object_words(nv);
    w[0] = TYPE_SYMBOL_VALUE_VECTOR;
    w[1] = make_fixnum(int64_t(n));
    uint64_t* data = &w[2];
    data[0] = s;
    // Another thread may have installed a vector long enough meanwhile:
    // replacing it by this one would drop the indices beyond n, sending
    // those threads' bindings to the global value. The new one stays a
    // valid, unreferenced object.
    for (uint64_t k = 1; k < n; ++k) data[k] = k < len && len <= i ? v : s;
    if (len > i) return v;
    std::atomic_ref<uint64_t> slot(sym_word(s, 6));
    uint64_t expected = v;
    if (!slot.compare_exchange_strong(expected, nv, std::memory_order_acq_rel)) continue;
    if (object_start(s) < global_cell(nil, GC_NEW_SPACE_FENCE) && noteroot != nullptr)
      noteroot(&sym_word(s, 6));
    std::atomic_ref<uint64_t> head(GsSVV_head);
    uint64_t h = head.load(std::memory_order_relaxed);
    do {
      word(p) = h;
    } while (!head.compare_exchange_weak(h, p, std::memory_order_acq_rel));
    return nv;
  }
}

// The binding stack with room for the entries in use, 64 more and the
// missing ones (a negative room); the room becomes 64.
extern "C" int64_t bnp_overflow(uint64_t tb) {
  lisp_obj nil = globs[1];
  int64_t room = fixnum_value(tb_word(tb, THREAD_BLOCK_BINDSTACK_ROOM_OFFSET));
  uint64_t used = tb_word(tb, THREAD_BLOCK_BINDSTACK_TOP_OFFSET) / 16;
  uint64_t missing = room < 0 ? uint64_t(-room) : 0;
  uint64_t entries = used + BINDSTACK_GROW_ENTRIES + missing;
  uint64_t data_words = binding_stack::data_words_for(entries);
  uint64_t bytes = 8 * (1 + data_words);
  auto* w = static_cast<uint64_t*>(zylmalloc_ngc(bytes));
  bool from_library = w == nullptr;  // before the kernel's heap exists
  if (from_library) w = static_cast<uint64_t*>(std::aligned_alloc(16, (bytes + 15) & ~uint64_t{15}));
  if (w == nullptr) control::control_fatal("Cannot grow the binding stack: out of memory");
  std::memset(w, 0, 8 * (1 + data_words));
  lisp_obj old = tb_word(tb, THREAD_BLOCK_BINDSTACK_OFFSET);
  w[0] = make_header(TYPE_SYSVECTOR) | (8 * data_words) << HEADER_COUNT_SHIFT;
  w[1] = make_fixnum(1);
  if (from_library) note_library_binding_stack(w);
  w[binding_stack::kTopWord] = 0;
  w[3] = otherp(old) ? object_words(old)[3] : tb_word(tb, THREAD_BLOCK_BINDING_INDEX_OFFSET);
  if (otherp(old)) {
    uint64_t keep = used < bindstack_capacity(old) ? used : bindstack_capacity(old);
    std::memcpy(&w[kEntriesWord], &object_words(old)[kEntriesWord], 16 * keep);
  }
  tb_word(tb, THREAD_BLOCK_BINDSTACK_OFFSET) = tagged_reference(uint64_t(w), TAG_OTHER);
  tb_word(tb, THREAD_BLOCK_BINDSTACK_ROOM_OFFSET) = make_fixnum(BINDSTACK_GROW_ENTRIES);
  if (otherp(old)) {
    release_binding_stack_storage(object_words(old));
  }
  (void)nil;
  return BINDSTACK_GROW_ENTRIES;
}

extern "C" {

void note_library_binding_stack(void* storage) {
  std::lock_guard<std::mutex> g(library_stacks_mutex);
  library_stacks.push_back(storage);
}

void release_binding_stack_storage(void* storage) {
  {
    std::lock_guard<std::mutex> g(library_stacks_mutex);
    auto it = std::find(library_stacks.begin(), library_stacks.end(), storage);
    if (it != library_stacks.end()) {
      library_stacks.erase(it);
      std::free(storage);
      return;
    }
  }
  zylfree(storage, 0);
}

[[noreturn]] void bindstack_underflow_fatal(void) {
  control::control_fatal("Unbinding below the first binding of the thread's binding stack");
}

// binding_grow: (value, symbol) from bind_one_spec's slow path: the
// symbol's vector covers the thread's index and the binding stack has room
// for one entry when this returns.
lisp_obj binding_grow_body(entry_frame* f, uint64_t tb, lisp_obj nil) noexcept {
  lisp_obj index = tb_word(tb, THREAD_BLOCK_BINDING_INDEX_OFFSET);
  extend_symbol_value_vector_rooted(tb, &f->arg(1), index, nil);
  int64_t room = fixnum_value(tb_word(tb, THREAD_BLOCK_BINDSTACK_ROOM_OFFSET));
  if (room <= 0 || !otherp(tb_word(tb, THREAD_BLOCK_BINDSTACK_OFFSET))) {
    tb_word(tb, THREAD_BLOCK_BINDSTACK_ROOM_OFFSET) = make_fixnum(room - 1);
    bnp_overflow(tb);
    // The retried bind takes the entry bnp_overflow made room for.
    tb_word(tb, THREAD_BLOCK_BINDSTACK_ROOM_OFFSET) = make_fixnum(BINDSTACK_GROW_ENTRIES + 1);
  }
  return nil;
}

// heap_bind_spec: (value, symbol) bound with a heap locative.
lisp_obj heap_bind_spec_body(entry_frame* f, uint64_t tb, lisp_obj nil) noexcept {
  binding_grow_body(f, tb, nil);
  // A heap locative has the four words a heap walk sizes it by (a frame's
  // locative has a fifth, which no reader of a heap one needs).
  uint64_t p = gs_allocate_prefix(tb, 32, kPrefixOrdinary);
  lisp_obj loc = tagged_reference(p + kPrefixBytes, TAG_SYMBOL);
  uint64_t* l = object_words(loc);
  lisp_obj s = f->arg(1);
  l[0] = TYPE_LOCATIVE;
  l[1] = f->arg(0);
  l[2] = s;
  l[3] = global_cell(nil, GC_UNDEFINED_FUNCTION_OBJECT);
  tb_word(tb, THREAD_BLOCK_BINDSTACK_ROOM_OFFSET) -= 8;
  // The cell in force, by the chain rule.
  uint64_t idx = uint64_t(fixnum_value(tb_word(tb, THREAD_BLOCK_BINDING_INDEX_OFFSET)));
  lisp_obj cell = s;
  for (lisp_obj v = sym_word(s, 6); svv_p(v) && idx < svv_length(v);) {
    lisp_obj e = object_words(v)[2 + idx];
    if (e & 1) {
      cell = e;
      break;
    }
    v = e;
  }
  uint64_t top = tb_word(tb, THREAD_BLOCK_BINDSTACK_TOP_OFFSET);
  uint64_t* entry = &object_words(tb_word(tb, THREAD_BLOCK_BINDSTACK_OFFSET))[kEntriesWord] + top / 8;
  entry[0] = s;
  entry[1] = cell;
  tb_word(tb, THREAD_BLOCK_BINDSTACK_TOP_OFFSET) = top + 16;
  lisp_obj v = sym_word(s, 6);
  lisp_obj hidden = object_words(v)[2 + idx];
  calls_store_barrier(v, &object_words(v)[2 + idx], loc);
  binding_stack::clear_hidden_chain(hidden, idx);
  return loc;
}

}  // extern "C"
