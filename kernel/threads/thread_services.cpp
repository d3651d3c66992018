// Thread operations that record a general wait (code 16), start a native
// test thread (code 25) and read a thread's processor time (code 28), with
// the test functions such threads run.
//
// Invariants:
// - A general wait is only recorded here; the Lisp world waits afterwards.
//   Recording empties and refills the thread's watch lists and clears the
//   interrupt deferral, so the wait that follows can be broken.
// - The general-wait gate is opened only for the thread that runs general
//   waits, or when no thread is ready to run.
// - A thread's processor time is read from the host's per-thread CPU clock
//   of its id; a thread that has ended reads 0.
#include <signal.h>
#include <time.h>

#include <atomic>

#include "global_table.h"
#include "kernel/threads/gates.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_lifecycle.h"
#include "kernel/threads/thread_registry.h"
#include "platform/win32_threads.h"
#include "runtime_entry.h"

extern "C" {
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
uint64_t* symbol_locative(uint64_t symbol);
intptr_t win_watchfor(intptr_t fd, intptr_t thread);
lisp_obj unsigned_fixnum_or_bignum_value(uint64_t v);
extern lisp_obj general_wait_thread;
extern uint64_t general_wait_gate;
extern lisp_obj ready_thread_queue;
}

using namespace lisp;

namespace {

constexpr unsigned kGeneralWaitSymbol = 0xa09;
constexpr unsigned kDeferralSymbol = 0x141;

void set_symbol_value(lisp_obj nil, unsigned cell, lisp_obj v) {
  lisp_obj sym = global_cell(nil, cell);
  if (tag_of(sym) == TAG_SYMBOL && sym != nil) *symbol_locative(sym) = v;
}

// Integers from Lisp as 64-bit words (fixnums; addresses fit one).
bool integer_word(lisp_obj x, uint64_t* out) {
  if (!fixnump(x)) return false;
  *out = uint64_t(fixnum_value(x));
  return true;
}

}  // namespace

extern "C" {

lisp_obj thread_sequence_break(lisp_obj) { return nilval; }

lisp_obj check_gwh_release(lisp_obj me) {
  if (me == general_wait_thread || general_wait_gate == 0) return nilval;
  lisp_obj head = ready_thread_queue;
  lisp_obj first = head ? reinterpret_cast<uint64_t*>(head - 0x12)[2] : head;
  if (!head || first == head) {
    if (mp_logging) mp_log_event(22, uint64_t(-1));
    open_zyl_gate(reinterpret_cast<uint64_t*>(general_wait_gate));
  } else {
    if (mp_logging) mp_log_event(22, uint64_t(threadctl_from_object(first)->thread_index));
    if (first == general_wait_thread) open_zyl_gate(reinterpret_cast<uint64_t*>(general_wait_gate));
  }
  return nilval;
}

lisp_obj op_wait_general(lisp_obj me, lisp_obj function, lisp_obj arguments, lisp_obj kind) {
  threadctl* r = threadctl_from_object(me);
  r->wait_function = function;
  r->wait_arguments = arguments;
  r->wait_object = 0;
  r->wait_kind = kind == nilval ? 1 : kind == make_fixnum(0) ? 2 : 3;
  win_watchfor(-10000, intptr_t(me));
  for (lisp_obj l = r->watch_objects; consp(l); l = reinterpret_cast<uint64_t*>(l - 0x11)[1]) {
    lisp_obj e = reinterpret_cast<uint64_t*>(l - 0x11)[0];
    if (fixnump(e)) win_watchfor(fixnum_value(e), intptr_t(me));
  }
  set_symbol_value(nilval, kGeneralWaitSymbol, nilval);
  set_symbol_value(nilval, kDeferralSymbol, nilval);
  check_gwh_release(me);
  thread_sequence_break(nilval);
  if (mp_logging) mp_log_event(770, 0);
  return nilval;
}

uint32_t immigrant_test(void* function) {
  auto f = reinterpret_cast<int64_t (*)(int64_t)>(function);
  int64_t a = 1;
  for (int i = 0; i < 100 && a != 0; ++i) a = f(a);
  return 0;
}

uint32_t immigrant_test_2(void* function) {
  auto f = reinterpret_cast<float (*)(float)>(function);
  float x = 1.0f;
  for (int i = 0; i < 10; ++i) x = f(x);
  return 0;
}

uint32_t gate_test_1(void* gate) {
  if (mp_logging) mp_log_event(20, 1);
  if (mp_logging) mp_log_event(20, reinterpret_cast<uint64_t>(gate));
  open_zyl_gate(gate_body(reinterpret_cast<lisp_obj>(gate)));
  if (mp_logging) mp_log_event(20, uint64_t(-1));
  return 0;
}

uint32_t kill_self(void*) {
  raise(SIGINT);
  return 0;
}

int zyl_c_thread_starter(int64_t kind, void* argument) {
  using start_fn = uint32_t (*)(void*);
  start_fn start = kind == 0   ? immigrant_test
                   : kind == 1 ? immigrant_test_2
                   : kind == 2 ? gate_test_1
                   : kind == 3 ? kill_self
                               : reinterpret_cast<start_fn>(kind);
  return create_os_thread(start, argument, 0x800000, nullptr, nullptr);
}

// The kernel plus user time of a thread in milliseconds, 0 when unknown.
int64_t zyl_thread_msec_used(lisp_obj thread) {
  threadctl* r = threadctl_from_object(thread);
  if (!r->thread_handle || !fixnump(r->lisp_os_id)) return 0;
  DWORD tid = GetThreadId(r->thread_handle);
  if (tid == 0) return 0;
  // The host's CPU clock of one thread, by id.
  clockid_t clock = clockid_t((~clockid_t(tid)) << 3) | 6;
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // extern "C"

// Code 25: kind and argument from Lisp; the start runs with the heap
// released. Code 16 and 28 keep it.
lisp_obj start_c_thread_operation(uint64_t block, lisp_obj kind, lisp_obj argument) {
  uint64_t k = 0, a = argument;
  if (!integer_word(kind, &k)) return make_fixnum(22);
  integer_word(argument, &a);
  threadctl* r = threadctl_from_block(block);
  zyl_thread_synch_lisp_to_foreign(reinterpret_cast<uint64_t>(r));
  int e = zyl_c_thread_starter(int64_t(k), reinterpret_cast<void*>(a));
  zyl_thread_synch_foreign_to_lisp(reinterpret_cast<uint64_t>(r));
  return make_fixnum(e);
}

lisp_obj thread_msec_operation(lisp_obj thread) {
  return unsigned_fixnum_or_bignum_value(uint64_t(zyl_thread_msec_used(thread)));
}
