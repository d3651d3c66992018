// getstorage: the objects of the global table a cold build makes once the
// heaps and the collector are set up (the strings of nil, t and the unbound
// marker, default gc_info, the undefined-function object, the tags, the
// collector's control vector, the start-up symbol table, the symbols nil and
// t, the special symbols and the fasl loader's cells).
//
// It runs behind a native-callable frame with root words; every object is
// stored into its cell (a root) as soon as it is made, and anything needed
// across a later allocation is read back from there.
#include <cstring>

#include "global_table.h"
#include "kernel/alloc/cons_pages.h"
#include "kernel/alloc/constructors.h"
#include "kernel/alloc/native_body.h"
#include "kernel/alloc/object_alloc.h"
#include "kernel/alloc/vectors.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/startup/host_entries.h"
#include "kernel/threads/gc_state.h"
#include "threadctl_offsets.h"
#include "type_table.h"

using namespace lisp;

extern "C" {
__attribute__((weak)) uint64_t str_file = 0;
__attribute__((weak)) uint64_t init_case_mode;
__attribute__((weak)) uint64_t ucl_start_xi = 0, ucl_start_sfi = 0, ucl_start_sld = 0,
                               ucl_start_lni = 0;
uint64_t* oblist = nullptr;
uint64_t ob_size = 0;
void GsReadCtl(uint64_t* data);
lisp_obj make_spec_sym(const char* lname, const char* uname, uint64_t length, uint64_t package);
}

