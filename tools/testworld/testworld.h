// The test world of the calling core: a heap with the global table around
// nil, hand-built symbols, function objects, closures and lists, one thread
// block for the calling thread, and a driver that enters Lisp through the
// native-callable entry.
//
// The world is built once per process (World::get) on the thread that first
// asks for it. Its heap has the collector's real spaces (the cold build's
// set-up: global table, old area, code area, two new-space halves); the
// world's hand-built objects live in the old area and its thread blocks
// outside the heap. Code vectors are the functions of lisp_code.S: each stays
// where the assembler put it, and its function object's entry and code
// vector cover that range. Nothing is collected unless a test asks.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "kernel/calls/native_entry.h"
#include "lisp_object.h"

extern "C" {
// Code ranges of lisp_code.S.
#define TW_CODE(name) extern const uint8_t name[], name##_end[];
TW_CODE(tw_sum)
TW_CODE(tw_relay_sym)
TW_CODE(tw_relay_sym_full)
TW_CODE(tw_relay_sym_two)
TW_CODE(tw_relay_slot)
TW_CODE(tw_relay_funcall)
TW_CODE(tw_relay_function)
TW_CODE(tw_relay_count_byte_88)
TW_CODE(tw_restify2)
TW_CODE(tw_regs)
TW_CODE(tw_count_call)
TW_CODE(tw_values3)
TW_CODE(tw_identity)
TW_CODE(tw_count)
TW_CODE(tw_caller_words)
TW_CODE(tw_closure_env)
TW_CODE(tw_internal_error)
TW_CODE(tw_native_release)
TW_CODE(tw_native_keep)
TW_CODE(tw_keys)
TW_CODE(tw_case)
TW_CODE(tw_lchkstk)
TW_CODE(tw_box_double)
TW_CODE(tw_box_single)
TW_CODE(tw_leaf)
TW_CODE(tw_bench_symbol_call)
TW_CODE(tw_bench_runtime_entry)
TW_CODE(tw_bench_bare_call)
// thread_code.S
TW_CODE(tw_poll_loop)
TW_CODE(tw_native_loop)
TW_CODE(tw_lock_loop)
TW_CODE(tw_gate_wait)
#undef TW_CODE
// The recording internal-error function's log: calls, then rax, rcx, rdx,
// r8, r9 and argument 5 of the last call; and the value it returns.
extern uint64_t tw_ie_log[8];
extern uint64_t tw_ie_reply;
extern uint64_t tw_count_calls;  // calls through tw_count_call
}

namespace tw {

struct code_range {
  const uint8_t* begin;
  const uint8_t* end;
};
#define TW_RANGE(name) ::tw::code_range{name, name##_end}

// Native function called by tw_native_release / tw_native_keep.
using native_fn = lisp_obj (*)(lisp_obj arg, uint64_t thread_block);

class World {
 public:
  static World& get();

  lisp_obj nil() const { return nil_; }
  lisp_obj t() const { return nil_ - 0x7e; }
  uint64_t thread_block() const { return block_; }
  uint64_t heap_begin() const { return heap_begin_; }
  uint64_t heap_end() const { return heap_end_; }
  // A thread block with the saving trampoline for the calling thread, made
  // current in its thread-local pointer (tw::call uses the current block).
  uint64_t thread_block_for_this_thread();
  uint64_t& cell(unsigned k) const { return *reinterpret_cast<uint64_t*>(nil_ - k); }

  lisp_obj symbol();                       // function: the undefined function
  lisp_obj symbol(lisp_obj function);
  void set_function(lisp_obj symbol, lisp_obj function);
  lisp_obj function_of(lisp_obj symbol) const;
  lisp_obj undefined_function() const { return undefined_; }
  // A compiled function over a code range, with constants from word 9.
  lisp_obj function(code_range code, std::initializer_list<lisp_obj> constants = {},
                    uint8_t kind = 0x80);
  lisp_obj closure(lisp_obj function, lisp_obj environment, uint8_t flags = 0,
                   std::initializer_list<lisp_obj> extra = {});
  lisp_obj cons(lisp_obj car, lisp_obj cdr);
  lisp_obj list(std::initializer_list<lisp_obj> items);
  std::vector<lisp_obj> elements(lisp_obj list) const;
  lisp_obj car(lisp_obj c) const;
  lisp_obj cdr(lisp_obj c) const;
  uint64_t* allocate(uint64_t bytes);

  // The slot-relay function for runtime entry k and the function relaying to
  // a symbol by kind (0 call rbx, 1 block - 0x38, 2 block - 0x30).
  lisp_obj entry_relay(unsigned slot);
  lisp_obj symbol_relay(lisp_obj symbol, int how = 0);
  lisp_obj native_relay(native_fn fn, bool release);

  // The recording internal-error function is installed in cell nil - 0x39.
  void reset_internal_errors(lisp_obj reply);
  uint64_t internal_error_calls() const { return tw_ie_log[0]; }

 private:
  World();
  lisp_obj nil_ = 0;
  lisp_obj undefined_ = 0;
  uint64_t block_ = 0;
  uint64_t heap_begin_ = 0, heap_end_ = 0;
};

// Address of a kernel symbol, looked up at run time (code and data the
// kernel refers to through hidden aliases must not be copied into the test
// executable, and code is not data to the compiler).
const uint8_t* kernel_symbol(const char* name);

// [start, end) of a kernel function, from its symbol's size; {0, 0} when
// the symbol carries no size.
std::pair<uint64_t, uint64_t> kernel_function_range(const char* name);

// Enter Lisp from native code as a thread start does: the thread's clink
// holds a bottom record (previous -1) for the length of the call, its
// gc-state is foreign around it, and stack_base lies above the entry.
lisp_call_result call(lisp_obj function, std::initializer_list<lisp_obj> args);
lisp_call_result call(lisp_obj function, const std::vector<lisp_obj>& args);
inline lisp_obj call1(lisp_obj function, std::initializer_list<lisp_obj> args) {
  return call(function, args).values[0];
}

}  // namespace tw
