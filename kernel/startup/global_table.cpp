// Creating and relinking the global table around nil.
//
// Phases:
// 1. setupglobs (cold build, once, first thread, before any Lisp object):
//    places nil, writes the cold-build cells, links the runtime entries,
//    copies the trampoline area and lays out the unbound marker.
// 2. link_runtime_entries (cold build and every image start): everything
//    that points at kernel code, which may load elsewhere from run to run:
//    the entry slots, the five jump-target cells, the trampoline copy and the
//    cells that hold its addresses. It only overwrites, so running it twice
//    changes nothing.
// 3. restoreglobs (image start): nil from globs word 1, phase 2, and the
//    address of globs in its cell.
// Cells are raw words unless listed in ROOT_CELLS (include/global_table.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "global_table.h"
#include "kernel/threads/thread_registry.h"
#include "type_table.h"

extern "C" {
uint64_t globs[GLOBS_WORDS];
lisp_obj nilval;
lisp_obj tval;
uint64_t* globreg;
uint64_t* global_values;
uint64_t load_real_args = 2;

extern const uint64_t runtime_entry_bindings[RUNTIME_ENTRY_COUNT];
extern const uint64_t runtime_entry_stubs[RUNTIME_ENTRY_COUNT];
extern const uint64_t link_target_bindings[5];
extern const uint64_t link_target_stubs[5];
extern const uint64_t link_monitor_binding;
extern const uint8_t gtrampstart[];
extern const uint8_t gtrampend[];
}

namespace lisp {
#define RUNTIME_ENTRY(k, name) #name,
#define RUNTIME_ENTRY_UNFILLED(k) nullptr,
const char* const RUNTIME_ENTRY_NAMES[RUNTIME_ENTRY_COUNT] = {
#include "runtime_entry_list.h"
};
#undef RUNTIME_ENTRY
#undef RUNTIME_ENTRY_UNFILLED
}  // namespace lisp

using namespace lisp;

namespace {

constexpr const char* LINK_TARGET_NAMES[5] = {"undeffunc", "illeg_macro_or_spec_call",
                                              "comp_to_interp", "comp_to_byte", "fwrap_start"};
constexpr unsigned LINK_TARGET_CELLS[5] = {GC_UNDEFFUNC, GC_ILLEG_MACRO_OR_SPEC_CALL,
                                           GC_COMP_TO_INTERP, GC_COMP_TO_BYTE, GC_FWRAP_START};

// Cells the cold build sets to nil, and to raw 0.
constexpr unsigned NIL_CELLS[] = {0x231, 0x2f1, 0x339, 0x831, 0x931, 0x939, 0x941, 0x949, 0x9a1,
                                  0xa61, 0xa69, 0xa71, 0xa79, 0xa81, 0xa89, 0xa91, 0xa99, 0xaa1,
                                  0xaa9, 0xab1, 0xab9, 0xad1, 0xad9, 0xbb1, 0xc09, 0xc99};
constexpr unsigned ZERO_CELLS[] = {GC_COMPILER_VERSION, GC_CALL_COUNTING_STATE, 0x951, 0x959,
                                   0x961, 0x979};

constexpr uint64_t align16(uint64_t a) { return (a + 15) & ~uint64_t(15); }

uint32_t read_mxcsr() {
  uint32_t v;
  asm volatile("stmxcsr %0" : "=m"(v));
  return v;
}

lisp_obj current_nil() { return globs[1]; }

}  // namespace