namespace {

constexpr uint64_t kObSize = 29207;

uint16_t* long_units(lisp_obj s) { return reinterpret_cast<uint16_t*>(&object_words(s)[2]); }

void put_ascii(lisp_obj s, const char* text) {
  uint16_t* u = long_units(s);
  size_t n = std::strlen(text);
  for (size_t i = 0; i < n; ++i) u[i] = uint8_t(text[i]);
  u[n] = 0;
}

void set_value(lisp_obj sym, lisp_obj v) {
  calls_store_barrier(sym, reinterpret_cast<lisp_obj*>(&symbol_words(sym)[1]), v);
}

// May allocate: car is an immediate.
lisp_obj one_cons(uint64_t tb, lisp_obj car, lisp_obj nil) {
  uint64_t cell = gs_cons_cell(tb);
  reinterpret_cast<lisp_obj*>(cell)[0] = car;
  reinterpret_cast<lisp_obj*>(cell)[1] = nil;
  return cell + 0x11;
}

// May allocate: the cell's value becomes a list of itself (the value is read
// after the cons is made).
void list_in_cell(uint64_t tb, lisp_obj nil, unsigned k) {
  uint64_t cell = gs_cons_cell(tb);
  reinterpret_cast<lisp_obj*>(cell)[0] = global_cell(nil, k);
  reinterpret_cast<lisp_obj*>(cell)[1] = nil;
  global_cell(nil, k) = cell + 0x11;
}

lisp_obj special_symbol(const char* lower, const char* upper, uint64_t package) {
  return make_spec_sym(lower, upper, std::strlen(lower), package);
}

lisp_obj getstorage_body(native_body_frame* f, uint64_t tb, lisp_obj nil, uint64_t, uint64_t,
                         uint64_t) {
  uint64_t& iw = *reinterpret_cast<uint64_t*>(tb + THREAD_BLOCK_INTERRUPT_WORD_OFFSET);
  iw = ~uint64_t{0xff};
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  // A collection already asked for runs before anything is made: give the
  // heap up (the controller is told) and wait for the release.
  if (__atomic_load_n(gcstate_word(tb), __ATOMIC_SEQ_CST) == GCSTATE_BLOCKING_GC) {
    uint64_t record = tb - THREAD_BLOCK_FROM_RECORD;
    zyl_thread_synch_lisp_to_foreign(record);
    smp_allow_gc();
    zyl_thread_synch_foreign_to_lisp(record);
  }
  for (unsigned c :
       {GC_FUNCTION_SERIAL, GC_INSTANCE_SERIAL, GC_REMOTE_SERIAL, GC_ARRAY_SERIAL, GC_GC_TICK})
    global_cell(nil, c) = 0;
  global_cell(nil, GC_CARD_BASE_PAGE) = GsOldAreas / 8192;
  global_cell(nil, GC_NEW_SPACE_FENCE) = GsNewFence;
  global_cell(nil, GC_CLOSURE_HEADER_WORD) = make_header(TYPE_CLOSURE, 0x80);

  // The names of nil and t in old space, and the unbound marker's text.
  bool upper = init_case_mode != 0;
  f->root(0) = gs_make_svector(tb, make_fixnum(3), make_fixnum(TYPE_LONG_STRING), make_fixnum(1));
  put_ascii(f->root(0), upper ? "NIL" : "nil");
  f->root(1) = gs_make_svector(tb, make_fixnum(1), make_fixnum(TYPE_LONG_STRING), make_fixnum(1));
  put_ascii(f->root(1), upper ? "T" : "t");
  lisp_obj marker = global_cell(nil, GC_UNBOUND_MARKER);
  put_ascii(*reinterpret_cast<lisp_obj*>(marker - 0x11), "Unbound Value");

  uint64_t info[9] = {0, 0, 0, 1, 0, 0, 0, 0, 0};
  global_cell(nil, GC_DEFAULT_GC_INFO) = gs_new_gc_info(tb, 0, info);
  lisp_obj undefined = gs_new_function(tb, 0, FUNCTION_KIND_COMPILED);
  object_words(undefined)[0] |= uint64_t(FUNCTION_UNDEFINED_MARK) << HEADER_FLAGS_SHIFT;
  global_cell(nil, GC_UNDEFINED_FUNCTION_OBJECT) = undefined;

  global_cell(nil, GC_UNWIND_MARKER_TAG) = one_cons(tb, make_fixnum(385), nil);
  global_cell(nil, GC_FRAME_RETURN_TAG) = one_cons(tb, make_fixnum(81155), nil);

  lisp_obj control = gs_make_svector(tb, make_fixnum(20), make_fixnum(0xf1), nil);
  global_cell(nil, GC_GSGC_CONTROL_VECTOR) = control;
  GsReadCtl(&object_words(control)[2]);

  ob_size = kObSize;
  f->root(2) = make_fixnum(0);
  lisp_obj table = gs_make_svector(tb, make_fixnum(kObSize), rooted(f->root(2)),
                                   make_fixnum(TYPE_LONG_GENERAL_VECTOR), true, nil);
  global_cell(nil, GC_OBLIST_VECTOR) = table;
  oblist = &object_words(table)[2];
  set_glob_float_constants(nil - GC_FLOAT_CONSTANTS_BASE);

  // The symbol nil, in the table's passed-over form.
  lisp_obj nil_name = f->root(0);
  lisp_obj nil_sym =
      gs_new_symbol(tb, rooted(f->root(0)),
                    make_fixnum(sshash(reinterpret_cast<void*>(nil_name), 3)), rooted(f->root(3)));
  global_cell(nil, GC_NIL_SYMBOL) = nil_sym;
  set_value(nil_sym, nil);
  global_cell(nil, GC_BOOT_MODE) = 1;

  // t, in place at nil - 0x99, with a one-slot value vector.
  lisp_obj t = nil - GC_T_SYMBOL_REF;
  lisp_obj vv = gs_make_svector(tb, make_fixnum(1), make_fixnum(TYPE_SYMBOL_VALUE_VECTOR), nil);
  uint32_t thash = sshash(reinterpret_cast<void*>(f->root(1)), 1);
  uint64_t* tw = symbol_words(t);
  tw[0] = make_header(TYPE_SYMBOL, 0, 1);
  calls_store_barrier(t, reinterpret_cast<lisp_obj*>(&tw[4]), f->root(1));
  object_words(vv)[2] = t;
  calls_store_barrier(t, reinterpret_cast<lisp_obj*>(&tw[6]), vv);
  tw[3] = global_cell(nil, GC_UNDEFINED_FUNCTION_OBJECT);
  tw[5] = nil;
  tw[2] = uint64_t(thash) << 32 | 7;
  set_value(t, t);
  tval = t;
  global_cell(nil, GC_T) = t;
  lisp_obj table_now = global_cell(nil, GC_OBLIST_VECTOR);
  calls_store_barrier(
      table_now, reinterpret_cast<lisp_obj*>(&object_words(table_now)[2 + thash % kObSize]), t);

  f->root(2) = nil;
  global_cell(nil, GC_LISP_WORLD_VECTOR) =
      gs_make_svector(tb, make_fixnum(24), rooted(f->root(2)), make_fixnum(0x70), true, nil);
  lisp_obj big = gs_newbignum(tb, 2);
  object_words(big)[1] = uint64_t(0x10000000) << 32;
  global_cell(nil, GC_FIXNUM_LIMIT_BIGNUM) = big;

  global_cell(nil, GC_EMPTY_MARKER) = special_symbol("empty", "EMPTY", 2);
  list_in_cell(tb, nil, GC_EMPTY_MARKER);
  global_cell(nil, GC_DELETED_MARKER) = special_symbol("deleted", "deleted", 2);
  list_in_cell(tb, nil, GC_DELETED_MARKER);
  global_cell(nil, GC_THREAD_SYMBOL) = special_symbol("thread", "THREAD", 5);
  struct {
    const char *lower, *upper;
    unsigned cell;
    uint64_t flag;
  } flags[] = {
      {"*load-xref-info*", "*LOAD-XREF-INFO*", GC_LOAD_XREF_INFO, ucl_start_xi},
      {"*load-source-file-info*", "*LOAD-SOURCE-FILE-INFO*", GC_LOAD_SOURCE_FILE_INFO,
       ucl_start_sfi},
      {"*load-source-debug-info*", "*LOAD-SOURCE-DEBUG-INFO*", GC_LOAD_SOURCE_DEBUG_INFO,
       ucl_start_sld},
      {"*load-local-names-info*", "*LOAD-LOCAL-NAMES-INFO*", GC_LOAD_LOCAL_NAMES_INFO,
       ucl_start_lni},
  };
  for (auto& k : flags) {
    global_cell(nil, k.cell) = special_symbol(k.lower, k.upper, 7);
    set_value(global_cell(nil, k.cell), k.flag ? global_cell(nil, GC_T) : nil);
  }
  global_cell(nil, GC_ENCAPSULATION_COUNT) =
      special_symbol("*encapsulation-count*", "*ENCAPSULATION-COUNT*", 7);
  global_cell(nil, GC_RUNSYS) = special_symbol("runsys", "RUNSYS", 2);

  global_cell(nil, GC_FASL_FIXNUM_1) = make_fixnum(1);
  global_cell(nil, GC_FASL_FIXNUM_2) = make_fixnum(2);
  global_cell(nil, GC_FASL_RELEASE_LOW) = 0x43;
  global_cell(nil, GC_FASL_RELEASE_HIGH) = 0x43;
  global_cell(nil, GC_RUNTIME_RELEASE_LOW) = 0x25;
  global_cell(nil, GC_RUNTIME_RELEASE_HIGH) = 0x25;
  global_cell(nil, GC_STRING_FILE) = str_file;
  return str_file;
}

}  // namespace

// Native-callable: once, on a cold build, after the heaps and the collector.
extern "C" uint64_t getstorage(void) { return zyl_native_body_call(getstorage_body, 0, 0, 0); }
