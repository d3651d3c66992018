// The event log: a fixed ring of the last 1024 multiprocessing events, filled
// by any thread without a lock and read in place by the Lisp world or a
// debugger. Only recording is here; nothing is printed.
//
// Invariants:
// - An event is stored only while mp_logging is non-zero and the code passes
//   the filter: codes 519 to 633 need bit 3, and without bit 18 the code must
//   be selected by mplog_event_select (range low, high, single codes, -1).
// - Each event claims its own sequence number by compare-and-swap, then
//   writes the entry at sequence AND 0x3ff with plain stores: a reader may
//   see an entry half written, never two events in one claimed slot.
// - mp_log_alarm_code takes the argument of every code-25 event, logging on
//   or off.
#include <atomic>
#include <cstdint>

#include "kernel/threads/thread_registry.h"
#include "platform/win32_threads.h"
#include "platform/win32_timers.h"

extern "C" {

struct mp_log_entry {
  uint64_t sequence;
  int64_t time;
  uint64_t thread_id;
  uint32_t code;
  uint32_t unwritten;
  uint64_t argument;
};
static_assert(sizeof(mp_log_entry) == 40);

constexpr uint64_t kLogSize = 1024;

mp_log_entry zyl_mplog[kLogSize];
int64_t mplog_size = kLogSize;
uint64_t mplog_sequence = 0;
mp_log_entry* zyl_mplog_last_entry = nullptr;
mp_log_entry* zyl_mplog_shared = nullptr;
mp_log_entry* thread_log_address = nullptr;
int64_t mp_logging = 0;
int32_t mplog_event_select[64] = {80, 87, 0, -1};
int64_t mp_log_alarm_code = 0;

// The clock of the event log (milliseconds since 2032-01-01): the clocks'
// own when they are present, else the tick count.
int64_t mpticks(void) __attribute__((weak));

int mp_log_from_array(int code) {
  if (code >= mplog_event_select[0] && code <= mplog_event_select[1]) return code;
  for (int i = 2; i < 64 && mplog_event_select[i] != -1; ++i)
    if (mplog_event_select[i] == code) return code;
  return -1;
}

void mp_log_event(int64_t code64, uint64_t argument) {
  int32_t code = int32_t(code64);
  if (code == 25) std::atomic_ref<int64_t>(mp_log_alarm_code).store(int64_t(argument), std::memory_order_relaxed);
  int64_t flags = std::atomic_ref<int64_t>(mp_logging).load(std::memory_order_relaxed);
  if (flags == 0) return;
  if (code >= 519 && code <= 633 && !(flags & 8)) return;
  if (!(flags & 0x40000) && mp_log_from_array(code) == -1) return;
  std::atomic_ref<uint64_t> seq(mplog_sequence);
  uint64_t s = seq.load();
  while (!seq.compare_exchange_weak(s, s + 1)) {
  }
  int64_t time = mpticks ? mpticks() : int64_t(GetTickCount64());
  mp_log_entry* e = &zyl_mplog[s & (kLogSize - 1)];
  e->sequence = s;
  e->time = time;
  std::atomic_ref<mp_log_entry*>(zyl_mplog_last_entry).store(e, std::memory_order_relaxed);
  e->thread_id = GetCurrentThreadId();
  e->code = uint32_t(code);
  e->argument = argument;
  if (mp_log_entry* shared = zyl_mplog_shared) shared[s & (kLogSize - 1)] = *e;
}

int64_t mp_log_alarm(int64_t value) {
  std::atomic_ref<int64_t>(mp_log_alarm_code).store(value, std::memory_order_relaxed);
  return value;
}

int64_t mp_log_map(int64_t, int64_t) { return -1; }

void mp_log_init(void) {
  thread_log_address = zyl_mplog;
  zyl_thread_control.event_log_address = reinterpret_cast<uint64_t>(zyl_mplog);
  zyl_thread_control.event_log_word = 0;
}

}  // extern "C"
