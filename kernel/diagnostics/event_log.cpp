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

#include "kernel/diagnostics/event_log.h"
#include "kernel/os/clocks.h"
#include "kernel/threads/thread_registry.h"
#include "platform/win32_threads.h"

#define ZYL_LOG_ENTRY __attribute__((visibility("default"), used, noinline))
#define ZYL_LOG_NAME __attribute__((visibility("default"), used))

ZYL_LOG_NAME mp_log_entry zyl_mplog[kMpLogSize];
ZYL_LOG_NAME int64_t mplog_size = kMpLogSize;
ZYL_LOG_NAME uint64_t mplog_sequence = 0;
ZYL_LOG_NAME mp_log_entry* zyl_mplog_last_entry = nullptr;
ZYL_LOG_NAME mp_log_entry* zyl_mplog_shared = nullptr;
ZYL_LOG_NAME mp_log_entry* thread_log_address = nullptr;
ZYL_LOG_NAME int64_t mp_logging = 0;
ZYL_LOG_NAME int32_t mplog_event_select[64] = {80, 87, 0, -1};
ZYL_LOG_NAME int64_t mp_log_alarm_code = 0;

extern "C" {

ZYL_LOG_ENTRY int mp_log_from_array(int code) {
  if (code >= mplog_event_select[0] && code <= mplog_event_select[1]) return code;
  for (int i = 2; i < 64 && mplog_event_select[i] != -1; ++i)
    if (mplog_event_select[i] == code) return code;
  return -1;
}

namespace {
void store(mp_log_entry* e, uint64_t s, int64_t time, uint64_t thread, uint32_t code, uint64_t argument) {
  constexpr auto r = std::memory_order_relaxed;
  std::atomic_ref<uint64_t>(e->sequence).store(s, r);
  std::atomic_ref<int64_t>(e->time).store(time, r);
  std::atomic_ref<uint64_t>(e->thread_id).store(thread, r);
  std::atomic_ref<uint32_t>(e->code).store(code, r);
  std::atomic_ref<uint64_t>(e->argument).store(argument, r);
}
}  // namespace

ZYL_LOG_ENTRY void mp_log_event(int64_t code64, uint64_t argument) {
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
  int64_t time = mpticks();
  uint64_t thread = GetCurrentThreadId();
  mp_log_entry* e = &zyl_mplog[s & (kMpLogSize - 1)];
  // Plain stores: relaxed atomics only tell the race checkers that a reader
  // may see a half-written entry, as the log allows.
  store(e, s, time, thread, uint32_t(code), argument);
  std::atomic_ref<mp_log_entry*>(zyl_mplog_last_entry).store(e, std::memory_order_relaxed);
  if (mp_log_entry* shared = std::atomic_ref<mp_log_entry*>(zyl_mplog_shared).load(std::memory_order_relaxed))
    store(&shared[s & (kMpLogSize - 1)], s, time, thread, uint32_t(code), argument);
}

ZYL_LOG_ENTRY int64_t mp_log_alarm(int64_t value) {
  std::atomic_ref<int64_t>(mp_log_alarm_code).store(value, std::memory_order_relaxed);
  return value;
}

ZYL_LOG_ENTRY int64_t mp_log_map(int64_t, int64_t) { return -1; }

ZYL_LOG_ENTRY void mp_log_init(void) {
  thread_log_address = zyl_mplog;
  zyl_thread_control.event_log_address = reinterpret_cast<uint64_t>(zyl_mplog);
  zyl_thread_control.event_log_word = 0;
}

}  // extern "C"
