// thread_operation (runtime entry 213) and atomic_thread_operation (140):
// the one door from Lisp code into the thread machinery.
//
// Invariants:
// - The code's fixnum value, taken unsigned, selects the operation; codes
//   without an operation (6, 7, 14, 15, 37, anything above 44 or negative)
//   return nil.
// - Operations that may sleep run with the heap released (the thread is
//   foreign for the call and meets a pending collection on its return);
//   the others keep it. A Lisp value held across a release is re-read from
//   the entry's argument words afterwards.
// - atomic_thread_operation serves codes 10, 23, 24 and 40 only and never
//   lets a collection run.
#include <atomic>

#include "global_table.h"
#include "kernel/os/lisp_alarm.h"
#include "kernel/threads/gates.h"
#include "kernel/threads/os_locks.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/structure_locks.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_lifecycle.h"
#include "kernel/threads/thread_registry.h"
#include "runtime_entry.h"

extern "C" {
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
lisp_obj process_sig_body(entry_frame* f, uint64_t block, lisp_obj nil);
int process_pending_events(int peek) __attribute__((weak));
lisp_obj op_schedule_thread_interrupt(lisp_obj thread, lisp_obj urgent_and_list);
uint64_t post_sig_c(void);
uint64_t immigrant_callback_docall(lisp_obj thread);
uint64_t* symbol_locative(uint64_t symbol);
extern threadctl* smp_sigalrm_handler;
lisp_obj general_wait_thread;
uint64_t general_wait_gate;
lisp_obj process_pending_thread_interrupts(entry_frame* f, uint64_t block);
extern lisp_obj ready_thread_queue, waiting_thread_queue;
int64_t sy_time_smp(int64_t* record) __attribute__((weak));
intptr_t c_mpwatchfor(intptr_t fd, intptr_t thread) __attribute__((weak));
intptr_t c_mpwaitsigio(intptr_t mode, intptr_t) __attribute__((weak));
}

using namespace lisp;

// thread_services.cpp
extern "C" lisp_obj op_wait_general(lisp_obj me, lisp_obj function, lisp_obj arguments, lisp_obj kind);
lisp_obj start_c_thread_operation(uint64_t block, lisp_obj kind, lisp_obj argument);
lisp_obj thread_msec_operation(lisp_obj thread);

namespace {

threadctl* me_of(uint64_t block) { return threadctl_from_block(block); }
uint64_t rec(threadctl* r) { return reinterpret_cast<uint64_t>(r); }

// Runs f with the heap released: lisping -> foreign and back, stopping for a
// collection on the way back.
template <class F>
auto released(uint64_t block, F&& f) {
  threadctl* r = me_of(block);
  zyl_thread_synch_lisp_to_foreign(rec(r));
  auto v = f();
  zyl_thread_synch_foreign_to_lisp(rec(r));
  return v;
}

lisp_obj t() { return nilval - 0x7e; }

bool lock_sleep(lisp_obj s, lisp_obj me) {
  threadctl* r = threadctl_from_object(me);
  r->waiting_for_structure = s;
  bool message = released(thread_block_of(r), [&] { return smp_thread_get_chkmssg_nopeek(me) != 0; });
  r->waiting_for_structure = nilval;
  return message;
}
uint64_t lock_interrupt_word(lisp_obj me) {
  return std::atomic_ref<uint64_t>(threadctl_from_object(me)->interrupt_word).load();
}
void lock_messages() {
  if (process_pending_events) {
    uint64_t block = get_tls_thread();
    released(block, [] { return process_pending_events(1); });
  }
}
void lock_safepoint(lisp_obj me) {
  if (lock_interrupt_word(me) & 0xff) {
    threadctl* r = threadctl_from_object(me);
    process_sig_body(nullptr, thread_block_of(r), nilval);
  }
}
constexpr structure_lock_waiting kLockWaiting{lock_sleep, lock_interrupt_word, lock_messages, lock_safepoint};

lisp_obj wait_gate(uint64_t block, lisp_obj gate, bool messages, entry_frame* f) {
  threadctl* r = me_of(block);
  for (;;) {
    r->run_state = RUN_STATE_GATE_WAIT;
    r->wait_kind = 1;
    r->wait_object = gate;
    if (mp_logging) mp_log_event(0x40, gate);
    lisp_obj me = thread_object_of(r);
    int v = released(block, [&] { return wait_zyl_gate_base(gate_body(gate), me, messages ? 1 : 0); });
    r->run_state = RUN_STATE_RUNNING;
    r->wait_kind = 0;
    r->wait_object = 0;
    if (!messages) return make_fixnum(0);
    if (v == 1) return nilval;
    gate = f->arg(0);
  }
}

lisp_obj datum(lisp_obj a) {
  if (!fixnump(a)) return nilval;
  auto count = [](threadctl* r) {
    int64_t n = 0;
    for (; r; r = r->registry_link) ++n;
    return make_fixnum(n);
  };
  switch (fixnum_value(a)) {
    case 0: return waiting_thread_queue ? waiting_thread_queue : nilval;
    case 1: return ready_thread_queue ? ready_thread_queue : nilval;
    case 2: return count(threadctl_active);
    case 3: return count(threadctl_available);
    case 6: return uint64_t(mp_logging);
    default: return nilval;
  }
}

lisp_obj symbol_value(unsigned cell) {
  lisp_obj sym = global_cell(nilval, cell);
  if (tag_of(sym) != TAG_SYMBOL || sym == nilval) return nilval;
  return *symbol_locative(sym);
}

// Code 4: post_sig when the scheduler wants a look at interrupts.
lisp_obj scheduler_check() {
  if (global_cell(nilval, 0xa01) == nilval || symbol_value(0xa09) != nilval) return nilval;
  if (symbol_value(0x141) != nilval) return post_sig_c();
  global_cell(nilval, 0xa01) = nilval;
  return nilval;
}

lisp_obj set_datum(uint64_t block, lisp_obj a, lisp_obj b) {
  if (!fixnump(a)) return nilval;
  switch (fixnum_value(a)) {
    case 0: mp_logging = int64_t(b); break;
    case 1:
      general_wait_thread = thread_object_of(me_of(block));
      general_wait_gate = b == nilval ? 0 : b;
      break;
    default: break;
  }
  return nilval;
}

}  // namespace

