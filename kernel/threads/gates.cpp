// Gates and semaphores, and the thread wake-up event beneath them.
//
// A gate's body is the three words after its header: word 0 the first
// waiter node (or the body) with bit 0 open and bit 1 busy, word 1 the last
// waiter node (or the body), word 2 the semaphore count.
//
// Invariants:
// - The busy bit is a spin lock over the waiter list: the list changes only
//   while it is held; it is never held across a sleep.
// - A waiter node {0, next, previous, thread} lives on the waiting thread's
//   stack during its wait only; its address is that of its second word.
// - A node is woken at most once: its thread word is cleared, under the busy
//   bit, before the post.
// - The count only grows (posts); the open bit and the count change by
//   compare-and-swap only.
// - A wait on an open gate gives the busy bit back and returns 1 at once.
#include "kernel/threads/gates.h"

#include <atomic>

#include "global_table.h"

#include "kernel/threads/os_locks.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"

extern "C" {
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
}

namespace {

constexpr uint64_t kOpen = 1, kBusy = 2, kBits = 3;

std::atomic_ref<uint64_t> word(uint64_t* body, int k) { return std::atomic_ref<uint64_t>(body[k]); }
uint64_t* at(uint64_t address) { return reinterpret_cast<uint64_t*>(address); }
// Word 0 of a node or of the body: the body's is the word others spin on, so
// every access to a word 0 is atomic (the busy bit orders the rest).
uint64_t next_word(uint64_t* node) { return std::atomic_ref<uint64_t>(node[0]).load(); }
void set_next_word(uint64_t* node, uint64_t v) { std::atomic_ref<uint64_t>(node[0]).store(v); }

// Takes the busy bit (setting `extra` bits in the same swap); returns the
// word as it was.
uint64_t take_busy(uint64_t* body, uint64_t extra, bool yield) {
  auto w = word(body, 0);
  for (;;) {
    uint64_t v = w.load();
    if (!(v & kBusy) && w.compare_exchange_weak(v, v | kBusy | extra)) return v;
    if (yield) Sleep(0);
  }
}

void give_busy(uint64_t* body) {
  auto w = word(body, 0);
  uint64_t v = w.load();
  while (!w.compare_exchange_weak(v, v & ~kBusy)) {
  }
}

bool logging() { return std::atomic_ref<int64_t>(mp_logging).load(std::memory_order_relaxed) != 0; }

}  // namespace

extern "C" {

int wait_zyl_gate_base(uint64_t* body, lisp_obj thread, int message_flag) {
  uint64_t v = take_busy(body, 0, true);
  if (v & kOpen) {
    give_busy(body);
    return 1;
  }
  uint64_t node_words[4] = {0, reinterpret_cast<uint64_t>(body), body[1], thread};
  uint64_t node = reinterpret_cast<uint64_t>(&node_words[1]);
  uint64_t* prev = at(body[1]);
  set_next_word(prev, node | (next_word(prev) & kBits));
  body[1] = node;
  give_busy(body);
  int m = 0;
  if (message_flag) m = smp_thread_get_chkmssg(thread);
  else smp_thread_get(thread);
  take_busy(body, 0, true);
  uint64_t* self = at(node);
  uint64_t* next = at(next_word(self) & ~kBits);
  uint64_t* previous = at(self[1]);
  next[1] = reinterpret_cast<uint64_t>(previous);
  set_next_word(previous, (next_word(self) & ~kBits) | (next_word(previous) & kBits));
  give_busy(body);
  return m ? 0 : 1;
}

int wait_zyl_gate(uint64_t* body, lisp_obj thread) { return wait_zyl_gate_base(body, thread, 0); }
int wait_zyl_gate_mssg(uint64_t* body, lisp_obj thread) { return wait_zyl_gate_base(body, thread, 1); }

int open_zyl_gate_ctl(uint64_t* body, int semaphore) {
  if (logging()) mp_log_event(semaphore ? 0x44 : 0x41, reinterpret_cast<uint64_t>(body) + 0xa);
  uint64_t v = take_busy(body, kOpen, true);
  if (semaphore || !(v & kOpen)) {
    if (semaphore) word(body, 2).fetch_add(1);
    for (uint64_t p = v & ~kBits; p != reinterpret_cast<uint64_t>(body); p = next_word(at(p)) & ~kBits) {
      uint64_t* n = at(p);
      std::atomic_ref<uint64_t> thread_word(n[2]);
      lisp_obj th = thread_word.load();
      if (th == 0) continue;
      thread_word.store(0);
      smp_thread_post(th);
      if (semaphore) break;
    }
  }
  give_busy(body);
  return 0;
}

void open_zyl_gate(uint64_t* body) { open_zyl_gate_ctl(body, 0); }
void put_zyl_semaphore(uint64_t* body) { open_zyl_gate_ctl(body, 1); }

void close_zyl_semaphore(uint64_t* body) {
  take_busy(body, 0, false);
  uint64_t count = body[2];
  word(body, 2).compare_exchange_strong(count, count);
  if (count == 0) {
    auto w = word(body, 0);
    uint64_t v = w.load();
    while (!w.compare_exchange_weak(v, v & ~kOpen)) {
    }
  }
  give_busy(body);
}

void init_zyl_gate(uint64_t* body, int open) {
  body[0] = reinterpret_cast<uint64_t>(body) + (open ? 1 : 0);
  body[1] = reinterpret_cast<uint64_t>(body);
  body[2] = 0;
}

// ---- the wake-up event ---------------------------------------------------------------

void smp_thread_post_ul(threadctl* r) {
  lisp_obj id = r->lisp_os_id;
  if (id != nilval && id != nilval - 0x7e && r->lockid) SetEvent(r->lockid);
}

void smp_thread_post(lisp_obj thread) {
  int32_t ms = std::atomic_ref<int32_t>(milliseconds_to_sleep_before_interrupting_thread).load();
  if (ms > 0) Sleep(DWORD(ms));
  grab_registry_mutex();
  smp_thread_post_ul(threadctl_from_object(thread));
  release_registry_mutex();
}

void smp_thread_signal_ul(threadctl* r, int flag) {
  smp_interrupt_thread_ul(r, flag);
  smp_thread_post_ul(r);
}

void smp_thread_get(lisp_obj thread) { WaitForSingleObject(threadctl_from_object(thread)->lockid, INFINITE); }

int smp_thread_get_chkmssg(lisp_obj thread) {
  return md_itchy_lock_wait(threadctl_from_object(thread)->lockid);
}

int smp_thread_get_chkmssg_nopeek(lisp_obj thread) {
  return md_itchy_lock_wait_nopeek(threadctl_from_object(thread)->lockid);
}

}  // extern "C"
