// The event log's record, ring and control words, as the Lisp world and a
// debugger read them by name. The record layout is fixed (40 bytes).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

extern "C" {

struct mp_log_entry {
  uint64_t sequence;  // 0 for the first event of the process
  int64_t time;       // mpticks when logged
  uint64_t thread_id; // OS thread id, zero-extended
  uint32_t code;
  uint32_t unwritten;
  uint64_t argument;
};
static_assert(std::is_standard_layout_v<mp_log_entry>);
static_assert(sizeof(mp_log_entry) == 40);
static_assert(offsetof(mp_log_entry, time) == 8);
static_assert(offsetof(mp_log_entry, thread_id) == 16);
static_assert(offsetof(mp_log_entry, code) == 24);
static_assert(offsetof(mp_log_entry, argument) == 32);

inline constexpr uint64_t kMpLogSize = 1024;

extern mp_log_entry zyl_mplog[kMpLogSize];
extern int64_t mplog_size;
extern uint64_t mplog_sequence;
extern mp_log_entry* zyl_mplog_last_entry;
extern mp_log_entry* zyl_mplog_shared;
extern mp_log_entry* thread_log_address;
extern int64_t mp_logging;
extern int32_t mplog_event_select[64];
extern int64_t mp_log_alarm_code;

// Any thread, any context (also signal handlers): no lock, no allocation.
void mp_log_event(int64_t code, uint64_t argument);
int mp_log_from_array(int code);
int64_t mp_log_alarm(int64_t value);
int64_t mp_log_map(int64_t, int64_t);
void mp_log_init(void);
// World stopped (the scavenger, once per scavenge).
int64_t mp_log_scavenge(void);

// Debugger commands and their parts; they print through zylfprintf.
void lisp_mplog(int64_t n);
int64_t lisp_mplog_items(const mp_log_entry* first, const mp_log_entry* end, int flag, int64_t base);
void mplog_format_line(const mp_log_entry* entry, int64_t base, FILE* stream);
void mplog_format_threadname_id(uint64_t id, FILE* stream);
}