extern "C" {

void smp_control_sigalrm(int flag, lisp_obj thread) {
  smp_sigalrm_handler = flag ? threadctl_from_object(thread) : nullptr;
}

// The alarm's delay from a due time and the current time (seconds and
// milliseconds each): at least 1 ms, at most 30 days.
void sigalrm_delay(int64_t due_s, int64_t due_ms, int64_t now_s, int64_t now_ms, int64_t* seconds,
                   int64_t* ms) {
  int64_t s = due_s - now_s, m = due_ms - now_ms;
  if (m < 0) m += 1000, s -= 1;
  if (s < 0 || (s == 0 && m == 0)) s = 0, m = 1;
  if (s > 2592000) s = 2592000, m = 0;
  *seconds = s;
  *ms = m;
}

// Code 33: due nil turns the alarm off; otherwise the current time goes into
// words 2 and 3 of now, and the alarm is set for the time left.
lisp_obj set_sigalrm_from_event(uint64_t block, entry_frame* f) {
  if (f->arg(0) == nilval) {
    released(block, [] {
      c_mpalarmoff();
      return 0;
    });
    return nilval;
  }
  uint64_t* due = reinterpret_cast<uint64_t*>(f->arg(0) - 0x12);
  uint64_t* now = reinterpret_cast<uint64_t*>(f->arg(2) - 0x12);
  if (sy_time_smp) {
    // The clock fills a native record; the now object gets fixnums.
    int64_t time[4];
    sy_time_smp(time);
    now[2] = make_fixnum(time[0]);
    now[3] = make_fixnum(time[1]);
  }
  if (!fixnump(due[4]) || !fixnump(due[5]) || !fixnump(now[2]) || !fixnump(now[3])) return nilval;
  int64_t s, m;
  sigalrm_delay(fixnum_value(due[4]), fixnum_value(due[5]), fixnum_value(now[2]), fixnum_value(now[3]), &s,
                &m);
  released(block, [&] {
    c_mpalarmon(s, m * 1000);
    return 0;
  });
  return nilval;
}

// Waits until a descriptor of the thread's watch_objects (fixnums, a
// complement for writing) or a watched event is ready, heap released.
lisp_obj thread_select_smp(uint64_t block, threadctl* r, lisp_obj me, lisp_obj nil) {
  r->wait_object = 0;
  r->wait_kind = 2;
  if (c_mpwatchfor == nullptr || c_mpwaitsigio == nullptr) return nil;
  c_mpwatchfor(-10000, intptr_t(me));
  for (lisp_obj l = r->watch_objects; (l & TAG_MASK) == TAG_CONS; l = *reinterpret_cast<lisp_obj*>(l - 0x9)) {
    lisp_obj d = *reinterpret_cast<lisp_obj*>(l - 0x11);
    if (fixnump(d)) c_mpwatchfor(intptr_t(fixnum_value(d)), intptr_t(me));
  }
  released(block, [] { return c_mpwaitsigio(1, 0); });
  return nil;
}

lisp_obj thread_operation_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  lisp_obj a = f->arg(0), b = f->arg(2);
  uint64_t code = uint64_t(f->arg(1)) >> 3;
  threadctl* r = me_of(block);
  lisp_obj me = thread_object_of(r);
  switch (code) {
    case 0: {
      // The frame's words are the collector's once the heap is released.
      threadctl* started = threadctl_from_object(a);
      return released(block, [&] { return start_zyl_thread(started); });
    }
    case 2: case 3: case 38:
      smp_interrupt_thread(a, 0);
      smp_thread_post(a);
      return nil;
    case 4: return scheduler_check();
    case 8:
      global_cell(nil, GC_MP_MODE_FLAG) = a;
      std::atomic_ref<uint64_t>(scheduler_started).store(a != nil ? 1 : 0);
      return nil;
    case 9: return wait_gate(block, a, false, f);
    case 10:
      open_zyl_gate_ctl(gate_body(a), b == make_fixnum(0) ? 0 : 1);
      return make_fixnum(0);
    case 11: return allocate_zyl_thread();
    case 12:
      if (a != me) released(block, [&] { kill_os_thread(f->arg(0)); return 0; });
      return nil;
    case 13: return free_zyl_thread(a);
    case 16: return op_wait_general(me, a, b, make_fixnum(0));
    case 17: return process_pending_thread_interrupts(f, block);
    case 21: return op_schedule_thread_interrupt(a, b);
    case 18:
      if (b != nil) {
        threadctl* t = threadctl_from_object(a);
        t->wait_function = t->wait_arguments = nil;
        t->wait_object = 0;
      }
      return nil;
    case 19: return datum(a);
    case 20: return set_datum(block, a, b);
    case 34: smp_control_sigalrm(a != nil, me); return nil;
    case 35: return thread_select_smp(block, r, me, nil);
    case 23: return released(block, [] { zyl_thread_yield(); return nilval; });
    case 24:
      if (mp_logging && fixnump(a)) mp_log_event(fixnum_value(a), b);
      return nil;
    case 25: return start_c_thread_operation(block, a, b);
    case 26: return released(block, [&] { return immigrant_callback_docall(a); });
    case 28: return thread_msec_operation(a);
    case 27:
      if (a != nil) released(block, [&] { lock_queue_for_lisp(r); return 0; });
      else released(block, [] { unlock_queue_for_lisp(); return 0; });
      return nil;
    case 29:
      if (b == nil) return structure_lock_try(a, me);
      return structure_lock_wait(a, me, kLockWaiting);
    case 30: return structure_unlock(a, me, smp_thread_post);
    case 31: smp_thread_post(a); return nil;
    case 32:
      if (a == make_fixnum(0)) {
        released(block, [&] { smp_thread_get(me); return 0; });
        return nil;
      }
      return released(block, [&] { return smp_thread_get_chkmssg(me); }) ? t() : nil;
    case 33: return set_sigalrm_from_event(block, f);
    case 39: init_zyl_gate(gate_body(a), a != nil && b != nil); return nil;
    case 40: close_zyl_semaphore(gate_body(a)); return nil;
    case 41: return structure_locker(a, me);
    case 42: mark_thread_as_started1(a); return nil;
    case 43: return make_fixnum(int64_t(threadctl_from_object(a)->os_thread_id));
    case 44: return wait_gate(block, a, true, f);
    default: return nil;
  }
}

lisp_obj atomic_thread_operation_body(entry_frame* f, uint64_t, lisp_obj nil) {
  lisp_obj a = f->arg(0), b = f->arg(2);
  switch (uint64_t(f->arg(1)) >> 3) {
    case 10:
      open_zyl_gate_ctl(gate_body(a), b == make_fixnum(0) ? 0 : 1);
      return make_fixnum(0);
    case 23: zyl_thread_yield(); return nil;
    case 24:
      if (mp_logging && fixnump(a)) mp_log_event(fixnum_value(a), b);
      return nil;
    case 40: close_zyl_semaphore(gate_body(a)); return nil;
    default: return nil;
  }
}

}  // extern "C"
