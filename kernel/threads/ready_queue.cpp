// The ready and waiting queues of Lisp threads: circular lists through the
// records' queue_next / queue_prev slots (thread objects), each headed by a
// header object shaped like a thread object.
//
// Invariants:
// - Changed only under the registry mutex (the queue lock, code 27).
// - The ready queue is ordered by priority key, highest first; a thread goes
//   after every thread of equal or higher priority (arrival order among
//   equals). Key: nil the lowest, a fixnum its value, anything else highest.
// - A thread on no queue has queue_prev nil.
#include <cstring>

#include "global_table.h"
#include "kernel/threads/thread_registry.h"

extern "C" {
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);

alignas(16) uint8_t ready_thread_header_holder[0x1070 + 16];
alignas(16) uint8_t waiting_thread_header_holder[0x1070 + 16];
uint64_t ready_thread_header_aligned;
uint64_t waiting_thread_header_aligned;
lisp_obj ready_thread_queue;
lisp_obj waiting_thread_queue;
}

using namespace lisp;

namespace {
uint64_t& slot(lisp_obj thread, int k) { return *reinterpret_cast<uint64_t*>(thread - 0x12 + 8 * (k + 1)); }
lisp_obj& next_of(lisp_obj t) { return slot(t, 1); }
lisp_obj& prev_of(lisp_obj t) { return slot(t, 2); }
}  // namespace

extern "C" {

int64_t xpriority_value(lisp_obj priority) {
  if (priority == nilval) return INT64_MIN;
  if (fixnump(priority)) return fixnum_value(priority);
  return INT64_MAX;
}

lisp_obj queue_init(uint8_t* holder) {
  uint64_t header = (reinterpret_cast<uint64_t>(holder) + 15) & ~uint64_t{15};
  std::memset(reinterpret_cast<void*>(header), 0, 0x1070);
  uint64_t* w = reinterpret_cast<uint64_t*>(header);
  w[0] = THREADCTL_HEADER_VALUE;
  lisp_obj tagged = header + 0x12;
  w[2] = w[3] = tagged;
  return tagged;
}

void init_thread_queues(void) {
  ready_thread_queue = queue_init(ready_thread_header_holder);
  ready_thread_header_aligned = ready_thread_queue - 0x12;
  waiting_thread_queue = queue_init(waiting_thread_header_holder);
  waiting_thread_header_aligned = waiting_thread_queue - 0x12;
}

lisp_obj threadctl_to_ready(threadctl* record) {
  lisp_obj t = thread_object_of(record);
  if (mp_logging) mp_log_event(69, record->lisp_os_id);
  lisp_obj head = ready_thread_queue;
  int64_t key = xpriority_value(record->priority);
  lisp_obj e = next_of(head);
  while (e != head && xpriority_value(threadctl_from_object(e)->priority) >= key) e = next_of(e);
  prev_of(t) = prev_of(e);
  next_of(t) = e;
  next_of(prev_of(e)) = t;
  prev_of(e) = t;
  return t;
}

lisp_obj unwait_threadctl(threadctl* record) {
  lisp_obj t = thread_object_of(record);
  if (record->queue_prev != nilval) {
    next_of(record->queue_prev) = record->queue_next;
    prev_of(record->queue_next) = record->queue_prev;
    record->queue_next = record->queue_prev = nilval;
  }
  record->wait_function = record->wait_arguments = nilval;
  record->wait_object = 0;
  if (record->run_reasons != nilval && record->arrest_reasons == nilval) return threadctl_to_ready(record);
  return t;
}

}  // extern "C"
