// The sampling profiler's entries and globals, as Lisp (through the
// system-call switch), the thread registry, the allocators and a debugger
// reach them by name.
#pragma once
#include <cstdint>

#include "lisp_object.h"
#include "platform/win32_context.h"
#include "threadctl.h"

extern "C" {
struct profiler_info_record {
  int32_t sampling;  // 1 between start_sampling and stop_sampling
  int32_t fd;        // the sample file, -1 when none
};

extern int32_t running_profiler_type;
extern int32_t profiler_timer_interval_microseconds;
extern uint64_t start_return_addr;
extern int64_t profiler_max_samples;
extern int64_t profiler_samples_collected;
extern profiler_info_record profiler_info;
extern int32_t profiler_initialized;
extern int64_t profiler_switch;
extern int64_t profiler_timer_active;
extern uint16_t profiler_next_thread_index;

void ensure_profiler_initialized(void);
// Returns the interval, or 0xffffffff (-1 as 32 bits) when refused.
int64_t start_profiler(int32_t type, int64_t max_samples, int32_t interval_ms, uint64_t base,
                       const char* sample_file, const char* size_file, int64_t flag);
int64_t stop_profiler(void);
int64_t start_sampling(void);
int64_t stop_sampling(void);
void maybe_start_sampling_thread(lisp_obj thread);
void destroy_thread_profile_data(lisp_obj thread);
uint64_t thread_profile_data(lisp_obj thread);
lisp_obj set_thread_profile_data(lisp_obj thread, uint64_t data);
int profile_thread_p(lisp_obj thread);
int thread_can_profile(threadctl* record);
void reset_thread_can_profile(threadctl* record);
int ok_addr_to_profile(const CONTEXT* context);
uint64_t get_lv_thread_runtime(lisp_obj thread);
void get_mem_info(uint64_t ignored, uint64_t* working_set, uint64_t* page_file);
void alloc_counting_on(void);
void alloc_counting_off(void);
void close_profiler_gate(void);
void open_profiler_gate(void);
void space_record_stack(uint64_t kind, uint64_t bytes);
void time_record_stack_c(int32_t kind, uint64_t ignored, const CONTEXT* context, lisp_obj thread);
void time_record_stack(int32_t kind, uint64_t ignored, const CONTEXT* context);
void request_set_tramp_in_profiled_threads(void);
void drbreak(void);
int valid_function_object(lisp_obj f);
void profiler_at_exit(void);

// The pcs never sampled: the platform's signal handling, the signal return
// and the vDSO (profiler_refused_pcs.cpp). Noted at each start_profiler.
void profiler_note_refused_pcs(void);
int profiler_pc_refused(uint64_t pc);

// The gc-state hold of a sampled thread (kernel/threads).
int64_t zyl_thread_synch_profiler_entry(lisp_obj thread);
void zyl_thread_synch_profiler_exit(lisp_obj thread, int64_t entry);

// The bounds of the kernel's runtime code.
void get_frameptr(void);
void end_of_smp_runtime(void);
}