extern "C" {

[[noreturn]] void runtime_entry_not_implemented(int k) {
  if (k >= 0 && unsigned(k) < RUNTIME_ENTRY_COUNT)
    fprintf(stderr, "runtime entry %d not implemented\n", k);
  else if (k >= int(RUNTIME_ENTRY_COUNT) && k < int(RUNTIME_ENTRY_COUNT) + 5)
    fprintf(stderr, "runtime entry %s not implemented\n", LINK_TARGET_NAMES[k - RUNTIME_ENTRY_COUNT]);
  else
    fprintf(stderr, "runtime entry %d not implemented\n", k);
  fflush(nullptr);
  _Exit(1);
}

uint64_t runtime_entry_stub_address(unsigned k) {
  return k < RUNTIME_ENTRY_COUNT ? runtime_entry_stubs[k] : 0;
}

uint64_t link_runtime_entries(void) {
  lisp_obj nil = current_nil();
  for (unsigned k = 0; k < RUNTIME_ENTRY_COUNT; ++k) {
    if (!RUNTIME_ENTRY_NAMES[k]) continue;  // never filled: left as it is (0)
    uint64_t entry = runtime_entry_bindings[k];
    *runtime_entry_slot(nil, k) = entry ? entry : runtime_entry_stubs[k];
  }
  for (unsigned i = 0; i < 5; ++i) {
    uint64_t target = link_target_bindings[i];
    global_cell(nil, LINK_TARGET_CELLS[i]) = target ? target : link_target_stubs[i];
  }
  // Copy the area's code as (48 + 3) / 4 32-bit words.
  uint64_t area = global_cell(nil, GC_TRAMPOLINE_AREA_START);
  std::memcpy(reinterpret_cast<void*>(area), gtrampstart, TRAMPOLINE_AREA_SIZE);
  global_cell(nil, GC_CLOSURE_ENTRY_COPY) = area + TRAMPOLINE_CLOSURE_ENTRY;
  global_cell(nil, GC_UNDEFFUNC_TRAMPOLINE) = area + TRAMPOLINE_UNDEFFUNC;
  global_cell(nil, GC_SPECIAL_CALL_TRAMPOLINE) = area + TRAMPOLINE_ILLEG_MACRO_OR_SPEC_CALL;
  global_cell(nil, GC_INTERPRETED_TRAMPOLINE) = area + TRAMPOLINE_COMP_TO_INTERP;
  global_cell(nil, GC_BYTE_CODE_TRAMPOLINE) = area + TRAMPOLINE_COMP_TO_BYTE;
  global_cell(nil, GC_FWRAP_TRAMPOLINE) = area + TRAMPOLINE_FWRAP_START;
  global_cell(nil, GC_CLOSURE_TRAMPOLINE) = area + TRAMPOLINE_CLOSURE_ENTRY;
  global_cell(nil, GC_TRAMPOLINE_AREA_END) = area + TRAMPOLINE_AREA_SIZE;
  global_cell(nil, GC_ANNOTATING_CONSING_COUNT) = 0;
  uint64_t monitor = link_monitor_binding;
  global_cell(nil, GC_RSGC_MONITOR) = monitor;
  return monitor;
}

uint64_t setupglobs(uint64_t block, uint64_t stamp) {
  lisp_obj nil = nil_for_block(block);
  globs[1] = nil;
  nilval = nil;
  global_cell(nil, GC_SAVED_MXCSR) = read_mxcsr();
  globreg = &global_cell(nil, GC_TLS_OFFSET);
  global_cell(nil, GC_GENERATION_STAMP) = stamp - 1;
  global_cell(nil, GC_NIL_CAR) = nil;
  global_cell(nil, GC_NIL_CDR) = nil;

  int64_t tls_offset = thread_block_tls_offset();
  global_cell(nil, GC_TLS_OFFSET) = uint64_t(tls_offset);
  rs_set_tls_thread(tls_offset, dummy_thread);

  uint64_t area = align16(nil + TRAMPOLINE_AREA_OFFSET);
  global_cell(nil, GC_TRAMPOLINE_AREA_START) = area;
  global_cell(nil, GC_TRAMPOLINE_AREA_END) = area + TRAMPOLINE_AREA_SIZE;
  uint64_t p = align16(area + TRAMPOLINE_AREA_SIZE);

  link_runtime_entries();

  for (unsigned k : NIL_CELLS) global_cell(nil, k) = nil;
  for (unsigned k : ZERO_CELLS) global_cell(nil, k) = 0;

  // The unbound marker: a cons at p whose car is the string at p + 0x10.
  uint64_t* cons = reinterpret_cast<uint64_t*>(p);
  cons[0] = tagged_reference(p + 0x10, TAG_OTHER);
  cons[1] = nil;
  global_cell(nil, GC_UNBOUND_MARKER) = tagged_reference(p, TAG_CONS);
  cons[2] = TYPE_LONG_STRING;
  cons[3] = make_fixnum(13);

  global_cell(nil, GC_GLOBS_ADDRESS) = reinterpret_cast<uint64_t>(globs);
  global_cell(nil, GC_CASE_CONVERSION) = make_fixnum(1);
  global_cell(nil, GC_LOAD_REAL_ARGS) = load_real_args;
  return align16(p + 0x3c);
}

uint64_t* restoreglobs(void) {
  nilval = current_nil();
  link_runtime_entries();
  global_cell(current_nil(), GC_GLOBS_ADDRESS) = reinterpret_cast<uint64_t>(globs);
  return globs;
}

uint64_t set_glob_float_constants(uint64_t base) {
  uint32_t* w = reinterpret_cast<uint32_t*>(base + 16);
  w[0] = 0xffffffffu;  // 0x7fffffffffffffff, then all ones
  w[1] = 0x7fffffffu;
  w[2] = 0xffffffffu;
  w[3] = 0xffffffffu;
  uint32_t* s = reinterpret_cast<uint32_t*>(base + 144);
  s[0] = 0x7fffffffu;
  s[1] = s[2] = s[3] = 0xffffffffu;
  return 156;
}

void set_gdb_link(void) {
  global_values = reinterpret_cast<uint64_t*>(reinterpret_cast<uint64_t>(globreg) - 4000);
}

}  // extern "C"
