// diag_target: a test world stopped for a debugger in native code
// (diag_target_stop) under the Lisp frames of (diag-outer 1 "ab" (1 2 3)),
// diag-middle and diag-inner. diag_target_values holds values to print:
// at 0 an object that 600 old conses (two cons pages) and two old vectors
// refer to, then bad values. The event log holds a few entries.
#include <cstdio>

#include "kernel/diagnostics/event_log.h"
#include "lisp_object.h"
#include "printer_world.h"
#include "threadctl.h"
#include "tools/testworld/alloc_world.h"

using namespace lisp;
using namespace diag_test;

extern "C" {
__attribute__((visibility("default"), used)) uint64_t diag_target_values[16];
__attribute__((visibility("default"), used)) threadctl* diag_target_thread = nullptr;
__attribute__((visibility("default"), used, noinline)) void diag_target_stop(void) { asm volatile("" ::: "memory"); }
}

namespace {

lisp_obj stop_here(lisp_obj argument, uint64_t) {
  diag_target_stop();
  return argument;
}

// A function that runs from its code vector in the heap, named by a symbol.
lisp_obj heap_function(tw::World& w, lisp_obj f, const char* name) {
  object_words(f)[1] = object_start(object_words(f)[4]) + 16;
  object_words(f)[3] = make_symbol(w, name);
  return f;
}

}  // namespace

int main() {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  lisp_obj target = make_string(w, "target");
  for (int i = 0; i < 600; ++i) w.cons(i % 2 ? target : make_fixnum(i), i % 2 ? w.nil() : target);
  for (int i = 0; i < 2; ++i) {
    uint64_t* v = w.allocate(16 + 8 * 3);
    v[0] = TYPE_LONG_GENERAL_VECTOR;
    v[1] = make_fixnum(3);
    v[2] = w.nil();
    v[3] = target;
    v[4] = make_fixnum(i);
  }
  diag_target_values[0] = target;
  diag_target_values[1] = make_fixnum(42);
  diag_target_values[2] = w.list({make_fixnum(1), make_fixnum(2), make_fixnum(3)});
  diag_target_values[3] = 0x13;                  // a tag no value has
  diag_target_values[4] = 0x12;                  // an object at address 0
  diag_target_values[5] = 0xdead0000000002ull;   // unmapped
  diag_target_values[6] = w.nil() + 0x10;        // tag 9, not nil
  diag_target_values[7] = ~uint64_t(0) - 0xd;    // the top of the address space
  diag_target_values[8] = 0x416;                 // #\A

  mp_logging = 0x40000;
  for (int i = 0; i < 3; ++i) mp_log_event(13107, uint64_t(i));
  mp_logging = 0;

  // diag-base relays to diag-outer, and so on down to the native stop; each
  // relay homes its arguments in its frame, where the browser reads them.
  lisp_obj s_outer = w.symbol(), s_middle = w.symbol(), s_inner = w.symbol(), s_native = w.symbol();
  // The native call itself runs where the assembler put it.
  w.set_function(s_native, w.native_relay(stop_here, false));
  lisp_obj inner = heap_function(w, w.symbol_relay(s_native, 0), "diag-inner");
  lisp_obj middle = heap_function(w, w.symbol_relay(s_inner, 0), "diag-middle");
  lisp_obj outer = heap_function(w, w.symbol_relay(s_middle, 0), "diag-outer");
  w.set_function(s_inner, inner);
  w.set_function(s_middle, middle);
  w.set_function(s_outer, outer);
  lisp_obj base = heap_function(w, w.symbol_relay(s_outer, 0), "diag-base");
  diag_target_thread = threadctl_from_block(w.thread_block());
  lisp_obj result = tw::call1(base, {make_fixnum(1), make_string(w, "ab"), diag_target_values[2]});
  std::printf("diag_target done %s\n", result == make_fixnum(1) ? "ok" : "bad");
  return 0;
}
