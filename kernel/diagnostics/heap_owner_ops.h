// Operations of a single heap-owner threading model, kept callable by name
// (a debugger or the Lisp side may bind them); no kernel path calls them.
//
// Invariants:
// - The heap freeze count is zyl_thread_control.freeze_depth; a thaw that
//   brings it to zero opens the lock whose handle the pending-thaw word holds
//   (a thread waiting for the heap) and clears the word. It never goes
//   below zero.
// - thread_to_profile leaves the thread it returns suspended and the freeze
//   count one higher; finish_thread_to_profile undoes both.
#pragma once
#include <cstdint>

#include "threadctl.h"

extern "C" {
threadctl* thread_to_profile(int32_t type, int64_t cpu_step_us);
void finish_thread_to_profile(threadctl* record);
int32_t freeze_zyl_heap(void);
int32_t thaw_zyl_heap(void);
void* heap_owner_handle(void);
int zyl_heap_grabbed(void);
void set_thread_int_register(void);
int symerror(const char* file, const char* message);
int perror1(const char* prefix);
}
